/* The HTTP/1.1 client towards the origin: one GET per connection, its
 * attempts and their bounds; the answer is read by the head parser
 * (orvane_head.cpp) through the reader (orvane_reader.cpp). */
#include "orvane_origin.h"
#include "orvane_tls.h"

#include "apr_strings.h"
#include "apr_portable.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

APLOG_USE_MODULE(orvane);

static int orvane_socket(apr_pool_t *pool, apr_socket_t **slot, int family, int timeout)
{
    if (apr_socket_create(slot, family, SOCK_STREAM, 0, pool) != APR_SUCCESS)
        return 0;
    /* A silent origin must not hold a server thread forever. */
    if (timeout > 0)
        apr_socket_timeout_set(*slot, apr_time_from_sec(timeout));
    return 1;
}

/* The target comes from a decoded URL: every byte that may not stand in a
 * request-target goes out percent-encoded, so no request or field can be
 * smuggled into what the origin reads. */
static int orvane_target_byte_ok(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return 1;
    return c != 0 && strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

static apr_size_t orvane_encode_target(char *out, apr_size_t room, const char *target)
{
    static const char hex[] = "0123456789ABCDEF";
    apr_size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(target); *p; p++) {
        if (n + 3 >= room)
            return room;
        if (orvane_target_byte_ok(*p)) {
            out[n++] = static_cast<char>(*p);
        } else {
            out[n++] = '%';
            out[n++] = hex[*p >> 4];
            out[n++] = hex[*p & 15];
        }
    }
    return n;
}

apr_port_t orvane_origin_port(const FetchContext *ctx)
{
    if (ctx->backup && Orvane.backup_port > 0)
        return static_cast<apr_port_t>(Orvane.backup_port);
    if (Orvane.origin_tls && !Orvane.port_given)
        return 443;
    return static_cast<apr_port_t>(Orvane.port & 0xffff);
}

static int orvane_request(FetchContext *ctx, const char *method, const char *host,
                          const char *target, const char *query)
{
    /* HTTP/1.1 wants the port in Host unless it is the default one. */
    char port[8] = "";
    const apr_port_t number = orvane_origin_port(ctx);
    if (number != (Orvane.origin_tls ? 443 : 80))
        apr_snprintf(port, sizeof port, ":%u", static_cast<unsigned>(number));

    apr_size_t room = ctx->capacity;
    apr_size_t n = apr_snprintf(ctx->buf, room, "%s ", method);
    n += orvane_encode_target(ctx->buf + n, room - n, target);
    /* A query made of the request's checked delivery directives. */
    if (query != nullptr && n < room)
        n += apr_snprintf(ctx->buf + n, room - n, "?%s", query);
    if (n < room)
        n += apr_snprintf(ctx->buf + n, room - n, " HTTP/1.1\r\nHost: %s%s\r\nUser-Agent: %s\r\n",
                          host, port, Orvane.agent);
    /* A range fill's field, made by the module from the numbers it read. */
    if (ctx->range != nullptr && n < room)
        n += apr_snprintf(ctx->buf + n, room - n, "Range: %s\r\n", ctx->range);
    if (n < room)
        n += apr_snprintf(ctx->buf + n, room - n, "\r\n");
    if (n >= room - 1) {
        orvane_log(ctx->request, "request too long for", target);
        return 0;
    }
    /* A send may take part of the text: the rest goes in the next one. */
    for (apr_size_t sent = 0; sent < n;) {
        apr_size_t count = n - sent;
        apr_status_t rv = ctx->tls != nullptr ? orvane_tls_send(ctx, ctx->buf + sent, &count)
                                              : apr_socket_send(ctx->socket, ctx->buf + sent, &count);
        if (rv != APR_SUCCESS) {
            ctx->error = rv;
            orvane_log(ctx->request, "failure writing", "origin socket");
            return 0;
        }
        sent += count;
    }
    return 1;
}

static void orvane_disconnect(FetchContext *ctx)
{
    orvane_tls_close(ctx);
    apr_socket_close(ctx->socket);
    ctx->socket = nullptr;
}

