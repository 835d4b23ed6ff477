// The byte-level parsers of the origin client over a real socket: the line
// reader, the response head with the relay it picks, and the chunked
// decoder. Every case runs whole, byte by byte, and cut once at every
// offset, since a buffered reader fails at its refills.
#include "seam.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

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
// (where the reader stops) and at every 1000th.
std::vector<Feed> feeds_near(size_t n, const std::vector<size_t> &marks)
{
    std::vector<Feed> ways;
    for (Feed &feed : feeds(n)) {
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
        SCOPED_TRACE("case at line " + std::to_string(c.line) + ", " + feed.name);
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

// One call of orvane_getline: its result and the line it stored. For a
// result of 0 from a line too long for the buffer, text is that line's first
// byte, the only one the caller can see.
struct Got {
    int result;
    std::string text;
};

struct LineCase {
    int line;
    std::string input;
    int size;
    std::vector<Got> calls;
};

const std::string long16k(15998, 'x');

const LineCase line_cases[] = {
    {__LINE__, "HTTP/1.1 200 OK\r\n", 16000, {{15, "HTTP/1.1 200 OK"}, {0, ""}}},
    {__LINE__, "a\rb\r\n", 16000, {{2, "ab"}, {0, ""}}},
    {__LINE__, "one\r\ntwo\nthree\r\n\r\nfour", 16000,
     {{3, "one"}, {3, "two"}, {5, "three"}, {0, ""}, {4, "four"}, {0, ""}}},
    // A zero byte ends the line and is consumed; the next line follows it.
    {__LINE__, "ab\0cd\n"s, 16000, {{2, "ab"}, {2, "cd"}, {0, ""}}},
    {__LINE__, "ab\0\0cd"s, 16000, {{2, "ab"}, {0, ""}, {2, "cd"}, {0, ""}}},
    // 0xFF is data, not the end of the stream.
    {__LINE__, "\xff\xff\n\xff", 16000, {{2, "\xff\xff"}, {1, "\xff"}, {0, ""}}},
    // The end of the stream ends a line; afterwards every call gives 0.
    {__LINE__, "abc", 16000, {{3, "abc"}, {0, ""}, {0, ""}}},
    // Buffer size minus 2 fits; one byte more does not, and the rest of
    // that line stays in the stream. CRs do not count.
    {__LINE__, "123456\n", 8, {{6, "123456"}, {0, ""}}},
    {__LINE__, "1\r2\r\r3456\r\n", 8, {{6, "123456"}, {0, ""}}},
    {__LINE__, "1234567\n", 8, {{0, "1"}, {0, ""}, {0, ""}}},
    {__LINE__, "12345678\nnext\n", 8, {{0, "1"}, {1, "8"}, {4, "next"}, {0, ""}}},
    {__LINE__, long16k + "\r\n", 16000, {{15998, long16k}, {0, ""}}},
    {__LINE__, "y" + long16k + "\r\nz", 16000, {{0, "y"}, {0, ""}, {1, "z"}, {0, ""}}},
};

void run_lines(const LineCase &c, const std::vector<size_t> &cuts)
{
    seam::Fetch fetch(c.input, cuts);
    std::vector<char> line(c.size, '#');
    for (const Got &want : c.calls) {
        int n = orvane_getline(fetch.ctx(), line.data(), c.size);
        ASSERT_EQ(n, want.result);
        if (n > 0) {
            ASSERT_EQ(std::string(line.data(), n), want.text);
            ASSERT_EQ(line[n], '\0');
        } else {
            ASSERT_EQ(line[0], want.text.empty() ? '\0' : want.text[0]);
        }
    }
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

struct HeadCase {
    int line;
    std::string input;
    int debug;
    int result;
    std::vector<std::string> log;
    std::string file;  // what the chosen relay wrote
};

const std::string ok = "HTTP/1.1 200 OK\r\n";
const std::string te = "Transfer-Encoding: chunked\r\n";
const std::string abc_chunked = "3\r\nabc\r\n0\r\n\r\n";
// The longest header line the 16000-byte buffer takes, CR LF not counted.
const std::string field_max = "X-Long: " + std::string(15998 - 8, 'v');

// A head of exactly size bytes, status line to blank line, that frames abc
// by its length; the padding fields fit the line buffer.
std::string head_of(size_t size)
{
    std::string head = ok + "Content-Length: 3\r\n";
    while (head.size() + 2 < size) {
        const size_t rest = size - 2 - head.size();
        const size_t line = rest > 10005 ? 10000 : rest; // the last one 5 bytes at least
        head += "X: " + std::string(line - 5, 'p') + "\r\n";
    }
    return head + "\r\n";
}

std::string repeat(const std::string &text, int times)
{
    std::string all;
    for (int i = 0; i < times; i++)
        all += text;
    return all;
}

// The final head with count field lines, Content-Length among them.
std::string head_with_fields(int count)
{
    return ok + "Content-Length: 3\r\n" + repeat("X: y\r\n", count - 1) + "\r\n";
}

const HeadCase head_cases[] = {
    {__LINE__, ok + "Content-Length: 5\r\n\r\nhelloEXTRA", 0, 0, {}, "hello"},
    {__LINE__, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, 0, {}, "ok"},
    {__LINE__, "HTTP/1.1 200\nContent-Length:2\n\nok", 0, 0, {}, "ok"},
    // Only 200 goes on.
    {__LINE__, "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", 0, 400,
     {"expected origin server 200"}, ""},
    {__LINE__, "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nno", 0, 400,
     {"expected origin server 200"}, ""},
    {__LINE__, "HTTP/1.1\r\nContent-Length: 2\r\n\r\nno", 0, 400, {"expected origin server 200"},
     ""},
    // 2^32 + 200 is not 200, even where int conversion would wrap it.
    {__LINE__, "HTTP/1.1 4294967496 OK\r\nContent-Length: 2\r\n\r\nno", 0, 400,
     {"expected origin server 200"}, ""},
    {__LINE__, "\r\n" + ok + "Content-Length: 2\r\n\r\nno", 0, 400,
     {"expected origin server response line"}, ""},
    {__LINE__, "", 0, 400, {"expected response from server"}, ""},
    // Framing: chunked wins over a length, in any case, with blanks and
    // tabs around the value, but only as the one transfer coding over every
    // Transfer-Encoding field: the module undoes no other.
    {__LINE__, ok + te + "Content-Length: 10\r\n\r\n" + abc_chunked, 0, 0, {}, "abc"},
    {__LINE__, ok + "Content-Length: 10\r\ntransfer-encoding: Chunked\r\n\r\n" + abc_chunked, 0, 0,
     {}, "abc"},
    {__LINE__, ok + "Transfer-Encoding:\tchunked\r\n\r\n" + abc_chunked, 0, 0, {}, "abc"},
    {__LINE__, ok + "Transfer-Encoding: chunked \t \r\nContent-Length: 4\r\n\r\n" + abc_chunked, 0,
     0, {}, "abc"},
    {__LINE__, ok + "Transfer-Encoding: , chunked ,\r\n\r\n" + abc_chunked, 0, 0, {}, "abc"},
    {__LINE__, ok + "Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n" + abc_chunked,
     0, 400, {"expected chunked as the only transfer coding"}, ""},
    {__LINE__, ok + "Transfer-Encoding: gzip\r\n" + te + "\r\n" + abc_chunked, 0, 400,
     {"expected chunked as the only transfer coding"}, ""},
    {__LINE__, ok + te + te + "\r\n" + abc_chunked, 0, 400,
     {"expected chunked as the only transfer coding"}, ""},
    {__LINE__, ok + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 0, 400,
     {"expected chunked as the only transfer coding"}, ""},
    {__LINE__, ok + "Transfer-Encoding: chunked;q=1\r\n\r\n" + abc_chunked, 0, 400,
     {"expected chunked as the only transfer coding"}, ""},
    // Content-Length: 0 frames an empty body, and only a head without any
    // framing field is refused for that; an unusable length is a malformed
    // head unless chunked framing makes it irrelevant.
    {__LINE__, ok + "Content-Length: 0\r\n\r\n", 0, 0, {}, ""},
    {__LINE__, ok + "Content-Length: 0\r\n\r\nEXTRA", 0, 0, {}, ""},
    {__LINE__, ok + "Content-Length: 0\r\nContent-Length: 0, 0\r\n\r\n", 0, 0, {}, ""},
    {__LINE__, ok + "Content-Length: 0\r\nContent-Length: 3\r\n\r\nabc", 0, 400,
     {"expected one content-length value"}, ""},
    {__LINE__, ok + "Content-Length: 0\r\n\r\n", 2, 0,
     {"Origin Server HTTP Response HTTP/1.1 200 OK", "Content-Length 0",
      "Response Content-Length 0", "content_length transfer completed"},
     ""},
    {__LINE__, ok + "Connection: close\r\n\r\nuntil close", 0, 400,
     {"expected content-length or chunked"}, ""},
    {__LINE__, ok + "\r\n", 0, 400, {"expected content-length or chunked"}, ""},
    {__LINE__, ok + "Content-Length: -5\r\n\r\nhello", 0, 400, {"expected valid content-length"},
     ""},
    {__LINE__, ok + "Content-Length: abc\r\n\r\nhello", 0, 400, {"expected valid content-length"},
     ""},
    {__LINE__, ok + "Content-Length:\r\n\r\nhello", 0, 400, {"expected valid content-length"}, ""},
    {__LINE__, ok + "Content-Length: 9223372036854775808\r\n\r\nhello", 0, 400,
     {"expected valid content-length"}, ""},
    {__LINE__, ok + "Content-Length: 3\r\nContent-Length: -1\r\n\r\nabc", 0, 400,
     {"expected valid content-length"}, ""},
    {__LINE__, ok + "Content-Length: abc\r\n" + te + "\r\n" + abc_chunked, 0, 0, {}, "abc"},
    // The largest length is taken; the stream then ends before it (400, no
    // line of its own).
    {__LINE__, ok + "Content-Length: 9223372036854775807\r\n\r\nabc", 0, 400, {}, "abc"},
    {__LINE__, ok + "CONTENT-LENGTH:\t+3xyz\r\n\r\nabcdef", 0, 0, {}, "abc"},
    // Repeats of one length, in one field or several, are that length;
    // different ones, or an unusable one among them, refuse the answer
    // unless chunked framing makes them irrelevant.
    {__LINE__, ok + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabcdef", 0, 0, {}, "abc"},
    {__LINE__, ok + "Content-Length: 3, 3 ,\r\n\r\nabcdef", 0, 0, {}, "abc"},
    {__LINE__, ok + "Content-Length: 3\r\nContent-Length: 6\r\n\r\nabcdef", 0, 400,
     {"expected one content-length value"}, ""},
    {__LINE__, ok + "Content-Length: 6, 3\r\n\r\nabcdef", 0, 400,
     {"expected one content-length value"}, ""},
    {__LINE__, ok + "Content-Length: abc\r\nCONTENT-LENGTH:\t+3xyz\r\n\r\nabcdef", 0, 400,
     {"expected valid content-length"}, ""},
    {__LINE__, ok + "Content-Length: 3\r\nContent-Length: 4\r\n" + te + "\r\n" + abc_chunked, 0, 0,
     {}, "abc"},
    // Lines that are not the framing fields are ignored.
    {__LINE__, ok + "Junk without colon\r\nContent-Length: 3\r\n\r\nabc", 0, 0, {}, "abc"},
    // A blank before the colon or a folded line would hide a framing field
    // from this parser that the next reader may still take: refused.
    {__LINE__, ok + "Junk without colon\r\nContent-Length : 3\r\n\r\nabc", 0, 400,
     {"expected field names without a trailing blank"}, ""},
    {__LINE__, ok + "Transfer-Encoding\t: chunked\r\nContent-Length: 10\r\n\r\n" + abc_chunked, 0,
     400, {"expected field names without a trailing blank"}, ""},
    {__LINE__, ok + "X-A: 1\r\n 2\r\nContent-Length: 3\r\n\r\nabc", 0, 400,
     {"expected field lines without folding"}, ""},
    {__LINE__, ok + "Transfer-Encoding: gzip,\r\n\tchunked\r\n\r\n" + abc_chunked, 0, 400,
     {"expected field lines without folding"}, ""},
    // A NUL anywhere in the head refuses it: what followed would be taken
    // for the body.
    {__LINE__, ok + "Content-Length: 6\r\n\0X: 1\r\n\r\nabcdef"s, 0, 400,
     {"expected response head without NUL bytes"}, ""},
    {__LINE__, ok + "Content-Length: 3\0\r\n\r\nabc"s, 0, 400,
     {"expected response head without NUL bytes"}, ""},
    {__LINE__, "HTTP/1.1 200\0 OK\r\nContent-Length: 3\r\n\r\nabc"s, 0, 400,
     {"expected response head without NUL bytes"}, ""},
    // Interim answers before the final one are skipped, fields and all; 101
    // is no interim answer here.
    {__LINE__, "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 3\r\n\r\nabc", 0, 0, {},
     "abc"},
    {__LINE__,
     "HTTP/1.1 103 Early Hints\r\nLink: </a.ts>; rel=preload\r\nContent-Length: 9\r\n\r\n"
     "HTTP/1.1 100 Continue\n\n" +
         ok + te + "\r\n" + abc_chunked,
     0, 0, {}, "abc"},
    {__LINE__, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + ok +
         "Content-Length: 3\r\n\r\nabc",
     0, 400, {"expected origin server 200"}, ""},
    {__LINE__, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
     0, 400, {"expected origin server 200"}, ""},
    {__LINE__, "HTTP/1.1 103 Early Hints\r\nLink: </a.ts>\r\n\r\n", 0, 400,
     {"expected origin server response line"}, ""},
    // A header line too long for the line buffer is refused, not cut.
    {__LINE__, ok + field_max + "\r\nContent-Length: 3\r\n\r\nabc", 0, 0, {}, "abc"},
    {__LINE__, ok + field_max + "w\r\nContent-Length: 3\r\n\r\nabc", 0, 400,
     {"expected header line shorter than 15999 bytes"}, ""},
    {__LINE__, "HTTP/1.1 200 " + std::string(15999 - 13, 'r') + "\r\nContent-Length: 3\r\n\r\nabc", 0,
     400, {"expected origin server response line"}, ""},
    // The head, interim answers included, holds at most 100 field lines
    // (and 65536 bytes: bound_cases).
    {__LINE__, head_with_fields(100) + "abc", 0, 0, {}, "abc"},
    {__LINE__, head_with_fields(101) + "abc", 0, 400, {"expected at most 100 header fields"}, ""},
    {__LINE__,
     "HTTP/1.1 103 Early Hints\r\n" + repeat("Link: <x>\r\n", 60) + "\r\n" + head_with_fields(41) +
         "abc",
     0, 400, {"expected at most 100 header fields"}, ""},
    // A head cut by the close of the stream: the relay is chosen from what
    // came, and finds the end.
    {__LINE__, "HTTP/1.1 20", 0, 400, {"expected origin server 200"}, ""},
    {__LINE__, ok + "Content-Le", 0, 400, {"expected content-length or chunked"}, ""},
    {__LINE__, ok + "Content-Length: 5\r\n", 0, 400, {}, ""},
    {__LINE__, ok + "Content-Length: 5\r\n\r\nhel", 0, 400, {}, "hel"},
    {__LINE__, ok + "Transfer-Encoding: chunked", 0, 500, {"unexpected EOF in source stream"}, ""},
    // Traces, in their order.
    {__LINE__, ok + "Content-Length: 3\r\n\r\nabc", 1, 0,
     {"Origin Server HTTP Response HTTP/1.1 200 OK"}, "abc"},
    {__LINE__, ok + "Content-Length: 3\r\n\r\nabc", 2, 0,
     {"Origin Server HTTP Response HTTP/1.1 200 OK", "Content-Length 3",
      "Response Content-Length 3", "content_length transfer completed"},
     "abc"},
    {__LINE__, ok + "Transfer-Encoding: chunked\r\nX:\r\n\r\n" + abc_chunked, 2, 0,
     {"Origin Server HTTP Response HTTP/1.1 200 OK", "Transfer-Encoding chunked", "X ",
      "Response Transfer-Encoding chunked", "chunked transfer completed"},
     "abc"},
    {__LINE__, "HTTP/1.1 103 Early Hints\r\nLink:\t</a.ts> \r\n\r\n" + ok + te + "\r\n" + abc_chunked,
     2, 0,
     {"Origin Server HTTP Response HTTP/1.1 103 Early Hints", "Link </a.ts>",
      "Origin Server HTTP Response HTTP/1.1 200 OK", "Transfer-Encoding chunked",
      "Response Transfer-Encoding chunked", "chunked transfer completed"},
     "abc"},
};

void run_head(const HeadCase &c, const std::vector<size_t> &cuts)
{
    seam::reset();
    Orvane.debug = c.debug;
    seam::Fetch fetch(c.input, cuts);
    ASSERT_EQ(orvane_response(fetch.ctx()), c.result);
    ASSERT_EQ(seam::log(), c.log);
    ASSERT_EQ(fetch.file(), c.file);
}

TEST(HeadParser, ResultLogAndRelay)
{
    for (const HeadCase &c : head_cases)
        for_every_feed(c, run_head);
}

// The head, interim answers included, ends within 65536 bytes; CRs count.
const HeadCase bound_cases[] = {
    {__LINE__, head_of(65536) + "abc", 0, 0, {}, "abc"},
    {__LINE__, head_of(65537) + "abc", 0, 400, {"expected response head of at most 65536 bytes"},
     ""},
    {__LINE__, ok + std::string(65536, '\r'), 0, 400,
     {"expected response head of at most 65536 bytes"}, ""},
    {__LINE__, repeat("HTTP/1.1 100 Continue\r\n\r\n", 2622) + head_with_fields(1) + "abc", 0, 400,
     {"expected response head of at most 65536 bytes"}, ""},
};

// Cut at every offset, these heads would take minutes: they are cut at
// every offset near the bound, where the reader stops, and every 1000th.
TEST(HeadParser, SizeBound)
{
    for (const HeadCase &c : bound_cases)
        for_every_feed(c, run_head, feeds_near(c.input.size(), {65536}));
}

// ------------------------------------------------------- chunked decoder

struct ChunkCase {
    int line;
    std::string input;
    int debug;
    int result;
    std::vector<std::string> log;
    std::string file;
};

const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
const std::string eof = "unexpected EOF in source stream";
const std::string invalid = "invalid chunk size in source stream";
const std::string eol = "expected EOL in source stream";
const std::string size_line_bound = "expected chunk-size line of at most 65536 bytes";
const std::string trailer_bound = "expected trailer section of at most 65536 bytes";
const std::string trailer_fields = "expected at most 100 trailer fields";

// A trailer section of exactly size bytes, its blank line included, made of
// count field lines of about the same length.
std::string trailer_of(size_t size, int count)
{
    std::string trailer;
    size_t left = size - 2;
    for (int i = count; i > 0; i--) {
        const size_t line = left / i;
        trailer += "X: " + std::string(line - 5, 't') + "\r\n";
        left -= line;
    }
    return trailer + "\r\n";
}

const ChunkCase chunk_cases[] = {
    // The lenient grammar: extensions, blanks, tabs and CRs anywhere in the
    // size line, either case, leading zeros, LF alone, trailers dropped.
    {__LINE__, "1A;name=value\r\n" + alphabet + "\r\n0\r\n\r\n", 0, 0, {}, alphabet},
    {__LINE__, "1 a\r\n" + alphabet + "\r\n0\r\n\r\n", 0, 0, {}, alphabet},
    {__LINE__, "A\r\n0123456789\r\na\r\n9876543210\r\n0\r\n\r\n", 0, 0, {},
     "01234567899876543210"},
    {__LINE__, " \t3\r \r\nabc\r\n0003;x\tq \"y;z\"\r\nxyz\r\n000\r\n\r\n", 0, 0, {}, "abcxyz"},
    {__LINE__, "3\nabc\n0\n\n", 0, 0, {}, "abc"},
    {__LINE__, "3\r\nabc\r\r\r\n1\r\nd\n0\r\n\r\n", 0, 0, {}, "abcd"},
    {__LINE__, "3\r\nabc\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n", 0, 0, {}, "abc"},
    // The last chunk is what completes a body, once its size line has
    // ended; what follows it is trailer.
    {__LINE__, "3\r\nabc\r\n0\r\n", 0, 0, {}, "abc"},
    {__LINE__, "3\r\nabc\r\n0;end\n", 0, 0, {}, "abc"},
    {__LINE__, "0\r\nX: " + std::string(3000, 't') + "\r\n\r\n", 0, 0, {}, ""},
    // A trailer line may hold any byte but LF, a zero byte too: nothing of
    // it is kept. The section ends at a line without bytes but CRs.
    {__LINE__, "3\r\nabc\r\n0\r\nX: \0y\r\n\0\r\n\r\r\n"s, 0, 0, {}, "abc"},
    // At most 100 trailer field lines (and 65536 bytes: chunk_bound_cases).
    {__LINE__, "3\r\nabc\r\n0\r\n" + repeat("X: 1\r\n", 100) + "\r\n", 0, 0, {}, "abc"},
    {__LINE__, "3\r\nabc\r\n0\r\n" + repeat("X: 1\r\n", 100) + "X: 1", 0, 0, {}, "abc"},
    {__LINE__,
     "3\r\nabc\r\n0\r\n" + repeat("X: 1\r\n", 101) + "\r\n",
     0,
     500,
     {trailer_fields},
     "abc"},
    {__LINE__, "0\r\n" + repeat("X\n", 101), 0, 500, {trailer_fields}, ""},
    // Failures: the end where a size line should begin, or inside the data,
    // or before the line end after it.
    {__LINE__, "", 0, 500, {eof}, ""},
    {__LINE__, "3\r\nabc\r\n", 0, 500, {eof}, "abc"},
    {__LINE__, "3\r\nabc\r\n \t\r", 0, 500, {eof}, "abc"},
    {__LINE__, "3", 0, 500, {eof}, ""},
    // A size line cut before its LF is no size at all, 0 included: "00" may
    // be the start of "0010".
    {__LINE__, "0", 0, 500, {eof}, ""},
    {__LINE__, "5\r\nhello\r\n00", 0, 500, {eof}, "hello"},
    {__LINE__, "3\r\nabc\r\n0", 0, 500, {eof}, "abc"},
    {__LINE__, "3\r\nabc\r\n0\r", 0, 500, {eof}, "abc"},
    {__LINE__, "3\r\nabc\r\n0;ext", 0, 500, {eof}, "abc"},
    {__LINE__, "3;ext", 0, 500, {eof}, ""},
    {__LINE__, "3\r\nab", 0, 500, {eof}, "ab"},
    {__LINE__, "7fffffff\r\nab", 0, 500, {eof}, "ab"},
    {__LINE__, "3\r\nabc", 0, 500, {eol}, "abc"},
    {__LINE__, "3\r\nabc\r\r", 0, 500, {eol}, "abc"},
    {__LINE__, "3\r\nabcd\r\n0\r\n\r\n", 0, 500, {eol}, "abc"},
    {__LINE__, "3\r\nabc\0\n0\r\n\r\n"s, 0, 500, {eol}, "abc"},
    // Failures: a size line that is empty, outside the grammar, too big, or
    // holds a zero byte anywhere.
    {__LINE__, "\r\n", 0, 500, {invalid}, ""},
    {__LINE__, "3\r\nabc\r\n\r\n0\r\n\r\n", 0, 500, {invalid}, "abc"},
    {__LINE__, "0x3\r\nabc\r\n0\r\n\r\n", 0, 500, {invalid}, ""},
    {__LINE__, "g\r\n", 0, 500, {invalid}, ""},
    {__LINE__, "-1\r\nabc\r\n0\r\n\r\n", 0, 500, {invalid}, ""},
    {__LINE__, ";ext\r\n0\r\n\r\n", 0, 500, {invalid}, ""},
    {__LINE__, "80000000\r\n", 0, 500, {invalid}, ""},
    {__LINE__, "000100000000\r\n", 0, 500, {invalid}, ""},
    {__LINE__, "\0"s, 0, 500, {invalid}, ""},
    {__LINE__, "3\0\r\nabc\r\n0\r\n\r\n"s, 0, 500, {invalid}, ""},
    {__LINE__, "3;a\0b\r\nabc\r\n0\r\n\r\n"s, 0, 500, {invalid}, ""},
    {__LINE__, "3\r\nabc\r\n0;\0\r\n\r\n"s, 0, 500, {invalid}, "abc"},
    // Traces.
    {__LINE__, "3\r\nabc\r\n0\r\n\r\n", 2, 0,
     {"Response Transfer-Encoding chunked", "chunked transfer completed"}, "abc"},
    {__LINE__, "3\r\nabc\r\nz\r\n", 2, 500, {"Response Transfer-Encoding chunked", invalid},
     "abc"},
};

void run_chunked(const std::string &input, const std::vector<size_t> &cuts, int debug, int result,
                 const std::vector<std::string> &log, const std::string &file)
{
    seam::reset();
    Orvane.debug = debug;
    seam::Fetch fetch(input, cuts);
    ASSERT_EQ(orvane_chunked(fetch.ctx()), result);
    ASSERT_EQ(seam::log(), log);
    ASSERT_TRUE(fetch.file() == file) << "file holds " << fetch.file().size() << " bytes, "
                                      << file.size() << " expected";
}

TEST(ChunkDecoder, DecodedBytesResultAndLog)
{
    for (const ChunkCase &c : chunk_cases)
        for_every_feed(c, [](const ChunkCase &c, const std::vector<size_t> &cuts) {
            run_chunked(c.input, cuts, c.debug, c.result, c.log, c.file);
        });
}

// A chunk-size line, extension and CRs included, the line end after a
// chunk's data and the trailer section each end within 65536 bytes: an
// origin that never ends one would hold the fill while its bytes come. The
// marks are where the decoder stops.
struct ChunkBoundCase {
    int line;
    std::string input;
    int result;
    std::vector<std::string> log;
    std::string file;
    size_t mark;
};

const std::string ext_fill(65536 - 4, 'e'); // "3;", this, CR LF: 65536 bytes

const ChunkBoundCase chunk_bound_cases[] = {
    {__LINE__, "3;" + ext_fill + "\r\nabc\r\n0\r\n\r\n", 0, {}, "abc", 65536},
    {__LINE__, "3;" + ext_fill + "e\r\nabc\r\n0\r\n\r\n", 500, {size_line_bound}, "", 65536},
    {__LINE__, "3;" + std::string(70000, 'e'), 500, {size_line_bound}, "", 65536},
    // A stream that ends inside the line is cut, unless the bound came
    // first.
    {__LINE__, "3;" + std::string(65536 - 3, 'e'), 500, {eof}, "", 65536},
    {__LINE__, "3;" + std::string(65536 - 2, 'e'), 500, {size_line_bound}, "", 65536},
    // Blanks and CRs count; a byte outside the grammar within the bound is
    // found as before.
    {__LINE__, "3" + std::string(65536 - 2, '\r') + "\nabc\r\n0\r\n\r\n", 0, {}, "abc", 65536},
    {__LINE__,
     "3" + std::string(65536 - 1, ' ') + "\nabc\r\n0\r\n\r\n",
     500,
     {size_line_bound},
     "",
     65536},
    {__LINE__,
     "3" + std::string(65000, ' ') + "x" + std::string(5000, ' '),
     500,
     {invalid},
     "",
     65002},
    // The last chunk's size line, after data.
    {__LINE__, "3\r\nabc\r\n0;" + ext_fill + "\r\n\r\n", 0, {}, "abc", 8 + 65536},
    {__LINE__, "3\r\nabc\r\n0;" + ext_fill + "e\r\n\r\n", 500, {size_line_bound}, "abc", 8 + 65536},
    // The line end after data: CRs, then the LF.
    {__LINE__, "3\r\nabc" + std::string(65536 - 1, '\r') + "\n0\r\n\r\n", 0, {}, "abc", 6 + 65536},
    {__LINE__, "3\r\nabc" + std::string(65536, '\r') + "\n0\r\n\r\n", 500, {eol}, "abc", 6 + 65536},
    // The trailer section, its blank line included; the bound comes before
    // the end of the stream.
    {__LINE__, "3\r\nabc\r\n0\r\n" + trailer_of(65536, 80), 0, {}, "abc", 11 + 65536},
    {__LINE__,
     "3\r\nabc\r\n0\r\n" + trailer_of(65537, 80),
     500,
     {trailer_bound},
     "abc",
     11 + 65536},
    {__LINE__, "0\r\n" + trailer_of(65536, 1), 0, {}, "", 3 + 65536},
    {__LINE__, "0\r\nX: " + std::string(70000, 't'), 500, {trailer_bound}, "", 3 + 65536},
    {__LINE__, "0\r\nX: " + std::string(65536 - 3, 't'), 500, {trailer_bound}, "", 3 + 65536},
    {__LINE__, "0\r\nX: " + std::string(65536 - 4, 't'), 0, {}, "", 3 + 65536},
    {__LINE__, "0\r\n" + std::string(70000, '\r'), 500, {trailer_bound}, "", 3 + 65536},
    {__LINE__, "0\r\n" + repeat("X: 1\r\n", 12000), 500, {trailer_fields}, "", 3 + 606},
};

TEST(ChunkDecoder, SizeLineLineEndAndTrailerBounds)
{
    for (const ChunkBoundCase &c : chunk_bound_cases)
        for_every_feed(
            c,
            [](const ChunkBoundCase &c, const std::vector<size_t> &cuts) {
                run_chunked(c.input, cuts, 0, c.result, c.log, c.file);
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
        run_chunked(input, feed.cuts, 0, 0, {}, data);
    }
    SCOPED_TRACE("closed inside the data");
    run_chunked(input.substr(0, head.size() + 900000), {head.size() + 450000}, 0, 500, {eof},
                data.substr(0, 900000));
}

} // namespace
