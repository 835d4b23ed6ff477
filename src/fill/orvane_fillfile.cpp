/* The fill file: an object on its way from the origin into the mirror,
 * its states and its moves, for the module (fill/orvane_claim.cpp claims,
 * fill/orvane_fill.cpp fills, serve/orvane_follow.cpp follows) and the
 * cleaner (orvane-clean removes what dead fillers left). POSIX only.
 *
 * Every name a mirror folder may hold:
 *   NAME              a whole object (playlist, segment or document), a
 *                     regular file. A fill puts it in place with one rename,
 *                     so it is never partial.
 *   NAME.orvane-fill  the object while it is being filled, NAME escaped
 *                     ("%" as "%25"), or "%H" and a hash of NAME when that
 *                     would be too long a name. With folders made on demand
 *                     the fill of an object whose folder is missing waits in
 *                     the deepest folder there is, as the rest of its path
 *                     escaped ("/" as "%2F"). See orvane_folders.cpp and
 *                     orvane_fill_leaf.
 *   PLAYLIST.orvane-ll,DIRECTIVES
 *                     a playlist's answer to a player's delivery directives
 *                     (_HLS_msn=120,_HLS_part=2), an object of its own,
 *                     filled and committed as any (hls/orvane_llhls.cpp).
 *   SEGMENT.orvane-ll,bytes=FIRST-LAST or bytes=FIRST-
 *                     a range fill of a segment not yet mirrored, in a
 *                     folder of parts, and its committed copy.
 *   .orvane-ll,parts  the mark of a folder of parts, an empty file: made or
 *                     touched by each commit of a blocking variant whose
 *                     playlist declares parts. Variants, range fills and the
 *                     mark go once older than six target durations.
 *   PLAYLIST.orvane-ll,DIRECTIVES.orvane-fill (and so on)
 *                     the fill files of variants and range fills, as of
 *                     any object.
 * No request can reach a fill file, a variant or the mark: their extensions
 * are none the handler serves, and the module hides them from every other
 * handler in any case of their letters (hls/orvane_llhls.cpp).
 *
 * Every attribute (user.*; a file system without them keeps none, and each
 * reader then does without, as said where it reads):
 *   user.orvane.length   on a fill file, from before its first byte: the
 *                        announced length, for followers that must send it
 *                        (HTTP/1.0); the object keeps it once in place.
 *   user.orvane.range    on a range fill, from before its first byte: the
 *                        origin's Content-Range, which its followers and its
 *                        committed copy answer 206 with.
 *   user.orvane.failure  on a failed fill file, set before its filler lets
 *                        go: how it failed, for its followers' answers.
 *   user.orvane.sha1     on a playlist: the hash of its content, its ETag.
 *   user.orvane.changed  on a playlist: when its bytes last changed, its
 *                        Last-Modified.
 *
 * The states of one object, and what means which:
 *   absent        no NAME (or, for a playlist, a stale one) and no fill file.
 *   being filled  NAME.orvane-fill on which a live filler holds an exclusive
 *                 flock. The file is created unnamed (O_TMPFILE), locked and
 *                 marked unfinished before it is linked to its name, so an
 *                 exclusive lock on a fill file always means a live filler.
 *   whole         NAME, or a fill file that its filler committed: it cleared
 *                 the file's unfinished mark, renamed it to NAME and then let
 *                 go of the lock.
 *   failed        a fill file whose filler let go of the lock with the mark
 *                 still on: it removed the file after a failed fetch, or died
 *                 and left it at its name.
 * The unfinished mark is the sticky bit in the file's mode (no meaning for a
 * regular file on Linux). Only the filler sets and clears it, so a follower
 * that holds the file open tells whole from failed by what the filler did,
 * not by names or link counts: a committed file may since have been replaced
 * by a newer refresh, or removed by a clean-up, and its followers still
 * finish it whole.
 * Where the file system does not keep the mark (exFAT, vfat, many FUSE file
 * systems), a follower reads the end from the name the file it holds has
 * now (the kernel's, through /proc/self/fd): a filler that commits renames
 * it away from the fill name, one that fails removes it there, one that dies
 * leaves it there, and whoever removes such a leftover removes it there too.
 * Still named the fill name, removed or not -> failed; any other name ->
 * whole, even when a newer refresh or a clean-up removed it since. The
 * bytes are never touched for it: a file cut short under a reader on FUSE
 * reads as zeros. The filler's own client reads the outcome from the fill
 * itself.
 * Moves: a request that finds the object absent creates the fill file
 * (absent -> being filled) and starts a thread that reads the origin into it
 * at the origin's pace; the thread commits (-> whole) or removes the file
 * (-> failed). Every request for the object meanwhile, the filler's own
 * included, streams the fill file as it grows and ends its body by the
 * outcome. A request that finds a failed file at the fill name removes it,
 * holding only a shared lock on it (and its folder's lock), and tries again;
 * nobody streams such a file. A follower whose fill ended before its first
 * byte takes the object from the mirror if it is in place, or tries again
 * when the fill name still holds a file (its filler died, or a newer fill
 * began); otherwise the filler failed and said so.
 * A purge (hls/orvane_purge.cpp) removes the fill file from its name under
 * an exclusive lock on its folder, which the commit shares: a filler that
 * finds its name gone at the commit ends whole for its clients and puts
 * nothing in place. */

