// Test data and checks that several test programs use.
#ifndef ORVANE_TEST_EXPECT_H
#define ORVANE_TEST_EXPECT_H

#include "harness.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

// In a namespace of their own, which calls with harness types as arguments
// do not search: a test program may have a stricter check of the same name.
namespace orv::expect {

// n bytes of every value, NUL, CR, LF and 0xFF included; the same seed gives
// the same bytes.
std::string object_bytes(size_t n, uint32_t seed);

// Compares large bodies without printing them.
::testing::AssertionResult same(const std::string &seen, const std::string &expected);

// A 200 whose module-framed body is complete and holds exactly body: chunked,
// well framed, with the final chunk, every data chunk of 1 to 512000 bytes.
::testing::AssertionResult whole(const Response &res, const std::string &body);

}  // namespace orv::expect

#endif
