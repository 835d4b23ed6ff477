/* The status handler, SetHandler orvane-status: the shared counters
 * (orvane_metrics.cpp) as an HTML page for a person, as "Name: value" lines
 * for scripts (?auto, as mod_status writes them), and in the Prometheus text
 * format or OpenMetrics (?format=prometheus or =openmetrics, or the Accept
 * field a scraper sends). A page is one read of the counters and one
 * brigade: no lock, no file. */
#include "orvane_metrics.h"

#include "http_protocol.h"
#include "http_request.h"
#include "http_core.h"
#include "util_time.h"
#include "apr_strings.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

APLOG_USE_MODULE(orvane);

enum OrvaneFormat {
    ORVANE_FORMAT_HTML,
    ORVANE_FORMAT_AUTO,
    ORVANE_FORMAT_PROMETHEUS,  /* text format 0.0.4 */
    ORVANE_FORMAT_OPENMETRICS, /* 1.0.0: counter families without _total, # EOF */
};

static const char ORVANE_TYPE_PROMETHEUS[] = "text/plain; version=0.0.4; charset=utf-8";
static const char ORVANE_TYPE_OPENMETRICS[] = "application/openmetrics-text; version=1.0.0; "
                                              "charset=utf-8";

/* The format an Accept field prefers among the two metric ones, by its q
 * values (the first on a tie); HTML when it names neither. */
static OrvaneFormat orvane_accepted(request_rec *r, const char *accept)
{
    OrvaneFormat best = ORVANE_FORMAT_HTML;
    double best_q = 0;
    char *last = nullptr;
    for (char *range = apr_strtok(apr_pstrdup(r->pool, accept), ",", &last); range != nullptr;
         range = apr_strtok(nullptr, ",", &last)) {
        char *at = nullptr;
        char *type = apr_strtok(range, ";", &at);
        if (type == nullptr)
            continue;
        apr_collapse_spaces(type, type);
        int openmetrics = strcasecmp(type, "application/openmetrics-text") == 0;
        int text = strcasecmp(type, "text/plain") == 0;
        int version = 0;
        double q = 1;
        for (char *param = apr_strtok(nullptr, ";", &at); param != nullptr;
             param = apr_strtok(nullptr, ";", &at)) {
            apr_collapse_spaces(param, param);
            if (strncasecmp(param, "q=", 2) == 0)
                q = atof(param + 2);
            else if (strcasecmp(param, "version=0.0.4") == 0)
                version = 1;
        }
        if (!(openmetrics || (text && version)) || q <= best_q)
            continue;
        best = openmetrics ? ORVANE_FORMAT_OPENMETRICS : ORVANE_FORMAT_PROMETHEUS;
        best_q = q;
    }
    return best;
}

/* The query chooses first (?auto, ?format=...), then the Accept field. */
static OrvaneFormat orvane_format(request_rec *r)
{
    if (r->args != nullptr) {
        char *last = nullptr;
        for (char *arg = apr_strtok(apr_pstrdup(r->pool, r->args), "&", &last); arg != nullptr;
             arg = apr_strtok(nullptr, "&", &last)) {
            if (strcmp(arg, "auto") == 0)
                return ORVANE_FORMAT_AUTO;
            if (strcmp(arg, "format=prometheus") == 0)
                return ORVANE_FORMAT_PROMETHEUS;
            if (strcmp(arg, "format=openmetrics") == 0)
                return ORVANE_FORMAT_OPENMETRICS;
        }
    }
    const char *accept = apr_table_get(r->headers_in, "Accept");
    return accept != nullptr ? orvane_accepted(r, accept) : ORVANE_FORMAT_HTML;
}

/* Microseconds as seconds, without trailing zeros. */
static const char *orvane_seconds(request_rec *r, apr_uint64_t usec)
{
    char *text = apr_psprintf(r->pool, "%" APR_UINT64_T_FMT ".%06u", usec / 1000000,
                              static_cast<unsigned>(usec % 1000000));
    char *end = text + strlen(text) - 1;
    while (*end == '0')
        *end-- = '\0';
    if (*end == '.')
        *end = '\0';
    return text;
}