#include "orvane_fillfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

static constexpr mode_t ORVANE_UNFINISHED = S_ISVTX;

/* Whether name is still the file open as fd. */
static int orvane_same_file(int fd, int dir, const char *name)
{
    struct stat mine, named;
    return fstat(fd, &mine) == 0 && fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           mine.st_ino == named.st_ino && mine.st_dev == named.st_dev;
}

OrvaneFdPath orvane_fd_path(int fd)
{
    OrvaneFdPath path;
    snprintf(path.text, sizeof path.text, "/proc/self/fd/%d", fd);
    return path;
}

int orvane_open_regular(const char *filename, struct stat *st)
{
    int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat own;
    if (st == nullptr)
        st = &own;
    if (fstat(fd, st) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int orvane_fill_create(const char *folder, const char *fill_name, int flags, OrvaneFillFile *file)
{
    const mode_t mark = (flags & ORVANE_FILL_UNMARKED) ? 0 : ORVANE_UNFINISHED;
    int fd =
        (flags & ORVANE_FILL_BY_NAME) ? -1 : open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
        struct stat st;
        const OrvaneFdPath path = orvane_fd_path(fd);
        /* A file system that refuses the mark still fills: its followers
         * then go by the other signs (see orvane_fill_state). */
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 &&
            (mark == 0 || fchmod(fd, (st.st_mode & 07777) | mark) == 0 || errno == EPERM ||
             errno == EOPNOTSUPP) &&
            linkat(AT_FDCWD, path.text, AT_FDCWD, fill_name, AT_SYMLINK_FOLLOW) == 0) {
            *file = {fd, fill_name, 0};
            return 0;
        }
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (!(flags & ORVANE_FILL_BY_NAME) && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return -1;
    /* No unnamed files here: the name exists unlocked for a moment, and a
     * request that finds it so takes it for failed; this fill then cannot
     * commit and fails, which its clients can tell. The mark comes with the
     * mode of the new file, where the file system keeps it. */
    fd = open(fill_name, O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0666 | mark);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !orvane_same_file(fd, AT_FDCWD, fill_name)) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    *file = {fd, fill_name, 0};
    return 0;
}

/* The folder of the fill file, open for its lock; -1 when it cannot be. */
static int orvane_fill_folder(const char *fill_name)
{
    const char *slash = strrchr(fill_name, '/');
    if (slash == nullptr)
        return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char folder[PATH_MAX];
    const size_t length = slash == fill_name ? 1 : static_cast<size_t>(slash - fill_name);
    if (length >= sizeof folder)
        return -1;
    memcpy(folder, fill_name, length);
    folder[length] = '\0';
    return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

static int orvane_fill_commit_locked(OrvaneFillFile *file, const char *filename,
                                     int (*place)(const char *fill_name, const char *filename))
{
    struct stat st;
    if (fstat(file->fd, &st) != 0)
        return 0;
    const int marked = (st.st_mode & ORVANE_UNFINISHED) != 0;
    if (marked && fchmod(file->fd, st.st_mode & 07777 & ~ORVANE_UNFINISHED) != 0)
        return 0;
    if (!orvane_same_file(file->fd, AT_FDCWD, file->fill_name)) {
        /* Purged while it filled: its bytes are whole for its clients, and
         * the mirror keeps none of them. */
        file->committed = 1;
        return ORVANE_FILL_NOT_KEPT;
    }
    if (place(file->fill_name, filename) == 0) {
        file->committed = 1;
        return 1;
    }
    if (marked)
        fchmod(file->fd, st.st_mode & 07777);
    return 0;
}

int orvane_fill_commit(OrvaneFillFile *file, const char *filename,
                       int (*place)(const char *fill_name, const char *filename))
{
    /* A shared lock on the fill file's folder: a purge takes it exclusive
     * while it removes names there, so a fill sees its name gone before
     * it renames, or is in place before the purge looks. */
    const int folder = orvane_fill_folder(file->fill_name);
    if (folder >= 0)
        flock(folder, LOCK_SH);
    const int committed = orvane_fill_commit_locked(file, filename, place);
    if (folder >= 0)
        close(folder); /* and its lock */
    return committed;
}

void orvane_fill_end(OrvaneFillFile *file)
{
    if (file->fd < 0)
        return;
    if (!file->committed && orvane_same_file(file->fd, AT_FDCWD, file->fill_name))
        unlink(file->fill_name);
    flock(file->fd, LOCK_UN);
    close(file->fd);
    file->fd = -1;
}

int orvane_fill_open(const char *fill_name)
{
    int fd = open(fill_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int orvane_fill_left(int fd, const char *fill_name)
{
    return orvane_same_file(fd, AT_FDCWD, fill_name);
}

int orvane_fill_locked(int fd)
{
    if (flock(fd, LOCK_SH | LOCK_NB) != 0)
        return 1;
    flock(fd, LOCK_UN);
    return 0;
}

int orvane_fill_marked(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (st.st_mode & ORVANE_UNFINISHED) != 0;
}

/* Whether the open file's name is still the fill name: removed there by its
 * filler after a failure or by whoever removed a dead filler's leftover, or
 * still in place after its filler died. */
static int orvane_fill_named(int fd, const char *fill_name)
{
    char path[PATH_MAX + 16];
    ssize_t n = readlink(orvane_fd_path(fd).text, path, sizeof path - 1);
    if (n <= 0)
        return orvane_same_file(fd, AT_FDCWD, fill_name);
    path[n] = '\0';
    /* The last part only: the kernel's path has every link of the mirror's
     * own path resolved. No object's name is a fill name. */
    static constexpr char DELETED[] = " (deleted)";
    const char *name = strrchr(path, '/');
    const char *fill = strrchr(fill_name, '/');
    name = name != nullptr ? name + 1 : path;
    fill = fill != nullptr ? fill + 1 : fill_name;
    const size_t length = strlen(fill);
    return strncmp(name, fill, length) == 0 &&
           (name[length] == '\0' || strcmp(name + length, DELETED) == 0);
}

int orvane_fill_state(int fd, const OrvaneFollow *follow)
{
    if (follow->outcome != nullptr) {
        int outcome = __atomic_load_n(follow->outcome, __ATOMIC_ACQUIRE);
        return outcome == 0 ? ORVANE_FILL_FILLING : outcome;
    }
    if (orvane_fill_locked(fd))
        return ORVANE_FILL_FILLING;
    struct stat st;
    if (fstat(fd, &st) != 0 || (st.st_mode & ORVANE_UNFINISHED) != 0)
        return ORVANE_FILL_FAILED;
    /* Without the mark (a file system that keeps no sticky bit, or a file
     * found while its filler was committing): by its name. */
    return !follow->marked && orvane_fill_named(fd, follow->fill_name) ? ORVANE_FILL_FAILED
                                                                       : ORVANE_FILL_WHOLE;
}

void orvane_fill_set_length(int fd, int64_t length)
{
    char text[32];
    fsetxattr(
        fd, ORVANE_LENGTH_ATTR, text,
        static_cast<size_t>(snprintf(text, sizeof text, "%lld", static_cast<long long>(length))),
        0);
}

int64_t orvane_fill_length(int fd)
{
    char text[32];
    ssize_t n = fgetxattr(fd, ORVANE_LENGTH_ATTR, text, sizeof text - 1);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    return strtoll(text, nullptr, 10);
}

int orvane_fill_set_range(int fd, const char *content_range)
{
    return fsetxattr(fd, ORVANE_RANGE_ATTR, content_range, strlen(content_range), 0);
}

int orvane_fill_range(int fd, char *text, size_t size)
{
    ssize_t n = fgetxattr(fd, ORVANE_RANGE_ATTR, text, size - 1);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    return 1;
}

int orvane_fill_attributes_kept(const char *path)
{
    return getxattr(path, ORVANE_RANGE_ATTR, nullptr, 0) >= 0 ||
           (errno != ENOTSUP && errno != ENOSYS);
}

void orvane_fill_set_failure(int fd, const OrvaneFailure *failure)
{
    char text[32 + sizeof failure->retry_after];
    int n = snprintf(text, sizeof text, "%d %d %s", failure->end, failure->status,
                     failure->retry_after);
    fsetxattr(fd, ORVANE_FAILURE_ATTR, text, static_cast<size_t>(n), 0);
}

void orvane_fill_failure(int fd, OrvaneFailure *failure)
{
    *failure = {ORVANE_FAILURE_UNKNOWN, 0, ""};
    char text[32 + sizeof failure->retry_after];
    ssize_t n = fgetxattr(fd, ORVANE_FAILURE_ATTR, text, sizeof text - 1);
    if (n <= 0)
        return;
    text[n] = '\0';
    int end, status, used = 0;
    if (sscanf(text, "%d %d %n", &end, &status, &used) < 2 || used == 0)
        return;
    *failure = {end, status, ""};
    snprintf(failure->retry_after, sizeof failure->retry_after, "%s", text + used);
}

int orvane_fill_remove(int dir, const char *name, const OrvaneDeadFill *which)
{
    if (!which->dry && flock(dir, LOCK_EX) != 0)
        return -1;
    int fd = which->fd >= 0 ? which->fd
                            : openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int result = 0;
    struct stat mine;
    if (fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) == 0 && fstat(fd, &mine) == 0 &&
        (which->ino == 0 || mine.st_ino == which->ino) && orvane_same_file(fd, dir, name)) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const int64_t age = (static_cast<int64_t>(now.tv_sec) - mine.st_mtim.tv_sec) * 1000000000 +
                            (now.tv_nsec - mine.st_mtim.tv_nsec);
        if (which->grace < 0 || age > which->grace) {
            result = 1;
            if (!which->dry && unlinkat(dir, name, 0) != 0)
                result = errno == ENOENT ? 0 : -1;
        }
    }
    int e = errno;
    if (fd >= 0 && which->fd >= 0)
        flock(fd, LOCK_UN);
    else if (fd >= 0)
        close(fd); /* releases its lock */
    if (!which->dry)
        flock(dir, LOCK_UN); /* the caller's descriptor stays open */
    errno = e;
    return result;
}

int orvane_fill_suffixed(const char *name)
{
    const size_t length = strlen(name);
    const size_t suffix = sizeof ORVANE_FILL_SUFFIX - 1;
    return length > suffix && strcmp(name + length - suffix, ORVANE_FILL_SUFFIX) == 0;
}

int orvane_fill_suffixed_any_case(const char *name)
{
    const size_t length = strlen(name);
    const size_t suffix = sizeof ORVANE_FILL_SUFFIX - 1;
    return length >= suffix && strcasecmp(name + length - suffix, ORVANE_FILL_SUFFIX) == 0;
}

int orvane_hidden_name(const char *leaf)
{
    return strcasestr(leaf, ORVANE_VARIANT_MARK) != nullptr || orvane_fill_suffixed_any_case(leaf);
}

/* SHA-1 (FIPS 180-4), fed in pieces: for the names too long to escape and
 * for the content of a playlist. */
struct OrvaneSha1 {
    uint32_t h[5];
    uint64_t size;           /* bytes fed so far */
    unsigned char block[64]; /* the block being gathered */
};

static void orvane_sha1_start(OrvaneSha1 *s)
{
    const uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    memcpy(s->h, h, sizeof h);
    s->size = 0;
}

static void orvane_sha1_block(OrvaneSha1 *s, const unsigned char *block)
{
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = static_cast<uint32_t>(block[4 * i]) << 24 | block[4 * i + 1] << 16 |
               block[4 * i + 2] << 8 | block[4 * i + 3];
    for (int i = 16; i < 80; i++) {
        const uint32_t x = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];
        w[i] = x << 1 | x >> 31;
    }
    uint32_t *h = s->h;
    uint32_t a = h[0], bb = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        const uint32_t f = i < 20   ? (bb & c) | (~bb & d)
                           : i < 40 ? bb ^ c ^ d
                           : i < 60 ? (bb & c) | (bb & d) | (c & d)
                                    : bb ^ c ^ d;
        const uint32_t k = i < 20   ? 0x5A827999
                           : i < 40 ? 0x6ED9EBA1
                           : i < 60 ? 0x8F1BBCDC
                                    : 0xCA62C1D6;
        const uint32_t t = (a << 5 | a >> 27) + f + e + k + w[i];
        e = d;
        d = c;
        c = bb << 30 | bb >> 2;
        bb = a;
        a = t;
    }
    h[0] += a;
    h[1] += bb;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

static void orvane_sha1_feed(OrvaneSha1 *s, const unsigned char *data, size_t size)
{
    while (size > 0) {
        const size_t used = s->size % 64;
        const size_t n = 64 - used < size ? 64 - used : size;
        memcpy(s->block + used, data, n);
        s->size += n;
        data += n;
        size -= n;
        if (s->size % 64 == 0)
            orvane_sha1_block(s, s->block);
    }
}

static void orvane_sha1_end(OrvaneSha1 *s, unsigned char digest[20])
{
    const uint64_t bits = s->size * 8;
    const unsigned char one = 0x80, zero = 0;
    orvane_sha1_feed(s, &one, 1);
    while (s->size % 64 != 56)
        orvane_sha1_feed(s, &zero, 1);
    unsigned char length[8];
    for (int i = 0; i < 8; i++)
        length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    orvane_sha1_feed(s, length, 8);
    for (int i = 0; i < 20; i++)
        digest[i] = static_cast<unsigned char>(s->h[i / 4] >> (24 - 8 * (i % 4)));
}

static void orvane_sha1(const unsigned char *data, size_t size, unsigned char digest[20])
{
    OrvaneSha1 s;
    orvane_sha1_start(&s);
    orvane_sha1_feed(&s, data, size);
    orvane_sha1_end(&s, digest);
}

static void orvane_hex(const unsigned char digest[20], char *out)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 20; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
}

