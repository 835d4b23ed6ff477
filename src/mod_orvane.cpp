/* The module's entry into the server: its record, its directives, the
 * process-wide configuration, request dispatch and the configuration page. */
#include "orvane.h"
#include "orvane_metrics.h"

#include "http_protocol.h"
#include "http_request.h"
#include "http_core.h"
#include "apr_strings.h"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>

APLOG_USE_MODULE(orvane);

OrvaneConfig Orvane = orvane_defaults;

void orvane_reset_config(void)
{
    Orvane = orvane_defaults;
}

size_t orvane_root_length(void)
{
    size_t n = strlen(Orvane.path);
    while (n > 0 && Orvane.path[n - 1] == '/')
        n--;
    return n;
}

apr_interval_time_t orvane_ttl(int *seconds)
{
    const int whole = Orvane.ttl_ms < 0;
    if (seconds != nullptr)
        *seconds = whole;
    return whole ? apr_time_from_sec(static_cast<apr_interval_time_t>(Orvane.ttl))
                 : static_cast<apr_interval_time_t>(Orvane.ttl_ms) * 1000;
}

/* The texts point into the configuration pool. When that pool goes (a
 * restart re-reads the files), the record goes back to its defaults so it
 * never points into freed memory and a removed directive loses its value. */
static apr_pool_t *orvane_config_pool;

static apr_status_t orvane_config_cleanup(void *)
{
    orvane_reset_config();
    orvane_config_pool = nullptr;
    return APR_SUCCESS;
}

static void orvane_watch_pool(cmd_parms *cmd)
{
    if (orvane_config_pool != cmd->pool) {
        orvane_config_pool = cmd->pool;
        apr_pool_cleanup_register(cmd->pool, nullptr, orvane_config_cleanup, apr_pool_cleanup_null);
    }
}

static const char *orvane_set_enabled(cmd_parms *cmd, void *, const char *arg)
{
    orvane_watch_pool(cmd);
    Orvane.enabled = strcasecmp(arg, "on") == 0 ? 1 : 0;
    return nullptr;
}

#define ORVANE_TEXT_SETTER(field)                                                                  \
    static const char *orvane_set_##field(cmd_parms *cmd, void *, const char *arg)                 \
    {                                                                                              \
        orvane_watch_pool(cmd);                                                                    \
        Orvane.field = arg;                                                                        \
        return nullptr;                                                                            \
    }

#define ORVANE_NUMBER_SETTER(field)                                                                \
    static const char *orvane_set_##field(cmd_parms *cmd, void *, const char *arg)                 \
    {                                                                                              \
        orvane_watch_pool(cmd);                                                                    \
        Orvane.field = atoi(arg);                                                                  \
        return nullptr;                                                                            \
    }

ORVANE_TEXT_SETTER(host)
ORVANE_TEXT_SETTER(path)
ORVANE_TEXT_SETTER(name)
ORVANE_TEXT_SETTER(user)
ORVANE_TEXT_SETTER(auth)
ORVANE_TEXT_SETTER(pass)
ORVANE_TEXT_SETTER(agent)
ORVANE_NUMBER_SETTER(debug)
ORVANE_NUMBER_SETTER(port)
ORVANE_NUMBER_SETTER(ttl)
ORVANE_NUMBER_SETTER(retry)
ORVANE_NUMBER_SETTER(retries)
ORVANE_NUMBER_SETTER(timeout)

/* One or more extensions without their dot, replacing the role's list. An
 * extension has one role only, and the fixed roles (.hls, .info) keep theirs. */
