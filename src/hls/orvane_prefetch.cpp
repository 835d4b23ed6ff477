/* Prefetch: when a playlist refresh brings new bytes, the newest objects
 * the playlist names (orvanePrefetch of them, in playlist order) that the
 * mirror lacks and no fill works on are filled at once, without a client,
 * so that the first player to ask for a new segment finds it whole or
 * follows its fill. A prefetch is an ordinary fill (orvane_fill_detached):
 * the same fill file, followed by every request meanwhile, committed or
 * removed as any other; its failure changes nothing for anybody. The
 * refresh that names them is committed once they are claimed, not once they
 * are whole: its players learn of a new segment when its fill runs and
 * follow it (holding the refresh until they were whole made the playlist
 * later and the segment's last byte no sooner: bench/README.md,
 * "Prefetch").
 *
 * Bounds, server-wide (every child process): at most orvanePrefetchFills
 * prefetch fills in flight, a name whose last prefetch failed is not tried
 * again within the TTL, and nothing is prefetched within the TTL after a
 * fetch that met an origin error. These live in one shared page made by
 * the parent at start-up and kept across restarts, under a robust
 * process-shared lock held for a few loads and stores only: a slot holds
 * the process that fills, so the slots of a child that died are taken
 * back. */
#include "orvane_hls.h"
#include "orvane_metrics.h"

#include "http_config.h"
#include "apr_hash.h"
#include "apr_lib.h"
#include "apr_strings.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

APLOG_USE_MODULE(orvane);

/* The names whose prefetch failed, newest over oldest. */
static constexpr int ORVANE_PREFETCH_FAILED = 256;
/* A playlist longer than this is not read ahead. */
static constexpr apr_off_t ORVANE_PREFETCH_PLAYLIST_MAX = 16 << 20;

struct OrvanePrefetchFailure {
    uint64_t name; /* hash of the mirror file's name */
    apr_time_t at;
};

struct OrvanePrefetchShared {
    pthread_mutex_t lock;
    apr_time_t origin_failed; /* the last fetch that met an origin error */
    int next_failure;
    OrvanePrefetchFailure failed[ORVANE_PREFETCH_FAILED];
    int bound; /* orvanePrefetchFills of the newest generation */
    int slots; /* the slots that follow the record */
};

static OrvanePrefetchShared *orvane_prefetch_shared;

static pid_t *orvane_prefetch_slots(OrvanePrefetchShared *shared)
{
    return reinterpret_cast<pid_t *>(shared + 1);
}

static int orvane_prefetch_lock(OrvanePrefetchShared *shared)
{
    int rc = pthread_mutex_lock(&shared->lock);
    if (rc == EOWNERDEAD) {
        /* A holder died between its loads and stores: they stand. */
        pthread_mutex_consistent(&shared->lock);
        rc = 0;
    }
    return rc == 0;
}

/* How long a failure holds: the playlist's TTL, at least a second. */
static apr_interval_time_t orvane_prefetch_window(void)
{
    const apr_interval_time_t ttl = orvane_ttl(nullptr);
    return ttl > apr_time_from_sec(1) ? ttl : apr_time_from_sec(1);
}

static uint64_t orvane_name_hash(const char *name)
{
    uint64_t h = 14695981039346656037ull; /* FNV-1a */
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; p++)
        h = (h ^ *p) * 1099511628211ull;
    return h;
}

static size_t orvane_prefetch_size(int slots)
{
    return sizeof(OrvanePrefetchShared) + static_cast<size_t>(slots) * sizeof(pid_t);
}

/* A page of that many slots, with the robust process-shared lock; null
 * when there is no shared memory. */
static OrvanePrefetchShared *orvane_prefetch_map(int slots)
{
    const size_t size = orvane_prefetch_size(slots);
    void *page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return nullptr;
    OrvanePrefetchShared *shared = static_cast<OrvanePrefetchShared *>(page);
    memset(shared, 0, size);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&shared->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    shared->slots = slots;
    return shared;
}

static const char ORVANE_PREFETCH_KEY[] = "orvane-prefetch";

/* What outlives the module's unloading on a restart: the page. */
struct OrvanePrefetchRetained {
    OrvanePrefetchShared *shared;
};

