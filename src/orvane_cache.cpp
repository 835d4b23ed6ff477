/* The object cache: fills from the origin and the one route that serves an
 * object by its role's row (orvane_roles.h). Delivery of what is in the
 * mirror is in orvane_deliver.cpp; the fill file, its states and its moves
 * are described at the top of orvane_fillfile.cpp. */
#include "orvane.h"
#include "orvane_metrics.h"
#include "orvane_llhls.h"

#include "http_protocol.h"
#include "apr_strings.h"
#include "apr_portable.h"

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

APLOG_USE_MODULE(orvane);

/* Takes over a fill file or finds the object in place: bounded retries. */
static constexpr int ORVANE_FILL_ATTEMPTS = 8;
static constexpr apr_interval_time_t ORVANE_RETRY_WAIT = 1000;

/* Present: a type other than none whose code lacks the directory bit. */
static int orvane_present_by_name(const char *filename, apr_finfo_t *finfo, apr_pool_t *pool)
{
    if (apr_stat(finfo, filename,
                 APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_ATIME | APR_FINFO_CTIME |
                     APR_FINFO_MTIME,
                 pool) != APR_SUCCESS)
        return 0;
    return finfo->filetype != APR_NOFILE && (finfo->filetype & 2) == 0;
}

/* Present as orvane_present_by_name says, decided on the file a route opens
 * first, so that a hit costs one open and one fstat and nothing can go
 * between the look and the open. *fd: the open regular file, with *st, or
 * -1 for anything else present, which delivery then refuses by name.
 * finfo->mtime is set whenever the object is present. */
static int orvane_present(const char *filename, request_rec *r, int *fd, struct stat *st,
                          apr_finfo_t *finfo)
{
    *fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (*fd < 0)
        return errno != ENOENT && orvane_present_by_name(filename, finfo, r->pool);
    if (fstat(*fd, st) != 0) {
        close(*fd);
        *fd = -1;
        return orvane_present_by_name(filename, finfo, r->pool);
    }
    finfo->mtime = apr_time_from_sec(st->st_mtim.tv_sec) + st->st_mtim.tv_nsec / 1000;
    if (S_ISREG(st->st_mode))
        return 1;
    close(*fd);
    *fd = -1;
    /* The types whose code lacks the directory bit: block devices, FIFOs. */
    return S_ISBLK(st->st_mode) || S_ISFIFO(st->st_mode);
}

/* Delivers what orvane_present found present. */
static int orvane_deliver_found(const char *filename, request_rec *r, int fd, const struct stat *st)
{
    return fd >= 0 ? orvane_deliver_open(filename, r, fd, st) : orvane_deliver_present(filename, r);
}

/* A copy dated ahead of the clock (a clock stepped back, a mirror written by
 * a host whose clock runs ahead) has no known age: it is due at once, or a
 * live stream would freeze until the clock caught up. */
static int orvane_fresh(const apr_finfo_t *finfo, apr_int64_t *file_seconds,
                        apr_int64_t *now_seconds)
{
    const apr_time_t now = apr_time_now();
    *file_seconds = static_cast<apr_int64_t>(finfo->mtime) / 1000000;
    *now_seconds = static_cast<apr_int64_t>(now) / 1000000;
    /* orvaneTtlMs counts below the second, on the clock's own microseconds. */
    int seconds;
    const apr_interval_time_t ttl = orvane_ttl(&seconds);
    if (!seconds)
        return finfo->mtime <= now && now < finfo->mtime + ttl;
    return *file_seconds <= *now_seconds && *now_seconds < *file_seconds + apr_time_sec(ttl);
}

/* Whether the object is in place and usable as it stands. */
static int orvane_in_place(const char *filename, int by_age, apr_pool_t *pool)
{
    apr_finfo_t finfo;
    if (!orvane_present_by_name(filename, &finfo, pool))
        return 0;
    apr_int64_t file_seconds, now_seconds;
    return !by_age || orvane_fresh(&finfo, &file_seconds, &now_seconds);
}

/* What a fill of no client's is told of its end, on the fill thread. */
typedef void OrvaneTold(void *data, int result);

struct OrvaneFill {
    request_rec *request;
    const char *filename;
    const char *origin;   /* the origin target */
    const OrvaneKey *key; /* its delivery directives */
    const char *fill_name;
    OrvaneFillFile *file; /* the locked fill file, on the request pool */
    apr_pool_t *pool;     /* the fill thread's own: the request pool is not thread-safe */
    int result;
    int outcome;      /* 0 while filling, then ORVANE_FILL_WHOLE or _FAILED: the filler's
                         own client reads its end here, whatever the file system keeps */
    char *buf;        /* ORVANE_BUFFER_SIZE bytes for the origin's answer */
    int by_age;       /* a playlist: its content is compared with the copy it replaces */
    int changed;      /* committed with bytes other than the copy's (or none was there) */
    OrvaneTold *told; /* a fill of no client's (a prefetch), else null */
    void *data;       /* for told */
    apr_pool_t *own;  /* a fill of no client's: its record's, gone after told */
    int done;         /* the fill thread is done with this record */
    OrvaneFill *next; /* in the queue of fills waiting for a thread */

    OrvaneFailure failure; /* how it failed, set before the outcome */
};