static const char *const orvane_first_byte_labels[] = {"hit", "fill"};
static const char *const orvane_first_byte_names[] = {"Hit", "Fill"};
static_assert(sizeof orvane_first_byte_labels / sizeof orvane_first_byte_labels[0] ==
                  ORVANE_FIRST_BYTE_KINDS,
              "a label for each histogram");

static apr_uint64_t orvane_histogram_count(const OrvaneHistogram *h)
{
    apr_uint64_t n = 0;
    for (apr_uint64_t bucket : h->buckets)
        n += bucket;
    return n;
}

/* One metric family's head. A counter's family drops _total in OpenMetrics,
 * where its samples keep it. */
static void orvane_family(apr_bucket_brigade *bb, OrvaneFormat format, const char *name,
                          const char *type, const char *help)
{
    size_t length = strlen(name);
    int drop = format == ORVANE_FORMAT_OPENMETRICS && strcmp(type, "counter") == 0 && length > 6 &&
               strcmp(name + length - 6, "_total") == 0;
    int shown = static_cast<int>(drop ? length - 6 : length);
    apr_brigade_printf(bb, nullptr, nullptr, "# HELP %.*s %s\n# TYPE %.*s %s\n", shown, name, help,
                       shown, name, type);
}

/* A counter family of one sample per row of a table, labelled key="the
 * row's label": the counters and the table have one length. */
template <typename Row, size_t N>
static void orvane_counter_rows(apr_bucket_brigade *bb, OrvaneFormat format, const char *name,
                                const char *help, const char *key, const Row (&rows)[N],
                                const char *const Row::*label, const apr_uint64_t (&values)[N])
{
    orvane_family(bb, format, name, "counter", help);
    for (size_t i = 0; i < N; i++)
        apr_brigade_printf(bb, nullptr, nullptr, "%s{%s=\"%s\"} %" APR_UINT64_T_FMT "\n", name, key,
                           rows[i].*label, values[i]);
}

/* A family of one sample without labels. */
static void orvane_single(apr_bucket_brigade *bb, OrvaneFormat format, const char *name,
                          const char *type, const char *help, apr_uint64_t value)
{
    orvane_family(bb, format, name, type, help);
    apr_brigade_printf(bb, nullptr, nullptr, "%s %" APR_UINT64_T_FMT "\n", name, value);
}

static apr_uint64_t orvane_buffer_count(const OrvaneBufferHistogram *h)
{
    apr_uint64_t n = 0;
    for (apr_uint64_t bucket : h->buckets)
        n += bucket;
    return n;
}

/* What the players said (CMCD), by the cache status of their answers. */
static void orvane_cmcd_text(request_rec *r, apr_bucket_brigade *bb, OrvaneFormat format,
                             const OrvaneCounters *c)
{
    orvane_counter_rows(bb, format, "orvane_cmcd_requests_total",
                        "Answers to requests that carried CMCD, by cache status.", "cache",
                        orvane_statuses, &OrvaneStatusRow::word, c->cmcd_requests);
    orvane_counter_rows(bb, format, "orvane_cmcd_starved_total",
                        "Of those, the answers to players that said they stalled (bs).", "cache",
                        orvane_statuses, &OrvaneStatusRow::word, c->cmcd_starved);
    orvane_family(bb, format, "orvane_cmcd_buffer_seconds", "histogram",
                  "The buffer length players reported (bl), by cache status.");
    for (int i = 0; i < ORVANE_STATUSES; i++) {
        const OrvaneBufferHistogram *h = &c->cmcd_buffer[i];
        const char *word = orvane_statuses[i].word;
        apr_uint64_t below = 0;
        for (int b = 0; b < ORVANE_BUFFER_BOUNDS; b++) {
            below += h->buckets[b];
            apr_brigade_printf(bb, nullptr, nullptr,
                               "orvane_cmcd_buffer_seconds_bucket{cache=\"%s\",le=\"%s\"} "
                               "%" APR_UINT64_T_FMT "\n",
                               word, orvane_seconds(r, orvane_buffer_bounds[b] * 1000), below);
        }
        below += h->buckets[ORVANE_BUFFER_BOUNDS];
        apr_brigade_printf(bb, nullptr, nullptr,
                           "orvane_cmcd_buffer_seconds_bucket{cache=\"%s\",le=\"+Inf\"} "
                           "%" APR_UINT64_T_FMT "\n"
                           "orvane_cmcd_buffer_seconds_sum{cache=\"%s\"} %s\n"
                           "orvane_cmcd_buffer_seconds_count{cache=\"%s\"} %" APR_UINT64_T_FMT "\n",
                           word, below, word, orvane_seconds(r, h->sum * 1000), word, below);
    }
}

