// How each answer of an origin ends through the real server, and the
// origins that refuse, cannot be reached, stay silent or stall.
#include "harness.h"
#include "expect.h"
#include "served.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orv::Edge;
using orv::Origin;
using orv::Response;
using orv::with_traces;
using orv::expect::cut_short;
using orv::expect::same;
using orv::expect::whole;

// A loopback port whose accept queue is full: a connect to it never
// completes, and nothing can be sent on it.
struct FullBacklog {
    // Both sockets stay open for the whole life of the object: closing the listener early would
    // make later connects end in a refusal instead of hanging. SOCK_CLOEXEC keeps programs that
    // this process starts from inheriting them.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};

    // The order matters: bind to port 0, read back the port the kernel chose, listen, then take
    // the one queue slot with filler. The checks are EXPECT because a constructor cannot use
    // ASSERT, which returns from the function.
    FullBacklog()
    {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // sin_port was left at 0 by the initializer, so bind picked a free port; this call writes
        // the real one into addr, where the connect below and port() read it.
        EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        // A backlog of 0 queues one connection; the kernel drops later SYNs.
        EXPECT_EQ(listen(listener, 0), 0);
        // The kernel finishes this handshake without an accept, and since nothing here ever
        // accepts, the connection keeps the slot occupied until the destructor runs.
        EXPECT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    }
    ~FullBacklog()
    {
        close(filler);
        close(listener);
    }
    int port() const
    {
        return ntohs(addr.sin_port);
    }
};

// ---------------------------------------------------------------------------

// The heads of answers.h that a fill takes, and those it refuses (a 404
// with the failure's line, or a body cut short once bytes came).
TEST(Fill, AcceptedResponseHeads)
{
    Edge e(with_traces());
    ASSERT_TRUE(e.up);
    int n = 0;
    for (const auto &row : orv::answers::heads)
        if (row.end == orv::answers::whole)
            orv::answers::expect_served(e, row, "", "/live/ok" + std::to_string(n++) + ".ts");
}

TEST(Fill, UnusableOriginAnswersEndIn404WithTheirLine)
{
    Edge e(with_traces("orvaneDebug 2\n"));
    ASSERT_TRUE(e.up);
    int n = 0;
    for (const auto &row : orv::answers::heads)
        if (row.end != orv::answers::whole)
            orv::answers::expect_served(e, row, "", "/live/bad" + std::to_string(n++) + ".ts");
}