/* Fill threads of this process, kept between fills: a miss then starts its
 * fetch at once, on a warm stack and buffer, instead of creating a thread.
 * A thread that waited this long for a fill goes. They take no signals (the
 * server's are for its own threads), and the child joins every one before it
 * exits, since the module's code goes with the process's last pool. */
static constexpr int ORVANE_WORKER_IDLE_SECONDS = 30;
static constexpr size_t ORVANE_WORKER_STACK = 2 * 1024 * 1024;
struct OrvaneWorker {
    pthread_t thread;
    int gone; /* it left its loop: join it */
    OrvaneWorker *next;
};
struct OrvaneWorkers {
    pthread_mutex_t lock;
    pthread_cond_t work; /* a fill was queued, or the child stops */
    pthread_cond_t done; /* a fill thread let go of a record */
    OrvaneFill *first, *last;
    int queued;   /* fills waiting for a thread */
    int idle;     /* threads waiting for a fill */
    int stopping; /* the child exits */
    OrvaneWorker *all;
};
static OrvaneWorkers orvane_workers = {PTHREAD_MUTEX_INITIALIZER,
                                       PTHREAD_COND_INITIALIZER,
                                       PTHREAD_COND_INITIALIZER,
                                       nullptr,
                                       nullptr,
                                       0,
                                       0,
                                       0,
                                       nullptr};

/* How the fill failed, on the fill file for its followers: set before the
 * filler lets go of the lock, read after they saw it go. Best effort: a
 * file system without user attributes keeps none. */
static void orvane_failure_keep(int fd, const OrvaneFailure *failure)
{
    char text[32 + sizeof failure->retry_after];
    int n = snprintf(text, sizeof text, "%d %d %s", failure->end, failure->status,
                     failure->retry_after);
    fsetxattr(fd, ORVANE_FAILURE_ATTR, text, static_cast<size_t>(n), 0);
}

/* What the fill file held open as fd says of its failure. */
static void orvane_failure_read(int fd, OrvaneFailure *failure)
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
    apr_cpystrn(failure->retry_after, text + used, sizeof failure->retry_after);
}

/* The line of a failed fetch, the origin and target as described, then
 * how the origin failed, how much of an announced body came, and the
 * system's error. On the fill thread: nothing from a pool. */
static void orvane_fetch_failure(request_rec *r, const FetchContext *ctx, OrvaneOriginEnd end,
                                 const char *target, int fd)
{
    char error[256] = "";
    if (ctx->error != APR_SUCCESS) {
        char text[200];
        apr_snprintf(error, sizeof error, "; %s", apr_strerror(ctx->error, text, sizeof text));
    }
    struct stat st;
    const apr_off_t got = fstat(fd, &st) == 0 ? static_cast<apr_off_t>(st.st_size) : 0;
    char why[512];
    switch (end) {
    case ORVANE_ORIGIN_REFUSED:
        apr_snprintf(why, sizeof why, "refused every connection (%d attempt%s)%s", ctx->attempts,
                     ctx->attempts == 1 ? "" : "s", error);
        break;
    case ORVANE_ORIGIN_UNREACHABLE:
        apr_snprintf(why, sizeof why, "unreachable%s", error);
        break;
    case ORVANE_ORIGIN_TIMED_OUT:
        apr_snprintf(why, sizeof why,
                     "silent for %d s (%s), %" APR_OFF_T_FMT " bytes of the body received%s",
                     ctx->waited, ctx->waited_by != nullptr ? ctx->waited_by : "orvaneTimeout", got,
                     error);
        break;
    case ORVANE_ORIGIN_STATUS:
        apr_snprintf(why, sizeof why, "answered status %d%s%s", ctx->status,
                     ctx->retry_after[0] != '\0' ? ", Retry-After: " : "", ctx->retry_after);
        break;
    case ORVANE_ORIGIN_INVALID:
        apr_snprintf(why, sizeof why, "an answer that is not taken (status %d)%s", ctx->status,
                     error);
        break;
    case ORVANE_ORIGIN_CUT:
        if (!ctx->in_body)
            apr_snprintf(why, sizeof why, "the request could not be sent%s", error);
        else if (ctx->announced >= 0)
            apr_snprintf(why, sizeof why,
                         "body cut after %" APR_OFF_T_FMT " of %" APR_OFF_T_FMT " bytes%s", got,
                         ctx->announced, error);
        else
            apr_snprintf(why, sizeof why, "chunked body cut after %" APR_OFF_T_FMT " bytes%s", got,
                         error);
        break;
    case ORVANE_ORIGIN_WHOLE:
        return;
    }
    char what[1024];
    apr_snprintf(what, sizeof what, "fetch from %s:%d", Orvane.host, Orvane.port & 0xffff);
    orvane_failure(r, Orvane.host, target, 01002, what, why);
}

/* A read-only descriptor of the fill file open as fd, with an open file of
 * its own: a copy of the filler's would share its lock and hold back the
 * close notice that tells the followers the fill is over. */
static int orvane_reader(int fd)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return open(path, O_RDONLY | O_CLOEXEC);
}

/* Runs on the fill thread: origin into the fill file, then commit or remove
 * (being filled -> whole or failed). Letting go of the lock is the
 * followers' sign that it is over, so the file ends here, as soon as the
 * fetch does, not with the request pool's clean-up. */
