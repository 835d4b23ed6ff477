/* The object cache: delivery of mirror files, fills from the origin, and the
 * playlist and segment routes with their freshness rules.
 *
 * A mirror folder holds two kinds of names:
 *   NAME              a whole object (playlist, segment or document). A fill
 *                     puts it in place with one rename, so it is never partial.
 *   NAME.orvane-fill  the object while it is being filled. Its filler holds an
 *                     exclusive flock on it for the whole fill, renames it to
 *                     NAME when the body is complete and removes it on any
 *                     failure. One left behind by a filler that died is
 *                     unlocked; the next fill removes it and starts again.
 * No request can reach a fill file through the module: its text after the
 * first "." is no extension the handler serves.
 *
 * One fill per object at a time, across threads and processes: the request
 * that takes the lock starts a thread that reads the origin into the fill
 * file at the origin's pace. Every request for the object meanwhile, the
 * filler's own included, streams the fill file as it grows and ends its body
 * only when the rename has happened. */
#include "orvane.h"

#include "http_protocol.h"
#include "apr_strings.h"
#include "apr_portable.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

APLOG_USE_MODULE(orvane);

static constexpr char ORVANE_FILL_SUFFIX[] = ".orvane-fill";
/* Ends a follow that found no fill to follow; the caller decides again. */
static constexpr int ORVANE_FOLLOW_AGAIN = -2;
/* Takes over a fill file or finds the object in place: bounded retries. */
static constexpr int ORVANE_FILL_ATTEMPTS = 8;
static constexpr apr_interval_time_t ORVANE_WAIT_MIN = 1000;
static constexpr apr_interval_time_t ORVANE_WAIT_MAX = 16000;

int hls_cached_object(const char *filename, request_rec *r)
{
    orvane_trace1(r, "Cached Object", filename);

    apr_file_t *file = nullptr;
    if (apr_file_open(&file, filename, APR_FOPEN_READ | APR_FOPEN_SENDFILE_ENABLED,
                      APR_FPROT_OS_DEFAULT, r->pool) != APR_SUCCESS) {
        orvane_log(r, "cannot open", filename);
        return HTTP_NOT_FOUND;
    }
    /* A regular file goes out as file buckets bounded by its size: a mirror
     * file never grows once in place, since fills replace it by rename.
     * Anything else is read block by block, a read error ending the body. */
    apr_finfo_t finfo;
    int regular = apr_file_info_get(&finfo, APR_FINFO_SIZE | APR_FINFO_TYPE | APR_FINFO_MTIME,
                                    file) == APR_SUCCESS &&
                  finfo.filetype == APR_REG;
    orvane_answer_head(r, regular ? finfo.size : 0, regular ? finfo.mtime : 0, regular);
    int condition = orvane_answer_conditions(r);
    if (condition != OK)
        return condition;
    /* Only a regular file's size is known: it alone is served in ranges. */
    apr_off_t start = 0, length = 0;
    if (regular) {
        int status = orvane_range(r, finfo.size, &start, &length);
        if (status != 0)
            return status;
    }

    orvane_trace2(r, "Response Transfer-Encoding", "chunked");
    int framed = orvane_begin_body(r);
    if (r->header_only)
        return 0;
    apr_bucket *bucket = regular ? orvane_file_bucket(r, file) : nullptr;
    if (bucket != nullptr)
        bucket->start = start;
    char block[ORVANE_BUFFER_SIZE];

    apr_off_t offset = 0;
    for (;;) {
        apr_size_t count = ORVANE_BUFFER_SIZE;
        if (regular) {
            if (offset >= length)
                break;
            if (length - offset < static_cast<apr_off_t>(count))
                count = static_cast<apr_size_t>(length - offset);
        } else if (apr_file_read(file, block, &count) != APR_SUCCESS || count == 0) {
            break;
        }
        if (Orvane.debug > 1)
            orvane_log(r, "apr_file_read",
                       apr_psprintf(r->pool, "read d%u(x%x) bytes", static_cast<unsigned>(count),
                                    static_cast<unsigned>(count)));
        int sent = regular ? orvane_send_block(r, bucket, offset, count, framed, block)
                           : orvane_send_bytes(r, block, count, framed);
        if (sent != 0) {
            orvane_log(r, "ap_rwrite",
                       apr_psprintf(r->pool, "failure not %u bytes", static_cast<unsigned>(count)));
            return HTTP_INTERNAL_SERVER_ERROR;
        }
        offset += count;
    }
    orvane_trace2(r, "apr_file_read", "not success");
    if (framed)
        orvane_last_chunk(r, regular ? offset : 0);
    /* The file stays open: buckets still queued in the server read from it,
     * and the request pool closes it once they are written. */
    orvane_trace2(r, "Cached Object delivery", "completed");
    return 0;
}

