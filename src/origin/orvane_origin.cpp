/* The HTTP/1.1 client towards the origin: one GET per connection, read
 * through the fetch context's single buffer, status line and header fields
 * parsed here, the body handed to one of the two relays. */
#include "orvane_origin.h"
#include "orvane_text.h"

#include "apr_strings.h"
#include "apr_portable.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

APLOG_USE_MODULE(orvane);

struct HeaderField {
    char *name;
    char *value;
};

/* A bound ran out: the seconds it gave, read from the socket, and its
 * directive, for the fill's line. */
static void orvane_waited(FetchContext *ctx, const char *name)
{
    apr_interval_time_t bound = 0;
    apr_socket_timeout_get(ctx->socket, &bound);
    ctx->waited = static_cast<int>(apr_time_sec(bound));
    ctx->waited_by = name;
}

/* The directive that bounds the role's waits. */
static const char *orvane_timeout_by(const FetchContext *ctx)
{
    return ctx->timeout_by != nullptr ? ctx->timeout_by : "orvaneTimeout";
}

int orvane_receive(FetchContext *ctx)
{
    ctx->pos = 0;
    ctx->len = ctx->capacity;
    /* End of stream, a read error and a time-out all end the fetch alike. */
    apr_status_t rv = apr_socket_recv(ctx->socket, ctx->buf, &ctx->len);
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

static apr_port_t orvane_port(void)
{
    return static_cast<apr_port_t>(Orvane.port & 0xffff);
}

static int orvane_request(FetchContext *ctx, const char *method, const char *host,
                          const char *target, const char *query)
{
    /* HTTP/1.1 wants the port in Host unless it is the default one. */
    char port[8] = "";
    if (orvane_port() != 80)
        apr_snprintf(port, sizeof port, ":%u", static_cast<unsigned>(orvane_port()));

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
        apr_status_t rv = apr_socket_send(ctx->socket, ctx->buf + sent, &count);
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
    apr_socket_close(ctx->socket);
    ctx->socket = nullptr;
}

/* The kind of a failed answer, from how far the reader came. */
static OrvaneOriginEnd orvane_answer_end(const FetchContext *ctx)
{
    if (ctx->timed_out)
        return ORVANE_ORIGIN_TIMED_OUT;
    if (ctx->in_body)
        return ORVANE_ORIGIN_CUT;
    return ctx->status >= 100 && ctx->status <= 999 && ctx->status != HTTP_OK &&
                   !(ctx->range != nullptr && ctx->status == HTTP_PARTIAL_CONTENT)
               ? ORVANE_ORIGIN_STATUS
               : ORVANE_ORIGIN_INVALID;
}

static OrvaneOriginEnd orvane_connect(FetchContext *ctx, const char *host, const char *target)
{
    request_rec *r = ctx->request;
    apr_sockaddr_t *address = nullptr;
    const int family = APR_INET;

    apr_status_t resolved =
        apr_sockaddr_info_get(&address, host, family, orvane_port(), 0, ctx->pool);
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
                      apr_psprintf(ctx->pool, "%s:%u", host, static_cast<unsigned>(orvane_port())));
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

    orvane_trace2(r, "Sending Request for ", target);
    if (!orvane_request(ctx, "GET", host, target, ctx->query))
        return ORVANE_ORIGIN_CUT;
    /* A blocking answer comes when the origin has it. */
    if (ctx->held)
        apr_socket_timeout_set(ctx->socket, Orvane.hold > 0 ? apr_time_from_sec(Orvane.hold) : -1);
    int result = orvane_response(ctx);
    if (result == 0)
        return ORVANE_ORIGIN_WHOLE;
    end = orvane_answer_end(ctx);
    /* The origin's own status where it sent one, else how the reader ended. */
    if (Orvane.debug > 1)
        orvane_log(r, "Received Response ",
                   apr_psprintf(
                       ctx->pool, "%u",
                       static_cast<unsigned>(end == ORVANE_ORIGIN_STATUS ? ctx->status : result)));
    return end;
}