int orvane_fill_hash(int fd, char hash[ORVANE_HASH_SIZE])
{
    OrvaneSha1 s;
    orvane_sha1_start(&s);
    unsigned char piece[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, piece, sizeof piece, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        orvane_sha1_feed(&s, piece, static_cast<size_t>(n));
        at += n;
    }
    unsigned char digest[20];
    orvane_sha1_end(&s, digest);
    orvane_hex(digest, hash);
    hash[40] = '\0';
    return 0;
}

/* Microseconds of a modification time. */
static int64_t orvane_micros(const struct timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int orvane_content_of(int fd, OrvaneContent *content)
{
    char changed[32];
    ssize_t n = fgetxattr(fd, ORVANE_HASH_ATTR, content->hash, ORVANE_HASH_SIZE - 1);
    if (n != ORVANE_HASH_SIZE - 1)
        return 0;
    content->hash[ORVANE_HASH_SIZE - 1] = '\0';
    n = fgetxattr(fd, ORVANE_CHANGED_ATTR, changed, sizeof changed - 1);
    if (n <= 0)
        return 0;
    changed[n] = '\0';
    content->changed = strtoll(changed, nullptr, 10);
    return 1;
}

int orvane_fill_content(int fd, const char *filename)
{
    struct stat st;
    OrvaneContent now;
    if (fstat(fd, &st) != 0 || orvane_fill_hash(fd, now.hash) != 0)
        return -1;
    now.changed = orvane_micros(st.st_mtim);
    int differs = 1;
    /* The copy it replaces: its own validators, or those it would have had
     * (a copy from before validators were kept, or from another writer). */
    int old = open(filename, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat was;
    if (old >= 0 && fstat(old, &was) == 0 && S_ISREG(was.st_mode)) {
        OrvaneContent before;
        if (!orvane_content_of(old, &before)) {
            before.changed = orvane_micros(was.st_mtim);
            if (orvane_fill_hash(old, before.hash) != 0)
                before.hash[0] = '\0';
        }
        if (was.st_size == st.st_size && strcmp(before.hash, now.hash) == 0) {
            differs = 0;
            now.changed = before.changed;
        }
    }
    if (old >= 0)
        close(old);
    /* Best effort: a file system without user attributes keeps none, and
     * its objects keep the validators of their size and age. */
    char changed[32];
    if (fsetxattr(fd, ORVANE_HASH_ATTR, now.hash, ORVANE_HASH_SIZE - 1, 0) == 0)
        fsetxattr(fd, ORVANE_CHANGED_ATTR, changed,
                  static_cast<size_t>(snprintf(changed, sizeof changed, "%lld",
                                               static_cast<long long>(now.changed))),
                  0);
    return differs;
}

static const char orvane_hashed_mark[] = "%H";

size_t orvane_fill_leaf_room(size_t rest_length)
{
    const size_t hashed = sizeof orvane_hashed_mark - 1 + 40;
    return (3 * rest_length > hashed ? 3 * rest_length : hashed) + sizeof ORVANE_FILL_SUFFIX;
}

int orvane_fill_leaf(const char *rest, size_t name_max, char *out)
{
    /* A name no folder can take never fills. */
    for (const char *p = rest; *p != '\0';) {
        size_t n = strcspn(p, "/");
        if (n > name_max)
            return -1;
        p += n + (p[n] == '/');
    }
    char *end = out;
    for (const char *p = rest; *p != '\0'; p++) {
        if (*p == '%' || *p == '/')
            end += sprintf(end, "%%%02X", static_cast<unsigned char>(*p));
        else
            *end++ = *p;
    }
    if (static_cast<size_t>(end - out) + sizeof ORVANE_FILL_SUFFIX - 1 > name_max) {
        /* Escaped text never has an 'H' after a '%'. */
        unsigned char digest[20];
        orvane_sha1(reinterpret_cast<const unsigned char *>(rest), strlen(rest), digest);
        end = out + sizeof orvane_hashed_mark - 1;
        memcpy(out, orvane_hashed_mark, sizeof orvane_hashed_mark - 1);
        orvane_hex(digest, end);
        end += 40;
    }
    memcpy(end, ORVANE_FILL_SUFFIX, sizeof ORVANE_FILL_SUFFIX);
    return 0;
}
