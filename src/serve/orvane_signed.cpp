/* Signed URLs at the request. A token comes in a path segment, a cookie
 * (orvaneTokenCookie) or the query (orvaneTokenQuery), looked for in that
 * order. A path segment is taken out of the path before the request is
 * mapped to a file, so every viewer's request names the same mirror object
 * and origin target, and a playlist's relative names carry it to every
 * segment; that happens only while a key is configured. Require
 * orvane-token is an authorization provider of mod_authz_core's, so it
 * combines with Require ip, <RequireAll> and Require expr; its refusal is
 * written where a refusal is sent, so a token refused inside a RequireAny
 * that another line grants is no refusal. */
#include "orvane_signed.h"
#include "orvane_metrics.h"

#include "http_protocol.h"
#include "http_request.h"
#include "mod_auth.h"
#include "apr_strings.h"

#include <string.h>

APLOG_USE_MODULE(orvane);

/* The request's path token and its cause of refusal, in its pool's data
 * (not its notes, which a log format could show). */
static const char ORVANE_SIGNED_KEY[] = "orvane-signed";

struct OrvaneSigned {
    const char *segment; /* the path token, decoded; null: none */
    const char *grant; /* the acl its place gives it: the path before it, then a slash and a star */
    const char *path;  /* the path without it, as the hook found it */
    int refused;       /* an OrvaneRefusal, -1 none */
};

static OrvaneSigned *orvane_signed(request_rec *r, int make)
{
    void *data = nullptr;
    apr_pool_userdata_get(&data, ORVANE_SIGNED_KEY, r->pool);
    if (data == nullptr && make) {
        OrvaneSigned *s = static_cast<OrvaneSigned *>(apr_pcalloc(r->pool, sizeof(OrvaneSigned)));
        s->refused = -1;
        apr_pool_userdata_setn(s, ORVANE_SIGNED_KEY, nullptr, r->pool);
        data = s;
    }
    return static_cast<OrvaneSigned *>(data);
}

/* Before the path is decoded: the first segment with a token's shape goes
 * out of r->uri. */
static int orvane_signed_translate(request_rec *r)
{
    if (OrvaneToken.key_count == 0 || r->parsed_uri.path == nullptr)
        return DECLINED;
    const char *path = r->parsed_uri.path;
    for (const char *at = strchr(path, '/'); at != nullptr;) {
        const char *segment = at + 1;
        const char *end = strchr(segment, '/');
        const size_t length = end != nullptr ? static_cast<size_t>(end - segment) : strlen(segment);
        if (!orvane_token_segment(segment, length)) {
            at = end;
            continue;
        }
        OrvaneSigned *s = orvane_signed(r, 1);
        char *text = apr_pstrmemdup(r->pool, segment, length);
        if (ap_unescape_url(text) != OK)
            text = apr_pstrdup(r->pool, ""); /* malformed when checked */
        s->segment = text;
        s->grant = apr_pstrcat(
            r->pool, apr_pstrmemdup(r->pool, path, static_cast<size_t>(at - path)), "/*", nullptr);
        char *rest = apr_pstrcat(r->pool, apr_pstrmemdup(r->pool, path, at - path),
                                 end != nullptr ? end : (at == path ? "/" : ""), nullptr);
        s->path = apr_pstrdup(r->pool, rest);
        r->parsed_uri.path = rest;
        r->uri = rest;
        break;
    }
    return DECLINED;
}

/* The value of the cookie named name in the Cookie fields, or null. */
static const char *orvane_cookie(request_rec *r, const char *name)
{
    const char *fields = apr_table_get(r->headers_in, "Cookie");
    if (fields == nullptr)
        return nullptr;
    const size_t n = strlen(name);
    char *last = nullptr;
    for (char *pair = apr_strtok(apr_pstrdup(r->pool, fields), ";,", &last); pair != nullptr;
         pair = apr_strtok(nullptr, ";,", &last)) {
        while (*pair == ' ' || *pair == '\t')
            pair++;
        if (strncmp(pair, name, n) != 0 || pair[n] != '=')
            continue;
        char *value = pair + n + 1;
        size_t length = strlen(value);
        while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t'))
            value[--length] = '\0';
        if (length >= 2 && value[0] == '"' && value[length - 1] == '"') {
            value[length - 1] = '\0';
            value++;
        }
        return value;
    }
    return nullptr;
}

/* The value of the query parameter named name, percent-decoded, or null.
 * Only the value is copied: every hit behind Require pays for this. */
