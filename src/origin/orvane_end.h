/* How a fetch from the origin ends: the client's own kinds, which its head
 * reader and relays return. No server types, so that the tests' tables of
 * answers and the fuzzers' reference name them too. */
#ifndef ORVANE_END_H
#define ORVANE_END_H

/* The client's own kinds of failure, which the routes answer alike and the
 * traces tell apart. */
enum OrvaneOriginEnd {
    ORVANE_ORIGIN_WHOLE = 0,   /* the whole object is in the fill file */
    ORVANE_ORIGIN_REFUSED,     /* every connection attempt was refused */
    ORVANE_ORIGIN_UNREACHABLE, /* no address, no socket, no connection */
    ORVANE_ORIGIN_TIMED_OUT,   /* the origin was silent for as long as it may be */
    ORVANE_ORIGIN_STATUS,      /* a final status other than 200, in ctx->status */
    ORVANE_ORIGIN_INVALID,     /* a head the client does not take */
    ORVANE_ORIGIN_CUT,         /* the request, the body or its fill file broke off */
};

#endif
