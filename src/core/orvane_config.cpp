/* The configuration unit: the record every layer reads and its defaults
 * (orvane.h), the directives that write it, each a row over its field's
 * offset with a setter of its kind, the module record that gives them to
 * the server with the module layer's hooks (orvane_register_hooks), the
 * check after the configuration is read, and the one reading of a
 * playlist's freshness. */
#include "orvane.h"
#include "orvane_token.h"

#include "apr_strings.h"
#include "apr_tables.h"

#include <errno.h>
#include <limits.h>
#include <stddef.h>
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

int orvane_fresh_at(apr_time_t mtime, apr_time_t now)
{
    int seconds;
    const apr_interval_time_t ttl = orvane_ttl(&seconds);
    /* orvaneTtlMs counts below the second, on the clock's own microseconds. */
    if (!seconds)
        return mtime <= now && now < mtime + ttl;
    const apr_int64_t file_seconds = static_cast<apr_int64_t>(mtime) / 1000000;
    const apr_int64_t now_seconds = static_cast<apr_int64_t>(now) / 1000000;
    return file_seconds <= now_seconds && now_seconds < file_seconds + apr_time_sec(ttl);
}

/* The texts point into the configuration pool. When that pool goes (a
 * restart re-reads the files), the record goes back to its defaults so it
 * never points into freed memory and a removed directive loses its value;
 * so do the warnings the check has not written yet. */
static apr_pool_t *orvane_config_pool;
static apr_array_header_t *orvane_warnings;

static apr_status_t orvane_config_cleanup(void *)
{
    orvane_reset_config();
    orvane_config_pool = nullptr;
    orvane_warnings = nullptr;
    return APR_SUCCESS;
}

static void orvane_watch_pool(cmd_parms *cmd)
{
    if (orvane_config_pool != cmd->pool) {
        orvane_config_pool = cmd->pool;
        apr_pool_cleanup_register(cmd->pool, nullptr, orvane_config_cleanup, apr_pool_cleanup_null);
    }
}

/* The field a directive's row names by its offset in the record. */
template <typename Field> static Field *orvane_field(cmd_parms *cmd)
{
    orvane_watch_pool(cmd);
    return reinterpret_cast<Field *>(reinterpret_cast<char *>(&Orvane) +
                                     reinterpret_cast<size_t>(cmd->info));
}

static const char *orvane_set_text(cmd_parms *cmd, void *, const char *arg)
{
    *orvane_field<const char *>(cmd) = arg;
    return nullptr;
}

static const char *orvane_set_flag(cmd_parms *cmd, void *, int on)
{
    *orvane_field<int>(cmd) = on;
    return nullptr;
}

/* orvaneEnabled: On in any case of its letters, anything else off. */
static const char *orvane_set_on(cmd_parms *cmd, void *, const char *arg)
{
    *orvane_field<int>(cmd) = strcasecmp(arg, "on") == 0 ? 1 : 0;
    return nullptr;
}

/* The older directives read a number as atoi reads it, as described. A
 * value that says something else than what is read (orvaneTtl 1s is 1) is
 * kept for the check to warn of once the configuration is read. */
static const char *orvane_set_atoi(cmd_parms *cmd, void *, const char *arg)
{
    int *field = orvane_field<int>(cmd);
    *field = atoi(arg);
    char *end = nullptr;
    errno = 0;
    const long long said = strtoll(arg, &end, 10);
    if (end != arg && *end == '\0' && errno == 0 && said == *field)
        return nullptr;
    if (orvane_warnings == nullptr)
        orvane_warnings = apr_array_make(cmd->pool, 4, sizeof(const char *));
    APR_ARRAY_PUSH(orvane_warnings, const char *) = apr_psprintf(
        cmd->pool, "%s \"%s\" is read as %d, as atoi reads it", cmd->cmd->name, arg, *field);
    return nullptr;
}

/* orvanePort as atoi reads it; that it was given at all picks the port of
 * TLS without it. */
static const char *orvane_set_port(cmd_parms *cmd, void *dummy, const char *arg)
{
    Orvane.port_given = 1;
    return orvane_set_atoi(cmd, dummy, arg);
}

/* A file the server can read, relative to its root. */
static const char *orvane_set_file(cmd_parms *cmd, void *, const char *arg)
{
    const char *path = ap_server_root_relative(cmd->pool, arg);
    apr_file_t *file = nullptr;
    if (path == nullptr ||
        apr_file_open(&file, path, APR_FOPEN_READ, APR_OS_DEFAULT, cmd->temp_pool) != APR_SUCCESS)
        return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes a file the server can read, not ",
                           arg, nullptr);
    apr_file_close(file);
    *orvane_field<const char *>(cmd) = path;
    return nullptr;
}

