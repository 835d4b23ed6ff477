/* TLS towards the origins (orvaneOriginTls): the one client context of the
 * server, the handshake of a fetch over its connected socket, and the reads
 * and writes under the reader, which sees plain bytes as from a socket. */
#ifndef ORVANE_TLS_H
#define ORVANE_TLS_H

#include "orvane_origin.h"

/* Once the configuration is read: the context, its trusted CAs and its
 * session cache; 1, or 0 with its line when TLS is on and cannot be had.
 * Nothing when TLS is off. */
int orvane_tls_setup(apr_pool_t *pconf, server_rec *s);
/* The handshake on ctx->socket for host (SNI and the name checked): 1, or 0
 * with ctx->tls_reason (or ctx->timed_out) set. */
int orvane_tls_open(FetchContext *ctx, const char *host);
/* As apr_socket_recv and apr_socket_send: APR_EOF at the peer's
 * close_notify only; a stream that ends without it is an error. */
apr_status_t orvane_tls_recv(FetchContext *ctx, char *buf, apr_size_t *len);
apr_status_t orvane_tls_send(FetchContext *ctx, const char *buf, apr_size_t *len);
/* Ends the session of the fetch, if any; the socket stays. */
void orvane_tls_close(FetchContext *ctx);

#endif
