// Test data and checks that several test programs use.
#ifndef ORVANE_TEST_EXPECT_H
#define ORVANE_TEST_EXPECT_H

#include "harness.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// In a namespace of their own, which calls with harness types as arguments
// do not search: a test program may have a stricter check of the same name.
namespace orv::expect {

// n bytes of every value, NUL, CR, LF and 0xFF included; the same seed gives
// the same bytes.
std::string object_bytes(size_t n, uint32_t seed);

// Up to 24 bytes of s from at, control bytes and CR LF escaped.
std::string shown(const std::string &s, size_t at);

// Compares bodies that run to megabytes: says where they part, not both in full.
::testing::AssertionResult same(const std::string &seen, const std::string &expected);

// data in chunks of the given sizes, as chunked coding frames them, without
// the final chunk.
std::string chunks(const std::string &data, const std::vector<size_t> &sizes);
// The body as the module frames it: one chunk per 512000-byte block, then
// the final chunk.
std::string framed(const std::string &data);

// A 200 whose module-framed body is complete and holds exactly body: chunked,
// well framed, with the final chunk, every data chunk of 1 to 512000 bytes.
::testing::AssertionResult whole(const Response &res, const std::string &body);

// What an HTTP/1.1 client must get for a mirror file: 200, the module's
// framing byte for byte, and nothing that contradicts it.
void expect_framed(const Response &res, const std::string &data);

// whole, and the body ends with the bare final chunk: no extension, no
// trailer.
::testing::AssertionResult whole_to_the_bare_end(const Response &res, const std::string &body);

// A 200 whose well-framed chunked body stops after prefix, without the final
// chunk: a fill that failed once its body had started.
::testing::AssertionResult cut_short(const Response &res, const std::string &prefix);

}  // namespace orv::expect

namespace orv {

// Rows that run on each MPM and mirror file system (mpms_and_mirrors()); a
// row whose file system cannot be made here is skipped, saying why.
class OnMirror : public ::testing::TestWithParam<Mirror> {
protected:
    void SetUp() override;
};

}  // namespace orv

#endif
