/* Delivery: a mirror file or a fill file in flight to the client, in the
 * module's own chunk framing for HTTP/1.1 and plain for other clients.
 *
 * Every body ends one of two ways. Whole: the final chunk (HTTP/1.1), or as
 * many bytes as its Content-Length said. Cut: the server's error bucket
 * after the last whole chunk, as its proxy does when a backend fails
 * mid-body. HTTP/1.1 and HTTP/1.0 connections then close with nothing more,
 * an HTTP/2 stream is reset, and the request is logged as the 500 it was;
 * the handler itself returns OK, since an error status after body bytes
 * would make the server append its error page to the open body. */
#include "orvane_serve.h"

#include "http_protocol.h"
#include "http_core.h"
#include "http_request.h"
#include "util_filter.h"
#include "apr_strings.h"
#include "apr_portable.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

APLOG_USE_MODULE(orvane);

/* A follower without a change notice polls the fill file between these. */
static constexpr apr_interval_time_t ORVANE_WAIT_MIN = 1000;
static constexpr apr_interval_time_t ORVANE_WAIT_MAX = 16000;
/* With change notices: a fill that ends by its filler's death has no notice
 * after its lock is gone, so the follower looks again at least this often. */
static constexpr int ORVANE_WATCH_MS = 100;
/* Looks at a whole fill whose last bytes cannot be read yet, about 10 s. */
static constexpr int ORVANE_STALLS_MAX = 100;

/* One body the module writes from one file. */
struct OrvaneBody {
    request_rec *request;
    int framed;        /* chunked coding by the module: HTTP/1.1 */
    int started;       /* the response head is set up */
    apr_off_t start;   /* where the body begins in the file: 0, or a range's first byte */
    apr_off_t sent;    /* data bytes sent */
    int broken;        /* a block failed part way: no line end may follow it */
    apr_file_t *file;  /* the fill or mirror file as the caller opened it */
    apr_file_t *spare; /* another descriptor of it for the buckets of a fill's blocks */
    char *block;       /* copy buffer of unframed blocks, taken on first use */
    int copy;          /* read what the file gives before framing it: a fill on a file
                          system whose reads may lag the size another process wrote */
};

static int orvane_body_cut(OrvaneBody *body);

/* Formats a chunk header: the line end of the block before when one was
 * sent, the size in hexadecimal and its line end, or the final chunk for
 * size 0. Returns its length. */
static int orvane_chunk_header(request_rec *r, char *header, apr_size_t room, apr_size_t size,
                               int after_block)
{
    int n = after_block ? apr_snprintf(header, room, "\r\n") : 0;
    int digits = n;
    n += apr_snprintf(header + n, room - n, "%x", static_cast<unsigned>(size));
    orvane_trace2(r, "Response Chunk Size", header + digits);
    n += apr_snprintf(header + n, room - n, size == 0 ? "\r\n\r\n" : "\r\n");
    return n;
}

/* The step before the first body byte. Chunked coding exists only in
 * HTTP/1.1: other clients get the bytes plain, with the length when it is
 * known, so that a cut shows as a short body. The server's own filters must
 * not take the framing for content: no length beside it (that costs the
 * connection), no byte ranges of it and no compression of it. length: -1
 * when not known yet. */
static void orvane_body_head(OrvaneBody *body, request_rec *r, apr_file_t *file, apr_off_t start,
                             apr_off_t length)
{
    body->request = r;
    body->file = file;
    body->start = start;
    body->started = 1;
    apr_table_unset(r->headers_in, "Range");
    /* A part of an object goes with its length: players keep the connection
     * after a 206 only then. A range fill that still grows has none yet: it
     * goes in chunks, which HTTP/1.1 allows a 206 as any answer. */
    body->framed =
        r->proto_num == HTTP_VERSION(1, 1) && (r->status != HTTP_PARTIAL_CONTENT || length < 0);
    if (!body->framed) {
        if (length >= 0)
            ap_set_content_length(r, length);
        return;
    }
    apr_table_setn(r->headers_out, "Transfer-Encoding", "chunked");
    apr_table_setn(r->subprocess_env, "no-gzip", "1");
    ap_remove_output_filter_byhandle(r->output_filters, "CONTENT_LENGTH");
}