/* The shared page, made by the parent once it has read the configuration,
 * before it starts children, which inherit it. It is kept in the server's
 * retained data: the children of every generation share it, so that the
 * old children's prefetch fills still running after a graceful restart
 * count against the bound of the new ones (and the failures they met
 * hold for them). A bound raised past the page's slots takes a larger page,
 * with the old page's slots and failures: an old child's slot counts until
 * that child is gone. */
static int orvane_prefetch_post_config(apr_pool_t *, apr_pool_t *, apr_pool_t *, server_rec *s)
{
    const int bound = Orvane.prefetch_fills > 0 ? Orvane.prefetch_fills : 0;
    OrvanePrefetchRetained *kept =
        static_cast<OrvanePrefetchRetained *>(ap_retained_data_get(ORVANE_PREFETCH_KEY));
    if (kept == nullptr)
        kept = static_cast<OrvanePrefetchRetained *>(
            ap_retained_data_create(ORVANE_PREFETCH_KEY, sizeof(OrvanePrefetchRetained)));
    OrvanePrefetchShared *shared = kept->shared;
    if (shared == nullptr || shared->slots < bound) {
        OrvanePrefetchShared *page = orvane_prefetch_map(bound);
        if (page == nullptr) {
            ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, s, "%s %s", "cannot prefetch",
                         "no shared memory");
            if (shared == nullptr)
                return OK;
        } else {
            if (shared != nullptr && orvane_prefetch_lock(shared)) {
                page->origin_failed = shared->origin_failed;
                page->next_failure = shared->next_failure;
                memcpy(page->failed, shared->failed, sizeof page->failed);
                memcpy(orvane_prefetch_slots(page), orvane_prefetch_slots(shared),
                       static_cast<size_t>(shared->slots) * sizeof(pid_t));
                pthread_mutex_unlock(&shared->lock);
                /* The old children keep their own mapping of it. */
                munmap(shared, orvane_prefetch_size(shared->slots));
            }
            shared = page;
            kept->shared = page;
        }
    }
    if (orvane_prefetch_lock(shared)) {
        shared->bound = bound < shared->slots ? bound : shared->slots;
        pthread_mutex_unlock(&shared->lock);
    }
    orvane_prefetch_shared = shared;
    return OK;
}

static void orvane_prefetch_fetched(OrvaneOriginEnd end, int status)
{
    OrvanePrefetchShared *shared = orvane_prefetch_shared;
    /* An origin that answers that it has no such object is no error. */
    if (shared == nullptr || end == ORVANE_ORIGIN_WHOLE ||
        (end == ORVANE_ORIGIN_STATUS && status < 500))
        return;
    if (orvane_prefetch_lock(shared)) {
        shared->origin_failed = apr_time_now();
        pthread_mutex_unlock(&shared->lock);
    }
}

/* A slot for one prefetch fill, or -1 when the bound's worth are in
 * flight, whichever generation's children run them. */
static int orvane_prefetch_take(OrvanePrefetchShared *shared)
{
    if (!orvane_prefetch_lock(shared))
        return -1;
    pid_t *slot = orvane_prefetch_slots(shared);
    int found = -1, busy = 0;
    for (int i = 0; i < shared->slots; i++) {
        /* A child that died holds its slots still: they are taken back. */
        if (slot[i] != 0 && kill(slot[i], 0) != 0 && errno == ESRCH)
            slot[i] = 0;
        if (slot[i] != 0)
            busy++;
        else if (found < 0)
            found = i;
    }
    if (busy >= shared->bound)
        found = -1;
    if (found >= 0)
        slot[found] = getpid();
    pthread_mutex_unlock(&shared->lock);
    return found;
}

/* Gives the slot back; a failed prefetch also leaves its name. */
static void orvane_prefetch_give(OrvanePrefetchShared *shared, int slot, uint64_t name, int failed)
{
    if (!orvane_prefetch_lock(shared))
        return;
    orvane_prefetch_slots(shared)[slot] = 0;
    if (failed) {
        shared->failed[shared->next_failure] = {name, apr_time_now()};
        shared->next_failure = (shared->next_failure + 1) % ORVANE_PREFETCH_FAILED;
    }
    pthread_mutex_unlock(&shared->lock);
}

/* Whether a prefetch may start now, and of this name. */
static int orvane_prefetch_allowed(OrvanePrefetchShared *shared, uint64_t name, int *paused)
{
    if (!orvane_prefetch_lock(shared))
        return 0;
    const apr_time_t since = apr_time_now() - orvane_prefetch_window();
    *paused = shared->origin_failed > since;
    int allowed = !*paused;
    for (int i = 0; i < ORVANE_PREFETCH_FAILED && allowed; i++)
        if (shared->failed[i].name == name && shared->failed[i].at > since)
            allowed = 0;
    pthread_mutex_unlock(&shared->lock);
    return allowed;
}

