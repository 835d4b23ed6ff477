/* Followers: a fill file streamed to the client as it grows, woken by the
 * process's change notices on it (or polling without them), its body ended
 * by the fill's outcome. */
#include "orvane_body.h"

#include "http_protocol.h"
#include "http_core.h"
#include "http_request.h"
#include "util_filter.h"
#include "apr_strings.h"
#include "apr_portable.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

APLOG_USE_MODULE(orvane);

/* A follower without a change notice polls the fill file between these. */
static constexpr apr_interval_time_t ORVANE_WAIT_MIN = 1000;
static constexpr apr_interval_time_t ORVANE_WAIT_MAX = 16000;
/* With change notices: a fill that ends by its filler's death has no notice
 * after its lock is gone, so the follower looks again at least this often. */
static constexpr int ORVANE_WATCH_MS = 100;
/* A follower whose client has not taken what the core keeps looks at the
 * fill again at least this often. */
static constexpr int ORVANE_PENDING_MS = 10;
/* Looks at a whole fill whose last bytes cannot be read yet, about 10 s. */
static constexpr int ORVANE_STALLS_MAX = 100;

/* Change notices on the fill files this process's followers read: each
 * write of a filler and its close (which comes after it lets go of the
 * lock) wake them. Nothing else: every notice is delivered from inside the
 * filler's system call to each watch of the file, and a fill's mark,
 * attributes and rename tell a follower nothing while the lock is held.
 *
 * One instance serves the whole process and lives as long as it: closing
 * one waits for a kernel grace period, which on the request's thread held
 * back the end of the body the server was handed. The followers of one
 * fill in the process share one watch, so a filler's write is delivered
 * once per process, not once per follower. One waiting follower at a time
 * reads the instance for all; each watch counts the notices read for it,
 * and the others wait for the reader's word that the counts moved: a count
 * is checked and waited on under the lock, so no notice goes unseen by a
 * follower that waits. */
static constexpr int ORVANE_WATCHES = 256;

struct OrvaneWatch {
    int wd;           /* the instance's watch of one fill file */
    int followers;    /* 0: a free slot */
    unsigned notices; /* read for it so far */
};

static struct {
    pthread_mutex_t lock;
    pthread_cond_t read; /* the reader is done: counts may have moved */
    int fd;              /* the instance, -1 until a follower needs it */
    int reading;         /* a follower waits on the instance for all */
    OrvaneWatch watches[ORVANE_WATCHES];
} orvane_notices = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, -1, 0, {}};

/* Lets go of a follower's watch: with the request, once the body is handed
 * over. */
static apr_status_t orvane_unwatch(void *data)
{
    OrvaneWatch *w = static_cast<OrvaneWatch *>(data);
    pthread_mutex_lock(&orvane_notices.lock);
    if (--w->followers == 0)
        inotify_rm_watch(orvane_notices.fd, w->wd);
    pthread_mutex_unlock(&orvane_notices.lock);
    return APR_SUCCESS;
}

/* The watch on the fill file open as fd, shared with the process's other
 * followers of it and let go of with the request. Null when the system
 * has none to spare; the follower then polls. */
static OrvaneWatch *orvane_watch(request_rec *r, int fd)
{
    const OrvaneFdPath path = orvane_fd_path(fd);
    OrvaneWatch *w = nullptr;
    pthread_mutex_lock(&orvane_notices.lock);
    if (orvane_notices.fd < 0)
        orvane_notices.fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const int wd = orvane_notices.fd < 0 ? -1
                                         : inotify_add_watch(orvane_notices.fd, path.text,
                                                             IN_MODIFY | IN_CLOSE_WRITE);
    OrvaneWatch *free_slot = nullptr;
    for (int i = 0; wd >= 0 && i < ORVANE_WATCHES && w == nullptr; i++) {
        OrvaneWatch *slot = &orvane_notices.watches[i];
        if (slot->followers > 0 && slot->wd == wd)
            w = slot;
        else if (slot->followers == 0 && free_slot == nullptr)
            free_slot = slot;
    }
    if (w == nullptr && free_slot != nullptr) {
        w = free_slot;
        *w = {wd, 0, 0};
    }
    if (w != nullptr)
        w->followers++;
    else if (wd >= 0)
        inotify_rm_watch(orvane_notices.fd, wd);
    pthread_mutex_unlock(&orvane_notices.lock);
    if (w != nullptr)
        apr_pool_cleanup_register(r->pool, w, orvane_unwatch, apr_pool_cleanup_null);
    return w;
}

