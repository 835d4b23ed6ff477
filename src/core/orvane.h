/* What every layer of the module shares: the configuration record with its
 * defaults, and the logging helpers with their tags. */
#ifndef ORVANE_H
#define ORVANE_H

#include "httpd.h"
#include "http_config.h"
#include "http_log.h"
#include "apr_network_io.h"
#include "apr_file_io.h"
#include "apr_strings.h"

#include "orvane_roles.h"

#define ORVANE_EXPORT __attribute__((visibility("default")))

extern "C" ORVANE_EXPORT module AP_MODULE_DECLARE_DATA orvane_module;

/* One block of the mirror, one origin receive and one client chunk at most. */
constexpr int ORVANE_BUFFER_SIZE = 512000;
constexpr int ORVANE_HEAD_LINE_SIZE = 16000;

/* The process-wide configuration: written by the directives while the server
 * reads its configuration, read without locks by every request after that. */
struct OrvaneConfig {
    const char *host;  /* orvaneHost: origin host name or IPv4 address */
    const char *path;  /* orvanePath: local prefix of every mapped file name */
    const char *name;  /* orvaneName: shown on the configuration page only */
    const char *user;  /* orvaneUser: shown only */
    const char *pass;  /* orvanePass: read by nothing, masked on the page */
    const char *auth;  /* orvaneAuth: shown only */
    const char *agent; /* orvaneAgent: User-Agent sent to the origin */
    int ttl;           /* orvaneTtl: seconds a mirrored playlist stays fresh */
    int port;          /* orvanePort: origin TCP port, low 16 bits used */
    int retries;       /* orvaneRetries: connection attempts to the origin */
    int retry;         /* orvaneRetry: first back-off sleep in microseconds */
    int enabled;       /* orvaneEnabled: 0 declines every request */
    int debug;         /* orvaneDebug: 0 none, 1 level-1 traces, >1 all */
    int timeout;       /* orvaneTimeout: origin connect/send/receive bound in seconds, 0 none */
    OrvaneExtensions extensions; /* each role's extensions as orvanePlaylists and orvaneSegments
                                    gave them, null-ended; null: the row's defaults */
    int max_age;                 /* orvaneMaxAge: max-age of segments in seconds, 0 sends none */
    int stale;                   /* orvaneStale: seconds past the TTL a playlist may answer a failed
                                    refresh, 0 never */
    int freshness;      /* orvaneFreshness: 0 sends no freshness headers and no validators */
    int cache_status;   /* orvaneCacheStatus: 1 adds the Cache-Status field */
    int folders;        /* orvaneFolders: 1 lets a fill make missing mirror folders */
    int errors;         /* orvaneErrors: how a failed fill is answered, an OrvaneErrors */
    int prefetch;       /* orvanePrefetch: newest objects a changed playlist's refresh fills
                           ahead of its players, 0 none */
    int prefetch_fills; /* orvanePrefetchFills: prefetch fills in flight at most, per server */

    int playlist_timeout; /* orvanePlaylistTimeout: timeout for playlist fetches, -1: timeout's */
    int hold;             /* orvaneHold: seconds a blocking fill waits for the origin's first byte,
                             0 forever */
    int ttl_ms;           /* orvaneTtlMs: milliseconds a mirrored playlist stays fresh, in place of
                             orvaneTtl; -1 unset */

    int port_given;          /* orvanePort was given: TLS without it talks to 443 */
    int origin_tls;          /* orvaneOriginTls: 1 speaks TLS to the origins */
    const char *origin_ca;   /* orvaneOriginCA: the file of trusted CAs, null: the system's */
    int origin_verify;       /* orvaneOriginVerify: 0 takes any certificate */
    const char *backup_host; /* orvaneBackup: the backup origin, null none */
    int backup_port;         /* its port, 0: the primary's */
    int failback;            /* orvaneFailback: seconds a folder stays on the backup */

    int purge;            /* orvanePurge: 1 lets PURGE remove objects (access: <Limit PURGE>) */
    int prefetch_next;    /* orvanePrefetchNext: 1 fills the next object a segment's player
                             names (CMCD nor) ahead of it */
    int cmsd;             /* orvaneCmsd: 1 adds CMSD-Static and CMSD-Dynamic to answers */
};

/* orvaneErrors: NotFound answers every failed fill 404; Gateway answers as a
 * gateway does (orvane_failure_answer). */
enum OrvaneErrors { ORVANE_ERRORS_NOT_FOUND = 0, ORVANE_ERRORS_GATEWAY = 1 };

/* What the record holds until a directive says otherwise. */
inline constexpr OrvaneConfig orvane_defaults = {
    nullptr,         /* host */
    "/var/www/html", /* path */
    "ORVANE",        /* name */
    "none",          /* user */
    "none",          /* pass */
    "none",          /* auth */
    "orvane/1.0a",   /* agent */
    80,              /* ttl */
    5,               /* port */
    10,              /* retries */
    0,               /* retry */
    0,               /* enabled */
    0,               /* debug */
    30,              /* timeout */

    {},    /* extensions: every row's defaults */
    86400, /* max_age */
    0,     /* stale */
    1,     /* freshness */
    0,     /* cache_status */
    0,     /* folders */
    0,     /* errors: ORVANE_ERRORS_NOT_FOUND */
    0,     /* prefetch */
    8,     /* prefetch_fills */
    -1,    /* playlist_timeout: orvaneTimeout's */
    18,    /* hold: three target durations of 6 s */
    -1,    /* ttl_ms: orvaneTtl holds */

    0,       /* port_given */
    0,       /* origin_tls */
    nullptr, /* origin_ca: the system's store */
    1,       /* origin_verify */
    nullptr, /* backup_host */
    0,       /* backup_port */
    30,      /* failback */

    0,     /* purge */
    0,     /* prefetch_next */
    0,     /* cmsd */
};

