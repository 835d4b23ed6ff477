/* TLS towards the origins: one client context made once the configuration
 * is read, trusting the system's store or orvaneOriginCA; each fetch's
 * session runs over the fetch's APR socket through a BIO of its own, so the
 * socket's time-out bounds the handshake and every read as it bounds plain
 * ones. The last session ticket of each origin is kept per process and
 * offered by the next fetch, so fills resume instead of paying a full
 * handshake. */
#include "orvane_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <string.h>

APLOG_USE_MODULE(orvane);

static SSL_CTX *orvane_tls_context;
static BIO_METHOD *orvane_tls_bio;

/* The newest session of each origin (0 the primary, 1 the backup). */
static SSL_SESSION *orvane_tls_sessions[2];
static pthread_mutex_t orvane_tls_lock = PTHREAD_MUTEX_INITIALIZER;

static int orvane_tls_write_ex(BIO *bio, const char *data, size_t size, size_t *written)
{
    FetchContext *ctx = static_cast<FetchContext *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    apr_size_t n = size;
    apr_status_t rv = apr_socket_send(ctx->socket, data, &n);
    if (n == 0) {
        ctx->tls_io = rv != APR_SUCCESS ? rv : APR_EGENERAL;
        return 0;
    }
    *written = n;
    return 1;
}

static int orvane_tls_read_ex(BIO *bio, char *data, size_t size, size_t *got)
{
    FetchContext *ctx = static_cast<FetchContext *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    apr_size_t n = size;
    apr_status_t rv = apr_socket_recv(ctx->socket, data, &n);
    if (n == 0) {
        ctx->tls_io = rv != APR_SUCCESS ? rv : APR_EOF;
        return 0;
    }
    *got = n;
    return 1;
}

static long orvane_tls_ctrl(BIO *bio, int cmd, long, void *)
{
    const FetchContext *ctx = static_cast<const FetchContext *>(BIO_get_data(bio));
    if (cmd == BIO_CTRL_FLUSH)
        return 1;
    /* The library tells a cut from a close by this. */
    if (cmd == BIO_CTRL_EOF)
        return ctx != nullptr && APR_STATUS_IS_EOF(ctx->tls_io);
    return 0;
}

static int orvane_tls_create(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

/* A new session of an origin (a TLS 1.3 ticket comes after the handshake):
 * kept for the next fetch. */
static int orvane_tls_new_session(SSL *ssl, SSL_SESSION *session)
{
    const FetchContext *ctx = static_cast<const FetchContext *>(SSL_get_app_data(ssl));
    if (ctx == nullptr)
        return 0;
    pthread_mutex_lock(&orvane_tls_lock);
    SSL_SESSION *old = orvane_tls_sessions[ctx->backup != 0];
    orvane_tls_sessions[ctx->backup != 0] = session;
    pthread_mutex_unlock(&orvane_tls_lock);
    if (old != nullptr)
        SSL_SESSION_free(old);
    return 1;
}

static apr_status_t orvane_tls_cleanup(void *)
{
    for (SSL_SESSION *&session : orvane_tls_sessions) {
        if (session != nullptr)
            SSL_SESSION_free(session);
        session = nullptr;
    }
    SSL_CTX_free(orvane_tls_context);
    orvane_tls_context = nullptr;
    BIO_meth_free(orvane_tls_bio);
    orvane_tls_bio = nullptr;
    return APR_SUCCESS;
}

/* The library's reason for the last failure, into buf. */
static void orvane_tls_why(char *buf, size_t size, const char *what)
{
    unsigned long e = ERR_peek_last_error();
    const char *reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    apr_snprintf(buf, size, "%s%s%s", what, reason != nullptr ? ": " : "",
                 reason != nullptr ? reason : "");
}

int orvane_tls_setup(apr_pool_t *pconf, server_rec *s)
{
    if (!Orvane.origin_tls)
        return 1;
    char why[256];
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    BIO_METHOD *method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvane");
    if (context == nullptr || method == nullptr) {
        orvane_tls_why(why, sizeof why, "no TLS context");
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, ORVANE_LOGNO(01012) "%s", why);
        SSL_CTX_free(context);
        BIO_meth_free(method);
        return 0;
    }
    BIO_meth_set_write_ex(method, orvane_tls_write_ex);
    BIO_meth_set_read_ex(method, orvane_tls_read_ex);
    BIO_meth_set_ctrl(method, orvane_tls_ctrl);
    BIO_meth_set_create(method, orvane_tls_create);
    orvane_tls_context = context;
    orvane_tls_bio = method;
    apr_pool_cleanup_register(pconf, nullptr, orvane_tls_cleanup, apr_pool_cleanup_null);

    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    const int loaded = Orvane.origin_ca != nullptr
                           ? SSL_CTX_load_verify_locations(context, Orvane.origin_ca, nullptr)
                           : SSL_CTX_set_default_verify_paths(context);
    if (!loaded) {
        orvane_tls_why(why, sizeof why, "cannot load the trusted CAs");
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, ORVANE_LOGNO(01012) "%s of %s", why,
                     Orvane.origin_ca != nullptr ? Orvane.origin_ca : "the system's store");
        return 0;
    }
    SSL_CTX_set_verify(context, Orvane.origin_verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    if (!Orvane.origin_verify)
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, s,
                     ORVANE_LOGNO(01012) "orvaneOriginVerify Off: origin certificates are not "
                                         "checked, anyone on the path can answer for the origin");
    /* The client keeps its sessions itself, one per origin. */
    SSL_CTX_set_session_cache_mode(context,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, orvane_tls_new_session);
    ERR_clear_error();
    return 1;
}