TEST(Fill, OriginThatCannotBeReached)
{
    const std::string refusing_port = std::to_string(Origin::unused_port());
    // Each refused attempt's line names the port (at orvaneDebug 1 and up).
    const std::string refused = "Connection refused by  127.0.0.1:" + refusing_port;
    const std::string connecting = "Connecting to host  127.0.0.1";
    const std::string failed = "127.0.0.1 /live/r.ts ORV01002: ";
    const std::string every =
        failed + "fetch from 127.0.0.1:" + refusing_port + ": refused every connection (";
    const FullBacklog full;
    struct Row {
        const char *name;
        std::string directives;
        bool refusing; // the origin port refuses every connection
        bool with_host;
        std::vector<std::pair<std::string, size_t>> lines; // line's beginning, times
        long long min_ms;                                  // the back-off sleeps at least
    } rows[] = {
        // clang-format off
        {"refused, one attempt", "orvaneRetries 1\n", true, true,
         {{refused, 1}, {connecting, 1}, {every + "1 attempt)", 1}, {failed, 1}}, 0},
        {"refused, three attempts with doubling back-off", "orvaneRetries 3\norvaneRetry 100000\n",
         true, true, {{refused, 3}, {connecting, 3}, {every + "3 attempts)", 1}, {failed, 1}}, 300},
        {"refused, default ten attempts", "", true, true,
         {{refused, 10}, {connecting, 10}, {every + "10 attempts)", 1}, {failed, 1}}, 0},
        {"retries 0", "orvaneRetries 0\n", false, true, {{connecting, 0}, {failed, 1}}, 0},
        {"negative retries", "orvaneRetries -3\n", false, true, {{connecting, 0}, {failed, 1}}, 0},
        {"unresolvable host", "orvaneHost nonexistent.invalid\n", false, true,
         {{"Cannot resolve host nonexistent.invalid", 1},
          {"Connecting to host  nonexistent.invalid", 0},
          {"nonexistent.invalid /live/r.ts ORV01002: ", 1}}, 0},
        {"no orvaneHost", "orvanePort @ORIGIN_PORT@\n", false, false, {{"cannot fetch no orvaneHost configured", 1}}, 0},
        // The connect times out, which is no refusal: the request cannot go.
        {"connect never completes", "orvaneRetries 1\norvaneTimeout 1\norvanePort " +
             std::to_string(full.port()) + "\n", false, true,
         {{connecting, 1}, {"failure writing origin socket", 1},
          {"expected response from server", 0}, {failed, 1}}, 0},
        // clang-format on
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        orv::EdgeSetup setup = with_traces(row.directives);
        if (row.refusing)
            setup.directives += "orvanePort " + refusing_port + "\n";
        setup.origin = row.with_host;
        Edge e(setup);
        ASSERT_TRUE(e.up);
        e.origin.set_default(Origin::Reply(Origin::ok_with_length("segment")));

        const long long start = orv::now_ms();
        Response res = e.get("/live/r.ts", "", 10000);
        const long long took = orv::now_ms() - start;

        EXPECT_EQ(res.status, 404);
        for (const auto &[line, times] : row.lines)
            EXPECT_EQ(e.lines_from(line), times) << line;
        EXPECT_GE(took, row.min_ms);
        EXPECT_EQ(e.origin.requests().size(), 0u);
        EXPECT_TRUE(e.absent("live/r.ts"));
    }
}

TEST(Fill, RefusedAttemptsBackOffUntilTheOriginAccepts)
{
    Edge e(with_traces("orvaneRetries 6\norvaneRetry 200000\n"));
    ASSERT_TRUE(e.up);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length("late segment")));
    e.origin.refuse_for(500);

    const long long start = orv::now_ms();
    Response res = e.get("/live/late.ts", "", 15000);
    const long long took = orv::now_ms() - start;

    EXPECT_TRUE(whole(res, "late segment"));
    EXPECT_EQ(e.origin.request_count(), 1u);
    const size_t refusals =
        e.lines("Connection refused by  127.0.0.1:" + std::to_string(e.origin.port()));
    EXPECT_GE(refusals, 1u);
    EXPECT_LT(refusals, 6u);
    // The request went out on the attempt after the last refusal.
    EXPECT_EQ(e.lines("Connecting to host  127.0.0.1"), refusals + 1);
    // Sleeps of 200, 400, 800 ms ... after each refusal.
    EXPECT_GE(took, 200LL * ((1LL << refusals) - 1));
}

TEST(Fill, SilentOriginTimesOutWhileTheServerServesOthers)
{
    Edge e(with_traces("orvaneTimeout 1\n"));
    ASSERT_TRUE(e.up);
    e.apache.write_file("live/here.ts", "in the mirror");
    e.origin.set_default(Origin::Reply().hang());

    Response slow;
    long long slow_done = 0;
    const long long start = orv::now_ms();
    std::thread client([&] {
        slow = e.get("/live/silent.ts", "", 15000);
        slow_done = orv::now_ms();
    });
    EXPECT_TRUE(e.origin.wait_requests(1));
    Response other = e.get("/live/here.ts");
    const long long other_done = orv::now_ms();
    client.join();

    EXPECT_TRUE(whole(other, "in the mirror"));
    EXPECT_LT(other_done, slow_done) << "the silent origin held up another request";
    EXPECT_EQ(slow.status, 404);
    EXPECT_GE(slow_done - start, 900);
    EXPECT_LT(slow_done - start, 10000);
    EXPECT_EQ(e.lines("expected response from server"), 1u);
    EXPECT_EQ(e.lines_from("127.0.0.1 /live/silent.ts ORV01002: "), 1u);
    EXPECT_TRUE(e.absent("live/silent.ts"));

    // An origin that stalls inside the body ends the same way, after the head.
    e.origin.set_default(Origin::Reply().send(Origin::ok_head("100") + "first part").hang());
    const long long stall_start = orv::now_ms();
    Response stalled = e.get("/live/stalled.ts", "", 15000);
    EXPECT_TRUE(cut_short(stalled, "first part"));
    EXPECT_GE(orv::now_ms() - stall_start, 900);
    EXPECT_TRUE(e.absent("live/stalled.ts"));
}

