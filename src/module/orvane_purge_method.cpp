/* The PURGE method (orvanePurge On): removes the object a request names,
 * or with a path ending in a slash and a star its folder's objects, through
 * the purge the cleaner uses too (hls/orvane_purge.cpp), so a fill in
 * flight keeps nothing. Who may purge is the server's own access control,
 * <Limit PURGE> with Require, checked before the handler runs. */
#include "orvane_module.h"
#include "orvane_metrics.h"
#include "orvane_purge.h"

#include "http_protocol.h"
#include "apr_strings.h"

#include <errno.h>
#include <string.h>

APLOG_USE_MODULE(orvane);

int orvane_is_purge(const request_rec *r)
{
    return Orvane.purge && strcmp(r->method, "PURGE") == 0;
}

/* The one-line text answer; never kept by a cache in front. */
static int orvane_purge_text(request_rec *r, int status, const char *line)
{
    r->status = status;
    apr_table_setn(r->headers_out, "Cache-Control", "no-store");
    ap_set_content_type(r, "text/plain");
    ap_set_content_length(r, static_cast<apr_off_t>(strlen(line)));
    ap_rputs(line, r);
    return OK;
}

int orvane_purge_answer(request_rec *r)
{
    /* The server stops the mapped name at the first missing folder: the
     * rest is in the path info, and a purge names the whole path. */
    const char *filename = r->path_info != nullptr && *r->path_info != '\0'
                               ? apr_pstrcat(r->pool, r->filename, r->path_info, nullptr)
                               : r->filename;
    const size_t root_length = orvane_root_length();
    const char *root = root_length == 0 ? "/" : apr_pstrndup(r->pool, Orvane.path, root_length);
    const char *path = filename + root_length;
    const size_t length = strlen(path);
    const int folder = length >= 2 && strcmp(path + length - 2, "/*") == 0;

    OrvanePurgeCount count;
    const int done = folder ? orvane_purge_folder(root, path, nullptr, nullptr, &count)
                            : orvane_purge_object(root, path, nullptr, nullptr, &count);
    const int saved = errno;
    orvane_metrics_purge(count.files);
    const char *line =
        apr_psprintf(r->pool, "%s: %" APR_UINT64_T_FMT " files, %" APR_UINT64_T_FMT " bytes", path,
                     count.files, count.bytes);
    if (done < 0) {
        char text[256];
        orvane_failure(r, "cannot purge", path, 01013, nullptr,
                       apr_strerror(APR_FROM_OS_ERROR(saved), text, sizeof text));
        if (count.files == 0)
            return saved == EINVAL ? HTTP_BAD_REQUEST : HTTP_INTERNAL_SERVER_ERROR;
    }
    /* Who purged, whatever the server's line format shows. */
    const char *whom =
        apr_psprintf(r->pool, " (client %s:%d)", r->useragent_ip != nullptr ? r->useragent_ip : "-",
                     r->useragent_addr != nullptr ? r->useragent_addr->port : 0);
    if (count.files == 0) {
        orvane_log(r, "purged nothing at", apr_pstrcat(r->pool, path, whom, nullptr));
        return orvane_purge_text(r, HTTP_NOT_FOUND,
                                 apr_pstrcat(r->pool, "nothing to purge at ", path, "\n", nullptr));
    }
    orvane_log(r, "purged", apr_pstrcat(r->pool, line, whom, nullptr));
    return orvane_purge_text(r, HTTP_OK, apr_pstrcat(r->pool, "purged ", line, "\n", nullptr));
}
