// The byte-level parsers of the origin client over a real socket: the line
// reader, the response head with the relay it picks, and the chunked
// decoder, with the end each returns and the number its trace shows. Every
// case runs whole, byte by byte, and cut once at every offset, since a
// buffered reader fails at its refills.
#include "seam.h"
#include "answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using orv::answers::Answer;
using orv::answers::bodies;
using orv::answers::cut;
using orv::answers::eof;
using orv::answers::heads;
using orv::answers::invalid;
using orv::answers::ok;
using orv::answers::status;
using orv::answers::te;
using orv::answers::whole;

struct Feed {
    std::string name;
    std::vector<size_t> cuts;
};

std::vector<Feed> feeds(size_t n)
{
    std::vector<Feed> all{{"whole", {}}};
    if (n > 1) {
        Feed bytes{"byte by byte", {}};
        for (size_t i = 1; i < n; i++)
            bytes.cuts.push_back(i);
        all.push_back(bytes);
    }
    for (size_t i = 1; i < n; i++)
        all.push_back({"cut at " + std::to_string(i), {i}});
    return all;
}

// For inputs past a bound, where a cut at every offset would take minutes:
// whole, byte by byte, and cut at every offset within 64 bytes of a mark
// (where the reader stops) and at every 1000th; byte by byte only up to
// 200000 bytes, past which an answer would take minutes that way.
std::vector<Feed> feeds_near(size_t n, const std::vector<size_t> &marks)
{
    std::vector<Feed> ways;
    for (Feed &feed : feeds(n)) {
        if (feed.cuts.size() > 1 && n > 200000)
            continue;
        const size_t at = feed.cuts.size() == 1 ? feed.cuts[0] : 0;
        bool near = feed.cuts.size() != 1 || at % 1000 == 0;
        for (size_t mark : marks)
            near = near || (at + 64 > mark && at < mark + 64);
        if (near)
            ways.push_back(std::move(feed));
    }
    return ways;
}

// Each case stops at its first failing feed, and the next case still runs.
int failures()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

template <typename Case, typename Run>
void for_every_feed(const Case &c, Run run, const std::vector<Feed> &ways)
{
    for (const Feed &feed : ways) {
        SCOPED_TRACE("case at line " + std::to_string(c.line) + " of its table, " + feed.name);
        const int before = failures();
        run(c, feed.cuts);
        if (failures() > before)
            break;
    }
}

template <typename Case, typename Run>
void for_every_feed(const Case &c, Run run)
{
    for_every_feed(c, run, feeds(c.input.size()));
}

// ---------------------------------------------------------------- reader

// One call of orvane_head_line: its result and, for a line, the text it
// stored.
struct Got {
    int result;
    std::string text;
};

struct LineCase {
    int line;
    std::string input;
    int size;
    std::vector<Got> calls;
    apr_size_t left = ORVANE_HEAD_SIZE; // the bytes the head may still take
};

const std::string long16k(15998, 'x');

const LineCase line_cases[] = {
    {__LINE__, "HTTP/1.1 200 OK\r\n", 16000, {{15, "HTTP/1.1 200 OK"}, {0, ""}}},
    {__LINE__, "a\rb\r\n", 16000, {{2, "ab"}, {0, ""}}},
    {__LINE__, "one\r\ntwo\nthree\r\n\r\nfour", 16000,
     {{3, "one"}, {3, "two"}, {5, "three"}, {0, ""}, {4, "four"}, {0, ""}}},
    // A zero byte is no line, and is consumed; the next line follows it.
    {__LINE__, "ab\0cd\n"s, 16000, {{ORVANE_LINE_NUL, ""}, {2, "cd"}, {0, ""}}},
    {__LINE__, "ab\0\0cd"s, 16000,
     {{ORVANE_LINE_NUL, ""}, {ORVANE_LINE_NUL, ""}, {2, "cd"}, {0, ""}}},
    // 0xFF is data, not the end of the stream.
    {__LINE__, "\xff\xff\n\xff", 16000, {{2, "\xff\xff"}, {1, "\xff"}, {0, ""}}},
    // The end of the stream ends a line; afterwards every call gives 0.
    {__LINE__, "abc", 16000, {{3, "abc"}, {0, ""}, {0, ""}}},
    // Buffer size minus 2 fits; one byte more does not: it is consumed, and
    // the rest of that line stays in the stream. CRs do not count.
    {__LINE__, "123456\n", 8, {{6, "123456"}, {0, ""}}},
    {__LINE__, "1\r2\r\r3456\r\n", 8, {{6, "123456"}, {0, ""}}},
    {__LINE__, "1234567\n", 8, {{ORVANE_LINE_LONG, ""}, {0, ""}, {0, ""}}},
    {__LINE__, "12345678\nnext\n", 8, {{ORVANE_LINE_LONG, ""}, {1, "8"}, {4, "next"}, {0, ""}}},
    {__LINE__, long16k + "\r\n", 16000, {{15998, long16k}, {0, ""}}},
    {__LINE__, "y" + long16k + "\r\nz", 16000,
     {{ORVANE_LINE_LONG, ""}, {0, ""}, {1, "z"}, {0, ""}}},
    // The head's bound counts every byte, CRs and LFs too, across lines.
    {__LINE__, "ab\r\ncd\r\n", 16000, {{2, "ab"}, {2, "cd"}, {ORVANE_HEAD_LONG, ""}}, 8},
    {__LINE__, "ab\r\ncde\r\n", 16000, {{2, "ab"}, {ORVANE_HEAD_LONG, ""}}, 8},
};

