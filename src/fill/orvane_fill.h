/* The fill layer: fill names, what a fill asks the origin for, the claim
 * on an object, the fill's record and run, the fill threads, fills of no
 * client's, and the hooks through which the layers above learn of a run.
 * The fill file itself, with every name and attribute of the mirror (no
 * server types, shared with the cleaner), is orvane_fillfile.h. */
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

/* One object a request claims: what its fill asks for and how the request
 * is answered. */
struct OrvaneTarget {
    request_rec *request;
    const char *filename;
    const char *origin;   /* the origin target: the name below orvanePath */
    const OrvaneKey *key; /* the delivery directives of a variant */
    const char *fill_name;
    const char *folder; /* the fill file's, with its slash */
    int by_age;         /* a playlist: in place only while fresh */
    int whole;          /* answered only once the fill is over */
};

/* Present: a type other than none whose code lacks the directory bit. */
int orvane_present_by_name(const char *filename, apr_finfo_t *finfo, apr_pool_t *pool);
/* orvane_fresh_at for a copy of status finfo, now; the seconds of the copy
 * and of the clock are set for a trace. */
int orvane_fresh(const apr_finfo_t *finfo, apr_int64_t *file_seconds, apr_int64_t *now_seconds);
/* Whether the object is in place and usable as it stands. */
int orvane_in_place(const char *filename, int by_age, apr_pool_t *pool);

/* What a route's claim on an object found. */
enum OrvaneClaim {
    ORVANE_CLAIM_IN_PLACE, /* the object is in the mirror */
    ORVANE_CLAIM_FILLS,    /* this request created the fill file: it fills */
    ORVANE_CLAIM_FOLLOWS,  /* another request fills: this one follows */
    ORVANE_CLAIM_AGAIN,    /* the fill name changed under the claim: claim again */
    ORVANE_CLAIM_FAILED,   /* no fill file can be had */
};
/* Claims the object: creates its fill file (*file, with its clean-up
 * orvane_fill_cleanup on the request pool), or opens the one another
 * request fills (*follow_fd). A dead fill found at the name is removed;
 * anything else there that is no fill goes, unfollowed. */
OrvaneClaim orvane_claim(const OrvaneTarget *t, OrvaneFillFile **file, int *follow_fd);
/* The fill file's clean-up on the request pool, registered by the claim
 * that created it: a fill that never runs still ends, failed. */
apr_status_t orvane_fill_cleanup(void *data);
/* Waits for the filler of the fill file open as fd to let go, and tells how
 * it ended (ORVANE_FILL_WHOLE or ORVANE_FILL_FAILED). */
int orvane_await(int fd, const OrvaneFollow *follow);

/* What a fill of no client's is told of its end, on the fill thread. */
typedef void OrvaneTold(void *data, int result);

struct OrvaneFill {
    request_rec *request;
    const char *filename;
    const char *origin;   /* the origin target */
    const OrvaneKey *key; /* its delivery directives */
    OrvaneFillFile *file; /* the locked fill file, on the request pool */
    apr_pool_t *pool;     /* the fill thread's own: the request pool is not thread-safe */
    int result;       /* 0 or 404 once it has run */
    int untaken;      /* no fill thread could run it: nothing was fetched, the caller fills */
    int outcome;      /* 0 while filling, then ORVANE_FILL_WHOLE or _FAILED: the filler's
                         own client reads its end here, whatever the file system keeps */
    char *buf;        /* ORVANE_BUFFER_SIZE bytes for the origin's answer */
    int by_age;       /* a playlist: its content is compared with the copy it replaces */
    int changed;      /* committed with bytes other than the copy's (or none was there) */
    OrvaneTold *told; /* a fill of no client's (a prefetch), else null */
    /* Runs in place of the fill's run (a fetch into memory, with no fill
     * file), null: orvane_fill_run. */
    void (*run)(OrvaneFill *fill);
    void *data;       /* for told */
    apr_pool_t *own;  /* a fill of no client's: its record's, gone after told */
    int done;         /* the fill thread is done with this record */
    OrvaneFill *next; /* in the queue of fills waiting for a thread */

    OrvaneFailure failure; /* how it failed, set before the outcome */
    struct OrvaneHeld *held; /* refused by the mirror: its fetch goes on into memory */
};

/* A read-only descriptor of the fill file open as fd, with an open file of
 * its own: a copy of the filler's would share its lock and hold back the
 * close notice that tells the followers the fill is over. */
int orvane_reader(int fd);
/* The request as its fill thread logs with it (a copy made on the client's
 * thread). */
request_rec *orvane_log_request(request_rec *r);
/* Runs the fill: origin into the fill file, then commit or remove (being
 * filled -> whole or failed); ends the fill file as soon as the fetch does. */