static const char *orvane_set_extensions(cmd_parms *cmd, int role, int argc, char *const argv[])
{
    orvane_watch_pool(cmd);
    const char *name = cmd->cmd->name;
    if (argc == 0)
        return apr_pstrcat(cmd->pool, name, " takes one or more extensions, like m4s", nullptr);
    for (int i = 0; i < argc; i++) {
        const char *extension = argv[i];
        if (*extension == '\0' || strpbrk(extension, "./") != nullptr)
            return apr_psprintf(cmd->pool,
                                "%s: \"%s\" is no extension; give it without the dot, like m4s",
                                name, extension);
        int other = orvane_role_of(Orvane.extensions, extension);
        if (other >= 0 && orvane_roles[other].directive == nullptr)
            return apr_psprintf(cmd->pool, "%s: %s keeps its own role and cannot be listed", name,
                                extension);
        if (other >= 0 && other != role)
            return apr_psprintf(cmd->pool, "%s: %s is listed by %s", name, extension,
                                orvane_roles[other].directive);
    }
    const char **copy =
        static_cast<const char **>(apr_palloc(cmd->pool, (argc + 1) * sizeof(const char *)));
    for (int i = 0; i < argc; i++)
        copy[i] = argv[i];
    copy[argc] = nullptr;
    Orvane.extensions[role] = copy;
    return nullptr;
}

#define ORVANE_FLAG_SETTER(field)                                                                  \
    static const char *orvane_set_##field(cmd_parms *cmd, void *, int on)                          \
    {                                                                                              \
        orvane_watch_pool(cmd);                                                                    \
        Orvane.field = on;                                                                         \
        return nullptr;                                                                            \
    }

ORVANE_FLAG_SETTER(folders)
ORVANE_FLAG_SETTER(freshness)
ORVANE_FLAG_SETTER(cache_status)

static const char *orvane_set_playlists(cmd_parms *cmd, void *, int argc, char *const argv[])
{
    return orvane_set_extensions(cmd, ORVANE_ROLE_PLAYLIST, argc, argv);
}

static const char *orvane_set_segments(cmd_parms *cmd, void *, int argc, char *const argv[])
{
    return orvane_set_extensions(cmd, ORVANE_ROLE_SEGMENT, argc, argv);
}

/* The newer directives refuse what they cannot read. */
static const char *orvane_seconds(cmd_parms *cmd, const char *arg, int *field)
{
    orvane_watch_pool(cmd);
    char *end = nullptr;
    apr_int64_t value = apr_strtoi64(arg, &end, 10);
    if (end == arg || *end != '\0' || value < 0 || value > INT_MAX)
        return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes a number of seconds, not ", arg,
                           nullptr);
    *field = static_cast<int>(value);
    return nullptr;
}

static const char *orvane_set_max_age(cmd_parms *cmd, void *, const char *arg)
{
    return orvane_seconds(cmd, arg, &Orvane.max_age);
}

static const char *orvane_set_stale(cmd_parms *cmd, void *, const char *arg)
{
    return orvane_seconds(cmd, arg, &Orvane.stale);
}

static const char *orvane_set_playlist_timeout(cmd_parms *cmd, void *, const char *arg)
{
    return orvane_seconds(cmd, arg, &Orvane.playlist_timeout);
}

static const char *orvane_set_errors(cmd_parms *cmd, void *, const char *arg)
{
    orvane_watch_pool(cmd);
    if (strcasecmp(arg, "NotFound") == 0)
        Orvane.errors = ORVANE_ERRORS_NOT_FOUND;
    else if (strcasecmp(arg, "Gateway") == 0)
        Orvane.errors = ORVANE_ERRORS_GATEWAY;
    else
        return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes NotFound or Gateway, not ", arg,
                           nullptr);
    return nullptr;
}

/* A count of objects or fills. */
static const char *orvane_count(cmd_parms *cmd, const char *arg, int *field)
{
    orvane_watch_pool(cmd);
    char *end = nullptr;
    apr_int64_t value = apr_strtoi64(arg, &end, 10);
    if (end == arg || *end != '\0' || value < 0 || value > INT_MAX)
        return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes a number, not ", arg, nullptr);
    *field = static_cast<int>(value);
    return nullptr;
}

static const char *orvane_set_prefetch(cmd_parms *cmd, void *, const char *arg)
{
    return orvane_count(cmd, arg, &Orvane.prefetch);
}

static const char *orvane_set_prefetch_fills(cmd_parms *cmd, void *, const char *arg)
{
    return orvane_count(cmd, arg, &Orvane.prefetch_fills);
}

static const char *orvane_set_hold(cmd_parms *cmd, void *, const char *arg)
{
    return orvane_seconds(cmd, arg, &Orvane.hold);
}

