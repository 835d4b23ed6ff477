/* Objects held in memory while the mirror cannot take them: one fetch per
 * object and process (the refused fill's own, adopted from the refusal on
 * with the bytes its file held, or one of its own on a fill thread), whose
 * bytes every client of the object in the process reads from its own offset
 * (the filler's own, its followers, requests that pass through), so that a
 * herd on a full mirror asks the origin once per process, not per client. The bytes held by
 * a process are bounded; an object past the bound, or a fetch that cannot
 * start, leaves its readers where they are, and each then asks the origin
 * for its rest itself; one the origin fails, fails them all as their own
 * fetch would have. The fetch never waits for a reader: a slow
 * client reads at its pace, one that goes away stops nobody. A whole object
 * stays for new readers a moment after its fetch, for the next request of
 * the process (a prefork child serves one at a time), then goes with its
 * last reader. */
#include "orvane_fill.h"
#include "orvane_metrics.h"

#include "http_protocol.h"
#include "apr_strings.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

APLOG_USE_MODULE(orvane);

/* The bytes a process holds at most, all objects together; and how long a
 * whole object takes new readers after its fetch, no staler than a fill's
 * follower gets it. */
static constexpr apr_size_t ORVANE_HELD_BOUND = 64 << 20;
static constexpr apr_time_t ORVANE_HELD_LINGER = apr_time_from_sec(1);

enum {
    ORVANE_HELD_FETCHING,
    ORVANE_HELD_WHOLE,
    ORVANE_HELD_FAILED, /* the origin's doing: its readers fail as the fetch did */
    ORVANE_HELD_OVER,   /* past the bound, or never ran: its readers ask for themselves */
};

struct OrvaneHeld {
    char *target;
    char *bytes;
    apr_size_t size, capacity; /* capacity is counted against the bound */
    OrvaneHeldHead head;
    int state;
    int users;       /* readers, and the fetch while it runs */
    apr_time_t done; /* when it became whole */
    pthread_cond_t grew;
    OrvaneHeld *next;
};

static struct {
    pthread_mutex_t lock;
    OrvaneHeld *all;
    apr_size_t bytes; /* the capacity of every held object */
} orvane_held = {PTHREAD_MUTEX_INITIALIZER, nullptr, 0};

/* With the lock held. */
static void orvane_held_free(OrvaneHeld *h)
{
    for (OrvaneHeld **at = &orvane_held.all; *at != nullptr; at = &(*at)->next)
        if (*at == h) {
            *at = h->next;
            break;
        }
    orvane_held.bytes -= h->capacity;
    pthread_cond_destroy(&h->grew);
    free(h->bytes);
    free(h->target);
    free(h);
}

/* Whether it takes new readers at now. */
static int orvane_held_open(const OrvaneHeld *h, apr_time_t now)
{
    return h->state == ORVANE_HELD_FETCHING ||
           (h->state == ORVANE_HELD_WHOLE && now - h->done < ORVANE_HELD_LINGER);
}

/* Objects nobody reads that take no new readers go; with the lock held. */
static void orvane_held_sweep(apr_time_t now)
{
    for (OrvaneHeld *h = orvane_held.all, *next; h != nullptr; h = next) {
        next = h->next;
        if (h->users == 0 && !orvane_held_open(h, now))
            orvane_held_free(h);
    }
}

/* Room for size bytes in all; with the lock held. 0 past the bound. */
static int orvane_held_grow(OrvaneHeld *h, apr_size_t size)
{
    if (size <= h->capacity)
        return 1;
    apr_size_t capacity = h->capacity > 0 ? h->capacity : 1 << 20;
    while (capacity < size)
        capacity *= 2;
    if (h->head.announced >= static_cast<apr_off_t>(size))
        capacity = static_cast<apr_size_t>(h->head.announced); /* all there will be */
    if (orvane_held.bytes - h->capacity + capacity > ORVANE_HELD_BOUND) {
        orvane_held_sweep(APR_INT64_MAX / 2); /* the lingering go first */
        if (orvane_held.bytes - h->capacity + capacity > ORVANE_HELD_BOUND)
            return 0;
    }
    char *bytes = static_cast<char *>(realloc(h->bytes, capacity));
    if (bytes == nullptr)
        return 0;
    orvane_held.bytes += capacity - h->capacity;
    h->bytes = bytes;
    h->capacity = capacity;
    return 1;
}