/* As orvane_body_head, for a body written block by block as it grows. */
static void orvane_body_start(OrvaneBody *body, request_rec *r, apr_file_t *file, apr_off_t start,
                              apr_off_t length)
{
    orvane_body_head(body, r, file, start, length);
    if (body->framed)
        orvane_count_body(r);
}

static apr_status_t orvane_file_cleanup(void *file)
{
    return apr_file_close(static_cast<apr_file_t *>(file));
}

/* The file for the next blocks' buckets: a descriptor of their own, never
 * the one the follower reads the fill's state from. The core sets aside a
 * block the client has not taken yet by moving its descriptor into a pool of
 * its own, which it clears, closing the descriptor, once it has written all
 * it kept: blocks passed after that must not name the moved file. A file
 * still ours serves the next block too. */
static apr_file_t *orvane_body_file(OrvaneBody *body)
{
    apr_os_file_t held = -1;
    if (body->spare != nullptr && apr_os_file_get(&held, body->spare) == APR_SUCCESS && held >= 0)
        return body->spare;
    apr_os_file_t fd = -1;
    apr_os_file_get(&fd, body->file);
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return nullptr;
    request_rec *r = body->request;
    body->spare = nullptr;
    apr_os_file_put(&body->spare, &copy, APR_FOPEN_READ | APR_FOPEN_SENDFILE_ENABLED, r->pool);
    apr_pool_cleanup_register(r->pool, body->spare, orvane_file_cleanup, apr_pool_cleanup_null);
    return body->spare;
}

/* A block of the body as a bucket of its own file (see orvane_body_file). */
static apr_bucket *orvane_body_piece(OrvaneBody *body, apr_off_t at, apr_size_t size)
{
    apr_file_t *file = orvane_body_file(body);
    if (file == nullptr)
        return nullptr;
    request_rec *r = body->request;
    apr_bucket *piece =
        apr_bucket_file_create(file, body->start + at, size, r->pool, r->connection->bucket_alloc);
    /* Read, not mapped, where the core reads it: a file cut short under a
     * mapping is a SIGBUS. */
    apr_bucket_file_enable_mmap(piece, 0);
    return piece;
}

/* Passes the framing bytes, an optional block of the file and a flush as one
 * brigade: the core then corks the small header with its block instead of
 * pushing it out alone, and a client that went away shows here, not after
 * the handler has returned. Without the flush the core writes what the
 * socket takes and keeps the rest, which for a block of the file is a
 * bucket, not its bytes: a slow client then never holds the thread. */
static int orvane_pass(request_rec *r, const char *framing, int n, apr_bucket *block, int flush = 1)
{
    apr_bucket_alloc_t *ba = r->connection->bucket_alloc;
    apr_bucket_brigade *bb = apr_brigade_create(r->pool, ba);
    if (n > 0)
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(framing, n, nullptr, ba));
    if (block != nullptr)
        APR_BRIGADE_INSERT_TAIL(bb, block);
    if (flush)
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(ba));
    apr_status_t rv = ap_pass_brigade(r->output_filters, bb);
    apr_brigade_destroy(bb);
    return rv == APR_SUCCESS && !r->connection->aborted ? 0 : -1;
}

/* The line of a body the client's connection did not take: the write that
 * failed as described, then the bytes passed on before it. */
static void orvane_sent_failure(request_rec *r, const char *detail, apr_off_t sent)
{
    orvane_failure(
        r, "ap_rwrite", detail, 01006, r->filename,
        apr_psprintf(r->pool, "%s after %" APR_OFF_T_FMT " bytes of the body were passed on",
                     r->connection->aborted ? "the client went away" : "the write failed", sent));
}

/* Sends the next size bytes of a file that may still grow, as one chunk
 * when framed. An unframed block is copied through the body's block buffer:
 * HTTP/2 moves a file bucket that nothing else shares to its connection
 * with the descriptor, which a fresh bucket per block would take from the
 * next block. A failure is logged. */
