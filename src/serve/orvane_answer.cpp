/* What each answer tells the caches in front and the operators: freshness
 * (Cache-Control from the TTL left or orvaneMaxAge), validators (Last-Modified
 * and a strong ETag) with the server's own condition check, the cache status
 * (ORVANE_CACHE, Cache-Status) and the count of body bytes for the log.
 *
 * Mirror files are never changed in place (fills rename whole objects into
 * place), so size and modification time name one content: the ETag is strong.
 * A playlist carries the validators of its content (orvane_fill_content):
 * the ETag is its hash and Last-Modified the time its bytes last changed, so
 * a refresh that brings the same bytes keeps both, while its age for the TTL
 * is still the refresh's. */
#include "orvane_serve.h"
#include "orvane_llhls.h"
#include "orvane_metrics.h"

#include "http_protocol.h"
#include "http_request.h"
#include "util_filter.h"
#include "apr_strings.h"

#include <string.h>

APLOG_USE_MODULE(orvane);

/* Per request, in its request_config slot. */
struct OrvaneAnswer {
    int role;               /* what the route serves: a row of orvane_roles */
    int refresh;            /* a copy was in place when the fill began: a refresh */
    OrvaneOutcome how;      /* as the route served it */
    OrvaneOutcome recorded; /* as the handler's end recorded it, ERROR among them */
    apr_size_t handed;      /* the body went to the server whole: its first block's count */
    apr_time_t head;        /* when its head was made, for the time to first byte; 0: none */
    apr_int64_t keep;       /* seconds in place of the row's freshness (a blocking answer), or 0 */
    int variant;            /* asked with delivery directives; 2: a blocking reload */
};

static const char ORVANE_COUNT_FILTER[] = "ORVANE_COUNT";
static ap_filter_rec_t *orvane_count_handle;

static OrvaneAnswer *orvane_answer(request_rec *r)
{
    OrvaneAnswer *a =
        static_cast<OrvaneAnswer *>(ap_get_module_config(r->request_config, &orvane_module));
    if (a == nullptr) {
        a = static_cast<OrvaneAnswer *>(apr_pcalloc(r->pool, sizeof(OrvaneAnswer)));
        ap_set_module_config(r->request_config, &orvane_module, a);
    }
    return a;
}

void orvane_answer_object(request_rec *r, int role)
{
    orvane_answer(r)->role = role;
}

void orvane_answer_variant(request_rec *r, int blocking, apr_int64_t keep)
{
    OrvaneAnswer *a = orvane_answer(r);
    a->variant = blocking ? 2 : 1;
    a->keep = blocking ? keep : 0;
}

void orvane_answer_served(request_rec *r, OrvaneOutcome how)
{
    OrvaneAnswer *a = orvane_answer(r);
    if (how == ORVANE_OUTCOME_REFRESH)
        a->refresh = 1; /* a copy is in place: its fill, if any, is a refresh */
    else if (how == ORVANE_OUTCOME_MISS)
        a->how = a->refresh ? ORVANE_OUTCOME_REFRESH : ORVANE_OUTCOME_MISS;
    else
        a->how = how;
}

/* RFC 9211: a hit, or what was forwarded and why; an error adds a detail. */
static const char *orvane_cache_status(request_rec *r, const OrvaneAnswer *a, int error)
{
    const char *text = "orvane; hit";
    switch (a->how) {
    case ORVANE_OUTCOME_HIT:
        text = error ? "orvane" : "orvane; hit";
        break;
    case ORVANE_OUTCOME_MISS:
        text = "orvane; fwd=miss";
        break;
    case ORVANE_OUTCOME_REFRESH:
        text = "orvane; fwd=stale";
        break;
    case ORVANE_OUTCOME_FOLLOW:
        text = a->refresh ? "orvane; fwd=stale; collapsed" : "orvane; fwd=miss; collapsed";
        break;
    case ORVANE_OUTCOME_STALE:
        text = error ? "orvane; fwd=stale" : "orvane; fwd=stale; detail=served-stale";
        break;
    case ORVANE_OUTCOME_ERROR: /* recorded by the end only, never served */
        break;
    }
    return error ? apr_pstrcat(r->pool, text, "; detail=error", nullptr) : text;
}