TEST(Fill, LengthBeyond32BitsIsAccepted)
{
    Edge e(with_traces("orvaneDebug 2\n"));
    ASSERT_TRUE(e.up);
    e.origin.set_default(
        Origin::Reply().send(Origin::ok_head("3221225472") + "first bytes").close());

    Response res = e.get("/live/huge.ts");
    EXPECT_TRUE(cut_short(res, "first bytes"));
    EXPECT_EQ(e.lines("Response Content-Length 3221225472"), 1u);
    EXPECT_EQ(e.lines_from("127.0.0.1 /live/huge.ts ORV01002: "), 1u);
    EXPECT_TRUE(e.absent("live/huge.ts"));
}

// ---------------------------------------------------------------------------

// A failed fill answers its filler's client and every follower alike (other
// threads on event, other processes on prefork): with orvaneErrors Gateway
// as a gateway does, by default 404 as described; never stored.
class GatewayOnMpm : public ::testing::TestWithParam<const char *> {};

// The lambda puts the parameter into the test name, so a run shows event or prefork instead of an
// index. Such names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Mpm, GatewayOnMpm, ::testing::Values("event", "prefork"),
                         [](const auto &info) { return std::string(info.param); });

TEST_P(GatewayOnMpm, FailedFillGivesItsStatusToTheFillerAndEveryFollower)
{
    const std::string mpm = GetParam();
    const std::string refused_port = std::to_string(Origin::unused_port());
    // The origin answers a while after the request, so that the followers
    // come while the fill runs.
    auto late = [](const std::string &bytes) {
        return Origin::Reply().pause(1000).send(bytes).close();
    };
    struct Row {
        const char *name;
        std::string directives;
        Origin::Reply reply;
        bool reaches_origin;
        int status;
        std::string retry_after; // "" for none
    } rows[] = {
        // clang-format off
        {"503 with Retry-After", "orvaneErrors Gateway\n",
         late("HTTP/1.1 503 Busy\r\nRetry-After: 120\r\nContent-Length: 4\r\n\r\nbusy"), true, 503, "120"},
        {"503 with a date", "orvaneErrors gateway\n",
         late("HTTP/1.1 503 Busy\r\nX: y\r\nretry-after:  Wed, 21 Oct 2026 07:28:00 GMT \r\n\r\n"), true,
         503, "Wed, 21 Oct 2026 07:28:00 GMT"},
        {"503 without Retry-After", "orvaneErrors Gateway\n",
         late("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"), true, 503, ""},
        {"500", "orvaneErrors Gateway\n",
         late("HTTP/1.1 500 Oops\r\nRetry-After: 5\r\nContent-Length: 0\r\n\r\n"), true, 502, ""},
        {"404 stays 404", "orvaneErrors Gateway\n",
         late("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), true, 404, ""},
        {"403", "orvaneErrors Gateway\n",
         late("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"), true, 404, ""},
        {"invalid answer", "orvaneErrors Gateway\n",
         late("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"), true, 502, ""},
        {"cut before the first body byte", "orvaneErrors Gateway\n",
         late("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"), true, 502, ""},
        {"silent origin", "orvaneErrors Gateway\norvaneTimeout 1\n", Origin::Reply().hang(), true,
         504, ""},
        {"refused", "orvaneErrors Gateway\norvaneRetries 4\norvaneRetry 500000\norvanePort " +
             refused_port + "\n", Origin::Reply(), false, 502, ""},
        {"NotFound, 503", "orvaneErrors Gateway\norvaneErrors NotFound\n",
         late("HTTP/1.1 503 Busy\r\nRetry-After: 120\r\nContent-Length: 0\r\n\r\n"), true, 404, ""},
        {"default, silent origin", "orvaneTimeout 1\n", Origin::Reply().hang(), true, 404, ""},
        // clang-format on
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        orv::EdgeSetup setup = with_traces(
            (mpm == "prefork" ? "StartServers 8\nMinSpareServers 8\n" : "") + row.directives, mpm);
        Edge e(setup);
        ASSERT_TRUE(e.up);
        e.origin.set_default(row.reply);

        std::vector<std::unique_ptr<orv::Conn>> conns;
        conns.push_back(std::make_unique<orv::Conn>(e.apache.port()));
        ASSERT_TRUE(conns.back()->send(orv::get_request("/live/f.ts")));
        if (row.reaches_origin)
            EXPECT_TRUE(e.origin.wait_requests(1));
        else
            EXPECT_TRUE(e.apache.wait_log("Connection refused by"));
        for (int i = 0; i < 3; i++) {
            conns.push_back(std::make_unique<orv::Conn>(e.apache.port()));
            ASSERT_TRUE(conns.back()->send(orv::get_request("/live/f.ts")));
        }
        EXPECT_TRUE(e.apache.wait_log("Following Fill", 5000, 3));
        for (const Response &res : orv::read_all(conns, 15000)) {
            EXPECT_EQ(res.status, row.status);
            EXPECT_EQ(res.header("Cache-Control"), "no-store");
            EXPECT_EQ(res.has_header("Retry-After"), !row.retry_after.empty());
            EXPECT_EQ(res.header("Retry-After"), row.retry_after);
        }
        EXPECT_EQ(e.origin.request_count(), row.reaches_origin ? 1u : 0u);
        EXPECT_EQ(e.lines_from("127.0.0.1 /live/f.ts ORV01002: "), 1u);
        EXPECT_TRUE(e.absent("live/f.ts"));
    }
}

// Every failure is one line: its described text, then its tagged cause,
// the client and the request: what the origin did (and how often it was
// tried), how much of an announced body came, the wait that ran out, the
// system's error.
class CauseOnMpm : public ::testing::TestWithParam<const char *> {};

INSTANTIATE_TEST_SUITE_P(Mpm, CauseOnMpm, ::testing::Values("event", "prefork"),
                         [](const auto &info) { return std::string(info.param); });

TEST_P(CauseOnMpm, EachFailureLineCarriesItsCause)
{
    const std::string refused_port = std::to_string(Origin::unused_port());
    const std::string expired = "0 bytes of the body received; The timeout specified has expired";
    struct Row {
        const char *name;
        std::string directives;
        Origin::Reply reply;
        std::string path;
        std::string line;  // the described line; @D@ stands for the document root
        std::string cause; // how the rest of it starts after a blank; @O@: the origin's port
    } rows[] = {
        // clang-format off
        {"cut after part of its length", "",
         Origin::Reply().send(Origin::ok_head("100") + "0123456789").close(), "/live/c.ts",
         "127.0.0.1 /live/c.ts",
         "ORV01002: fetch from 127.0.0.1:@O@: body cut after 10 of 100 bytes"},
        {"chunked body cut", "",
         Origin::Reply().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n").close(),
         "/live/c.ts", "127.0.0.1 /live/c.ts",
         "ORV01002: fetch from 127.0.0.1:@O@: chunked body cut after 3 bytes"},
        {"status with Retry-After", "",
         Origin::Reply("HTTP/1.1 503 Busy\r\nRetry-After: 9\r\nContent-Length: 0\r\n\r\n"),
         "/live/c.ts", "127.0.0.1 /live/c.ts",
         "ORV01002: fetch from 127.0.0.1:@O@: answered status 503, Retry-After: 9"},
        {"status", "", Origin::Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
         "/live/c.ts", "127.0.0.1 /live/c.ts",
         "ORV01002: fetch from 127.0.0.1:@O@: answered status 404"},
        {"invalid answer", "", Origin::Reply("HTTP/1.1 200 OK\r\n\r\nabc"), "/live/c.ts",
         "127.0.0.1 /live/c.ts",
         "ORV01002: fetch from 127.0.0.1:@O@: an answer that is not taken (status 200)"},
        // The wait that ran out, by name and length.
        {"silent origin", "orvaneTimeout 1\n", Origin::Reply().hang(), "/live/c.ts",
         "127.0.0.1 /live/c.ts",
         "ORV01002: fetch from 127.0.0.1:@O@: silent for 1 s (orvaneTimeout), " + expired},
        {"silent origin, a playlist's bound", "orvaneTimeout 5\norvanePlaylistTimeout 1\n",
         Origin::Reply().hang(), "/live/c.m3u8", "127.0.0.1 /live/c.m3u8",
         "ORV01002: fetch from 127.0.0.1:@O@: silent for 1 s (orvanePlaylistTimeout), " + expired},
        {"silent origin, a held blocking reload", "orvaneTimeout 1\norvaneHold 2\n",
         Origin::Reply().hang(), "/live/c.m3u8?_HLS_msn=5&_HLS_part=1", "127.0.0.1 /live/c.m3u8",
         "ORV01002: fetch from 127.0.0.1:@O@: silent for 2 s (orvaneHold), " + expired},
        {"held reload whose body stalls", "orvaneTimeout 1\norvaneHold 4\n",
         Origin::Reply().send(Origin::ok_head("100") + "#EXTM3U\n").hang(),
         "/live/c.m3u8?_HLS_msn=5&_HLS_part=1", "127.0.0.1 /live/c.m3u8",
         "ORV01002: fetch from 127.0.0.1:@O@: silent for 1 s (orvaneTimeout), 8 bytes of the body received; "},
        {"refused", "orvaneRetries 2\norvanePort " + refused_port + "\n", Origin::Reply(),
         "/live/c.ts", "127.0.0.1 /live/c.ts",
         "ORV01002: fetch from 127.0.0.1:" + refused_port +
             ": refused every connection (2 attempts); Connection refused"},
        {"unresolvable host", "orvaneHost nonexistent.invalid\n", Origin::Reply(), "/live/c.ts",
         "nonexistent.invalid /live/c.ts",
         "ORV01002: fetch from nonexistent.invalid:@O@: unreachable; "},
        {"folder the server may not write", "", Origin::Reply(Origin::ok_with_length("abc")),
         "/live/ro/c.ts", "cannot create @D@/live/ro/c.ts",
         "ORV01003: @D@/live/ro/c.ts.orvane-fill: Permission denied"},
        {"no regular file at the name", "", Origin::Reply(Origin::ok_with_length("abc")),
         "/live/dir.ts", "cannot create @D@/live/dir.ts",
         "ORV01003: something other than a regular file is there"},
        {"unreadable object", "", Origin::Reply(), "/live/locked.hls",
         "cannot open @D@/live/locked.hls", "ORV01004: Permission denied"},
        // clang-format on
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e(with_traces(row.directives, GetParam()));
        ASSERT_TRUE(e.up);
        e.origin.set_default(row.reply);
        e.apache.make_dir("live/ro");
        ASSERT_EQ(chmod((e.apache.docroot() + "/live/ro").c_str(), 0555), 0);
        e.apache.make_dir("live/dir.ts");
        e.apache.write_file("live/locked.hls", "document");
        ASSERT_EQ(chmod((e.apache.docroot() + "/live/locked.hls").c_str(), 0), 0);
        ASSERT_EQ(chown((e.apache.docroot() + "/live/locked.hls").c_str(), 0, 0), 0);

        Response res = e.get(row.path, "", 10000);
        EXPECT_FALSE(res.final_chunk);
        auto expand = [&](std::string text) {
            for (size_t at; (at = text.find("@D@")) != std::string::npos;)
                text.replace(at, 3, e.apache.docroot());
            for (size_t at; (at = text.find("@O@")) != std::string::npos;)
                text.replace(at, 3, std::to_string(e.origin.port()));
            return text;
        };
        const std::string line = expand(row.line);
        const std::string start = line + " " + expand(row.cause);
        const std::string whom = " (client 127.0.0.1:";
        const std::string request = ", GET " + row.path + " HTTP/1.1)";
        const std::vector<std::string> lines = e.module_lines();
        auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.compare(0, line.size() + 1, line + " ") == 0;
        });
        ASSERT_NE(at, lines.end()) << line;
        EXPECT_EQ(at->rfind(start, 0), 0u) << *at;
        EXPECT_NE(at->find(whom, start.size()), std::string::npos) << *at;
        EXPECT_EQ(at->size() > request.size() ? at->substr(at->size() - request.size()) : "",
                  request);
        // Its cause is on no line of its own.
        EXPECT_EQ(e.lines_from(line), 1u);
        EXPECT_EQ(e.lines_from("ORV"), 0u);
    }
}