static int orvane_body_block(OrvaneBody *body, apr_size_t size)
{
    request_rec *r = body->request;
    int rv;
    if (body->framed && !body->copy) {
        char header[16];
        int n = orvane_chunk_header(r, header, sizeof header, size, body->sent > 0);
        apr_bucket *piece = orvane_body_piece(body, body->sent, size);
        rv = piece != nullptr ? orvane_pass(r, header, n, piece, 0) : -1;
    } else {
        if (body->block == nullptr)
            body->block = static_cast<char *>(apr_palloc(r->pool, ORVANE_BUFFER_SIZE));
        apr_os_file_t fd;
        apr_os_file_get(&fd, body->file);
        ssize_t got = pread(fd, body->block, size, body->start + body->sent);
        if (body->copy && got == 0)
            return 0; /* not readable yet: the caller looks again */
        if (body->copy && got > 0)
            size = static_cast<apr_size_t>(got);
        if (got != static_cast<ssize_t>(size)) {
            rv = -1;
        } else if (body->framed) {
            char header[16];
            int n = orvane_chunk_header(r, header, sizeof header, size, body->sent > 0);
            apr_bucket_alloc_t *ba = r->connection->bucket_alloc;
            rv = orvane_pass(r, header, n, apr_bucket_heap_create(body->block, size, nullptr, ba));
        } else {
            rv = ap_rwrite(body->block, static_cast<int>(size), r) == static_cast<int>(size)
                     ? orvane_pass(r, nullptr, 0, nullptr)
                     : -1;
        }
    }
    if (rv != 0) {
        body->broken = 1;
        orvane_sent_failure(
            r, apr_psprintf(r->pool, "failure not %u bytes", static_cast<unsigned>(size)),
            body->sent);
        return -1;
    }
    body->sent += size;
    return 0;
}

static apr_size_t orvane_block_size(apr_off_t left)
{
    return left < ORVANE_BUFFER_SIZE ? static_cast<apr_size_t>(left) : ORVANE_BUFFER_SIZE;
}

/* HTTP/2 frames a file bucket by the length it declares, whatever the file
 * still holds when it is read: a file cut short under the reader would end
 * the stream with frame heads taken for body bytes. Its bodies go as blocks
 * read here and checked against their length (orvane_body_block), so a cut
 * file is a reset stream after the object's own bytes. Its stream takes a
 * block only once its connection has room for it: every failure shows here,
 * and a body passed whole with its end was handed over whole. */
static int orvane_body_checked(const OrvaneBody *body)
{
    return !body->framed && body->request->connection->master != nullptr;
}

/* The rest of the body to length as checked blocks (orvane_body_checked),
 * then its end: OK, or the cut. */
static int orvane_body_copies(OrvaneBody *body, apr_off_t length)
{
    while (body->sent < length)
        if (orvane_body_block(body, orvane_block_size(length - body->sent)) != 0)
            return orvane_body_cut(body);
    apr_bucket_alloc_t *ba = body->request->connection->bucket_alloc;
    apr_bucket_brigade *bb = apr_brigade_create(body->request->pool, ba);
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(ba));
    ap_pass_brigade(body->request->output_filters, bb);
    apr_brigade_destroy(bb);
    return OK;
}

/* The line end of the last block and the final chunk. */
static const char ORVANE_LAST_CHUNK[] = "\r\n0\r\n\r\n";

/* Appends the body from `from` to `length` to bb: unframed, the one bucket
 * first (from `from` to the end); framed, each block's chunk header and a
 * copy of first moved to the block, then the final chunk. reads: with the
 * level-2 traces of a delivery from the mirror. Returns the framing bytes. */
