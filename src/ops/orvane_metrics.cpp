/* The shared counters (orvane_metrics.h). The parent makes one anonymous
 * shared mapping in post_config and keeps it in the server's retained data,
 * which outlives the module's own unloading on a restart; the children
 * inherit it when they are forked. pre_mpm runs on a start and a full
 * restart only, as for the scoreboard: it zeroes the record, so a graceful
 * restart, whose old children still add to it, keeps every count. Adds are
 * relaxed atomics: no lock, nothing held across I/O.
 *
 * The gauges (fills and followers now) are what running processes are
 * doing, so a process that dies in the middle (kill -9, a crash) must take
 * its share with it: each child claims a slot of its own in the mapping at
 * child_init and adds its gauges there; a page sums the slots of the
 * processes alive, and the parent clears a slot when it sees its child
 * exit. A process without a slot (the table full) adds to the record's own
 * gauges, which nothing clears. */
#include "orvane_metrics.h"

#include "http_config.h"
#include "ap_mpm.h"
#include "apr_shm.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

APLOG_USE_MODULE(orvane);

static const char ORVANE_METRICS_KEY[] = "orvane-metrics";

/* One process's gauges; pid 0: a free slot. */
struct OrvaneSlot {
    apr_uint64_t pid;
    apr_uint64_t fills;
    apr_uint64_t followers;
};

/* What outlives the module's unloading: the mapping and where it is. */
struct OrvaneRetained {
    apr_shm_t *shm;
    OrvaneCounters *counters;
    OrvaneSlot *slots;
    int slot_count;
};

/* Set in the parent before the children are forked. */
static OrvaneCounters *orvane_counters;
static OrvaneSlot *orvane_slots;
static int orvane_slot_count;
/* This child's slot, or null: the record's own gauges. */
static OrvaneSlot *orvane_own_slot;

static void orvane_add(apr_uint64_t *counter, apr_uint64_t n)
{
    __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
}

static int orvane_metrics_post_config(apr_pool_t *, apr_pool_t *, apr_pool_t *, server_rec *s)
{
    OrvaneRetained *kept = static_cast<OrvaneRetained *>(ap_retained_data_get(ORVANE_METRICS_KEY));
    if (kept == nullptr) {
        kept = static_cast<OrvaneRetained *>(
            ap_retained_data_create(ORVANE_METRICS_KEY, sizeof(OrvaneRetained)));
        /* Every child the server may run at once, and as many again that
         * are on their way out after a graceful restart (an exiting event
         * child may give its scoreboard slot up and still run). ServerLimit
         * holds until a full stop, as the mapping does. */
        int daemons = 0;
        if (ap_mpm_query(AP_MPMQ_HARD_LIMIT_DAEMONS, &daemons) != APR_SUCCESS || daemons < 1)
            daemons = 1;
        kept->slot_count = 2 * daemons + 8;
        const apr_size_t size =
            sizeof(OrvaneCounters) + static_cast<apr_size_t>(kept->slot_count) * sizeof(OrvaneSlot);
        static_assert(sizeof(OrvaneCounters) % alignof(OrvaneSlot) == 0, "slots aligned");
        apr_status_t rv = apr_shm_create(&kept->shm, size, nullptr, s->process->pool);
        if (rv != APR_SUCCESS) {
            /* The edge serves without counters: its status page says so. */
            ap_log_error(APLOG_MARK, APLOG_ERR, rv, s, "orvane metrics: no shared memory");
            kept->shm = nullptr;
        } else {
            char *base = static_cast<char *>(apr_shm_baseaddr_get(kept->shm));
            memset(base, 0, size);
            kept->counters = reinterpret_cast<OrvaneCounters *>(base);
            kept->slots = reinterpret_cast<OrvaneSlot *>(base + sizeof(OrvaneCounters));
            kept->counters->reset = static_cast<apr_uint64_t>(apr_time_now());
        }
    }
    orvane_counters = kept->shm != nullptr ? kept->counters : nullptr;
    orvane_slots = kept->shm != nullptr ? kept->slots : nullptr;
    orvane_slot_count = kept->shm != nullptr ? kept->slot_count : 0;
    return OK;
}

/* A start or a full restart: the children of before are gone. */
static int orvane_metrics_pre_mpm(apr_pool_t *, ap_scoreboard_e)
{
    if (orvane_counters != nullptr) {
        memset(orvane_counters, 0, sizeof(OrvaneCounters));
        memset(orvane_slots, 0, static_cast<size_t>(orvane_slot_count) * sizeof(OrvaneSlot));
        orvane_counters->reset = static_cast<apr_uint64_t>(apr_time_now());
    }
    return OK;
}