static int orvane_is_address(const char *host)
{
    unsigned char bytes[16];
    return inet_pton(AF_INET, host, bytes) == 1 || inet_pton(AF_INET6, host, bytes) == 1;
}

/* What ended a failed call: a time-out, the socket's own error, or the
 * library's reason. */
static apr_status_t orvane_tls_failed(FetchContext *ctx, SSL *ssl, int ret, const char *what)
{
    const int kind = SSL_get_error(ssl, ret);
    if (kind == SSL_ERROR_ZERO_RETURN)
        return APR_EOF;
    if (APR_STATUS_IS_TIMEUP(ctx->tls_io))
        return ctx->tls_io;
    /* The verification's result tells only of a handshake that checks. */
    const long verified = Orvane.origin_verify && !SSL_is_init_finished(ssl)
                              ? SSL_get_verify_result(ssl)
                              : X509_V_OK;
    if (verified != X509_V_OK)
        apr_snprintf(ctx->tls_reason, sizeof ctx->tls_reason, "certificate verify failed: %s",
                     X509_verify_cert_error_string(verified));
    else if (ERR_peek_last_error() != 0)
        orvane_tls_why(ctx->tls_reason, sizeof ctx->tls_reason, what);
    else if (ctx->tls_io != APR_SUCCESS && !APR_STATUS_IS_EOF(ctx->tls_io))
        return ctx->tls_io;
    else
        apr_snprintf(ctx->tls_reason, sizeof ctx->tls_reason, "%s: unexpected eof while reading",
                     what);
    ERR_clear_error();
    return APR_EGENERAL;
}

int orvane_tls_open(FetchContext *ctx, const char *host)
{
    ERR_clear_error();
    SSL *ssl = orvane_tls_context != nullptr ? SSL_new(orvane_tls_context) : nullptr;
    BIO *bio = ssl != nullptr ? BIO_new(orvane_tls_bio) : nullptr;
    if (bio == nullptr) {
        orvane_tls_why(ctx->tls_reason, sizeof ctx->tls_reason, "no TLS session");
        SSL_free(ssl);
        ERR_clear_error();
        return 0;
    }
    BIO_set_data(bio, ctx);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, ctx);
    ctx->tls = ssl;
    const int address = orvane_is_address(host);
    /* SNI carries names only; the name or address is what the certificate
     * must be for. */
    if (!address)
        SSL_set_tlsext_host_name(ssl, host);
    if (Orvane.origin_verify) {
        if (address)
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
        else
            SSL_set1_host(ssl, host);
    }
    pthread_mutex_lock(&orvane_tls_lock);
    SSL_SESSION *session = orvane_tls_sessions[ctx->backup != 0];
    if (session != nullptr)
        SSL_set_session(ssl, session);
    pthread_mutex_unlock(&orvane_tls_lock);

    /* The handshake's last flight and the request go in writes of their
     * own: none may wait for the other's acknowledgement. */
    apr_socket_opt_set(ctx->socket, APR_TCP_NODELAY, 1);
    ctx->tls_io = APR_SUCCESS;
    const int ret = SSL_connect(ssl);
    if (ret == 1) {
        orvane_trace2(ctx->request, SSL_session_reused(ssl) ? "TLS resumed with" : "TLS with",
                      host);
        return 1;
    }
    const apr_status_t rv = orvane_tls_failed(ctx, ssl, ret, "TLS handshake failed");
    if (APR_STATUS_IS_TIMEUP(rv)) {
        ctx->timed_out = 1;
        orvane_waited(ctx, orvane_timeout_by(ctx));
    }
    if (ctx->tls_reason[0] == '\0')
        apr_snprintf(ctx->tls_reason, sizeof ctx->tls_reason, "TLS handshake failed");
    if (rv != APR_EGENERAL)
        ctx->error = rv;
    return 0;
}

apr_status_t orvane_tls_recv(FetchContext *ctx, char *buf, apr_size_t *len)
{
    SSL *ssl = static_cast<SSL *>(ctx->tls);
    size_t got = 0;
    ctx->tls_io = APR_SUCCESS;
    ERR_clear_error();
    const int ret = SSL_read_ex(ssl, buf, *len, &got);
    if (ret == 1) {
        *len = got;
        return APR_SUCCESS;
    }
    *len = 0;
    return orvane_tls_failed(ctx, ssl, ret, "TLS read failed");
}

apr_status_t orvane_tls_send(FetchContext *ctx, const char *buf, apr_size_t *len)
{
    SSL *ssl = static_cast<SSL *>(ctx->tls);
    size_t put = 0;
    ctx->tls_io = APR_SUCCESS;
    ERR_clear_error();
    const int ret = SSL_write_ex(ssl, buf, *len, &put);
    *len = put;
    if (ret == 1)
        return APR_SUCCESS;
    const apr_status_t rv = orvane_tls_failed(ctx, ssl, ret, "TLS write failed");
    return APR_STATUS_IS_EOF(rv) ? APR_ECONNRESET : rv;
}

void orvane_tls_close(FetchContext *ctx)
{
    if (ctx->tls == nullptr)
        return;
    SSL *ssl = static_cast<SSL *>(ctx->tls);
    SSL_set_app_data(ssl, nullptr);
    /* Closed without a close_notify, the library would take the session
     * back from reuse; the origin sees the connection end either way. */
    if (SSL_is_init_finished(ssl))
        SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl);
    ctx->tls = nullptr;
}