/* One prefetch in flight, from its claim to its end. */
struct OrvanePrefetch {
    server_rec *server;
    int slot;
    uint64_t name;
    char filename[1]; /* the mirror file, allocated with the record */
};

static void orvane_prefetch_ended(void *data, int result)
{
    OrvanePrefetch *p = static_cast<OrvanePrefetch *>(data);
    /* The slot and the failure first: what the line tells holds from then. */
    if (orvane_prefetch_shared != nullptr)
        orvane_prefetch_give(orvane_prefetch_shared, p->slot, p->name, result != 0);
    struct stat st;
    orvane_metrics_prefetch(result == 0 && stat(p->filename, &st) == 0 ? st.st_size : 0);
    if (result != 0)
        ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, p->server, "%s %s", "PREFETCH failed",
                     p->filename);
    else if (Orvane.debug != 0)
        ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, p->server, "%s %s", "PREFETCH", p->filename);
    free(p);
}

/* Whether a relative URI's path, decoded and with its dot segments gone,
 * stays in the folder: the mirror file it names below orvanePath, or null.
 * folder: the playlist's folder as a target, with its slash. */
static const char *orvane_prefetch_resolve(apr_pool_t *pool, const char *folder, const char *uri)
{
    /* No scheme (a colon in the first segment), no other host. */
    const char *colon = strchr(uri, ':');
    const char *slash = strchr(uri, '/');
    if ((colon != nullptr && (slash == nullptr || colon < slash)) || strncmp(uri, "//", 2) == 0)
        return nullptr;
    /* The query and fragment are not the object's: the module passes none. */
    const size_t length = strcspn(uri, "?#");
    if (length == 0 || uri[length - 1] == '/')
        return nullptr;
    const char *joined = uri[0] == '/'
                             ? apr_pstrndup(pool, uri, length)
                             : apr_pstrcat(pool, folder, apr_pstrndup(pool, uri, length), nullptr);
    /* Decoded as the server decodes a request's path: no encoded slash or
     * NUL, no broken escape. */
    char *path = apr_pstrdup(pool, joined);
    char *to = path;
    for (const char *p = joined; *p != '\0'; p++) {
        if (*p != '%') {
            *to++ = *p;
            continue;
        }
        if (!apr_isxdigit(p[1]) || !apr_isxdigit(p[2]))
            return nullptr;
        const char digits[3] = {p[1], p[2], '\0'};
        const char byte = static_cast<char>(strtol(digits, nullptr, 16));
        if (byte == '/' || byte == '\0')
            return nullptr;
        *to++ = byte;
        p += 2;
    }
    *to = '\0';
    /* Dot segments as the server removes them; one that climbs above the
     * top of the mirror names nothing. */
    char *out = static_cast<char *>(apr_palloc(pool, strlen(path) + 2));
    size_t used = 0;
    for (char *segment = path; *segment != '\0';) {
        char *end = strchr(segment, '/');
        const size_t n = end != nullptr ? static_cast<size_t>(end - segment) : strlen(segment);
        if (n == 2 && strncmp(segment, "..", 2) == 0) {
            if (used == 0)
                return nullptr;
            while (used > 0 && out[used - 1] != '/')
                used--;
            if (used > 0)
                used--; /* the slash before the segment removed */
        } else if (n > 0 && !(n == 1 && segment[0] == '.')) {
            out[used++] = '/';
            memcpy(out + used, segment, n);
            used += n;
        }
        segment += n + (end != nullptr);
    }
    out[used] = '\0';
    const size_t inside = strlen(folder);
    if (used <= inside || strncmp(out, folder, inside) != 0)
        return nullptr;
    return apr_pstrcat(pool, apr_pstrndup(pool, Orvane.path, orvane_root_length()), out, nullptr);
}

/* Whether the mirror file is an object fetched once (a segment's role):
 * playlists are refreshed by their players, documents never fetched. */
static int orvane_prefetch_role(const char *filename)
{
    const int role = orvane_role_of(Orvane.extensions, orvane_extension(filename));
    return role >= 0 && orvane_roles[role].serve == ORVANE_SERVE_FILL && !orvane_roles[role].by_age;
}

