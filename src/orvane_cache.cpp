/* The object cache: fills from the origin, the states of a fill, and the
 * playlist and segment routes with their freshness rules. Delivery of what
 * is in the mirror is in orvane_deliver.cpp.
 *
 * A mirror folder holds two kinds of names:
 *   NAME              a whole object (playlist, segment or document), a
 *                     regular file. A fill puts it in place with one rename,
 *                     so it is never partial.
 *   NAME.orvane-fill  the object while it is being filled, NAME escaped
 *                     ("%" as "%25"), or "%H" and a hash of NAME when that
 *                     would be too long a name. With folders made on demand
 *                     the fill of an object whose folder is missing waits in
 *                     the deepest folder there is, as the rest of its path
 *                     escaped ("/" as "%2F"). See orvane_folders.cpp.
 * No request can reach a fill file through the module: its text after the
 * first "." is no extension the handler serves.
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
 * A fill of a body of announced length also carries that length in the
 * attribute ORVANE_LENGTH_ATTR from before its first byte, for followers
 * that must send it (HTTP/1.0); the object keeps it once in place.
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
 * began); otherwise the filler failed and said so. */
#include "orvane.h"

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

static constexpr char ORVANE_FILL_SUFFIX[] = ".orvane-fill";
/* Takes over a fill file or finds the object in place: bounded retries. */
static constexpr int ORVANE_FILL_ATTEMPTS = 8;
static constexpr apr_interval_time_t ORVANE_RETRY_WAIT = 1000;
static constexpr mode_t ORVANE_UNFINISHED = S_ISVTX;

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
static int orvane_deliver_found(request_rec *r, int fd, const struct stat *st)
{
    return fd >= 0 ? orvane_deliver_open(r->filename, r, fd, st)
                   : orvane_deliver_present(r->filename, r);
}

/* A copy dated ahead of the clock (a clock stepped back, a mirror written by
 * a host whose clock runs ahead) has no known age: it is due at once, or a
 * live stream would freeze until the clock caught up. */
static int orvane_fresh(const apr_finfo_t *finfo, apr_int64_t *file_seconds,
                        apr_int64_t *now_seconds)
{
    *file_seconds = static_cast<apr_int64_t>(finfo->mtime) / 1000000;
    *now_seconds = static_cast<apr_int64_t>(apr_time_now()) / 1000000;
    return *file_seconds <= *now_seconds && *now_seconds < *file_seconds + Orvane.ttl;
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

static int orvane_same_file(int fd, const char *name);

/* Whether a live filler holds the file. */
static int orvane_fill_locked(int fd)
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
    char link[64], path[PATH_MAX + 16];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return orvane_same_file(fd, fill_name);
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

apr_off_t orvane_fill_length(int fd)
{
    char text[32];
    ssize_t n = fgetxattr(fd, ORVANE_LENGTH_ATTR, text, sizeof text - 1);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    return apr_atoi64(text);
}

/* Whether name is still the file open as fd. */
static int orvane_same_file(int fd, const char *name)
{
    struct stat mine, named;
    return fstat(fd, &mine) == 0 && lstat(name, &named) == 0 && mine.st_ino == named.st_ino &&
           mine.st_dev == named.st_dev;
}

/* failed -> absent: removes a fill file that no live filler holds. It takes
 * only a shared lock on the file, so that it never looks like a fill in
 * progress, and the folder's lock, so that of all the requests that found
 * the file at once only one removes it: a later one would otherwise remove a
 * new fill that took the freed name meanwhile. */
static void orvane_fill_remove(int fd, const char *folder, const char *fill_name)
{
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    if (flock(dir, LOCK_EX) == 0 && flock(fd, LOCK_SH | LOCK_NB) == 0) {
        if (orvane_same_file(fd, fill_name))
            unlink(fill_name);
        flock(fd, LOCK_UN);
    }
    close(dir);
}

/* absent -> being filled: a new fill file at fill_name, exclusively locked
 * and marked unfinished before anyone can open it by name. Never follows a
 * link at fill_name. Returns its fd, -1 when fill_name is taken (errno
 * EEXIST) or cannot be created. */
static int orvane_fill_create(const char *folder, const char *fill_name)
{
    int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
        struct stat st;
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        /* A file system that refuses the mark still fills: its followers
         * then go by the other signs (see orvane_fill_state). */
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 &&
            (fchmod(fd, (st.st_mode & 07777) | ORVANE_UNFINISHED) == 0 || errno == EPERM ||
             errno == EOPNOTSUPP) &&
            linkat(AT_FDCWD, path, AT_FDCWD, fill_name, AT_SYMLINK_FOLLOW) == 0)
            return fd;
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return -1;
    /* No unnamed files here: the name exists unlocked for a moment, and a
     * request that finds it so takes it for failed; this fill then cannot
     * commit and fails, which its clients can tell. The mark comes with the
     * mode of the new file, where the file system keeps it. */
    fd = open(fill_name, O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC,
              0666 | ORVANE_UNFINISHED);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !orvane_same_file(fd, fill_name)) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