/* Records how the request was answered, as the access log and the counters
 * take it. */
static void orvane_record(request_rec *r, OrvaneAnswer *a, OrvaneOutcome outcome)
{
    a->recorded = outcome;
    const char *word = orvane_statuses[outcome].word;
    apr_table_setn(r->notes, "ORVANE_CACHE", word);
    apr_table_setn(r->subprocess_env, "ORVANE_CACHE", word);
}

/* Seconds a cache in front may keep this answer; -1 sends no Cache-Control.
 * A role refreshed by age gets the TTL while its copy is fresh, counted in
 * whole seconds as the route counts its age, and 0 once it is due: the Age
 * field that goes with a copy from the mirror says how much of it is spent.
 * A blocking answer never changes: a fixed span, as its route says. */
static apr_int64_t orvane_max_age(const OrvaneAnswer *a, apr_time_t mtime, int known)
{
    if (a->keep > 0)
        return a->keep;
    switch (orvane_roles[a->role].keep) {
    case ORVANE_KEEP_MAX_AGE:
        return Orvane.max_age > 0 ? Orvane.max_age : -1;
    case ORVANE_KEEP_TTL_LEFT: {
        const apr_int64_t configured = apr_time_sec(orvane_ttl(nullptr));
        apr_int64_t ttl = configured > 0 ? configured : 0;
        if (a->how == ORVANE_OUTCOME_STALE)
            return 0;
        if (!known)
            return ttl; /* being filled now: a fresh copy */
        apr_int64_t left = static_cast<apr_int64_t>(mtime) / 1000000 + configured -
                           static_cast<apr_int64_t>(apr_time_now()) / 1000000;
        return left <= 0 ? 0 : ttl;
    }
    case ORVANE_KEEP_NONE:
        break;
    }
    return -1;
}

/* Whole seconds since the copy was mirrored, never below 0 (a copy dated
 * ahead). The time between counts, not the seconds of the clock it crossed:
 * a copy written 20 ms ago is 0 s old, and low-latency players that read 1
 * there ask for a part a second ahead and time out waiting for it. */
static apr_int64_t orvane_age(apr_time_t mtime)
{
    const apr_time_t age = apr_time_now() - mtime;
    return age > 0 ? static_cast<apr_int64_t>(apr_time_sec(age)) : 0;
}

void orvane_answer_head(request_rec *r, apr_off_t size, apr_time_t mtime, int known, int fd)
{
    OrvaneAnswer *a = orvane_answer(r);
    if (a->head == 0)
        a->head = apr_time_now();
    if (Orvane.cache_status)
        apr_table_setn(r->headers_out, "Cache-Status", orvane_cache_status(r, a, 0));
    if (Orvane.cmsd)
        orvane_cmsd(r);
    /* A copy from the mirror says how long ago it was mirrored, whatever
     * orvaneFreshness says: players of low-latency streams reckon with it. */
    if (known)
        apr_table_setn(r->headers_out, "Age",
                       apr_psprintf(r->pool, "%" APR_INT64_T_FMT, orvane_age(mtime)));
    if (!Orvane.freshness)
        return;
    apr_int64_t max_age = orvane_max_age(a, mtime, known);
    if (!known && max_age >= 0 && r->proto_num < HTTP_VERSION(1, 1)) {
        /* Without chunks the connection's close ends the body, so a fill
         * cut short would look whole to this client (a cache speaking
         * HTTP/1.0 to the edge): only an object known whole may be kept. */
        apr_table_setn(r->headers_out, "Cache-Control", "no-store");
        return;
    }
    if (max_age >= 0)
        apr_table_setn(r->headers_out, "Cache-Control",
                       apr_psprintf(r->pool, "max-age=%" APR_INT64_T_FMT, max_age));
    if (!known)
        return;
    /* Only playlists keep the validators of their content: a segment's hit
     * asks for no attributes. */
    OrvaneContent content;
    if (fd >= 0 && orvane_roles[a->role].by_age && orvane_content_of(fd, &content)) {
        ap_update_mtime(r, static_cast<apr_time_t>(content.changed));
        ap_set_last_modified(r);
        apr_table_setn(
            r->headers_out, "ETag",
            apr_pstrcat(r->pool, "\"", apr_pstrdup(r->pool, content.hash), "\"", nullptr));
        return;
    }
    ap_update_mtime(r, mtime);
    ap_set_last_modified(r);
    apr_table_setn(r->headers_out, "ETag",
                   apr_psprintf(r->pool, "\"%" APR_UINT64_T_HEX_FMT "-%" APR_UINT64_T_HEX_FMT "\"",
                                static_cast<apr_uint64_t>(size), static_cast<apr_uint64_t>(mtime)));
}

