/* Server-wide counters of the edge: answers by cache status, origin fetches
 * by how they ended, fills and followers now, and the time to the first byte
 * of hits and fills. They live in shared memory made by the parent at
 * start-up, so every child process and thread adds to the same ones; a
 * graceful restart keeps them, a full restart sets them to zero. The two
 * gauges are kept per process and summed on a read, so that a process that
 * dies mid-fill leaves nothing counted. */
#ifndef ORVANE_METRICS_H
#define ORVANE_METRICS_H

#include "orvane_origin.h"
#include "orvane_token.h"

/* The time to first byte that an answer of a status counts in. */
enum OrvaneFirstByte {
    ORVANE_FIRST_BYTE_NONE = -1,
    ORVANE_FIRST_BYTE_HIT = 0, /* from the mirror */
    ORVANE_FIRST_BYTE_FILL,    /* streamed from a fill, its own or another's */
    ORVANE_FIRST_BYTE_KINDS,
};

/* One cache status as the access log shows it (ORVANE_CACHE): a status
 * more is one row more. */
struct OrvaneStatusRow {
    const char *word;      /* ORVANE_CACHE and the label's value */
    const char *name;      /* in the ?auto names: HitRequests */
    OrvaneFirstByte first; /* the histogram its time to first byte goes to */
};
inline constexpr OrvaneStatusRow orvane_statuses[] = {
    {"HIT", "Hit", ORVANE_FIRST_BYTE_HIT},        {"MISS", "Miss", ORVANE_FIRST_BYTE_FILL},
    {"FOLLOW", "Follow", ORVANE_FIRST_BYTE_FILL}, {"REFRESH", "Refresh", ORVANE_FIRST_BYTE_FILL},
    {"STALE", "Stale", ORVANE_FIRST_BYTE_NONE},   {"ERROR", "Error", ORVANE_FIRST_BYTE_NONE},
};
constexpr int ORVANE_STATUSES = sizeof orvane_statuses / sizeof orvane_statuses[0];
/* How a request was served: a row of orvane_statuses, in its order. The
 * route says which (orvane_answer_served); the handler's end records it
 * once, and the counters and the access log take it from there. */
enum OrvaneOutcome {
    ORVANE_OUTCOME_HIT,     /* from the mirror, or answered here */
    ORVANE_OUTCOME_MISS,    /* this request's fill of a missing object */
    ORVANE_OUTCOME_FOLLOW,  /* streamed another request's fill */
    ORVANE_OUTCOME_REFRESH, /* this request's fill of a stale playlist */
    ORVANE_OUTCOME_STALE,   /* a failed refresh answered with the mirrored copy */
    ORVANE_OUTCOME_ERROR,   /* anything but a whole answer of the object */
};
static_assert(ORVANE_STATUSES == ORVANE_OUTCOME_ERROR + 1, "one row for each OrvaneOutcome");

/* How an origin fetch ended, in the order of OrvaneOriginEnd. */
struct OrvaneOutcomeRow {
    const char *label; /* the outcome label's value */
    const char *name;  /* in the ?auto names: OriginWhole */
};
inline constexpr OrvaneOutcomeRow orvane_outcomes[] = {
    {"whole", "Whole"},
    {"refused", "Refused"},
    {"unreachable", "Unreachable"},
    {"timed_out", "TimedOut"},
    {"status", "Status"},
    {"invalid", "Invalid"},
    {"cut", "Cut"},
};
constexpr int ORVANE_OUTCOMES = sizeof orvane_outcomes / sizeof orvane_outcomes[0];
static_assert(ORVANE_OUTCOMES == ORVANE_ORIGIN_CUT + 1, "one row for each OrvaneOriginEnd");

/* Why a mirror could not take a fill's bytes (orvane_space_error), for
 * the count of the answers passed through from the origin. */
struct OrvaneFullRow {
    int error;         /* the system's */
    const char *label; /* the cause label's value */
    const char *name;  /* in the ?auto names: PassThroughNoSpace */
};
inline constexpr OrvaneFullRow orvane_full_causes[] = {
    {ENOSPC, "no_space", "NoSpace"},  {EDQUOT, "quota", "Quota"}, {EFBIG, "too_large", "TooLarge"},
    {EROFS, "read_only", "ReadOnly"}, {EIO, "io", "Io"},
};
constexpr int ORVANE_FULL_CAUSES = sizeof orvane_full_causes / sizeof orvane_full_causes[0];

/* Upper bounds of the time-to-first-byte buckets in microseconds; one more
 * bucket counts what is above the last. */
inline constexpr apr_uint64_t orvane_first_byte_bounds[] = {
    250,    500,    1000,   2500,    5000,    10000,   25000,    50000,
    100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000,
};
constexpr int ORVANE_BOUNDS = sizeof orvane_first_byte_bounds / sizeof orvane_first_byte_bounds[0];

struct OrvaneHistogram {
    apr_uint64_t buckets[ORVANE_BOUNDS + 1]; /* not cumulative; the last: above every bound */
    apr_uint64_t sum;                        /* microseconds */
};

/* Upper bounds of the buckets of the buffer length players report (CMCD's
 * bl), in milliseconds; one more bucket counts what is above the last. */
