/* Rendition folders (orvaneFolders On): a fill for an object whose folder the
 * mirror lacks. The server stops the mapped file name at the first missing
 * folder; the handler takes the real name back from the path info. Nothing is
 * created before the origin has sent the whole object: until then the fill
 * file lives in the deepest folder of the mirror that exists, named for the
 * rest of the path ("v0/index.m3u8" gives "v0%2Findex.m3u8.orvane-fill"), so
 * every request for the object finds the same one. The commit then makes the
 * missing folders one by one below that folder, never through a symbolic
 * link, each with the owner and mode of the folder above it, and renames the
 * fill file into the last one. Only folders below orvanePath are made. */
#include "orvane.h"

#include "apr_strings.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

APLOG_USE_MODULE(orvane);

/* The length of orvanePath without its trailing slashes. */
static size_t orvane_path_length(void)
{
    size_t n = strlen(Orvane.path);
    while (n > 0 && Orvane.path[n - 1] == '/')
        n--;
    return n;
}

/* The deepest folder of filename's path that exists, walking down from
 * orvanePath through real folders only: its length in filename, or 0 when
 * the name is not below orvanePath or a link or a file stands in the way. */
static size_t orvane_existing_folder(request_rec *r, const char *filename)
{
    const size_t root = orvane_path_length();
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

int orvane_folder_fill(request_rec *r, const char *filename, const char *suffix,
                       const char **fill_name)
{
    if (!Orvane.folders)
        return 0;
    const char *slash = strrchr(filename, '/');
    struct stat st;
    if (slash == nullptr ||
        stat(apr_pstrndup(r->pool, filename, static_cast<apr_size_t>(slash - filename)), &st) ==
            0 ||
        errno != ENOENT)
        return 0;

    size_t folder = orvane_existing_folder(r, filename);
    if (folder == 0)
        return HTTP_NOT_FOUND;
    /* The rest of the path as one name: "%" and "/" escaped. */
    const char *rest = filename + folder + 1;
    char *name = static_cast<char *>(apr_palloc(r->pool, 3 * strlen(rest) + 1));
    char *out = name;
    for (const char *p = rest; *p != '\0'; p++) {
        if (*p == '%' || *p == '/')
            out += sprintf(out, "%%%02X", static_cast<unsigned char>(*p));
        else
            *out++ = *p;
    }
    *out = '\0';
    *fill_name =
        apr_pstrcat(r->pool, apr_pstrndup(r->pool, filename, folder), "/", name, suffix, nullptr);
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
    size_t length = strlen(filename);
    if (strncmp(fill_name, filename, length) == 0 && strchr(fill_name + length, '/') == nullptr)
        return rename(fill_name, filename);

    /* From orvanePath down, every folder opened without following a link. */
    const size_t root = orvane_path_length();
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