static void *orvane_fill_run(void *data)
{
    OrvaneFill *fill = static_cast<OrvaneFill *>(data);
    request_rec *r = fill->request;
    FetchContext ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.request = r;
    ctx.capacity = ORVANE_BUFFER_SIZE;
    ctx.pool = fill->pool;
    ctx.buf = fill->buf;
    /* Playlists may have a bound of their own: short where a stale copy
     * waits to answer, while segments of a slow origin need a long one. */
    const int own_bound = fill->by_age && Orvane.playlist_timeout >= 0;
    ctx.timeout = own_bound ? Orvane.playlist_timeout : Orvane.timeout;
    ctx.timeout_by = own_bound ? "orvanePlaylistTimeout" : "orvaneTimeout";
    ctx.announced = -1;
    apr_os_file_put(&ctx.cache_file, &fill->file->fd, APR_FOPEN_WRITE, fill->pool);
    /* A prefetch has a key only in a folder of parts: the object's own name. */
    static const OrvaneKey plain = {nullptr, nullptr, 0, 0, nullptr};
    const OrvaneKey *key = fill->key != nullptr ? fill->key : &plain;
    ctx.query = key->query;
    ctx.held = key->held;
    ctx.range = key->range;

    const char *target =
        fill->origin != nullptr ? fill->origin : fill->filename + orvane_root_length();
    const OrvaneOriginEnd end = orvane_metrics_fetch(&ctx, Orvane.host, target);
    int result = end == ORVANE_ORIGIN_WHOLE ? 0 : HTTP_NOT_FOUND;
    fill->failure = {end, ctx.status, ""};
    apr_cpystrn(fill->failure.retry_after, ctx.retry_after, sizeof fill->failure.retry_after);
    if (result != 0)
        orvane_prefetch_fetched(end, ctx.status);
    if (result == 0 && fill->by_age)
        fill->changed = orvane_fill_content(fill->file->fd, fill->filename) != 0;
    /* A playlist with new bytes: fills of its newest objects are claimed
     * before its players see it, read from the fill file; but after the
     * commit where that makes its folder (orvaneFolders): claimed before,
     * they would be named in a folder above, where the players' requests
     * after the commit no longer look, and the origin be asked twice. */
    int prefetch = -1;
    if (result == 0 && fill->changed && Orvane.prefetch > 0) {
        prefetch = orvane_reader(fill->file->fd);
        const char *slash = strrchr(fill->filename, '/');
        struct stat folder;
        if (prefetch >= 0 && slash != nullptr &&
            stat(apr_pstrndup(fill->pool, fill->filename, slash - fill->filename), &folder) == 0) {
            orvane_prefetch_playlist(r->server, fill->filename, prefetch);
            prefetch = -1;
        }
    }
    if (result == 0 && !orvane_fill_commit(fill->file, fill->filename, orvane_folder_rename)) {
        const int saved = errno;
        orvane_failure(r, "cannot commit", fill->filename, 01005, nullptr,
                       strerror_r(saved, ctx.buf, 256));
        fill->failure.end = ORVANE_FAILURE_UNKNOWN;
        result = HTTP_NOT_FOUND;
    }
    if (prefetch >= 0 && result == 0)
        orvane_prefetch_playlist(r->server, fill->filename, prefetch);
    else if (prefetch >= 0)
        close(prefetch);
    /* Each new variant of a playlist ends the ones past their age, each
     * range fill of a segment those of that segment. */
    if (result == 0 && (key->blocking || key->range != nullptr))
        orvane_ll_committed(fill->filename);
    if (result != 0) {
        orvane_fetch_failure(r, &ctx, end, target, fill->file->fd);
        orvane_failure_keep(fill->file->fd, &fill->failure);
        result = HTTP_NOT_FOUND;
    }
    fill->result = result;
    __atomic_store_n(&fill->outcome, result == 0 ? ORVANE_FILL_WHOLE : ORVANE_FILL_FAILED,
                     __ATOMIC_RELEASE);
    orvane_fill_end(fill->file);
    return nullptr;
}

static void *orvane_worker_run(void *data)
{
    OrvaneWorker *self = static_cast<OrvaneWorker *>(data);
    apr_pool_t *pool = nullptr;
    char *buf = static_cast<char *>(malloc(ORVANE_BUFFER_SIZE));
    if (buf == nullptr || apr_pool_create_unmanaged_ex(&pool, nullptr, nullptr) != APR_SUCCESS)
        pool = nullptr;
    OrvaneWorkers *w = &orvane_workers;
    pthread_mutex_lock(&w->lock);
    for (;;) {
        int timed_out = 0;
        while (w->first == nullptr && !timed_out && !w->stopping) {
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += ORVANE_WORKER_IDLE_SECONDS;
            w->idle++;
            timed_out = pthread_cond_timedwait(&w->work, &w->lock, &until) != 0;
            w->idle--;
        }
        if (w->first == nullptr)
            break;
        OrvaneFill *fill = w->first;
        w->first = fill->next;
        if (w->first == nullptr)
            w->last = nullptr;
        w->queued--;
        pthread_mutex_unlock(&w->lock);
        if (pool != nullptr) {
            fill->pool = pool;
            fill->buf = buf;
            orvane_fill_run(fill);
            apr_pool_clear(pool);
        } else {
            /* The caller fills on its own thread; its client stops waiting. */
            fill->result = -1;
            __atomic_store_n(&fill->outcome, ORVANE_FILL_FAILED, __ATOMIC_RELEASE);
            if (fill->told != nullptr)
                orvane_fill_end(fill->file); /* no caller: it ends failed here */
        }
        if (fill->told != nullptr) {
            /* Nobody waits for a fill of no client's: its record goes. */
            fill->told(fill->data, fill->result);
            apr_pool_destroy(fill->own);
            pthread_mutex_lock(&w->lock);
        } else {
            pthread_mutex_lock(&w->lock);
            fill->done = 1;
            pthread_cond_broadcast(&w->done);
        }
        if (pool == nullptr)
            break;
    }
    self->gone = 1;
    pthread_mutex_unlock(&w->lock);
    if (pool != nullptr)
        apr_pool_destroy(pool);
    free(buf);
    return nullptr;
}