/* orvaneBackup HOST [PORT]: the port a whole number from 1 to 65535. */
static const char *orvane_set_backup(cmd_parms *cmd, void *, const char *host, const char *port)
{
    orvane_watch_pool(cmd);
    int value = 0;
    if (port != nullptr) {
        char *end = nullptr;
        apr_int64_t n = apr_strtoi64(port, &end, 10);
        if (end == port || *end != '\0' || n < 1 || n > 65535)
            return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes a port from 1 to 65535, not ",
                               port, nullptr);
        value = static_cast<int>(n);
    }
    if (*host == '\0')
        return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes a host name", nullptr);
    Orvane.backup_host = host;
    Orvane.backup_port = value;
    return nullptr;
}

/* The newer directives refuse what they cannot read: a whole number from 0
 * to INT_MAX, of what takes says. */
static const char *orvane_set_whole(cmd_parms *cmd, const char *arg, const char *takes)
{
    int *field = orvane_field<int>(cmd);
    char *end = nullptr;
    apr_int64_t value = apr_strtoi64(arg, &end, 10);
    if (end == arg || *end != '\0' || value < 0 || value > INT_MAX)
        return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes ", takes, ", not ", arg, nullptr);
    *field = static_cast<int>(value);
    return nullptr;
}

static const char *orvane_set_seconds(cmd_parms *cmd, void *, const char *arg)
{
    return orvane_set_whole(cmd, arg, "a number of seconds");
}

static const char *orvane_set_milliseconds(cmd_parms *cmd, void *, const char *arg)
{
    return orvane_set_whole(cmd, arg, "a number of milliseconds");
}

/* A count of objects or fills. */
static const char *orvane_set_count(cmd_parms *cmd, void *, const char *arg)
{
    return orvane_set_whole(cmd, arg, "a number");
}

static const char *orvane_set_errors(cmd_parms *cmd, void *, const char *arg)
{
    int *field = orvane_field<int>(cmd);
    if (strcasecmp(arg, "NotFound") == 0)
        *field = ORVANE_ERRORS_NOT_FOUND;
    else if (strcasecmp(arg, "Gateway") == 0)
        *field = ORVANE_ERRORS_GATEWAY;
    else
        return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes NotFound or Gateway, not ", arg,
                           nullptr);
    return nullptr;
}

/* One or more extensions without their dot, replacing the list of the role
 * the row names. An extension has one role only, and the fixed roles (.hls,
 * .info) keep theirs. */