/* The origin's body into memory, on the fill thread. */
static int orvane_held_sink(FetchContext *ctx, const char *data, apr_size_t size)
{
    OrvaneHeld *h = static_cast<OrvaneHeld *>(ctx->sink_data);
    pthread_mutex_lock(&orvane_held.lock);
    if (h->size == 0) {
        h->head.status = ctx->status;
        h->head.announced = ctx->announced;
        apr_cpystrn(h->head.content_range, ctx->content_range, sizeof h->head.content_range);
    }
    const int room = ctx->status == HTTP_OK && orvane_held_grow(h, h->size + size);
    if (room) {
        memcpy(h->bytes + h->size, data, size);
        h->size += size;
    } else {
        h->state = ORVANE_HELD_OVER;
    }
    pthread_cond_broadcast(&h->grew);
    pthread_mutex_unlock(&orvane_held.lock);
    return room ? 0 : -1;
}

/* How the fetch ended, for its readers; with the lock held. */
static void orvane_held_ended(OrvaneHeld *h, const FetchContext *ctx, OrvaneOriginEnd end)
{
    h->head.status = ctx->status;
    h->head.announced = ctx->announced;
    apr_cpystrn(h->head.retry_after, ctx->retry_after, sizeof h->head.retry_after);
    h->head.end = end;
    h->head.error = ctx->error;
    if (end == ORVANE_ORIGIN_WHOLE && ctx->status == HTTP_OK) {
        h->state = ORVANE_HELD_WHOLE;
        h->done = apr_time_now();
    } else if (h->state == ORVANE_HELD_FETCHING) {
        h->state = ORVANE_HELD_FAILED;
    }
    pthread_cond_broadcast(&h->grew);
}

/* The fetch of the whole object, as the fill's run. */
static void orvane_held_run(OrvaneFill *fill)
{
    OrvaneHeld *h = static_cast<OrvaneHeld *>(fill->data);
    FetchContext ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.request = fill->request;
    ctx.capacity = ORVANE_BUFFER_SIZE;
    ctx.pool = fill->pool;
    ctx.buf = fill->buf;
    ctx.timeout = Orvane.timeout;
    ctx.timeout_by = "orvaneTimeout";
    ctx.announced = -1;
    ctx.sink = orvane_held_sink;
    ctx.sink_data = h;
    const OrvaneOriginEnd end = orvane_metrics_fetch(&ctx, Orvane.host, h->target);
    pthread_mutex_lock(&orvane_held.lock);
    orvane_held_ended(h, &ctx, end);
    pthread_mutex_unlock(&orvane_held.lock);
    fill->result = end == ORVANE_ORIGIN_WHOLE ? 0 : HTTP_NOT_FOUND;
}

void orvane_held_leave(OrvaneHeld *h)
{
    pthread_mutex_lock(&orvane_held.lock);
    if (--h->users == 0 && !orvane_held_open(h, apr_time_now()))
        orvane_held_free(h);
    pthread_mutex_unlock(&orvane_held.lock);
}

/* The fetch is over (or never ran: no thread could take it). */
static void orvane_held_told(void *data, int)
{
    OrvaneHeld *h = static_cast<OrvaneHeld *>(data);
    pthread_mutex_lock(&orvane_held.lock);
    if (h->state == ORVANE_HELD_FETCHING)
        h->state = ORVANE_HELD_OVER;
    pthread_cond_broadcast(&h->grew);
    pthread_mutex_unlock(&orvane_held.lock);
    orvane_held_leave(h);
}

/* The fetch of h on a fill thread, with a record and a stand-in request of
 * its own (its readers' requests may end first). 0 when it cannot start. */
static int orvane_held_start(request_rec *r, OrvaneHeld *h)
{
    apr_pool_t *pool = nullptr;
    if (apr_pool_create_unmanaged_ex(&pool, nullptr, nullptr) != APR_SUCCESS)
        return 0;
    request_rec *stand_in = static_cast<request_rec *>(apr_pcalloc(pool, sizeof(request_rec)));
    stand_in->pool = pool;
    stand_in->server = r->server;
    stand_in->filename = apr_pstrdup(pool, r->filename);
    OrvaneFill *fill = static_cast<OrvaneFill *>(apr_pcalloc(pool, sizeof(OrvaneFill)));
    fill->request = stand_in;
    fill->filename = stand_in->filename;
    fill->run = orvane_held_run;
    fill->told = orvane_held_told;
    fill->data = h;
    fill->own = pool;
    if (orvane_worker_start(fill))
        return 1;
    apr_pool_destroy(pool);
    return 0;
}

/* The held object of target that takes readers, or one that failed them;
 * null: none. With the lock held, the lingering swept first. */