static void orvane_cmcd_auto(request_rec *r, apr_bucket_brigade *bb, const OrvaneCounters *c)
{
    for (int i = 0; i < ORVANE_STATUSES; i++) {
        const char *name = orvane_statuses[i].name;
        apr_brigade_printf(bb, nullptr, nullptr,
                           "%sCmcdRequests: %" APR_UINT64_T_FMT
                           "\n%sCmcdStarved: %" APR_UINT64_T_FMT
                           "\n%sCmcdBufferCount: %" APR_UINT64_T_FMT "\n%sCmcdBufferSeconds: %s\n",
                           name, c->cmcd_requests[i], name, c->cmcd_starved[i], name,
                           orvane_buffer_count(&c->cmcd_buffer[i]), name,
                           orvane_seconds(r, c->cmcd_buffer[i].sum * 1000));
    }
}

static void orvane_cmcd_html(request_rec *r, apr_bucket_brigade *bb, const OrvaneCounters *c)
{
    apr_brigade_puts(bb, nullptr, nullptr,
                     "<table border=1><tr><th>CMCD by cache status<th>Requests<th>Stalled"
                     "<th>Mean buffer seconds</tr>\n");
    for (int i = 0; i < ORVANE_STATUSES; i++) {
        const apr_uint64_t n = orvane_buffer_count(&c->cmcd_buffer[i]);
        apr_brigade_printf(bb, nullptr, nullptr,
                           "<tr><th>%s<td>%" APR_UINT64_T_FMT "<td>%" APR_UINT64_T_FMT
                           "<td>%s</tr>\n",
                           orvane_statuses[i].word, c->cmcd_requests[i], c->cmcd_starved[i],
                           orvane_seconds(r, n > 0 ? c->cmcd_buffer[i].sum * 1000 / n : 0));
    }
    apr_brigade_puts(bb, nullptr, nullptr, "</table>\n");
}

/* The time to first byte, as one histogram for hits and one for fills. */
static void orvane_first_byte_text(request_rec *r, apr_bucket_brigade *bb, OrvaneFormat format,
                                   const OrvaneCounters *c)
{
    orvane_family(bb, format, "orvane_first_byte_seconds", "histogram",
                  "Time from the request to the head of its answer, for hits and for fills.");
    for (int k = 0; k < ORVANE_FIRST_BYTE_KINDS; k++) {
        const OrvaneHistogram *h = &c->first_byte[k];
        const char *label = orvane_first_byte_labels[k];
        apr_uint64_t below = 0;
        for (int b = 0; b < ORVANE_BOUNDS; b++) {
            below += h->buckets[b];
            apr_brigade_printf(bb, nullptr, nullptr,
                               "orvane_first_byte_seconds_bucket{served=\"%s\",le=\"%s\"} "
                               "%" APR_UINT64_T_FMT "\n",
                               label, orvane_seconds(r, orvane_first_byte_bounds[b]), below);
        }
        below += h->buckets[ORVANE_BOUNDS];
        apr_brigade_printf(bb, nullptr, nullptr,
                           "orvane_first_byte_seconds_bucket{served=\"%s\",le=\"+Inf\"} "
                           "%" APR_UINT64_T_FMT "\n"
                           "orvane_first_byte_seconds_sum{served=\"%s\"} %s\n"
                           "orvane_first_byte_seconds_count{served=\"%s\"} %" APR_UINT64_T_FMT "\n",
                           label, below, label, orvane_seconds(r, h->sum), label, below);
    }
}

