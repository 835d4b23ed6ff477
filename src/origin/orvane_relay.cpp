/* The stream relay: the two origin body decoders that fill the temporary
 * mirror file. The chunk framing the module writes to its clients is part of
 * delivery. */
#include "orvane_origin.h"

#include "apr_strings.h"
#include "apr_portable.h"

#include <limits.h>

APLOG_USE_MODULE(orvane);

/* Chunk sizes the decoder can report besides a size. */
constexpr int ORVANE_CHUNK_INVALID = -1;
constexpr int ORVANE_CHUNK_EOF = -2;
constexpr int ORVANE_CHUNK_LONG = -3; /* no LF within ORVANE_CHUNK_LINE_SIZE bytes */

/* The framing around the data may take this many bytes of the stream, as
 * the head may: a chunk-size line with its extension and blanks, the CRs and
 * LF after a chunk's data, and the trailer section, which may also hold this
 * many field lines. Nothing of them is kept, but a line or a section without
 * an end would hold the fill, and every client of it, for as long as the
 * origin sends: the time-out only sees silence. */
constexpr apr_size_t ORVANE_CHUNK_LINE_SIZE = 65536;
constexpr apr_size_t ORVANE_TRAILER_SIZE = 65536;
constexpr int ORVANE_TRAILER_FIELDS = 100;

/* How a body that broke off ends the fetch: the origin fell silent, or it
 * was cut. */
static OrvaneOriginEnd orvane_body_cut(const FetchContext *ctx)
{
    return ctx->timed_out ? ORVANE_ORIGIN_TIMED_OUT : ORVANE_ORIGIN_CUT;
}

/* Writes the next piece of buf to the fill file. A write that reports
 * success but takes nothing would never move on, so it counts as failed. */
static int orvane_cache_write(FetchContext *ctx, apr_size_t piece)
{
    if (ctx->sink != nullptr) {
        if (ctx->sink(ctx, ctx->buf + ctx->pos, piece) != 0) {
            ctx->error = APR_ECONNABORTED;
            ctx->write_failed = 1;
            return -1;
        }
        ctx->pos += static_cast<int>(piece);
        return static_cast<int>(piece);
    }
    apr_size_t written = piece;
    apr_status_t rv = apr_file_write(ctx->cache_file, ctx->buf + ctx->pos, &written);
    if (rv != APR_SUCCESS || written == 0) {
        ctx->error = rv != APR_SUCCESS ? rv : APR_EGENERAL;
        ctx->write_failed = 1;
        /* A full mirror has a line of its own, at most every few seconds. */
        if (!orvane_space_error(APR_TO_OS_ERROR(ctx->error)))
            orvane_log(ctx->request, "failure writing", "cache file");
        else if (ctx->refused != nullptr && ctx->refused(ctx) == 0)
            return orvane_cache_write(ctx, piece); /* into the sink from here */
        return -1;
    }
    ctx->pos += static_cast<int>(written);
    return static_cast<int>(written);
}

OrvaneOriginEnd orvane_content(FetchContext *ctx, apr_off_t length)
{
    ctx->in_body = 1;
    if (Orvane.debug > 1)
        orvane_log(ctx->request, "Response Content-Length",
                   apr_psprintf(ctx->pool, "%" APR_OFF_T_FMT, length));
    /* Followers without chunks (HTTP/1.0) then send the length, so that a
     * cut shows to them as a short body. Best effort: without it they send
     * none. */
    if (ctx->keep_length != nullptr)
        ctx->keep_length(ctx, length);
    ctx->announced = length;

    apr_off_t remaining = length;
    while (remaining > 0) {
        apr_size_t piece = ctx->len - ctx->pos;
        if (static_cast<apr_off_t>(piece) > remaining)
            piece = static_cast<apr_size_t>(remaining);
        if (piece == 0) {
            if (orvane_receive(ctx) == 0)
                return orvane_body_cut(ctx);
            continue;
        }
        int written = orvane_cache_write(ctx, piece);
        if (written < 0)
            return orvane_body_cut(ctx);
        remaining -= written;
    }
    orvane_trace2(ctx->request, "content_length transfer", "completed");
    return ORVANE_ORIGIN_WHOLE;
}

/* One chunk-size line: hexadecimal digits with blanks and CRs anywhere and an
 * optional extension after ";". A line without digits, a byte outside that
 * grammar, a zero byte anywhere or a size beyond INT_MAX is invalid: the body
 * would be cut short. Only the LF ends a size: a stream that ends before it
 * is cut, whatever the digits so far ("00" may have been "0010"), and so is
 * a line that has none within its bound. */
