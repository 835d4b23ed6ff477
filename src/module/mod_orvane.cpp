/* The module's entry into the server: its hooks and the dispatch of a
 * request to its role's route, the configuration page or OPTIONS. The
 * module record, its directives and the configuration they write are
 * core's (orvane_config.cpp). */
#include "orvane_module.h"
#include "orvane_metrics.h"
#include "orvane_tls.h"
#include "orvane_signed.h"

#include "http_protocol.h"
#include "http_request.h"
#include "http_core.h"
#include "apr_strings.h"

#include <strings.h>

APLOG_USE_MODULE(orvane);

/* The content type of an extension of the role. A list a directive gave
 * takes the server's MIME configuration (what mod_mime set for the request),
 * where it has one; an extension a row has by default has that row's type
 * otherwise, whatever role it was given, and always while its role's list is
 * the default (Debian's mime.types calls .ts a text type). Null: the request
 * keeps what it has. */
static const char *orvane_type(request_rec *r, int role, const char *extension)
{
    if (Orvane.extensions[role] != nullptr && r->content_type != nullptr)
        return nullptr;
    for (const OrvaneRole &row : orvane_roles)
        if (row.type != nullptr && orvane_listed(row.defaults, extension))
            return row.type;
    return nullptr;
}

static int orvane_is_options(const request_rec *r)
{
    return strcasecmp(r->method, "OPTIONS") == 0;
}

/* A CORS preflight needs a 2xx: OPTIONS is answered 204 with what may be
 * asked here, TRACE too while the server answers it, and mod_headers' lines
 * add the Access-Control fields. */
static int orvane_options(request_rec *r)
{
    core_server_config *conf =
        static_cast<core_server_config *>(ap_get_core_module_config(r->server->module_config));
    apr_table_setn(r->headers_out, "Allow",
                   conf->trace_enable == AP_TRACE_DISABLE ? "GET, HEAD, OPTIONS"
                                                          : "GET, HEAD, OPTIONS, TRACE");
    r->status = HTTP_NO_CONTENT;
    return OK;
}

static int orvane_serve(request_rec *r)
{
    /* Declined requests are every request the module does not serve on a
     * server that serves others too: their lines are traces. */
    if (Orvane.enabled == 0) {
        orvane_trace1(r, "orvane declined", "not enabled");
        return DECLINED;
    }
    if (r->handler == nullptr || strcmp(r->handler, "orvane-handler") != 0) {
        orvane_trace1(r, "orvane declined", "incorrect handler");
        return DECLINED;
    }
    if (orvane_is_options(r))
        return orvane_options(r);
    /* The server's Allow field on a 405 names these; HEAD goes with GET. */
    ap_allow_methods(r, 1, "GET", "HEAD", Orvane.purge ? "PURGE" : nullptr, nullptr);
    if (orvane_is_purge(r)) {
        /* Access was the server's (<Limit PURGE>), before the handler. */
    } else if (strcasecmp(r->method, "HEAD") == 0) {
        r->header_only = 1; /* in any case of its letters: the server sends no body */
    } else if (strcasecmp(r->method, "GET") != 0) {
        orvane_log(r, "incorrect method", r->method);
        return HTTP_METHOD_NOT_ALLOWED;
    }
    if (r->filename == nullptr) {
        orvane_trace1(r, "orvane declined", "no file name");
        return DECLINED;
    }
    const char *path = Orvane.path ? Orvane.path : "";
    if (strncmp(r->filename, path, strlen(path)) != 0) {
        orvane_log(r, "incorrect path", r->filename);
        return HTTP_METHOD_NOT_ALLOWED;
    }
    if (orvane_is_purge(r))
        return orvane_purge_answer(r);

    /* The server stops the mapped name at the first folder missing from the
     * mirror and moves the rest into the path info: with folders made on
     * demand the object is the whole name, typed as the server would type
     * it. */
    if (Orvane.folders && r->path_info != nullptr && *r->path_info != '\0' &&
        r->finfo.filetype == APR_NOFILE) {
        r->filename = apr_pstrcat(r->pool, r->filename, r->path_info, nullptr);
        r->path_info = apr_pstrdup(r->pool, "");
        r->content_type = nullptr;
        ap_run_type_checker(r);
    }

    const char *extension = orvane_extension(r->filename);
    int role = orvane_role_of(Orvane.extensions, extension);
    if (role >= 0 && orvane_roles[role].serve == ORVANE_SERVE_PAGE)
        return orvane_infos(r);
    /* A path past an object's name (a slash after a segment's) names nothing
     * the mirror holds: static servers answer it 404 too, and a cache in
     * front would keep the object under a second key. */
    if (role >= 0 && r->path_info != nullptr && *r->path_info != '\0') {
        orvane_log(r, ORVANE_LOGNO(01001) "no object at",
                   apr_pstrcat(r->pool, r->filename, r->path_info, nullptr));
        return HTTP_NOT_FOUND;
    }
    if (role >= 0)
        return orvane_route(r, role, orvane_type(r, role, extension));

    /* Without folders an empty type keeps its described line; with them the
     * line names what was asked. */
    orvane_log(r, "incorrect type", Orvane.folders && *extension == '\0' ? r->filename : extension);
    return HTTP_NOT_FOUND;
}

static int orvane_handler(request_rec *r)
{
    int result = orvane_serve(r);
    /* An OPTIONS or PURGE answer is about no object: no cache status. */
    return result == DECLINED || orvane_is_options(r) || orvane_is_purge(r)
               ? result
               : orvane_answer_end(r, result);
}

/* Once the configuration is read: its check, on the pass that serves (the
 * first pass at start-up only tries the files). */
static int orvane_post_config(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *s)
{
    if (ap_state_query(AP_SQ_MAIN_STATE) != AP_SQ_MS_CREATE_PRE_CONFIG)
        orvane_config_check(s);
    orvane_backup_setup();
    /* The server does not start without the TLS to the origin it was told
     * to use. */
    return orvane_tls_setup(pconf, s) ? OK : HTTP_INTERNAL_SERVER_ERROR;
}

static void orvane_child_init(apr_pool_t *child, server_rec *)
{
    orvane_cache_child_init(child);
}

void orvane_register_hooks(apr_pool_t *pool)
{
    /* The status page before the edge's handler, which would decline it. */
    ap_hook_handler(orvane_status_handler, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_handler(orvane_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_init(orvane_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_config(orvane_post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
    orvane_answer_register();
    orvane_metrics_register();
    orvane_prefetch_register();
    orvane_ll_register();
    orvane_signed_register(pool);
}
