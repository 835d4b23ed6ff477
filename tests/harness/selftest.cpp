// Checks of the harness itself: the client reading what the scripted origin
// sends, over loopback, whole and byte by byte.
#include "harness.h"

#include <gtest/gtest.h>

using orv::Conn;
using orv::Origin;

namespace {

// Checks the harness's client and scripted origin against each other over loopback. Most replies
// are spelled out by hand, and the framing tests send theirs both whole and one byte per write,
// expecting the same parsed result. The remaining tests cover a body shorter than announced, an
// origin that stays silent, and a port that refuses and then listens again. This request is sent
// as raw bytes, so the origin's record can be compared with it exactly.
const std::string kGet = "GET /x HTTP/1.1\r\nHost: o\r\n\r\n";

// The same bytes whole, and one byte per write so every read boundary occurs.
std::vector<Origin::Reply> both_ways(const std::string &bytes)
{
    Origin::Reply whole(bytes);
    Origin::Reply split;
    // The pause puts at least a millisecond between writes, so a reply of 100 bytes takes 100 ms
    // or more.
    for (char c : bytes)
        split.send(std::string(1, c)).pause(1);
    return {whole, split};
}

TEST(HarnessClient, ReadsChunkedThenPipelinedLengthResponse)
{
    // The second size, A, is hexadecimal for 10 and carries an extension, and a trailer follows
    // the final chunk. The client has to get past both to find where the next response starts.
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhello\r\nA;ext=1\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n";
    std::string length = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc";
    // Both responses travel in one reply, so the second may already be in the client's hands when
    // it finishes the first.
    for (const auto &reply : both_ways(chunked + length)) {
        Origin origin(reply);
        Conn conn(origin.port());
        ASSERT_TRUE(conn.send(kGet));
        orv::Response first = conn.read_response(3000);
        ASSERT_TRUE(first.ok);
        EXPECT_EQ(200, first.status);
        EXPECT_TRUE(first.chunked);
        EXPECT_TRUE(first.framing_ok);
        EXPECT_TRUE(first.final_chunk);
        EXPECT_EQ((std::vector<size_t>{5, 10}), first.chunk_sizes);
        EXPECT_EQ("hello0123456789", first.body);
        // raw_body keeps everything after the head as sent: sizes, extension and trailer included.
        EXPECT_EQ(chunked.substr(chunked.find("\r\n\r\n") + 4), first.raw_body);
        orv::Response second = conn.read_response(3000);
        ASSERT_TRUE(second.ok);
        EXPECT_EQ(404, second.status);
        EXPECT_EQ("3", second.header("content-length"));
        EXPECT_EQ("abc", second.body);
        // The origin has no steps left after the send and closes.
        EXPECT_TRUE(conn.wait_closed(3000));
        ASSERT_TRUE(origin.wait_requests(1));
        EXPECT_EQ(kGet, origin.requests().at(0));
    }
}

TEST(HarnessClient, FlagsBrokenAndCutOffFraming)
{
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The two flags tell failures apart: malformed framing clears both, while a body that merely
    // stops clears only final_chunk. In the first row five bytes decode to hello, then the X
    // stands where CRLF is due.
    struct Case {
        const char *name;
        std::string body;
        bool framing_ok;
        bool final_chunk;
        std::string decoded;
    } cases[] = {
        {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", false, false, "hello"},
        {"bare line feed after the size", "5\nhello\r\n0\r\n\r\n", false, false, ""},
        {"size not hex", "zz\r\nhello\r\n0\r\n\r\n", false, false, ""},
        {"cut inside a chunk", "5\r\nhel", true, false, "hel"},
        {"cut before the final chunk", "5\r\nhello\r\n", true, false, "hello"},
        {"cut inside the final chunk", "5\r\nhello\r\n0\r\n", true, false, "hello"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &reply : both_ways(head + c.body)) {
            Origin origin(reply);
            Conn conn(origin.port());
            ASSERT_TRUE(conn.send(kGet));
            orv::Response res = conn.read_response(3000);
            ASSERT_TRUE(res.ok);
            EXPECT_EQ(c.framing_ok, res.framing_ok);
            EXPECT_EQ(c.final_chunk, res.final_chunk);
            EXPECT_EQ(c.decoded, res.body);
            // The raw bytes are expected in full, even those after the point where the framing
            // broke.
            EXPECT_EQ(c.body, res.raw_body);
            EXPECT_TRUE(res.closed);
        }
    }
}

TEST(HarnessClient, ShortLengthBodyAndSilence)
{
    // Announces 10 bytes but sends 3 and closes, so the client has to return what it got and
    // report the close.
    Origin origin(Origin::Reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
    orv::Response cut = orv::http_get(origin.port(), "/x", "", 3000);
    ASSERT_TRUE(cut.ok);
    EXPECT_EQ("abc", cut.body);
    EXPECT_TRUE(cut.closed);

    // A queued reply takes precedence over the default given to the constructor.
    origin.queue(Origin::Reply().hang());
    long long start = orv::now_ms();
    orv::Response silent = orv::http_get(origin.port(), "/x", "", 300);
    EXPECT_FALSE(silent.ok);
    // A hanging origin does not close, so the client's own timeout of 300 ms has to end the wait.
    // The bound of 250 leaves some slack for timing.
    EXPECT_GE(orv::now_ms() - start, 250);
}

TEST(HarnessOrigin, RefusesThenListensAndRecordsEachConnection)
{
    EXPECT_FALSE(Conn(Origin::unused_port()).connected());

    Origin origin(Origin::Reply(Origin::ok_with_length("one")));
    // Served first, so the refusal starts while the origin waits for more.
    EXPECT_EQ("one", orv::http_get(origin.port(), "/first").body);
    origin.refuse_for(400);
    EXPECT_FALSE(Conn(origin.port()).connected());
    long long until = orv::now_ms() + 3000;
    // Each probe closes at once. Refused ones never reach accept and leave no record; the one that
    // connects leaves an empty record.
    while (!Conn(origin.port()).connected() && orv::now_ms() < until) {
    }
    EXPECT_LT(orv::now_ms(), until);
    // The probe above got the default; a queued reply then repeats once the queue is empty.
    origin.queue(Origin::Reply(Origin::ok_chunked({"tw", "o"})));
    orv::Response a = orv::http_get(origin.port(), "/a", "X-A: 1");
    EXPECT_EQ("two", a.body);
    EXPECT_EQ((std::vector<size_t>{2, 1}), a.chunk_sizes);
    EXPECT_EQ("two", orv::http_get(origin.port(), "/b").body);
    // The four are /first, the successful probe, /a and /b, which puts /a at index 2. The probe
    // counts although it sent nothing, because its connection was finished.
    ASSERT_TRUE(origin.wait_requests(4));
    auto requests = origin.requests();
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\n\r\n", requests[2]);
    EXPECT_EQ("GET /b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", requests[3]);
}

}  // namespace