/* The server's own check of If-None-Match, If-Modified-Since and the rest
 * against the validators orvane_answer_head set. */
int orvane_answer_conditions(request_rec *r)
{
    if (!Orvane.freshness)
        return OK;
    return ap_meets_conditions(r);
}

int orvane_answer_end(request_rec *r, int result)
{
    OrvaneAnswer *a = orvane_answer(r);
    /* A body cut after its head went out ends OK, with the status 500. */
    int error =
        (result != OK && result != HTTP_NOT_MODIFIED && result != HTTP_PRECONDITION_FAILED) ||
        (result == OK && r->status == HTTP_INTERNAL_SERVER_ERROR);
    orvane_record(r, a, error ? ORVANE_OUTCOME_ERROR : a->how);
    /* The server answers an error with err_headers_out alone; a 304 keeps
     * the head orvane_answer_head set. */
    if (result != OK && result != HTTP_NOT_MODIFIED) {
        if (Orvane.cache_status)
            apr_table_setn(r->err_headers_out, "Cache-Status", orvane_cache_status(r, a, error));
        if (error && Orvane.freshness)
            apr_table_setn(r->err_headers_out, "Cache-Control", "no-store");
    }
    return result;
}

/* The server's length filter counts the body bytes for %b; a body the module
 * frames itself goes without that filter, so this one counts in its place. */
static apr_status_t orvane_count_filter(ap_filter_t *f, apr_bucket_brigade *bb)
{
    for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb);
         b = APR_BUCKET_NEXT(b))
        if (!APR_BUCKET_IS_METADATA(b) && b->length != static_cast<apr_size_t>(-1) &&
            !f->r->header_only) /* the server drops the body of a HEAD */
            f->r->bytes_sent += static_cast<apr_off_t>(b->length);
    return ap_pass_brigade(f->next, bb);
}

void orvane_count_body(request_rec *r)
{
    ap_add_output_filter_handle(orvane_count_handle, nullptr, r, r->connection);
}

void orvane_answer_handed(request_rec *r, apr_size_t first_block)
{
    orvane_answer(r)->handed = first_block;
}

/* The server-wide counters take the answer as the access log shows it: the
 * last request of the chain that the module answered. */
static void orvane_answer_count(request_rec *r)
{
    request_rec *answered = nullptr;
    for (request_rec *q = r; q != nullptr; q = q->next)
        if (ap_get_module_config(q->request_config, &orvane_module) != nullptr &&
            apr_table_get(q->notes, "ORVANE_CACHE") != nullptr)
            answered = q;
    if (answered == nullptr)
        return;
    const OrvaneAnswer *a = static_cast<const OrvaneAnswer *>(
        ap_get_module_config(answered->request_config, &orvane_module));
    const int error = a->recorded == ORVANE_OUTCOME_ERROR;
    orvane_metrics_answer(a->recorded, answered->bytes_sent,
                          a->head != 0 ? a->head - answered->request_time : 0,
                          a->how == ORVANE_OUTCOME_STALE && !error, error && a->head != 0);
    orvane_client_data_count(answered, a->recorded);
}

/* A body handed to the server whole may still be on its way when the
 * handler returns. The request is logged once its last byte is written, or
 * once the connection failed before that and the core marked it aborted:
 * then it ends as a cut, with the failure line and 500, as when the module
 * wrote every block itself. Which block failed is no longer known; the line
 * names the first. */
