/* A full mirror: when a fill's bytes were last refused for lack of room
 * (orvane_space_error), and its line, written at most every
 * ORVANE_FULL_LINE whatever the number of fills and requests that meet it;
 * both server-wide, in the counters' shared record. While the refusal is
 * recent, requests go to the origin without a fill file; once it is older,
 * the next fill tries the mirror again, so fills mirror again as soon as
 * space returns. */
#include "orvane_fill.h"
#include "orvane_metrics.h"

#include <string.h>

APLOG_USE_MODULE(orvane);

/* Between two lines, and how long requests pass through after a refusal
 * before a fill tries the mirror again. */
static constexpr apr_time_t ORVANE_FULL_LINE = apr_time_from_sec(10);
static constexpr apr_time_t ORVANE_FULL_HOLD = apr_time_from_sec(1);

void orvane_full_seen(request_rec *r, int error, const char *filename)
{
    apr_uint64_t unsaid = 0;
    if (!orvane_metrics_full(error, apr_time_now(), ORVANE_FULL_LINE, &unsaid))
        return;
    char text[256], why[512];
    apr_snprintf(why, sizeof why, "%s (%" APR_UINT64_T_FMT " more since the last line)",
                 strerror_r(error, text, sizeof text), unsaid);
    orvane_failure(r, "mirror full, passing through", filename, 01014, nullptr, why);
}

int orvane_full_now(void)
{
    return orvane_metrics_full_now(apr_time_now(), ORVANE_FULL_HOLD);
}
