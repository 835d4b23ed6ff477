// Test data and checks that several test programs use.
#include "expect.h"

#include <algorithm>
#include <cstdio>

namespace orv::expect {

namespace {

// The largest chunk the module frames.
constexpr size_t kMaxChunk = 512000;

}  // namespace

std::string object_bytes(size_t n, uint32_t seed)
{
    std::string out(n, '\0');
    // Unsigned arithmetic wraps at 32 bits, so the sequence is the same on every platform. Each
    // byte depends only on the seed and its position: a shorter object is a prefix of a longer one
    // with the same seed.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : out) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat quickly; the lowest
        // one simply alternates. Seed 0 starts with x = 1, and its first byte is 0x3c.
        c = static_cast<char>(x >> 24);
    }
    return out;
}

std::string shown(const std::string &s, size_t at)
{
    std::string out;
    for (size_t i = at; i < s.size() && i < at + 24; i++) {
        // Where char is signed, 0xff would be negative and print as more than two hex digits.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c >= 0x20 && c < 0x7f)
            out += static_cast<char>(c);
        else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

::testing::AssertionResult same(const std::string &seen, const std::string &expected)
{
    if (seen == expected)
        return ::testing::AssertionSuccess();
    // If one string is a prefix of the other, at stops at the shorter length: "abc" against "abcd"
    // differ at byte 3. shown() then gives an empty text for the shorter one.
    size_t at = 0;
    while (at < seen.size() && at < expected.size() && seen[at] == expected[at])
        ++at;
    auto failure = ::testing::AssertionFailure();
    failure << "got " << seen.size() << " bytes, expected " << expected.size()
            << ", first difference at byte " << at;
    if (seen.size() < 200 && expected.size() < 200)
        failure << ": got \"" << seen << "\", expected \"" << expected << "\"";
    else
        failure << ": got \"" << shown(seen, at) << "\", expected \"" << shown(expected, at) << "\"";
    return failure;
}

std::string chunks(const std::string &data, const std::vector<size_t> &sizes)
{
    std::string out;
    size_t at = 0;
    // The sizes must not add up to more than data holds, or a header would announce more bytes
    // than follow it. A size of 0 would write the final chunk early. "abcde" with sizes 3 and 2
    // becomes "3\r\nabc\r\n2\r\nde\r\n".
    for (size_t n : sizes) {
        char header[24];
        snprintf(header, sizeof header, "%zx\r\n", n);
        out += header + data.substr(at, n) + "\r\n";
        at += n;
    }
    return out;
}

std::string framed(const std::string &data)
{
    std::vector<size_t> sizes;
    // 1200000 bytes give chunks of 512000, 512000 and 176000. Empty data gives no sizes, so just
    // the final chunk remains.
    for (size_t at = 0; at < data.size(); at += kMaxChunk)
        sizes.push_back(std::min(kMaxChunk, data.size() - at));
    return chunks(data, sizes) + "0\r\n\r\n";
}

::testing::AssertionResult whole(const Response &res, const std::string &body)
{
    if (!res.ok)
        return ::testing::AssertionFailure() << "no response head";
    if (res.status != 200)
        return ::testing::AssertionFailure() << "status " << res.status;
    if (res.header("Transfer-Encoding") != "chunked")
        return ::testing::AssertionFailure()
               << "Transfer-Encoding \"" << res.header("Transfer-Encoding") << "\"";
    if (!res.framing_ok)
        return ::testing::AssertionFailure() << "malformed chunk framing";
    if (!res.final_chunk)
        return ::testing::AssertionFailure() << "no final chunk";
    // Only the limits are checked here, not where the chunks part; expect_framed() is the check
    // that fixes the boundaries too.
    for (size_t size : res.chunk_sizes)
        if (size == 0 || size > kMaxChunk)
            return ::testing::AssertionFailure() << "chunk of " << size << " bytes";
    return same(res.body, body);
}

void expect_framed(const Response &res, const std::string &data)
{
    // ASSERT_TRUE leaves this function at once, since the other fields mean nothing without a
    // head. The caller's test still goes on.
    ASSERT_TRUE(res.ok) << "no response";
    EXPECT_EQ(res.status, 200);
    // header() returns only the first field of a name, so a repeated Transfer-Encoding shows up in
    // the count alone.
    EXPECT_EQ(res.header_count("Transfer-Encoding"), 1u);
    EXPECT_EQ(res.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(res.has_header("Content-Length"));
    EXPECT_FALSE(res.has_header("Content-Range"));
    EXPECT_FALSE(res.has_header("Content-Encoding"));
    EXPECT_TRUE(same(res.raw_body, framed(data)));
}

::testing::AssertionResult whole_to_the_bare_end(const Response &res, const std::string &body)
{
    ::testing::AssertionResult result = whole(res, body);
    if (!result)
        return result;
    // After data, the CRLF in front belongs to the last data chunk and pins the "0" to the start
    // of its line, so "00" does not pass. An empty body has no chunk before it.
    const std::string end = body.empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
    // The size is tested first because the subtraction would wrap on a shorter body.
    if (res.raw_body.size() < end.size() ||
        res.raw_body.compare(res.raw_body.size() - end.size(), end.size(), end) != 0)
        return ::testing::AssertionFailure() << "the body does not end with the bare final chunk";
    return result;
}

::testing::AssertionResult cut_short(const Response &res, const std::string &prefix)
{
    if (!res.ok)
        return ::testing::AssertionFailure() << "no response head";
    if (res.status != 200)
        return ::testing::AssertionFailure() << "status " << res.status;
    // framing_ok stays true for a body that merely stops, so this rejects malformed framing and
    // not the cut itself.
    if (!res.chunked || !res.framing_ok)
        return ::testing::AssertionFailure() << "not a well-framed chunked body";
    // A final chunk would tell the client that the object is complete.
    if (res.final_chunk)
        return ::testing::AssertionFailure() << "final chunk sent for an incomplete object";
    // The body must equal prefix, not just begin with it.
    return same(res.body, prefix);
}

}  // namespace orv::expect

namespace orv {

void OnMirror::SetUp()
{
    // An empty fs means the document root's own file system, which needs no probe. A skip raised
    // in SetUp() keeps the test body from running.
    if (!GetParam().fs.empty()) {
        std::string why = mirror_fs_unavailable(GetParam().fs);
        if (!why.empty())
            GTEST_SKIP() << "no " << GetParam().fs << " mirror here: " << why;
    }
}

}  // namespace orv