/* Reads the whole playlist from fd into the pool; null when it cannot. */
static const char *orvane_prefetch_read(apr_pool_t *pool, int fd, size_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size > ORVANE_PREFETCH_PLAYLIST_MAX)
        return nullptr;
    char *text = static_cast<char *>(apr_palloc(pool, static_cast<apr_size_t>(st.st_size) + 1));
    size_t have = 0;
    while (have < static_cast<size_t>(st.st_size)) {
        ssize_t n = pread(fd, text + have, static_cast<size_t>(st.st_size) - have,
                          static_cast<off_t>(have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
    }
    *size = have;
    return text;
}

/* Which of the objects to read ahead: the newest orvanePrefetch of those
 * that are not maps (segments, parts, hints), each name once, and the map
 * in force for each of them; chosen[i] says which, in playlist order. The
 * names taken are kept in a table: a playlist that repeats a name costs its
 * length, not its square. */
static void orvane_prefetch_choose(apr_pool_t *pool, const char *const *names,
                                   const OrvaneNamed *named, int count, int *chosen)
{
    apr_hash_t *taken = apr_hash_make(pool);
    int picked = 0;
    for (int i = count - 1; i >= 0 && picked < Orvane.prefetch; i--) {
        if (names[i] == nullptr || named[i].kind == ORVANE_NAMED_MAP ||
            apr_hash_get(taken, names[i], APR_HASH_KEY_STRING) != nullptr)
            continue;
        apr_hash_set(taken, names[i], APR_HASH_KEY_STRING, names[i]);
        chosen[i] = 1;
        picked++;
    }
    int map = -1;
    for (int i = 0; i < count; i++) {
        if (named[i].kind == ORVANE_NAMED_MAP)
            map = names[i] != nullptr ? i : -1;
        else if (chosen[i] && map >= 0)
            chosen[map] = 1;
    }
}

/* The line of a prefetch that could not be queued, with its cause. */
static void orvane_prefetch_unqueued(server_rec *s, const char *filename, OrvaneDetached why)
{
    char text[200], cause[256];
    const char *error = why == ORVANE_DETACHED_NO_FILE ? strerror_r(errno, text, sizeof text) : "";
    apr_snprintf(cause, sizeof cause, "%s%s",
                 why == ORVANE_DETACHED_NO_POOL   ? "no memory for its record"
                 : why == ORVANE_DETACHED_NO_NAME ? "no fill name for it"
                 : why == ORVANE_DETACHED_NO_FILE ? "its fill file cannot be made: "
                                                  : "no fill thread to spare",
                 error);
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, s, "%s %s " ORVANE_LOGNO(01011) "not queued: %s",
                 "PREFETCH failed", filename, cause);
}

/* Queues the fill of filename on the slot taken for it, named name in the
 * memory of failures; the slot is given back when no fill was queued. 0
 * when no memory could be had: the caller queues nothing more. */
static int orvane_prefetch_start(server_rec *s, OrvanePrefetchShared *shared, int slot,
                                 uint64_t name, const char *filename)
{
    const size_t length = strlen(filename);
    OrvanePrefetch *p = static_cast<OrvanePrefetch *>(malloc(sizeof(OrvanePrefetch) + length));
    if (p == nullptr) {
        orvane_prefetch_give(shared, slot, name, 0);
        return 0;
    }
    p->server = s;
    p->slot = slot;
    p->name = name;
    memcpy(p->filename, filename, length + 1);
    const OrvaneDetached detached = orvane_fill_detached(
        s, p->filename, orvane_ll_parts(p->filename), orvane_prefetch_ended, p);
    if (detached != ORVANE_DETACHED_QUEUED) {
        /* In place since, or another fill works on it: nothing to say;
         * anything else is a prefetch that failed before its fetch. */
        if (detached != ORVANE_DETACHED_IN_PLACE && detached != ORVANE_DETACHED_FILLING)
            orvane_prefetch_unqueued(s, p->filename, detached);
        orvane_prefetch_give(shared, slot, name, 0);
        free(p);
    }
    return 1;
}

