/* Signed URLs' configuration and check (orvane_token.h): the keys read from
 * their files at start-up, the carriers' names, the skew, and the one
 * function that says whether a token's text grants a path. The HMAC is
 * SHA-256 over the text before "~hmac=", compared in constant time. */
#include "orvane_token.h"
#include "orvane_text.h"

#include "apr_strings.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <limits.h>
#include <string.h>

APLOG_USE_MODULE(orvane);

OrvaneTokenConfig OrvaneToken = orvane_token_defaults;

/* As core's record: back to the defaults when the pool the texts and keys
 * live in goes (a restart re-reads the files). The key bytes are wiped. */
static apr_pool_t *orvane_token_pool;

static apr_status_t orvane_token_cleanup(void *)
{
    for (int i = 0; i < OrvaneToken.key_count; i++) {
        OPENSSL_cleanse(const_cast<unsigned char *>(OrvaneToken.keys[i].bytes),
                        OrvaneToken.keys[i].length);
        EVP_MD_CTX_free(OrvaneToken.keys[i].inner);
        EVP_MD_CTX_free(OrvaneToken.keys[i].outer);
    }
    OrvaneToken = orvane_token_defaults;
    orvane_token_pool = nullptr;
    return APR_SUCCESS;
}

static void orvane_token_watch(cmd_parms *cmd)
{
    if (orvane_token_pool != cmd->pool) {
        orvane_token_pool = cmd->pool;
        apr_pool_cleanup_register(cmd->pool, nullptr, orvane_token_cleanup, apr_pool_cleanup_null);
    }
}

/* The longest key file read. */
constexpr apr_size_t ORVANE_KEY_MAX = 4096;
constexpr size_t ORVANE_SHA256_BLOCK = 64;
constexpr size_t ORVANE_SHA256_SIZE = 32;

/* SHA-256 fetched once: an implicit fetch on every check takes the
 * provider store's lock, which every worker thread would share. */
static EVP_MD *orvane_sha256;

/* HMAC's two pads (RFC 2104) of a key, each taken into a SHA-256 of its
 * own: 0 when the library fails. */
static int orvane_key_pads(OrvaneTokenKey *key)
{
    if (orvane_sha256 == nullptr)
        orvane_sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (orvane_sha256 == nullptr)
        return 0;
    unsigned char block[ORVANE_SHA256_BLOCK] = {};
    unsigned int length = 0;
    if (key->length > ORVANE_SHA256_BLOCK) {
        if (!EVP_Digest(key->bytes, key->length, block, &length, orvane_sha256, nullptr))
            return 0;
    } else {
        memcpy(block, key->bytes, key->length);
    }
    key->inner = EVP_MD_CTX_new();
    key->outer = EVP_MD_CTX_new();
    unsigned char pad[ORVANE_SHA256_BLOCK];
    int ok = key->inner != nullptr && key->outer != nullptr;
    for (size_t i = 0; i < ORVANE_SHA256_BLOCK; i++)
        pad[i] = block[i] ^ 0x36;
    ok = ok && EVP_DigestInit_ex(key->inner, orvane_sha256, nullptr) &&
         EVP_DigestUpdate(key->inner, pad, sizeof pad);
    for (size_t i = 0; i < ORVANE_SHA256_BLOCK; i++)
        pad[i] = block[i] ^ 0x5c;
    ok = ok && EVP_DigestInit_ex(key->outer, orvane_sha256, nullptr) &&
         EVP_DigestUpdate(key->outer, pad, sizeof pad);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    return ok;
}

/* Each thread keeps one digest context for its checks, freed as it ends. */
struct OrvaneWork {
    EVP_MD_CTX *ctx = nullptr;
    ~OrvaneWork()
    {
        EVP_MD_CTX_free(ctx);
    }
};

