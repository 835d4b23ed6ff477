/* A full mirror, as this process has seen it: when a fill's bytes were last
 * refused for lack of room (orvane_space_error), and its line, written at
 * most every ORVANE_FULL_LINE seconds whatever the number of fills and
 * requests that meet it. While the refusal is recent, requests go to the
 * origin without a fill file; once it is older, the next fill tries the
 * mirror again, so fills mirror again as soon as space returns. */
#include "orvane_fill.h"

#include <string.h>

APLOG_USE_MODULE(orvane);

/* Seconds between two lines, and how long requests pass through after a
 * refusal before a fill tries the mirror again. */
static constexpr apr_time_t ORVANE_FULL_LINE = apr_time_from_sec(10);
static constexpr apr_time_t ORVANE_FULL_HOLD = apr_time_from_sec(1);

static apr_time_t orvane_full_at;     /* the last refusal, 0 none */
static int orvane_full_error;         /* its error */
static apr_time_t orvane_full_logged; /* the last line, 0 none */
static unsigned orvane_full_unsaid;   /* refusals since that line */

void orvane_full_seen(request_rec *r, int error, const char *filename)
{
    const apr_time_t now = apr_time_now();
    __atomic_store_n(&orvane_full_error, error, __ATOMIC_RELAXED);
    __atomic_store_n(&orvane_full_at, now, __ATOMIC_RELEASE);
    apr_time_t logged = __atomic_load_n(&orvane_full_logged, __ATOMIC_ACQUIRE);
    if ((logged != 0 && now - logged < ORVANE_FULL_LINE) ||
        !__atomic_compare_exchange_n(&orvane_full_logged, &logged, now, 0, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        __atomic_add_fetch(&orvane_full_unsaid, 1, __ATOMIC_RELAXED);
        return;
    }
    const unsigned unsaid = __atomic_exchange_n(&orvane_full_unsaid, 0, __ATOMIC_RELAXED);
    char text[256], why[512];
    apr_snprintf(why, sizeof why, "%s (%u more since the last line)",
                 strerror_r(error, text, sizeof text), unsaid);
    orvane_failure(r, "mirror full, passing through", filename, 01013, nullptr, why);
}

int orvane_full_now(void)
{
    const apr_time_t at = __atomic_load_n(&orvane_full_at, __ATOMIC_ACQUIRE);
    if (at == 0 || apr_time_now() - at >= ORVANE_FULL_HOLD)
        return 0;
    return __atomic_load_n(&orvane_full_error, __ATOMIC_RELAXED);
}
