/* The body writers of the serve layer (orvane_body.cpp): one body from one
 * file, a whole mirror object handed to the server at once or a growing
 * fill block by block, in the module's own chunk framing for HTTP/1.1 and
 * plain for other clients. Shared by delivery (orvane_deliver.cpp) and the
 * followers of a fill (orvane_follow.cpp) only. */
#ifndef ORVANE_BODY_H
#define ORVANE_BODY_H

#include "orvane_serve.h"

/* One body the module writes from one file. */
struct OrvaneBody {
    request_rec *request;
    int framed;        /* chunked coding by the module: HTTP/1.1 */
    int started;       /* the response head is set up */
    apr_off_t start;   /* where the body begins in the file: 0, or a range's first byte */
    apr_off_t sent;    /* data bytes sent */
    int broken;        /* a block failed part way: no line end may follow it */
    apr_file_t *file;  /* the fill or mirror file as the caller opened it */
    apr_file_t *spare; /* another descriptor of it for the buckets of a fill's blocks */
    char *block;       /* copy buffer of unframed blocks, taken on first use */
    int copy;          /* read what the file gives before framing it: a fill on a file
                          system whose reads may lag the size another process wrote */
};

/* The step before the first body byte. Chunked coding exists only in
 * HTTP/1.1: other clients get the bytes plain, with the length when it is
 * known, so that a cut shows as a short body. The server's own filters must
 * not take the framing for content: no length beside it (that costs the
 * connection), no byte ranges of it and no compression of it. length: -1
 * when not known yet. */
void orvane_body_head(OrvaneBody *body, request_rec *r, apr_file_t *file, apr_off_t start,
                      apr_off_t length);
/* As orvane_body_head, for a body written block by block as it grows. */
void orvane_body_start(OrvaneBody *body, request_rec *r, apr_file_t *file, apr_off_t start,
                       apr_off_t length);
/* Hands a whole mirror object to the server in one brigade: the framing as
 * small buckets around a file bucket for each block, then the end, and no
 * flush. The core writes what the socket takes and sets the rest aside (the
 * descriptor moves to the connection with it), so the event MPM finishes
 * the write without this thread, as for a static file. Unframed, the body
 * is one file bucket, or for HTTP/2 checked blocks (orvane_body_checked).
 * The request pool, and the file with
 * it unless the core took it along, goes once the last byte is written; a
 * client that goes away meanwhile is seen when the request is logged
 * (orvane_answer_handed). */
void orvane_body_whole(OrvaneBody *body, apr_off_t length);
/* Sends the next size bytes of a file that may still grow, as one chunk
 * when framed. An unframed block is copied through the body's block buffer:
 * HTTP/2 moves a file bucket that nothing else shares to its connection
 * with the descriptor, which a fresh bucket per block would take from the
 * next block. A failure is logged. */
int orvane_body_block(OrvaneBody *body, apr_size_t size);
apr_size_t orvane_block_size(apr_off_t left);
/* HTTP/2 frames a file bucket by the length it declares, whatever the file
 * still holds when it is read: a file cut short under the reader would end
 * the stream with frame heads taken for body bytes. Its bodies go as blocks
 * read here and checked against their length (orvane_body_block), so a cut
 * file is a reset stream after the object's own bytes. Its stream takes a
 * block only once its connection has room for it: every failure shows here,
 * and a body passed whole with its end was handed over whole. */
int orvane_body_checked(const OrvaneBody *body);
/* The rest of the body to length as checked blocks (orvane_body_checked),
 * then its end: OK, or the cut. */
int orvane_body_copies(OrvaneBody *body, apr_off_t length);
/* The rest of a fill that is now whole, from what was sent to its length,
 * handed to the server as a whole object is (orvane_body_whole): the same
 * framing, no flush, and the handler returns, so a slow follower holds no
 * thread past the end of the fill. */
int orvane_body_rest(OrvaneBody *body, apr_off_t length);
/* Ends a whole body: the last block's line end, then the final chunk, left
 * to the server like the rest of a fill (orvane_body_rest). */
int orvane_body_end(OrvaneBody *body);
/* Ends a body that is not whole: the last whole chunk keeps its line end
 * (unless a block failed after it), then the error bucket ends the response
 * (see the top of orvane_body.cpp). */
int orvane_body_cut(OrvaneBody *body);
/* Passes the framing bytes, an optional block of the file and a flush as one
 * brigade: the core then corks the small header with its block instead of
 * pushing it out alone, and a client that went away shows here, not after
 * the handler has returned. Without the flush the core writes what the
 * socket takes and keeps the rest, which for a block of the file is a
 * bucket, not its bytes: a slow client then never holds the thread. */
int orvane_pass(request_rec *r, const char *framing, int n, apr_bucket *block, int flush = 1);
/* The client's socket while the core keeps bytes of this body for it; -1
 * for none, and for an HTTP/2 stream, whose connection writes for it. */
int orvane_pending(request_rec *r);
/* Has the core write what it keeps, as the event MPM does in write
 * completion: its filter called without a brigade writes even a few bytes
 * it would otherwise keep for more. */
int orvane_push(request_rec *r);
/* The line of a body the client's connection did not take: the write that
 * failed as described, then the bytes passed on before it. */
void orvane_sent_failure(request_rec *r, const char *detail, apr_off_t sent);
/* The descriptor as a file of the request, closed with its pool: buckets the
 * server still holds may read from it until then. Only for a file no bucket
 * takes (see orvane_body_file). */
apr_file_t *orvane_file_put(request_rec *r, int fd, apr_int32_t flags = APR_FOPEN_SENDFILE_ENABLED);
/* The descriptor as a file APR owns on the request pool, for buckets the
 * core may set aside (see orvane_body_file): *fd is closed and becomes the
 * number of the file's own copy. Null when no copy can be had. */
apr_file_t *orvane_file_own(request_rec *r, int *fd, apr_int32_t flags);
/* The fields that describe the object open as fd: known once it is whole;
 * 1 for a range fill's file, which answers 206 with its Content-Range. */
int orvane_head(request_rec *r, int fd, const struct stat *st, int known);

#endif
