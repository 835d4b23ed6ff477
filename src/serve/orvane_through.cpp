/* Pass-through: an answer streamed from the origin to the client without
 * the mirror, when the mirror cannot take it (full, over its quota,
 * read-only, failing). A request that meets such a mirror before its fill
 * began gets the origin's whole answer; a client whose fill the mirror
 * refused part way, the filler's own or a follower in any process, gets the
 * rest of its body in the framing its body began with, so that no viewer
 * gets a cut object for lack of disk. Both read the object from the one
 * fetch the process holds in memory for all its clients of it
 * (fill/orvane_held.cpp), or, where it cannot be had from there, by a fetch
 * of their own. */
#include "orvane_serve.h"

#include "http_protocol.h"
#include "apr_strings.h"

#include <string.h>

APLOG_USE_MODULE(orvane);

struct OrvaneThrough {
    request_rec *request;
    apr_off_t skip; /* body bytes the client has already */
    apr_off_t seen; /* body bytes the origin sent so far */
    int rest;       /* it goes on with a body begun from a fill file */
    int framed;     /* in the module's own chunks, which that body began */
    int started;    /* the head is set up */
    int after;      /* a block went before: the next chunk begins with its line end */
};

/* A whole answer's head, from the origin's. */
static void orvane_through_head(OrvaneThrough *t, const FetchContext *ctx)
{
    t->started = 1;
    if (t->rest)
        return;
    request_rec *r = t->request;
    r->status = ctx->status == HTTP_PARTIAL_CONTENT ? HTTP_PARTIAL_CONTENT : HTTP_OK;
    if (ctx->content_range[0] != '\0')
        apr_table_set(r->headers_out, "Content-Range", ctx->content_range);
    orvane_answer_head(r, ctx->announced, apr_time_now(), 0, -1);
    /* Framed as a fill's body is: in the module's chunks for HTTP/1.1
     * (a part of known length aside), plain with the length otherwise. */
    t->framed = r->proto_num == HTTP_VERSION(1, 1) &&
                (r->status != HTTP_PARTIAL_CONTENT || ctx->announced < 0);
    if (!t->framed) {
        if (ctx->announced >= 0)
            ap_set_content_length(r, ctx->announced);
        return;
    }
    apr_table_unset(r->headers_in, "Range");
    apr_table_setn(r->headers_out, "Transfer-Encoding", "chunked");
    apr_table_setn(r->subprocess_env, "no-gzip", "1");
    ap_remove_output_filter_byhandle(r->output_filters, "CONTENT_LENGTH");
    orvane_count_body(r);
}

static int orvane_through_sink(FetchContext *ctx, const char *data, apr_size_t size)
{
    OrvaneThrough *t = static_cast<OrvaneThrough *>(ctx->sink_data);
    request_rec *r = t->request;
    if (!t->started) {
        /* The rest asked as a range: a 206 brings it alone, a 200 the
         * whole object, whose first bytes the client has. */
        if (t->rest && ctx->status == HTTP_PARTIAL_CONTENT)
            t->skip = 0;
        orvane_through_head(t, ctx);
    }
    const apr_off_t at = t->seen;
    t->seen += static_cast<apr_off_t>(size);
    if (t->seen <= t->skip)
        return 0;
    if (at < t->skip) {
        data += t->skip - at;
        size -= static_cast<apr_size_t>(t->skip - at);
    }
    apr_bucket_alloc_t *ba = r->connection->bucket_alloc;
    apr_bucket_brigade *bb = apr_brigade_create(r->pool, ba);
    if (t->framed) {
        /* The line end of the block before, then this block's size. */
        char header[32];
        const int n = apr_snprintf(header, sizeof header, "%s%x\r\n", t->after ? "\r\n" : "",
                                   static_cast<unsigned>(size));
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(header, n, nullptr, ba));
        t->after = 1;
    }
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(data, size, nullptr, ba));
    const apr_status_t rv = ap_pass_brigade(r->output_filters, bb);
    apr_brigade_destroy(bb);
    return rv == APR_SUCCESS && !r->connection->aborted ? 0 : -1;
}

/* The end of the body: the final chunk when whole, else the error bucket
 * that ends the response cut, as a failed fill's delivery does. */
static int orvane_through_end(OrvaneThrough *t, int whole)
{
    request_rec *r = t->request;
    apr_bucket_alloc_t *ba = r->connection->bucket_alloc;
    apr_bucket_brigade *bb = apr_brigade_create(r->pool, ba);
    static const char last[] = "\r\n0\r\n\r\n";
    if (t->framed && (whole || t->after))
        APR_BRIGADE_INSERT_TAIL(bb,
                                apr_bucket_immortal_create(last + (t->after ? 0 : 2),
                                                           whole ? 7 - (t->after ? 0 : 2) : 2, ba));
    if (!whole)
        APR_BRIGADE_INSERT_TAIL(bb, ap_bucket_error_create(HTTP_BAD_GATEWAY, nullptr, r->pool, ba));
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(ba));
    ap_pass_brigade(r->output_filters, bb);
    apr_brigade_destroy(bb);
    if (!whole)
        r->status = HTTP_INTERNAL_SERVER_ERROR;
    return OK;
}

/* A fetch that did not bring the client's body whole: its line, then the
 * failure's answer when nothing was sent yet, else the cut. */