static apr_off_t orvane_body_blocks(OrvaneBody *body, apr_bucket_brigade *bb, apr_bucket *first,
                                    apr_off_t from, apr_off_t length, int reads)
{
    request_rec *r = body->request;
    apr_off_t framing = 0;
    char header[16];
    for (apr_off_t at = from; at < length;) {
        apr_size_t count = orvane_block_size(length - at);
        if (reads && Orvane.debug > 1)
            orvane_log(r, "apr_file_read",
                       apr_psprintf(r->pool, "read d%u(x%x) bytes", static_cast<unsigned>(count),
                                    static_cast<unsigned>(count)));
        if (body->framed) {
            int n = orvane_chunk_header(r, header, sizeof header, count, at > 0);
            APR_BRIGADE_INSERT_TAIL(bb,
                                    apr_bucket_heap_create(header, n, nullptr, bb->bucket_alloc));
            framing += n;
            apr_bucket *piece = first;
            if (at > from) {
                apr_bucket_copy(first, &piece);
                piece->start = body->start + at;
                piece->length = count;
            }
            APR_BRIGADE_INSERT_TAIL(bb, piece);
        } else if (at == from) {
            APR_BRIGADE_INSERT_TAIL(bb, first);
        }
        at += count;
    }
    if (reads)
        orvane_trace2(r, "apr_file_read", "not success");
    if (body->framed) {
        int n = orvane_chunk_header(r, header, sizeof header, 0, length > 0);
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(header, n, nullptr, bb->bucket_alloc));
        framing += n;
    }
    return framing;
}

/* Objects up to this size (playlists, mostly) go out from memory. */
static constexpr apr_off_t ORVANE_SMALL_OBJECT = 16384;

/* A small object read into one bucket with its framing: the core writes the
 * head and the whole body with one writev, where a file bucket costs a
 * writev, a sendfile, a writev of the final chunk and the cork around them.
 * Far under the core's limit for memory it sets aside, so this too leaves
 * the thread at once. 0 when the file holds fewer bytes than its size said
 * (cut short under the reader): the caller then sends it as a file, which
 * the core cuts where it ends. */
static int orvane_body_small(OrvaneBody *body, apr_bucket_brigade *bb, apr_off_t length)
{
    request_rec *r = body->request;
    apr_size_t count = static_cast<apr_size_t>(length);
    char header[16];
    int n = body->framed
                ? apr_snprintf(header, sizeof header, "%x\r\n", static_cast<unsigned>(count))
                : 0;
    apr_size_t end = body->framed ? sizeof ORVANE_LAST_CHUNK - 1 : 0;
    apr_size_t size = static_cast<apr_size_t>(n) + count + end;
    char *bytes = static_cast<char *>(apr_bucket_alloc(size, bb->bucket_alloc));
    apr_os_file_t fd;
    apr_os_file_get(&fd, body->file);
    if (pread(fd, bytes + n, count, body->start) != length) {
        apr_bucket_free(bytes);
        return 0;
    }
    if (Orvane.debug > 1) {
        orvane_log(r, "apr_file_read",
                   apr_psprintf(r->pool, "read d%u(x%x) bytes", static_cast<unsigned>(count),
                                static_cast<unsigned>(count)));
        if (body->framed)
            orvane_log(r, "Response Chunk Size", apr_pstrndup(r->pool, header, n - 2));
        orvane_log(r, "apr_file_read", "not success");
        if (body->framed)
            orvane_log(r, "Response Chunk Size", "0");
    }
    memcpy(bytes, header, n);
    memcpy(bytes + n + count, ORVANE_LAST_CHUNK, end);
    APR_BRIGADE_INSERT_TAIL(bb,
                            apr_bucket_heap_create(bytes, size, apr_bucket_free, bb->bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(bb->bucket_alloc));
    if (body->framed)
        r->bytes_sent = static_cast<apr_off_t>(size);
    body->sent = length;
    /* An HTTP/2 stream takes the body and its end at once: it is handed
     * over whole unless the stream was gone before, whatever its connection
     * does once the client has it all. */
    const int gone = orvane_body_checked(body) && r->connection->aborted;
    if (!orvane_body_checked(body))
        orvane_answer_handed(r, count);
    ap_pass_brigade(r->output_filters, bb);
    if (gone) {
        orvane_sent_failure(
            r, apr_psprintf(r->pool, "failure not %u bytes", static_cast<unsigned>(count)), 0);
        r->status = HTTP_INTERNAL_SERVER_ERROR;
    }
    apr_brigade_cleanup(bb);
    return 1;
}

/* Passes a one-block framed body (bb: the chunk header, the file bucket
 * `file`, the final chunk and the end) with the final chunk in the file's
 * last segment, as the static handler's body ends with its file. The core
 * corks only around what precedes a file bucket in one write and lifts the
 * cork after the sendfile, so the 7 bytes of the final chunk would follow
 * as a segment of their own (one more for the client to take and for the
 * sender's CPU on loopback). Held here instead: the head and the chunk
 * header are written first under a cork of the module's, then the file and
 * the final chunk, and the cork goes once the core has written what the
 * socket takes (the rest, set aside, is pushed as always). Set on the socket
 * itself: a cork set through APR is lifted again before the sendfile. Only
 * with no bytes of an earlier answer still kept for the client, which the
 * flush would wait for. 0 when not passed. */
static int orvane_body_corked(OrvaneBody *body, apr_bucket_brigade *bb, apr_bucket *file)
{
    request_rec *r = body->request;
    conn_rec *c = r->connection;
    apr_socket_t *socket = c->master == nullptr ? ap_get_conn_socket(c) : nullptr;
    apr_os_sock_t fd = -1;
    if (!body->framed || file == nullptr || c->data_in_output_filters || socket == nullptr ||
        apr_os_sock_get(&fd, socket) != APR_SUCCESS)
        return 0;
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0)
        return 0;
    apr_bucket_brigade *rest = apr_brigade_split(bb, file);
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(c->bucket_alloc));
    if (ap_pass_brigade(r->output_filters, bb) == APR_SUCCESS)
        ap_pass_brigade(r->output_filters, rest);
    apr_brigade_cleanup(rest);
    on = 0;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    return 1;
}

