/* Common Media Server Data (orvaneCmsd On): every answer's head tells the
 * player who served it (CMSD-Static: n, the server's name) and what the
 * connection to it carries now (CMSD-Dynamic: that name with etp, the
 * estimated throughput in kbit/s, and rtt in ms, from the kernel's TCP_INFO
 * of the client's socket), so that a player may choose its bitrate by the
 * edge's view of the path. A connection the kernel tells nothing of (no
 * TCP socket) gets the name without figures. */
#include "orvane_serve.h"
#include "orvane_tcp.h"

#include "http_connection.h"
#include "http_core.h"
#include "apr_portable.h"
#include "apr_strings.h"

APLOG_USE_MODULE(orvane);

/* The name as a quoted string: printable bytes only, its quotes and
 * backslashes escaped. */
static const char *orvane_cmsd_string(request_rec *r, const char *name)
{
    char *out = static_cast<char *>(apr_palloc(r->pool, 2 * strlen(name) + 3));
    size_t n = 0;
    out[n++] = '"';
    for (const char *p = name; *p != '\0'; p++) {
        if (*p < 0x20 || *p >= 0x7f)
            continue;
        if (*p == '"' || *p == '\\')
            out[n++] = '\\';
        out[n++] = *p;
    }
    out[n++] = '"';
    out[n] = '\0';
    return out;
}

void orvane_cmsd(request_rec *r)
{
    const char *host = r->server->server_hostname;
    const char *name = orvane_cmsd_string(r, host != nullptr ? host : "");
    apr_table_setn(r->headers_out, "CMSD-Static", apr_pstrcat(r->pool, "n=", name, nullptr));
    apr_os_sock_t fd = -1;
    apr_socket_t *socket = ap_get_conn_socket(r->connection);
    uint64_t kbps = 0;
    uint32_t rtt = 0;
    if (socket == nullptr || apr_os_sock_get(&fd, socket) != APR_SUCCESS ||
        !orvane_tcp_estimate(fd, &kbps, &rtt)) {
        apr_table_setn(r->headers_out, "CMSD-Dynamic", name);
        return;
    }
    apr_table_setn(r->headers_out, "CMSD-Dynamic",
                   apr_psprintf(r->pool, "%s;etp=%" APR_UINT64_T_FMT ";rtt=%u", name,
                                static_cast<apr_uint64_t>(kbps), static_cast<unsigned>(rtt)));
}
