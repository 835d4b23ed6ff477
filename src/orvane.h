/* What the module's files share: the configuration record, the per-fetch
 * context with its reader, the body writers and the routes. */
#ifndef ORVANE_H
#define ORVANE_H

#include "httpd.h"
#include "http_config.h"
#include "http_log.h"
#include "apr_network_io.h"
#include "apr_file_io.h"
#include "apr_strings.h"

#include "orvane_roles.h"

#include <sys/stat.h>

#include "orvane_fillfile.h"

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
};

/* How long a mirrored copy of a role refreshed by age (a playlist) stays
 * fresh: orvaneTtlMs when set, else orvaneTtl. Every reader of that
 * freshness counts it from here. *seconds, when asked for: 1 where it is
 * counted on the clock's whole seconds (orvaneTtl), 0 on its microseconds. */
apr_interval_time_t orvane_ttl(int *seconds);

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
};

extern OrvaneConfig Orvane;
void orvane_reset_config(void);
/* The length of orvanePath without its last slashes: the rest of a mirror
 * file's name is its URL path, from its first slash (the origin's target). */
size_t orvane_root_length(void);

/* One fetch of one object: the origin socket, the file being filled and the
 * single buffer that first holds the request text and then the answer. */
struct FetchContext {
    request_rec *request;   /* the client request: its server receives the log lines */
    apr_file_t *cache_file; /* the fill's temporary file */
    apr_socket_t *socket;   /* origin connection, null until created */
    int capacity;           /* size of buf */
    int pos;                /* next unread byte of buf */
    apr_size_t len;         /* valid bytes in buf */
    apr_pool_t *pool;       /* every allocation of the fetch; not the request's, since a
                               fill runs on a thread of its own */
    char *buf;              /* ORVANE_BUFFER_SIZE bytes from pool, never on a thread's stack */
    int status;             /* the status of the origin's final answer, 0 before it */
    int in_body;            /* the head was taken: a relay reads the body */
    int timed_out;          /* a receive waited its bound in vain */
    char retry_after[64];   /* the Retry-After of an origin's 503, "" when none */
    int timeout;            /* seconds the origin may stay silent, 0 none: its role's */
    const char *query;      /* sent after the target as it is, null: none */
    int held;               /* the origin may hold the answer: its first byte waits orvaneHold */
    apr_status_t error;     /* the last system error of the fetch, 0 none: for its failure line */
    apr_off_t announced;    /* the Content-Length of the body, -1 none (chunked, no body yet) */
    const char *range;      /* a range fill's Range field, sent as it is; null: none */
    char content_range[96]; /* the Content-Range of the origin's 206, "" when none */
    apr_off_t range_length; /* the bytes that Content-Range names, 0 for any other answer */
    const char *timeout_by; /* the directive that gave timeout, for the log */
    int waited;             /* the seconds of the bound that ran out, when timed out */
    const char *waited_by;  /* its directive: timeout_by, or orvaneHold */
    int attempts;           /* connections tried */
};

/* A range fill's Content-Range as the origin sent it, on its fill file from
 * before its first byte: its followers in any process answer 206 with it,
 * and so does its committed copy. */
inline constexpr char ORVANE_RANGE_ATTR[] = "user.orvane.range";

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

/* Origin client. */
int orvane_receive(FetchContext *ctx);
int orvane_getbyte(FetchContext *ctx);
int orvane_getline(FetchContext *ctx, char *line, int size);
/* How a fetch ended: the client's own kinds of failure, which the routes
 * answer alike and the traces tell apart. */
enum OrvaneOriginEnd {
    ORVANE_ORIGIN_WHOLE = 0,   /* the whole object is in the fill file */
    ORVANE_ORIGIN_REFUSED,     /* every connection attempt was refused */
    ORVANE_ORIGIN_UNREACHABLE, /* no address, no socket, no connection */
    ORVANE_ORIGIN_TIMED_OUT,   /* the origin was silent for as long as it may be */
    ORVANE_ORIGIN_STATUS,      /* a final status other than 200, in ctx->status */
    ORVANE_ORIGIN_INVALID,     /* a head the client does not take */
    ORVANE_ORIGIN_CUT,         /* the request, the body or its fill file broke off */
};
OrvaneOriginEnd orvane_fetch(FetchContext *ctx, const char *host, const char *target);