static void orvane_prefetch_playlist(server_rec *s, const char *filename, int fd)
{
    OrvanePrefetchShared *shared = orvane_prefetch_shared;
    apr_pool_t *pool = nullptr;
    if (shared == nullptr || Orvane.prefetch <= 0 || Orvane.prefetch_fills <= 0 ||
        apr_pool_create_unmanaged_ex(&pool, nullptr, nullptr) != APR_SUCCESS) {
        close(fd);
        return;
    }
    size_t size = 0;
    const char *text = orvane_prefetch_read(pool, fd, &size);
    close(fd);
    OrvaneNamed *named = nullptr;
    int ended = 0;
    const int count = text != nullptr ? orvane_playlist_names(pool, text, size, &named, &ended) : 0;

    /* The playlist's folder, as the origin's target space names it. */
    const char *target = filename + orvane_root_length();
    const char *last = strrchr(target, '/');
    const char *folder = last != nullptr ? apr_pstrndup(pool, target, last - target + 1) : "/";
    const char **names =
        static_cast<const char **>(apr_pcalloc(pool, (count > 0 ? count : 1) * sizeof(char *)));
    int *chosen = static_cast<int *>(apr_pcalloc(pool, (count > 0 ? count : 1) * sizeof(int)));
    for (int i = 0; i < count; i++) {
        names[i] = orvane_prefetch_resolve(pool, folder, named[i].uri);
        if (names[i] != nullptr && !orvane_prefetch_role(names[i]))
            names[i] = nullptr;
    }
    orvane_prefetch_choose(pool, names, named, count, chosen);

    /* A map may be in force for segments of several stretches. */
    apr_hash_t *started = apr_hash_make(pool);
    for (int i = 0; i < count; i++) {
        if (!chosen[i])
            continue;
        const int later = apr_hash_get(started, names[i], APR_HASH_KEY_STRING) != nullptr;
        apr_hash_set(started, names[i], APR_HASH_KEY_STRING, names[i]);
        struct stat st;
        if (later || stat(names[i], &st) == 0)
            continue; /* named twice, or in the mirror (a folder there is no object either) */
        const uint64_t name = orvane_name_hash(names[i]);
        int paused = 0;
        if (!orvane_prefetch_allowed(shared, name, &paused)) {
            if (paused)
                break;
            continue;
        }
        const int slot = orvane_prefetch_take(shared);
        if (slot < 0) {
            if (Orvane.debug > 1)
                ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, s, "%s %s", "PREFETCH waits for a fill",
                             names[i]);
            break; /* the rest wait for the next refresh, or for a request */
        }
        if (!orvane_prefetch_start(s, shared, slot, name, names[i]))
            break;
    }
    apr_pool_destroy(pool);
}

void orvane_prefetch_register(void)
{
    ap_hook_post_config(orvane_prefetch_post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
    orvane_fill_hooks.fetched = orvane_prefetch_fetched;
    orvane_fill_hooks.playlist = orvane_prefetch_playlist;
}

/* The next object a player names (CMCD's nor) on a segment's request, under
 * the same bounds as a playlist's prefetch: relative to the segment, in the
 * same folder, of a segment's role, missing from the mirror and filled by
 * nobody; counted and logged as a prefetch. For VOD and DVR viewers, whom
 * no refresh reads ahead for. */
void orvane_prefetch_next(server_rec *s, const char *filename, const char *uri)
{
    OrvanePrefetchShared *shared = orvane_prefetch_shared;
    apr_pool_t *pool = nullptr;
    if (shared == nullptr || Orvane.prefetch_fills <= 0 || uri[0] == '/' ||
        apr_pool_create_unmanaged_ex(&pool, nullptr, nullptr) != APR_SUCCESS)
        return;
    const char *target = filename + orvane_root_length();
    const char *last = strrchr(target, '/');
    const char *folder = last != nullptr ? apr_pstrndup(pool, target, last - target + 1) : "/";
    const char *next = orvane_prefetch_resolve(pool, folder, uri);
    struct stat st;
    int paused = 0;
    uint64_t name = 0;
    int slot = -1;
    /* The folder's own objects only, not those of a folder below it. */
    if (next == nullptr || strchr(next + orvane_root_length() + strlen(folder), '/') != nullptr ||
        strcmp(next, filename) == 0 || !orvane_prefetch_role(next) || stat(next, &st) == 0 ||
        !orvane_prefetch_allowed(shared, name = orvane_name_hash(next), &paused) ||
        (slot = orvane_prefetch_take(shared)) < 0) {
        apr_pool_destroy(pool);
        return;
    }
    orvane_prefetch_start(s, shared, slot, name, next);
    apr_pool_destroy(pool);
}