/* Joins the threads that left their loop; with the lock held. */
static void orvane_workers_reap(OrvaneWorkers *w)
{
    for (OrvaneWorker **at = &w->all; *at != nullptr;) {
        OrvaneWorker *worker = *at;
        if (!worker->gone) {
            at = &worker->next;
            continue;
        }
        pthread_join(worker->thread, nullptr);
        *at = worker->next;
        free(worker);
    }
}

/* Queues the fill for a thread of this process, starting one when none is
 * free for it. 0 when no thread can be had. */
static int orvane_worker_start(OrvaneFill *fill)
{
    OrvaneWorkers *w = &orvane_workers;
    pthread_mutex_lock(&w->lock);
    orvane_workers_reap(w);
    int ready = !w->stopping && w->idle > w->queued;
    if (!ready && !w->stopping) {
        OrvaneWorker *worker = static_cast<OrvaneWorker *>(calloc(1, sizeof(OrvaneWorker)));
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, ORVANE_WORKER_STACK);
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        ready = worker != nullptr &&
                pthread_create(&worker->thread, &attr, orvane_worker_run, worker) == 0;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        pthread_attr_destroy(&attr);
        if (ready) {
            worker->next = w->all;
            w->all = worker;
        } else {
            free(worker);
        }
    }
    if (ready) {
        fill->next = nullptr;
        if (w->last != nullptr)
            w->last->next = fill;
        else
            w->first = fill;
        w->last = fill;
        w->queued++;
        pthread_cond_signal(&w->work);
    }
    pthread_mutex_unlock(&w->lock);
    return ready;
}

/* At the child's exit: every fill thread leaves once its fill is done. */
static apr_status_t orvane_workers_stop(void *)
{
    OrvaneWorkers *w = &orvane_workers;
    pthread_mutex_lock(&w->lock);
    w->stopping = 1;
    pthread_cond_broadcast(&w->work);
    OrvaneWorker *all = w->all;
    w->all = nullptr;
    pthread_mutex_unlock(&w->lock);
    while (all != nullptr) {
        OrvaneWorker *next = all->next;
        pthread_join(all->thread, nullptr);
        free(all);
        all = next;
    }
    return APR_SUCCESS;
}

void orvane_cache_child_init(apr_pool_t *child)
{
    apr_pool_cleanup_register(child, nullptr, orvane_workers_stop, apr_pool_cleanup_null);
}

/* Waits until the fill thread is done with the record. */
static void orvane_worker_wait(OrvaneFill *fill)
{
    OrvaneWorkers *w = &orvane_workers;
    pthread_mutex_lock(&w->lock);
    while (!fill->done)
        pthread_cond_wait(&w->done, &w->lock);
    pthread_mutex_unlock(&w->lock);
}

/* The fill file's clean-up on the request pool, registered as it is
 * created: a fill that never runs still ends, failed. The fill thread, which
 * may not touch the request pool, ends the file itself (orvane_fill_run);
 * the clean-up then finds it ended. */
static apr_status_t orvane_fill_cleanup(void *data)
{
    orvane_fill_end(static_cast<OrvaneFillFile *>(data));
    return APR_SUCCESS;
}

/* The fill on the request's own thread, with a pool and buffer of its own. */
static int orvane_fill_here(OrvaneFill *fill)
{
    if (apr_pool_create_unmanaged_ex(&fill->pool, nullptr, nullptr) != APR_SUCCESS) {
        apr_pool_cleanup_run(fill->request->pool, fill->file, orvane_fill_cleanup);
        return HTTP_NOT_FOUND;
    }
    fill->buf = static_cast<char *>(apr_palloc(fill->pool, ORVANE_BUFFER_SIZE));
    orvane_fill_run(fill);
    apr_pool_destroy(fill->pool);
    return fill->result;
}

/* How a route tells the answer how the cache served it, in one place. */
enum OrvaneServed {
    ORVANE_SERVED_REFRESH, /* a copy was in place when the fill began */
    ORVANE_SERVED_FILLS,   /* this request fills */
    ORVANE_SERVED_FOLLOWS, /* this request follows another's fill */
    ORVANE_SERVED_STALE,   /* a failed refresh answered with the mirrored copy */
};

static void orvane_served(request_rec *r, OrvaneServed how)
{
    switch (how) {
    case ORVANE_SERVED_REFRESH:
        orvane_answer_refresh(r);
        break;
    case ORVANE_SERVED_FILLS:
    case ORVANE_SERVED_FOLLOWS:
        orvane_answer_fill(r, how == ORVANE_SERVED_FILLS);
        break;
    case ORVANE_SERVED_STALE:
        orvane_answer_stale(r);
        break;
    }
}