static void orvane_metrics_text(request_rec *r, apr_bucket_brigade *bb, OrvaneFormat format,
                                const OrvaneCounters *c)
{
    orvane_counter_rows(bb, format, "orvane_requests_total",
                        "Answers of the edge by cache status, as the access log shows them.",
                        "cache", orvane_statuses, &OrvaneStatusRow::word, c->requests);
    orvane_counter_rows(bb, format, "orvane_body_bytes_total",
                        "Body bytes of those answers, as the access log's %b counts them.", "cache",
                        orvane_statuses, &OrvaneStatusRow::word, c->body_bytes);
    orvane_counter_rows(bb, format, "orvane_origin_fetches_total",
                        "Origin fetches by how they ended.", "outcome", orvane_outcomes,
                        &OrvaneOutcomeRow::label, c->fetches);
    orvane_family(bb, format, "orvane_origin_requests_total", "counter",
                  "Origin fetches by the origin asked: the primary, or the backup.");
    apr_brigade_printf(bb, nullptr, nullptr,
                       "orvane_origin_requests_total{origin=\"primary\"} %" APR_UINT64_T_FMT
                       "\norvane_origin_requests_total{origin=\"backup\"} %" APR_UINT64_T_FMT "\n",
                       c->by_origin[0], c->by_origin[1]);
    orvane_single(bb, format, "orvane_origin_body_bytes_total", "counter",
                  "Body bytes read from the origin into fills.", c->origin_bytes);
    orvane_single(bb, format, "orvane_fills_in_flight", "gauge", "Origin fetches running now.",
                  c->fills);
    orvane_single(bb, format, "orvane_followers", "gauge",
                  "Requests streaming another request's fill now.", c->followers);
    orvane_single(bb, format, "orvane_stale_answers_total", "counter",
                  "Failed playlist refreshes answered with the mirrored copy.", c->stale);
    orvane_single(bb, format, "orvane_client_cuts_total", "counter",
                  "Answers whose body ended short after their head went out.", c->cuts);
    orvane_single(bb, format, "orvane_prefetches_total", "counter",
                  "Fills the edge started itself, whole or failed: no request, no access-log line.",
                  c->prefetches);
    orvane_single(bb, format, "orvane_prefetch_body_bytes_total", "counter",
                  "The sizes of the objects those fills made whole.", c->prefetch_bytes);
    orvane_single(bb, format, "orvane_purges_total", "counter",
                  "PURGE requests that removed something.", c->purges);
    orvane_single(bb, format, "orvane_purged_files_total", "counter",
                  "The files those requests removed.", c->purged_files);
    orvane_counter_rows(bb, format, "orvane_pass_through_total",
                        "Answers streamed from the origin because the mirror could not take them.",
                        "cause", orvane_full_causes, &OrvaneFullRow::label, c->pass_through);
    orvane_counter_rows(bb, format, "orvane_token_refusals_total",
                        "Requests Require orvane-token refused, by cause.", "cause",
                        orvane_refusals, &OrvaneRefusalRow::label, c->token_refusals);
    orvane_first_byte_text(r, bb, format, c);
    orvane_cmcd_text(r, bb, format, c);
    orvane_family(
        bb, format, "orvane_reset_time_seconds", "gauge",
        "When the counters were last set to zero (a start or full restart), in Unix time.");
    apr_brigade_printf(bb, nullptr, nullptr, "orvane_reset_time_seconds %s\n",
                       orvane_seconds(r, c->reset));
    if (format == ORVANE_FORMAT_OPENMETRICS)
        apr_brigade_puts(bb, nullptr, nullptr, "# EOF\n");
}