void *orvane_fill_run(void *data);
/* The fill on the request's own thread, with a pool and buffer of its own:
 * its result, 0 or 404. */
int orvane_fill_here(OrvaneFill *fill);

/* Queues the fill for a fill thread of this process: 1, or 0 when no thread
 * can be had. A request's fill record is then the thread's until
 * orvane_worker_wait returns. */
int orvane_worker_start(OrvaneFill *fill);
void orvane_worker_wait(OrvaneFill *fill);

/* What the layers above learn of every fill's run, set once as the module
 * registers its hooks (null: nothing): a fetch that failed, with its end and
 * the origin's status; a playlist with new bytes about to be committed, open
 * as fd (taken); and the commit of a blocking variant or a range fill. */
struct OrvaneFillHooks {
    void (*fetched)(OrvaneOriginEnd end, int status);
    void (*playlist)(server_rec *s, const char *filename, int fd);
    void (*committed)(const char *filename);
};
extern OrvaneFillHooks orvane_fill_hooks;

/* The backup origin (orvaneBackup): which folders are on it, shared by the
 * server's processes (made once the configuration is read); whether a fill
 * of target goes there; and whether a failed fetch may be tried there. */
void orvane_backup_setup(void);
int orvane_backup_holds(const char *target);
void orvane_backup_mark(const char *target);
int orvane_backup_wanted(const FetchContext *ctx, OrvaneOriginEnd end);

/* A full mirror (orvane_full.cpp): a fill's bytes refused with error, and
 * its line at most every 10 s; and whether requests pass through now, the
 * error of the last refusal while it is recent (0: fill). */
void orvane_full_seen(request_rec *r, int error, const char *filename);
int orvane_full_now(void);

/* An object the mirror cannot take, held in memory for every client of it
 * in the process (orvane_held.cpp): the one fetch of target under way or
 * just done, joined, or started on a fill thread for r's server; null when
 * none can be had (one failed, no memory, no thread): the reader asks the
 * origin itself. Each reader leaves once. */
struct OrvaneHeld;
struct OrvaneHeldHead {
    int status;
    apr_off_t announced; /* -1: none */
    char content_range[96];
    char retry_after[64];
    OrvaneOriginEnd end; /* once it failed: how, and the system's error */
    apr_status_t error;
};
OrvaneHeld *orvane_held_join(request_rec *r, const char *target);
/* Waits for bytes at offset at, or the end: copies up to size of them into
 * buf and gives their count; 0 at the end of the whole object; -1 when the
 * fetch passed the process's bound or never ran before them (the reader
 * asks the origin itself), -2 when the origin failed it (as *head says).
 * The answer's head in *head. */
apr_ssize_t orvane_held_read(OrvaneHeld *h, apr_off_t at, char *buf, apr_size_t size,
                             OrvaneHeldHead *head);
void orvane_held_leave(OrvaneHeld *h);
/* A fill's fetch of target that the mirror refused goes on into memory, as
 * the process's held fetch of the object, from the bytes the fill file open
 * as fd holds (ctx's sink set); null when it cannot (one is held already, a
 * range, no room). orvane_held_end once the fetch ended. */
OrvaneHeld *orvane_held_adopt(FetchContext *ctx, const char *target, int fd);
void orvane_held_end(OrvaneHeld *h, const FetchContext *ctx, OrvaneOriginEnd end);

/* The child's pool ends the fill threads. */
void orvane_cache_child_init(apr_pool_t *child);

/* A fill of no client's (a prefetch): claims the object at filename and
 * queues its fill on a fill thread of this process, logging for the server
 * s; held: its origin may hold the head (a part or a hint in a folder of
 * parts), so it waits orvaneHold. QUEUED: ended(data, result) then runs on
 * the fill thread once the fill has ended, 0 or 404 as a request's fill.
 * Anything else says why there is no such fill. */
enum OrvaneDetached {
    ORVANE_DETACHED_QUEUED,
    ORVANE_DETACHED_IN_PLACE,  /* the object is in place */
    ORVANE_DETACHED_FILLING,   /* another fill works on it */
    ORVANE_DETACHED_NO_POOL,   /* no memory for the fill's record */
    ORVANE_DETACHED_NO_NAME,   /* no fill name (orvane_fill_name) */
    ORVANE_DETACHED_NO_FILE,   /* the fill file cannot be created: errno says why */
    ORVANE_DETACHED_NO_THREAD, /* no fill thread can be had */
};
OrvaneDetached orvane_fill_detached(server_rec *s, const char *filename, int held,
                                    void (*ended)(void *, int), void *data);

#endif
