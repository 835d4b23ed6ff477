/* The stream relay: the two origin body decoders that fill the temporary
 * mirror file, and the chunk framing the module writes to its clients. */
#include "orvane.h"

#include "http_protocol.h"
#include "http_request.h"
#include "util_filter.h"
#include "apr_strings.h"
#include "apr_buckets.h"
#include "apr_portable.h"

#include <unistd.h>

#include <limits.h>

APLOG_USE_MODULE(orvane);

/* Chunk sizes the decoder can report besides a size. */
constexpr int ORVANE_CHUNK_INVALID = -1;
constexpr int ORVANE_CHUNK_EOF = -2;

/* Writes the next piece of buf to the fill file. A write that reports
 * success but takes nothing would never move on, so it counts as failed. */
static int orvane_cache_write(FetchContext *ctx, apr_size_t piece)
{
    apr_size_t written = piece;
    if (apr_file_write(ctx->cache_file, ctx->buf + ctx->pos, &written) != APR_SUCCESS ||
        written == 0) {
        orvane_log(ctx->request, "failure writing", "cache file");
        return -1;
    }
    ctx->pos += static_cast<int>(written);
    return static_cast<int>(written);
}

int orvane_content(FetchContext *ctx, apr_off_t length)
{
    if (Orvane.debug > 1)
        orvane_log(ctx->request, "Response Content-Length",
                   apr_psprintf(ctx->pool, "%" APR_OFF_T_FMT, length));

    apr_off_t remaining = length;
    while (remaining > 0) {
        apr_size_t piece = ctx->len - ctx->pos;
        if (static_cast<apr_off_t>(piece) > remaining)
            piece = static_cast<apr_size_t>(remaining);
        if (piece == 0) {
            if (orvane_receive(ctx) == 0)
                return HTTP_BAD_REQUEST;
            continue;
        }
        int written = orvane_cache_write(ctx, piece);
        if (written < 0)
            return HTTP_INTERNAL_SERVER_ERROR;
        remaining -= written;
    }
    orvane_trace2(ctx->request, "content_length transfer", "completed");
    return 0;
}

/* One chunk-size line: hexadecimal digits with blanks and CRs anywhere and an
 * optional extension after ";". A line without digits, a byte outside that
 * grammar, a zero byte anywhere or a size beyond INT_MAX is invalid: the body
 * would be cut short. Only the LF ends a size: a stream that ends before it
 * is cut, whatever the digits so far ("00" may have been "0010"). */
static int orvane_chunk_size(FetchContext *ctx)
{
    enum { SIZE_START, SIZE_DIGITS, SIZE_EXTENSION } state = SIZE_START;
    int value = 0;
    for (;;) {
        int c = orvane_getbyte(ctx);
        if (c == -1)
            return ORVANE_CHUNK_EOF;
        if (c == '\r' || c == ' ' || c == '\t')
            continue;
        if (c == '\n')
            return state == SIZE_START ? ORVANE_CHUNK_INVALID : value;
        if (c == 0)
            return ORVANE_CHUNK_INVALID; /* in an extension too */
        if (state == SIZE_EXTENSION)
            continue;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c == ';' && state == SIZE_DIGITS) {
            state = SIZE_EXTENSION;
            continue;
        } else
            return ORVANE_CHUNK_INVALID;
        if (value > (INT_MAX - digit) / 16)
            return ORVANE_CHUNK_INVALID;
        value = value * 16 + digit;
        state = SIZE_DIGITS;
    }
}

static int orvane_consume_eol(FetchContext *ctx)
{
    int c;
    do
        c = orvane_getbyte(ctx);
    while (c == '\r');
    return c;
}

