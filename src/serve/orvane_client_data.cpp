/* What players say of themselves with each request (CMCD): read from the
 * query parameter CMCD and the headers CMCD-Request, -Object, -Status and
 * -Session, the headers last so that their keys win; each key reported
 * becomes a note and an environment variable for the access log
 * (ORVANE_CMCD_BL...), with ORVANE_CMCD set to 1 when there is any; with
 * orvanePrefetchNext, the next object a segment's player names (nor) is
 * filled ahead of it (orvane_prefetch_next). Data
 * that breaks the grammar is dropped, never an error, and none of it is
 * part of the object's name: the route's key and the origin's target leave
 * a query's other parameters out. Once answered, the request is counted by
 * its cache status. */
#include "orvane_serve.h"
#include "orvane_cmcd.h"
#include "orvane_text.h"

#include "apr_strings.h"

#include <string.h>

APLOG_USE_MODULE(orvane);

static const char *const orvane_cmcd_headers[] = {
    "CMCD-Request",
    "CMCD-Object",
    "CMCD-Status",
    "CMCD-Session",
};

static const char ORVANE_CMCD_NOTE[] = "ORVANE_CMCD";
static const char ORVANE_CMCD_PARAMETER[] = "CMCD=";

/* One field into the record; a broken one leaves it as it was. */
static void orvane_cmcd_field(OrvaneCmcdParser *parser, const char *text, size_t length,
                              int encoded, OrvaneCmcd *cmcd)
{
    orvane_cmcd_begin(parser, encoded);
    orvane_cmcd_feed(parser, text, length);
    orvane_cmcd_end(parser, cmcd);
}

/* Reads what the request carries and notes it. */
static void orvane_cmcd_read(request_rec *r, const char *args, const char *const *fields)
{
    OrvaneCmcdParser *parser =
        static_cast<OrvaneCmcdParser *>(apr_palloc(r->pool, sizeof(OrvaneCmcdParser)));
    OrvaneCmcd *cmcd = static_cast<OrvaneCmcd *>(apr_pcalloc(r->pool, sizeof(OrvaneCmcd)));
    const size_t name = sizeof ORVANE_CMCD_PARAMETER - 1;
    /* Every CMCD= of the query, in its order, its value up to the next &. */
    for (const char *at = args; at != nullptr && *at != '\0';) {
        const char *end = strchr(at, '&');
        const size_t length = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
        if (length >= name && memcmp(at, ORVANE_CMCD_PARAMETER, name) == 0)
            orvane_cmcd_field(parser, at + name, length - name, 1, cmcd);
        at = end != nullptr ? end + 1 : nullptr;
    }
    for (size_t i = 0; i < sizeof orvane_cmcd_headers / sizeof orvane_cmcd_headers[0]; i++)
        if (fields[i] != nullptr)
            orvane_cmcd_field(parser, fields[i], strlen(fields[i]), 0, cmcd);
    if (!orvane_cmcd_any(cmcd))
        return;
    apr_table_setn(r->notes, ORVANE_CMCD_NOTE, "1");
    apr_table_setn(r->subprocess_env, ORVANE_CMCD_NOTE, "1");
    for (int k = 0; k < ORVANE_CMCD_KEYS; k++) {
        if (!cmcd->set[k])
            continue;
        const char *value = apr_pstrdup(r->pool, cmcd->value[k]);
        apr_table_setn(r->notes, orvane_cmcd_keys[k].variable, value);
        apr_table_setn(r->subprocess_env, orvane_cmcd_keys[k].variable, value);
    }
}

void orvane_client_data(request_rec *r, int role)
{
    /* A request without CMCD costs a look into its query and four into its
     * headers. */
    const char *args = r->args != nullptr && strstr(r->args, ORVANE_CMCD_PARAMETER) != nullptr
                           ? r->args
                           : nullptr;
    const char *fields[sizeof orvane_cmcd_headers / sizeof orvane_cmcd_headers[0]];
    int any = args != nullptr;
    for (size_t i = 0; i < sizeof orvane_cmcd_headers / sizeof orvane_cmcd_headers[0]; i++) {
        fields[i] = apr_table_get(r->headers_in, orvane_cmcd_headers[i]);
        any |= fields[i] != nullptr;
    }
    if (!any)
        return;
    orvane_cmcd_read(r, args, fields);
    /* The next object a player of segments names (a playlist's players are
     * read ahead for by its refresh). */
    const char *next = apr_table_get(r->notes, orvane_cmcd_keys[ORVANE_CMCD_NOR].variable);
    if (Orvane.prefetch_next && next != nullptr && orvane_roles[role].serve == ORVANE_SERVE_FILL &&
        !orvane_roles[role].by_age)
        orvane_prefetch_next(r->server, r->filename, next);
}

void orvane_client_data_count(request_rec *r, OrvaneOutcome outcome)
{
    if (apr_table_get(r->notes, ORVANE_CMCD_NOTE) == nullptr)
        return;
    const char *starved = apr_table_get(r->notes, orvane_cmcd_keys[ORVANE_CMCD_BS].variable);
    const char *buffer = apr_table_get(r->notes, orvane_cmcd_keys[ORVANE_CMCD_BL].variable);
    /* A buffer length in whole milliseconds, as players send it; anything
     * else is not counted in the histogram. */
    int64_t ms = -1;
    const char *at = buffer;
    if (buffer != nullptr && (!orvane_digits(&at, &ms) || *at != '\0'))
        ms = -1;
    orvane_metrics_cmcd(outcome, starved != nullptr && strcmp(starved, "1") == 0, ms);
}