struct OrvaneFill {
    request_rec *request;
    const char *filename;
    const char *fill_name;
    int fd;           /* the locked fill file */
    apr_pool_t *pool; /* the fill thread's own: the request pool is not thread-safe */
    int result;
    int outcome; /* 0 while filling, then ORVANE_FILL_WHOLE or _FAILED: the filler's
                    own client reads its end here, whatever the file system keeps */
    char *buf;   /* ORVANE_BUFFER_SIZE bytes for the origin's answer */
    int done;    /* the fill thread is done with this record */
    OrvaneFill *next; /* in the queue of fills waiting for a thread */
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

/* being filled -> whole: the mark off, then the rename. A rename that fails
 * puts the mark back, so the file ends failed. */
static int orvane_fill_commit(OrvaneFill *fill)
{
    struct stat st;
    if (fstat(fill->fd, &st) != 0 || !orvane_same_file(fill->fd, fill->fill_name))
        return 0;
    const int marked = (st.st_mode & ORVANE_UNFINISHED) != 0;
    if (marked && fchmod(fill->fd, st.st_mode & 07777 & ~ORVANE_UNFINISHED) != 0)
        return 0;
    if (orvane_folder_rename(fill->fill_name, fill->filename) == 0)
        return 1;
    if (marked)
        fchmod(fill->fd, st.st_mode & 07777);
    return 0;
}

/* Runs on the fill thread: origin into the fill file, then commit or remove
 * (being filled -> whole or failed). Letting go of the lock is the
 * followers' sign that it is over. */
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
    apr_os_file_put(&ctx.cache_file, &fill->fd, APR_FOPEN_WRITE, fill->pool);

    const char *target = fill->filename + strlen(Orvane.path);
    int result = orvane_fetch(&ctx, Orvane.host, target);
    if (result == 0 && !orvane_fill_commit(fill)) {
        orvane_log(r, "cannot commit", fill->filename);
        result = HTTP_NOT_FOUND;
    }
    if (result != 0) {
        if (orvane_same_file(fill->fd, fill->fill_name))
            unlink(fill->fill_name);
        orvane_log(r, Orvane.host, target);
        result = HTTP_NOT_FOUND;
    }
    fill->result = result;
    __atomic_store_n(&fill->outcome, result == 0 ? ORVANE_FILL_WHOLE : ORVANE_FILL_FAILED,
                     __ATOMIC_RELEASE);
    flock(fill->fd, LOCK_UN);
    close(fill->fd);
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
        }
        pthread_mutex_lock(&w->lock);
        fill->done = 1;
        pthread_cond_broadcast(&w->done);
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

/* The fill on the request's own thread, with a pool and buffer of its own. */
static int orvane_fill_here(OrvaneFill *fill)
{
    if (apr_pool_create_unmanaged_ex(&fill->pool, nullptr, nullptr) != APR_SUCCESS) {
        if (orvane_same_file(fill->fd, fill->fill_name))
            unlink(fill->fill_name);
        close(fill->fd);
        return HTTP_NOT_FOUND;
    }
    fill->buf = static_cast<char *>(apr_palloc(fill->pool, ORVANE_BUFFER_SIZE));
    orvane_fill_run(fill);
    apr_pool_destroy(fill->pool);
    return fill->result;
}

/* The request holds the lock on a new, empty fill file: start the fill and
 * follow it like any other request, so a slow client never slows the origin
 * read. Whatever the client does, the fill runs to its end before return.
 * whole: answer only once the fill is complete, and a failed one with the
 * stale copy (a playlist with a stale bound). */
static int orvane_lead(request_rec *r, const char *filename, const char *fill_name, int fd,
                       int whole)
{
    orvane_answer_fill(r, 1);
    OrvaneFill *fill = static_cast<OrvaneFill *>(apr_pcalloc(r->pool, sizeof(OrvaneFill)));
    fill->request = r;
    fill->filename = filename;
    fill->fill_name = fill_name;
    fill->fd = fd;

    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int follow_fd = whole ? -1 : open(path, O_RDONLY | O_CLOEXEC);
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
            result = fill->result;
        }
    }
    if (!threaded) {
        /* A range, a playlist with a stale bound, or no thread to spare:
         * fill first, then deliver the committed object. */
        if (follow_fd >= 0)
            close(follow_fd);
        orvane_fill_here(fill);
        if (fill->result == 0)
            result = hls_cached_object(filename, r);
        else
            result = whole ? orvane_stale_answer(filename, r, fill->result) : fill->result;
    }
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