// A refused origin writes one line per failed fill, whatever LogLevel says:
// nothing of each attempt (those lines are traces), nothing else from the
// module or the server.
TEST_P(CauseOnMpm, RefusedFillsWriteOneLineEach)
{
    const std::string port = std::to_string(Origin::unused_port());
    orv::EdgeSetup setup;
    setup.mpm = GetParam();
    setup.directives = "orvanePort " + port + "\n";
    Edge e(setup);
    ASSERT_TRUE(e.up);
    const size_t before = e.apache.log_lines().size();
    const std::vector<std::string> paths = {"/live/a.ts", "/live/b.m3u8", "/live/a.ts",
                                            "/live/c.ts", "/live/b.m3u8", "/live/a.ts"};
    for (const std::string &path : paths)
        EXPECT_EQ(e.get(path).status, 404) << path;

    const std::vector<std::string> all = e.apache.log_lines();
    ASSERT_EQ(all.size() - before, paths.size());
    for (size_t i = 0; i < paths.size(); i++) {
        const std::string &line = all[before + i];
        const std::string start = "[orvane:notice] 127.0.0.1 " + paths[i] +
                                  " ORV01002: fetch from 127.0.0.1:" + port +
                                  ": refused every connection (10 attempts); Connection refused "
                                  "(client 127.0.0.1:";
        const std::string end = ", GET " + paths[i] + " HTTP/1.1)";
        EXPECT_EQ(line.rfind(start, 0), 0u) << line;
        EXPECT_EQ(line.size() > end.size() ? line.substr(line.size() - end.size()) : "", end)
            << line;
    }
}