static int orvane_answer_log(request_rec *r)
{
    for (request_rec *q = r; q != nullptr; q = q->next) {
        OrvaneAnswer *a =
            static_cast<OrvaneAnswer *>(ap_get_module_config(q->request_config, &orvane_module));
        if (a == nullptr || a->handed == 0 || !q->connection->aborted)
            continue;
        orvane_failure(
            q, "ap_rwrite",
            apr_psprintf(q->pool, "failure not %u bytes", static_cast<unsigned>(a->handed)), 01006,
            q->filename,
            apr_psprintf(q->pool,
                         "the client went away after %" APR_OFF_T_FMT
                         " bytes of the response were written",
                         q->bytes_sent));
        q->status = HTTP_INTERNAL_SERVER_ERROR;
        orvane_record(q, a, ORVANE_OUTCOME_ERROR);
    }
    orvane_answer_count(r);
    return DECLINED;
}

void orvane_answer_register(void)
{
    /* Before the access log writes its line. */
    ap_hook_log_transaction(orvane_answer_log, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
    /* Before the protocol filters, which add the response head. */
    orvane_count_handle =
        ap_register_output_filter(ORVANE_COUNT_FILTER, orvane_count_filter, nullptr,
                                  static_cast<ap_filter_type>(AP_FTYPE_PROTOCOL - 1));
}

/* NotFound: every failed fill is a 404, as described. Gateway: what the
 * origin did, as a gateway says it, so that caches in front may answer from
 * their stale copies and monitoring sees an outage: no answer or no usable
 * one is 502, silence 504, the origin's 503 goes on with its Retry-After,
 * its other 5xx are 502 and its 4xx (404 among them) stay the 404 they
 * were. Whatever is not the origin's doing or not known stays 404. */
int orvane_failure_answer(request_rec *r, const OrvaneFailure *failure)
{
    /* Low-Latency HLS, whatever orvaneErrors says: a directive the origin
     * refuses (too far ahead) is the player's 400; a blocking reload the
     * origin could not answer in time, or answered 503, is 503 for every
     * player held on it, to be asked again, never kept: a player that got
     * an older playlist or a 404 instead would reload at once or give up.
     * So is one whose failure is not known: a follower on a mirror without
     * user attributes (exFAT) cannot read it, a failed commit is none of
     * the origin's. */
    const OrvaneAnswer *a = orvane_answer(r);
    const int status = failure->end == ORVANE_ORIGIN_STATUS ? failure->status : 0;
    if (a->variant && status == HTTP_BAD_REQUEST)
        return HTTP_BAD_REQUEST;
    if (a->variant == 2 &&
        (failure->end == ORVANE_ORIGIN_TIMED_OUT || failure->end == ORVANE_FAILURE_UNKNOWN ||
         status == HTTP_SERVICE_UNAVAILABLE)) {
        /* The origin's word on when, else a target duration. */
        const char *after =
            status == HTTP_SERVICE_UNAVAILABLE && failure->retry_after[0] != '\0'
                ? apr_pstrdup(r->pool, failure->retry_after)
                : apr_psprintf(r->pool, "%" APR_INT64_T_FMT, a->keep / ORVANE_VARIANT_DURATIONS);
        apr_table_setn(r->err_headers_out, "Retry-After", after);
        apr_table_setn(r->err_headers_out, "Cache-Control", "no-store");
        return HTTP_SERVICE_UNAVAILABLE;
    }
    if (Orvane.errors != ORVANE_ERRORS_GATEWAY)
        return HTTP_NOT_FOUND;
    switch (failure->end) {
    case ORVANE_ORIGIN_REFUSED:
    case ORVANE_ORIGIN_UNREACHABLE:
    case ORVANE_ORIGIN_INVALID:
    case ORVANE_ORIGIN_CUT:
        return HTTP_BAD_GATEWAY;
    case ORVANE_ORIGIN_TIMED_OUT:
        return HTTP_GATEWAY_TIME_OUT;
    case ORVANE_ORIGIN_STATUS:
        if (failure->status == HTTP_SERVICE_UNAVAILABLE) {
            if (failure->retry_after[0] != '\0')
                apr_table_setn(r->err_headers_out, "Retry-After",
                               apr_pstrdup(r->pool, failure->retry_after));
            return HTTP_SERVICE_UNAVAILABLE;
        }
        if (failure->status >= 400 && failure->status < 500)
            return HTTP_NOT_FOUND;
        return HTTP_BAD_GATEWAY;
    default:
        return HTTP_NOT_FOUND;
    }
}