/* How a fill failed, for every client of it: the filler's own client reads
 * it from the fill's record, followers in any process from the fill file
 * they hold (ORVANE_FAILURE_ATTR, set before the filler removes it). */
struct OrvaneFailure {
    int end;              /* an OrvaneOriginEnd, or ORVANE_FAILURE_UNKNOWN */
    int status;           /* the origin's final status, 0 when it sent none */
    char retry_after[64]; /* the Retry-After of its 503, "" when none */
};
/* Not the origin's doing (the commit failed), or not told (a file system
 * without user attributes): answered as described, 404; a blocking reload
 * 503, as when its origin is silent. */
constexpr int ORVANE_FAILURE_UNKNOWN = -1;
inline constexpr char ORVANE_FAILURE_ATTR[] = "user.orvane.failure";
/* The status a failed fill's client gets, with the fields that go with it
 * (Retry-After) set in err_headers_out; what orvaneErrors asks for. The one
 * place that maps failures to statuses. */
int orvane_failure_answer(request_rec *r, const OrvaneFailure *failure);
int orvane_response(FetchContext *ctx);

/* Stream relay: origin bodies into the fill file. */
int orvane_content(FetchContext *ctx, apr_off_t length);
int orvane_chunked(FetchContext *ctx);

/* Delivery: streams a fill file as it grows, from fd, which it takes; ends
 * the body when the fill has committed. HTTP_NOT_FOUND: it failed with
 * nothing sent. */
int orvane_stream_fill(request_rec *r, int fd, OrvaneFollow *follow);

/* Byte ranges: whether a request asks for one range the module serves, and
 * the part of an object of size bytes to send. orvane_range sets the status
 * and fields of a 206 and returns 0, or returns 416 with its field set. */
int orvane_range_asked(request_rec *r);
int orvane_range(request_rec *r, apr_off_t size, apr_off_t *offset, apr_off_t *length);
/* Whether the request asks for one range with a first byte (bytes=S- or
 * bytes=S-E): *first and *last (-1 for none) set. */
int orvane_range_start(request_rec *r, apr_off_t *first, apr_off_t *last);

/* Response headers: what each answer says about the object and the cache.
 * The routes say what the object is, the cache how it answered, the writers
 * call orvane_answer_head before the first body byte; the handler ends every
 * answer with orvane_answer_end. */
void orvane_answer_object(request_rec *r, int role);
void orvane_answer_refresh(request_rec *r);
/* An answer to delivery directives; a blocking one is kept keep seconds,
 * whatever its role's row says, and fails as Low-Latency HLS wants. */
void orvane_answer_variant(request_rec *r, int blocking, apr_int64_t keep);
void orvane_answer_fill(request_rec *r, int own);
void orvane_answer_stale(request_rec *r);
/* fd: the object, whose content validators (a playlist's) win over those of
 * its size and modification time; -1 none. */
void orvane_answer_head(request_rec *r, apr_off_t size, apr_time_t mtime, int known, int fd);
int orvane_answer_conditions(request_rec *r);
int orvane_answer_end(request_rec *r, int result);
void orvane_count_body(request_rec *r);
/* The whole body went to the server, which may finish writing it after the
 * handler has returned: a client that goes away meanwhile is reported when
 * the request is logged, as a cut whose first block held first_block bytes. */
void orvane_answer_handed(request_rec *r, apr_size_t first_block);
void orvane_answer_register(void);

/* Fill names and rendition folders: the name of the fill file of the object
 * at filename (404 when there can be none: a name too long for a folder, or
 * a missing folder that may not be made), and the commit that makes the
 * missing folders and renames the fill into place. */
int orvane_fill_name(request_rec *r, const char *filename, const char **fill_name);
int orvane_folder_rename(const char *fill_name, const char *filename);

