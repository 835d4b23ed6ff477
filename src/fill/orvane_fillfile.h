/* The fill file: how an object on its way from the origin lives in the
 * mirror, shared by the module and the cleaner. POSIX only. The states, the
 * moves and what tells them apart are described at the top of
 * orvane_fillfile.cpp. */
#ifndef ORVANE_FILLFILE_H
#define ORVANE_FILLFILE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

/* What every fill file's name ends with: no extension the handler serves. */
inline constexpr char ORVANE_FILL_SUFFIX[] = ".orvane-fill";
/* The length the origin announced, on the fill file from before its first
 * byte, for followers in any process that must send it (HTTP/1.0). */
inline constexpr char ORVANE_LENGTH_ATTR[] = "user.orvane.length";

/* A playlist's validators, written on its fill file before the commit: the
 * SHA-1 of its bytes in hexadecimal, and the time in microseconds they last
 * changed (the modification time of the fill that first brought them; a
 * refresh of the same bytes keeps it, while the modification time, the age
 * a refresh goes by, is the refresh's own). */
inline constexpr char ORVANE_HASH_ATTR[] = "user.orvane.sha1";
inline constexpr char ORVANE_CHANGED_ATTR[] = "user.orvane.changed";
inline constexpr int ORVANE_HASH_SIZE = 41; /* 40 hexadecimal digits and the end */

struct OrvaneContent {
    char hash[ORVANE_HASH_SIZE];
    int64_t changed; /* microseconds */
};

/* The states of a fill as a follower holding its file open sees them. */
enum { ORVANE_FILL_FILLING, ORVANE_FILL_WHOLE, ORVANE_FILL_FAILED };

/* What a follower knows of the fill it holds, besides the file. */
struct OrvaneFollow {
    const char *fill_name; /* where the fill file was found */
    int marked;            /* it carried the unfinished mark when the follower came */
    const int *outcome;    /* the filler's own client: its fill's outcome, 0 while it runs;
                              null for every other follower */
    const struct OrvaneFailure *failure; /* the filler's own client: how its fill failed, read
                                            once the outcome is set; null for the others */
};

/* A fill file as its filler holds it, from its creation to its end. */
struct OrvaneFillFile {
    int fd;                /* locked while filling; -1 once it ended */
    const char *fill_name; /* its name */
    int committed;         /* renamed into place: its end leaves it there */
};

/* Flags of orvane_fill_create, each what some file system does anyway: */
enum {
    ORVANE_FILL_UNMARKED = 1, /* no unfinished mark, as exFAT, vfat, FUSE keep none */
    ORVANE_FILL_BY_NAME = 2,  /* no unnamed file (O_TMPFILE) first */
};

/* absent -> being filled: a new fill file at fill_name in folder,
 * exclusively locked and marked unfinished before anyone can open it by
 * name. Never follows a link at fill_name. 0 with *file set, -1 when
 * fill_name is taken (errno EEXIST) or cannot be created. */
int orvane_fill_create(const char *folder, const char *fill_name, int flags, OrvaneFillFile *file);

/* being filled -> whole: the mark off, then place(fill_name, filename)
 * renames it into place (rename, or the commit that makes missing folders).
 * A place that fails puts the mark back, so the file ends failed. 1 when
 * committed; ORVANE_FILL_NOT_KEPT when fill_name is no longer this file (a
 * purge removed it): whole for its clients, nothing of it in the mirror.
 * Holds a shared lock on the fill file's folder meanwhile (orvane_purge.h). */
constexpr int ORVANE_FILL_NOT_KEPT = 2;
int orvane_fill_commit(OrvaneFillFile *file, const char *filename,
                       int (*place)(const char *fill_name, const char *filename));

/* The filler's end, whole or failed: an uncommitted file goes from its name
 * (if it is still there), then the lock goes with the descriptor. Nothing
 * once ended. */
void orvane_fill_end(OrvaneFillFile *file);

/* The fill file at fill_name, opened without following a link or blocking:
 * its descriptor, or -1 with errno ENOENT when nothing is there, another
 * errno (EINVAL for anything but a regular file) when it is no fill. */
int orvane_fill_open(const char *fill_name);

/* Whether fill_name is still the file open as fd: a failed fill whose
 * filler died left it there, where a filler that ended it removes it. */
int orvane_fill_left(int fd, const char *fill_name);
/* Whether a live filler holds the file. */
int orvane_fill_locked(int fd);
/* Whether the file carries the unfinished mark. */
int orvane_fill_marked(int fd);
int orvane_fill_state(int fd, const OrvaneFollow *follow);

/* Writes the announced length on the fill file, best effort; the length it
 * carries, -1 when none (a chunked body, a file system without attributes). */
void orvane_fill_set_length(int fd, int64_t length);
int64_t orvane_fill_length(int fd);

/* A range fill's Content-Range as the origin sent it, on its fill file from
 * before its first byte: its followers in any process answer 206 with it,
 * and so does its committed copy. */
inline constexpr char ORVANE_RANGE_ATTR[] = "user.orvane.range";
/* 0 when kept, -1 with errno. */
int orvane_fill_set_range(int fd, const char *content_range);
/* The Content-Range the file carries into text: 1, or 0 when none. */
int orvane_fill_range(int fd, char *text, size_t size);
/* Whether the file system that holds path keeps user attributes: one that
 * does not cannot tell its followers a range fill's Content-Range. */
int orvane_fill_attributes_kept(const char *path);

/* How a fill failed, for every client of it: the filler's own client reads
 * it from the fill's record, followers in any process from the fill file
 * they hold (ORVANE_FAILURE_ATTR, set before the filler removes it). */