OrvaneOriginEnd orvane_fetch(FetchContext *ctx, const char *host, const char *target)
{
    OrvaneOriginEnd end = orvane_connect(ctx, host, target);
    if (ctx->socket != nullptr)
        orvane_disconnect(ctx);
    return end;
}

static int orvane_response_status(FetchContext *ctx, const char *line)
{
    orvane_trace1(ctx->request, "Origin Server HTTP Response", line);
    const char *blank = strchr(line, ' ');
    if (blank == nullptr)
        return -1; /* no status at all */
    /* Read as atoi reads, but a number beyond int is no status: atoi would
     * wrap 4294967496 to 200. */
    long status = strtol(blank + 1, nullptr, 10);
    if (status < INT_MIN || status > INT_MAX)
        return 0;
    return static_cast<int>(status);
}

/* The head reader (orvane_origin.h): the one line reader of the client. */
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

static int orvane_refuse(request_rec *r, const char *expected)
{
    orvane_log(r, "expected", expected);
    return HTTP_BAD_REQUEST;
}

/* What a head line that could not be read says about the whole head, or
 * null when it is about that line only. */
static const char *orvane_head_fault(int n)
{
    if (n == ORVANE_LINE_NUL)
        return "response head without NUL bytes";
    if (n == ORVANE_HEAD_LONG)
        return "response head of at most 65536 bytes";
    return nullptr;
}

/* Splits a header line in place: the name before the first colon, the value
 * after it without the blanks and tabs around it. */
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
    while (*value == ' ' || *value == '\t')
        value++;
    char *end = value + strlen(value);
    while (end > value && (end[-1] == ' ' || end[-1] == '\t'))
        *--end = '\0';
    field->value = value;
}

/* Whether a field's name, when a colon ended it, ends in a blank or tab. */
static int orvane_name_ends_blank(const HeaderField *field)
{
    apr_size_t n = strlen(field->name);
    return field->value != field->name + n && n > 0 &&
           (field->name[n - 1] == ' ' || field->name[n - 1] == '\t');
}

/* The next element of a comma-separated value, cut out in place without the
 * blanks and tabs around it; empty elements are skipped. 0 at the end. */
static int orvane_next_element(char **cursor, char **element)
{
    char *p = *cursor;
    while (*p == ' ' || *p == '\t' || *p == ',')
        p++;
    if (*p == '\0')
        return 0;
    *element = p;
    while (*p != '\0' && *p != ',')
        p++;
    char *end = p;
    if (*p == ',')
        p++;
    while (end[-1] == ' ' || end[-1] == '\t')
        end--;
    *end = '\0';
    *cursor = p;
    return 1;
}

/* Reads a Content-Length element, which is digits only (1*DIGIT): a sign,
 * a blank, a letter or a value past 64 bits makes it unusable. Read as atoi
 * reads it, "0x5" would frame an empty object. */
static int orvane_parse_length(const char *text, apr_off_t *length)
{
    int64_t value = 0;
    if (!orvane_digits(&text, &value) || *text != '\0')
        return 0;
    *length = value;
    return 1;
}

/* Whether the Content-Range of an origin's 206, "bytes FIRST-LAST/COMPLETE"
 * (COMPLETE "*" while unknown), answers the range fill's field asked, which
 * the module made (bytes=S-E or bytes=S-): FIRST is S, and LAST reaches E
 * or the object's end. Any other text (another unit, the unsatisfied form
 * of a 416) answers nothing. *length: the bytes its body must hold. */