/* The notices read for a watch so far: taken before a look at the fill. */
static unsigned orvane_seen(const OrvaneWatch *w)
{
    return w != nullptr ? __atomic_load_n(&w->notices, __ATOMIC_ACQUIRE) : 0;
}

/* Reads the notices waiting on the instance, counting each for its watch;
 * with the lock held. */
static void orvane_read_notices(void)
{
    alignas(struct inotify_event) char events[4096];
    ssize_t n;
    while ((n = read(orvane_notices.fd, events, sizeof events)) > 0) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const struct inotify_event *e = reinterpret_cast<struct inotify_event *>(events + at);
            /* Notices lost to a full queue may have been for any watch. */
            const int all = (e->mask & IN_Q_OVERFLOW) != 0;
            for (int i = 0; i < ORVANE_WATCHES; i++) {
                OrvaneWatch *slot = &orvane_notices.watches[i];
                if (slot->followers > 0 && (all || slot->wd == e->wd)) {
                    __atomic_add_fetch(&slot->notices, 1, __ATOMIC_RELEASE);
                    if (!all)
                        break;
                }
            }
            at += sizeof(struct inotify_event) + e->len;
        }
    }
}

/* Waits for the fill to change since the look that began with `seen`, or
 * for the client to take more of what the core keeps for it (client: its
 * socket, -1 when nothing waits there); 1 in the second case. A follower
 * whose client has not taken what the core keeps waits for the client and
 * looks at the fill again at least every ORVANE_PENDING_MS. */
static int orvane_wait(const OrvaneWatch *w, unsigned seen, apr_interval_time_t *wait, int client)
{
    if (w == nullptr || client >= 0) {
        struct pollfd p = {client, POLLOUT, 0};
        int timeout = ORVANE_PENDING_MS;
        if (w == nullptr) {
            timeout = static_cast<int>(*wait / 1000);
            *wait = *wait * 2 > ORVANE_WAIT_MAX ? ORVANE_WAIT_MAX : *wait * 2;
        }
        return poll(&p, 1, timeout) > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
    }
    pthread_mutex_lock(&orvane_notices.lock);
    if (orvane_seen(w) == seen && !orvane_notices.reading) {
        orvane_notices.reading = 1;
        pthread_mutex_unlock(&orvane_notices.lock);
        struct pollfd p = {orvane_notices.fd, POLLIN, 0};
        const int ready = poll(&p, 1, ORVANE_WATCH_MS);
        pthread_mutex_lock(&orvane_notices.lock);
        if (ready > 0)
            orvane_read_notices();
        orvane_notices.reading = 0;
        pthread_cond_broadcast(&orvane_notices.read);
    } else if (orvane_seen(w) == seen) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += ORVANE_WATCH_MS * 1000000L;
        until.tv_sec += until.tv_nsec / 1000000000L;
        until.tv_nsec %= 1000000000L;
        pthread_cond_timedwait(&orvane_notices.read, &orvane_notices.lock, &until);
    }
    pthread_mutex_unlock(&orvane_notices.lock);
    return 0;
}

/* The head of a follower's body, as its first bytes come: its length is
 * known once the fill is whole, and matters only to a client without
 * chunks. 1 when the request asks for the head only, which then goes out
 * while the fill goes on for those who follow. */
static int orvane_follow_head(request_rec *r, OrvaneBody *body, apr_file_t *file, int fd,
                              const struct stat *st, int whole, const OrvaneFollow *follow)
{
    orvane_head(r, fd, st, whole);
    const apr_off_t length = whole                                ? st->st_size
                             : r->proto_num != HTTP_VERSION(1, 1) ? orvane_fill_length(fd)
                                                                  : -1;
    orvane_body_start(body, r, file, 0, length);
    body->copy = !follow->marked;
    if (!r->header_only)
        return 0;
    orvane_pass(r, nullptr, 0, nullptr);
    return 1;
}

/* A fill that failed under its follower. Nothing sent: the caller decides
 * (HTTP_NOT_FOUND). Otherwise the followers end like the filler's own
 * client, and do not each try the origin again. */
