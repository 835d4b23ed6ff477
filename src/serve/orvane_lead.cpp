/* A request's way once it has claimed an object: it leads the fill it
 * created (the fill runs on a fill thread while the request follows it like
 * any other) or follows another's; a failed fill is answered by its
 * failure, or a playlist's with its stale copy. */
#include "orvane_serve.h"
#include "orvane_metrics.h"

#include "http_protocol.h"
#include "apr_strings.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

APLOG_USE_MODULE(orvane);

/* Stale playlists: a refresh that failed is answered with the mirrored copy
 * while that copy is younger than orvaneTtl plus orvaneStale seconds. The
 * copy keeps its age, so the next request after it tries the origin again. */
static int orvane_stale_answer(const char *filename, request_rec *r, const OrvaneFailure *failure)
{
    if (Orvane.stale <= 0)
        return orvane_failure_answer(r, failure);
    apr_finfo_t finfo;
    if (apr_stat(&finfo, filename, APR_FINFO_TYPE | APR_FINFO_MTIME, r->pool) != APR_SUCCESS ||
        finfo.filetype != APR_REG)
        return orvane_failure_answer(r, failure);
    apr_int64_t age = static_cast<apr_int64_t>(apr_time_now()) / 1000000 -
                      static_cast<apr_int64_t>(finfo.mtime) / 1000000;
    if (age >= apr_time_sec(orvane_ttl(nullptr)) + Orvane.stale)
        return orvane_failure_answer(r, failure);
    orvane_log(r, "serving stale", filename);
    orvane_answer_served(r, ORVANE_OUTCOME_STALE);
    return hls_cached_object(filename, r);
}

/* The request holds the lock on a new, empty fill file: start the fill and
 * follow it like any other request, so a slow client never slows the origin
 * read. Whatever the client does, the fill runs to its end before return.
 * whole: answer only once the fill is complete, and a failed one with the
 * stale copy (a playlist with a stale bound). */
int orvane_lead(const OrvaneTarget *t, OrvaneFillFile *file)
{
    request_rec *r = t->request;
    const char *fill_name = file->fill_name;
    const int fd = file->fd;
    orvane_answer_served(r, ORVANE_OUTCOME_MISS);
    OrvaneFill *fill = static_cast<OrvaneFill *>(apr_pcalloc(r->pool, sizeof(OrvaneFill)));
    fill->request = orvane_log_request(r);
    fill->filename = t->filename;
    fill->origin = t->origin;
    fill->key = t->key;
    fill->file = file;
    fill->by_age = t->by_age;
    fill->failure = {ORVANE_FAILURE_UNKNOWN, 0, ""};

    int follow_fd = t->whole ? -1 : orvane_reader(fd);
    const int marked = orvane_fill_marked(fd);
    int threaded = follow_fd >= 0 && orvane_worker_start(fill);

    int result;
    if (threaded) {
        OrvaneFollow follow = {fill_name, marked, &fill->outcome, &fill->failure};
        result = orvane_stream_fill(r, follow_fd, &follow);
        orvane_worker_wait(fill);
        if (fill->untaken) {
            /* The thread could not take it: nothing was written yet. */
            follow_fd = -1;
            threaded = 0;
        } else if (result == HTTP_NOT_FOUND) {
            result = fill->result == 0 ? fill->result
                     : fill->failure.end == ORVANE_FAILURE_FULL
                         ? orvane_through(t, fill->failure.status)
                         : orvane_failure_answer(r, &fill->failure);
        }
    }
    if (!threaded) {
        /* A range, a playlist with a stale bound, or no thread to spare:
         * fill first, then deliver the committed object. */
        if (follow_fd >= 0)
            close(follow_fd);
        orvane_fill_here(fill);
        if (fill->result == 0)
            result = hls_cached_object(t->filename, r);
        else if (fill->failure.end == ORVANE_FAILURE_FULL)
            result = orvane_through(t, fill->failure.status);
        else
            result = t->whole ? orvane_stale_answer(t->filename, r, &fill->failure)
                              : orvane_failure_answer(r, &fill->failure);
    }
    /* The fill has ended: its clean-up has nothing left to do. */
    apr_pool_cleanup_kill(r->pool, file, orvane_fill_cleanup);
    return result;
}

/* Another request fills the object: streams what it writes, from fd, which
 * it takes; as orvane_follow answers. */
static int orvane_follow_fill(const OrvaneTarget *t, int fd, int *result)
{
    request_rec *r = t->request;
    orvane_answer_served(r, ORVANE_OUTCOME_FOLLOW);
    orvane_trace1(r, "Following Fill", t->filename);
    OrvaneFollow follow = {t->fill_name, orvane_fill_marked(fd), nullptr, nullptr};
    OrvaneFailure failure;
    /* The players held on a blocking reload wait for its lock, which wakes
     * them all at once, rather than for change notices that each step of
     * the filler would deliver to every one of them; the answer is small
     * and comes whole. */
    if (t->whole || t->key->blocking) {
        int state = orvane_await(fd, &follow);
        orvane_fill_failure(fd, &failure);
        close(fd);
        if (state == ORVANE_FILL_WHOLE) {
            *result = hls_cached_object(t->filename, r);
            return 1;
        }
        if (failure.end == ORVANE_FAILURE_FULL) {
            *result = orvane_through(t, failure.status);
            return 1;
        }
    } else {
        /* fd stays open with the request, which owns it from here. */
        *result = orvane_stream_fill(r, fd, &follow);
        if (*result != HTTP_NOT_FOUND)
            return 1;
        orvane_fill_failure(fd, &failure);
        if (failure.end == ORVANE_FAILURE_FULL) {
            *result = orvane_through(t, failure.status);
            return 1;
        }
    }
    /* The fill ended with nothing sent: the object may be in place (found so
     * by the filler, or an empty one), its filler may have died (its file is
     * still at the fill name) or a newer fill may have begun there: then the
     * next claim takes it from the mirror, takes the fill over or follows
     * the newer one, as it does when the filler gave the fill up because
     * the object was in place. Otherwise the filler failed and said so. */
    struct stat there;
    if (failure.end == ORVANE_ORIGIN_WHOLE || orvane_in_place(t->filename, t->by_age, r->pool) ||
        lstat(t->fill_name, &there) == 0)
        return 0;
    *result = t->whole ? orvane_stale_answer(t->filename, r, &failure)
                       : orvane_failure_answer(r, &failure);
    return 1;
}

/* orvane_follow_fill, counted among the followers while it runs. */
int orvane_follow(const OrvaneTarget *t, int fd, int *result)
{
    orvane_metrics_following(1);
    const int answered = orvane_follow_fill(t, fd, result);
    orvane_metrics_following(-1);
    return answered;
}