struct OrvaneFailure {
    int end;              /* an OrvaneOriginEnd, or ORVANE_FAILURE_UNKNOWN */
    int status;           /* the origin's final status, 0 when it sent none */
    char retry_after[64]; /* the Retry-After of its 503, "" when none */
};
/* Not the origin's doing (the commit failed), or not told (a file system
 * without user attributes): answered as described, 404; a blocking reload
 * 503, as when its origin is silent. */
constexpr int ORVANE_FAILURE_UNKNOWN = -1;
/* The mirror could not take the bytes (full, read-only, failing): status is
 * the system's error, and every client of the fill is served from the
 * origin past it. */
constexpr int ORVANE_FAILURE_FULL = -2;
inline constexpr char ORVANE_FAILURE_ATTR[] = "user.orvane.failure";
/* How the fill failed, on the fill file for its followers: kept before the
 * filler lets go of the lock, read after they saw it go. Best effort: a
 * file system without user attributes keeps none, and the read then gives
 * ORVANE_FAILURE_UNKNOWN. */
void orvane_fill_set_failure(int fd, const OrvaneFailure *failure);
void orvane_fill_failure(int fd, OrvaneFailure *failure);

/* The SHA-1 of the open file's bytes from its start, in hexadecimal. 0, or
 * -1 when it cannot be read. */
int orvane_fill_hash(int fd, char hash[ORVANE_HASH_SIZE]);
/* Before the commit of a fill that replaces the object at filename:
 * compares its bytes with the object's and writes the validators on the
 * fill file (best effort: kept only where the file system keeps user
 * attributes). 1 when they differ or no object was there, 0 when they are
 * the same, -1 when the fill cannot be read. */
int orvane_fill_content(int fd, const char *filename);
/* The validators the open file carries: 1 with *content set, 0 when none. */
int orvane_content_of(int fd, OrvaneContent *content);

/* Which dead fill orvane_fill_remove may remove. */
struct OrvaneDeadFill {
    int fd;        /* the file the caller found at the name, or -1: opened here */
    ino_t ino;     /* with fd -1: the file it must be, 0 any */
    int64_t grace; /* nanoseconds it must be older than (its mtime), -1 any age */
    int dry;       /* tells without removing, and takes no folder lock */
};

/* failed -> absent: removes the fill file name of the folder open as dir
 * while no live filler holds it. Only a shared lock on the file, so that it
 * never looks like a fill in progress, and the folder's exclusive lock, so
 * that of all who found the file at once only one removes it: a later one
 * would otherwise remove a new fill that took the freed name meanwhile. 1
 * when it was dead (and, unless dry, is removed), 0 when in progress, gone
 * or another file, -1 on a failed removal (errno). */
int orvane_fill_remove(int dir, const char *name, const OrvaneDeadFill *which);

/* The kernel's name of the open file fd (/proc/self/fd/FD), which opens and
 * watches that very file whatever has been renamed over its name since. */
struct OrvaneFdPath {
    char text[32];
};
OrvaneFdPath orvane_fd_path(int fd);
/* Opens a mirror file without blocking: a FIFO or device under a mirror
 * name must not hold the thread in open. Only regular files are objects:
 * -1 for anything else (errno EINVAL, with st set), as when it cannot be
 * opened or looked at (errno that error). st: its status, when not null. */
int orvane_open_regular(const char *filename, struct stat *st);

/* A variant of PLAYLIST for the delivery directives _HLS_msn=120&_HLS_part=2
 * is mirrored as PLAYLIST.orvane-ll,_HLS_msn=120,_HLS_part=2 beside it. */
inline constexpr char ORVANE_VARIANT_MARK[] = ".orvane-ll,";

/* A segment's range fill is SEGMENT.orvane-ll,bytes=FIRST-LAST, or
 * SEGMENT.orvane-ll,bytes=FIRST- for an open range (names of one first byte
 * alone are left from older versions): a variant by its name, removed by
 * age as the playlists' are. */
inline constexpr char ORVANE_RANGE_MARK[] = ".orvane-ll,bytes=";

/* The mark of a folder of parts, an empty file in it. */
inline constexpr char ORVANE_PARTS_LEAF[] = ".orvane-ll,parts";

/* Whether a file name (without folders) is a playlist's variant. */
inline int orvane_variant_name(const char *leaf)
{
    return strstr(leaf, ORVANE_VARIANT_MARK) != nullptr;
}

/* Whether a name a request maps (without folders) is one no request may
 * be answered with by any handler: a fill file, a variant, a range fill or
 * the parts mark, in any case of its letters, as a mirror that ignores case
 * (exFAT) opens them. */
int orvane_hidden_name(const char *leaf);

/* Whether name is a fill file's name. */
int orvane_fill_suffixed(const char *name);
/* Whether a name a request maps may open a fill file: the suffix in any case
 * of its letters, as a mirror that ignores case (exFAT) opens it. */
int orvane_fill_suffixed_any_case(const char *name);

/* The fill file's own name for rest, the object's path below the fill
 * file's folder, in a folder that takes names of name_max bytes: rest
 * escaped ('%' as "%25", '/' as "%2F") with the suffix, or "%H", the SHA-1
 * of rest in hexadecimal and the suffix when that is too long. out holds
 * orvane_fill_leaf_room(strlen(rest)) bytes. -1 when a part of rest is
 * longer than name_max: no folder can take it. */
size_t orvane_fill_leaf_room(size_t rest_length);
int orvane_fill_leaf(const char *rest, size_t name_max, char *out);

#endif
