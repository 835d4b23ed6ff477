/* The origin layer: the HTTP/1.1 client towards the origin, its reader,
 * its head parser and the two relays that write a body into a fill file. */
#ifndef ORVANE_ORIGIN_H
#define ORVANE_ORIGIN_H

#include "orvane.h"
#include "orvane_end.h"

#include <errno.h>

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
    int in_body;            /* the head was taken: a relay reads the body (set by the relay) */
    int timed_out;          /* a receive waited its bound in vain */
    char retry_after[64];   /* the Retry-After of an origin's 503, "" when none */
    int timeout;            /* seconds the origin may stay silent, 0 none: its role's */
    const char *query;      /* sent after the target as it is, null: none */
    int held;               /* the origin may hold the answer: its first byte waits orvaneHold */
    apr_status_t error;     /* the last system error of the fetch, 0 none: for its failure line */
    apr_off_t announced;    /* the Content-Length of the body, -1 none (chunked, no body yet) */
    const char *range;      /* a range fill's Range field, sent as it is; null: none */
    char content_range[96]; /* the Content-Range of the origin's 206, "" when none */
    /* What the fill keeps of the head on its fill file before the body
     * starts: the length announced, and a 206's Content-Range (APR_SUCCESS:
     * kept; else the system's error, and the answer is refused). Null:
     * nothing is kept. */
    void (*keep_length)(FetchContext *ctx, apr_off_t length);
    apr_status_t (*keep_range)(FetchContext *ctx);
    apr_off_t range_length; /* the bytes that Content-Range names, 0 for any other answer */
    const char *timeout_by; /* the directive that gave timeout, for the log */
    int waited;             /* the seconds of the bound that ran out, when timed out */
    const char *waited_by;  /* its directive: timeout_by, or orvaneHold */
    int attempts;           /* connections tried */
    int backup;             /* the fetch goes to the backup origin (orvaneBackup) */
    void *tls;              /* the TLS session over socket (orvane_tls.h), null: plain */
    apr_status_t tls_io;    /* the socket's last status under the TLS layer */
    char tls_reason[160];   /* why TLS failed, as the library says, "" none */
    /* Where the body goes in place of the fill file (a pass-through to the
     * client): 0, or -1 when the client did not take it. Null: the fill
     * file. */
    int (*sink)(FetchContext *ctx, const char *data, apr_size_t size);
    void *sink_data;
    int write_failed;   /* the fill file or the sink refused a write: error says why */
    int range_unfilled; /* a chunked body was not as long as its Content-Range */
    /* The fill file refused a write for lack of room (orvane_space_error):
     * the fill may take the body on elsewhere from there, setting sink, and
     * give 0; -1: the fetch ends cut. Null: it ends cut. */
    int (*refused)(FetchContext *ctx);
    void *refused_data;
};

/* The port of the fetch's origin: orvanePort or the backup's own, else 443
 * with TLS. */
apr_port_t orvane_origin_port(const FetchContext *ctx);

/* The errors of a mirror that cannot take a fill's bytes (full, over its
 * quota, a file too large for it, read-only, failing): its clients are
 * served from the origin all the same. */
inline int orvane_space_error(int e)
{
    return e == ENOSPC || e == EDQUOT || e == EFBIG || e == EROFS || e == EIO;
}

/* Origin client. */
int orvane_receive(FetchContext *ctx);
/* A bound ran out: the seconds it gave, read from the socket, and its
 * directive name, for the fill's line; and the directive that bounds the
 * role's waits. */
void orvane_waited(FetchContext *ctx, const char *name);
const char *orvane_timeout_by(const FetchContext *ctx);
int orvane_getbyte(FetchContext *ctx);
/* The head of an answer, interim answers included, may take this many bytes
 * of the stream and hold this many field lines. Nothing of it is kept, but a
 * head without an end would hold the fill for as long as the origin sends. */
constexpr apr_size_t ORVANE_HEAD_SIZE = 65536;
constexpr int ORVANE_HEAD_FIELDS = 100;
/* One line of a head into line (size bytes), from at most *left more bytes
 * of the stream: CRs dropped, an LF or the end of the stream ends it. Its
 * length, or what it gives instead of a line. A zero byte does not end the
 * line: what would follow it is no body. */
int orvane_head_line(FetchContext *ctx, char *line, int size, apr_size_t *left);
constexpr int ORVANE_LINE_NUL = -1;  /* a zero byte, which no head may hold */
constexpr int ORVANE_LINE_LONG = -2; /* more than size - 2 bytes */
constexpr int ORVANE_HEAD_LONG = -3; /* the head would pass *left */

/* One GET of target from host, its connection attempts included. */
OrvaneOriginEnd orvane_fetch(FetchContext *ctx, const char *host, const char *target);
/* The number the level-2 trace "Received Response" has always shown for an
 * answer that ended so: the origin's status where it refused one; 400 for a
 * head refused, or a body shorter or longer than its head said (its
 * Content-Length, the Content-Range a chunked body must fill); 500 for
 * broken chunked framing, or a write the fill file or the sink refused. 0:
 * whole. */
int orvane_end_detail(const FetchContext *ctx, OrvaneOriginEnd end);

/* The head, up to the final answer's blank line, then its body through the
 * relay its framing calls for: WHOLE, or what the head or the body came to. */
OrvaneOriginEnd orvane_response(FetchContext *ctx);

/* Stream relay: origin bodies into the fill file, or the sink. WHOLE, CUT,
 * or TIMED_OUT when the body stalled. */
OrvaneOriginEnd orvane_content(FetchContext *ctx, apr_off_t length);
OrvaneOriginEnd orvane_chunked(FetchContext *ctx);

#endif