/* by_age: the object is a playlist, in place only while fresh. */
static int orvane_fill(const char *filename, request_rec *r, int by_age)
{
    if (Orvane.host == nullptr) {
        orvane_log(r, "cannot fetch", "no orvaneHost configured");
        return HTTP_NOT_FOUND;
    }
    /* Only regular files are objects: a fill never replaces anything else. */
    apr_finfo_t finfo;
    if (apr_stat(&finfo, filename, APR_FINFO_TYPE, r->pool) == APR_SUCCESS) {
        if (finfo.filetype != APR_REG) {
            orvane_log(r, "cannot create", filename);
            return HTTP_NOT_FOUND;
        }
        if (by_age)
            orvane_answer_refresh(r);
    }
    /* A range is cut from the whole object, once it is in place. */
    const int whole = (by_age && Orvane.stale > 0) || orvane_range_asked(r);

    apr_table_setn(r->headers_out, "Accept-Ranges", "bytes");
    const char *fill_name = nullptr;
    if (orvane_fill_name(r, filename, ORVANE_FILL_SUFFIX, &fill_name) != 0) {
        orvane_log(r, "cannot create", filename);
        return HTTP_NOT_FOUND;
    }
    const char *slash = strrchr(fill_name, '/');
    const char *folder =
        slash == nullptr ? "." : apr_pstrndup(r->pool, fill_name, slash - fill_name + 1);
    for (int attempt = 0; attempt < ORVANE_FILL_ATTEMPTS; attempt++) {
        /* Delivered when in place; a clean-up may remove it again before
         * the open, and then this tries again. */
        if (attempt > 0 && orvane_in_place(filename, by_age, r->pool)) {
            int result = orvane_deliver_present(filename, r);
            if (result != ORVANE_GONE)
                return result;
        }

        int fd = orvane_fill_create(folder, fill_name);
        if (fd >= 0) {
            /* A fill may have committed just before this one began. */
            if (orvane_in_place(filename, by_age, r->pool)) {
                unlink(fill_name);
                close(fd);
                int result = orvane_deliver_present(filename, r);
                if (result != ORVANE_GONE)
                    return result;
                continue;
            }
            return orvane_lead(r, filename, fill_name, fd, whole);
        }
        if (errno != EEXIST) {
            orvane_log(r, "cannot create", filename);
            return HTTP_NOT_FOUND;
        }

        /* Something is at the fill name. A link or anything but a regular
         * file is no fill: it goes, unfollowed. */
        fd = open(fill_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT)
            continue;
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0)
                close(fd);
            if (unlink(fill_name) != 0 && errno != ENOENT) {
                orvane_log(r, "cannot create", filename);
                return HTTP_NOT_FOUND;
            }
            continue;
        }
        /* Only a fill in progress is followed. A file found unlocked is
         * failed (a filler lets go of the lock only after its rename or its
         * removal, so one still at the fill name was left by a filler that
         * died), or committed since the open: then the object is in place
         * for the next attempt. */
        if (!orvane_fill_locked(fd)) {
            orvane_fill_remove(fd, folder, fill_name);
            close(fd);
            apr_sleep(ORVANE_RETRY_WAIT);
            continue;
        }
        /* Another request fills this object: stream what it writes. */
        orvane_answer_fill(r, 0);
        orvane_trace1(r, "Following Fill", filename);
        OrvaneFollow follow = {fill_name, orvane_fill_marked(fd), nullptr};
        int result;
        if (whole) {
            int state = orvane_await(fd, &follow);
            close(fd);
            if (state == ORVANE_FILL_WHOLE)
                return hls_cached_object(filename, r);
        } else {
            result = orvane_stream_fill(r, fd, &follow);
            if (result != HTTP_NOT_FOUND)
                return result;
        }
        /* The fill ended with nothing sent: the object may be in place
         * (found so by the filler, or an empty one), its filler may have died
         * (its file is still at the fill name) or a newer fill may have
         * begun there: then the next attempt takes it from the mirror, takes
         * the fill over or follows the newer one. Otherwise the filler
         * failed and said so. */
        struct stat there;
        if (!orvane_in_place(filename, by_age, r->pool) && lstat(fill_name, &there) != 0)
            return whole ? orvane_stale_answer(filename, r, HTTP_NOT_FOUND) : HTTP_NOT_FOUND;
    }
    orvane_log(r, "cannot fill", filename);
    return HTTP_NOT_FOUND;
}

int hls_cache_object(const char *filename, request_rec *r, int role)
{
    return orvane_fill(filename, r, orvane_roles[role].by_age);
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
        else
            apr_snprintf(detail, sizeof detail,
                         fresh ? "FILETIME(%u) + TTL(%u) >  NOW(%u)"
                               : "FILETIME(%u) + TTL(%u) <= NOW(%u)",
                         static_cast<unsigned>(file_seconds), static_cast<unsigned>(Orvane.ttl),
                         static_cast<unsigned>(now_seconds));
        orvane_log(r, fresh ? "Reusing File : " : "Refresh File : ", detail);
    }
    return fresh;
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

    int fd;
    struct stat st;
    apr_finfo_t finfo;
    if (!orvane_present(r->filename, r, &fd, &st, &finfo))
        return hls_cache_object(r->filename, r, role);
    if (!row->by_age || orvane_reusable(r, &finfo)) {
        int result = orvane_deliver_found(r, fd, &st);
        if (result != ORVANE_GONE)
            return result;
    } else if (fd >= 0) {
        close(fd);
    }
    return hls_cache_object(r->filename, r, role);
}