/* Hands a whole mirror object to the server in one brigade: the framing as
 * small buckets around a file bucket for each block, then the end, and no
 * flush. The core writes what the socket takes and sets the rest aside (the
 * descriptor moves to the connection with it), so the event MPM finishes
 * the write without this thread, as for a static file. Unframed, the body
 * is one file bucket, or for HTTP/2 checked blocks (orvane_body_checked).
 * The request pool, and the file with
 * it unless the core took it along, goes once the last byte is written; a
 * client that goes away meanwhile is seen when the request is logged
 * (orvane_answer_handed). */
static void orvane_body_whole(OrvaneBody *body, apr_off_t length)
{
    request_rec *r = body->request;
    apr_bucket_alloc_t *ba = r->connection->bucket_alloc;
    apr_bucket_brigade *bb = apr_brigade_create(r->pool, ba);
    if (length > 0 && length <= ORVANE_SMALL_OBJECT && orvane_body_small(body, bb, length))
        return;
    if (orvane_body_checked(body)) {
        orvane_body_copies(body, length);
        return;
    }
    apr_bucket *first = nullptr;
    if (length > 0) {
        apr_size_t count = orvane_block_size(length);
        first = apr_bucket_file_create(body->file, body->start,
                                       body->framed ? count : static_cast<apr_size_t>(length),
                                       r->pool, ba);
        /* Read, not mapped, where the core reads it (under the sendfile
         * minimum): a file cut short under a mapping is a SIGBUS. */
        apr_bucket_file_enable_mmap(first, 0);
        orvane_answer_handed(r, count);
    }
    apr_off_t framing = orvane_body_blocks(body, bb, first, 0, length, 1);
    /* What the server's length filter would have counted for %b. */
    if (body->framed)
        r->bytes_sent = length + framing;
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(ba));
    body->sent = length;
    /* A client already gone fails here; the log hook reports it either way. */
    if (length > ORVANE_BUFFER_SIZE || !orvane_body_corked(body, bb, first))
        ap_pass_brigade(r->output_filters, bb);
    apr_brigade_cleanup(bb);
}

/* The client's socket while the core keeps bytes of this body for it; -1
 * for none, and for an HTTP/2 stream, whose connection writes for it. */
static int orvane_pending(request_rec *r)
{
    conn_rec *c = r->connection;
    if (c->master != nullptr || !c->data_in_output_filters)
        return -1;
    apr_socket_t *socket = ap_get_conn_socket(c);
    apr_os_sock_t fd = -1;
    return socket != nullptr && apr_os_sock_get(&fd, socket) == APR_SUCCESS ? fd : -1;
}

/* Has the core write what it keeps, as the event MPM does in write
 * completion: its filter called without a brigade writes even a few bytes
 * it would otherwise keep for more. */