/* The configuration unit (orvane_config.cpp): the record, the directives
 * that write it, and the check the module runs once the configuration is
 * read, which warns of numbers that read as something else than they say. */
extern OrvaneConfig Orvane;
extern const command_rec orvane_directives[];
/* The module layer's hook registration, which the module record names. */
void orvane_register_hooks(apr_pool_t *pool);
void orvane_reset_config(void);
void orvane_config_check(server_rec *s);
/* How long a mirrored copy of a role refreshed by age (a playlist) stays
 * fresh: orvaneTtlMs when set, else orvaneTtl. Every reader of that
 * freshness counts it from here. *seconds, when asked for: 1 where it is
 * counted on the clock's whole seconds (orvaneTtl), 0 on its microseconds. */
apr_interval_time_t orvane_ttl(int *seconds);
/* Whether a copy written at mtime is still fresh at now. A copy dated ahead
 * of the clock (a clock stepped back, a mirror written by a host whose clock
 * runs ahead) has no known age: it is due at once, or a live stream would
 * freeze until the clock caught up. */
int orvane_fresh_at(apr_time_t mtime, apr_time_t now);
/* The length of orvanePath without its last slashes: the rest of a mirror
 * file's name is its URL path, from its first slash (the origin's target). */
size_t orvane_root_length(void);

/* The tags of the causes the module adds to its lines, as the server tags
 * its own (APLOGNO): "ORV" and a number of the module's range 01001-01999,
 * each used at one place.
 *   01001 no object at: a path past an object's name (a line of its own)
 *   01002 the cause of a failed fill: how the origin failed (the attempts
 *         when it refused them), what came of the body, the system's error
 *   01003 the cause of "cannot create": the system's error
 *   01004 the cause of "cannot open": the system's error
 *   01005 the cause of "cannot commit": the system's error
 *   01006 the cause of "ap_rwrite": the bytes sent, the system's error
 *   01007 the cause of "incomplete object": the bytes sent when the fill
 *         failed
 *   01008 a directive's number that reads as something else than it says
 *         (a warning once the configuration is read)
 *   01009 the cause of "cannot fill" on the fill's own thread: the system's
 *         error
 *   01010 the cause of "cannot fill" after the claims a request may make:
 *         what the last one found
 *   01011 the cause of "PREFETCH failed" for a prefetch that could not be
 *         queued: what its fill lacked
 *   01012 TLS towards the origin cannot be set up (a warning or an error
 *         once the configuration is read)

 *   01013 the cause of "cannot purge": the system's error
 *   01014 the cause of "mirror full, passing through": the system's error,
 *         and how many refusals went unsaid since the last such line
 *   01015 the cause of "cannot pass through": what came of the origin's
 *         answer
 */
#define ORVANE_LOGNO(n) "ORV" #n ": "

/* Logging: one phrase, one blank, one detail, always at notice level, with
 * the request, so that the server's own line format can show its client. A
 * fill of no client's (a prefetch) has a request without connection: its
 * lines go to its server. */
inline void orvane_log_at(const char *file, int line, int index, const request_rec *r,
                          const char *phrase, const char *detail)
{
    if (r->connection != nullptr)
        ap_log_rerror_(file, line, index, APLOG_NOTICE, 0, r, "%s %s", phrase, detail);
    else
        ap_log_error_(file, line, index, APLOG_NOTICE, 0, r->server, "%s %s", phrase, detail);
}
#define orvane_log(r, phrase, detail) orvane_log_at(APLOG_MARK, (r), (phrase), (detail))

/* A failure's one line: its described phrase and detail first, then its
 * tagged cause (what failed, when it is not the detail itself, and why),
 * the client and the request it failed for; one line per failure, so that
 * an outage writes one line per request. Allocates nothing, so a fill
 * thread may write it. */
inline void orvane_failure_at(const char *file, int line, int index, const request_rec *r,
                              const char *phrase, const char *detail, const char *tag,
                              const char *what, const char *why)
{
    char whom[1024] = "no client";
    if (r->connection != nullptr)
        apr_snprintf(whom, sizeof whom, "client %s:%d, %s",
                     r->useragent_ip != nullptr ? r->useragent_ip : "-",
                     r->useragent_addr != nullptr ? r->useragent_addr->port : 0,
                     r->the_request != nullptr ? r->the_request : "-");
    char text[4096];
    apr_snprintf(text, sizeof text, "%s %s %s%s%s%s (%s)", phrase, detail, tag,
                 what != nullptr ? what : "", what != nullptr ? ": " : "", why, whom);
    if (r->connection != nullptr)
        ap_log_rerror_(file, line, index, APLOG_NOTICE, 0, r, "%s", text);
    else
        ap_log_error_(file, line, index, APLOG_NOTICE, 0, r->server, "%s", text);
}
#define orvane_failure(r, phrase, detail, tag, what, why)                                          \
    orvane_failure_at(APLOG_MARK, (r), (phrase), (detail), ORVANE_LOGNO(tag), (what), (why))

#define orvane_trace1(r, phrase, detail)                                                           \
    do {                                                                                           \
        if (Orvane.debug != 0)                                                                     \
            orvane_log(r, phrase, detail);                                                         \
    } while (0)
#define orvane_trace2(r, phrase, detail)                                                           \
    do {                                                                                           \
        if (Orvane.debug > 1)                                                                      \
            orvane_log(r, phrase, detail);                                                         \
    } while (0)

#endif