/* Low-Latency HLS (orvane_llhls.cpp). A request's key: its mirror name and
 * the canonical query of its delivery directives (null: none, the name is
 * the request's own). */
struct OrvaneKey {
    const char *query;
    const char *filename;
    int blocking; /* _HLS_msn: held by the origin, fixed once answered */
    int held;     /* the origin may hold its head: it waits orvaneHold */
    /* A range fill: the Range field the origin gets; null: none. */
    const char *range;
};
/* 0 with the key, or HTTP_BAD_REQUEST with its line. */
int orvane_ll_key(request_rec *r, const char *filename, OrvaneKey *key);
/* The target duration in seconds: from the first playlist file that names
 * one (either may be null), else from orvaneHold. */
int orvane_ll_duration(const char *first, const char *second);
/* After a blocking variant's commit: removes the variants of the same
 * playlist past their age, and marks its folder as one of parts when the
 * variant declares parts (EXT-X-PART-INF). */
void orvane_ll_committed(const char *variant);
/* Whether a segment-role object's folder holds parts and hints, whose
 * origin may hold their head. */
int orvane_ll_parts(const char *filename);
/* A range of a segment that is not in the mirror yet, in a folder of parts:
 * 1 with its key (the mirror name NAME.orvane-ll,bytes=FIRST-[LAST], the Range
 * the origin gets), 0 when the request is no such range. */
int orvane_ll_range_key(request_rec *r, const char *filename, OrvaneKey *key);
void orvane_ll_register(void);

/* Object cache and routes. The child's pool ends the cache's fill threads. */
void orvane_cache_child_init(apr_pool_t *child);
int hls_cached_object(const char *filename, request_rec *r);
/* As hls_cached_object for an object a route found present: one removed
 * since (by a clean-up) gives ORVANE_GONE, with no line, so that the route
 * fetches it again rather than answer 404. */
constexpr int ORVANE_GONE = -3;
int orvane_deliver_present(const char *filename, request_rec *r);
/* As orvane_deliver_present for a regular file a route has open as fd, with
 * its status st; takes fd. */
int orvane_deliver_open(const char *filename, request_rec *r, int fd, const struct stat *st);
/* The fill of an object of the role (a row of orvane_roles). */
int hls_cache_object(const char *filename, request_rec *r, int role);
/* Serves an object of the role by its row: from the mirror, filled from the
 * origin when missing or, for a role refreshed by age, due. */
int orvane_route(request_rec *r, int role, const char *type);

/* A fill of no client's (a prefetch): claims the object at filename and
 * queues its fill on a fill thread of this process, logging for the server
 * s. 1 when queued: ended(data, result) then runs on the fill thread once
 * the fill has ended, 0 or 404 as a request's fill. 0 when the object is in
 * place, another fill works on it, or no fill can be had. */
int orvane_fill_detached(server_rec *s, const char *filename, void (*ended)(void *, int),
                         void *data);

/* Playlist reader: the objects a media playlist names, in playlist order:
 * their count, or -1 for a master playlist. */
enum { ORVANE_NAMED_SEGMENT, ORVANE_NAMED_MAP, ORVANE_NAMED_PART, ORVANE_NAMED_HINT };
struct OrvaneNamed {
    const char *uri; /* as written */
    int kind;        /* ORVANE_NAMED_... */
};
int orvane_playlist_names(apr_pool_t *pool, const char *text, size_t size, OrvaneNamed **named,
                          int *ended);

/* Prefetch: the server-wide bound and memory, made at start-up; the
 * playlist a refresh fetched with new bytes and is about to commit, open as
 * fd (taken), whose newest objects are then filled, this returning once
 * they are whole (hints aside) or a second has passed; and the end of every
 * fetch, whose origin errors pause prefetch. */
void orvane_prefetch_register(void);
void orvane_prefetch_playlist(server_rec *s, const char *filename, int fd);
void orvane_prefetch_fetched(OrvaneOriginEnd end, int status);

#endif