int orvane_document(request_rec *r)
{
    orvane_answer_object(r, ORVANE_OBJECT_DOCUMENT);
    return hls_cached_object(r->filename, r);
}

/* Present: a type other than none whose code lacks the directory bit. */
static int orvane_present(const char *filename, apr_finfo_t *finfo, apr_pool_t *pool)
{
    if (apr_stat(finfo, filename,
                 APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_ATIME | APR_FINFO_CTIME |
                     APR_FINFO_MTIME,
                 pool) != APR_SUCCESS)
        return 0;
    return finfo->filetype != APR_NOFILE && (finfo->filetype & 2) == 0;
}

static int orvane_fresh(const apr_finfo_t *finfo, apr_int64_t *file_seconds,
                        apr_int64_t *now_seconds)
{
    *file_seconds = static_cast<apr_int64_t>(finfo->mtime) / 1000000;
    *now_seconds = static_cast<apr_int64_t>(apr_time_now()) / 1000000;
    return *now_seconds < *file_seconds + Orvane.ttl;
}

/* Whether the object is in place and usable as it stands. */
static int orvane_in_place(const char *filename, int by_age, apr_pool_t *pool)
{
    apr_finfo_t finfo;
    if (!orvane_present(filename, &finfo, pool))
        return 0;
    apr_int64_t file_seconds, now_seconds;
    return !by_age || orvane_fresh(&finfo, &file_seconds, &now_seconds);
}

struct OrvaneFill {
    request_rec *request;
    const char *filename;
    const char *fill_name;
    int fd;           /* the locked fill file */
    apr_pool_t *pool; /* the fill thread's own: the request pool is not thread-safe */
    int result;
};

/* Runs on the fill thread: origin into the fill file, then commit or remove.
 * Closing the file releases the lock, the followers' sign that it is over. */
static void *orvane_fill_run(void *data)
{
    OrvaneFill *fill = static_cast<OrvaneFill *>(data);
    request_rec *r = fill->request;
    FetchContext ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.request = r;
    ctx.capacity = ORVANE_BUFFER_SIZE;
    ctx.pool = fill->pool;
    apr_os_file_put(&ctx.cache_file, &fill->fd, APR_FOPEN_WRITE, fill->pool);

    const char *target = fill->filename + strlen(Orvane.path);
    int result = orvane_fetch(&ctx, Orvane.host, target);
    if (result == 0 && orvane_folder_rename(fill->fill_name, fill->filename) != 0) {
        orvane_log(r, "cannot commit", fill->filename);
        result = HTTP_NOT_FOUND;
    }
    if (result != 0) {
        unlink(fill->fill_name);
        orvane_log(r, Orvane.host, target);
        result = HTTP_NOT_FOUND;
    }
    close(fill->fd);
    fill->result = result;
    return nullptr;
}

/* The fill file's state once nobody holds its lock: committed when it was
 * renamed into place (still linked, no longer under the fill name). */
static int orvane_committed(int fd, const char *fill_name)
{
    struct stat mine, named;
    if (fstat(fd, &mine) != 0 || mine.st_nlink == 0)
        return 0;
    if (stat(fill_name, &named) == 0 && named.st_ino == mine.st_ino && named.st_dev == mine.st_dev)
        return 0;
    return 1;
}