static int orvane_range_covers(const char *asked, const char *content_range, apr_off_t *length)
{
    const char *p = asked + 6; /* "bytes=" */
    apr_off_t from, to = -1;
    if (!orvane_digits(&p, &from) || *p++ != '-' ||
        (*p != '\0' && !orvane_digits(&p, &to)))
        return 0;
    if (strncasecmp(content_range, "bytes ", 6) != 0)
        return 0;
    p = content_range + 6;
    apr_off_t first, last, complete = -1;
    if (!orvane_digits(&p, &first) || *p++ != '-' || !orvane_digits(&p, &last) ||
        *p++ != '/')
        return 0;
    if (*p == '*')
        p++;
    else if (!orvane_digits(&p, &complete))
        return 0;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != '\0' || last < first || (complete >= 0 && last >= complete) || first != from)
        return 0;
    const int to_end = complete >= 0 && last == complete - 1;
    /* An open range reaches the end wherever it is while the object grows. */
    if (to >= 0 ? last < to && !to_end : complete >= 0 && !to_end)
        return 0;
    *length = last - first + 1;
    return 1;
}

/* What the final answer's fields say about its body. */
struct Framing {
    int codings;        /* transfer codings over every Transfer-Encoding field */
    int chunked;        /* how many of them are chunked */
    int lengths;        /* usable Content-Length values */
    int length_invalid; /* a Content-Length without a usable value */
    int length_differs; /* two usable values that differ */
    apr_off_t length;   /* the first usable value */
};

static void orvane_framing_field(HeaderField *field, Framing *framing)
{
    char *cursor = field->value, *element;
    if (strcasecmp(field->name, "transfer-encoding") == 0) {
        while (orvane_next_element(&cursor, &element)) {
            framing->codings++;
            framing->chunked += strcasecmp(element, "chunked") == 0;
        }
    } else if (strcasecmp(field->name, "content-length") == 0) {
        int elements = 0;
        while (orvane_next_element(&cursor, &element)) {
            apr_off_t length;
            elements++;
            if (!orvane_parse_length(element, &length))
                framing->length_invalid = 1;
            else if (framing->lengths++ == 0)
                framing->length = length;
            else if (length != framing->length)
                framing->length_differs = 1;
        }
        if (elements == 0)
            framing->length_invalid = 1;
    }
}

/* The field lines of one answer up to its blank line or the end of the
 * stream. framing: null for an interim answer, whose fields say nothing
 * about the body. */
static int orvane_head_fields(FetchContext *ctx, char *line, apr_size_t *left, int *fields,
                              Framing *framing)
{
    request_rec *r = ctx->request;
    for (;;) {
        int n = orvane_head_line(ctx, line, ORVANE_HEAD_LINE_SIZE, left);
        if (const char *fault = orvane_head_fault(n))
            return orvane_refuse(r, fault);
        if (n == ORVANE_LINE_LONG)
            return orvane_refuse(r, "header line shorter than 15999 bytes");
        if (n == 0)
            return 0;
        if (++*fields > ORVANE_HEAD_FIELDS)
            return orvane_refuse(r, "at most 100 header fields");
        /* A folded line or a blank before the colon would hide a field's
         * name from this parser while the next hop may still read it. */
        if (line[0] == ' ' || line[0] == '\t')
            return orvane_refuse(r, "field lines without folding");
        HeaderField field;
        orvane_parse_header(line, &field);
        if (orvane_name_ends_blank(&field))
            return orvane_refuse(r, "field names without a trailing blank");
        orvane_trace2(r, field.name, field.value);
        if (framing != nullptr)
            orvane_framing_field(&field, framing);
        /* It goes out in a field of its own and is checked against the
         * range asked: as sent, or none when it does not fit or holds a byte
         * that is not printable (dropping those would make another value). */
        if (framing != nullptr && ctx->range != nullptr &&
            strcasecmp(field.name, "content-range") == 0) {
            orvane_printable(ctx->content_range, sizeof ctx->content_range, field.value, 1);
        }
    }
}

/* The Retry-After of a 503, for its clients: read from the rest of its head
 * as far as that goes, silently, since the status alone decides; only
 * printable bytes are kept, as they go out in a field of their own. A head
 * that stalls does not make the fetch a time-out. */
