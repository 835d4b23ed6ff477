/* The route: serves an object by its role's row (orvane_roles.h), from the
 * mirror when it is there and usable, else by a claim on it that fills or
 * follows (orvane_lead.cpp). */
#include "orvane_serve.h"
#include "orvane_llhls.h"

#include "http_protocol.h"
#include "apr_strings.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

APLOG_USE_MODULE(orvane);

/* Takes over a fill file or finds the object in place: bounded retries. */
static constexpr int ORVANE_FILL_ATTEMPTS = 8;

/* Present as orvane_present_by_name says, decided on the file a route opens
 * first, so that a hit costs one open and one fstat and nothing can go
 * between the look and the open. *fd: the open regular file, with *st, or
 * -1 for anything else present, which delivery then refuses by name.
 * finfo->mtime is set whenever the object is present. */
static int orvane_present(const char *filename, request_rec *r, int *fd, struct stat *st,
                          apr_finfo_t *finfo)
{
    *fd = orvane_open_regular(filename, st);
    if (*fd < 0 && errno != EINVAL)
        return errno != ENOENT && orvane_present_by_name(filename, finfo, r->pool);
    finfo->mtime = apr_time_from_sec(st->st_mtim.tv_sec) + st->st_mtim.tv_nsec / 1000;
    /* Not a regular file: present as the types whose code lacks the
     * directory bit are (block devices, FIFOs), which delivery refuses. */
    return *fd >= 0 || S_ISBLK(st->st_mode) || S_ISFIFO(st->st_mode);
}

/* Delivers what orvane_present found present: as orvane_deliver_present. */
static int orvane_deliver_found(const char *filename, request_rec *r, int fd, const struct stat *st,
                                int *result)
{
    if (fd < 0)
        return orvane_deliver_present(filename, r, result);
    *result = orvane_deliver_open(filename, r, fd, st);
    return 1;
}

/* A role refreshed by age: whether the copy found is still fresh, with the
 * level-1 trace of that decision. */
static int orvane_reusable(request_rec *r, const apr_finfo_t *finfo)
{
    apr_int64_t file_seconds, now_seconds;
    int fresh = orvane_fresh(finfo, &file_seconds, &now_seconds);
    if (Orvane.debug != 0) {
        char detail[1024];
        if (file_seconds > now_seconds)
            apr_snprintf(detail, sizeof detail, "FILETIME(%u) >  NOW(%u), in the future",
                         static_cast<unsigned>(file_seconds), static_cast<unsigned>(now_seconds));
        else {
            int seconds;
            const apr_interval_time_t ttl = orvane_ttl(&seconds);
            apr_snprintf(detail, sizeof detail,
                         !seconds ? (fresh ? "FILETIME(%u) + TTL(%ums) >  NOW(%u)"
                                           : "FILETIME(%u) + TTL(%ums) <= NOW(%u)")
                         : fresh  ? "FILETIME(%u) + TTL(%u) >  NOW(%u)"
                                  : "FILETIME(%u) + TTL(%u) <= NOW(%u)",
                         static_cast<unsigned>(file_seconds),
                         static_cast<unsigned>(seconds ? apr_time_sec(ttl) : ttl / 1000),
                         static_cast<unsigned>(now_seconds));
        }
        orvane_log(r, fresh ? "Reusing File : " : "Refresh File : ", detail);
    }
    return fresh;
}

/* The object to fill, or 404 with its line when it can have no fill: no
 * origin, something other than a regular file at its name, or no fill name. */