/* A new child takes the first free slot for its gauges. */
static void orvane_metrics_child_init(apr_pool_t *, server_rec *)
{
    const apr_uint64_t self = static_cast<apr_uint64_t>(getpid());
    for (int i = 0; i < orvane_slot_count && orvane_own_slot == nullptr; i++) {
        apr_uint64_t free_pid = 0;
        if (__atomic_compare_exchange_n(&orvane_slots[i].pid, &free_pid, self, 0, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED))
            orvane_own_slot = &orvane_slots[i];
    }
}

/* In the parent: a child that exited, however it did, does nothing now. Its
 * slot is zeroed before it is given up, so the next child starts at 0. */
static void orvane_metrics_child_status(server_rec *, pid_t pid, ap_generation_t, int,
                                        mpm_child_status state)
{
    if (state != MPM_CHILD_EXITED || pid <= 0)
        return;
    for (int i = 0; i < orvane_slot_count; i++) {
        OrvaneSlot *slot = &orvane_slots[i];
        if (__atomic_load_n(&slot->pid, __ATOMIC_ACQUIRE) != static_cast<apr_uint64_t>(pid))
            continue;
        __atomic_store_n(&slot->fills, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&slot->followers, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&slot->pid, 0, __ATOMIC_RELEASE);
    }
}

