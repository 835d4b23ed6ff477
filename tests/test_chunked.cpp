// Chunked origin bodies through the real server: decoded into the mirror,
// framed anew for the client, and refused whole when the stream is cut or
// broken.
#include "harness.h"
#include "expect.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orv::Edge;
using orv::Origin;
using orv::Response;
using orv::expect::chunks;
using orv::expect::object_bytes;
using orv::expect::same;

const char kChunkedHead[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// orv::expect::whole, and the body ends with the bare final chunk.
::testing::AssertionResult whole(const Response &res, const std::string &body)
{
    ::testing::AssertionResult result = orv::expect::whole(res, body);
    if (!result)
        return result;
    const std::string end = body.empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
    if (res.raw_body.size() < end.size() ||
        res.raw_body.compare(res.raw_body.size() - end.size(), end.size(), end) != 0)
        return ::testing::AssertionFailure() << "the body does not end with the bare final chunk";
    return result;
}

Origin::Reply chunked(const std::string &framed)
{
    return Origin::Reply(kChunkedHead + framed);
}

std::string repeat(const std::string &text, int times)
{
    std::string all;
    for (int i = 0; i < times; i++)
        all += text;
    return all;
}

// The longest chunk-size line and trailer section the module reads, CRs
// and LFs included, are 65536 bytes.
const std::string kExtensionFill(65536 - 5, 'e'); // "1A;", this, CR LF
std::string trailer_of(size_t size)
{
    const std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    std::string trailer = repeat(line, static_cast<int>((size - 2) / line.size()));
    const size_t rest = size - 2 - trailer.size();
    return trailer + "X: " + std::string(rest - 5, 'q') + "\r\n\r\n";
}

// ---------------------------------------------------------------------------

TEST(Chunked, LenientFramingDecodesToTheBody)
{
    const std::string alpha = "abcdefghijklmnopqrstuvwxyz";
    const std::string b255 = object_bytes(255, 1);
    // A hundred chunks of 1 to 100 bytes.
    const std::string many = object_bytes(5050, 2);
    std::vector<size_t> sizes;
    for (size_t size = 1; size <= 100; ++size)
        sizes.push_back(size);
    const std::string many_framed = chunks(many, sizes) + "0\r\n\r\n";

    struct Row {
        const char *name;
        Origin::Reply reply;
        std::string body;
    } rows[] = {
        {"no data at all", chunked("0\r\n\r\n"), ""},
        {"extension", chunked("1A;name=value\r\n" + alpha + "\r\n0\r\n\r\n"), alpha},
        {"quoted extensions with blanks",
         chunked("1a ; q=\"x;y z\" ; flag\r\n" + alpha + "\r\n0\r\n\r\n"), alpha},
        {"blank between digits", chunked("1 a\r\n" + alpha + "\r\n0\r\n\r\n"), alpha},
        {"tabs, blanks and CRs in the size line",
         chunked(" \t1\r\rA\t \r\n" + alpha + "\r\n0\r\n\r\n"), alpha},
        {"upper-case digits", chunked("FF\r\n" + b255 + "\r\n0\r\n\r\n"), b255},
        {"lower-case digits", chunked("ff\r\n" + b255 + "\r\n0\r\n\r\n"), b255},
        {"leading zeros", chunked("000001a\r\n" + alpha + "\r\n0\r\n\r\n"), alpha},
        {"LF alone everywhere", chunked("5\nhello\n6\n world\n0\n\n"), "hello world"},
        {"several CRs before LF after data", chunked("5\r\nhello\r\r\r\n6\r\n world\r\n0\r\n\r\n"),
         "hello world"},
        {"trailer fields dropped",
         chunked("5\r\nhello\r\n0\r\nExpires: never\r\nX-Check: 1\r\n\r\n"), "hello"},
        {"extension on the last chunk", chunked("5\r\nhello\r\n0;end=1\r\n\r\n"), "hello"},
        {"stream ends after the last chunk", chunked("5\r\nhello\r\n0\r\n"), "hello"},
        {"extension filling the 64 KiB size line",
         chunked("1A;" + kExtensionFill + "\r\n" + alpha + "\r\n0\r\n\r\n"), alpha},
        {"trailer section of 64 KiB", chunked("5\r\nhello\r\n0\r\n" + trailer_of(65536)), "hello"},
        {"100 trailer fields", chunked("5\r\nhello\r\n0\r\n" + repeat("X: y\r\n", 100) + "\r\n"),
         "hello"},
        {"data that looks like framing", chunked("c\r\n0\r\n\r\nabcdefg\r\n0\r\n\r\n"),
         "0\r\n\r\nabcdefg"},
        {"a hundred chunks of binary data", chunked(many_framed), many},
        {"framing split across sends",
         Origin::Reply()
             .send(kChunkedHead + std::string("1"))
             .pause(50)
             .send("a\r\n" + alpha.substr(0, 10))
             .pause(50)
             .send(alpha.substr(10) + "\r")
             .pause(50)
             .send("\n0\r\n")
             .pause(50)
             .send("\r\n"),
         alpha},
        {"Chunked in capitals wins over Content-Length",
         Origin::Reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
                       "5\r\nhello\r\n0\r\n\r\n"),
         "hello"},
    };
    Edge e;
    ASSERT_TRUE(e.up);
    size_t n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "live/good" + std::to_string(n++) + ".ts";
        e.origin.queue(row.reply);
        Response res = e.get("/" + name);
        EXPECT_TRUE(whole(res, row.body));
        EXPECT_TRUE(same(e.apache.read_file(name), row.body));
    }
    EXPECT_EQ(e.origin.request_count(), n);
}