/* Stale playlists: a refresh that failed is answered with the mirrored copy
 * while that copy is younger than orvaneTtl plus orvaneStale seconds. The
 * copy keeps its age, so the next request after it tries the origin again. */
static int orvane_stale_answer(const char *filename, request_rec *r, const OrvaneFailure *failure)
{
    if (Orvane.stale <= 0)
        return orvane_failure_answer(r, failure);
    apr_finfo_t finfo;
    if (apr_stat(&finfo, filename, APR_FINFO_TYPE | APR_FINFO_MTIME, r->pool) != APR_SUCCESS ||
        finfo.filetype != APR_REG)
        return orvane_failure_answer(r, failure);
    apr_int64_t age = static_cast<apr_int64_t>(apr_time_now()) / 1000000 -
                      static_cast<apr_int64_t>(finfo.mtime) / 1000000;
    if (age >= apr_time_sec(orvane_ttl(nullptr)) + Orvane.stale)
        return orvane_failure_answer(r, failure);
    orvane_log(r, "serving stale", filename);
    orvane_served(r, ORVANE_SERVED_STALE);
    return hls_cached_object(filename, r);
}

/* The request as its fill thread logs with it. The server's logging makes
 * the connection's and the request's log ids from their pools on first use
 * and reads the request's tables (Referer, notes, variables) for its line
 * formats, while the client's thread goes on using that pool and changes
 * those tables: the copy has its ids made and its tables copied here, on
 * the client's thread, before the fill starts. */
static request_rec *orvane_log_request(request_rec *r)
{
    request_rec *copy = static_cast<request_rec *>(apr_pmemdup(r->pool, r, sizeof *r));
    conn_rec *c =
        static_cast<conn_rec *>(apr_pmemdup(r->pool, r->connection, sizeof *r->connection));
    if (c->log_id == nullptr)
        ap_run_generate_log_id(c, nullptr, &c->log_id);
    copy->connection = c;
    copy->main = nullptr;
    copy->prev = nullptr;
    copy->next = nullptr;
    if (copy->log_id == nullptr)
        ap_run_generate_log_id(c, copy, &copy->log_id);
    copy->headers_in = apr_table_copy(r->pool, r->headers_in);
    copy->notes = apr_table_copy(r->pool, r->notes);
    copy->subprocess_env = apr_table_copy(r->pool, r->subprocess_env);
    copy->headers_out = apr_table_make(r->pool, 1);
    copy->err_headers_out = apr_table_make(r->pool, 1);
    return copy;
}

/* One object a route fills or follows. */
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

/* The request holds the lock on a new, empty fill file: start the fill and
 * follow it like any other request, so a slow client never slows the origin
 * read. Whatever the client does, the fill runs to its end before return.
 * whole: answer only once the fill is complete, and a failed one with the
 * stale copy (a playlist with a stale bound). */
static int orvane_lead(const OrvaneTarget *t, OrvaneFillFile *file)
{
    request_rec *r = t->request;
    const char *fill_name = file->fill_name;
    const int fd = file->fd;
    orvane_served(r, ORVANE_SERVED_FILLS);
    OrvaneFill *fill = static_cast<OrvaneFill *>(apr_pcalloc(r->pool, sizeof(OrvaneFill)));
    fill->request = orvane_log_request(r);
    fill->filename = t->filename;
    fill->origin = t->origin;
    fill->key = t->key;
    fill->fill_name = fill_name;
    fill->file = file;
    fill->by_age = t->by_age;
    fill->failure = {ORVANE_FAILURE_UNKNOWN, 0, ""};

    int follow_fd = t->whole ? -1 : orvane_reader(fd);
    const int marked = orvane_fill_marked(fd);
    int threaded = follow_fd >= 0 && orvane_worker_start(fill);

    int result;
    if (threaded) {
        OrvaneFollow follow = {fill_name, marked, &fill->outcome};
        result = orvane_stream_fill(r, follow_fd, &follow);
        orvane_worker_wait(fill);
        if (fill->result == -1) {
            /* The thread could not take it: nothing was written yet. */
            follow_fd = -1;
            threaded = 0;
        } else if (result == HTTP_NOT_FOUND) {
            result = fill->result == 0 ? fill->result : orvane_failure_answer(r, &fill->failure);
        }
    }
    if (!threaded) {
        /* A range, a playlist with a stale bound, or no thread to spare:
         * fill first, then deliver the committed object. */
        if (follow_fd >= 0)
            close(follow_fd);
        orvane_fill_here(fill);
        if (fill->result == 0)
            result = hls_cached_object(t->filename, r);
        else
            result = t->whole ? orvane_stale_answer(t->filename, r, &fill->failure)
                              : orvane_failure_answer(r, &fill->failure);
    }
    /* The fill has ended: its clean-up has nothing left to do. */
    apr_pool_cleanup_kill(r->pool, file, orvane_fill_cleanup);
    return result;
}

/* A playlist refresh with a stale bound, or a range, is answered only once
 * the fill is over: waits for the filler to let go and tells how it ended. */
static int orvane_await(int fd, const OrvaneFollow *follow)
{
    flock(fd, LOCK_SH);
    flock(fd, LOCK_UN);
    return orvane_fill_state(fd, follow);
}