static int orvane_push(request_rec *r)
{
    ap_filter_t *core = r->connection->output_filters;
    while (core->next != nullptr)
        core = core->next;
    return core->frec->filter_func.out_func(core, nullptr) == APR_SUCCESS && !r->connection->aborted
               ? 0
               : -1;
}

/* The rest of a fill that is now whole, from what was sent to its length,
 * handed to the server as a whole object is (orvane_body_whole): the same
 * framing, no flush, and the handler returns, so a slow follower holds no
 * thread past the end of the fill. */
static int orvane_body_rest(OrvaneBody *body, apr_off_t length)
{
    request_rec *r = body->request;
    apr_bucket_brigade *bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    orvane_answer_handed(r, orvane_block_size(length - body->sent));
    /* One file for all of the rest, set aside together if at all; each
     * block a copy of the first bucket, which the core moves with them. */
    apr_bucket *first = nullptr;
    if (length > body->sent) {
        first = orvane_body_piece(body, body->sent,
                                  body->framed ? orvane_block_size(length - body->sent)
                                               : static_cast<apr_size_t>(length - body->sent));
        if (first == nullptr)
            return -1;
    }
    orvane_body_blocks(body, bb, first, body->sent, length, 0);
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(bb->bucket_alloc));
    body->sent = length;
    ap_pass_brigade(r->output_filters, bb);
    apr_brigade_cleanup(bb);
    return 0;
}

/* Ends a whole body: the last block's line end, then the final chunk, left
 * to the server like the rest of a fill (orvane_body_rest). */
static int orvane_body_end(OrvaneBody *body)
{
    orvane_body_rest(body, body->sent); /* no block left to fail */
    return OK;
}

/* Ends a body that is not whole: the last whole chunk keeps its line end
 * (unless a block failed after it), then the error bucket ends the response
 * (see the top of this file). */
static int orvane_body_cut(OrvaneBody *body)
{
    request_rec *r = body->request;
    apr_bucket_alloc_t *ba = r->connection->bucket_alloc;
    apr_bucket_brigade *bb = apr_brigade_create(r->pool, ba);
    if (body->framed && body->sent > 0 && !body->broken)
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_immortal_create("\r\n", 2, ba));
    APR_BRIGADE_INSERT_TAIL(bb, ap_bucket_error_create(HTTP_BAD_GATEWAY, nullptr, r->pool, ba));
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(ba));
    ap_pass_brigade(r->output_filters, bb);
    apr_brigade_destroy(bb);
    r->status = HTTP_INTERNAL_SERVER_ERROR;
    return OK;
}

/* The descriptor as a file of the request, closed with its pool: buckets the
 * server still holds may read from it until then. */
static apr_file_t *orvane_file_put(request_rec *r, int fd,
                                   apr_int32_t flags = APR_FOPEN_SENDFILE_ENABLED)
{
    apr_file_t *file = nullptr;
    apr_os_file_put(&file, &fd, APR_FOPEN_READ | flags, r->pool);
    apr_pool_cleanup_register(r->pool, file, orvane_file_cleanup, apr_pool_cleanup_null);
    return file;
}

/* The fields that describe the object open as fd: known once it is whole.
 * A range fill's file, growing or committed, answers 206 with the origin's
 * Content-Range and all of its bytes; its validators would be those of its
 * file, not of the segment it is a part of: it has none. Only a request
 * with a Range field reaches one (its key is made from it), so no other
 * asks for the attribute. 1 for a range fill's file. */
static int orvane_head(request_rec *r, int fd, const struct stat *st, int known)
{
    orvane_answer_head(r, st->st_size,
                       apr_time_from_sec(st->st_mtim.tv_sec) + st->st_mtim.tv_nsec / 1000, known,
                       fd);
    if (apr_table_get(r->headers_in, "Range") == nullptr)
        return 0;
    char text[128];
    if (!orvane_fill_range(fd, text, sizeof text))
        return 0;
    r->status = HTTP_PARTIAL_CONTENT;
    apr_table_set(r->headers_out, "Content-Range", text);
    apr_table_unset(r->headers_out, "ETag");
    apr_table_unset(r->headers_out, "Last-Modified");
    return 1;
}

