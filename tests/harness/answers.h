// Answers of an origin, each written once with what it must come to: the
// seam runner (tests/test_reader.cpp) feeds each to the origin client's
// reader whole, byte by byte and cut at every offset, and checks the end
// the reader returns, the number the trace shows for it, the log and the
// bytes the chosen relay wrote; the edge tests
// (tests/test_origin_failures.cpp, tests/test_chunked.cpp) send each from a
// scripted origin through the real server. Through the server a row comes
// to what its seam outcome says: a whole one is a 200 with the whole
// object, in the mirror too; any other ends the fill with nothing in the
// mirror, the client getting the bytes written so far cut short (a 404 when
// there are none), the failure's line (the last of log) and, at debug 2,
// "Received Response " with the row's number.
#ifndef ORVANE_TEST_ANSWERS_H
#define ORVANE_TEST_ANSWERS_H

#include "orvane_end.h"

#include <cstddef>
#include <string>
#include <vector>

namespace orv::answers {

using namespace std::string_literals;

// The ends the rows come to, by short names.
constexpr OrvaneOriginEnd whole = ORVANE_ORIGIN_WHOLE;
constexpr OrvaneOriginEnd status = ORVANE_ORIGIN_STATUS;   // a final status other than 200
constexpr OrvaneOriginEnd invalid = ORVANE_ORIGIN_INVALID; // a head refused
constexpr OrvaneOriginEnd cut = ORVANE_ORIGIN_CUT;         // a body short or broken

struct Answer {
    int line;
    std::string input;  // heads: every byte the origin sends; bodies: what follows a chunked 200 head
    int debug;          // the seam run's trace level
    // What the head reader returns, or the chunked decoder for bodies, and
    // the number "Received Response" shows for it at debug 2: the origin's
    // status, else 400 or 500 (orvane_end_detail; 0 when whole).
    OrvaneOriginEnd end;
    int detail;
    std::vector<std::string> log;
    std::string file;   // what the chosen relay wrote
    // Where the reader stops in an input too long to cut at every offset:
    // it is cut near there and at every 1000th offset. 0: at every offset.
    size_t mark = 0;
    std::vector<size_t> sends = {};  // the scripted origin pauses at these offsets
    bool reset = false;  // the origin resets the connection after the input (no seam run)
};

inline const std::string ok = "HTTP/1.1 200 OK\r\n";
inline const std::string te = "Transfer-Encoding: chunked\r\n";
inline const std::string abc_chunked = "3\r\nabc\r\n0\r\n\r\n";
// The longest header line the 16000-byte buffer takes, CR LF not counted.
inline const std::string field_max = "X-Long: " + std::string(15998 - 8, 'v');

// A head of exactly size bytes, status line to blank line, that frames abc
// by its length; the padding fields fit the line buffer.
inline std::string head_of(size_t size)
{
    std::string head = ok + "Content-Length: 3\r\n";
    while (head.size() + 2 < size) {
        const size_t rest = size - 2 - head.size();
        const size_t line = rest > 10005 ? 10000 : rest; // the last one 5 bytes at least
        head += "X: " + std::string(line - 5, 'p') + "\r\n";
    }
    return head + "\r\n";
}

inline std::string repeat(const std::string &text, int times)
{
    std::string all;
    for (int i = 0; i < times; i++)
        all += text;
    return all;
}

// The final head with count field lines, Content-Length among them.
inline std::string head_with_fields(int count)
{
    return ok + "Content-Length: 3\r\n" + repeat("X: y\r\n", count - 1) + "\r\n";
}

// data bytes of every value from i * 7 + i / 251, CR and LF among them.
inline std::string binary(size_t n)
{
    std::string data(n, '\0');
    for (size_t i = 0; i < n; i++)
        data[i] = static_cast<char>(i * 7 + i / 251);
    return data;
}

inline std::string big_fields()
{
    std::string fields;
    for (int i = 0; i < 8; i++)
        fields += "X-Big: " + std::string(9000, 'b') + "\r\n";
    return fields;
}

// Response heads, with the relay they choose.
inline const std::vector<Answer> heads = {
    {__LINE__, ok + "Content-Length: 5\r\n\r\nhelloEXTRA", 0, whole, 0, {}, "hello"},
    {__LINE__, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, whole, 0, {}, "ok"},
    {__LINE__, "HTTP/1.1 200\nContent-Length:2\n\nok", 0, whole, 0, {}, "ok"},
    // Only 200 goes on.
    {__LINE__, "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", 0, status, 404,
     {"expected origin server 200"}, ""},
    {__LINE__, "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nno", 0, invalid, 400,
     {"expected origin server 200"}, ""},
    {__LINE__, "HTTP/1.1\r\nContent-Length: 2\r\n\r\nno", 0, invalid, 400,
     {"expected origin server 200"}, ""},
    // 2^32 + 200 is not 200, even where int conversion would wrap it.
    {__LINE__, "HTTP/1.1 4294967496 OK\r\nContent-Length: 2\r\n\r\nno", 0, invalid, 400,
     {"expected origin server 200"}, ""},
    {__LINE__, "\r\n" + ok + "Content-Length: 2\r\n\r\nno", 0, invalid, 400,
     {"expected origin server response line"}, ""},
    {__LINE__, "", 0, invalid, 400, {"expected response from server"}, ""},
    // Framing: chunked wins over a length, in any case, with blanks and
    // tabs around the value, but only as the one transfer coding over every
    // Transfer-Encoding field: the module undoes no other.
    {__LINE__, ok + te + "Content-Length: 10\r\n\r\n" + abc_chunked, 0, whole, 0, {}, "abc"},
    {__LINE__, ok + "Content-Length: 10\r\ntransfer-encoding: Chunked\r\n\r\n" + abc_chunked, 0,
     whole, 0, {}, "abc"},
    {__LINE__, ok + "Transfer-Encoding:\tchunked\r\n\r\n" + abc_chunked, 0, whole, 0, {}, "abc"},
    {__LINE__, ok + "Transfer-Encoding: chunked \t \r\nContent-Length: 4\r\n\r\n" + abc_chunked, 0,
     whole, 0, {}, "abc"},
    {__LINE__, ok + "Transfer-Encoding: , chunked ,\r\n\r\n" + abc_chunked, 0, whole, 0, {}, "abc"},
    {__LINE__, ok + "Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n" + abc_chunked,
     0, invalid, 400, {"expected chunked as the only transfer coding"}, ""},
    {__LINE__, ok + "Transfer-Encoding: gzip\r\n" + te + "\r\n" + abc_chunked, 0, invalid, 400,
     {"expected chunked as the only transfer coding"}, ""},
    {__LINE__, ok + te + te + "\r\n" + abc_chunked, 0, invalid, 400,
     {"expected chunked as the only transfer coding"}, ""},
    {__LINE__, ok + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 0, invalid, 400,
     {"expected chunked as the only transfer coding"}, ""},
    {__LINE__, ok + "Transfer-Encoding: chunked;q=1\r\n\r\n" + abc_chunked, 0, invalid, 400,
     {"expected chunked as the only transfer coding"}, ""},
    // Content-Length: 0 frames an empty body, and only a head without any
    // framing field is refused for that; an unusable length is a malformed
    // head unless chunked framing makes it irrelevant.
    {__LINE__, ok + "Content-Length: 0\r\n\r\n", 0, whole, 0, {}, ""},
    {__LINE__, ok + "Content-Length: 0\r\n\r\nEXTRA", 0, whole, 0, {}, ""},
    {__LINE__, ok + "Content-Length: 0\r\nContent-Length: 0, 0\r\n\r\n", 0, whole, 0, {}, ""},
    {__LINE__, ok + "Content-Length: 0\r\nContent-Length: 3\r\n\r\nabc", 0, invalid, 400,
     {"expected one content-length value"}, ""},
    {__LINE__, ok + "Content-Length: 0\r\n\r\n", 2, whole, 0,
     {"Origin Server HTTP Response HTTP/1.1 200 OK", "Content-Length 0",
      "Response Content-Length 0", "content_length transfer completed"},
     ""},
    {__LINE__, ok + "Connection: close\r\n\r\nuntil close", 0, invalid, 400,
     {"expected content-length or chunked"}, ""},
    {__LINE__, ok + "\r\n", 0, invalid, 400, {"expected content-length or chunked"}, ""},
    {__LINE__, ok + "Content-Length: -5\r\n\r\nhello", 0, invalid, 400,
     {"expected valid content-length"}, ""},
    {__LINE__, ok + "Content-Length: abc\r\n\r\nhello", 0, invalid, 400,
     {"expected valid content-length"}, ""},
    {__LINE__, ok + "Content-Length:\r\n\r\nhello", 0, invalid, 400,
     {"expected valid content-length"}, ""},
    {__LINE__, ok + "Content-Length: 9223372036854775808\r\n\r\nhello", 0, invalid, 400,
     {"expected valid content-length"}, ""},
    {__LINE__, ok + "Content-Length: 3\r\nContent-Length: -1\r\n\r\nabc", 0, invalid, 400,
     {"expected valid content-length"}, ""},
    // A length is digits only: read as atoi reads it, 0x5 would be 0 (an
    // empty object kept for a day), +5, 5 5 or 3xyz would be 5 or 3.
    {__LINE__, ok + "Content-Length: 0x5\r\n\r\nhello", 0, invalid, 400,
     {"expected valid content-length"}, ""},
    {__LINE__, ok + "Content-Length: +5\r\n\r\nhello", 0, invalid, 400,
     {"expected valid content-length"}, ""},
    {__LINE__, ok + "Content-Length: 5 5\r\n\r\nhello", 0, invalid, 400,
     {"expected valid content-length"}, ""},
    {__LINE__, ok + "Content-Length: 5\t0\r\n\r\nhello", 0, invalid, 400,
     {"expected valid content-length"}, ""},
    {__LINE__, ok + "CONTENT-LENGTH:\t3xyz\r\n\r\nabcdef", 0, invalid, 400,
     {"expected valid content-length"}, ""},
    {__LINE__, ok + "Content-Length: abc\r\n" + te + "\r\n" + abc_chunked, 0, whole, 0, {}, "abc"},
    // The largest length is taken; the stream then ends before it (400, no
    // line of its own).
    {__LINE__, ok + "Content-Length: 9223372036854775807\r\n\r\nabc", 0, cut, 400, {}, "abc"},
    // Repeats of one length, in one field or several, are that length;
    // different ones, or an unusable one among them, refuse the answer
    // unless chunked framing makes them irrelevant.
    {__LINE__, ok + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabcdef", 0, whole, 0, {}, "abc"},
    {__LINE__, ok + "Content-Length: 3, 3 ,\r\n\r\nabcdef", 0, whole, 0, {}, "abc"},
    {__LINE__, ok + "Content-Length: 3\r\nContent-Length: 6\r\n\r\nabcdef", 0, invalid, 400,
     {"expected one content-length value"}, ""},
    {__LINE__, ok + "Content-Length: 6, 3\r\n\r\nabcdef", 0, invalid, 400,
     {"expected one content-length value"}, ""},
    {__LINE__, ok + "Content-Length: abc\r\nCONTENT-LENGTH:\t+3xyz\r\n\r\nabcdef", 0, invalid, 400,
     {"expected valid content-length"}, ""},
    {__LINE__, ok + "Content-Length: 3\r\nContent-Length: 4\r\n" + te + "\r\n" + abc_chunked, 0,
     whole, 0, {}, "abc"},
    // Lines that are not the framing fields are ignored.
    {__LINE__, ok + "Junk without colon\r\nContent-Length: 3\r\n\r\nabc", 0, whole, 0, {}, "abc"},
    // A blank before the colon or a folded line would hide a framing field
    // from this parser that the next reader may still take: refused.
    {__LINE__, ok + "Junk without colon\r\nContent-Length : 3\r\n\r\nabc", 0, invalid, 400,
     {"expected field names without a trailing blank"}, ""},
    {__LINE__, ok + "Transfer-Encoding\t: chunked\r\nContent-Length: 10\r\n\r\n" + abc_chunked, 0,
     invalid, 400, {"expected field names without a trailing blank"}, ""},
    {__LINE__, ok + "X-A: 1\r\n 2\r\nContent-Length: 3\r\n\r\nabc", 0, invalid, 400,
     {"expected field lines without folding"}, ""},
    {__LINE__, ok + "Transfer-Encoding: gzip,\r\n\tchunked\r\n\r\n" + abc_chunked, 0, invalid, 400,
     {"expected field lines without folding"}, ""},
    // A NUL anywhere in the head refuses it: what followed would be taken
    // for the body.
    {__LINE__, ok + "Content-Length: 6\r\n\0X: 1\r\n\r\nabcdef"s, 0, invalid, 400,
     {"expected response head without NUL bytes"}, ""},
    {__LINE__, ok + "Content-Length: 3\0\r\n\r\nabc"s, 0, invalid, 400,
     {"expected response head without NUL bytes"}, ""},
    {__LINE__, "HTTP/1.1 200\0 OK\r\nContent-Length: 3\r\n\r\nabc"s, 0, invalid, 400,
     {"expected response head without NUL bytes"}, ""},
    // Interim answers before the final one are skipped, fields and all; 101
    // is no interim answer here.
    {__LINE__, "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 3\r\n\r\nabc", 0, whole, 0,
     {}, "abc"},
    {__LINE__,
     "HTTP/1.1 103 Early Hints\r\nLink: </a.ts>; rel=preload\r\nContent-Length: 9\r\n\r\n"
     "HTTP/1.1 100 Continue\n\n" +
         ok + te + "\r\n" + abc_chunked,
     0, whole, 0, {}, "abc"},
    {__LINE__, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + ok +
         "Content-Length: 3\r\n\r\nabc",
     0, status, 101, {"expected origin server 200"}, ""},
    {__LINE__,
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", 0,
     status, 404, {"expected origin server 200"}, ""},
    {__LINE__, "HTTP/1.1 103 Early Hints\r\nLink: </a.ts>\r\n\r\n", 0, invalid, 400,
     {"expected origin server response line"}, ""},
    // A header line too long for the line buffer is refused, not cut.
    {__LINE__, ok + field_max + "\r\nContent-Length: 3\r\n\r\nabc", 0, whole, 0, {}, "abc"},
    {__LINE__, ok + field_max + "w\r\nContent-Length: 3\r\n\r\nabc", 0, invalid, 400,
     {"expected header line shorter than 15999 bytes"}, ""},
    {__LINE__, "HTTP/1.1 200 " + std::string(15999 - 13, 'r') + "\r\nContent-Length: 3\r\n\r\nabc",
     0, invalid, 400, {"expected origin server response line"}, ""},
    // The head, interim answers included, holds at most 100 field lines
    // (and 65536 bytes: bound_cases).
    {__LINE__, head_with_fields(100) + "abc", 0, whole, 0, {}, "abc"},
    {__LINE__, head_with_fields(101) + "abc", 0, invalid, 400,
     {"expected at most 100 header fields"}, ""},
    {__LINE__,
     "HTTP/1.1 103 Early Hints\r\n" + repeat("Link: <x>\r\n", 60) + "\r\n" + head_with_fields(41) +
         "abc",
     0, invalid, 400, {"expected at most 100 header fields"}, ""},
    // A head cut by the close of the stream: the relay is chosen from what
    // came, and finds the end.
    {__LINE__, "HTTP/1.1 20", 0, invalid, 400, {"expected origin server 200"}, ""},
    {__LINE__, ok + "Content-Le", 0, invalid, 400, {"expected content-length or chunked"}, ""},
    {__LINE__, ok + "Content-Length: 5\r\n", 0, cut, 400, {}, ""},
    {__LINE__, ok + "Content-Length: 5\r\n\r\nhel", 0, cut, 400, {}, "hel"},
    {__LINE__, ok + "Transfer-Encoding: chunked", 0, cut, 500, {"unexpected EOF in source stream"},
     ""},
    // Traces, in their order.
    {__LINE__, ok + "Content-Length: 3\r\n\r\nabc", 1, whole, 0,
     {"Origin Server HTTP Response HTTP/1.1 200 OK"}, "abc"},
    {__LINE__, ok + "Content-Length: 3\r\n\r\nabc", 2, whole, 0,
     {"Origin Server HTTP Response HTTP/1.1 200 OK", "Content-Length 3",
      "Response Content-Length 3", "content_length transfer completed"},
     "abc"},
    {__LINE__, ok + "Transfer-Encoding: chunked\r\nX:\r\n\r\n" + abc_chunked, 2, whole, 0,
     {"Origin Server HTTP Response HTTP/1.1 200 OK", "Transfer-Encoding chunked", "X ",
      "Response Transfer-Encoding chunked", "chunked transfer completed"},
     "abc"},
    {__LINE__, "HTTP/1.1 103 Early Hints\r\nLink:\t</a.ts> \r\n\r\n" + ok + te + "\r\n" + abc_chunked,
     2, whole, 0,
     {"Origin Server HTTP Response HTTP/1.1 103 Early Hints", "Link </a.ts>",
      "Origin Server HTTP Response HTTP/1.1 200 OK", "Transfer-Encoding chunked",
      "Response Transfer-Encoding chunked", "chunked transfer completed"},
     "abc"},
    // The same again, as an origin sends it.
    {__LINE__, "HTTP/1.1 200\r\nContent-Length: 5\r\n\r\nhello", 0, whole, 0, {}, "hello"},
    {__LINE__, ok + "content-length:    5\r\n\r\nhello", 0, whole, 0, {}, "hello"},
    {__LINE__, "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", 0, whole, 0, {}, "hello"},
    {__LINE__, ok + "Transfer-Encoding:\tchunked  \r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0, whole, 0,
     {}, "hello"},
    {__LINE__,
     ok + "Content-Length: 3\r\nTransfer-Encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0,
     whole, 0, {}, "hello"},
    {__LINE__,
     "HTTP/1.1 103 Early Hints\r\nLink: </live/a.ts>; rel=preload\r\n\r\n"
     "HTTP/1.1 100 Continue\r\n\r\n" +
         ok + "Content-Length: 5\r\n\r\nhello",
     0, whole, 0, {}, "hello"},
    // Head and body in several sends: "...Content-" "Length: 5\r\n\r" "\nhel" "lo".
    {__LINE__, ok + "Content-Length: 5\r\n\r\nhello", 0, whole, 0, {}, "hello", 0, {25, 37, 41}},
    {__LINE__, "HTTP/1.1 304 Not Modified\r\n\r\n", 0, status, 304, {"expected origin server 200"},
     ""},
    {__LINE__,
     "HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1/x.ts\r\nContent-Length: 0\r\n\r\n",
     0, status, 301, {"expected origin server 200"}, ""},
    {__LINE__, "HTTP/1.1-200-OK\r\nContent-Length: 2\r\n\r\nok", 0, invalid, 400,
     {"expected origin server 200"}, ""},
    {__LINE__, ok + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0, invalid,
     400, {"expected chunked as the only transfer coding"}, ""},
    // Not taken for the framing field, it made the chunk framing the body.
    {__LINE__,
     ok + "Transfer-Encoding : chunked\r\nContent-Length: 10\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0,
     invalid, 400, {"expected field names without a trailing blank"}, ""},
    {__LINE__, "", 0, invalid, 400, {"expected response from server"}, "", 0, {}, true},
    // The head, interim answers included, ends within 65536 bytes; CRs count.
    {__LINE__, head_of(65536) + "abc", 0, whole, 0, {}, "abc", 65536},
    {__LINE__, head_of(65537) + "abc", 0, invalid, 400,
     {"expected response head of at most 65536 bytes"}, "", 65536},
    {__LINE__, ok + std::string(65536, '\r'), 0, invalid, 400,
     {"expected response head of at most 65536 bytes"}, "", 65536},
    {__LINE__, repeat("HTTP/1.1 100 Continue\r\n\r\n", 2622) + head_with_fields(1) + "abc", 0,
     invalid, 400, {"expected response head of at most 65536 bytes"}, "", 65536},
    {__LINE__, ok + big_fields() + "Content-Length: 5\r\n\r\nhello", 0, invalid, 400,
     {"expected response head of at most 65536 bytes"}, "", 65536},
};

inline const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
inline const std::string eof = "unexpected EOF in source stream";
inline const std::string invalid_size = "invalid chunk size in source stream";
inline const std::string eol = "expected EOL in source stream";
inline const std::string size_line_bound = "expected chunk-size line of at most 65536 bytes";
inline const std::string trailer_bound = "expected trailer section of at most 65536 bytes";
inline const std::string trailer_fields = "expected at most 100 trailer fields";

// A trailer section of exactly size bytes, its blank line included, made of
// count field lines of about the same length.
inline std::string trailer_of(size_t size, int count)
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

inline const std::string ext_fill(65536 - 4, 'e'); // "3;", this, CR LF: 65536 bytes

// A hundred chunks of 1 to 100 bytes.
inline std::string hundred_chunks()
{
    const std::string data = binary(5050);
    std::string framed;
    for (size_t size = 1, at = 0; size <= 100; at += size, ++size)
        framed += (size < 16 ? "" : std::string(1, "0123456789abcdef"[size / 16])) +
                  std::string(1, "0123456789abcdef"[size % 16]) + "\r\n" + data.substr(at, size) + "\r\n";
    return framed + "0\r\n\r\n";
}

// Chunked bodies, after a 200 head with Transfer-Encoding: chunked.
inline const std::vector<Answer> bodies = {
    // The lenient grammar: extensions, blanks, tabs and CRs anywhere in the
    // size line, either case, leading zeros, LF alone, trailers dropped.
    {__LINE__, "1A;name=value\r\n" + alphabet + "\r\n0\r\n\r\n", 0, whole, 0, {}, alphabet},
    {__LINE__, "1 a\r\n" + alphabet + "\r\n0\r\n\r\n", 0, whole, 0, {}, alphabet},
    {__LINE__, "A\r\n0123456789\r\na\r\n9876543210\r\n0\r\n\r\n", 0, whole, 0, {},
     "01234567899876543210"},
    {__LINE__, " \t3\r \r\nabc\r\n0003;x\tq \"y;z\"\r\nxyz\r\n000\r\n\r\n", 0, whole, 0, {},
     "abcxyz"},
    {__LINE__, "3\nabc\n0\n\n", 0, whole, 0, {}, "abc"},
    {__LINE__, "3\r\nabc\r\r\r\n1\r\nd\n0\r\n\r\n", 0, whole, 0, {}, "abcd"},
    {__LINE__, "3\r\nabc\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n", 0, whole, 0, {}, "abc"},
    // The last chunk is what completes a body, once its size line has
    // ended; what follows it is trailer.
    {__LINE__, "3\r\nabc\r\n0\r\n", 0, whole, 0, {}, "abc"},
    {__LINE__, "3\r\nabc\r\n0;end\n", 0, whole, 0, {}, "abc"},
    {__LINE__, "0\r\nX: " + std::string(3000, 't') + "\r\n\r\n", 0, whole, 0, {}, ""},
    // A trailer line may hold any byte but LF, a zero byte too: nothing of
    // it is kept. The section ends at a line without bytes but CRs.
    {__LINE__, "3\r\nabc\r\n0\r\nX: \0y\r\n\0\r\n\r\r\n"s, 0, whole, 0, {}, "abc"},
    // At most 100 trailer field lines (and 65536 bytes: chunk_bound_cases).
    {__LINE__, "3\r\nabc\r\n0\r\n" + repeat("X: 1\r\n", 100) + "\r\n", 0, whole, 0, {}, "abc"},
    {__LINE__, "3\r\nabc\r\n0\r\n" + repeat("X: 1\r\n", 100) + "X: 1", 0, whole, 0, {}, "abc"},
    {__LINE__, "3\r\nabc\r\n0\r\n" + repeat("X: 1\r\n", 101) + "\r\n", 0, cut, 500,
     {trailer_fields}, "abc"},
    {__LINE__, "0\r\n" + repeat("X\n", 101), 0, cut, 500, {trailer_fields}, ""},
    // Failures: the end where a size line should begin, or inside the data,
    // or before the line end after it.
    {__LINE__, "", 0, cut, 500, {eof}, ""},
    {__LINE__, "3\r\nabc\r\n", 0, cut, 500, {eof}, "abc"},
    {__LINE__, "3\r\nabc\r\n \t\r", 0, cut, 500, {eof}, "abc"},
    {__LINE__, "3", 0, cut, 500, {eof}, ""},
    // A size line cut before its LF is no size at all, 0 included: "00" may
    // be the start of "0010".
    {__LINE__, "0", 0, cut, 500, {eof}, ""},
    {__LINE__, "5\r\nhello\r\n00", 0, cut, 500, {eof}, "hello"},
    {__LINE__, "3\r\nabc\r\n0", 0, cut, 500, {eof}, "abc"},
    {__LINE__, "3\r\nabc\r\n0\r", 0, cut, 500, {eof}, "abc"},
    {__LINE__, "3\r\nabc\r\n0;ext", 0, cut, 500, {eof}, "abc"},
    {__LINE__, "3;ext", 0, cut, 500, {eof}, ""},
    {__LINE__, "3\r\nab", 0, cut, 500, {eof}, "ab"},
    {__LINE__, "7fffffff\r\nab", 0, cut, 500, {eof}, "ab"},
    {__LINE__, "3\r\nabc", 0, cut, 500, {eol}, "abc"},
    {__LINE__, "3\r\nabc\r\r", 0, cut, 500, {eol}, "abc"},
    {__LINE__, "3\r\nabcd\r\n0\r\n\r\n", 0, cut, 500, {eol}, "abc"},
    {__LINE__, "3\r\nabc\0\n0\r\n\r\n"s, 0, cut, 500, {eol}, "abc"},
    // Failures: a size line that is empty, outside the grammar, too big, or
    // holds a zero byte anywhere.
    {__LINE__, "\r\n", 0, cut, 500, {invalid_size}, ""},
    {__LINE__, "3\r\nabc\r\n\r\n0\r\n\r\n", 0, cut, 500, {invalid_size}, "abc"},
    {__LINE__, "0x3\r\nabc\r\n0\r\n\r\n", 0, cut, 500, {invalid_size}, ""},
    {__LINE__, "g\r\n", 0, cut, 500, {invalid_size}, ""},
    {__LINE__, "-1\r\nabc\r\n0\r\n\r\n", 0, cut, 500, {invalid_size}, ""},
    {__LINE__, ";ext\r\n0\r\n\r\n", 0, cut, 500, {invalid_size}, ""},
    {__LINE__, "80000000\r\n", 0, cut, 500, {invalid_size}, ""},
    {__LINE__, "000100000000\r\n", 0, cut, 500, {invalid_size}, ""},
    {__LINE__, "\0"s, 0, cut, 500, {invalid_size}, ""},
    {__LINE__, "3\0\r\nabc\r\n0\r\n\r\n"s, 0, cut, 500, {invalid_size}, ""},
    {__LINE__, "3;a\0b\r\nabc\r\n0\r\n\r\n"s, 0, cut, 500, {invalid_size}, ""},
    {__LINE__, "3\r\nabc\r\n0;\0\r\n\r\n"s, 0, cut, 500, {invalid_size}, "abc"},
    // Traces.
    {__LINE__, "3\r\nabc\r\n0\r\n\r\n", 2, whole, 0,
     {"Response Transfer-Encoding chunked", "chunked transfer completed"}, "abc"},
    {__LINE__, "3\r\nabc\r\nz\r\n", 2, cut, 500,
     {"Response Transfer-Encoding chunked", invalid_size}, "abc"},
    // The same again, as an origin sends it.
    {__LINE__, "0\r\n\r\n", 0, whole, 0, {}, ""},
    {__LINE__, "1a ; q=\"x;y z\" ; flag\r\n" + alphabet + "\r\n0\r\n\r\n", 0, whole, 0, {},
     alphabet},
    {__LINE__, " \t1\r\rA\t \r\n" + alphabet + "\r\n0\r\n\r\n", 0, whole, 0, {}, alphabet},
    {__LINE__, "FF\r\n" + binary(255) + "\r\n0\r\n\r\n", 0, whole, 0, {}, binary(255)},
    {__LINE__, "ff\r\n" + binary(255) + "\r\n0\r\n\r\n", 0, whole, 0, {}, binary(255)},
    {__LINE__, "000001a\r\n" + alphabet + "\r\n0\r\n\r\n", 0, whole, 0, {}, alphabet},
    {__LINE__, "5\r\nhello\r\n0;end=1\r\n\r\n", 0, whole, 0, {}, "hello"},
    {__LINE__, "c\r\n0\r\n\r\nabcdefg\r\n0\r\n\r\n", 0, whole, 0, {}, "0\r\n\r\nabcdefg"},
    {__LINE__, hundred_chunks(), 0, whole, 0, {}, binary(5050)},
    // Framing split across sends: "1" "a\r\n..." "...\r" "\n0\r\n" "\r\n".
    {__LINE__, "1a\r\n" + alphabet + "\r\n0\r\n\r\n", 0, whole, 0, {}, alphabet, 0,
     {1, 14, 31, 35}},
    {__LINE__, "5\r\nhello\r\n1", 0, cut, 500, {eof}, "hello"},
    {__LINE__, "5\r\nhello\r\n0x5\r\nworld\r\n0\r\n\r\n", 0, cut, 500, {invalid_size}, "hello"},
    {__LINE__, "5\r\nhello\r\n\0"s + "5\r\nworld\r\n0\r\n\r\n", 0, cut, 500, {invalid_size},
     "hello"},
    {__LINE__, "5\r\nhello\r\n;ext\r\n\r\n", 0, cut, 500, {invalid_size}, "hello"},
    {__LINE__, "100000005\r\nhello\r\n0\r\n\r\n", 0, cut, 500, {invalid_size}, ""},
    {__LINE__, "5\r\nhello\r\rX\n0\r\n\r\n", 0, cut, 500, {eol}, "hello"},
    // A size line, extension and CRs included, the line end after a chunk's
    // data and the trailer section each end within 65536 bytes: an origin
    // that never ends one would hold the fill while its bytes come. The marks
    // are where the decoder stops.
    {__LINE__, "3;" + ext_fill + "\r\nabc\r\n0\r\n\r\n", 0, whole, 0, {}, "abc", 65536},
    {__LINE__, "3;" + ext_fill + "e\r\nabc\r\n0\r\n\r\n", 0, cut, 500, {size_line_bound}, "",
     65536},
    {__LINE__, "3;" + std::string(70000, 'e'), 0, cut, 500, {size_line_bound}, "", 65536},
    // A stream that ends inside the line is cut, unless the bound came
    // first.
    {__LINE__, "3;" + std::string(65536 - 3, 'e'), 0, cut, 500, {eof}, "", 65536},
    {__LINE__, "3;" + std::string(65536 - 2, 'e'), 0, cut, 500, {size_line_bound}, "", 65536},
    // Blanks and CRs count; a byte outside the grammar within the bound is
    // found as before.
    {__LINE__, "3" + std::string(65536 - 2, '\r') + "\nabc\r\n0\r\n\r\n", 0, whole, 0, {}, "abc",
     65536},
    {__LINE__, "3" + std::string(65536 - 1, ' ') + "\nabc\r\n0\r\n\r\n", 0, cut, 500,
     {size_line_bound}, "", 65536},
    {__LINE__, "3" + std::string(65000, ' ') + "x" + std::string(5000, ' '), 0, cut, 500,
     {invalid_size}, "", 65002},
    // The last chunk's size line, after data.
    {__LINE__, "3\r\nabc\r\n0;" + ext_fill + "\r\n\r\n", 0, whole, 0, {}, "abc", 8 + 65536},
    {__LINE__, "3\r\nabc\r\n0;" + ext_fill + "e\r\n\r\n", 0, cut, 500, {size_line_bound}, "abc",
     8 + 65536},
    // The line end after data: CRs, then the LF.
    {__LINE__, "3\r\nabc" + std::string(65536 - 1, '\r') + "\n0\r\n\r\n", 0, whole, 0, {}, "abc",
     6 + 65536},
    {__LINE__, "3\r\nabc" + std::string(65536, '\r') + "\n0\r\n\r\n", 0, cut, 500, {eol}, "abc",
     6 + 65536},
    // The trailer section, its blank line included; the bound comes before
    // the end of the stream.
    {__LINE__, "3\r\nabc\r\n0\r\n" + trailer_of(65536, 80), 0, whole, 0, {}, "abc", 11 + 65536},
    {__LINE__, "3\r\nabc\r\n0\r\n" + trailer_of(65537, 80), 0, cut, 500, {trailer_bound}, "abc",
     11 + 65536},
    {__LINE__, "0\r\n" + trailer_of(65536, 1), 0, whole, 0, {}, "", 3 + 65536},
    {__LINE__, "0\r\nX: " + std::string(70000, 't'), 0, cut, 500, {trailer_bound}, "", 3 + 65536},
    {__LINE__, "0\r\nX: " + std::string(65536 - 3, 't'), 0, cut, 500, {trailer_bound}, "",
     3 + 65536},
    {__LINE__, "0\r\nX: " + std::string(65536 - 4, 't'), 0, whole, 0, {}, "", 3 + 65536},
    {__LINE__, "0\r\n" + std::string(70000, '\r'), 0, cut, 500, {trailer_bound}, "", 3 + 65536},
    {__LINE__, "0\r\n" + repeat("X: 1\r\n", 12000), 0, cut, 500, {trailer_fields}, "", 3 + 606},
    // Framing without an end, for as long as the origin sends: here a
    // megabyte, then the close or the proper end.
    {__LINE__, "5\r\nhello\r\n3;" + std::string(1000000, 'e'), 0, cut, 500, {size_line_bound},
     "hello", 10 + 65536},
    {__LINE__, "5\r\nhello" + std::string(1000000, '\r') + "\n0\r\n\r\n", 0, cut, 500, {eol},
     "hello", 8 + 65536},
    {__LINE__, "5\r\nhello\r\n0\r\n" + repeat("X-Pad: " + std::string(1000, 'p') + "\r\n", 1000),
     0, cut, 500, {trailer_bound}, "hello", 13 + 65536},
    {__LINE__, "5\r\nhello\r\n0\r\nX: " + std::string(1000000, 't'), 0, cut, 500, {trailer_bound},
     "hello", 13 + 65536},
};

}  // namespace orv::answers

#endif
