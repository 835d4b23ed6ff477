/* Where a fill file lives, and rendition folders (orvaneFolders On): a fill for an
 * object whose folder the mirror lacks. The server stops the mapped file name
 * at the first missing folder; the handler takes the real name back from the
 * path info. Nothing is created before the origin has sent the whole object:
 * until then the fill file lives in the deepest folder of the mirror that
 * exists, named for the rest of the path ("v0/index.m3u8" gives
 * "v0%2Findex.m3u8.orvane-fill"), so every request for the object finds the
 * same one. The commit then makes the missing folders one by one below that
 * folder, never through a symbolic link, each with the owner and mode of the
 * folder above it, and renames the fill file into the last one. Only folders
 * below orvanePath are made.
 *
 * The fill file's own name is made from rest, the object's path below the
 * fill file's folder (its bare name when that is its own folder), by
 * orvane_fill_leaf: escaped, so that a name without '%' keeps its plain
 * fill name and no two objects share one ("t%2Fa.ts" is filled as
 * "t%252Fa.ts.orvane-fill", "t/a.ts" as "t%2Fa.ts.orvane-fill"), or hashed
 * when that is longer than the folder takes. */
#include "orvane_fill.h"

#include "apr_strings.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

APLOG_USE_MODULE(orvane);

/* The deepest folder of filename's path that exists, walking down from
 * orvanePath through real folders only: its length in filename, or 0 when
 * the name is not below orvanePath or a link or a file stands in the way. */
static size_t orvane_existing_folder(request_rec *r, const char *filename)
{
    const size_t root = orvane_root_length();
    if (strlen(filename) <= root || filename[root] != '/')
        return 0;
    char *path = apr_pstrdup(r->pool, filename);
    size_t found = root;
    for (char *slash = strchr(path + root + 1, '/'); slash != nullptr;
         slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        struct stat st;
        int there = lstat(path, &st) == 0;
        *slash = '/';
        if (!there)
            return errno == ENOENT ? found : 0;
        if (!S_ISDIR(st.st_mode))
            return 0;
        found = static_cast<size_t>(slash - path);
    }
    return found;
}

/* The longest file name the folder takes. */
static size_t orvane_name_max(const char *folder)
{
    long n = pathconf(folder, _PC_NAME_MAX);
    return n > 0 ? static_cast<size_t>(n) : NAME_MAX;
}

int orvane_fill_name(request_rec *r, const char *filename, const char **fill_name)
{
    /* The fill file lives beside its object, or with folders made on demand
     * in the deepest folder there is when the object's own is missing. */
    const char *slash = strrchr(filename, '/');
    size_t folder = slash == nullptr ? 0 : static_cast<size_t>(slash - filename);
    struct stat st;
    if (Orvane.folders && slash != nullptr &&
        stat(apr_pstrndup(r->pool, filename, folder), &st) != 0 && errno == ENOENT) {
        folder = orvane_existing_folder(r, filename);
        if (folder == 0)
            return HTTP_NOT_FOUND;
    }
    const char *rest = slash == nullptr ? filename : filename + folder + 1;
    const char *path = slash == nullptr ? "."
                       : folder == 0    ? "/"
                                        : apr_pstrndup(r->pool, filename, folder);

    /* A name no folder can take never fills: the origin is not asked. */
    char *name = static_cast<char *>(apr_palloc(r->pool, orvane_fill_leaf_room(strlen(rest))));
    if (orvane_fill_leaf(rest, orvane_name_max(path), name) != 0)
        return HTTP_NOT_FOUND;
    *fill_name = slash == nullptr ? name
                                  : apr_pstrcat(r->pool, apr_pstrndup(r->pool, filename, folder),
                                                "/", name, nullptr);
    return 0;
}

/* Opens the folder name below the folder parent, making it first with the
 * owner and mode of parent when it is missing; never through a link. */
static int orvane_make_folder(int parent, const char *name)
{
    struct stat above;
    if (fstat(parent, &above) != 0)
        return -1;
    int made = mkdirat(parent, name, 0700) == 0;
    if (!made && errno != EEXIST)
        return -1;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && made) {
        /* The server's user owns what it makes: a chown to another owner
         * fails and leaves it so. */
        if (fchown(fd, above.st_uid, above.st_gid) != 0 && errno != EPERM) {
            close(fd);
            return -1;
        }
        if (fchmod(fd, above.st_mode & 07777) != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

int orvane_folder_rename(const char *fill_name, const char *filename)
{
    /* A fill file beside its object: its folder is there. */
    const char *fill_slash = strrchr(fill_name, '/');
    const char *slash = strrchr(filename, '/');
    size_t folder = slash == nullptr ? 0 : static_cast<size_t>(slash - filename);
    if ((fill_slash == nullptr ? 0 : static_cast<size_t>(fill_slash - fill_name)) == folder &&
        strncmp(fill_name, filename, folder) == 0)
        return rename(fill_name, filename);

    size_t length = strlen(filename);

    /* From orvanePath down, every folder opened without following a link. */
    const size_t root = orvane_root_length();
    char path[PATH_MAX];
    if (length >= sizeof path || length <= root)
        return -1;
    memcpy(path, filename, length + 1);
    path[root] = '\0';
    int fd = open(root == 0 ? "/" : path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char *name = path + root + 1;
    for (char *slash = strchr(name, '/'); fd >= 0 && slash != nullptr; slash = strchr(name, '/')) {
        *slash = '\0';
        int below = orvane_make_folder(fd, name);
        close(fd);
        fd = below;
        name = slash + 1;
    }
    if (fd < 0)
        return -1;
    int result = renameat(AT_FDCWD, fill_name, fd, name);
    close(fd);
    return result;
}
