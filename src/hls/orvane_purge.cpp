/* Purging the mirror: an object with its variants, range fills, parts mark
 * and fill files, or a folder's files, each folder changed under an
 * exclusive lock on it that a fill's commit shares (see orvane_purge.h and
 * orvane_fill_commit). A fill whose fill file went finishes for its clients
 * and keeps nothing, so a purge never brings back what it removed. Folders
 * are opened from the root down, one name at a time, never through a link,
 * and a folder on another file system is left alone, as the cleaner does. */
#include "orvane_purge.h"
#include "orvane_fillfile.h"
#include "orvane_llhls.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static constexpr char ORVANE_PARTS_NAME[] = ".orvane-ll,parts";
static constexpr int ORVANE_MAX_PARTS = PATH_MAX / 2;

struct OrvanePurge {
    OrvanePurged *told;
    void *data;
    OrvanePurgeCount *count;
    dev_t dev; /* the root's file system */
};

/* The path's parts, in buf; the number of them, or -1 (EINVAL) for an
 * empty, "." or ".." part, or a path too long. */
static int orvane_purge_split(const char *path, char *buf, const char **part)
{
    while (*path == '/')
        path++;
    if (strlen(path) >= PATH_MAX) {
        errno = EINVAL;
        return -1;
    }
    strcpy(buf, path);
    int n = 0;
    for (char *p = buf; *p != '\0';) {
        char *slash = strchr(p, '/');
        if (slash != nullptr)
            *slash = '\0';
        if (*p == '\0' || strcmp(p, ".") == 0 || strcmp(p, "..") == 0 || n == ORVANE_MAX_PARTS) {
            errno = EINVAL;
            return -1;
        }
        part[n++] = p;
        if (slash == nullptr)
            break;
        p = slash + 1;
    }
    return n;
}

/* The parts from..n joined by slashes into out of PATH_MAX bytes. */
static void orvane_purge_join(const char *const *part, int from, int n, char *out)
{
    out[0] = '\0';
    for (int i = from; i < n; i++) {
        if (i > from)
            strcat(out, "/");
        strcat(out, part[i]);
    }
}

/* A fill file's name back to the object's path below its folder ("%2F" a
 * slash, "%25" a percent sign); 0 for a hashed or malformed one. */
static int orvane_purge_unescape(const char *name, char *out)
{
    const size_t length = strlen(name) - (sizeof ORVANE_FILL_SUFFIX - 1);
    char *end = out;
    for (size_t i = 0; i < length; i++) {
        if (name[i] != '%') {
            *end++ = name[i];
        } else if (strncmp(name + i, "%25", 3) == 0) {
            *end++ = '%';
            i += 2;
        } else if (strncmp(name + i, "%2F", 3) == 0) {
            *end++ = '/';
            i += 2;
        } else {
            return 0;
        }
    }
    *end = '\0';
    return 1;
}

static int orvane_starts(const char *text, const char *head, const char *tail)
{
    const size_t h = strlen(head), t = strlen(tail);
    return strncmp(text, head, h) == 0 && strncmp(text + h, tail, t) == 0;
}

/* Removes the regular file name of the folder dir, told as prefix/name.
 * 1 removed, 0 no regular file there, -1 on a failed removal. */
static int orvane_purge_file(const OrvanePurge *p, int dir, const char *prefix, const char *name)
{
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISREG(st.st_mode))
        return 0;
    if (unlinkat(dir, name, 0) != 0)
        return errno == ENOENT ? 0 : -1;
    p->count->files++;
    p->count->bytes += static_cast<uint64_t>(st.st_size);
    if (p->told != nullptr) {
        char path[PATH_MAX + NAME_MAX + 2];
        snprintf(path, sizeof path, "%s/%s", prefix, name);
        p->told(p->data, path, static_cast<int64_t>(st.st_size));
    }
    return 1;
}

/* What one folder on the object's way holds of it. rest: the object's path
 * below the folder; own: the folder is the object's, rest its name; tree:
 * rest is a folder, and every fill file waiting for an object below it
 * goes. */
enum { ORVANE_PURGE_ABOVE, ORVANE_PURGE_OWN, ORVANE_PURGE_TREE };

static int orvane_purge_matches(const char *name, const char *rest, int how, const char *hashed,
                                int *variant)
{
    char object[PATH_MAX + NAME_MAX];
    *variant = 0;
    if (orvane_fill_suffixed(name)) {
        if (hashed[0] != '\0' && strcmp(name, hashed) == 0)
            return 1;
        if (strlen(name) >= sizeof object || !orvane_purge_unescape(name, object))
            return 0;
        if (how == ORVANE_PURGE_TREE)
            return orvane_starts(object, rest, "/");
        return strcmp(object, rest) == 0 || orvane_starts(object, rest, ORVANE_VARIANT_MARK);
    }
    if (how != ORVANE_PURGE_OWN)
        return 0;
    if (strcmp(name, rest) == 0)
        return 1;
    if (!orvane_starts(name, rest, ORVANE_VARIANT_MARK))
        return 0;
    *variant = !orvane_starts(name, rest, ORVANE_RANGE_MARK);
    return 1;
}

/* A listing of the folder dir, which is then locked against commits, as
 * the purge of its files goes on; null when it cannot be read. */
static DIR *orvane_purge_lock(int dir)
{
    int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = listing < 0 ? nullptr : fdopendir(listing);
    if (d == nullptr) {
        if (listing >= 0)
            close(listing);
        return nullptr;
    }
    flock(dir, LOCK_EX);
    return d;
}