static void orvane_metrics_auto(request_rec *r, apr_bucket_brigade *bb, const OrvaneCounters *c)
{
    apr_brigade_printf(bb, nullptr, nullptr, "ResetTime: %s\n", orvane_seconds(r, c->reset));
    for (int i = 0; i < ORVANE_STATUSES; i++)
        apr_brigade_printf(
            bb, nullptr, nullptr,
            "%sRequests: %" APR_UINT64_T_FMT "\n%sBodyBytes: %" APR_UINT64_T_FMT "\n",
            orvane_statuses[i].name, c->requests[i], orvane_statuses[i].name, c->body_bytes[i]);
    for (int i = 0; i < ORVANE_OUTCOMES; i++)
        apr_brigade_printf(bb, nullptr, nullptr, "Origin%s: %" APR_UINT64_T_FMT "\n",
                           orvane_outcomes[i].name, c->fetches[i]);
    apr_brigade_printf(bb, nullptr, nullptr,
                       "PrimaryFetches: %" APR_UINT64_T_FMT "\nBackupFetches: %" APR_UINT64_T_FMT
                       "\n",
                       c->by_origin[0], c->by_origin[1]);
    apr_brigade_printf(bb, nullptr, nullptr,
                       "OriginBodyBytes: %" APR_UINT64_T_FMT "\nFillsInFlight: %" APR_UINT64_T_FMT
                       "\nFollowers: %" APR_UINT64_T_FMT "\nStaleAnswers: %" APR_UINT64_T_FMT
                       "\nClientCuts: %" APR_UINT64_T_FMT "\nPrefetches: %" APR_UINT64_T_FMT
                       "\nPrefetchBodyBytes: %" APR_UINT64_T_FMT "\n",
                       c->origin_bytes, c->fills, c->followers, c->stale, c->cuts, c->prefetches,
                       c->prefetch_bytes);
    apr_brigade_printf(bb, nullptr, nullptr,
                       "Purges: %" APR_UINT64_T_FMT "\nPurgedFiles: %" APR_UINT64_T_FMT "\n",
                       c->purges, c->purged_files);
    for (int i = 0; i < ORVANE_FULL_CAUSES; i++)
        apr_brigade_printf(bb, nullptr, nullptr, "PassThrough%s: %" APR_UINT64_T_FMT "\n",
                           orvane_full_causes[i].name, c->pass_through[i]);
    for (int i = 0; i < ORVANE_REFUSALS; i++)
        apr_brigade_printf(bb, nullptr, nullptr, "TokenRefused%s: %" APR_UINT64_T_FMT "\n",
                           orvane_refusals[i].name, c->token_refusals[i]);
    for (int k = 0; k < ORVANE_FIRST_BYTE_KINDS; k++)
        apr_brigade_printf(bb, nullptr, nullptr,
                           "%sFirstByteCount: %" APR_UINT64_T_FMT "\n%sFirstByteSeconds: %s\n",
                           orvane_first_byte_names[k], orvane_histogram_count(&c->first_byte[k]),
                           orvane_first_byte_names[k], orvane_seconds(r, c->first_byte[k].sum));
    orvane_cmcd_auto(r, bb, c);
}

static void orvane_row(apr_bucket_brigade *bb, const char *name, apr_uint64_t value)
{
    apr_brigade_printf(bb, nullptr, nullptr, "<tr><th>%s<td>%" APR_UINT64_T_FMT "</tr>\n", name,
                       value);
}