/* What a route's claim on an object found. */
enum OrvaneClaim {
    ORVANE_CLAIM_IN_PLACE, /* the object is in the mirror */
    ORVANE_CLAIM_FILLS,    /* this request created the fill file: it fills */
    ORVANE_CLAIM_FOLLOWS,  /* another request fills: this one follows */
    ORVANE_CLAIM_AGAIN,    /* the fill name changed under the claim: claim again */
    ORVANE_CLAIM_FAILED,   /* no fill file can be had */
};

/* Claims the object: creates its fill file (*file, with its clean-up on the
 * request pool), or opens the one another request fills (*follow_fd). A
 * dead fill found at the name is removed; anything else there that is no
 * fill goes, unfollowed. */
static OrvaneClaim orvane_claim(const OrvaneTarget *t, OrvaneFillFile **file, int *follow_fd)
{
    request_rec *r = t->request;
    OrvaneFillFile *made = static_cast<OrvaneFillFile *>(apr_palloc(r->pool, sizeof **file));
    if (orvane_fill_create(t->folder, t->fill_name, 0, made) == 0) {
        apr_pool_cleanup_register(r->pool, made, orvane_fill_cleanup, apr_pool_cleanup_null);
        /* A fill may have committed just before this one began. A request
         * that opened this file meanwhile reads that nothing failed, and
         * claims the object again (it may be gone again by then). */
        if (orvane_in_place(t->filename, t->by_age, r->pool)) {
            const OrvaneFailure none = {ORVANE_ORIGIN_WHOLE, 0, ""};
            orvane_failure_keep(made->fd, &none);
            apr_pool_cleanup_run(r->pool, made, orvane_fill_cleanup);
            return ORVANE_CLAIM_IN_PLACE;
        }
        *file = made;
        return ORVANE_CLAIM_FILLS;
    }
    if (errno != EEXIST)
        return ORVANE_CLAIM_FAILED;

    /* Something is at the fill name. A link or anything but a regular file
     * is no fill: it goes, unfollowed. */
    int fd = orvane_fill_open(t->fill_name);
    if (fd < 0 && errno == ENOENT)
        return ORVANE_CLAIM_AGAIN;
    if (fd < 0)
        return unlink(t->fill_name) != 0 && errno != ENOENT ? ORVANE_CLAIM_FAILED
                                                            : ORVANE_CLAIM_AGAIN;
    /* Only a fill in progress is followed. A file found unlocked is failed
     * (a filler lets go of the lock only after its rename or its removal, so
     * one still at the fill name was left by a filler that died), or
     * committed since the open: then the object is in place for the next
     * claim. */
    if (!orvane_fill_locked(fd)) {
        int dir = open(t->folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            const char *slash = strrchr(t->fill_name, '/');
            const OrvaneDeadFill found = {fd, 0, -1, 0};
            orvane_fill_remove(dir, slash != nullptr ? slash + 1 : t->fill_name, &found);
            close(dir);
        }
        close(fd);
        apr_sleep(ORVANE_RETRY_WAIT);
        return ORVANE_CLAIM_AGAIN;
    }
    *follow_fd = fd;
    return ORVANE_CLAIM_FOLLOWS;
}

/* orvane_follow's word for a fill that ended with nothing sent while the
 * object may yet be had: claim it again. */
static constexpr int ORVANE_AGAIN = -4;

/* Another request fills the object: streams what it writes, from fd, which
 * it takes. */
static int orvane_follow_fill(const OrvaneTarget *t, int fd)
{
    request_rec *r = t->request;
    orvane_served(r, ORVANE_SERVED_FOLLOWS);
    orvane_trace1(r, "Following Fill", t->filename);
    OrvaneFollow follow = {t->fill_name, orvane_fill_marked(fd), nullptr};
    OrvaneFailure failure;
    /* The players held on a blocking reload wait for its lock, which wakes
     * them all at once, rather than for change notices that each step of
     * the filler would deliver to every one of them; the answer is small
     * and comes whole. */
    if (t->whole || t->key->blocking) {
        int state = orvane_await(fd, &follow);
        orvane_failure_read(fd, &failure);
        close(fd);
        if (state == ORVANE_FILL_WHOLE)
            return hls_cached_object(t->filename, r);
    } else {
        /* fd stays open with the request, which owns it from here. */
        int result = orvane_stream_fill(r, fd, &follow);
        if (result != HTTP_NOT_FOUND)
            return result;
        orvane_failure_read(fd, &failure);
    }
    /* The fill ended with nothing sent: the object may be in place (found so
     * by the filler, or an empty one), its filler may have died (its file is
     * still at the fill name) or a newer fill may have begun there: then the
     * next claim takes it from the mirror, takes the fill over or follows
     * the newer one, as it does when the filler gave the fill up because
     * the object was in place. Otherwise the filler failed and said so. */
    struct stat there;
    if (failure.end != ORVANE_ORIGIN_WHOLE && !orvane_in_place(t->filename, t->by_age, r->pool) &&
        lstat(t->fill_name, &there) != 0)
        return t->whole ? orvane_stale_answer(t->filename, r, &failure)
                        : orvane_failure_answer(r, &failure);
    return ORVANE_AGAIN;
}

/* orvane_follow_fill, counted among the followers while it runs. */
static int orvane_follow(const OrvaneTarget *t, int fd)
{
    orvane_metrics_following(1);
    const int result = orvane_follow_fill(t, fd);
    orvane_metrics_following(-1);
    return result;
}