void orvane_metrics_register(void)
{
    ap_hook_post_config(orvane_metrics_post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_pre_mpm(orvane_metrics_pre_mpm, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_init(orvane_metrics_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_status(orvane_metrics_child_status, nullptr, nullptr, APR_HOOK_MIDDLE);
}

int orvane_metrics_read(OrvaneCounters *copy)
{
    if (orvane_counters == nullptr)
        return 0;
    const apr_uint64_t *from = reinterpret_cast<const apr_uint64_t *>(orvane_counters);
    apr_uint64_t *to = reinterpret_cast<apr_uint64_t *>(copy);
    static_assert(sizeof(OrvaneCounters) % sizeof(apr_uint64_t) == 0, "counters only");
    for (size_t i = 0; i < sizeof(OrvaneCounters) / sizeof(apr_uint64_t); i++)
        to[i] = __atomic_load_n(&from[i], __ATOMIC_RELAXED);
    /* The gauges of the processes alive: a slot whose process is gone and
     * not yet seen by the parent counts for nothing. */
    for (int i = 0; i < orvane_slot_count; i++) {
        const OrvaneSlot *slot = &orvane_slots[i];
        const apr_uint64_t pid = __atomic_load_n(&slot->pid, __ATOMIC_ACQUIRE);
        if (pid == 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
            continue;
        copy->fills += __atomic_load_n(&slot->fills, __ATOMIC_RELAXED);
        copy->followers += __atomic_load_n(&slot->followers, __ATOMIC_RELAXED);
    }
    return 1;
}

void orvane_metrics_answer(OrvaneOutcome outcome, apr_off_t bytes, apr_time_t first_byte, int stale,
                           int cut)
{
    OrvaneCounters *c = orvane_counters;
    const int i = outcome;
    if (c == nullptr)
        return;
    orvane_add(&c->requests[i], 1);
    orvane_add(&c->body_bytes[i], bytes > 0 ? static_cast<apr_uint64_t>(bytes) : 0);
    if (stale)
        orvane_add(&c->stale, 1);
    if (cut)
        orvane_add(&c->cuts, 1);
    OrvaneFirstByte kind = orvane_statuses[i].first;
    if (kind == ORVANE_FIRST_BYTE_NONE || first_byte <= 0)
        return;
    apr_uint64_t usec = static_cast<apr_uint64_t>(first_byte);
    int bucket = 0;
    while (bucket < ORVANE_BOUNDS && usec > orvane_first_byte_bounds[bucket])
        bucket++;
    orvane_add(&c->first_byte[kind].buckets[bucket], 1);
    orvane_add(&c->first_byte[kind].sum, usec);
}

void orvane_metrics_cmcd(OrvaneOutcome outcome, int starved, apr_int64_t buffer_ms)
{
    OrvaneCounters *c = orvane_counters;
    const int i = outcome;
    if (c == nullptr)
        return;
    orvane_add(&c->cmcd_requests[i], 1);
    if (starved)
        orvane_add(&c->cmcd_starved[i], 1);
    if (buffer_ms < 0)
        return;
    const apr_uint64_t ms = static_cast<apr_uint64_t>(buffer_ms);
    int bucket = 0;
    while (bucket < ORVANE_BUFFER_BOUNDS && ms > orvane_buffer_bounds[bucket])
        bucket++;
    orvane_add(&c->cmcd_buffer[i].buckets[bucket], 1);
    orvane_add(&c->cmcd_buffer[i].sum, ms);
}

void orvane_metrics_prefetch(apr_off_t bytes)
{
    if (orvane_counters == nullptr)
        return;
    orvane_add(&orvane_counters->prefetches, 1);
    orvane_add(&orvane_counters->prefetch_bytes, bytes > 0 ? static_cast<apr_uint64_t>(bytes) : 0);
}

void orvane_metrics_pass_through(int error)
{
    if (orvane_counters == nullptr)
        return;
    for (int i = 0; i < ORVANE_FULL_CAUSES; i++)
        if (orvane_full_causes[i].error == error)
            orvane_add(&orvane_counters->pass_through[i], 1);
}

/* Without the shared record, this process's own marks. */
static OrvaneCounters orvane_full_own;

int orvane_metrics_full(int error, apr_time_t now, apr_time_t every, apr_uint64_t *unsaid)
{
    OrvaneCounters *c = orvane_counters != nullptr ? orvane_counters : &orvane_full_own;
    const apr_uint64_t at = static_cast<apr_uint64_t>(now);
    __atomic_store_n(&c->full_error, static_cast<apr_uint64_t>(error), __ATOMIC_RELAXED);
    __atomic_store_n(&c->full_at, at, __ATOMIC_RELEASE);
    apr_uint64_t last = __atomic_load_n(&c->full_line_at, __ATOMIC_ACQUIRE);
    if ((last != 0 && at - last < static_cast<apr_uint64_t>(every)) ||
        !__atomic_compare_exchange_n(&c->full_line_at, &last, at, 0, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        __atomic_add_fetch(&c->full_unsaid, 1, __ATOMIC_RELAXED);
        return 0;
    }
    *unsaid = __atomic_exchange_n(&c->full_unsaid, 0, __ATOMIC_RELAXED);
    return 1;
}

int orvane_metrics_full_now(apr_time_t now, apr_time_t hold)
{
    OrvaneCounters *c = orvane_counters != nullptr ? orvane_counters : &orvane_full_own;
    const apr_uint64_t at = __atomic_load_n(&c->full_at, __ATOMIC_ACQUIRE);
    if (at == 0 || static_cast<apr_uint64_t>(now) - at >= static_cast<apr_uint64_t>(hold))
        return 0;
    return static_cast<int>(__atomic_load_n(&c->full_error, __ATOMIC_RELAXED));
}

void orvane_metrics_purge(apr_uint64_t files)
{
    if (orvane_counters == nullptr || files == 0)
        return;
    orvane_add(&orvane_counters->purges, 1);
    orvane_add(&orvane_counters->purged_files, files);
}

OrvaneOriginEnd orvane_metrics_fetch(FetchContext *ctx, const char *host, const char *target)
{
    OrvaneCounters *c = orvane_counters;
    if (c == nullptr)
        return orvane_fetch(ctx, host, target);
    apr_uint64_t *fills = orvane_own_slot != nullptr ? &orvane_own_slot->fills : &c->fills;
    orvane_add(fills, 1);
    OrvaneOriginEnd end = orvane_fetch(ctx, host, target);
    /* The relays write the body from the start of the fill file on (none
     * for a fetch into memory). */
    apr_os_file_t fd = -1;
    struct stat st;
    if (ctx->cache_file != nullptr && apr_os_file_get(&fd, ctx->cache_file) == APR_SUCCESS &&
        fd >= 0 && fstat(fd, &st) == 0)
        orvane_add(&c->origin_bytes, static_cast<apr_uint64_t>(st.st_size));
    orvane_add(&c->fetches[end], 1);
    orvane_add(&c->by_origin[ctx->backup != 0], 1);
    orvane_add(fills, static_cast<apr_uint64_t>(-1));
    return end;
}

void orvane_metrics_following(int change)
{
    if (orvane_counters == nullptr)
        return;
    orvane_add(orvane_own_slot != nullptr ? &orvane_own_slot->followers
                                          : &orvane_counters->followers,
               static_cast<apr_uint64_t>(change));
}

void orvane_metrics_refusal(int cause)
{
    if (orvane_counters != nullptr && cause >= 0 && cause < ORVANE_REFUSALS)
        orvane_add(&orvane_counters->token_refusals[cause], 1);
}
