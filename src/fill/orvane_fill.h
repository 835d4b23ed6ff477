/* The fill layer: what a fill asks the origin for, how it failed, the fill
 * file's names in the mirror, and fills of no client's. The fill file itself
 * (no server types, shared with the cleaner) is orvane_fillfile.h. */
#ifndef ORVANE_FILL_H
#define ORVANE_FILL_H

#include "orvane_origin.h"
#include "orvane_fillfile.h"

#include <sys/stat.h>

/* Fill names and rendition folders: the name of the fill file of the object
 * at filename (404 when there can be none: a name too long for a folder, or
 * a missing folder that may not be made), and the commit that makes the
 * missing folders and renames the fill into place. */
int orvane_fill_name(request_rec *r, const char *filename, const char **fill_name);
int orvane_folder_rename(const char *fill_name, const char *filename);

/* What a fill asks the origin for: a request's key (orvane_ll_key). */
struct OrvaneKey {
    const char *query;
    const char *filename;
    int blocking; /* _HLS_msn: held by the origin, fixed once answered */
    int held;     /* the origin may hold its head: it waits orvaneHold */
    /* A range fill: the Range field the origin gets; null: none. */
    const char *range;
};

/* The child's pool ends the fill threads. */
void orvane_cache_child_init(apr_pool_t *child);

/* A fill of no client's (a prefetch): claims the object at filename and
 * queues its fill on a fill thread of this process, logging for the server
 * s. 1 when queued: ended(data, result) then runs on the fill thread once
 * the fill has ended, 0 or 404 as a request's fill. 0 when the object is in
 * place, another fill works on it, or no fill can be had. */
int orvane_fill_detached(server_rec *s, const char *filename, void (*ended)(void *, int),
                         void *data);

#endif
