/* The head parser: the origin's status line and header fields, read with
 * the head's line reader up to the final answer's blank line, what they say
 * of the body, and the relay its framing calls for (orvane_relay.cpp). */
#include "orvane_origin.h"
#include "orvane_text.h"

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

/* A head that is not taken, with its line: a time-out where the origin fell
 * silent before its end. */
static OrvaneOriginEnd orvane_refuse(FetchContext *ctx, const char *expected)
{
    orvane_log(ctx->request, "expected", expected);
    return ctx->timed_out ? ORVANE_ORIGIN_TIMED_OUT : ORVANE_ORIGIN_INVALID;
}

/* A final status other than the one asked for: the origin's own answer
 * where it is a status at all. */
static OrvaneOriginEnd orvane_refuse_status(FetchContext *ctx)
{
    const OrvaneOriginEnd end = orvane_refuse(ctx, "origin server 200");
    return end == ORVANE_ORIGIN_INVALID && ctx->status >= 100 && ctx->status <= 999
               ? ORVANE_ORIGIN_STATUS
               : end;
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
    if (!orvane_digits(&p, &from) || *p++ != '-' || (*p != '\0' && !orvane_digits(&p, &to)))
        return 0;
    if (strncasecmp(content_range, "bytes ", 6) != 0)
        return 0;
    p = content_range + 6;
    apr_off_t first, last, complete = -1;
    if (!orvane_digits(&p, &first) || *p++ != '-' || !orvane_digits(&p, &last) || *p++ != '/')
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
static OrvaneOriginEnd orvane_head_fields(FetchContext *ctx, char *line, apr_size_t *left,
                                          int *fields, Framing *framing)
{
    request_rec *r = ctx->request;
    for (;;) {
        int n = orvane_head_line(ctx, line, ORVANE_HEAD_LINE_SIZE, left);
        if (const char *fault = orvane_head_fault(n))
            return orvane_refuse(ctx, fault);
        if (n == ORVANE_LINE_LONG)
            return orvane_refuse(ctx, "header line shorter than 15999 bytes");
        if (n == 0)
            return ORVANE_ORIGIN_WHOLE;
        if (++*fields > ORVANE_HEAD_FIELDS)
            return orvane_refuse(ctx, "at most 100 header fields");
        /* A folded line or a blank before the colon would hide a field's
         * name from this parser while the next hop may still read it. */
        if (line[0] == ' ' || line[0] == '\t')
            return orvane_refuse(ctx, "field lines without folding");
        HeaderField field;
        orvane_parse_header(line, &field);
        if (orvane_name_ends_blank(&field))
            return orvane_refuse(ctx, "field names without a trailing blank");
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
OrvaneOriginEnd orvane_response(FetchContext *ctx)
{
    char line[ORVANE_HEAD_LINE_SIZE];
    apr_size_t left = ORVANE_HEAD_SIZE;
    int fields = 0;
    Framing framing;
    memset(&framing, 0, sizeof framing);

    if (orvane_receive(ctx) == 0)
        return orvane_refuse(ctx, "response from server");
    for (;;) {
        int n = orvane_head_line(ctx, line, sizeof line, &left);
        if (const char *fault = orvane_head_fault(n))
            return orvane_refuse(ctx, fault);
        if (n <= 0)
            return orvane_refuse(ctx, "origin server response line");
        int status = orvane_response_status(ctx, line);
        int interim = status >= 100 && status < 200 && status != 101;
        if (!interim)
            ctx->status = status;
        /* A range fill takes the origin's part of the object, or the whole. */
        const int partial = ctx->range != nullptr && status == HTTP_PARTIAL_CONTENT;
        if (!interim && status != HTTP_OK && !partial) {
            if (status == HTTP_SERVICE_UNAVAILABLE)
                orvane_retry_after(ctx, line, &left);
            return orvane_refuse_status(ctx);
        }
        const OrvaneOriginEnd end =
            orvane_head_fields(ctx, line, &left, &fields, interim ? nullptr : &framing);
        if (end != ORVANE_ORIGIN_WHOLE)
            return end;
        if (!interim)
            break;
    }
    if (ctx->status == HTTP_PARTIAL_CONTENT) {
        if (ctx->content_range[0] == '\0')
            return orvane_refuse(ctx, "content-range with 206");
        /* It is kept and followed as the range asked: bytes from elsewhere,
         * or fewer, would answer that range with another's. */
        if (!orvane_range_covers(ctx->range, ctx->content_range, &ctx->range_length))
            return orvane_refuse(ctx,
                                 "a content-range that starts at the range asked and covers it");
        /* Its followers answer with it: a mirror that cannot keep it on the
         * fill file cannot have range fills. */
        const apr_status_t kept = ctx->keep_range != nullptr ? ctx->keep_range(ctx) : APR_SUCCESS;
        if (kept != APR_SUCCESS) {
            ctx->error = kept;
            return orvane_refuse(ctx, "a mirror that keeps a range's content-range");
        }
    }

    /* Chunked framing wins over any length, but only as the one coding: the
     * module undoes no other, and the mirror holds the object, not its
     * coding. */
    if (framing.codings > 0) {
        if (framing.codings != 1 || framing.chunked != 1)
            return orvane_refuse(ctx, "chunked as the only transfer coding");
        return orvane_chunked(ctx);
    }
    if (framing.length_invalid)
        return orvane_refuse(ctx, "valid content-length");
    if (framing.length_differs)
        return orvane_refuse(ctx, "one content-length value");
    /* A length of 0 frames an empty object, which is an object all the
     * same; only a body that the close alone would end is refused. */
    if (framing.lengths > 0) {
        if (ctx->range_length > 0 && framing.length != ctx->range_length)
            return orvane_refuse(ctx, "a content-length as long as its content-range");
        return orvane_content(ctx, framing.length);
    }
    return orvane_refuse(ctx, "content-length or chunked");
}