void run_lines(const LineCase &c, const std::vector<size_t> &cuts)
{
    seam::Fetch fetch(c.input, cuts);
    std::vector<char> line(c.size, '#');
    apr_size_t left = c.left;
    for (const Got &want : c.calls) {
        int n = orvane_head_line(fetch.ctx(), line.data(), c.size, &left);
        ASSERT_EQ(n, want.result);
        if (n >= 0) {
            ASSERT_EQ(std::string(line.data(), n), want.text);
            ASSERT_EQ(line[n], '\0');
        }
    }
    if (left == 0)
        return;
    // Nothing left over, and each try after the end reads again.
    ASSERT_EQ(orvane_getbyte(fetch.ctx()), -1);
    ASSERT_EQ(orvane_getbyte(fetch.ctx()), -1);
}

TEST(LineReader, Lines)
{
    for (const LineCase &c : line_cases)
        for_every_feed(c, run_lines);
}

TEST(LineReader, BytesAreUnsignedAndOnlyTheEndIsMinusOne)
{
    const std::string input = "\xff\x00\x01\x80"s;
    for (const Feed &feed : feeds(input.size())) {
        SCOPED_TRACE(feed.name);
        seam::Fetch fetch(input, feed.cuts);
        std::vector<int> got;
        for (int i = 0; i < 6; i++)
            got.push_back(orvane_getbyte(fetch.ctx()));
        EXPECT_EQ(got, (std::vector<int>{255, 0, 1, 128, -1, -1}));
    }
}

// --------------------------------------------------------- response head

void run_head(const Answer &c, const std::vector<size_t> &cuts)
{
    seam::reset();
    Orvane.debug = c.debug;
    seam::Fetch fetch(c.input, cuts);
    const OrvaneOriginEnd end = orvane_response(fetch.ctx());
    ASSERT_EQ(end, c.end);
    ASSERT_EQ(orvane_end_detail(fetch.ctx(), end), c.detail);
    ASSERT_EQ(seam::log(), c.log);
    ASSERT_EQ(fetch.file(), c.file);
}

TEST(HeadParser, ResultLogAndRelay)
{
    for (const Answer &c : heads)
        if (c.mark == 0 && !c.reset)
            for_every_feed(c, run_head);
}

// Cut at every offset, the heads past the size bound would take minutes:
// they are cut at every offset near the bound, where the reader stops, and
// every 1000th.
TEST(HeadParser, SizeBound)
{
    for (const Answer &c : heads)
        if (c.mark != 0)
            for_every_feed(c, run_head, feeds_near(c.input.size(), {c.mark}));
}

// What a fill or a pass-through sets up besides the answer: a range asked,
// a sink in place of the fill file that the client does not take, or a fill
// file on a full disk.
enum class Setup { none, range, sink, full };

struct SetupCase {
    int line;
    std::string input;
    Setup setup;
    OrvaneOriginEnd end;
    int detail;
    std::vector<std::string> log;
    std::string file;
};

const std::string partial = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/10\r\n";
const std::string range_body = "expected a body as long as its content-range";

const SetupCase setup_cases[] = {
    // A range fill takes a 206 that covers the range, or a 200 with the
    // whole object; a 206 asked for nothing is a status like any other.
    {__LINE__, partial + "Content-Length: 5\r\n\r\nhello", Setup::range, whole, 0, {}, "hello"},
    {__LINE__, partial + te + "\r\n5\r\nhello\r\n0\r\n\r\n", Setup::range, whole, 0, {}, "hello"},
    {__LINE__, ok + "Content-Length: 3\r\n\r\nabc", Setup::range, whole, 0, {}, "abc"},
    {__LINE__, partial + "Content-Length: 5\r\n\r\nhello", Setup::none, status, 206,
     {"expected origin server 200"}, ""},
    {__LINE__, "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\nhello", Setup::range,
     invalid, 400, {"expected content-range with 206"}, ""},
    {__LINE__, partial + "Content-Length: 4\r\n\r\nhell", Setup::range, invalid, 400,
     {"expected a content-length as long as its content-range"}, ""},
    // A chunked body longer or shorter than its Content-Range is cut, and
    // its trace shows 400 as a short Content-Length body's does.
    {__LINE__, partial + te + "\r\n6\r\nhello!\r\n0\r\n\r\n", Setup::range, cut, 400,
     {range_body}, ""},
    {__LINE__, partial + te + "\r\n3\r\nhel\r\n2\r\nlo\r\n1\r\n!\r\n0\r\n\r\n", Setup::range, cut,
     400, {range_body}, "hello"},
    {__LINE__, partial + te + "\r\n3\r\nhel\r\n0\r\n\r\n", Setup::range, cut, 400, {range_body},
     "hel"},
    // A write refused, by the client through the sink or by the disk, cuts
    // the body either way, and its trace shows 500.
    {__LINE__, ok + "Content-Length: 5\r\n\r\nhello", Setup::sink, cut, 500, {}, ""},
    {__LINE__, ok + te + "\r\n5\r\nhello\r\n0\r\n\r\n", Setup::sink, cut, 500, {}, ""},
    {__LINE__, ok + "Content-Length: 5\r\n\r\nhello", Setup::full, cut, 500, {}, ""},
    {__LINE__, ok + te + "\r\n5\r\nhello\r\n0\r\n\r\n", Setup::full, cut, 500, {}, ""},
    // An empty body asks neither.
    {__LINE__, ok + "Content-Length: 0\r\n\r\n", Setup::sink, whole, 0, {}, ""},
    {__LINE__, ok + "Content-Length: 0\r\n\r\n", Setup::full, whole, 0, {}, ""},
};