static int orvane_fill_running(int fd)
{
    if (flock(fd, LOCK_SH | LOCK_NB) != 0)
        return 1;
    flock(fd, LOCK_UN);
    return 0;
}

static apr_status_t orvane_file_cleanup(void *file)
{
    return apr_file_close(static_cast<apr_file_t *>(file));
}

/* How long a request waits for another's fill that makes no progress. */
static apr_interval_time_t orvane_follow_bound(void)
{
    return Orvane.timeout > 0 ? apr_time_from_sec(2 * static_cast<apr_int64_t>(Orvane.timeout) + 1)
                              : 0;
}

/* The response head of a fill's answer: the object is known once committed. */
static void orvane_fill_head(request_rec *r, const struct stat *st, int known)
{
    orvane_answer_head(r, st->st_size,
                       apr_time_from_sec(st->st_mtim.tv_sec) + st->st_mtim.tv_nsec / 1000, known);
}

/* Streams a fill file as it grows, from an fd opened on it, and ends the body
 * when the fill has committed. A fill file that nobody fills (just committed,
 * or left by a filler that died) gives ORVANE_FOLLOW_AGAIN. own: the caller's
 * thread runs this fill, so the wait needs no bound of its own. Takes the fd:
 * once a block went out the request pool closes it, since queued buckets may
 * still read from it. */
static int orvane_follow(request_rec *r, const char *filename, const char *fill_name, int fd,
                         int own)
{
    if (!own && !orvane_fill_running(fd)) {
        close(fd);
        return ORVANE_FOLLOW_AGAIN;
    }
    if (!own) {
        orvane_answer_fill(r, 0);
        orvane_trace1(r, "Following Fill", filename);
    }

    apr_file_t *file = nullptr;
    apr_os_file_put(&file, &fd, APR_FOPEN_READ | APR_FOPEN_SENDFILE_ENABLED, r->pool);
    char block[ORVANE_BUFFER_SIZE];
    apr_bucket *bucket = nullptr;
    int started = 0, framed = 0;
    apr_off_t offset = 0;
    apr_interval_time_t wait = ORVANE_WAIT_MIN;
    apr_time_t progress = apr_time_now();
    const apr_interval_time_t bound = orvane_follow_bound();
    for (;;) {
        struct stat st;
        int running = orvane_fill_running(fd);
        if (fstat(fd, &st) != 0)
            break;
        if (st.st_size > offset) {
            if (!started) {
                orvane_fill_head(r, &st, !running && orvane_committed(fd, fill_name));
                framed = orvane_begin_body(r);
                started = 1;
                apr_pool_cleanup_register(r->pool, file, orvane_file_cleanup,
                                          apr_pool_cleanup_null);
                if (r->header_only) {
                    ap_rflush(r); /* the head now; the fill goes on for those who follow */
                    return 0;
                }
                bucket = orvane_file_bucket(r, file);
            }
            apr_size_t count = ORVANE_BUFFER_SIZE;
            if (st.st_size - offset < static_cast<apr_off_t>(count))
                count = static_cast<apr_size_t>(st.st_size - offset);
            if (orvane_send_block(r, bucket, offset, count, framed, block) != 0) {
                orvane_log(
                    r, "ap_rwrite",
                    apr_psprintf(r->pool, "failure not %u bytes", static_cast<unsigned>(count)));
                return HTTP_INTERNAL_SERVER_ERROR;
            }
            offset += count;
            wait = ORVANE_WAIT_MIN;
            progress = apr_time_now();
            continue;
        }
        if (!running) {
            /* The size was read after the lock was found free: it is final. */
            if (!orvane_committed(fd, fill_name))
                break;
            if (!started) {
                orvane_fill_head(r, &st, 1);
                close(fd);
                framed = orvane_begin_body(r);
            }
            if (framed)
                orvane_last_chunk(r, offset);
            return 0;
        }
        if (!own && bound != 0 && apr_time_now() - progress > bound) {
            orvane_log(r, "fill timed out", filename);
            break;
        }
        apr_sleep(wait);
        wait = wait * 2 > ORVANE_WAIT_MAX ? ORVANE_WAIT_MAX : wait * 2;
    }
    /* The fill failed: its followers end like its own client, and do not
     * each try the origin again. */
    if (!started) {
        close(fd);
        return HTTP_NOT_FOUND;
    }
    /* The chunks sent stay whole; only the final chunk is missing. */
    if (framed) {
        ap_rwrite("\r\n", 2, r);
        ap_rflush(r);
    }
    if (!own)
        orvane_log(r, "incomplete object", filename);
    return HTTP_INTERNAL_SERVER_ERROR;
}