/* Read as a number of seconds is read; the unit is in the name. */
static const char *orvane_set_ttl_ms(cmd_parms *cmd, void *, const char *arg)
{
    const char *refused = orvane_seconds(cmd, arg, &Orvane.ttl_ms);
    return refused == nullptr ? nullptr
                              : apr_pstrcat(cmd->pool, cmd->cmd->name,
                                            " takes a number of milliseconds, not ", arg, nullptr);
}

/* The headers drop the typed initialisers in C++, so each setter is cast to
 * the generic command function; the cast is the documented way. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
#define ORVANE_DIRECTIVE(name, setter, help)                                                       \
    AP_INIT_TAKE1(name, reinterpret_cast<cmd_func>(setter), nullptr, RSRC_CONF, help)

static const command_rec orvane_directives[] = {
    ORVANE_DIRECTIVE("orvaneEnabled", orvane_set_enabled, "Enable or disable Orvane Module"),
    ORVANE_DIRECTIVE("orvaneDebug", orvane_set_debug, "The Origen Server Retry Sleep "),
    ORVANE_DIRECTIVE("orvaneHost", orvane_set_host, "The Origin Server Host"),
    ORVANE_DIRECTIVE("orvanePath", orvane_set_path, "The Origin Server Host"),
    ORVANE_DIRECTIVE("orvaneName", orvane_set_name, "The Origin Server Host"),
    ORVANE_DIRECTIVE("orvaneUser", orvane_set_user, "The Origin Server Host"),
    ORVANE_DIRECTIVE("orvaneAuth", orvane_set_auth, "The Origin Server Host"),
    ORVANE_DIRECTIVE("orvanePass", orvane_set_pass, "The Origin Server Host"),
    ORVANE_DIRECTIVE("orvaneAgent", orvane_set_agent, "The ORVANE Agent Name"),
    ORVANE_DIRECTIVE("orvanePort", orvane_set_port, "The Origin Server Port"),
    ORVANE_DIRECTIVE("orvaneTtl", orvane_set_ttl, "The Origin Server Port"),
    ORVANE_DIRECTIVE("orvaneRetry", orvane_set_retry, "The Origen Server Retry Sleep "),
    ORVANE_DIRECTIVE("orvaneRetries", orvane_set_retries, "The Origin Server Retry Count"),
    ORVANE_DIRECTIVE("orvaneTimeout", orvane_set_timeout,
                     "Seconds to wait for the origin server, 0 for no limit"),
    AP_INIT_TAKE_ARGV("orvanePlaylists", reinterpret_cast<cmd_func>(orvane_set_playlists), nullptr,
                      RSRC_CONF, "Extensions of objects refreshed by age, like m3u8"),
    AP_INIT_TAKE_ARGV("orvaneSegments", reinterpret_cast<cmd_func>(orvane_set_segments), nullptr,
                      RSRC_CONF, "Extensions of objects fetched once, like ts m4s"),
    ORVANE_DIRECTIVE("orvaneMaxAge", orvane_set_max_age,
                     "Seconds caches in front may keep a segment, 0 to send no max-age"),
    ORVANE_DIRECTIVE("orvaneStale", orvane_set_stale,
                     "Seconds past its TTL a playlist may answer a failed refresh, 0 never"),
    AP_INIT_FLAG("orvaneFreshness", reinterpret_cast<cmd_func>(orvane_set_freshness), nullptr,
                 RSRC_CONF, "On to send freshness headers and validators, Off for none"),
    AP_INIT_FLAG("orvaneCacheStatus", reinterpret_cast<cmd_func>(orvane_set_cache_status), nullptr,
                 RSRC_CONF, "On to send the Cache-Status response field"),
    ORVANE_DIRECTIVE("orvaneHold", orvane_set_hold,
                     "Seconds a blocking playlist or part may wait for the origin, 0 for no limit"),
    ORVANE_DIRECTIVE("orvaneTtlMs", orvane_set_ttl_ms,
                     "Milliseconds a mirrored playlist stays fresh, in place of orvaneTtl"),
    AP_INIT_FLAG("orvaneFolders", reinterpret_cast<cmd_func>(orvane_set_folders), nullptr,
                 RSRC_CONF, "On lets a fill create the mirror folders it lacks"),
    ORVANE_DIRECTIVE("orvanePlaylistTimeout", orvane_set_playlist_timeout,
                     "Seconds to wait for the origin server for a playlist, 0 for no limit"),
    ORVANE_DIRECTIVE("orvaneErrors", orvane_set_errors,
                     "NotFound answers a failed fill 404, Gateway 502, 503 or 504 as the origin "
                     "failed"),
    ORVANE_DIRECTIVE("orvanePrefetch", orvane_set_prefetch,
                     "Newest objects of a changed playlist to fill ahead of its players, 0 none"),
    ORVANE_DIRECTIVE("orvanePrefetchFills", orvane_set_prefetch_fills,
                     "Prefetch fills in flight at most, across the server's processes"),
    {nullptr, {nullptr}, nullptr, 0, RAW_ARGS, nullptr},
};
#pragma GCC diagnostic pop

/* Configured texts are escaped; an absent one stays null so the formatter
 * prints its marker for it. */