/* The HMAC-SHA256 of the pieces with the key, into mac. */
static int orvane_hmac(const OrvaneTokenKey *key, const char *const *pieces, const size_t *lengths,
                       int count, unsigned char mac[ORVANE_SHA256_SIZE])
{
    static thread_local OrvaneWork thread_work;
    if (thread_work.ctx == nullptr && (thread_work.ctx = EVP_MD_CTX_new()) == nullptr)
        return 0;
    EVP_MD_CTX *work = thread_work.ctx;
    unsigned char inner[ORVANE_SHA256_SIZE];
    unsigned int length = 0;
    if (!EVP_MD_CTX_copy_ex(work, key->inner))
        return 0;
    for (int i = 0; i < count; i++)
        if (!EVP_DigestUpdate(work, pieces[i], lengths[i]))
            return 0;
    return EVP_DigestFinal_ex(work, inner, &length) && EVP_MD_CTX_copy_ex(work, key->outer) &&
           EVP_DigestUpdate(work, inner, sizeof inner) && EVP_DigestFinal_ex(work, mac, &length);
}

const char *orvane_set_token_key(cmd_parms *cmd, void *, const char *id, const char *file)
{
    orvane_token_watch(cmd);
    const char *name = cmd->cmd->name;
    if (*id == '\0' || strpbrk(id, "~=") != nullptr)
        return apr_psprintf(cmd->pool, "%s: \"%s\" is no key id (no '~' or '=' in it)", name, id);
    for (int i = 0; i < OrvaneToken.key_count; i++)
        if (strcmp(OrvaneToken.keys[i].id, id) == 0)
            return apr_psprintf(cmd->pool, "%s: key id %s is given twice", name, id);
    const char *path = ap_server_root_relative(cmd->temp_pool, file);
    apr_file_t *f = nullptr;
    apr_status_t rv = path != nullptr ? apr_file_open(&f, path, APR_FOPEN_READ | APR_FOPEN_BINARY,
                                                      APR_OS_DEFAULT, cmd->temp_pool)
                                      : APR_EBADPATH;
    char why[256];
    if (rv != APR_SUCCESS)
        return apr_psprintf(cmd->pool, "%s: cannot read the key file %s: %s", name, file,
                            apr_strerror(rv, why, sizeof why));
    unsigned char *bytes = static_cast<unsigned char *>(apr_palloc(cmd->pool, ORVANE_KEY_MAX + 1));
    apr_size_t length = ORVANE_KEY_MAX + 1;
    rv = apr_file_read_full(f, bytes, length, &length);
    apr_file_close(f);
    if (rv != APR_SUCCESS && rv != APR_EOF)
        return apr_psprintf(cmd->pool, "%s: cannot read the key file %s: %s", name, file,
                            apr_strerror(rv, why, sizeof why));
    if (length > ORVANE_KEY_MAX)
        return apr_psprintf(cmd->pool, "%s: the key file %s is longer than %d bytes", name, file,
                            static_cast<int>(ORVANE_KEY_MAX));
    /* A final newline is the editor's, not the key's. */
    if (length > 0 && bytes[length - 1] == '\n')
        length--;
    if (length > 0 && bytes[length - 1] == '\r')
        length--;
    if (length == 0)
        return apr_psprintf(cmd->pool, "%s: the key file %s is empty", name, file);
    OrvaneTokenKey *keys = static_cast<OrvaneTokenKey *>(
        apr_palloc(cmd->pool, (OrvaneToken.key_count + 1) * sizeof(OrvaneTokenKey)));
    for (int i = 0; i < OrvaneToken.key_count; i++)
        keys[i] = OrvaneToken.keys[i];
    keys[OrvaneToken.key_count] = {apr_pstrdup(cmd->pool, id), bytes, length, nullptr, nullptr};
    OrvaneToken.keys = keys;
    if (!orvane_key_pads(&keys[OrvaneToken.key_count])) {
        EVP_MD_CTX_free(keys[OrvaneToken.key_count].inner);
        EVP_MD_CTX_free(keys[OrvaneToken.key_count].outer);
        return apr_psprintf(cmd->pool, "%s: the library cannot make SHA-256", name);
    }
    OrvaneToken.key_count++;
    return nullptr;
}

/* A name of a cookie or a query parameter: a token of RFC 9110's. */
static int orvane_name_ok(const char *name)
{
    if (*name == '\0')
        return 0;
    for (const char *c = name; *c != '\0'; c++)
        if (*c <= ' ' || *c >= 0x7f || strchr("()<>@,;:\\\"/[]?={}&%+", *c) != nullptr)
            return 0;
    return 1;
}