static int orvane_chunk_size(FetchContext *ctx)
{
    enum { SIZE_START, SIZE_DIGITS, SIZE_EXTENSION } state = SIZE_START;
    int value = 0;
    for (apr_size_t left = ORVANE_CHUNK_LINE_SIZE;; left--) {
        if (left == 0)
            return ORVANE_CHUNK_LONG;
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

/* The line end after a chunk's data: CRs, then what should be the LF. */
static int orvane_consume_eol(FetchContext *ctx)
{
    for (apr_size_t left = ORVANE_CHUNK_LINE_SIZE; left > 0; left--) {
        int c = orvane_getbyte(ctx);
        if (c != '\r')
            return c;
    }
    return '\r';
}

/* What the trailer section gives besides 0. */
constexpr int ORVANE_TRAILER_LONG = -1;
constexpr int ORVANE_TRAILER_MANY = -2;

/* The trailer section after the last chunk: field lines up to one that has
 * no byte but CRs, or the end of the stream, since the body is whole by
 * then. Its fields go nowhere, so a line is any bytes up to an LF. */
static int orvane_trailer(FetchContext *ctx)
{
    int fields = 0, empty = 1;
    for (apr_size_t left = ORVANE_TRAILER_SIZE;; left--) {
        if (left == 0)
            return ORVANE_TRAILER_LONG;
        int c = orvane_getbyte(ctx);
        if (c == -1)
            return 0;
        if (c == '\n') {
            if (empty)
                return 0;
            if (++fields > ORVANE_TRAILER_FIELDS)
                return ORVANE_TRAILER_MANY;
            empty = 1;
        } else if (c != '\r') {
            empty = 0;
        }
    }
}

/* A body other than its Content-Range: its followers would answer that
 * range with other bytes. */
static OrvaneOriginEnd orvane_range_unfilled(FetchContext *ctx)
{
    orvane_log(ctx->request, "expected", "a body as long as its content-range");
    ctx->range_unfilled = 1;
    return orvane_body_cut(ctx);
}

OrvaneOriginEnd orvane_chunked(FetchContext *ctx)
{
    request_rec *r = ctx->request;
    ctx->in_body = 1;
    orvane_trace2(r, "Response Transfer-Encoding", "chunked");

    /* A range fill's body is as long as its Content-Range: its followers
     * never get a byte past it. */
    apr_off_t total = 0;
    for (;;) {
        int size = orvane_chunk_size(ctx);
        if (size == ORVANE_CHUNK_EOF) {
            orvane_log(r, "unexpected EOF", "in source stream");
            return orvane_body_cut(ctx);
        }
        if (size == ORVANE_CHUNK_INVALID) {
            orvane_log(r, "invalid chunk size", "in source stream");
            return orvane_body_cut(ctx);
        }
        if (size == ORVANE_CHUNK_LONG) {
            orvane_log(r, "expected", "chunk-size line of at most 65536 bytes");
            return orvane_body_cut(ctx);
        }
        if (size == 0)
            break;
        total += size;
        if (ctx->range_length > 0 && total > ctx->range_length)
            return orvane_range_unfilled(ctx);

        apr_size_t remaining = static_cast<apr_size_t>(size);
        while (remaining != 0) {
            apr_size_t piece = ctx->len - ctx->pos;
            if (piece > remaining)
                piece = remaining;
            if (piece == 0) {
                if (orvane_receive(ctx) > 0)
                    continue;
                orvane_log(r, "unexpected EOF", "in source stream");
                return orvane_body_cut(ctx);
            }
            int written = orvane_cache_write(ctx, piece);
            if (written < 0)
                return orvane_body_cut(ctx);
            remaining -= written;
        }
        if (orvane_consume_eol(ctx) != '\n') {
            orvane_log(r, "expected EOL", "in source stream");
            return orvane_body_cut(ctx);
        }
    }

    /* The last chunk has arrived: the trailer fields go nowhere. */
    int trailer = orvane_trailer(ctx);
    if (trailer == ORVANE_TRAILER_LONG) {
        orvane_log(r, "expected", "trailer section of at most 65536 bytes");
        return orvane_body_cut(ctx);
    }
    if (trailer == ORVANE_TRAILER_MANY) {
        orvane_log(r, "expected", "at most 100 trailer fields");
        return orvane_body_cut(ctx);
    }
    if (ctx->range_length > 0 && total != ctx->range_length)
        return orvane_range_unfilled(ctx);
    orvane_trace2(r, "chunked transfer", "completed");
    return ORVANE_ORIGIN_WHOLE;
}
