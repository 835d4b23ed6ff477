/* Byte ranges of mirror objects: which bytes of an object a request asks
 * for, and the status and fields of the answer. One range of the forms
 * "bytes=a-b", "bytes=a-" and "bytes=-n" is served with 206; several ranges,
 * another unit, a syntax this does not take, or an If-Range that does not
 * name the object's validators get the whole object with 200, as HTTP
 * allows. A range is cut from a whole object only, so its size is known: a
 * range asked during a fill is answered once the fill has put the object in
 * place; in a folder of LL-HLS parts, a range of a segment not yet mirrored
 * is a range fill of its own instead (orvane_ll_range_key), kept only when
 * the origin's 206 holds every byte asked (orvane_head.cpp). */
#include "orvane_serve.h"
#include "orvane_text.h"

#include "http_protocol.h"
#include "apr_strings.h"

#include <strings.h>

APLOG_USE_MODULE(orvane);

enum OrvaneRangeKind {
    ORVANE_RANGE_WHOLE,       /* no range the module serves: 200 and every byte */
    ORVANE_RANGE_PART,        /* first..last, both within the object */
    ORVANE_RANGE_UNSATISFIED, /* nothing of the object: 416 */
};

/* The one range of a Range field value, against an object of size bytes. */
static OrvaneRangeKind orvane_range_parse(const char *value, apr_off_t size, apr_off_t *first,
                                          apr_off_t *last)
{
    if (strncasecmp(value, "bytes=", 6) != 0)
        return ORVANE_RANGE_WHOLE;
    const char *p = value + 6;
    apr_off_t from = -1, to = -1;
    if (*p != '-' && !orvane_digits(&p, &from))
        return ORVANE_RANGE_WHOLE;
    if (*p++ != '-')
        return ORVANE_RANGE_WHOLE;
    if (*p != '\0' && !orvane_digits(&p, &to))
        return ORVANE_RANGE_WHOLE;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != '\0' || (from < 0 && to < 0) || (from >= 0 && to >= 0 && to < from))
        return ORVANE_RANGE_WHOLE; /* several ranges, or none that parses */

    if (from < 0) { /* the last to bytes */
        if (to == 0 || size == 0)
            return ORVANE_RANGE_UNSATISFIED;
        from = to < size ? size - to : 0;
        to = size - 1;
    } else {
        if (from >= size)
            return ORVANE_RANGE_UNSATISFIED;
        if (to < 0 || to >= size)
            to = size - 1;
    }
    *first = from;
    *last = to;
    return ORVANE_RANGE_PART;
}

int orvane_range_asked(request_rec *r)
{
    const char *value = apr_table_get(r->headers_in, "Range");
    apr_off_t first, last;
    /* Any size tells whether the module serves the field's syntax. */
    return value != nullptr &&
           orvane_range_parse(value, APR_INT64_MAX, &first, &last) != ORVANE_RANGE_WHOLE;
}

int orvane_range_start(request_rec *r, apr_off_t *first, apr_off_t *last)
{
    const char *value = apr_table_get(r->headers_in, "Range");
    if (value == nullptr || strncasecmp(value, "bytes=", 6) != 0)
        return 0;
    const char *p = value + 6;
    apr_off_t from = -1, to = -1;
    /* A suffix range names no first byte until the size is known. */
    if (!orvane_digits(&p, &from) || *p++ != '-')
        return 0;
    if (*p >= '0' && *p <= '9' && !orvane_digits(&p, &to))
        return 0;
    if (orvane_range_parse(value, APR_INT64_MAX, first, last) != ORVANE_RANGE_PART)
        return 0;
    *first = from;
    *last = to;
    return 1;
}

int orvane_range(request_rec *r, apr_off_t size, apr_off_t *offset, apr_off_t *length)
{
    apr_table_setn(r->headers_out, "Accept-Ranges", "bytes");
    *offset = 0;
    *length = size;
    const char *value = apr_table_get(r->headers_in, "Range");
    /* If-Range is compared with the validators the answer's head holds. */
    if (value == nullptr || ap_condition_if_range(r, r->headers_out) == AP_CONDITION_NOMATCH)
        return 0;

    apr_off_t first = 0, last = 0;
    switch (orvane_range_parse(value, size, &first, &last)) {
    case ORVANE_RANGE_WHOLE:
        return 0;
    case ORVANE_RANGE_UNSATISFIED:
        apr_table_setn(r->err_headers_out, "Content-Range",
                       apr_psprintf(r->pool, "bytes */%" APR_OFF_T_FMT, size));
        return HTTP_RANGE_NOT_SATISFIABLE;
    case ORVANE_RANGE_PART:
        break;
    }
    r->status = HTTP_PARTIAL_CONTENT;
    apr_table_setn(r->headers_out, "Content-Range",
                   apr_psprintf(r->pool,
                                "bytes %" APR_OFF_T_FMT "-%" APR_OFF_T_FMT "/%" APR_OFF_T_FMT,
                                first, last, size));
    *offset = first;
    *length = last - first + 1;
    return 0;
}
