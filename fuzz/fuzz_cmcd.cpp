// The CMCD reader: whatever the bytes, the same keys whole, byte by byte
// and cut at the offset the first byte picks; the same again when the
// field is percent-encoded as a query carries it; every value reported
// printable and within its bound. Input: the cut's byte, then the field.
#include "orvane_cmcd.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Read {
    int ok;
    OrvaneCmcd cmcd;
};

void read(Read *out, const std::string &field, int encoded, const std::vector<size_t> &cuts)
{
    static OrvaneCmcdParser parser;
    orvane_cmcd_begin(&parser, encoded);
    size_t at = 0;
    for (size_t cut : cuts) {
        orvane_cmcd_feed(&parser, field.data() + at, cut - at);
        at = cut;
    }
    orvane_cmcd_feed(&parser, field.data() + at, field.size() - at);
    memset(&out->cmcd, 0, sizeof out->cmcd);
    out->ok = orvane_cmcd_end(&parser, &out->cmcd);
}

bool same(const Read &a, const Read &b)
{
    if (a.ok != b.ok)
        return false;
    for (int i = 0; i < ORVANE_CMCD_KEYS; i++)
        if (a.cmcd.set[i] != b.cmcd.set[i] ||
            (a.cmcd.set[i] && strcmp(a.cmcd.value[i], b.cmcd.value[i]) != 0))
            return false;
    return true;
}

[[noreturn]] void mismatch(const char *what)
{
    fprintf(stderr, "MISMATCH %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string field(reinterpret_cast<const char *>(data) + 1, size - 1);
    static Read whole, bytes, cut, encoded;
    read(&whole, field, 0, {});
    std::vector<size_t> every;
    for (size_t i = 1; i < field.size(); i++)
        every.push_back(i);
    read(&bytes, field, 0, every);
    if (!same(whole, bytes))
        mismatch("byte by byte");
    if (!field.empty()) {
        read(&cut, field, 0, {data[0] % field.size()});
        if (!same(whole, cut))
            mismatch("cut");
    }
    for (int i = 0; i < ORVANE_CMCD_KEYS; i++) {
        if (!whole.cmcd.set[i])
            continue;
        if (!whole.ok)
            mismatch("keys of a broken field");
        const size_t n = strnlen(whole.cmcd.value[i], ORVANE_CMCD_VALUE_SIZE);
        if (n == ORVANE_CMCD_VALUE_SIZE)
            mismatch("value without its end");
        for (size_t k = 0; k < n; k++)
            if (whole.cmcd.value[i][k] < 0x20 || whole.cmcd.value[i][k] > 0x7e)
                mismatch("value not printable");
    }
    // Every byte percent-encoded reads the same.
    std::string escaped;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : field) {
        escaped += '%';
        escaped += hex[c >> 4];
        escaped += hex[c & 15];
    }
    read(&encoded, escaped, 1, {});
    if (!same(whole, encoded))
        mismatch("percent-encoded");
    return 0;
}