/* Opens a mirror file without blocking: a FIFO or device under a mirror
 * name must not hold the thread in open. Only regular files are objects. */
static int orvane_open_object(const char *filename, struct stat *st)
{
    int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

static int orvane_deliver(request_rec *r, int fd, const struct stat *st)
{
    /* Unframed bodies (HTTP/1.0, HTTP/2) without sendfile: the core, or
     * HTTP/2's connection, reads them into memory as the module's own
     * copies did. Pages that sendfile queued are the file's until sent, and
     * a file cut short under the reader would send what the kernel zeroed
     * in them, not a short body. */
    const int framed = r->proto_num == HTTP_VERSION(1, 1) && !orvane_range_asked(r);
    apr_file_t *file = orvane_file_put(r, fd, framed ? APR_FOPEN_SENDFILE_ENABLED : 0);
    const int ranged = orvane_head(r, fd, st, 1);
    int status = orvane_answer_conditions(r);
    if (status != OK)
        return status;
    /* A mirror file never grows once in place, since fills replace it by
     * rename: its size bounds the body, or the range asked of it. One that
     * shrinks under the reader is cut where the core finds its end. */
    apr_off_t start = 0, length = st->st_size;
    status = ranged ? 0 : orvane_range(r, st->st_size, &start, &length);
    if (status != 0)
        return status;

    OrvaneBody body = {};
    orvane_body_head(&body, r, file, start, length);
    if (body.framed)
        orvane_trace2(r, "Response Transfer-Encoding", "chunked");
    if (r->header_only)
        return OK;
    orvane_body_whole(&body, length);
    orvane_trace2(r, "Cached Object delivery", "completed");
    return OK;
}

int orvane_deliver_open(const char *filename, request_rec *r, int fd, const struct stat *st)
{
    orvane_trace1(r, "Cached Object", filename);
    return orvane_deliver(r, fd, st);
}

int orvane_deliver_present(const char *filename, request_rec *r)
{
    orvane_trace1(r, "Cached Object", filename);

    struct stat st;
    errno = 0;
    int fd = orvane_open_object(filename, &st);
    if (fd < 0) {
        if (errno == ENOENT)
            return ORVANE_GONE;
        const int saved = errno;
        char text[256];
        orvane_failure(r, "cannot open", filename, 01004, nullptr,
                       saved == EINVAL ? "not a regular file"
                                       : strerror_r(saved, text, sizeof text));
        return HTTP_NOT_FOUND;
    }
    return orvane_deliver(r, fd, &st);
}

int hls_cached_object(const char *filename, request_rec *r)
{
    int result = orvane_deliver_present(filename, r);
    if (result != ORVANE_GONE)
        return result;
    orvane_failure(r, "cannot open", filename, 01004, nullptr, "No such file or directory");
    return HTTP_NOT_FOUND;
}

/* A change notice on the fill file: each write of its filler and its close
 * (which comes after it lets go of the lock) wake the follower. Nothing
 * else: every notice is delivered from inside the filler's system call to
 * each follower's watch, and a fill's mark, attributes and rename tell a
 * follower nothing while the lock is held. -1 when the system has none to
 * spare; the follower then polls. */
static int orvane_watch(int fd)
{
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0)
        return -1;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (inotify_add_watch(watch, path, IN_MODIFY | IN_CLOSE_WRITE) < 0) {
        close(watch);
        return -1;
    }
    return watch;
}

/* Waits for the fill to change, or for the client to take more of what the
 * core keeps for it (client: its socket, -1 when nothing waits there); 1 in
 * the second case. */