TEST(Chunked, CutOrBrokenStreamLeavesNoMirrorAndNoFinalChunk)
{
    struct Row {
        const char *name;
        std::string framed; // what follows the origin's head; then the origin closes
        std::string sent;   // body the client got first; none means a 404
        std::string line;
    } rows[] = {
        {"stream ends where a size line should begin", "5\r\nhello\r\n", "hello",
         "unexpected EOF in source stream"},
        {"stream ends right after the head", "", "", "unexpected EOF in source stream"},
        {"stream ends inside a size line", "5\r\nhello\r\n1", "hello",
         "unexpected EOF in source stream"},
        {"stream ends inside a size line that starts with zeros", "5\r\nhello\r\n00", "hello",
         "unexpected EOF in source stream"},
        {"stream ends after the digit of the last chunk", "5\r\nhello\r\n0", "hello",
         "unexpected EOF in source stream"},
        {"stream ends inside the last chunk's extension", "5\r\nhello\r\n0;end\r", "hello",
         "unexpected EOF in source stream"},
        {"stream ends after a lone 0", "0", "", "unexpected EOF in source stream"},
        {"stream ends inside data", "a\r\nhello", "hello", "unexpected EOF in source stream"},
        {"size INT_MAX, data never comes", "7fffffff\r\nabc", "abc",
         "unexpected EOF in source stream"},
        {"empty size line", "5\r\nhello\r\n\r\n5\r\nworld\r\n0\r\n\r\n", "hello",
         "invalid chunk size in source stream"},
        {"x after the digit 0", "5\r\nhello\r\n0x5\r\nworld\r\n0\r\n\r\n", "hello",
         "invalid chunk size in source stream"},
        {"x after the digit 0 in the first size line", "0x5\r\nhello\r\n0\r\n\r\n", "",
         "invalid chunk size in source stream"},
        {"NUL in a size line", "5\r\nhello\r\n" + std::string(1, '\0') + "5\r\nworld\r\n0\r\n\r\n",
         "hello", "invalid chunk size in source stream"},
        {"extension without digits", "5\r\nhello\r\n;ext\r\n\r\n", "hello",
         "invalid chunk size in source stream"},
        {"size above INT_MAX", "80000000\r\nabc", "", "invalid chunk size in source stream"},
        {"size that wraps in 32 bits", "100000005\r\nhello\r\n0\r\n\r\n", "",
         "invalid chunk size in source stream"},
        {"no LF after data", "5\r\nhelloX\r\n0\r\n\r\n", "hello", "expected EOL in source stream"},
        {"CR then another byte after data", "5\r\nhello\r\rX\n0\r\n\r\n", "hello",
         "expected EOL in source stream"},
        {"stream ends right after data", "5\r\nhello", "hello", "expected EOL in source stream"},
        // Framing without an end, for as long as the origin sends (here a
        // megabyte, then the close or the proper end).
        {"endless chunk extension", "5\r\nhello\r\n3;" + std::string(1000000, 'e'), "hello",
         "expected chunk-size line of at most 65536 bytes"},
        {"chunk extension over 64 KiB, then the chunk",
         "5\r\nhello\r\n1A;" + kExtensionFill + "e\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
         "hello", "expected chunk-size line of at most 65536 bytes"},
        {"endless CRs after data", "5\r\nhello" + std::string(1000000, '\r') + "\n0\r\n\r\n",
         "hello", "expected EOL in source stream"},
        {"endless trailer",
         "5\r\nhello\r\n0\r\n" + repeat("X-Pad: " + std::string(1000, 'p') + "\r\n", 1000), "hello",
         "expected trailer section of at most 65536 bytes"},
        {"endless trailer line", "5\r\nhello\r\n0\r\nX: " + std::string(1000000, 't'), "hello",
         "expected trailer section of at most 65536 bytes"},
        {"trailer section over 64 KiB",
         "5\r\nhello\r\n0\r\n" + trailer_of(65536).insert(0, "Y: 1\r\n"), "hello",
         "expected trailer section of at most 65536 bytes"},
        {"101 trailer fields", "5\r\nhello\r\n0\r\n" + repeat("X: y\r\n", 101) + "\r\n", "hello",
         "expected at most 100 trailer fields"},
    };
    Edge e("orvaneDebug 2\n");
    ASSERT_TRUE(e.up);
    size_t n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "/live/bad" + std::to_string(n++) + ".ts";
        const size_t before = e.lines(row.line);
        e.origin.queue(chunked(row.framed));

        Response res = e.get(name);
        if (row.sent.empty()) {
            EXPECT_EQ(res.status, 404);
        } else {
            EXPECT_EQ(res.status, 200);
            EXPECT_TRUE(res.chunked && res.framing_ok);
            EXPECT_FALSE(res.final_chunk) << "an incomplete object was ended as complete";
            EXPECT_TRUE(same(res.body, row.sent));
        }
        EXPECT_EQ(e.lines(row.line), before + 1);
        EXPECT_EQ(e.lines("Received Response  500"), n);
        EXPECT_EQ(e.lines("127.0.0.1 " + name), 1u);
        EXPECT_TRUE(e.absent(name.substr(1)));
    }
    EXPECT_EQ(e.origin.request_count(), n);
}

TEST(Chunked, MegabyteChunkArrivingInSeveralFillsReachesTheClientWhole)
{
    Edge e;
    ASSERT_TRUE(e.up);
    const std::string data = object_bytes(1000000, 3);
    e.origin.set_default(Origin::Reply()
                             .send(kChunkedHead + std::string("f4240\r\n") + data.substr(0, 300000))
                             .pause(200)
                             .send(data.substr(300000, 400000))
                             .pause(200)
                             .send(data.substr(700000) + "\r\n0\r\n\r\n"));

    Response res = e.get("/live/big.ts");
    EXPECT_TRUE(whole(res, data));
    EXPECT_GE(res.chunk_sizes.size(), 2u);
    EXPECT_TRUE(same(e.apache.read_file("live/big.ts"), data));
    EXPECT_FALSE(e.apache.file_exists("live/big.ts.orvane-fill"));
}

} // namespace