int refusing_sink(FetchContext *, const char *, apr_size_t)
{
    return -1;
}

void run_setup(const SetupCase &c, const std::vector<size_t> &cuts)
{
    seam::reset();
    seam::Fetch fetch(c.input, cuts);
    FetchContext *ctx = fetch.ctx();
    apr_file_t *kept = ctx->cache_file;
    if (c.setup == Setup::range)
        ctx->range = "bytes=0-4";
    if (c.setup == Setup::sink)
        ctx->sink = refusing_sink;
    if (c.setup == Setup::full) {
        ASSERT_EQ(apr_file_open(&ctx->cache_file, "/dev/full", APR_FOPEN_WRITE, APR_OS_DEFAULT,
                                ctx->pool),
                  APR_SUCCESS);
    }
    const OrvaneOriginEnd end = orvane_response(ctx);
    ctx->cache_file = kept;
    ASSERT_EQ(end, c.end);
    ASSERT_EQ(orvane_end_detail(ctx, end), c.detail);
    ASSERT_EQ(seam::log(), c.log);
    ASSERT_EQ(fetch.file(), c.file);
}

TEST(HeadParser, EndsOfRangesSinksAndFullDisks)
{
    for (const SetupCase &c : setup_cases)
        for_every_feed(c, run_setup);
}

// ------------------------------------------------------- chunked decoder

void run_chunked(const std::string &input, const std::vector<size_t> &cuts, int debug,
                 OrvaneOriginEnd want, int detail, const std::vector<std::string> &log,
                 const std::string &file)
{
    seam::reset();
    Orvane.debug = debug;
    seam::Fetch fetch(input, cuts);
    const OrvaneOriginEnd end = orvane_chunked(fetch.ctx());
    ASSERT_EQ(end, want);
    ASSERT_EQ(orvane_end_detail(fetch.ctx(), end), detail);
    ASSERT_EQ(seam::log(), log);
    ASSERT_TRUE(fetch.file() == file) << "file holds " << fetch.file().size() << " bytes, "
                                      << file.size() << " expected";
}

TEST(ChunkDecoder, DecodedBytesResultAndLog)
{
    for (const Answer &c : bodies)
        if (c.mark == 0)
            for_every_feed(c, [](const Answer &c, const std::vector<size_t> &cuts) {
                run_chunked(c.input, cuts, c.debug, c.end, c.detail, c.log, c.file);
            });
}

// A size line, the line end after data and the trailer section each end
// within 65536 bytes: cut near where the decoder stops.
TEST(ChunkDecoder, SizeLineLineEndAndTrailerBounds)
{
    for (const Answer &c : bodies)
        if (c.mark != 0)
            for_every_feed(
                c,
                [](const Answer &c, const std::vector<size_t> &cuts) {
                    run_chunked(c.input, cuts, c.debug, c.end, c.detail, c.log, c.file);
                },
                feeds_near(c.input.size(), {c.mark}));
}

// A chunk larger than the 512000-byte buffer spans several receives.
TEST(ChunkDecoder, MegabyteChunkInSeveralFills)
{
    std::string data(1000000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 7 + i / 251);
    const std::string head = "f4240\r\n";
    const std::string input = head + data + "\r\n0\r\n\r\n";
    const size_t data_end = head.size() + data.size();

    const std::vector<Feed> ways = {
        {"whole", {}},
        {"head apart", {head.size()}},
        {"a buffer-sized fill", {head.size() + 512000}},
        {"cut in the line end", {3, 100000, 600000, data_end + 1}},
        {"every 100000", {100000, 200000, 300000, 400000, 500000, 600000, 700000, 800000, 900000,
                          1000000}},
    };
    for (const Feed &feed : ways) {
        SCOPED_TRACE(feed.name);
        run_chunked(input, feed.cuts, 0, whole, 0, {}, data);
    }
    SCOPED_TRACE("closed inside the data");
    run_chunked(input.substr(0, head.size() + 900000), {head.size() + 450000}, 0, cut, 500, {eof},
                data.substr(0, 900000));
}

} // namespace
