/* The origin reader: the fetch context's single buffer filled from the
 * origin's socket, its bytes one at a time, and the one line reader of the
 * client, the head's (orvane_origin.h). */
#include "orvane_origin.h"
#include "orvane_tls.h"

#include "apr_strings.h"

APLOG_USE_MODULE(orvane);

void orvane_waited(FetchContext *ctx, const char *name)
{
    apr_interval_time_t bound = 0;
    apr_socket_timeout_get(ctx->socket, &bound);
    ctx->waited = static_cast<int>(apr_time_sec(bound));
    ctx->waited_by = name;
}

const char *orvane_timeout_by(const FetchContext *ctx)
{
    return ctx->timeout_by != nullptr ? ctx->timeout_by : "orvaneTimeout";
}

int orvane_receive(FetchContext *ctx)
{
    ctx->pos = 0;
    ctx->len = ctx->capacity;
    /* End of stream, a read error and a time-out all end the fetch alike. */
    apr_status_t rv = ctx->tls != nullptr ? orvane_tls_recv(ctx, ctx->buf, &ctx->len)
                                          : apr_socket_recv(ctx->socket, ctx->buf, &ctx->len);
    if (rv != APR_SUCCESS) {
        ctx->timed_out = APR_STATUS_IS_TIMEUP(rv);
        /* A held first byte waits orvaneHold, not the role's bound. */
        if (ctx->timed_out)
            orvane_waited(ctx, ctx->held ? "orvaneHold" : orvane_timeout_by(ctx));
        if (!APR_STATUS_IS_EOF(rv))
            ctx->error = rv;
        ctx->len = 0;
    } else if (ctx->held) {
        /* The origin held only its first byte: the rest flows as any. */
        ctx->held = 0;
        apr_socket_timeout_set(ctx->socket,
                               ctx->timeout > 0 ? apr_time_from_sec(ctx->timeout) : -1);
    }
    return static_cast<int>(ctx->len);
}

int orvane_getbyte(FetchContext *ctx)
{
    if (static_cast<apr_size_t>(ctx->pos) >= ctx->len) {
        if (orvane_receive(ctx) == 0)
            return -1;
        ctx->pos = 0;
    }
    return static_cast<unsigned char>(ctx->buf[ctx->pos++]);
}

int orvane_head_line(FetchContext *ctx, char *line, int size, apr_size_t *left)
{
    int count = 0;
    for (;;) {
        if (*left == 0)
            return ORVANE_HEAD_LONG;
        int c = orvane_getbyte(ctx);
        if (c == -1)
            break;
        --*left;
        if (c == '\n')
            break;
        if (c == 0)
            return ORVANE_LINE_NUL;
        if (c == '\r')
            continue;
        if (count == size - 2)
            return ORVANE_LINE_LONG;
        line[count++] = static_cast<char>(c);
    }
    line[count] = '\0';
    return count;
}