int orvane_end_detail(const FetchContext *ctx, OrvaneOriginEnd end)
{
    if (end == ORVANE_ORIGIN_WHOLE)
        return 0;
    if (end == ORVANE_ORIGIN_STATUS)
        return ctx->status;
    if (!ctx->in_body)
        return 400;
    if (ctx->write_failed)
        return 500;
    /* A body cut before its length, or unlike its range; else its chunk
     * framing broke. */
    return ctx->announced >= 0 || ctx->range_unfilled ? 400 : 500;
}

static OrvaneOriginEnd orvane_connect(FetchContext *ctx, const char *host, const char *target)
{
    request_rec *r = ctx->request;
    apr_sockaddr_t *address = nullptr;
    const int family = APR_INET;

    apr_status_t resolved =
        apr_sockaddr_info_get(&address, host, family, orvane_origin_port(ctx), 0, ctx->pool);
    if (resolved != APR_SUCCESS) {
        ctx->error = resolved;
        orvane_log(r, "Cannot resolve host", host);
        return ORVANE_ORIGIN_UNREACHABLE;
    }

    /* A negative count makes no attempt and a negative sleep sleeps 0. */
    int attempts = Orvane.retries > 0 ? Orvane.retries : 0;
    int sleep = Orvane.retry > 0 ? Orvane.retry : 0;
    OrvaneOriginEnd end = ORVANE_ORIGIN_UNREACHABLE;
    while (attempts != 0) {
        attempts--;
        if (!orvane_socket(ctx->pool, &ctx->socket, family, ctx->timeout)) {
            orvane_log(r, "Socket Creation Failure", host);
            return ORVANE_ORIGIN_UNREACHABLE;
        }
        orvane_trace1(r, "Connecting to host ", host);
        ctx->attempts++;
        apr_status_t rv = apr_socket_connect(ctx->socket, address);
        ctx->error = rv;
        if (!APR_STATUS_IS_ECONNREFUSED(rv)) {
            end = APR_STATUS_IS_TIMEUP(rv) ? ORVANE_ORIGIN_TIMED_OUT : ORVANE_ORIGIN_UNREACHABLE;
            if (end == ORVANE_ORIGIN_TIMED_OUT)
                orvane_waited(ctx, orvane_timeout_by(ctx));
            break;
        }
        /* The fill's line counts the attempts: one line each only when
         * asked for, as ten at once for every fill of an outage would
         * bury everything else. */
        orvane_trace1(r, "Connection refused by ",
                      apr_psprintf(ctx->pool, "%s:%u", host, static_cast<unsigned>(orvane_origin_port(ctx))));
        end = ORVANE_ORIGIN_REFUSED;
        apr_status_t closed = apr_socket_close(ctx->socket);
        ctx->socket = nullptr;
        if (closed != APR_SUCCESS)
            return end;
        if (attempts == 0)
            break;
        if (sleep != 0)
            apr_sleep(sleep);
        sleep = sleep > INT_MAX / 2 ? INT_MAX : sleep * 2;
    }
    if (ctx->socket == nullptr)
        return end;

    /* A handshake that fails is an origin that cannot be reached; its
     * bound is the connection's. */
    if (Orvane.origin_tls && !orvane_tls_open(ctx, host))
        return ctx->timed_out ? ORVANE_ORIGIN_TIMED_OUT : ORVANE_ORIGIN_UNREACHABLE;

    orvane_trace2(r, "Sending Request for ", target);
    if (!orvane_request(ctx, "GET", host, target, ctx->query))
        return ORVANE_ORIGIN_CUT;
    /* A blocking answer comes when the origin has it. */
    if (ctx->held)
        apr_socket_timeout_set(ctx->socket, Orvane.hold > 0 ? apr_time_from_sec(Orvane.hold) : -1);
    end = orvane_response(ctx);
    if (end != ORVANE_ORIGIN_WHOLE && Orvane.debug > 1)
        orvane_log(r, "Received Response ",
                   apr_psprintf(ctx->pool, "%u",
                                static_cast<unsigned>(orvane_end_detail(ctx, end))));
    return end;
}

OrvaneOriginEnd orvane_fetch(FetchContext *ctx, const char *host, const char *target)
{
    OrvaneOriginEnd end = orvane_connect(ctx, host, target);
    if (ctx->socket != nullptr)
        orvane_disconnect(ctx);
    return end;
}
