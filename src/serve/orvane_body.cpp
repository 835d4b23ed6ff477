/* Bodies: a mirror file or a fill file in flight to the client, in the
 * module's own chunk framing for HTTP/1.1 and plain for other clients.
 *
 * Every body ends one of two ways. Whole: the final chunk (HTTP/1.1), or as
 * many bytes as its Content-Length said. Cut: the server's error bucket
 * after the last whole chunk, as its proxy does when a backend fails
 * mid-body. HTTP/1.1 and HTTP/1.0 connections then close with nothing more,
 * an HTTP/2 stream is reset, and the request is logged as the 500 it was;
 * the handler itself returns OK, since an error status after body bytes
 * would make the server append its error page to the open body. */
#include "orvane_body.h"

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
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

APLOG_USE_MODULE(orvane);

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

void orvane_body_head(OrvaneBody *body, request_rec *r, apr_file_t *file, apr_off_t start,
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

void orvane_body_start(OrvaneBody *body, request_rec *r, apr_file_t *file, apr_off_t start,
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

/* A copy of file that APR owns on the request pool (see orvane_body_file),
 * closed on exec as the module's descriptors are. */
static apr_status_t orvane_file_copy(apr_file_t **copy, apr_file_t *file, apr_pool_t *pool)
{
    *copy = nullptr;
    apr_status_t rv = apr_file_dup(copy, file, pool);
    apr_os_file_t fd = -1;
    if (rv == APR_SUCCESS && apr_os_file_get(&fd, *copy) == APR_SUCCESS)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    return rv;
}

/* The file for the next blocks' buckets: a descriptor of their own, never
 * the one the follower reads the fill's state from. The core sets aside a
 * block the client has not taken yet by moving the file into a pool of its
 * own, which it clears once it has written all it kept: blocks passed after
 * that must not name the moved file. Only a file with APR's own clean-up
 * (one it opened or duplicated, not one made from a descriptor) is closed
 * there; the clean-up goes with the file wherever the core or HTTP/2 moves
 * it, so the descriptor is closed once its body is written, or with the
 * connection at the latest. A file still ours serves the next block too. */
static apr_file_t *orvane_body_file(OrvaneBody *body)
{
    apr_os_file_t held = -1;
    if (body->spare != nullptr && apr_os_file_get(&held, body->spare) == APR_SUCCESS && held >= 0)
        return body->spare;
    if (orvane_file_copy(&body->spare, body->file, body->request->pool) != APR_SUCCESS)
        return nullptr;
    return body->spare;
}

/* A file bucket for the part of a mirror file that a body sends. Read, not
 * mapped, wherever it is read rather than sent by sendfile (a filter such as
 * TLS, HTTP/1.0, a range, a small file): a file cut short under a mapping is
 * a SIGBUS. Read 64 KiB at a time, not APR's 8000 bytes: a TLS filter
 * encrypts each read as it comes, and 8000-byte reads make records half
 * full, twice the writes and, with a thousand viewers over mod_ssl, late
 * segments the static handler (which maps its files) does not have. */
static constexpr apr_size_t ORVANE_FILE_READ = 65536;
static apr_bucket *orvane_file_bucket(request_rec *r, apr_file_t *file, apr_off_t start,
                                      apr_size_t size)
{
    apr_bucket *bucket =
        apr_bucket_file_create(file, start, size, r->pool, r->connection->bucket_alloc);
    apr_bucket_file_enable_mmap(bucket, 0);
    apr_bucket_file_set_buf_size(bucket, ORVANE_FILE_READ);
    return bucket;
}

/* A block of the body as a bucket of its own file (see orvane_body_file). */
static apr_bucket *orvane_body_piece(OrvaneBody *body, apr_off_t at, apr_size_t size)
{
    apr_file_t *file = orvane_body_file(body);
    if (file == nullptr)
        return nullptr;
    request_rec *r = body->request;
    return orvane_file_bucket(r, file, body->start + at, size);
}

int orvane_pass(request_rec *r, const char *framing, int n, apr_bucket *block, int flush)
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

void orvane_sent_failure(request_rec *r, const char *detail, apr_off_t sent)
{
    orvane_failure(
        r, "ap_rwrite", detail, 01006, r->filename,
        apr_psprintf(r->pool, "%s after %" APR_OFF_T_FMT " bytes of the body were passed on",
                     r->connection->aborted ? "the client went away" : "the write failed", sent));
}

int orvane_body_block(OrvaneBody *body, apr_size_t size)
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

apr_size_t orvane_block_size(apr_off_t left)
{
    return left < ORVANE_BUFFER_SIZE ? static_cast<apr_size_t>(left) : ORVANE_BUFFER_SIZE;
}

int orvane_body_checked(const OrvaneBody *body)
{
    return !body->framed && body->request->connection->master != nullptr;
}

int orvane_body_copies(OrvaneBody *body, apr_off_t length)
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

void orvane_body_whole(OrvaneBody *body, apr_off_t length)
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
        first = orvane_file_bucket(r, body->file, body->start,
                                   body->framed ? count : static_cast<apr_size_t>(length));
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

int orvane_pending(request_rec *r)
{
    conn_rec *c = r->connection;
    if (c->master != nullptr || !c->data_in_output_filters)
        return -1;
    apr_socket_t *socket = ap_get_conn_socket(c);
    apr_os_sock_t fd = -1;
    return socket != nullptr && apr_os_sock_get(&fd, socket) == APR_SUCCESS ? fd : -1;
}

int orvane_push(request_rec *r)
{
    ap_filter_t *core = r->connection->output_filters;
    while (core->next != nullptr)
        core = core->next;
    return core->frec->filter_func.out_func(core, nullptr) == APR_SUCCESS && !r->connection->aborted
               ? 0
               : -1;
}

int orvane_body_rest(OrvaneBody *body, apr_off_t length)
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

int orvane_body_end(OrvaneBody *body)
{
    orvane_body_rest(body, body->sent); /* no block left to fail */
    return OK;
}

int orvane_body_cut(OrvaneBody *body)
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

apr_file_t *orvane_file_put(request_rec *r, int fd, apr_int32_t flags)
{
    apr_file_t *file = nullptr;
    apr_os_file_put(&file, &fd, APR_FOPEN_READ | flags, r->pool);
    apr_pool_cleanup_register(r->pool, file, orvane_file_cleanup, apr_pool_cleanup_null);
    return file;
}

apr_file_t *orvane_file_own(request_rec *r, int *fd, apr_int32_t flags)
{
    apr_file_t *put = nullptr, *file = nullptr;
    apr_os_file_put(&put, fd, APR_FOPEN_READ | flags, r->pool);
    const apr_status_t rv = orvane_file_copy(&file, put, r->pool);
    close(*fd);
    if (rv != APR_SUCCESS) {
        errno = rv;
        return nullptr;
    }
    apr_os_file_get(fd, file);
    return file;
}