static OrvaneHeld *orvane_held_find(const char *target, apr_time_t now)
{
    orvane_held_sweep(now);
    OrvaneHeld *h = orvane_held.all;
    /* A whole one past its moment keeps its readers: a new fetch begins. */
    while (h != nullptr && (strcmp(h->target, target) != 0 ||
                            (h->state == ORVANE_HELD_WHOLE && !orvane_held_open(h, now))))
        h = h->next;
    return h;
}

/* A new held object of target, fetching, with users; with the lock held. */
static OrvaneHeld *orvane_held_new(const char *target, int users)
{
    OrvaneHeld *h = static_cast<OrvaneHeld *>(calloc(1, sizeof(OrvaneHeld)));
    if (h == nullptr)
        return nullptr;
    h->target = strdup(target);
    h->head.announced = -1;
    h->users = users;
    pthread_cond_init(&h->grew, nullptr);
    h->next = orvane_held.all;
    orvane_held.all = h;
    if (h->target != nullptr)
        return h;
    orvane_held_free(h);
    return nullptr;
}

OrvaneHeld *orvane_held_join(request_rec *r, const char *target)
{
    const apr_time_t now = apr_time_now();
    pthread_mutex_lock(&orvane_held.lock);
    OrvaneHeld *h = orvane_held_find(target, now);
    /* One that failed keeps its readers; the others ask for themselves. */
    if (h != nullptr && orvane_held_open(h, now)) {
        h->users++;
    } else if (h != nullptr) {
        h = nullptr;
    } else if ((h = orvane_held_new(target, 2 /* this reader, the fetch */)) != nullptr &&
               !orvane_held_start(r, h)) {
        orvane_held_free(h);
        h = nullptr;
    }
    pthread_mutex_unlock(&orvane_held.lock);
    return h;
}

OrvaneHeld *orvane_held_adopt(FetchContext *ctx, const char *target, int fd)
{
    struct stat st;
    if (ctx->status != HTTP_OK || ctx->range != nullptr || ctx->query != nullptr ||
        fstat(fd, &st) != 0)
        return nullptr;
    const apr_size_t kept = static_cast<apr_size_t>(st.st_size);
    pthread_mutex_lock(&orvane_held.lock);
    OrvaneHeld *h = orvane_held_find(target, apr_time_now()) != nullptr
                        ? nullptr
                        : orvane_held_new(target, 1); /* the fetch */
    if (h != nullptr) {
        h->head.status = ctx->status;
        h->head.announced = ctx->announced;
        if (!orvane_held_grow(h, kept)) {
            orvane_held_free(h);
            h = nullptr;
        }
    }
    pthread_mutex_unlock(&orvane_held.lock);
    if (h == nullptr)
        return nullptr;
    /* Its readers wait for bytes past size, which only this thread moves. */
    const int read = kept == 0 || pread(fd, h->bytes, kept, 0) == static_cast<ssize_t>(kept);
    pthread_mutex_lock(&orvane_held.lock);
    if (read)
        h->size = kept;
    else
        h->state = ORVANE_HELD_OVER;
    pthread_cond_broadcast(&h->grew);
    pthread_mutex_unlock(&orvane_held.lock);
    if (!read) {
        orvane_held_leave(h);
        return nullptr;
    }
    ctx->sink = orvane_held_sink;
    ctx->sink_data = h;
    return h;
}

void orvane_held_end(OrvaneHeld *h, const FetchContext *ctx, OrvaneOriginEnd end)
{
    pthread_mutex_lock(&orvane_held.lock);
    orvane_held_ended(h, ctx, end);
    pthread_mutex_unlock(&orvane_held.lock);
    orvane_held_leave(h);
}

apr_ssize_t orvane_held_read(OrvaneHeld *h, apr_off_t at, char *buf, apr_size_t size,
                             OrvaneHeldHead *head)
{
    pthread_mutex_lock(&orvane_held.lock);
    while (h->state == ORVANE_HELD_FETCHING && static_cast<apr_off_t>(h->size) <= at)
        pthread_cond_wait(&h->grew, &orvane_held.lock);
    apr_ssize_t n = -1;
    if (static_cast<apr_off_t>(h->size) > at) {
        n = static_cast<apr_ssize_t>(h->size - static_cast<apr_size_t>(at));
        if (static_cast<apr_size_t>(n) > size)
            n = static_cast<apr_ssize_t>(size);
        memcpy(buf, h->bytes + at, static_cast<apr_size_t>(n));
    } else if (h->state == ORVANE_HELD_WHOLE) {
        n = 0;
    } else if (h->state == ORVANE_HELD_FAILED) {
        n = -2;
    }
    *head = h->head;
    pthread_mutex_unlock(&orvane_held.lock);
    return n;
}