const char *orvane_set_token_cookie(cmd_parms *cmd, void *, const char *name)
{
    orvane_token_watch(cmd);
    if (!orvane_name_ok(name))
        return apr_psprintf(cmd->pool, "%s: \"%s\" is no cookie name", cmd->cmd->name, name);
    OrvaneToken.cookie = name;
    return nullptr;
}

const char *orvane_set_token_query(cmd_parms *cmd, void *, const char *name)
{
    orvane_token_watch(cmd);
    if (!orvane_name_ok(name))
        return apr_psprintf(cmd->pool, "%s: \"%s\" is no query parameter name", cmd->cmd->name,
                            name);
    OrvaneToken.query = name;
    return nullptr;
}

const char *orvane_set_token_skew(cmd_parms *cmd, void *, const char *seconds)
{
    orvane_token_watch(cmd);
    char *end = nullptr;
    apr_int64_t value = apr_strtoi64(seconds, &end, 10);
    if (end == seconds || *end != '\0' || value < 0 || value > INT_MAX)
        return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes a number of seconds, not ", seconds,
                           nullptr);
    OrvaneToken.skew = static_cast<int>(value);
    return nullptr;
}

/* A token's fields, each pointing into its text. */
struct OrvaneTokenFields {
    const char *exp, *acl, *kid, *ip, *hmac;
    size_t exp_length, acl_length, kid_length, ip_length, hmac_length;
    const char *signed_end; /* where "~hmac=" begins */
};

/* Reads "NAME=value" at *at up to the next '~' or the end: 0 when the name
 * is not there. */
static int orvane_field(const char **at, const char *end, const char *name, const char **value,
                        size_t *length)
{
    const size_t n = strlen(name);
    if (static_cast<size_t>(end - *at) < n + 1 || memcmp(*at, name, n) != 0 || (*at)[n] != '=')
        return 0;
    *value = *at + n + 1;
    const char *stop = static_cast<const char *>(memchr(*value, '~', end - *value));
    if (stop == nullptr)
        stop = end;
    *length = static_cast<size_t>(stop - *value);
    *at = stop < end ? stop + 1 : stop;
    return 1;
}

/* The fields in their one order: exp, acl (only with_acl), kid, ip (may be
 * absent), hmac last. */