int orvane_chunked(FetchContext *ctx)
{
    request_rec *r = ctx->request;
    orvane_trace2(r, "Response Transfer-Encoding", "chunked");

    for (;;) {
        int size = orvane_chunk_size(ctx);
        if (size == ORVANE_CHUNK_EOF) {
            orvane_log(r, "unexpected EOF", "in source stream");
            return HTTP_INTERNAL_SERVER_ERROR;
        }
        if (size == ORVANE_CHUNK_INVALID) {
            orvane_log(r, "invalid chunk size", "in source stream");
            return HTTP_INTERNAL_SERVER_ERROR;
        }
        if (size == 0)
            break;

        apr_size_t remaining = static_cast<apr_size_t>(size);
        while (remaining != 0) {
            apr_size_t piece = ctx->len - ctx->pos;
            if (piece > remaining)
                piece = remaining;
            if (piece == 0) {
                if (orvane_receive(ctx) > 0)
                    continue;
                orvane_log(r, "unexpected EOF", "in source stream");
                return HTTP_INTERNAL_SERVER_ERROR;
            }
            int written = orvane_cache_write(ctx, piece);
            if (written < 0)
                return HTTP_INTERNAL_SERVER_ERROR;
            remaining -= written;
        }
        if (orvane_consume_eol(ctx) != '\n') {
            orvane_log(r, "expected EOL", "in source stream");
            return HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    /* The last chunk has arrived: the trailer fields go nowhere. */
    char line[ORVANE_TRAILER_LINE_SIZE];
    while (orvane_getline(ctx, line, sizeof line) > 0)
        ;
    orvane_trace2(r, "chunked transfer", "completed");
    return 0;
}

/* The one step before the first body byte of every body the module writes.
 * Chunked coding exists only in HTTP/1.1: other clients get the bytes plain
 * and the server delimits them. The server's own filters must not take the
 * framing for content: no length beside it (that costs the connection), no
 * byte ranges of it and no compression of it. Returns 1 when framed. */
int orvane_begin_body(request_rec *r)
{
    apr_table_unset(r->headers_in, "Range");
    if (r->proto_num != HTTP_VERSION(1, 1))
        return 0;
    apr_table_setn(r->headers_out, "Transfer-Encoding", "chunked");
    apr_table_setn(r->subprocess_env, "no-gzip", "1");
    ap_remove_output_filter_byhandle(r->output_filters, "CONTENT_LENGTH");
    orvane_count_body(r);
    return 1;
}

/* Formats a chunk header into header: the line end of the block before when
 * one was sent, then the size in hexadecimal and its own line end, or the
 * final chunk for size 0. Returns its length. */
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

void orvane_chunk(request_rec *r, apr_size_t size)
{
    char header[16];
    ap_rwrite(header, orvane_chunk_header(r, header, sizeof header, size, 0), r);
}

/* Sends size bytes from the caller's buffer, as one chunk when framed. */
int orvane_send_bytes(request_rec *r, const char *bytes, apr_size_t size, int framed)
{
    if (framed)
        orvane_chunk(r, size);
    if (ap_rwrite(bytes, static_cast<int>(size), r) != static_cast<int>(size))
        return -1;
    if (framed)
        ap_rwrite("\r\n", 2, r);
    return ap_rflush(r) == 0 && !r->connection->aborted ? 0 : -1;
}

/* Passes the framing bytes, an optional block of the file and a flush as one
 * brigade: the core then corks the small header with the block that follows
 * it instead of pushing it out alone, and a client that went away shows
 * here, not after the handler has returned. */
static int orvane_pass_framed(request_rec *r, const char *framing, int n, apr_bucket *block)
{
    apr_bucket_alloc_t *ba = r->connection->bucket_alloc;
    apr_bucket_brigade *bb = apr_brigade_create(r->pool, ba);
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(framing, n, nullptr, ba));
    if (block != nullptr)
        APR_BRIGADE_INSERT_TAIL(bb, block);
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(ba));
    apr_status_t rv = ap_pass_brigade(r->output_filters, bb);
    apr_brigade_destroy(bb);
    return rv == APR_SUCCESS && !r->connection->aborted ? 0 : -1;
}

static apr_status_t orvane_bucket_cleanup(void *bucket)
{
    apr_bucket_destroy(static_cast<apr_bucket *>(bucket));
    return APR_SUCCESS;
}

/* The one file bucket of a body that every block copies; it lives as long as
 * the request, whose pool also closes the file. */
apr_bucket *orvane_file_bucket(request_rec *r, apr_file_t *file)
{
    apr_bucket *bucket = apr_bucket_file_create(file, 0, 0, r->pool, r->connection->bucket_alloc);
    apr_pool_cleanup_register(r->pool, bucket, orvane_bucket_cleanup, apr_pool_cleanup_null);
    return bucket;
}

/* Sends size bytes of the file from offset, past the start of the caller's
 * bucket (where a range begins), as one chunk when framed. Every
 * block is a copy of the caller's one file bucket for the file, so the server
 * can hand it to sendfile: a file bucket set aside moves the descriptor out
 * of its apr_file_t, which copies follow and fresh buckets on that apr_file_t
 * would not. The line end of the block before (offset > 0) leads the chunk
 * header: see orvane_last_chunk. HTTP/2 cannot take such buckets from the
 * request's thread, so an unframed block is copied through the caller's
 * block buffer. */
int orvane_send_block(request_rec *r, apr_bucket *file, apr_off_t offset, apr_size_t size,
                      int framed, char *block)
{
    if (!framed) {
        apr_os_file_t fd;
        apr_os_file_get(&fd, static_cast<apr_bucket_file *>(file->data)->fd);
        if (pread(fd, block, size, file->start + offset) != static_cast<ssize_t>(size))
            return -1;
        return orvane_send_bytes(r, block, size, 0);
    }
    char header[16];
    int n = orvane_chunk_header(r, header, sizeof header, size, offset > 0);
    apr_bucket *piece;
    apr_bucket_copy(file, &piece);
    piece->start += offset;
    piece->length = size;
    return orvane_pass_framed(r, header, n, piece);
}

/* Ends a body of file blocks: the last block's line end, then the final chunk. */
void orvane_last_chunk(request_rec *r, apr_off_t sent)
{
    char header[16];
    orvane_pass_framed(r, header, orvane_chunk_header(r, header, sizeof header, 0, sent > 0),
                       nullptr);
}