/* The names are the module's own; the server's name is escaped, as mod_status does. */
static void orvane_metrics_html(request_rec *r, apr_bucket_brigade *bb, const OrvaneCounters *c)
{
    char reset[APR_RFC822_DATE_LEN];
    apr_rfc822_date(reset, static_cast<apr_time_t>(c->reset));
    apr_brigade_printf(bb, nullptr, nullptr,
                       "<html><head><title>ORVANE Status</title></head>\n<body><h1>ORVANE Status "
                       "for %s</h1>\n<p>Counting since %s</p>\n",
                       ap_escape_html(r->pool, ap_get_server_name(r)), reset);
    apr_brigade_puts(bb, nullptr, nullptr,
                     "<table border=1><tr><th>Cache status<th>Requests<th>Body bytes</tr>\n");
    for (int i = 0; i < ORVANE_STATUSES; i++)
        apr_brigade_printf(bb, nullptr, nullptr,
                           "<tr><th>%s<td>%" APR_UINT64_T_FMT "<td>%" APR_UINT64_T_FMT "</tr>\n",
                           orvane_statuses[i].word, c->requests[i], c->body_bytes[i]);
    apr_brigade_puts(bb, nullptr, nullptr,
                     "</table>\n<table border=1><tr><th>Origin fetches<th>Count</tr>\n");
    for (int i = 0; i < ORVANE_OUTCOMES; i++)
        orvane_row(bb, orvane_outcomes[i].label, c->fetches[i]);
    apr_brigade_puts(bb, nullptr, nullptr, "</table>\n<table border=1>\n");
    orvane_row(bb, "Fetches from the primary", c->by_origin[0]);
    orvane_row(bb, "Fetches from the backup", c->by_origin[1]);
    orvane_row(bb, "Origin body bytes", c->origin_bytes);
    orvane_row(bb, "Fills in flight", c->fills);
    orvane_row(bb, "Followers", c->followers);
    orvane_row(bb, "Stale answers", c->stale);
    orvane_row(bb, "Cuts sent to clients", c->cuts);
    orvane_row(bb, "Prefetches", c->prefetches);
    orvane_row(bb, "Prefetch body bytes", c->prefetch_bytes);
    orvane_row(bb, "Purges", c->purges);
    orvane_row(bb, "Purged files", c->purged_files);
    for (int i = 0; i < ORVANE_FULL_CAUSES; i++)
        orvane_row(bb, apr_pstrcat(r->pool, "Pass-through: ", orvane_full_causes[i].label, nullptr),
                   c->pass_through[i]);
    apr_brigade_puts(bb, nullptr, nullptr,
                     "</table>\n<table border=1><tr><th>Token refusals<th>Count</tr>\n");
    for (int i = 0; i < ORVANE_REFUSALS; i++)
        orvane_row(bb, orvane_refusals[i].cause, c->token_refusals[i]);
    apr_brigade_puts(bb, nullptr, nullptr,
                     "</table>\n<table border=1><tr><th>Time to first byte<th>Answers"
                     "<th>Mean seconds</tr>\n");
    for (int k = 0; k < ORVANE_FIRST_BYTE_KINDS; k++) {
        apr_uint64_t n = orvane_histogram_count(&c->first_byte[k]);
        apr_brigade_printf(bb, nullptr, nullptr, "<tr><th>%s<td>%" APR_UINT64_T_FMT "<td>%s</tr>\n",
                           orvane_first_byte_labels[k], n,
                           orvane_seconds(r, n > 0 ? c->first_byte[k].sum / n : 0));
    }
    apr_brigade_puts(bb, nullptr, nullptr, "</table>\n");
    orvane_cmcd_html(r, bb, c);
    apr_brigade_puts(bb, nullptr, nullptr, "</body></html>\n");
}

int orvane_status_handler(request_rec *r)
{
    if (r->handler == nullptr || strcmp(r->handler, "orvane-status") != 0)
        return DECLINED;
    ap_allow_methods(r, 1, "GET", "HEAD", nullptr);
    if (r->method_number != M_GET)
        return HTTP_METHOD_NOT_ALLOWED;
    OrvaneCounters c;
    if (!orvane_metrics_read(&c)) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "orvane status: no counters");
        return HTTP_SERVICE_UNAVAILABLE;
    }
    OrvaneFormat format = orvane_format(r);
    apr_bucket_brigade *bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    switch (format) {
    case ORVANE_FORMAT_HTML:
        ap_set_content_type(r, "text/html; charset=utf-8");
        orvane_metrics_html(r, bb, &c);
        break;
    case ORVANE_FORMAT_AUTO:
        ap_set_content_type(r, "text/plain; charset=utf-8");
        orvane_metrics_auto(r, bb, &c);
        break;
    case ORVANE_FORMAT_PROMETHEUS:
    case ORVANE_FORMAT_OPENMETRICS:
        ap_set_content_type(r, format == ORVANE_FORMAT_PROMETHEUS ? ORVANE_TYPE_PROMETHEUS
                                                                  : ORVANE_TYPE_OPENMETRICS);
        orvane_metrics_text(r, bb, format, &c);
        break;
    }
    /* Counters of a moment: nothing in front may keep them. */
    apr_table_setn(r->headers_out, "Cache-Control", "no-store");
    apr_table_mergen(r->headers_out, "Vary", "Accept");
    apr_off_t length = 0;
    apr_brigade_length(bb, 1, &length);
    ap_set_content_length(r, length);
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(bb->bucket_alloc));
    apr_status_t rv = ap_pass_brigade(r->output_filters, bb);
    return rv == APR_SUCCESS ? OK : AP_FILTER_ERROR;
}
