/* The serve layer: the route from a request's look-up to its answer, the
 * answer's head and failure statuses, the body's framing, followers and
 * ranges. */
#ifndef ORVANE_SERVE_H
#define ORVANE_SERVE_H

#include "orvane_hls.h"
#include "orvane_metrics.h"

/* The route (orvane_route.cpp): serves an object of the role by its row:
 * from the mirror, filled from the origin when missing or, for a role
 * refreshed by age, due. */
int orvane_route(request_rec *r, int role, const char *type);

/* A request's way once it has claimed an object (orvane_lead.cpp). The
 * request holds the lock on a new, empty fill file: starts the fill and
 * follows it like any other request. */
int orvane_lead(const OrvaneTarget *t, OrvaneFillFile *file);
/* Another request fills the object: streams what it writes, from fd, which
 * it takes; counted among the followers while it runs. 1 when answered,
 * *result the answer; 0 when the fill ended with nothing sent while the
 * object may yet be had: claim it again. */
int orvane_follow(const OrvaneTarget *t, int fd, int *result);

/* Objects in the mirror (orvane_deliver.cpp). */
int hls_cached_object(const char *filename, request_rec *r);
/* As hls_cached_object for an object a route found present: 1 when
 * delivered, *result its answer; 0 for one removed since (by a clean-up),
 * with no line, so that the route fetches it again rather than answer 404. */
int orvane_deliver_present(const char *filename, request_rec *r, int *result);
/* Delivers a regular file a route has open as fd, with its status st;
 * takes fd. */
int orvane_deliver_open(const char *filename, request_rec *r, int fd, const struct stat *st);
/* Followers (orvane_follow.cpp): streams a fill file as it grows, from fd,
 * which it takes; ends the body when the fill has committed. HTTP_NOT_FOUND:
 * it failed with nothing sent. */
int orvane_stream_fill(request_rec *r, int fd, OrvaneFollow *follow);

/* Answers (orvane_answer.cpp): what each answer says about the object and
 * the cache. The routes say what the object is, the cache how it answered,
 * the writers call orvane_answer_head before the first body byte; the
 * handler ends every answer with orvane_answer_end. */
void orvane_answer_object(request_rec *r, int role);
/* How the route serves the request (its outcome, an OrvaneOutcome): a
 * REFRESH says a copy was in place as its fill began, which makes the MISS
 * that follows a refresh. */
void orvane_answer_served(request_rec *r, OrvaneOutcome how);
/* An answer to delivery directives; a blocking one is kept keep seconds,
 * whatever its role's row says, and fails as Low-Latency HLS wants. */
void orvane_answer_variant(request_rec *r, int blocking, apr_int64_t keep);
/* fd: the object, whose content validators (a playlist's) win over those of
 * its size and modification time; -1 none. */
void orvane_answer_head(request_rec *r, apr_off_t size, apr_time_t mtime, int known, int fd);
int orvane_answer_conditions(request_rec *r);
int orvane_answer_end(request_rec *r, int result);
void orvane_count_body(request_rec *r);
/* The whole body went to the server, which may finish writing it after the
 * handler has returned: a client that goes away meanwhile is reported when
 * the request is logged, as a cut whose first block held first_block bytes. */
void orvane_answer_handed(request_rec *r, apr_size_t first_block);
void orvane_answer_register(void);
/* The status a failed fill's client gets, with the fields that go with it
 * (Retry-After) set in err_headers_out; what orvaneErrors asks for. The one
 * place that maps failures to statuses. */
int orvane_failure_answer(request_rec *r, const OrvaneFailure *failure);

/* Byte ranges (orvane_range.cpp): whether a request asks for one range the
 * module serves, and the part of an object of size bytes to send.
 * orvane_range sets the status and fields of a 206 and returns 0, or
 * returns 416 with its field set. */
int orvane_range_asked(request_rec *r);
int orvane_range(request_rec *r, apr_off_t size, apr_off_t *offset, apr_off_t *length);
/* Whether the request asks for one range with a first byte (bytes=S- or
 * bytes=S-E): *first and *last (-1 for none) set. */
int orvane_range_start(request_rec *r, apr_off_t *first, apr_off_t *last);

/* What the request's player says of itself (CMCD, orvane_client_data.cpp):
 * read and noted for the log as the route begins to serve an object of the
 * role; counted once the answer is recorded, by its outcome. */
void orvane_client_data(request_rec *r, int role);
void orvane_client_data_count(request_rec *r, OrvaneOutcome outcome);
/* orvaneCmsd: the answer's CMSD-Static and CMSD-Dynamic (orvane_cmsd.cpp). */
void orvane_cmsd(request_rec *r);

/* Pass-through (orvane_through.cpp), the mirror refusing the bytes with
 * the system's error: the origin's whole answer for the target, with no
 * fill file; or the rest of a body whose fill the mirror refused after sent
 * bytes, in its framing (framed: the module's chunks). */
int orvane_through(const OrvaneTarget *target, int error);
int orvane_through_rest(request_rec *r, apr_off_t sent, int framed, int error);

#endif