static int orvane_fields(const char *text, int with_acl, OrvaneTokenFields *f)
{
    *f = {};
    const size_t length = strlen(text);
    if (length > ORVANE_TOKEN_MAX)
        return 0;
    const char *end = text + length;
    const char *at = text;
    if (!orvane_field(&at, end, "exp", &f->exp, &f->exp_length))
        return 0;
    if (with_acl && !orvane_field(&at, end, "acl", &f->acl, &f->acl_length))
        return 0;
    if (!orvane_field(&at, end, "kid", &f->kid, &f->kid_length))
        return 0;
    orvane_field(&at, end, "ip", &f->ip, &f->ip_length);
    f->signed_end = at - 1;
    if (at == end || !orvane_field(&at, end, "hmac", &f->hmac, &f->hmac_length) || at != end)
        return 0;
    if (f->exp_length == 0 || f->kid_length == 0 || (f->ip != nullptr && f->ip_length == 0) ||
        f->hmac_length != 2 * 32 || (with_acl && f->acl_length == 0))
        return 0;
    for (size_t i = 0; i < f->hmac_length; i++) {
        const char c = f->hmac[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return 0;
    }
    return 1;
}

int orvane_token_segment(const char *segment, size_t length)
{
    static const char hmac[] = "~hmac=";
    if (length < 4 || memcmp(segment, "exp=", 4) != 0)
        return 0;
    for (size_t i = 0; i + sizeof hmac - 1 <= length; i++)
        if (memcmp(segment + i, hmac, sizeof hmac - 1) == 0)
            return 1;
    return 0;
}

/* Whether acl grants path: a folder and then a star ("/x/" and "*") grants
 * the folder /x and all below it, on a folder boundary; anything else that one path. */
static int orvane_grants(const char *acl, size_t length, const char *path)
{
    if (length >= 2 && acl[length - 2] == '/' && acl[length - 1] == '*')
        return strncmp(path, acl, length - 1) == 0;
    return strlen(path) == length && memcmp(path, acl, length) == 0;
}

/* The same address, however each is written. */
static int orvane_same_address(const char *ip, size_t length, const char *client)
{
    char text[64];
    if (client == nullptr || length >= sizeof text)
        return 0;
    memcpy(text, ip, length);
    text[length] = '\0';
    unsigned char a[16], b[16];
    if (inet_pton(AF_INET, text, a) == 1)
        return inet_pton(AF_INET, client, b) == 1 && memcmp(a, b, 4) == 0;
    if (inet_pton(AF_INET6, text, a) == 1)
        return inet_pton(AF_INET6, client, b) == 1 && memcmp(a, b, 16) == 0;
    return 0;
}

int orvane_token_verify(const char *text, const char *grant, OrvaneTokenVerdict *verdict)
{
    OrvaneTokenFields f;
    if (!orvane_fields(text, grant == nullptr, &f))
        return ORVANE_REFUSAL_MALFORMED;
    const char *at = f.exp;
    int64_t expiry = 0;
    if (!orvane_digits(&at, &expiry) || at != f.exp + f.exp_length)
        return ORVANE_REFUSAL_MALFORMED;
    const OrvaneTokenKey *key = nullptr;
    for (int i = 0; i < OrvaneToken.key_count && key == nullptr; i++)
        if (strlen(OrvaneToken.keys[i].id) == f.kid_length &&
            memcmp(OrvaneToken.keys[i].id, f.kid, f.kid_length) == 0)
            key = &OrvaneToken.keys[i];
    if (key == nullptr)
        return ORVANE_REFUSAL_KEY;

    /* The signed text: the token's own before "~hmac=", or for a path
     * segment its fields with the acl its place gives it after exp. */
    unsigned char mac[ORVANE_SHA256_SIZE];
    const unsigned int mac_length = sizeof mac;
    int signed_ok;
    if (grant == nullptr) {
        const char *piece = text;
        const size_t length = static_cast<size_t>(f.signed_end - text);
        signed_ok = orvane_hmac(key, &piece, &length, 1, mac);
    } else {
        const char *exp_end = f.exp + f.exp_length;
        const char *pieces[] = {text, "~acl=", grant, exp_end};
        const size_t lengths[] = {static_cast<size_t>(exp_end - text), 5, strlen(grant),
                                  static_cast<size_t>(f.signed_end - exp_end)};
        signed_ok = orvane_hmac(key, pieces, lengths, 4, mac);
    }
    if (!signed_ok)
        return ORVANE_REFUSAL_SIGNATURE;
    static const char hex[] = "0123456789abcdef";
    char expected[2 * ORVANE_SHA256_SIZE];
    for (unsigned int i = 0; i < mac_length; i++) {
        expected[2 * i] = hex[mac[i] >> 4];
        expected[2 * i + 1] = hex[mac[i] & 15];
    }
    if (2 * mac_length != f.hmac_length || CRYPTO_memcmp(expected, f.hmac, f.hmac_length) != 0)
        return ORVANE_REFUSAL_SIGNATURE;
    verdict->expiry = expiry;
    verdict->acl_at = f.acl != nullptr ? static_cast<size_t>(f.acl - text) : 0;
    verdict->acl_length = f.acl_length;
    verdict->ip_at = f.ip != nullptr ? static_cast<size_t>(f.ip - text) : 0;
    verdict->ip_length = f.ip != nullptr ? f.ip_length : 0;
    return -1;
}

int orvane_token_allows(const char *text, const OrvaneTokenVerdict *verdict, const char *grant,
                        const char *path, const char *client, apr_int64_t now)
{
    if (verdict->expiry < now - OrvaneToken.skew)
        return ORVANE_REFUSAL_EXPIRED;
    if (grant == nullptr ? !orvane_grants(text + verdict->acl_at, verdict->acl_length, path)
                         : !orvane_grants(grant, strlen(grant), path))
        return ORVANE_REFUSAL_GRANT;
    if (verdict->ip_length > 0 &&
        !orvane_same_address(text + verdict->ip_at, verdict->ip_length, client))
        return ORVANE_REFUSAL_ADDRESS;
    return -1;
}
