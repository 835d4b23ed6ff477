/* The claim on an object: whether it is in place (and, for a role refreshed
 * by age, fresh), the fill file a request creates to fill it, or the one it
 * opens to follow another's; and the wait for a fill to end. The fill file's
 * states and moves are described at the top of orvane_fillfile.cpp. */
#include "orvane_fill.h"

#include "apr_strings.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

APLOG_USE_MODULE(orvane);

/* A dead fill found at the name is removed, then the claim tries again
 * after this wait. */
static constexpr apr_interval_time_t ORVANE_RETRY_WAIT = 1000;

/* Present: a type other than none whose code lacks the directory bit. */
int orvane_present_by_name(const char *filename, apr_finfo_t *finfo, apr_pool_t *pool)
{
    if (apr_stat(finfo, filename,
                 APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_ATIME | APR_FINFO_CTIME |
                     APR_FINFO_MTIME,
                 pool) != APR_SUCCESS)
        return 0;
    return finfo->filetype != APR_NOFILE && (finfo->filetype & 2) == 0;
}

int orvane_fresh(const apr_finfo_t *finfo, apr_int64_t *file_seconds, apr_int64_t *now_seconds)
{
    const apr_time_t now = apr_time_now();
    *file_seconds = static_cast<apr_int64_t>(finfo->mtime) / 1000000;
    *now_seconds = static_cast<apr_int64_t>(now) / 1000000;
    return orvane_fresh_at(finfo->mtime, now);
}

/* Whether the object is in place and usable as it stands. */
int orvane_in_place(const char *filename, int by_age, apr_pool_t *pool)
{
    apr_finfo_t finfo;
    if (!orvane_present_by_name(filename, &finfo, pool))
        return 0;
    apr_int64_t file_seconds, now_seconds;
    return !by_age || orvane_fresh(&finfo, &file_seconds, &now_seconds);
}

/* The fill file's clean-up on the request pool, registered as it is
 * created: a fill that never runs still ends, failed. The fill thread, which
 * may not touch the request pool, ends the file itself (orvane_fill_run);
 * the clean-up then finds it ended. */
apr_status_t orvane_fill_cleanup(void *data)
{
    orvane_fill_end(static_cast<OrvaneFillFile *>(data));
    return APR_SUCCESS;
}

/* Claims the object: creates its fill file (*file, with its clean-up on the
 * request pool), or opens the one another request fills (*follow_fd). A
 * dead fill found at the name is removed; anything else there that is no
 * fill goes, unfollowed. */
OrvaneClaim orvane_claim(const OrvaneTarget *t, OrvaneFillFile **file, int *follow_fd)
{
    request_rec *r = t->request;
    OrvaneFillFile *made = static_cast<OrvaneFillFile *>(apr_palloc(r->pool, sizeof **file));
    if (orvane_fill_create(t->folder, t->fill_name, 0, made) == 0) {
        apr_pool_cleanup_register(r->pool, made, orvane_fill_cleanup, apr_pool_cleanup_null);
        /* A fill may have committed just before this one began. A request
         * that opened this file meanwhile reads that nothing failed, and
         * claims the object again (it may be gone again by then). */
        if (orvane_in_place(t->filename, t->by_age, r->pool)) {
            const OrvaneFailure none = {ORVANE_ORIGIN_WHOLE, 0, ""};
            orvane_fill_set_failure(made->fd, &none);
            apr_pool_cleanup_run(r->pool, made, orvane_fill_cleanup);
            return ORVANE_CLAIM_IN_PLACE;
        }
        *file = made;
        return ORVANE_CLAIM_FILLS;
    }
    if (errno != EEXIST)
        return ORVANE_CLAIM_FAILED;

    /* Something is at the fill name. A link or anything but a regular file
     * is no fill: it goes, unfollowed. */
    int fd = orvane_fill_open(t->fill_name);
    if (fd < 0 && errno == ENOENT)
        return ORVANE_CLAIM_AGAIN;
    if (fd < 0)
        return unlink(t->fill_name) != 0 && errno != ENOENT ? ORVANE_CLAIM_FAILED
                                                            : ORVANE_CLAIM_AGAIN;
    /* Only a fill in progress is followed. A file found unlocked is failed
     * (a filler lets go of the lock only after its rename or its removal, so
     * one still at the fill name was left by a filler that died), or
     * committed since the open: then the object is in place for the next
     * claim. */
    if (!orvane_fill_locked(fd)) {
        int dir = open(t->folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            const char *slash = strrchr(t->fill_name, '/');
            const OrvaneDeadFill found = {fd, 0, -1, 0};
            orvane_fill_remove(dir, slash != nullptr ? slash + 1 : t->fill_name, &found);
            close(dir);
        }
        close(fd);
        apr_sleep(ORVANE_RETRY_WAIT);
        return ORVANE_CLAIM_AGAIN;
    }
    *follow_fd = fd;
    return ORVANE_CLAIM_FOLLOWS;
}

/* A playlist refresh with a stale bound, or a range, is answered only once
 * the fill is over: waits for the filler to let go and tells how it ended. */
int orvane_await(int fd, const OrvaneFollow *follow)
{
    flock(fd, LOCK_SH);
    flock(fd, LOCK_UN);
    return orvane_fill_state(fd, follow);
}
