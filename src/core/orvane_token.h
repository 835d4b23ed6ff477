/* Signed URLs: the directives' record (orvaneTokenKey, orvaneTokenCookie,
 * orvaneTokenQuery, orvaneTokenSkew), the causes a token is refused for,
 * and the check of a token's text. The provider that applies it (Require
 * orvane-token) and the path segment's removal are serve's
 * (orvane_signed.cpp); the counters of refusals are ops'. */
#ifndef ORVANE_TOKEN_H
#define ORVANE_TOKEN_H

#include "orvane.h"

struct evp_md_ctx_st;

/* One key a token may name by its id. */
struct OrvaneTokenKey {
    const char *id;             /* the token's kid */
    const unsigned char *bytes; /* the file's bytes without a final newline */
    size_t length;
    /* SHA-256 with the key's inner and outer pads taken in, made once when
     * the key is read: a check copies them in place of keying an HMAC. */
    evp_md_ctx_st *inner, *outer;
};

/* Written by the directives while the configuration is read. */
struct OrvaneTokenConfig {
    const OrvaneTokenKey *keys; /* orvaneTokenKey: in the order given; null none */
    int key_count;
    const char *cookie; /* orvaneTokenCookie: the cookie's name, null none */
    const char *query;  /* orvaneTokenQuery: the query parameter's name */
    int skew;           /* orvaneTokenSkew: seconds a token is taken past its expiry */
};
extern OrvaneTokenConfig OrvaneToken;
inline constexpr OrvaneTokenConfig orvane_token_defaults = {nullptr, 0, nullptr, "token", 30};

/* Their setters, rows of core's directive table. */
const char *orvane_set_token_key(cmd_parms *cmd, void *, const char *id, const char *file);
const char *orvane_set_token_cookie(cmd_parms *cmd, void *, const char *name);
const char *orvane_set_token_query(cmd_parms *cmd, void *, const char *name);
const char *orvane_set_token_skew(cmd_parms *cmd, void *, const char *seconds);

/* Why a request's token did not grant it; a cause more is a row more. */
enum OrvaneRefusal {
    ORVANE_REFUSAL_NONE,      /* no token in the path, the cookie or the query */
    ORVANE_REFUSAL_MALFORMED, /* not a token's fields, or too long */
    ORVANE_REFUSAL_KEY,       /* its kid names no orvaneTokenKey */
    ORVANE_REFUSAL_SIGNATURE, /* its hmac is not the key's over its text */
    ORVANE_REFUSAL_EXPIRED,   /* past exp and the skew */
    ORVANE_REFUSAL_GRANT,     /* the request's path is outside its acl */
    ORVANE_REFUSAL_ADDRESS,   /* its ip is not the client's */
    ORVANE_REFUSALS,
};
struct OrvaneRefusalRow {
    const char *cause; /* the log line's words */
    const char *label; /* the metric label's value */
    const char *name;  /* in the ?auto names: TokenRefusedExpired */
};
inline constexpr OrvaneRefusalRow orvane_refusals[] = {
    {"no token", "none", "None"},
    {"malformed", "malformed", "Malformed"},
    {"unknown key", "unknown_key", "UnknownKey"},
    {"bad signature", "bad_signature", "BadSignature"},
    {"expired", "expired", "Expired"},
    {"outside its grant", "outside_grant", "OutsideGrant"},
    {"other address", "other_address", "OtherAddress"},
};
static_assert(sizeof orvane_refusals / sizeof orvane_refusals[0] == ORVANE_REFUSALS,
              "one row for each OrvaneRefusal");

/* The longest token text read; a longer one is malformed. */
constexpr size_t ORVANE_TOKEN_MAX = 1024;

/* Checks a token's text for a request of path (decoded, without a token
 * segment) from client (its address as the server gives it) at now, Unix
 * seconds, in two halves, so that a token whose signature was seen right
 * need not be signed again: verify takes what the signature holds (its
 * fields, its key, its hmac) into verdict, whose fields are offsets into
 * text; allows what the request must meet (time, grant, address). grant
 * null: text is the whole token, exp=E~acl=A~kid=K[~ip=I]~hmac=H;
 * otherwise text is a path segment's exp=E~kid=K[~ip=I]~hmac=H and grant
 * the acl its place in the path gives it. Each returns -1 for granted, else
 * the OrvaneRefusal. Neither allocates. */
struct OrvaneTokenVerdict {
    apr_int64_t expiry;
    size_t acl_at, acl_length; /* 0 and 0 for a path segment's */
    size_t ip_at, ip_length;   /* 0 and 0: no address */
};
int orvane_token_verify(const char *text, const char *grant, OrvaneTokenVerdict *verdict);
int orvane_token_allows(const char *text, const OrvaneTokenVerdict *verdict, const char *grant,
                        const char *path, const char *client, apr_int64_t now);

/* Whether a path segment of length bytes has a path token's shape. */
int orvane_token_segment(const char *segment, size_t length);

#endif
