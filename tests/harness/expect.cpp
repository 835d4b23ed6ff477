// Test data and checks that several test programs use.
#include "expect.h"

namespace orv::expect {

namespace {

// The largest chunk the module frames.
constexpr size_t kMaxChunk = 512000;

}  // namespace

std::string object_bytes(size_t n, uint32_t seed)
{
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

::testing::AssertionResult same(const std::string &seen, const std::string &expected)
{
    if (seen == expected)
        return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < seen.size() && at < expected.size() && seen[at] == expected[at])
        ++at;
    auto failure = ::testing::AssertionFailure();
    failure << "got " << seen.size() << " bytes, expected " << expected.size()
            << ", first difference at byte " << at;
    if (seen.size() < 200 && expected.size() < 200)
        failure << ": got \"" << seen << "\", expected \"" << expected << "\"";
    return failure;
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
    for (size_t size : res.chunk_sizes)
        if (size == 0 || size > kMaxChunk)
            return ::testing::AssertionFailure() << "chunk of " << size << " bytes";
    return same(res.body, body);
}

}  // namespace orv::expect