// A follower whose fill fails after bytes went out ends cut, and its line
// says how much it had sent; the filler's client has the fill's own cause.
TEST_P(CauseOnMpm, FollowerCutShortSaysHowMuchItSent)
{
    Edge e(with_traces(GetParam() == std::string("prefork") ? "StartServers 4\nMinSpareServers 4\n" : "",
                       GetParam()));
    ASSERT_TRUE(e.up);
    e.origin.set_default(
        Origin::Reply().send(Origin::ok_head("100000") + std::string(30000, 'x')).pause(1500).close());
    std::vector<std::unique_ptr<orv::Conn>> conns;
    for (int i = 0; i < 2; i++) {
        conns.push_back(std::make_unique<orv::Conn>(e.apache.port()));
        ASSERT_TRUE(conns.back()->send(orv::get_request("/live/f.ts")));
        if (i == 0) {
            EXPECT_TRUE(e.origin.wait_requests(1));
        }
    }
    for (const Response &res : orv::read_all(conns, 15000)) {
        EXPECT_EQ(res.status, 200);
        EXPECT_FALSE(res.final_chunk);
        EXPECT_EQ(res.body, std::string(30000, 'x').substr(0, res.body.size()));
    }
    const std::vector<std::string> lines = e.module_lines();
    const std::string path = e.apache.docroot() + "/live/f.ts";
    auto begins = [&](const std::string &start) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string &line) { return line.rfind(start, 0) == 0; });
    };
    EXPECT_EQ(begins("incomplete object " + path +
                     " ORV01007: its fill failed after 30000 bytes "
                     "were sent (client 127.0.0.1:"),
              1);
    EXPECT_EQ(begins("127.0.0.1 /live/f.ts ORV01002: fetch from 127.0.0.1:" +
                     std::to_string(e.origin.port()) +
                     ": body cut after 30000 of 100000 bytes (client 127.0.0.1:"),
              1);
    EXPECT_EQ(e.origin.request_count(), 1u);
}