static int orvane_target(request_rec *r, const char *filename, int role, const OrvaneKey *key,
                         OrvaneTarget *t)
{
    /* A blocking variant is fixed once the origin answered it. */
    const int by_age = orvane_roles[role].by_age && !key->blocking;
    if (Orvane.host == nullptr) {
        orvane_log(r, "cannot fetch", "no orvaneHost configured");
        return HTTP_NOT_FOUND;
    }
    /* Only regular files are objects: a fill never replaces anything else. */
    apr_finfo_t finfo;
    if (apr_stat(&finfo, filename, APR_FINFO_TYPE, r->pool) == APR_SUCCESS) {
        if (finfo.filetype != APR_REG) {
            orvane_failure(r, "cannot create", filename, 01003, nullptr,
                           "something other than a regular file is there");
            return HTTP_NOT_FOUND;
        }
        if (by_age)
            orvane_answer_served(r, ORVANE_OUTCOME_REFRESH);
    }
    /* A range is cut from the whole object, once it is in place; a blocking
     * variant has no older copy to answer with. A cache in
     * front revalidating a playlist gets its answer once the refresh is
     * whole: the same bytes keep their validators, and it gets 304. */
    const int conditional = apr_table_get(r->headers_in, "If-None-Match") != nullptr ||
                            apr_table_get(r->headers_in, "If-Modified-Since") != nullptr;
    /* A prefetching edge answers a refresh once it is over: its players
     * learn of new segments once their prefetches are claimed, and follow
     * them. */
    const int whole = (orvane_roles[role].stale && Orvane.stale > 0 && !key->blocking) ||
                      (by_age && Orvane.prefetch > 0) ||
                      (orvane_range_asked(r) && key->range == nullptr) ||
                      (by_age && conditional && Orvane.freshness);

    apr_table_setn(r->headers_out, "Accept-Ranges", "bytes");
    const char *fill_name = nullptr;
    if (orvane_fill_name(r, filename, &fill_name) != 0) {
        orvane_failure(r, "cannot create", filename, 01003, nullptr,
                       Orvane.folders ? "a name too long for its folder"
                                      : "its folder is missing, or the name is too long for it");
        return HTTP_NOT_FOUND;
    }
    const char *slash = strrchr(fill_name, '/');
    const char *folder =
        slash == nullptr ? "." : apr_pstrndup(r->pool, fill_name, slash - fill_name + 1);
    /* The origin's name for a variant is its playlist's, for a range fill
     * its segment's. */
    const char *origin = key->query != nullptr || key->range != nullptr ? r->filename : filename;
    *t = {r, filename, origin + orvane_root_length(), key, fill_name, folder, by_age, whole};
    return 0;
}

/* Claims the object, a row of orvane_roles, until it is served by what the
 * claim found; one refreshed by age is in place only while fresh. */
static int orvane_fill(const char *filename, request_rec *r, int role, const OrvaneKey *key)
{
    OrvaneTarget t;
    if (orvane_target(r, filename, role, key, &t) != 0)
        return HTTP_NOT_FOUND;
    const int by_age = t.by_age;
    /* A mirror that refused a fill's bytes a moment ago: straight to the
     * origin, without a fill file. */
    if (const int full = orvane_full_now()) {
        orvane_answer_served(r, ORVANE_OUTCOME_MISS);
        return orvane_through(&t, full);
    }
    const char *why = "";
    for (int attempt = 0; attempt < ORVANE_FILL_ATTEMPTS; attempt++) {
        /* Delivered when in place; a clean-up may remove it again before
         * the open, and then this tries again. */
        int result = 0;
        if (attempt > 0 && orvane_in_place(filename, by_age, r->pool) &&
            orvane_deliver_present(filename, r, &result))
            return result;
        why = "the object was removed as it was delivered";
        OrvaneFillFile *file = nullptr;
        int fd = -1;
        int answered = 0;
        switch (orvane_claim(&t, &file, &fd)) {
        case ORVANE_CLAIM_IN_PLACE:
            answered = orvane_deliver_present(filename, r, &result);
            break;
        case ORVANE_CLAIM_FILLS:
            return orvane_lead(&t, file);
        case ORVANE_CLAIM_FOLLOWS:
            answered = orvane_follow(&t, fd, &result);
            why = "the fill it followed ended with nothing sent";
            break;
        case ORVANE_CLAIM_AGAIN:
            why = "a fill file changed under the claim";
            break;
        case ORVANE_CLAIM_FAILED: {
            const int saved = errno;
            if (orvane_space_error(saved)) {
                orvane_full_seen(r, saved, filename);
                orvane_answer_served(r, ORVANE_OUTCOME_MISS);
                return orvane_through(&t, saved);
            }
            char text[256];
            orvane_failure(r, "cannot create", filename, 01003, t.fill_name,
                           strerror_r(saved, text, sizeof text));
            return HTTP_NOT_FOUND;
        }
        }
        if (answered)
            return result;
    }
    char cause[160];
    apr_snprintf(cause, sizeof cause, "%d claims in a row; the last: %s", ORVANE_FILL_ATTEMPTS,
                 why);
    orvane_failure(r, "cannot fill", filename, 01010, nullptr, cause);
    return HTTP_NOT_FOUND;
}