/* A playlist refresh with a stale bound is answered only once complete: wait
 * for the fill to end, then answer with what it committed, or the old copy. */
static int orvane_await(request_rec *r, const char *filename, const char *fill_name, int fd)
{
    if (!orvane_fill_running(fd)) {
        close(fd);
        return ORVANE_FOLLOW_AGAIN;
    }
    orvane_answer_fill(r, 0);
    orvane_trace1(r, "Following Fill", filename);
    const apr_interval_time_t bound = orvane_follow_bound();
    const apr_time_t start = apr_time_now();
    apr_interval_time_t wait = ORVANE_WAIT_MIN;
    while (orvane_fill_running(fd)) {
        if (bound != 0 && apr_time_now() - start > bound) {
            orvane_log(r, "fill timed out", filename);
            break;
        }
        apr_sleep(wait);
        wait = wait * 2 > ORVANE_WAIT_MAX ? ORVANE_WAIT_MAX : wait * 2;
    }
    int committed = !orvane_fill_running(fd) && orvane_committed(fd, fill_name);
    close(fd);
    return committed ? hls_cached_object(filename, r)
                     : orvane_stale_answer(filename, r, HTTP_NOT_FOUND);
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
    if (apr_pool_create_unmanaged_ex(&fill->pool, nullptr, nullptr) != APR_SUCCESS) {
        unlink(fill_name);
        close(fd);
        return HTTP_NOT_FOUND;
    }

    int follow_fd = whole ? -1 : open(fill_name, O_RDONLY | O_CLOEXEC);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
    pthread_t thread;
    /* A range is cut from the whole object, once it is in place. */
    int threaded = follow_fd >= 0 && !orvane_range_asked(r) &&
                   pthread_create(&thread, &attr, orvane_fill_run, fill) == 0;
    pthread_attr_destroy(&attr);

    int result;
    if (threaded) {
        result = orvane_follow(r, filename, fill_name, follow_fd, 1);
        pthread_join(thread, nullptr);
        if (result == HTTP_NOT_FOUND)
            result = fill->result;
    } else {
        /* A range, a playlist with a stale bound, or no thread to spare:
         * fill first, then deliver the committed object. */
        if (follow_fd >= 0)
            close(follow_fd);
        orvane_fill_run(fill);
        if (fill->result == 0)
            result = hls_cached_object(filename, r);
        else
            result = whole ? orvane_stale_answer(filename, r, fill->result) : fill->result;
    }
    apr_pool_destroy(fill->pool);
    return result;
}