static int orvane_wait(int watch, apr_interval_time_t *wait, int client)
{
    struct pollfd p[2] = {{watch, POLLIN, 0}, {client, POLLOUT, 0}};
    int timeout = ORVANE_WATCH_MS;
    if (watch < 0) {
        timeout = static_cast<int>(*wait / 1000);
        *wait = *wait * 2 > ORVANE_WAIT_MAX ? ORVANE_WAIT_MAX : *wait * 2;
    }
    if (poll(p, 2, timeout) <= 0)
        return 0;
    if (p[0].revents & POLLIN) {
        char events[4096];
        while (read(watch, events, sizeof events) > 0)
            ;
    }
    return (p[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

int orvane_stream_fill(request_rec *r, int fd, OrvaneFollow *follow)
{
    const int own = follow->outcome != nullptr;
    apr_file_t *file = orvane_file_put(r, fd);
    int watch = orvane_watch(fd);
    OrvaneBody body = {};
    apr_interval_time_t wait = ORVANE_WAIT_MIN;
    int stalls = 0;
    int result;
    for (;;) {
        /* The state first: the size read after it is final once the fill
         * has ended. */
        int state = orvane_fill_state(fd, follow);
        struct stat st;
        if (fstat(fd, &st) != 0) {
            state = ORVANE_FILL_FAILED;
        } else if (st.st_size > body.sent) {
            if (!body.started) {
                orvane_head(r, fd, &st, state == ORVANE_FILL_WHOLE);
                /* The length matters only to a client without chunks. */
                apr_off_t length = state == ORVANE_FILL_WHOLE           ? st.st_size
                                   : r->proto_num != HTTP_VERSION(1, 1) ? orvane_fill_length(fd)
                                                                        : -1;
                orvane_body_start(&body, r, file, 0, length);
                body.copy = !follow->marked;
                if (r->header_only) {
                    /* The head now; the fill goes on for those who follow. */
                    orvane_pass(r, nullptr, 0, nullptr);
                    result = OK;
                    break;
                }
            }
            if (state == ORVANE_FILL_WHOLE && orvane_body_checked(&body) && !body.copy) {
                result = orvane_body_copies(&body, st.st_size);
                break;
            }
            if (state == ORVANE_FILL_WHOLE && !body.copy) {
                result = orvane_body_rest(&body, st.st_size) == 0 ? OK : orvane_body_cut(&body);
                break;
            }
            const apr_off_t before = body.sent;
            if (orvane_body_block(&body, orvane_block_size(st.st_size - body.sent)) != 0) {
                result = orvane_body_cut(&body);
                break;
            }
            if (body.sent > before) {
                stalls = 0;
                continue;
            }
            /* Announced but not readable yet: look again while the fill may
             * still deliver it, for a bounded while once it says it is whole. */
            if (state == ORVANE_FILL_FILLING ||
                (state == ORVANE_FILL_WHOLE && ++stalls < ORVANE_STALLS_MAX)) {
                orvane_wait(watch, &wait, -1);
                continue;
            }
            state = ORVANE_FILL_FAILED;
        }
        if (state == ORVANE_FILL_WHOLE) {
            if (!body.started) {
                orvane_head(r, fd, &st, 1);
                orvane_body_start(&body, r, file, 0, 0);
            }
            result = r->header_only ? OK : orvane_body_end(&body);
            break;
        }
        if (state == ORVANE_FILL_FAILED) {
            /* Nothing sent: the caller decides. Otherwise the followers end
             * like the filler's own client, and do not each try the origin
             * again; unless the mirror refused the bytes: the origin is
             * there, and each gets the rest from it. */
            OrvaneFailure failure;
            if (own && follow->failure != nullptr)
                failure = *follow->failure;
            else
                orvane_fill_failure(fd, &failure);
            if (body.sent > 0 && failure.end == ORVANE_FAILURE_FULL) {
                result = orvane_through_rest(r, body.sent, body.framed, failure.status);
                break;
            }
            if (body.sent == 0) {
                result = HTTP_NOT_FOUND;
                break;
            }
            if (!own) {
                orvane_failure(r, "incomplete object", r->filename, 01007, nullptr,
                               apr_psprintf(r->pool,
                                            "its fill failed after %" APR_OFF_T_FMT
                                            " bytes were sent",
                                            body.sent));
            }
            result = orvane_body_cut(&body);
            break;
        }
        /* The client may take more of what the core keeps: it has to be
         * given the chance, as nothing else writes while this thread waits. */
        if (orvane_wait(watch, &wait, orvane_pending(r)) && orvane_push(r) != 0) {
            orvane_sent_failure(r, "failure not 0 bytes", body.sent);
            body.broken = 1;
            result = orvane_body_cut(&body);
            break;
        }
    }
    if (watch >= 0)
        close(watch);
    return result;
}
