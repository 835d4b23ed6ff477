/* Delivery of mirror objects: a whole object opened by its name or as the
 * route found it, its head (validators, a range fill's Content-Range) and
 * its body handed to the server at once (orvane_body.cpp). */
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

/* The fields that describe the object open as fd: known once it is whole.
 * A range fill's file, growing or committed, answers 206 with the origin's
 * Content-Range and all of its bytes; its validators would be those of its
 * file, not of the segment it is a part of: it has none. Only a request
 * with a Range field reaches one (its key is made from it), so no other
 * asks for the attribute. 1 for a range fill's file. */
int orvane_head(request_rec *r, int fd, const struct stat *st, int known)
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

static int orvane_deliver(request_rec *r, int fd, const struct stat *st)
{
    /* Unframed bodies (HTTP/1.0, HTTP/2) without sendfile: the core, or
     * HTTP/2's connection, reads them into memory as the module's own
     * copies did. Pages that sendfile queued are the file's until sent, and
     * a file cut short under the reader would send what the kernel zeroed
     * in them, not a short body. */
    const int framed = r->proto_num == HTTP_VERSION(1, 1) && !orvane_range_asked(r);
    apr_file_t *file = orvane_file_own(r, &fd, framed ? APR_FOPEN_SENDFILE_ENABLED : 0);
    if (file == nullptr) {
        char text[256];
        orvane_failure(r, "cannot open", r->filename, 01004, nullptr,
                       strerror_r(errno, text, sizeof text));
        return HTTP_NOT_FOUND;
    }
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

int orvane_deliver_present(const char *filename, request_rec *r, int *result)
{
    orvane_trace1(r, "Cached Object", filename);

    struct stat st;
    errno = 0;
    int fd = orvane_open_regular(filename, &st);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        const int saved = errno;
        char text[256];
        orvane_failure(r, "cannot open", filename, 01004, nullptr,
                       saved == EINVAL ? "not a regular file"
                                       : strerror_r(saved, text, sizeof text));
        *result = HTTP_NOT_FOUND;
        return 1;
    }
    *result = orvane_deliver(r, fd, &st);
    return 1;
}

int hls_cached_object(const char *filename, request_rec *r)
{
    int result;
    if (orvane_deliver_present(filename, r, &result))
        return result;
    orvane_failure(r, "cannot open", filename, 01004, nullptr, "No such file or directory");
    return HTTP_NOT_FOUND;
}
