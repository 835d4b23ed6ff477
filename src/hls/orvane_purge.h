/* Purging: removing an object from the mirror with everything that belongs
 * to it, or a folder's objects, so that no fill in flight brings the bytes
 * back. Shared by the module (the PURGE method) and orvane-clean (--purge,
 * --purge-folder); no server types. */
#ifndef ORVANE_PURGE_H
#define ORVANE_PURGE_H

#include <stdint.h>

/* Told of each file a purge removed: its path below the root, with a leading
 * slash, and its size. */
typedef void OrvanePurged(void *data, const char *path, int64_t size);

struct OrvanePurgeCount {
    uint64_t files;
    uint64_t bytes;
};

/* Removes from the mirror at root the object at path (below root, with or
 * without a leading slash): the object, its Low-Latency variants and range
 * fills (NAME.orvane-ll,...), the fill files of all of them wherever they
 * wait (beside the object, or escaped in a folder above it when its folders
 * are missing), and the folder's parts mark once a variant went. Each folder
 * is changed under an exclusive lock on it, which a fill's commit shares
 * (orvane_fill_commit): a fill in flight then finds its fill file gone and
 * keeps nothing. Never follows a link below root. 0 with *count set (files
 * 0: nothing was there), -1 with errno: EINVAL for a path with an empty,
 * "." or ".." part, another when a folder could not be read or a file not
 * removed (what went before stays gone and counted). */
int orvane_purge_object(const char *root, const char *path, OrvanePurged *told, void *data,
                        OrvanePurgeCount *count);

/* The same for every file in the folder at path and in its folders, below
 * any depth ("" or "/" the whole mirror), and the fill files that wait for
 * objects of its in a folder above it. Folders stay. */
int orvane_purge_folder(const char *root, const char *path, OrvanePurged *told, void *data,
                        OrvanePurgeCount *count);

#endif