static const char *orvane_set_extensions(cmd_parms *cmd, void *, int argc, char *const argv[])
{
    orvane_watch_pool(cmd);
    const int role = static_cast<int>(reinterpret_cast<size_t>(cmd->info));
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

/* The headers drop the typed initialisers in C++, so each setter is cast to
 * the generic command function; the cast is the documented way. A row's
 * data is its field's offset (for the extension lists: the role). */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
#define ORVANE_AT(field) reinterpret_cast<void *>(offsetof(OrvaneConfig, field))
#define ORVANE_TAKE1(name, setter, field, help)                                                    \
    AP_INIT_TAKE1(name, reinterpret_cast<cmd_func>(setter), ORVANE_AT(field), RSRC_CONF, help)
#define ORVANE_FLAG(name, field, help)                                                             \
    AP_INIT_FLAG(name, reinterpret_cast<cmd_func>(orvane_set_flag), ORVANE_AT(field), RSRC_CONF,   \
                 help)
#define ORVANE_LIST(name, role, help)                                                              \
    AP_INIT_TAKE_ARGV(name, reinterpret_cast<cmd_func>(orvane_set_extensions),                     \
                      reinterpret_cast<void *>(static_cast<size_t>(role)), RSRC_CONF, help)

const command_rec orvane_directives[] = {
    ORVANE_TAKE1("orvaneEnabled", orvane_set_on, enabled, "Enable or disable Orvane Module"),
    ORVANE_TAKE1("orvaneDebug", orvane_set_atoi, debug, "The Origen Server Retry Sleep "),
    ORVANE_TAKE1("orvaneHost", orvane_set_text, host, "The Origin Server Host"),
    ORVANE_TAKE1("orvanePath", orvane_set_text, path, "The Origin Server Host"),
    ORVANE_TAKE1("orvaneName", orvane_set_text, name, "The Origin Server Host"),
    ORVANE_TAKE1("orvaneUser", orvane_set_text, user, "The Origin Server Host"),
    ORVANE_TAKE1("orvaneAuth", orvane_set_text, auth, "The Origin Server Host"),
    ORVANE_TAKE1("orvanePass", orvane_set_text, pass, "The Origin Server Host"),
    ORVANE_TAKE1("orvaneAgent", orvane_set_text, agent, "The ORVANE Agent Name"),
    ORVANE_TAKE1("orvanePort", orvane_set_port, port, "The Origin Server Port"),
    ORVANE_TAKE1("orvaneTtl", orvane_set_atoi, ttl, "The Origin Server Port"),
    ORVANE_TAKE1("orvaneRetry", orvane_set_atoi, retry, "The Origen Server Retry Sleep "),
    ORVANE_TAKE1("orvaneRetries", orvane_set_atoi, retries, "The Origin Server Retry Count"),
    ORVANE_TAKE1("orvaneTimeout", orvane_set_atoi, timeout,
                 "Seconds to wait for the origin server, 0 for no limit"),
    ORVANE_LIST("orvanePlaylists", ORVANE_ROLE_PLAYLIST,
                "Extensions of objects refreshed by age, like m3u8"),
    ORVANE_LIST("orvaneSegments", ORVANE_ROLE_SEGMENT,
                "Extensions of objects fetched once, like ts m4s"),
    ORVANE_TAKE1("orvaneMaxAge", orvane_set_seconds, max_age,
                 "Seconds caches in front may keep a segment, 0 to send no max-age"),
    ORVANE_TAKE1("orvaneStale", orvane_set_seconds, stale,
                 "Seconds past its TTL a playlist may answer a failed refresh, 0 never"),
    ORVANE_FLAG("orvaneFreshness", freshness,
                "On to send freshness headers and validators, Off for none"),
    ORVANE_FLAG("orvaneCacheStatus", cache_status, "On to send the Cache-Status response field"),
    ORVANE_TAKE1("orvaneHold", orvane_set_seconds, hold,
                 "Seconds a blocking playlist or part may wait for the origin, 0 for no limit"),
    ORVANE_TAKE1("orvaneTtlMs", orvane_set_milliseconds, ttl_ms,
                 "Milliseconds a mirrored playlist stays fresh, in place of orvaneTtl"),
    ORVANE_FLAG("orvaneFolders", folders, "On lets a fill create the mirror folders it lacks"),
    ORVANE_FLAG("orvanePurge", purge,
                "On lets PURGE remove an object or, for a path ending in /*, a folder's"),
    ORVANE_TAKE1("orvanePlaylistTimeout", orvane_set_seconds, playlist_timeout,
                 "Seconds to wait for the origin server for a playlist, 0 for no limit"),
    ORVANE_TAKE1("orvaneErrors", orvane_set_errors, errors,
                 "NotFound answers a failed fill 404, Gateway 502, 503 or 504 as the origin "
                 "failed"),
    ORVANE_TAKE1("orvanePrefetch", orvane_set_count, prefetch,
                 "Newest objects of a changed playlist to fill ahead of its players, 0 none"),
    ORVANE_TAKE1("orvanePrefetchFills", orvane_set_count, prefetch_fills,
                 "Prefetch fills in flight at most, across the server's processes"),
    ORVANE_FLAG("orvaneOriginTls", origin_tls, "On speaks TLS to the origin and its backup"),
    ORVANE_TAKE1("orvaneOriginCA", orvane_set_file, origin_ca,
                 "File of the CAs that origin certificates are verified against"),
    ORVANE_FLAG("orvaneOriginVerify", origin_verify,
                "Off takes any origin certificate (not recommended)"),
    AP_INIT_TAKE12("orvaneBackup", reinterpret_cast<cmd_func>(orvane_set_backup), nullptr, RSRC_CONF,
                   "The backup origin's host and port, tried when the origin fails"),
    ORVANE_TAKE1("orvaneFailback", orvane_set_seconds, failback,
                 "Seconds a folder stays on the backup origin after a failure"),
    ORVANE_FLAG("orvanePrefetchNext", prefetch_next,
                "On fills the next object a segment's player names in its CMCD (nor) ahead of it"),
    ORVANE_FLAG("orvaneCmsd", cmsd,
                "On adds CMSD-Static and CMSD-Dynamic (throughput and round trip) to answers"),
    AP_INIT_TAKE2("orvaneTokenKey", reinterpret_cast<cmd_func>(orvane_set_token_key), nullptr,
                  RSRC_CONF, "A signed URL's key: its id and the file holding its bytes"),
    AP_INIT_TAKE1("orvaneTokenCookie", reinterpret_cast<cmd_func>(orvane_set_token_cookie),
                  nullptr, RSRC_CONF, "The cookie that carries a signed URL's token"),
    AP_INIT_TAKE1("orvaneTokenQuery", reinterpret_cast<cmd_func>(orvane_set_token_query), nullptr,
                  RSRC_CONF, "The query parameter that carries a signed URL's token"),
    AP_INIT_TAKE1("orvaneTokenSkew", reinterpret_cast<cmd_func>(orvane_set_token_skew), nullptr,
                  RSRC_CONF, "Seconds a token is taken past its expiry"),
    {nullptr, {nullptr}, nullptr, 0, RAW_ARGS, nullptr},
};
#pragma GCC diagnostic pop

void orvane_config_check(server_rec *s)
{
    if (orvane_warnings == nullptr)
        return;
    for (int i = 0; i < orvane_warnings->nelts; i++)
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, s, ORVANE_LOGNO(01008) "%s",
                     APR_ARRAY_IDX(orvane_warnings, i, const char *));
    orvane_warnings = nullptr;
}

extern "C" {
module AP_MODULE_DECLARE_DATA orvane_module = {
    STANDARD20_MODULE_STUFF,
    nullptr,               /* per-directory config creator */
    nullptr,               /* per-directory config merger */
    nullptr,               /* per-server config creator */
    nullptr,               /* per-server config merger */
    orvane_directives,     /* command table */
    orvane_register_hooks, /* hook registration */
    0,                     /* flags */
};
}