/* What the route's look into the mirror found. */
enum OrvaneLookup {
    ORVANE_LOOKUP_HIT,     /* present and usable: delivered from the mirror */
    ORVANE_LOOKUP_DUE,     /* present, a copy refreshed by age past its time */
    ORVANE_LOOKUP_MISSING, /* not in the mirror */
    ORVANE_LOOKUP_GONE,    /* found, and removed before it could be delivered */
};

/* Looks for the object in the mirror and delivers it when it is there and
 * usable (a hit: *result is the delivery's). by_age: a copy past its time
 * is due. */
static OrvaneLookup orvane_lookup(request_rec *r, const char *filename, int by_age, int *result)
{
    int fd;
    struct stat st;
    apr_finfo_t finfo;
    if (!orvane_present(filename, r, &fd, &st, &finfo))
        return ORVANE_LOOKUP_MISSING;
    if (by_age && !orvane_reusable(r, &finfo)) {
        if (fd >= 0)
            close(fd);
        return ORVANE_LOOKUP_DUE;
    }
    return orvane_deliver_found(filename, r, fd, &st, result) ? ORVANE_LOOKUP_HIT
                                                              : ORVANE_LOOKUP_GONE;
}

/* The fill of an object a route did not find usable. A part or a hint may
 * be asked for before the origin has it: its head may wait orvaneHold. */
static int orvane_miss(const char *filename, request_rec *r, int role, OrvaneKey *key)
{
    if (!orvane_roles[role].by_age)
        key->held = orvane_ll_parts(filename);
    return orvane_fill(filename, r, role, key);
}

/* type: null leaves what the server's configuration gave the request. */
int orvane_route(request_rec *r, int role, const char *type)
{
    const OrvaneRole *row = &orvane_roles[role];
    if (type != nullptr)
        ap_set_content_type(r, type);
    orvane_answer_object(r, role);
    orvane_client_data(r, role);
    if (row->serve == ORVANE_SERVE_MIRROR)
        return hls_cached_object(r->filename, r);

    /* A playlist asked with delivery directives is an object of its own. */
    OrvaneKey key = {nullptr, r->filename, 0, 0, nullptr};
    if (row->by_age && orvane_ll_key(r, r->filename, &key) != 0)
        return HTTP_BAD_REQUEST;
    int result = 0;
    /* A range of a segment still being written is a fill of its own; one
     * whole in the mirror has its ranges cut from it. */
    if (!row->by_age && orvane_range_asked(r)) {
        if (orvane_lookup(r, r->filename, 0, &result) == ORVANE_LOOKUP_HIT)
            return result;
        apr_off_t first, last;
        if (orvane_range_start(r, &first, &last))
            orvane_ll_range_key(r, r->filename, first, last, &key);
    }
    const char *filename = key.filename;
    if (key.query != nullptr)
        orvane_answer_variant(r, key.blocking,
                              static_cast<apr_int64_t>(ORVANE_VARIANT_DURATIONS) *
                                  (key.blocking ? orvane_ll_duration(filename, r->filename) : 0));

    /* A blocking variant is fixed once the origin answered it. */
    switch (orvane_lookup(r, filename, row->by_age && !key.blocking, &result)) {
    case ORVANE_LOOKUP_HIT:
        return result;
    case ORVANE_LOOKUP_DUE:
    case ORVANE_LOOKUP_MISSING:
    case ORVANE_LOOKUP_GONE:
        break;
    }
    return orvane_miss(filename, r, role, &key);
}