static const char *orvane_query(request_rec *r, const char *name)
{
    if (r->args == nullptr)
        return nullptr;
    const size_t n = strlen(name);
    for (const char *pair = r->args;;) {
        const char *end = strchr(pair, '&');
        const size_t length = end != nullptr ? static_cast<size_t>(end - pair) : strlen(pair);
        if (length > n && strncmp(pair, name, n) == 0 && pair[n] == '=') {
            char *value = apr_pstrmemdup(r->pool, pair + n + 1, length - n - 1);
            return ap_unescape_urlencoded(value) == OK ? value : "";
        }
        if (end == nullptr)
            return nullptr;
        pair = end + 1;
    }
}

/* The last token whose signature a connection's check found right, with
 * the grant its place gave it: a player sends the same token with every
 * request of its connection, which then costs no HMAC. Time, grant and
 * address are checked on every request all the same. Per connection (an
 * HTTP/2 stream's own), so no thread shares it, and gone with it. */
constexpr size_t ORVANE_GRANT_KEPT = 512;
struct OrvaneSignedSeen {
    char text[ORVANE_TOKEN_MAX + 1];
    char grant[ORVANE_GRANT_KEPT + 1]; /* "" for a token that carries its acl */
    OrvaneTokenVerdict verdict;
};

static int orvane_signed_verify(request_rec *r, const char *text, const char *grant,
                                const char *path, apr_int64_t now)
{
    conn_rec *c = r->connection;
    OrvaneSignedSeen *seen =
        static_cast<OrvaneSignedSeen *>(ap_get_module_config(c->conn_config, &orvane_module));
    const char *g = grant != nullptr ? grant : "";
    if (seen != nullptr && strcmp(seen->text, text) == 0 && strcmp(seen->grant, g) == 0)
        return orvane_token_allows(seen->text, &seen->verdict, grant, path, r->useragent_ip, now);
    OrvaneTokenVerdict verdict;
    const int cause = orvane_token_verify(text, grant, &verdict);
    if (cause >= 0)
        return cause;
    if (strlen(text) <= ORVANE_TOKEN_MAX && strlen(g) <= ORVANE_GRANT_KEPT) {
        if (seen == nullptr) {
            seen = static_cast<OrvaneSignedSeen *>(apr_palloc(c->pool, sizeof(OrvaneSignedSeen)));
            ap_set_module_config(c->conn_config, &orvane_module, seen);
        }
        strcpy(seen->text, text);
        strcpy(seen->grant, g);
        seen->verdict = verdict;
    }
    return orvane_token_allows(text, &verdict, grant, path, r->useragent_ip, now);
}

static authz_status orvane_signed_check(request_rec *r, const char *, const void *)
{
    OrvaneSigned *s = orvane_signed(r, 1);
    const apr_int64_t now = apr_time_sec(r->request_time);
    int cause = ORVANE_REFUSAL_NONE;
    const char *text = nullptr;
    if (s->segment != nullptr)
        cause = orvane_signed_verify(r, s->segment, s->grant, s->path, now);
    else if ((OrvaneToken.cookie != nullptr &&
              (text = orvane_cookie(r, OrvaneToken.cookie)) != nullptr) ||
             (text = orvane_query(r, OrvaneToken.query)) != nullptr)
        cause = orvane_signed_verify(r, text, nullptr, r->uri, now);
    s->refused = cause;
    return cause < 0 ? AUTHZ_GRANTED : AUTHZ_DENIED;
}

static const char *orvane_signed_parse(cmd_parms *cmd, const char *line, const void **)
{
    if (line != nullptr && *line != '\0')
        return apr_psprintf(cmd->pool, "Require orvane-token takes nothing after it, not %s", line);
    return nullptr;
}

static const authz_provider orvane_signed_provider = {
    orvane_signed_check, /* check_authorization */
    orvane_signed_parse, /* parse_require_line */
};

/* A refusal's answer: 403 is the token's only when its check ran and
 * refused; nothing in front may keep it. One line with the cause, counted. */
static void orvane_signed_refused(request_rec *r)
{
    if (r->status != HTTP_FORBIDDEN)
        return;
    OrvaneSigned *s = orvane_signed(r, 0);
    if (s == nullptr || s->refused < 0)
        return;
    apr_table_setn(r->err_headers_out, "Cache-Control", "no-store");
    ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "token refused %s (client %s, %s)",
                  orvane_refusals[s->refused].cause,
                  r->useragent_ip != nullptr ? r->useragent_ip : "-", r->uri);
    orvane_metrics_refusal(s->refused);
    s->refused = -1;
}

void orvane_signed_register(apr_pool_t *pool)
{
    ap_hook_pre_translate_name(orvane_signed_translate, nullptr, nullptr, APR_HOOK_FIRST);
    ap_register_auth_provider(pool, AUTHZ_PROVIDER_GROUP, "orvane-token", AUTHZ_PROVIDER_VERSION,
                              &orvane_signed_provider, AP_AUTH_INTERNAL_PER_CONF);
    ap_hook_insert_error_filter(orvane_signed_refused, nullptr, nullptr, APR_HOOK_MIDDLE);
}