// Playlists may wait for the origin less (or more) than segments: an origin
// that answers after two seconds is too late for a bound of one.
TEST(Timeout, PlaylistsHaveABoundOfTheirOwn)
{
    // The origin answers after 2 seconds, so a bound of 1 gives 504 and a bound of 5 gives 200. A
    // playlist bound of 0 means no limit, and leaving the directive out applies orvaneTimeout to
    // playlists too.
    struct Row {
        const char *name;
        std::string directives;
        int playlist, segment; // statuses
    } rows[] = {
        {"shorter for playlists", "orvaneTimeout 5\norvanePlaylistTimeout 1\n", 504, 200},
        {"longer for playlists", "orvaneTimeout 1\norvanePlaylistTimeout 5\n", 200, 504},
        {"none for playlists", "orvaneTimeout 1\norvanePlaylistTimeout 0\n", 200, 504},
        {"orvaneTimeout's by default", "orvaneTimeout 1\n", 504, 504},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e(with_traces("orvaneErrors Gateway\n" + row.directives));
        ASSERT_TRUE(e.up);
        // Both paths get the same answer, so only the name asked for, .m3u8 or .ts, can make the
        // results differ.
        e.origin.set_default(
            Origin::Reply().pause(2000).send(Origin::ok_with_length("#EXTM3U\n")).close());
        // launch::async starts the request at once, next to the segment's; the default policy
        // might put it off until get(). The lambda refers to e, which is safe to leave scope
        // because the future is destroyed first and waits for the thread.
        std::future<Response> list =
            std::async(std::launch::async, [&] { return e.get("/live/p.m3u8", "", 15000); });
        Response segment = e.get("/live/s.ts", "", 15000);
        EXPECT_EQ(list.get().status, row.playlist);
        EXPECT_EQ(segment.status, row.segment);
        EXPECT_EQ(e.origin.request_count(), 2u);
    }
}

TEST(Gateway, DirectivesRefuseWhatTheyCannotRead)
{
    // Each message must name the directive and repeat the rejected value. "2s" shows that trailing
    // characters are refused and not cut off, and -1 marks the lower limit, as 0 is accepted.
    for (const auto &[line, message] : std::vector<std::pair<std::string, std::string>>{
             {"orvaneErrors 502", "orvaneErrors takes NotFound or Gateway, not 502"},
             {"orvanePlaylistTimeout -1", "orvanePlaylistTimeout takes a number of seconds, not -1"},
             {"orvanePlaylistTimeout 2s", "orvanePlaylistTimeout takes a number of seconds, not 2s"},
         }) {
        SCOPED_TRACE(line);
        std::string output;
        orv::EdgeSetup setup = with_traces(line + "\n");
        // Only the configuration is checked, so no server or origin is started; a result other
        // than 0 means it was refused.
        EXPECT_NE(orv::Apache::check_config(orv::edge_config(setup), &output), 0);
        EXPECT_NE(output.find(message), std::string::npos) << output;
    }
}

} // namespace