static void orvane_retry_after(FetchContext *ctx, char *line, apr_size_t *left)
{
    const int timed_out = ctx->timed_out;
    for (int fields = 0; fields < ORVANE_HEAD_FIELDS; fields++) {
        int n = orvane_head_line(ctx, line, ORVANE_HEAD_LINE_SIZE, left);
        if (n <= 0)
            break;
        HeaderField field;
        orvane_parse_header(line, &field);
        if (strcasecmp(field.name, "retry-after") != 0)
            continue;
        orvane_printable(ctx->retry_after, sizeof ctx->retry_after, field.value, 0);
    }
    ctx->timed_out = timed_out;
}

/* Reads the head up to the final answer's blank line, skipping interim 1xx
 * answers (101 is no interim answer: it ends HTTP), and hands the body to
 * the relay that its framing calls for. */
int orvane_response(FetchContext *ctx)
{
    request_rec *r = ctx->request;
    char line[ORVANE_HEAD_LINE_SIZE];
    apr_size_t left = ORVANE_HEAD_SIZE;
    int fields = 0;
    Framing framing;
    memset(&framing, 0, sizeof framing);

    if (orvane_receive(ctx) == 0)
        return orvane_refuse(r, "response from server");
    for (;;) {
        int n = orvane_head_line(ctx, line, sizeof line, &left);
        if (const char *fault = orvane_head_fault(n))
            return orvane_refuse(r, fault);
        if (n <= 0)
            return orvane_refuse(r, "origin server response line");
        int status = orvane_response_status(ctx, line);
        int interim = status >= 100 && status < 200 && status != 101;
        if (!interim)
            ctx->status = status;
        /* A range fill takes the origin's part of the object, or the whole. */
        const int partial = ctx->range != nullptr && status == HTTP_PARTIAL_CONTENT;
        if (!interim && status != HTTP_OK && !partial) {
            if (status == HTTP_SERVICE_UNAVAILABLE)
                orvane_retry_after(ctx, line, &left);
            return orvane_refuse(r, "origin server 200");
        }
        int result = orvane_head_fields(ctx, line, &left, &fields, interim ? nullptr : &framing);
        if (result != 0)
            return result;
        if (!interim)
            break;
    }
    if (ctx->status == HTTP_PARTIAL_CONTENT) {
        if (ctx->content_range[0] == '\0')
            return orvane_refuse(r, "content-range with 206");
        /* It is kept and followed as the range asked: bytes from elsewhere,
         * or fewer, would answer that range with another's. */
        if (!orvane_range_covers(ctx->range, ctx->content_range, &ctx->range_length))
            return orvane_refuse(r, "a content-range that starts at the range asked and covers it");
        /* Its followers answer with it: a mirror that cannot keep it on the
         * fill file cannot have range fills. */
        const apr_status_t kept = ctx->keep_range != nullptr ? ctx->keep_range(ctx) : APR_SUCCESS;
        if (kept != APR_SUCCESS) {
            ctx->error = kept;
            return orvane_refuse(r, "a mirror that keeps a range's content-range");
        }
    }

    /* Chunked framing wins over any length, but only as the one coding: the
     * module undoes no other, and the mirror holds the object, not its
     * coding. */
    if (framing.codings > 0) {
        if (framing.codings != 1 || framing.chunked != 1)
            return orvane_refuse(r, "chunked as the only transfer coding");
        ctx->in_body = 1;
        return orvane_chunked(ctx);
    }
    if (framing.length_invalid)
        return orvane_refuse(r, "valid content-length");
    if (framing.length_differs)
        return orvane_refuse(r, "one content-length value");
    /* A length of 0 frames an empty object, which is an object all the
     * same; only a body that the close alone would end is refused. */
    if (framing.lengths > 0) {
        if (ctx->range_length > 0 && framing.length != ctx->range_length)
            return orvane_refuse(r, "a content-length as long as its content-range");
        ctx->in_body = 1;
        return orvane_content(ctx, framing.length);
    }
    return orvane_refuse(r, "content-length or chunked");
}