static const char *orvane_html(request_rec *r, const char *text)
{
    return text ? ap_escape_html(r->pool, text) : nullptr;
}

static int orvane_infos(request_rec *r)
{
    ap_set_content_type(r, "text/html");
    ap_rprintf(r, "<html><head><title>ORVANE Configuration</title></head>\n");
    ap_rprintf(r, "<body><div align=center><table border=1><tr><th colspan=2>ORVANE "
                  "Configuration</th></tr>\n");
    ap_rprintf(r, "<tr><th>HOST<th>%s</tr>\n", orvane_html(r, Orvane.host));
    ap_rprintf(r, "<tr><th>PORT<th>%u</tr>\n", static_cast<unsigned>(Orvane.port));
    ap_rprintf(r, "<tr><th>TTL<th>%u</tr>\n", static_cast<unsigned>(Orvane.ttl));
    ap_rprintf(r, "<tr><th>PATH<th>%s</tr>\n", orvane_html(r, Orvane.path));
    ap_rprintf(r, "<tr><th>NAME<th>%s</tr>\n", orvane_html(r, Orvane.name));
    ap_rprintf(r, "<tr><th>USER<th>%s</tr>\n", orvane_html(r, Orvane.user));
    ap_rprintf(r, "<tr><th>PASS<th>%s</tr>\n", "********");
    ap_rprintf(r, "<tr><th>AUTH<th>%s</tr>\n", orvane_html(r, Orvane.auth));
    ap_rprintf(r, "<tr><th>AGENT<th>%s</tr>\n", orvane_html(r, Orvane.agent));
    ap_rprintf(r, "<tr><th>RETRY<th>%u</tr>\n", static_cast<unsigned>(Orvane.retry));
    ap_rprintf(r, "<tr><th>RETRIES<th>%u</tr>\n", static_cast<unsigned>(Orvane.retries));
    ap_rprintf(r, "</table></div></body></html>\n");
    return OK;
}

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
    ap_allow_methods(r, 1, "GET", "HEAD", nullptr);
    if (strcasecmp(r->method, "HEAD") == 0) {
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
    /* An OPTIONS answer is about no object: no cache status. */
    return result == DECLINED || orvane_is_options(r) ? result : orvane_answer_end(r, result);
}

static void orvane_child_init(apr_pool_t *child, server_rec *)
{
    orvane_cache_child_init(child);
}

static void register_hooks(apr_pool_t *)
{
    /* The status page before the edge's handler, which would decline it. */
    ap_hook_handler(orvane_status_handler, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_handler(orvane_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_init(orvane_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
    orvane_answer_register();
    orvane_metrics_register();
    orvane_prefetch_register();
    orvane_ll_register();
}

extern "C" {
module AP_MODULE_DECLARE_DATA orvane_module = {
    STANDARD20_MODULE_STUFF,
    nullptr,           /* per-directory config creator */
    nullptr,           /* per-directory config merger */
    nullptr,           /* per-server config creator */
    nullptr,           /* per-server config merger */
    orvane_directives, /* command table */
    register_hooks,    /* hook registration */
    0,                 /* flags */
};
}