static int orvane_through_failed(OrvaneThrough *t, const char *target,
                                 const OrvaneFailure *failure, apr_status_t error)
{
    request_rec *r = t->request;
    char text[128] = "";
    if (error != APR_SUCCESS)
        apr_strerror(error, text, sizeof text);
    orvane_failure(r, "cannot pass through", r->filename, 01015, target,
                   apr_psprintf(r->pool,
                                "the origin's answer ended after %" APR_OFF_T_FMT
                                " bytes of the body (status %d)%s%s",
                                t->seen, failure->status, *text != '\0' ? "; " : "", text));
    if (!t->started && !t->rest)
        return orvane_failure_answer(r, failure);
    return orvane_through_end(t, 0);
}

/* Where the held object's bytes take the client: from t's offset, through
 * the sink as the origin's would. Its answer, or -1 when it cannot be had
 * from there: t is then set for its own fetch of what the client lacks. */
static int orvane_through_held(OrvaneThrough *t, const char *target)
{
    request_rec *r = t->request;
    OrvaneHeld *h = orvane_held_join(r, target);
    if (h == nullptr)
        return -1;
    static constexpr apr_size_t ORVANE_HELD_READ = 65536;
    char *buf = static_cast<char *>(apr_palloc(r->pool, ORVANE_HELD_READ));
    FetchContext ctx; /* the answer's head, as the sink reads it */
    memset(&ctx, 0, sizeof ctx);
    ctx.sink_data = t;
    apr_off_t at = t->skip;
    t->seen = at;
    int result = -1;
    for (;;) {
        OrvaneHeldHead head;
        const apr_ssize_t n = orvane_held_read(h, at, buf, ORVANE_HELD_READ, &head);
        if (n == -2) {
            OrvaneFailure failure = {head.end, head.status, ""};
            apr_cpystrn(failure.retry_after, head.retry_after, sizeof failure.retry_after);
            result = orvane_through_failed(t, target, &failure, head.error);
            break;
        }
        if (n < 0)
            break;
        ctx.status = head.status;
        ctx.announced = head.announced;
        apr_cpystrn(ctx.content_range, head.content_range, sizeof ctx.content_range);
        if (n == 0 && !t->started)
            orvane_through_head(t, &ctx); /* an empty body */
        if (n == 0 || orvane_through_sink(&ctx, buf, static_cast<apr_size_t>(n)) != 0) {
            result = orvane_through_end(t, n == 0); /* whole, or its client went */
            break;
        }
        at += n;
    }
    orvane_held_leave(h);
    if (result < 0) {
        /* Past the bytes the client has: the rest as a range of its own. */
        if (t->started || t->rest) {
            t->rest = 1;
            t->skip = at;
        }
        t->started = 0;
        t->seen = 0;
    }
    return result;
}

/* One fetch of target to the client, bounded as a fill's is; an object of
 * no delivery directives and no range from the process's held copy. */
static int orvane_through_fetch(OrvaneThrough *t, const char *target, const OrvaneKey *key,
                                int error)
{
    request_rec *r = t->request;
    orvane_metrics_pass_through(error);
    orvane_trace1(r, "orvane passing through", r->filename);
    if (!r->header_only &&
        (key == nullptr || (key->query == nullptr && key->range == nullptr && !key->held))) {
        const int held = orvane_through_held(t, target);
        if (held >= 0)
            return held;
        key = nullptr; /* it asks for nothing but the object */
    }
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, r->pool) != APR_SUCCESS)
        return t->rest ? orvane_through_end(t, 0) : HTTP_NOT_FOUND;
    FetchContext ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.request = r;
    ctx.capacity = ORVANE_BUFFER_SIZE;
    ctx.pool = pool;
    ctx.buf = static_cast<char *>(apr_palloc(pool, ORVANE_BUFFER_SIZE));
    ctx.timeout = Orvane.timeout;
    ctx.timeout_by = "orvaneTimeout";
    ctx.announced = -1;
    ctx.sink = orvane_through_sink;
    ctx.sink_data = t;
    if (key != nullptr) {
        ctx.query = key->query;
        ctx.held = key->held;
        ctx.range = key->range;
    } else if (t->rest) {
        ctx.range = apr_psprintf(pool, "bytes=%" APR_OFF_T_FMT "-", t->skip);
    }
    const OrvaneOriginEnd end = orvane_fetch(&ctx, Orvane.host, target);
    const int whole = end == ORVANE_ORIGIN_WHOLE && ctx.status != 0 && t->seen >= t->skip;
    if (whole) {
        if (!t->started)
            orvane_through_head(t, &ctx); /* an empty body */
        apr_pool_destroy(pool);
        return r->header_only && !t->rest ? OK : orvane_through_end(t, 1);
    }
    OrvaneFailure failure = {end, ctx.status, ""};
    apr_cpystrn(failure.retry_after, ctx.retry_after, sizeof failure.retry_after);
    const apr_status_t error_seen = ctx.error;
    apr_pool_destroy(pool);
    return orvane_through_failed(t, target, &failure, error_seen);
}

int orvane_through(const OrvaneTarget *target, int error)
{
    OrvaneThrough t = {target->request, 0, 0, 0, 0, 0, 0};
    return orvane_through_fetch(&t, target->origin, target->key, error);
}

int orvane_through_rest(request_rec *r, apr_off_t sent, int framed, int error)
{
    OrvaneThrough t = {r, sent, 0, 1, framed, 0, 1};
    return orvane_through_fetch(&t, r->filename + orvane_root_length(), nullptr, error);
}
