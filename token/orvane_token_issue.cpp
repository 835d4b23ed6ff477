/* orvane-token: prints a token that Require orvane-token grants, signed
 * with a key file's bytes (a final newline not among them), as a site that
 * issues tokens would make it:
 *   exp=E~acl=A~kid=K[~ip=I]~hmac=H          (a cookie's or the query's)
 *   exp=E~kid=K[~ip=I]~hmac=H                (--path: a path segment, for
 *                                             the folder of an acl F/ *)
 * H is the lowercase hexadecimal HMAC-SHA256 of exp=E~acl=A~kid=K[~ip=I]. */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char usage[] =
    "usage: orvane-token --key FILE --kid ID --acl PREFIX --expires SECONDS [--ip ADDR] [--path]\n"
    "  PREFIX: a folder and a star (/live/ then *) or one exact path\n"
    "  --expires: seconds from now\n"
    "  --path: the path segment to put after the folder, in place of the whole token\n";

constexpr size_t ORVANE_KEY_MAX = 4096;
constexpr size_t ORVANE_TEXT_MAX = 1024;

static int orvane_fail(const char *what, const char *detail)
{
    fprintf(stderr, "orvane-token: %s%s%s\n", what, detail != nullptr ? ": " : "",
            detail != nullptr ? detail : "");
    return 2;
}

/* A field's value may hold no '~', which parts the fields. */
static int orvane_plain(const char *value)
{
    return *value != '\0' && strchr(value, '~') == nullptr;
}

int main(int argc, char **argv)
{
    const char *key_file = nullptr, *kid = nullptr, *acl = nullptr, *expires = nullptr,
               *ip = nullptr;
    int path = 0;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        const char **value = strcmp(arg, "--key") == 0       ? &key_file
                             : strcmp(arg, "--kid") == 0     ? &kid
                             : strcmp(arg, "--acl") == 0     ? &acl
                             : strcmp(arg, "--expires") == 0 ? &expires
                             : strcmp(arg, "--ip") == 0      ? &ip
                                                             : nullptr;
        if (strcmp(arg, "--path") == 0) {
            path = 1;
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            fputs(usage, stdout);
            return 0;
        } else if (value == nullptr || i + 1 == argc) {
            fputs(usage, stderr);
            return 2;
        } else {
            *value = argv[++i];
        }
    }
    if (key_file == nullptr || kid == nullptr || acl == nullptr || expires == nullptr) {
        fputs(usage, stderr);
        return 2;
    }
    if (!orvane_plain(kid) || strchr(kid, '=') != nullptr)
        return orvane_fail("no key id", kid);
    if (!orvane_plain(acl) || acl[0] != '/')
        return orvane_fail("no path prefix", acl);
    if (ip != nullptr && !orvane_plain(ip))
        return orvane_fail("no address", ip);
    const size_t acl_length = strlen(acl);
    const int folder = acl_length >= 2 && acl[acl_length - 2] == '/' && acl[acl_length - 1] == '*';
    if (path && !folder)
        return orvane_fail("--path needs a folder's prefix, ending in a slash and a star", acl);
    char *end = nullptr;
    errno = 0;
    const long long seconds = strtoll(expires, &end, 10);
    if (end == expires || *end != '\0' || errno != 0 || seconds < 0 || seconds > 100LL * 365 * 86400)
        return orvane_fail("--expires takes a number of seconds", expires);

    FILE *f = fopen(key_file, "rb");
    if (f == nullptr)
        return orvane_fail("cannot read the key file", strerror(errno));
    unsigned char key[ORVANE_KEY_MAX + 1];
    size_t key_length = fread(key, 1, sizeof key, f);
    const int failed = ferror(f);
    fclose(f);
    if (failed)
        return orvane_fail("cannot read the key file", key_file);
    if (key_length > ORVANE_KEY_MAX)
        return orvane_fail("the key file is too long", key_file);
    if (key_length > 0 && key[key_length - 1] == '\n')
        key_length--;
    if (key_length > 0 && key[key_length - 1] == '\r')
        key_length--;
    if (key_length == 0)
        return orvane_fail("the key file is empty", key_file);

    const long long expiry = static_cast<long long>(time(nullptr)) + seconds;
    char text[ORVANE_TEXT_MAX];
    int n = snprintf(text, sizeof text, "exp=%lld~acl=%s~kid=%s%s%s", expiry, acl, kid,
                     ip != nullptr ? "~ip=" : "", ip != nullptr ? ip : "");
    if (n < 0 || static_cast<size_t>(n) >= sizeof text)
        return orvane_fail("the token would be too long", nullptr);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_length = 0;
    if (HMAC(EVP_sha256(), key, static_cast<int>(key_length),
             reinterpret_cast<const unsigned char *>(text), static_cast<size_t>(n), mac,
             &mac_length) == nullptr)
        return orvane_fail("HMAC failed", nullptr);
    OPENSSL_cleanse(key, sizeof key);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < mac_length; i++)
        snprintf(hex + 2 * i, 3, "%02x", mac[i]);
    if (path)
        printf("exp=%lld~kid=%s%s%s~hmac=%s\n", expiry, kid, ip != nullptr ? "~ip=" : "",
               ip != nullptr ? ip : "", hex);
    else
        printf("%s~hmac=%s\n", text, hex);
    return 0;
}