static int orvane_follow_failed(OrvaneBody *body, int own, int fd, const OrvaneFollow *follow)
{
    request_rec *r = body->request;
    /* Unless the mirror refused the bytes: the origin is there, and each
     * client gets the rest from it. So does a follower that cannot read why
     * (a mirror without attributes) its filler ended the fill, while the
     * object is not in place; one whose filler died is cut, and the next
     * claim takes the fill over. */
    OrvaneFailure failure;
    if (own && follow->failure != nullptr)
        failure = *follow->failure;
    else
        orvane_fill_failure(fd, &failure);
    apr_finfo_t there;
    if (body->sent > 0 && failure.end == ORVANE_FAILURE_FULL)
        return orvane_through_rest(r, body->sent, body->framed, failure.status);
    if (body->sent > 0 && !own && failure.end == ORVANE_FAILURE_UNKNOWN &&
        !orvane_fill_left(fd, follow->fill_name) &&
        !orvane_present_by_name(r->filename, &there, r->pool))
        return orvane_through_rest(r, body->sent, body->framed, orvane_full_now());
    if (body->sent == 0)
        return HTTP_NOT_FOUND;
    if (!own)
        orvane_failure(r, "incomplete object", r->filename, 01007, nullptr,
                       apr_psprintf(r->pool,
                                    "its fill failed after %" APR_OFF_T_FMT " bytes were sent",
                                    body->sent));
    return orvane_body_cut(body);
}

int orvane_stream_fill(request_rec *r, int fd, OrvaneFollow *follow)
{
    const int own = follow->outcome != nullptr;
    apr_file_t *file = orvane_file_put(r, fd);
    const OrvaneWatch *watch = orvane_watch(r, fd);
    OrvaneBody body = {};
    apr_interval_time_t wait = ORVANE_WAIT_MIN;
    int stalls = 0;
    int result;
    for (;;) {
        /* The notices first, then the state: the size read after it is
         * final once the fill has ended. */
        const unsigned seen = orvane_seen(watch);
        int state = orvane_fill_state(fd, follow);
        struct stat st;
        if (fstat(fd, &st) != 0) {
            state = ORVANE_FILL_FAILED;
        } else if (st.st_size > body.sent) {
            if (!body.started &&
                orvane_follow_head(r, &body, file, fd, &st, state == ORVANE_FILL_WHOLE, follow)) {
                result = OK;
                break;
            }
            if (state == ORVANE_FILL_WHOLE && orvane_body_checked(&body) && !body.copy) {
                result = orvane_body_copies(&body, st.st_size);
                break;
            }
            if (state == ORVANE_FILL_WHOLE && !body.copy) {
                result = orvane_body_rest(&body, st.st_size) == 0 ? OK : orvane_body_cut(&body);
                break;
            }
            const apr_off_t before = body.sent;
            if (orvane_body_block(&body, orvane_block_size(st.st_size - body.sent)) != 0) {
                result = orvane_body_cut(&body);
                break;
            }
            if (body.sent > before) {
                stalls = 0;
                continue;
            }
            /* Announced but not readable yet: look again while the fill may
             * still deliver it, for a bounded while once it says it is whole. */
            if (state == ORVANE_FILL_FILLING ||
                (state == ORVANE_FILL_WHOLE && ++stalls < ORVANE_STALLS_MAX)) {
                orvane_wait(watch, seen, &wait, -1);
                continue;
            }
            state = ORVANE_FILL_FAILED;
        }
        if (state == ORVANE_FILL_WHOLE) {
            if (!body.started) {
                orvane_head(r, fd, &st, 1);
                orvane_body_start(&body, r, file, 0, 0);
            }
            result = r->header_only ? OK : orvane_body_end(&body);
            break;
        }
        if (state == ORVANE_FILL_FAILED) {
            result = orvane_follow_failed(&body, own, fd, follow);
            break;
        }
        /* The client may take more of what the core keeps: it has to be
         * given the chance, as nothing else writes while this thread waits. */
        if (orvane_wait(watch, seen, &wait, orvane_pending(r)) && orvane_push(r) != 0) {
            orvane_sent_failure(r, "failure not 0 bytes", body.sent);
            body.broken = 1;
            result = orvane_body_cut(&body);
            break;
        }
    }
    return result;
}