/* by_age: the object is a playlist, in place only while fresh. */
static int orvane_fill(const char *filename, request_rec *r, int by_age)
{
    if (Orvane.host == nullptr) {
        orvane_log(r, "cannot fetch", "no orvaneHost configured");
        return HTTP_NOT_FOUND;
    }
    apr_finfo_t finfo;
    if (apr_stat(&finfo, filename, APR_FINFO_TYPE, r->pool) == APR_SUCCESS) {
        if (finfo.filetype == APR_DIR) {
            orvane_log(r, "cannot create", filename);
            return HTTP_NOT_FOUND;
        }
        if (by_age)
            orvane_answer_refresh(r);
    }
    const int whole = by_age && Orvane.stale > 0;

    apr_table_setn(r->headers_out, "Accept-Ranges", "bytes");
    const char *fill_name = apr_pstrcat(r->pool, filename, ORVANE_FILL_SUFFIX, nullptr);
    if (orvane_folder_fill(r, filename, ORVANE_FILL_SUFFIX, &fill_name) != 0) {
        orvane_log(r, "cannot create", filename);
        return HTTP_NOT_FOUND;
    }
    for (int attempt = 0; attempt < ORVANE_FILL_ATTEMPTS; attempt++) {
        if (attempt > 0 && orvane_in_place(filename, by_age, r->pool))
            return hls_cached_object(filename, r);

        int fd = open(fill_name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            orvane_log(r, "cannot create", filename);
            return HTTP_NOT_FOUND;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat mine, named;
            if (fstat(fd, &mine) != 0 || stat(fill_name, &named) != 0 ||
                mine.st_ino != named.st_ino || mine.st_dev != named.st_dev) {
                close(fd); /* committed or removed between open and lock */
                continue;
            }
            if (mine.st_size > 0) {
                unlink(fill_name); /* left by a filler that died */
                close(fd);
                continue;
            }
            /* A fill may have committed just before this one took the lock. */
            if (orvane_in_place(filename, by_age, r->pool)) {
                unlink(fill_name);
                close(fd);
                return hls_cached_object(filename, r);
            }
            return orvane_lead(r, filename, fill_name, fd, whole);
        }

        /* Another request fills this object: stream what it writes, or for
         * a range wait until the filler lets go and take the object then. */
        if (orvane_range_asked(r)) {
            flock(fd, LOCK_SH);
            close(fd);
            continue;
        }
        int result = whole ? orvane_await(r, filename, fill_name, fd)
                           : orvane_follow(r, filename, fill_name, fd, 0);
        if (result != ORVANE_FOLLOW_AGAIN)
            return result;
        if (attempt > 0)
            apr_sleep(ORVANE_WAIT_MIN << attempt);
    }
    orvane_log(r, "cannot fill", filename);
    return HTTP_NOT_FOUND;
}

int hls_cache_object(const char *filename, request_rec *r)
{
    return orvane_fill(filename, r, 0);
}

int hls_cache_segment(const char *filename, request_rec *r)
{
    return orvane_fill(filename, r, 0);
}

int hls_cache_manifest(const char *filename, request_rec *r)
{
    return orvane_fill(filename, r, 1);
}

/* type: null leaves what the server's configuration gave the request. */
int orvane_manifest(request_rec *r, const char *type)
{
    if (type != nullptr)
        ap_set_content_type(r, type);
    orvane_answer_object(r, ORVANE_OBJECT_PLAYLIST);
    apr_finfo_t finfo;
    if (!orvane_present(r->filename, &finfo, r->pool))
        return hls_cache_manifest(r->filename, r);

    apr_int64_t file_seconds, now_seconds;
    int fresh = orvane_fresh(&finfo, &file_seconds, &now_seconds);
    if (Orvane.debug != 0) {
        char detail[1024];
        apr_snprintf(detail, sizeof detail,
                     fresh ? "FILETIME(%u) + TTL(%u) >  NOW(%u)"
                           : "FILETIME(%u) + TTL(%u) <= NOW(%u)",
                     static_cast<unsigned>(file_seconds), static_cast<unsigned>(Orvane.ttl),
                     static_cast<unsigned>(now_seconds));
        orvane_log(r, fresh ? "Reusing File : " : "Refresh File : ", detail);
    }
    return fresh ? hls_cached_object(r->filename, r) : hls_cache_manifest(r->filename, r);
}

int orvane_segment(request_rec *r, const char *type)
{
    if (type != nullptr)
        ap_set_content_type(r, type);
    orvane_answer_object(r, ORVANE_OBJECT_SEGMENT);
    apr_finfo_t finfo;
    if (orvane_present(r->filename, &finfo, r->pool))
        return hls_cached_object(r->filename, r);
    return hls_cache_segment(r->filename, r);
}