/* One folder of the object's way, under its lock. */
static int orvane_purge_level(const OrvanePurge *p, int dir, const char *prefix, const char *rest,
                              int how)
{
    /* A name too long to escape waits hashed: its one name is known. */
    char hashed[NAME_MAX + 64] = "";
    const long name_max = fpathconf(dir, _PC_NAME_MAX);
    if (how != ORVANE_PURGE_TREE && orvane_fill_leaf_room(strlen(rest)) <= sizeof hashed &&
        orvane_fill_leaf(rest, name_max > 0 ? static_cast<size_t>(name_max) : NAME_MAX, hashed) !=
            0)
        hashed[0] = '\0';
    if (strncmp(hashed, "%H", 2) != 0)
        hashed[0] = '\0';

    DIR *d = orvane_purge_lock(dir);
    if (d == nullptr)
        return -1;
    int result = 0, variants_gone = 0, variants_left = 0;
    errno = 0;
    while (dirent *e = readdir(d)) {
        int variant = 0;
        if (!orvane_purge_matches(e->d_name, rest, how, hashed, &variant)) {
            if (how == ORVANE_PURGE_OWN && orvane_variant_name(e->d_name) &&
                strcmp(e->d_name, ORVANE_PARTS_NAME) != 0 &&
                strstr(e->d_name, ORVANE_RANGE_MARK) == nullptr)
                variants_left++;
            continue;
        }
        const int gone = orvane_purge_file(p, dir, prefix, e->d_name);
        if (gone < 0)
            result = -1;
        variants_gone += gone > 0 && variant;
    }
    /* The mark says the folder's playlist blocks: it goes with its last
     * variant. */
    if (variants_gone > 0 && variants_left == 0 &&
        orvane_purge_file(p, dir, prefix, ORVANE_PARTS_NAME) < 0)
        result = -1;
    const int saved = errno;
    flock(dir, LOCK_UN);
    closedir(d);
    errno = saved;
    return result;
}

/* Every file of the folder dir and of its folders on the root's file
 * system, each folder under its lock while its files go. */
static int orvane_purge_tree(const OrvanePurge *p, int dir, const char *prefix)
{
    DIR *d = orvane_purge_lock(dir);
    if (d == nullptr)
        return -1;
    int result = 0;
    errno = 0;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode)) {
            if (orvane_purge_file(p, dir, prefix, e->d_name) < 0)
                result = -1;
            continue;
        }
        if (!S_ISDIR(st.st_mode) || st.st_dev != p->dev)
            continue;
        int below = openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        char path[PATH_MAX + NAME_MAX + 2];
        snprintf(path, sizeof path, "%s/%s", prefix, e->d_name);
        if (below < 0 || orvane_purge_tree(p, below, path) < 0)
            result = -1;
        if (below >= 0)
            close(below);
    }
    const int saved = errno;
    flock(dir, LOCK_UN);
    closedir(d);
    errno = saved;
    return result;
}

/* Walks from the root down the parts of path, purging each folder on the
 * way by how; the last part's folder is the object's own (an object) or
 * the tree to purge (a folder). */
static int orvane_purge(const char *root, const char *path, int folder, OrvanePurged *told,
                        void *data, OrvanePurgeCount *count)
{
    *count = {0, 0};
    char buf[PATH_MAX];
    const char *part[ORVANE_MAX_PARTS];
    int n = orvane_purge_split(path, buf, part);
    if (n < 0)
        return -1;
    if (folder && n > 0 && strcmp(part[n - 1], "*") == 0)
        n--; /* "live/" and a star: the folder live */
    if (!folder && n == 0) {
        errno = EINVAL;
        return -1;
    }
    int dir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (dir < 0 || fstat(dir, &st) != 0) {
        if (dir >= 0)
            close(dir);
        return -1;
    }
    OrvanePurge p = {told, data, count, st.st_dev};
    /* An object's own folder is the one before its name; a folder's
     * objects wait, when it is missing, in a folder above. */
    const int folders = folder ? n : n - 1;
    char prefix[PATH_MAX] = "", rest[PATH_MAX];
    int result = 0;
    for (int i = 0;; i++) {
        if (i == folders) {
            result = folder ? orvane_purge_tree(&p, dir, prefix)
                            : orvane_purge_level(&p, dir, prefix, part[i], ORVANE_PURGE_OWN);
            break;
        }
        orvane_purge_join(part, i, n, rest);
        if (orvane_purge_level(&p, dir, prefix, rest,
                               folder ? ORVANE_PURGE_TREE : ORVANE_PURGE_ABOVE) < 0)
            result = -1;
        int below = openat(dir, part[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (below < 0 || fstat(below, &st) != 0 || st.st_dev != p.dev) {
            /* Missing, a link or another file system: nothing of the
             * mirror's below. */
            const int saved = errno;
            if (below >= 0)
                close(below);
            if (saved != ENOENT && saved != ENOTDIR && saved != ELOOP && below < 0)
                result = -1;
            break;
        }
        close(dir);
        dir = below;
        strcat(prefix, "/");
        strcat(prefix, part[i]);
    }
    const int saved = errno;
    close(dir);
    errno = saved;
    return result;
}

int orvane_purge_object(const char *root, const char *path, OrvanePurged *told, void *data,
                        OrvanePurgeCount *count)
{
    return orvane_purge(root, path, 0, told, data, count);
}

int orvane_purge_folder(const char *root, const char *path, OrvanePurged *told, void *data,
                        OrvanePurgeCount *count)
{
    return orvane_purge(root, path, 1, told, data, count);
}