/* The object to fill, or 404 with its line when it can have no fill: no
 * origin, something other than a regular file at its name, or no fill name. */
static int orvane_target(request_rec *r, const char *filename, int role, const OrvaneKey *key,
                         OrvaneTarget *t)
{
    /* A blocking variant is fixed once the origin answered it. */
    const int by_age = orvane_roles[role].by_age && !key->blocking;
    if (Orvane.host == nullptr) {
        orvane_log(r, "cannot fetch", "no orvaneHost configured");
        return HTTP_NOT_FOUND;
    }
    /* Only regular files are objects: a fill never replaces anything else. */
    apr_finfo_t finfo;
    if (apr_stat(&finfo, filename, APR_FINFO_TYPE, r->pool) == APR_SUCCESS) {
        if (finfo.filetype != APR_REG) {
            orvane_failure(r, "cannot create", filename, 01003, nullptr,
                           "something other than a regular file is there");
            return HTTP_NOT_FOUND;
        }
        if (by_age)
            orvane_served(r, ORVANE_SERVED_REFRESH);
    }
    /* A range is cut from the whole object, once it is in place; a blocking
     * variant has no older copy to answer with. A cache in
     * front revalidating a playlist gets its answer once the refresh is
     * whole: the same bytes keep their validators, and it gets 304. */
    const int conditional = apr_table_get(r->headers_in, "If-None-Match") != nullptr ||
                            apr_table_get(r->headers_in, "If-Modified-Since") != nullptr;
    /* A prefetching edge answers a refresh once it is over: its players
     * learn of new segments once their prefetches are claimed, and follow
     * them. */
    const int whole = (orvane_roles[role].stale && Orvane.stale > 0 && !key->blocking) ||
                      (by_age && Orvane.prefetch > 0) ||
                      (orvane_range_asked(r) && key->range == nullptr) ||
                      (by_age && conditional && Orvane.freshness);

    apr_table_setn(r->headers_out, "Accept-Ranges", "bytes");
    const char *fill_name = nullptr;
    if (orvane_fill_name(r, filename, &fill_name) != 0) {
        orvane_failure(r, "cannot create", filename, 01003, nullptr,
                       Orvane.folders ? "a name too long for its folder"
                                      : "its folder is missing, or the name is too long for it");
        return HTTP_NOT_FOUND;
    }
    const char *slash = strrchr(fill_name, '/');
    const char *folder =
        slash == nullptr ? "." : apr_pstrndup(r->pool, fill_name, slash - fill_name + 1);
    /* The origin's name for a variant is its playlist's, for a range fill
     * its segment's. */
    const char *origin = key->query != nullptr || key->range != nullptr ? r->filename : filename;
    *t = {r, filename, origin + orvane_root_length(), key, fill_name, folder, by_age, whole};
    return 0;
}

/* Claims the object, a row of orvane_roles, until it is served by what the
 * claim found; one refreshed by age is in place only while fresh. */
static int orvane_fill(const char *filename, request_rec *r, int role, const OrvaneKey *key)
{
    OrvaneTarget t;
    if (orvane_target(r, filename, role, key, &t) != 0)
        return HTTP_NOT_FOUND;
    const int by_age = t.by_age;
    for (int attempt = 0; attempt < ORVANE_FILL_ATTEMPTS; attempt++) {
        /* Delivered when in place; a clean-up may remove it again before
         * the open, and then this tries again. */
        if (attempt > 0 && orvane_in_place(filename, by_age, r->pool)) {
            int result = orvane_deliver_present(filename, r);
            if (result != ORVANE_GONE)
                return result;
        }
        OrvaneFillFile *file = nullptr;
        int fd = -1;
        int result = ORVANE_AGAIN;
        switch (orvane_claim(&t, &file, &fd)) {
        case ORVANE_CLAIM_IN_PLACE:
            result = orvane_deliver_present(filename, r);
            break;
        case ORVANE_CLAIM_FILLS:
            return orvane_lead(&t, file);
        case ORVANE_CLAIM_FOLLOWS:
            result = orvane_follow(&t, fd);
            break;
        case ORVANE_CLAIM_AGAIN:
            break;
        case ORVANE_CLAIM_FAILED: {
            const int saved = errno;
            char text[256];
            orvane_failure(r, "cannot create", filename, 01003, t.fill_name,
                           strerror_r(saved, text, sizeof text));
            return HTTP_NOT_FOUND;
        }
        }
        if (result != ORVANE_AGAIN && result != ORVANE_GONE)
            return result;
    }
    orvane_log(r, "cannot fill", filename);
    return HTTP_NOT_FOUND;
}

