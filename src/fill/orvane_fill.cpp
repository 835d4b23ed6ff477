/* The fill's run: one fetch from the origin into a fill file, then its
 * commit or its failure, on a fill thread (orvane_workers.cpp) or on the
 * request's own; and fills of no client's (a prefetch). */
#include "orvane_fill.h"
#include "orvane_metrics.h"

#include "http_protocol.h"
#include "apr_strings.h"
#include "apr_portable.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

APLOG_USE_MODULE(orvane);

OrvaneFillHooks orvane_fill_hooks = {nullptr, nullptr, nullptr};

/* The line of a failed fetch, the origin and target as described, then
 * how the origin failed, how much of an announced body came, and the
 * system's error. On the fill thread: nothing from a pool. */
static void orvane_fetch_failure(request_rec *r, const FetchContext *ctx, OrvaneOriginEnd end,
                                 const char *target, int fd)
{
    char error[256] = "";
    /* TLS says why in its own words; the system's error would say nothing. */
    if (ctx->tls_reason[0] != '\0') {
        apr_snprintf(error, sizeof error, "; %s", ctx->tls_reason);
    } else if (ctx->error != APR_SUCCESS) {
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
    const char *host = ctx->backup ? Orvane.backup_host : Orvane.host;
    apr_snprintf(what, sizeof what, "fetch from %s%s:%d", ctx->backup ? "backup " : "", host,
                 static_cast<int>(orvane_origin_port(ctx)));
    orvane_failure(r, Orvane.host, target, 01002, what, why);
}

/* A read-only descriptor of the fill file open as fd, with an open file of
 * its own: a copy of the filler's would share its lock and hold back the
 * close notice that tells the followers the fill is over. */
int orvane_reader(int fd)
{
    return open(orvane_fd_path(fd).text, O_RDONLY | O_CLOEXEC);
}

/* The length announced, on the fill file: followers without chunks
 * (HTTP/1.0) then send it, so that a cut shows to them as a short body.
 * Best effort: without it they send none. */
static void orvane_keep_length(FetchContext *ctx, apr_off_t length)
{
    apr_os_file_t fd;
    apr_os_file_get(&fd, ctx->cache_file);
    orvane_fill_set_length(fd, length);
}

/* A 206's Content-Range, on the fill file: its followers answer with it, so
 * a mirror that cannot keep it cannot have range fills. */
static apr_status_t orvane_keep_range(FetchContext *ctx)
{
    apr_os_file_t fd;
    apr_os_file_get(&fd, ctx->cache_file);
    return orvane_fill_set_range(fd, ctx->content_range) == 0 ? APR_SUCCESS
                                                              : APR_FROM_OS_ERROR(errno);
}

/* The mirror refused the fill's bytes: the fill ends here for its clients,
 * failed for lack of room, and its fetch goes on into memory from the bytes
 * the fill file holds, for every client of the object in the process
 * (orvane_held.cpp). -1 when it cannot: the fetch ends cut. */
static int orvane_fill_refused(FetchContext *ctx)
{
    OrvaneFill *fill = static_cast<OrvaneFill *>(ctx->refused_data);
    const char *target =
        fill->origin != nullptr ? fill->origin : fill->filename + orvane_root_length();
    fill->held = orvane_held_adopt(ctx, target, fill->file->fd);
    if (fill->held == nullptr)
        return -1;
    const int refused = APR_TO_OS_ERROR(ctx->error);
    fill->failure = {ORVANE_FAILURE_FULL, refused, ""};
    orvane_full_seen(fill->request, refused, fill->filename);
    orvane_fill_set_failure(fill->file->fd, &fill->failure);
    fill->result = HTTP_NOT_FOUND;
    __atomic_store_n(&fill->outcome, ORVANE_FILL_FAILED, __ATOMIC_RELEASE);
    orvane_fill_end(fill->file);
    ctx->cache_file = nullptr;
    return 0;
}

/* The steps of a fill's run, in their order: fetch, place (a playlist's
 * content judged, prefetch told, the commit), or fail (its line, and the
 * failure kept for the followers); then over. */

/* The origin's answer into the fill file. */
static OrvaneOriginEnd orvane_fill_fetch_on(OrvaneFill *fill, FetchContext *ctx,
                                            const OrvaneKey *key, const char *target, int forced)
{
    /* A folder that failed over stays on the backup for a while. */
    const int backup = forced || orvane_backup_holds(target);
    memset(ctx, 0, sizeof *ctx);
    ctx->backup = backup;
    ctx->request = fill->request;
    ctx->capacity = ORVANE_BUFFER_SIZE;
    ctx->pool = fill->pool;
    ctx->buf = fill->buf;
    /* Playlists may have a bound of their own: short where a stale copy
     * waits to answer, while segments of a slow origin need a long one. */
    const int own_bound = fill->by_age && Orvane.playlist_timeout >= 0;
    ctx->timeout = own_bound ? Orvane.playlist_timeout : Orvane.timeout;
    ctx->timeout_by = own_bound ? "orvanePlaylistTimeout" : "orvaneTimeout";
    ctx->announced = -1;
    apr_os_file_put(&ctx->cache_file, &fill->file->fd, APR_FOPEN_WRITE, fill->pool);
    ctx->keep_length = orvane_keep_length;
    ctx->keep_range = orvane_keep_range;
    ctx->query = key->query;
    ctx->held = key->held;
    ctx->range = key->range;
    if (!key->held) {
        ctx->refused = orvane_fill_refused;
        ctx->refused_data = fill;
    }

    OrvaneOriginEnd end =
        orvane_metrics_fetch(ctx, backup ? Orvane.backup_host : Orvane.host, target);
    if (fill->held != nullptr) {
        /* Failed for its clients at the refusal; the rest went to memory. */
        orvane_held_end(fill->held, ctx, end);
        fill->held = nullptr;
        return ORVANE_ORIGIN_CUT;
    }
    /* Failed before its first body byte: once more on the backup, where the
     * folder then stays. Nothing is in the fill file yet. */
    if (end != ORVANE_ORIGIN_WHOLE && orvane_backup_wanted(ctx, end)) {
        orvane_fetch_failure(fill->request, ctx, end, target, fill->file->fd);
        orvane_backup_mark(target);
        return orvane_fill_fetch_on(fill, ctx, key, target, 1);
    }
    fill->failure = {end, ctx->status, ""};
    apr_cpystrn(fill->failure.retry_after, ctx->retry_after, sizeof fill->failure.retry_after);
    const int refused = APR_TO_OS_ERROR(ctx->error);
    if (end == ORVANE_ORIGIN_CUT && ctx->write_failed && orvane_space_error(refused)) {
        fill->failure = {ORVANE_FAILURE_FULL, refused, ""};
        orvane_full_seen(fill->request, refused, fill->filename);
        return end;
    }
    if (end != ORVANE_ORIGIN_WHOLE && orvane_fill_hooks.fetched != nullptr)
        orvane_fill_hooks.fetched(end, ctx->status);
    return end;
}

static OrvaneOriginEnd orvane_fill_fetch(OrvaneFill *fill, FetchContext *ctx, const OrvaneKey *key,
                                         const char *target)
{
    return orvane_fill_fetch_on(fill, ctx, key, target, 0);
}

/* The whole object into place: 0, or 404 with its line when the commit
 * fails. */
static int orvane_fill_place(OrvaneFill *fill, FetchContext *ctx, const OrvaneKey *key)
{
    request_rec *r = fill->request;
    if (fill->by_age)
        fill->changed = orvane_fill_content(fill->file->fd, fill->filename) != 0;
    /* A playlist with new bytes: fills of its newest objects are claimed
     * before its players see it, read from the fill file; but after the
     * commit where that makes its folder (orvaneFolders): claimed before,
     * they would be named in a folder above, where the players' requests
     * after the commit no longer look, and the origin be asked twice. */
    int prefetch = -1;
    if (fill->changed && Orvane.prefetch > 0 && orvane_fill_hooks.playlist != nullptr) {
        prefetch = orvane_reader(fill->file->fd);
        const char *slash = strrchr(fill->filename, '/');
        struct stat folder;
        if (prefetch >= 0 && slash != nullptr &&
            stat(apr_pstrndup(fill->pool, fill->filename, slash - fill->filename), &folder) == 0) {
            orvane_fill_hooks.playlist(r->server, fill->filename, prefetch);
            prefetch = -1;
        }
    }
    const int committed = orvane_fill_commit(fill->file, fill->filename, orvane_folder_rename);
    if (committed == ORVANE_FILL_NOT_KEPT) {
        /* Purged while it filled: its clients have it whole, the mirror not. */
        orvane_trace1(r, "orvane purged while filling, not kept", fill->filename);
        if (prefetch >= 0)
            close(prefetch);
        return 0;
    }
    if (!committed) {
        const int saved = errno;
        orvane_failure(r, "cannot commit", fill->filename, 01005, nullptr,
                       strerror_r(saved, ctx->buf, 256));
        fill->failure.end = ORVANE_FAILURE_UNKNOWN;
        if (prefetch >= 0)
            close(prefetch);
        return HTTP_NOT_FOUND;
    }
    if (prefetch >= 0)
        orvane_fill_hooks.playlist(r->server, fill->filename, prefetch);
    /* Each new variant of a playlist ends the ones past their age, each
     * range fill of a segment those of that segment. */
    if ((key->blocking || key->range != nullptr) && orvane_fill_hooks.committed != nullptr)
        orvane_fill_hooks.committed(fill->filename);
    return 0;
}

/* A failed fill: its line, and its failure on the fill file for the
 * followers. */
static void orvane_fill_fail(OrvaneFill *fill, const FetchContext *ctx, OrvaneOriginEnd end,
                             const char *target)
{
    request_rec *r = fill->request;
    if (fill->failure.end != ORVANE_FAILURE_FULL)
        orvane_fetch_failure(r, ctx, end, target, fill->file->fd);
    orvane_fill_set_failure(fill->file->fd, &fill->failure);
}

/* The end, for every client: the filler's own reads the outcome, and letting
 * go of the lock is the followers' sign that it is over. */
static void orvane_fill_over(OrvaneFill *fill, int result)
{
    fill->result = result;
    __atomic_store_n(&fill->outcome, result == 0 ? ORVANE_FILL_WHOLE : ORVANE_FILL_FAILED,
                     __ATOMIC_RELEASE);
    orvane_fill_end(fill->file);
}

/* Runs on the fill thread, or the request's own. The file ends here, as
 * soon as the fetch does, not with the request pool's clean-up. */
void *orvane_fill_run(void *data)
{
    OrvaneFill *fill = static_cast<OrvaneFill *>(data);
    /* A prefetch has a key only in a folder of parts: the object's own name. */
    static const OrvaneKey plain = {nullptr, nullptr, 0, 0, nullptr};
    const OrvaneKey *key = fill->key != nullptr ? fill->key : &plain;
    const char *target =
        fill->origin != nullptr ? fill->origin : fill->filename + orvane_root_length();

    FetchContext ctx;
    const OrvaneOriginEnd end = orvane_fill_fetch(fill, &ctx, key, target);
    int result = end == ORVANE_ORIGIN_WHOLE ? orvane_fill_place(fill, &ctx, key) : HTTP_NOT_FOUND;
    if (result != 0)
        orvane_fill_fail(fill, &ctx, end, target);
    orvane_fill_over(fill, result);
    return nullptr;
}

/* The fill on the request's own thread, with a pool and buffer of its own. */
int orvane_fill_here(OrvaneFill *fill)
{
    const apr_status_t rv = apr_pool_create_unmanaged_ex(&fill->pool, nullptr, nullptr);
    if (rv != APR_SUCCESS) {
        char text[256];
        orvane_failure(fill->request, "cannot fill", fill->filename, 01009, "its own pool",
                       apr_strerror(rv, text, sizeof text));
        apr_pool_cleanup_run(fill->request->pool, fill->file, orvane_fill_cleanup);
        fill->result = HTTP_NOT_FOUND;
        return HTTP_NOT_FOUND;
    }
    fill->buf = static_cast<char *>(apr_palloc(fill->pool, ORVANE_BUFFER_SIZE));
    orvane_fill_run(fill);
    apr_pool_destroy(fill->pool);
    return fill->result;
}

/* The request as its fill thread logs with it. The server's logging makes
 * the connection's and the request's log ids from their pools on first use
 * and reads the request's tables (Referer, notes, variables) for its line
 * formats, while the client's thread goes on using that pool and changes
 * those tables: the copy has its ids made and its tables copied here, on
 * the client's thread, before the fill starts. */
request_rec *orvane_log_request(request_rec *r)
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

OrvaneDetached orvane_fill_detached(server_rec *s, const char *filename, int held,
                                    void (*ended)(void *, int), void *data)
{
    apr_pool_t *pool = nullptr;
    if (apr_pool_create_unmanaged_ex(&pool, nullptr, nullptr) != APR_SUCCESS)
        return ORVANE_DETACHED_NO_POOL;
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
        (slash = strrchr(fill_name, '/')) == nullptr) {
        apr_pool_destroy(pool);
        return ORVANE_DETACHED_NO_NAME;
    }
    if (orvane_fill_create(apr_pstrndup(pool, fill_name, slash - fill_name + 1), fill_name, 0,
                           file) != 0) {
        const int saved = errno;
        apr_pool_destroy(pool);
        errno = saved;
        return saved == EEXIST ? ORVANE_DETACHED_FILLING : ORVANE_DETACHED_NO_FILE;
    }
    OrvaneFill *fill = static_cast<OrvaneFill *>(apr_pcalloc(pool, sizeof(OrvaneFill)));
    fill->request = r;
    fill->filename = r->filename;
    fill->file = file;
    /* A part or a hint in a folder of parts waits orvaneHold, as a
     * request's own fill of it does: its followers get what the origin
     * makes. */
    if (held) {
        OrvaneKey *key = static_cast<OrvaneKey *>(apr_pcalloc(pool, sizeof(OrvaneKey)));
        key->filename = r->filename;
        key->held = 1;
        fill->key = key;
    }
    fill->told = ended;
    fill->data = data;
    fill->own = pool;
    /* A fill may have committed just before this one began. */
    const OrvaneDetached detached = orvane_in_place(r->filename, 0, pool) ? ORVANE_DETACHED_IN_PLACE
                                    : !orvane_worker_start(fill) ? ORVANE_DETACHED_NO_THREAD
                                                                 : ORVANE_DETACHED_QUEUED;
    if (detached != ORVANE_DETACHED_QUEUED) {
        orvane_fill_end(file);
        apr_pool_destroy(pool);
    }
    return detached;
}
