/* Stale playlists: a refresh that failed is answered with the mirrored copy
 * while that copy is younger than orvaneTtl plus orvaneStale seconds. The
 * copy keeps its age, so the next request after it tries the origin again. */
#include "orvane.h"

APLOG_USE_MODULE(orvane);

int orvane_stale_answer(const char *filename, request_rec *r, int failure)
{
    if (Orvane.stale <= 0)
        return failure;
    apr_finfo_t finfo;
    if (apr_stat(&finfo, filename, APR_FINFO_TYPE | APR_FINFO_MTIME, r->pool) != APR_SUCCESS ||
        finfo.filetype != APR_REG)
        return failure;
    apr_int64_t age = static_cast<apr_int64_t>(apr_time_now()) / 1000000 -
                      static_cast<apr_int64_t>(finfo.mtime) / 1000000;
    if (age >= static_cast<apr_int64_t>(Orvane.ttl) + Orvane.stale)
        return failure;
    orvane_log(r, "serving stale", filename);
    orvane_answer_stale(r);
    return hls_cached_object(filename, r);
}