int orvane_fill_detached(server_rec *s, const char *filename, void (*ended)(void *, int),
                         void *data)
{
    apr_pool_t *pool = nullptr;
    if (apr_pool_create_unmanaged_ex(&pool, nullptr, nullptr) != APR_SUCCESS)
        return 0;
    /* It stands for the request this fill has not got: the fill and the
     * origin client read its server (for their lines) and its pool (for
     * names), nothing else. */
    request_rec *r = static_cast<request_rec *>(apr_pcalloc(pool, sizeof(request_rec)));
    r->pool = pool;
    r->server = s;
    r->filename = apr_pstrdup(pool, filename);
    const char *fill_name = nullptr;
    OrvaneFillFile *file = static_cast<OrvaneFillFile *>(apr_palloc(pool, sizeof(OrvaneFillFile)));
    const char *slash = nullptr;
    if (orvane_fill_name(r, r->filename, &fill_name) != 0 ||
        (slash = strrchr(fill_name, '/')) == nullptr ||
        orvane_fill_create(apr_pstrndup(pool, fill_name, slash - fill_name + 1), fill_name, 0,
                           file) != 0) {
        apr_pool_destroy(pool);
        return 0;
    }
    OrvaneFill *fill = static_cast<OrvaneFill *>(apr_pcalloc(pool, sizeof(OrvaneFill)));
    fill->request = r;
    fill->filename = r->filename;
    fill->fill_name = fill_name;
    fill->file = file;
    /* A part or a hint in a folder of parts waits orvaneHold, as a
     * request's own fill of it does: its followers get what the origin
     * makes. */
    if (orvane_ll_parts(r->filename)) {
        OrvaneKey *key = static_cast<OrvaneKey *>(apr_pcalloc(pool, sizeof(OrvaneKey)));
        key->filename = r->filename;
        key->held = 1;
        fill->key = key;
    }
    fill->told = ended;
    fill->data = data;
    fill->own = pool;
    /* A fill may have committed just before this one began. */
    if (orvane_in_place(r->filename, 0, pool) || !orvane_worker_start(fill)) {
        orvane_fill_end(file);
        apr_pool_destroy(pool);
        return 0;
    }
    return 1;
}

int hls_cache_object(const char *filename, request_rec *r, int role)
{
    const OrvaneKey key = {nullptr, filename, 0, 0, nullptr};
    return orvane_fill(filename, r, role, &key);
}

/* A role refreshed by age: whether the copy found is still fresh, with the
 * level-1 trace of that decision. */
static int orvane_reusable(request_rec *r, const apr_finfo_t *finfo)
{
    apr_int64_t file_seconds, now_seconds;
    int fresh = orvane_fresh(finfo, &file_seconds, &now_seconds);
    if (Orvane.debug != 0) {
        char detail[1024];
        if (file_seconds > now_seconds)
            apr_snprintf(detail, sizeof detail, "FILETIME(%u) >  NOW(%u), in the future",
                         static_cast<unsigned>(file_seconds), static_cast<unsigned>(now_seconds));
        else {
            int seconds;
            const apr_interval_time_t ttl = orvane_ttl(&seconds);
            apr_snprintf(detail, sizeof detail,
                         !seconds ? (fresh ? "FILETIME(%u) + TTL(%ums) >  NOW(%u)"
                                           : "FILETIME(%u) + TTL(%ums) <= NOW(%u)")
                         : fresh  ? "FILETIME(%u) + TTL(%u) >  NOW(%u)"
                                  : "FILETIME(%u) + TTL(%u) <= NOW(%u)",
                         static_cast<unsigned>(file_seconds),
                         static_cast<unsigned>(seconds ? apr_time_sec(ttl) : ttl / 1000),
                         static_cast<unsigned>(now_seconds));
        }
        orvane_log(r, fresh ? "Reusing File : " : "Refresh File : ", detail);
    }
    return fresh;
}

/* The fill of an object a route did not find usable. A part or a hint may
 * be asked for before the origin has it: its head may wait orvaneHold. */
static int orvane_miss(const char *filename, request_rec *r, int role, OrvaneKey *key)
{
    if (!orvane_roles[role].by_age)
        key->held = orvane_ll_parts(filename);
    return orvane_fill(filename, r, role, key);
}

/* type: null leaves what the server's configuration gave the request. */
int orvane_route(request_rec *r, int role, const char *type)
{
    const OrvaneRole *row = &orvane_roles[role];
    if (type != nullptr)
        ap_set_content_type(r, type);
    orvane_answer_object(r, role);
    if (row->serve == ORVANE_SERVE_MIRROR)
        return hls_cached_object(r->filename, r);

    /* A playlist asked with delivery directives is an object of its own. */
    OrvaneKey key = {nullptr, r->filename, 0, 0, nullptr};
    if (row->by_age && orvane_ll_key(r, r->filename, &key) != 0)
        return HTTP_BAD_REQUEST;
    int fd;
    struct stat st;
    apr_finfo_t finfo;
    /* A range of a segment still being written is a fill of its own; one
     * whole in the mirror has its ranges cut from it. */
    if (!row->by_age && orvane_range_asked(r)) {
        if (orvane_present(r->filename, r, &fd, &st, &finfo)) {
            int result = orvane_deliver_found(r->filename, r, fd, &st);
            if (result != ORVANE_GONE)
                return result;
        }
        orvane_ll_range_key(r, r->filename, &key);
    }
    const char *filename = key.filename;
    if (key.query != nullptr)
        orvane_answer_variant(r, key.blocking,
                              static_cast<apr_int64_t>(ORVANE_VARIANT_DURATIONS) *
                                  (key.blocking ? orvane_ll_duration(filename, r->filename) : 0));

    if (!orvane_present(filename, r, &fd, &st, &finfo))
        return orvane_miss(filename, r, role, &key);
    if (!row->by_age || key.blocking || orvane_reusable(r, &finfo)) {
        int result = orvane_deliver_found(filename, r, fd, &st);
        if (result != ORVANE_GONE)
            return result;
    } else if (fd >= 0) {
        close(fd);
    }
    return orvane_miss(filename, r, role, &key);
}
