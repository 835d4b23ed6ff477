/* The HTTP/1.1 client towards the origin: one GET per connection, read
 * through the fetch context's single buffer, status line and header fields
 * parsed here, the body handed to one of the two relays. */
#include "orvane.h"

#include "apr_strings.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

APLOG_USE_MODULE(orvane);

struct HeaderField {
    char *name;
    char *value;
};

int orvane_receive(FetchContext *ctx)
{
    ctx->pos = 0;
    ctx->len = ctx->capacity;
    /* End of stream, a read error and a time-out all end the fetch alike. */
    if (apr_socket_recv(ctx->socket, ctx->buf, &ctx->len) != APR_SUCCESS)
        ctx->len = 0;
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

int orvane_getline(FetchContext *ctx, char *line, int size)
{
    int count = 0;
    for (;;) {
        int c = orvane_getbyte(ctx);
        if (c == -1 || c == 0 || c == '\n')
            break;
        if (c == '\r')
            continue;
        line[count++] = static_cast<char>(c);
        if (count > size - 2)
            return 0; /* too long; line[0] then holds its first byte */
    }
    line[count] = '\0';
    return count;
}

static int orvane_socket(apr_pool_t *pool, apr_socket_t **slot, int family)
{
    if (apr_socket_create(slot, family, SOCK_STREAM, 0, pool) != APR_SUCCESS)
        return 0;
    /* A silent origin must not hold a server thread forever. */
    if (Orvane.timeout > 0)
        apr_socket_timeout_set(*slot, apr_time_from_sec(Orvane.timeout));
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

static int orvane_request(FetchContext *ctx, const char *method, const char *host,
                          const char *target)
{
    apr_size_t room = ctx->capacity;
    apr_size_t n = apr_snprintf(ctx->buf, room, "%s ", method);
    n += orvane_encode_target(ctx->buf + n, room - n, target);
    if (n < room)
        n += apr_snprintf(ctx->buf + n, room - n, " HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n\r\n",
                          host, Orvane.agent);
    if (n >= room - 1) {
        orvane_log(ctx->request, "request too long for", target);
        return 0;
    }
    ctx->len = n;
    apr_socket_send(ctx->socket, ctx->buf, &ctx->len);
    return 1;
}

static apr_socket_t *orvane_disconnect(FetchContext *ctx)
{
    apr_socket_close(ctx->socket);
    return nullptr;
}

static apr_socket_t *orvane_connect(FetchContext *ctx, const char *host, const char *target)
{
    request_rec *r = ctx->request;
    apr_sockaddr_t *address = nullptr;
    const int family = APR_INET;

    if (apr_sockaddr_info_get(&address, host, family, static_cast<apr_port_t>(Orvane.port & 0xffff),
                              0, ctx->pool) != APR_SUCCESS) {
        orvane_log(r, "Cannot resolve host", host);
        return nullptr;
    }

    /* A negative count makes no attempt and a negative sleep sleeps 0. */
    int attempts = Orvane.retries > 0 ? Orvane.retries : 0;
    int sleep = Orvane.retry > 0 ? Orvane.retry : 0;
    while (attempts != 0) {
        attempts--;
        if (!orvane_socket(ctx->pool, &ctx->socket, family)) {
            orvane_log(r, "Socket Creation Failure", host);
            return nullptr;
        }
        orvane_trace1(r, "Connecting to host ", host);
        apr_status_t rv = apr_socket_connect(ctx->socket, address);
        if (!APR_STATUS_IS_ECONNREFUSED(rv))
            break;
        orvane_log(r, "Connection refused by ", host);
        if (apr_socket_close(ctx->socket) != APR_SUCCESS)
            return nullptr;
        ctx->socket = nullptr;
        if (attempts == 0)
            break;
        if (sleep != 0)
            apr_sleep(sleep);
        sleep = sleep > INT_MAX / 2 ? INT_MAX : sleep * 2;
    }
    if (ctx->socket == nullptr)
        return nullptr;

    orvane_trace2(r, "Sending Request for ", target);
    if (!orvane_request(ctx, "GET", host, target))
        return orvane_disconnect(ctx);
    int result = orvane_response(ctx);
    if (result == 0)
        return ctx->socket;
    if (Orvane.debug > 1)
        orvane_log(r, "Received Response ",
                   apr_psprintf(ctx->pool, "%u", static_cast<unsigned>(result)));
    return orvane_disconnect(ctx);
}

int orvane_fetch(FetchContext *ctx, const char *host, const char *target)
{
    if (orvane_connect(ctx, host, target) == nullptr)
        return HTTP_NOT_FOUND;
    orvane_disconnect(ctx);
    return 0;
}

static int orvane_response_status(FetchContext *ctx, const char *line)
{
    orvane_trace1(ctx->request, "Origin Server HTTP Response", line);
    const char *blank = strchr(line, ' ');
    if (blank == nullptr)
        return HTTP_INTERNAL_SERVER_ERROR;
    /* Read as atoi reads, but a number beyond int is no status: atoi would
     * wrap 4294967496 to 200. */
    long status = strtol(blank + 1, nullptr, 10);
    if (status < INT_MIN || status > INT_MAX)
        return 0;
    return static_cast<int>(status);
}

static void orvane_parse_header(char *line, HeaderField *field)
{
    field->name = line;
    char *colon = strchr(line, ':');
    if (colon == nullptr) {
        field->value = line + strlen(line);
        return;
    }
    *colon = '\0';
    char *value = colon + 1;
    while (*value == ' ')
        value++;
    field->value = value;
}

/* Reads a Content-Length as atoi would, in 64 bits; a sign, no digits or a
 * value that does not fit make it unusable rather than a length of 0. */
static int orvane_parse_length(const char *text, apr_off_t *length)
{
    while (*text == ' ' || *text == '\t')
        text++;
    if (*text == '+')
        text++;
    if (*text < '0' || *text > '9')
        return 0;
    apr_off_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        int digit = *text - '0';
        if (value > (APR_INT64_MAX - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    *length = value;
    return 1;
}

int orvane_response(FetchContext *ctx)
{
    request_rec *r = ctx->request;
    char line[ORVANE_HEAD_LINE_SIZE];
    apr_off_t length = 0;
    int length_valid = 1;
    int chunked = 0;

    if (orvane_receive(ctx) == 0) {
        orvane_log(r, "expected", "response from server");
        return HTTP_BAD_REQUEST;
    }
    if (orvane_getline(ctx, line, sizeof line) == 0) {
        orvane_log(r, "expected", "origin server response line");
        return HTTP_BAD_REQUEST;
    }
    if (orvane_response_status(ctx, line) != HTTP_OK) {
        orvane_log(r, "expected", "origin server 200");
        return HTTP_BAD_REQUEST;
    }

    HeaderField field;
    while (orvane_getline(ctx, line, sizeof line) > 0) {
        orvane_parse_header(apr_pstrdup(ctx->pool, line), &field);
        orvane_trace2(r, field.name, field.value);
        if (strcasecmp(field.name, "content-length") == 0) {
            length_valid = orvane_parse_length(field.value, &length);
            if (!length_valid)
                length = 0;
        } else if (strcasecmp(field.name, "transfer-encoding") == 0 &&
                   strcasecmp(field.value, "chunked") == 0) {
            chunked = 1;
        }
    }
    /* A result of 0 with a stored first byte is a line too long for the
     * buffer: the head would otherwise end in the middle of that line. */
    if (line[0] != '\0') {
        orvane_log(r, "expected", "header line shorter than 15999 bytes");
        return HTTP_BAD_REQUEST;
    }

    if (chunked)
        return orvane_chunked(ctx);
    if (!length_valid) {
        orvane_log(r, "expected", "valid content-length");
        return HTTP_BAD_REQUEST;
    }
    if (length != 0)
        return orvane_content(ctx, length);
    orvane_log(r, "expected", "content-length or chunked");
    return HTTP_BAD_REQUEST;
}