inline constexpr apr_uint64_t orvane_buffer_bounds[] = {
    0, 500, 1000, 2000, 4000, 6000, 10000, 20000, 30000, 60000,
};
constexpr int ORVANE_BUFFER_BOUNDS = sizeof orvane_buffer_bounds / sizeof orvane_buffer_bounds[0];

struct OrvaneBufferHistogram {
    apr_uint64_t buckets[ORVANE_BUFFER_BOUNDS + 1]; /* not cumulative */
    apr_uint64_t sum;                               /* milliseconds */
};

/* The shared record; every field is changed by atomic adds only, but for
 * the full mirror's marks, which are atomic stores and exchanges. */
struct OrvaneCounters {
    apr_uint64_t reset;                       /* when they were last set to zero, microseconds */
    apr_uint64_t requests[ORVANE_STATUSES];   /* answers by cache status */
    apr_uint64_t body_bytes[ORVANE_STATUSES]; /* the access log's %b of those answers */
    apr_uint64_t fetches[ORVANE_OUTCOMES];    /* origin fetches by how they ended */
    apr_uint64_t origin_bytes;                /* body bytes read from the origin into fills */
    apr_uint64_t by_origin[2];                /* origin fetches: the primary's, the backup's */
    /* In a read's copy: the sums over the processes alive. In the shared
     * record: only what processes without a slot of their own add. */
    apr_uint64_t fills;     /* fetches running now */
    apr_uint64_t followers; /* requests following another's fill now */
    apr_uint64_t stale;     /* failed refreshes answered with the mirrored copy */
    apr_uint64_t cuts;      /* bodies that ended short after their head went out */
    /* Fills the edge started itself, with no request (orvane_prefetch.cpp):
     * apart from the answers, whose sum is the request rate. */
    apr_uint64_t prefetches;
    apr_uint64_t prefetch_bytes; /* the sizes of the objects they made whole */
    OrvaneHistogram first_byte[ORVANE_FIRST_BYTE_KINDS];
    apr_uint64_t purges;                           /* PURGE requests that removed something */
    apr_uint64_t purged_files;                     /* the files they removed */
    apr_uint64_t pass_through[ORVANE_FULL_CAUSES]; /* answers from the origin past a full mirror */
    /* A full mirror, server-wide: when a fill's bytes were last refused
     * (microseconds) and why, when its line was last written, and the
     * refusals since. */
    apr_uint64_t full_at;
    apr_uint64_t full_error;
    apr_uint64_t full_line_at;
    apr_uint64_t full_unsaid;

    /* Answers to requests that carried CMCD, by cache status: all of them,
     * those whose player said it stalled (bs), and the buffer length it
     * reported (bl). */
    apr_uint64_t cmcd_requests[ORVANE_STATUSES];
    apr_uint64_t cmcd_starved[ORVANE_STATUSES];
    OrvaneBufferHistogram cmcd_buffer[ORVANE_STATUSES];
    apr_uint64_t token_refusals[ORVANE_REFUSALS]; /* 403s of Require orvane-token, by cause */
};

/* Makes the shared record once per server start (post_config) and zeroes it
 * on a start or full restart (pre_mpm, which the server skips on a graceful
 * one). */
void orvane_metrics_register(void);

/* A consistent-enough copy of the counters for a page; 0 when there are none
 * (the shared memory could not be made). */
int orvane_metrics_read(OrvaneCounters *copy);

/* An answer, as the access log will show it: its ORVANE_CACHE word, its %b,
 * the microseconds from the request to its head (0: no head was written),
 * whether a failed refresh was answered stale, and whether its body ended
 * short after its head went out. */
void orvane_metrics_answer(OrvaneOutcome outcome, apr_off_t bytes, apr_time_t first_byte, int stale,
                           int cut);

/* An answer passed through from the origin, the mirror refusing its bytes
 * with the system's error. */
void orvane_metrics_pass_through(int error);

/* The mirror refused a fill's bytes with error at now: 1 when a line of
 * it is due (none was written in the last every microseconds), with
 * *unsaid the refusals since the last one. And the error of the last
 * refusal while it is younger than hold, else 0. Server-wide, or for this
 * process alone without the shared record. */
int orvane_metrics_full(int error, apr_time_t now, apr_time_t every, apr_uint64_t *unsaid);
int orvane_metrics_full_now(apr_time_t now, apr_time_t hold);

/* A PURGE removed files (0: nothing was there, not counted). */
void orvane_metrics_purge(apr_uint64_t files);

/* An answer to a request that carried CMCD: whether its player said it
 * stalled, and the buffer length it reported in milliseconds (-1: none). */
void orvane_metrics_cmcd(OrvaneOutcome outcome, int starved, apr_int64_t buffer_ms);

/* A prefetch ended: bytes, the size of the object it made whole (0: failed). */
void orvane_metrics_prefetch(apr_off_t bytes);

/* orvane_fetch, counted: the fill in flight while it runs, then its outcome
 * and the body bytes it wrote into the fill file. */
OrvaneOriginEnd orvane_metrics_fetch(FetchContext *ctx, const char *host, const char *target);

/* Require orvane-token refused a request for that OrvaneRefusal. */
void orvane_metrics_refusal(int cause);

/* A follower begins (1) or ends (-1). */
void orvane_metrics_following(int change);

/* The status handler (orvane_status.cpp): SetHandler orvane-status. */
int orvane_status_handler(request_rec *r);

#endif
