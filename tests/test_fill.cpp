// Cache fills through the real server: what the origin is asked, what the
// client and the mirror receive, and how each failure of a fetch ends.
#include "harness.h"
#include "expect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orv::Apache;
using orv::ApacheConfig;
using orv::Origin;
using orv::Response;
using orv::expect::object_bytes;
using orv::expect::same;
using orv::expect::whole;

// An edge in front of the test's origin. The last occurrence of a directive
// wins, so a test appends the ones it changes.
ApacheConfig edge_config(const std::string &directives, const std::string &mpm, bool with_host)
{
    ApacheConfig config;
    config.mpm = mpm;
    config.global = "orvaneEnabled on\n";
    if (with_host)
        config.global += "orvaneHost 127.0.0.1\n";
    config.global += "orvanePort @ORIGIN_PORT@\n"
                     "orvanePath @DOCROOT@\n"
                     "orvaneDebug 1\n"
                     "orvaneTimeout 5\n" +
                     directives;
    return config;
}

struct Edge : orv::Edge {
    explicit Edge(const std::string &directives = "", const std::string &mpm = "event",
                  bool with_host = true)
        : orv::Edge(edge_config(directives, mpm, with_host))
    {
    }
    explicit Edge(const ApacheConfig &config) : orv::Edge(config) {}

    Response get(const std::string &path, int timeout_ms = 5000) const
    {
        return orv::http_get(apache.port(), path, "", timeout_ms);
    }
};

// A 200 whose well-framed body stops after prefix, without the final chunk.
::testing::AssertionResult cut_short(const Response &res, const std::string &prefix)
{
    if (!res.ok)
        return ::testing::AssertionFailure() << "no response head";
    if (res.status != 200)
        return ::testing::AssertionFailure() << "status " << res.status;
    if (!res.chunked || !res.framing_ok)
        return ::testing::AssertionFailure() << "not a well-framed chunked body";
    if (res.final_chunk)
        return ::testing::AssertionFailure() << "final chunk sent for an incomplete object";
    return same(res.body, prefix);
}

std::string ok_head(const std::string &length)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n";
}

// The access log once it holds n lines (the server writes a line after the
// response has gone).
std::string access_log(const Apache &apache, size_t n)
{
    std::string text;
    for (long long deadline = orv::now_ms() + 5000; orv::now_ms() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        text = apache.read_file("../access.log");
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n)
            break;
    }
    return text;
}

// Sets a mirror file's modification time to whole seconds plus nanoseconds.
void set_mtime_ns(const Apache &apache, const std::string &rel, time_t seconds, long nanoseconds)
{
    timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = nanoseconds;
    times[1] = times[0];
    std::string path = apache.docroot() + "/" + rel;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Waits for the start of the next second of the wall clock, so that a test
// and the server read the same second.
time_t next_second()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000L - now.tv_nsec + 20000000L));
    return time(nullptr);
}

// A loopback port whose accept queue is full: a connect to it never
// completes, and nothing can be sent on it.
struct FullBacklog {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};

    FullBacklog()
    {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        // A backlog of 0 queues one connection; the kernel drops later SYNs.
        EXPECT_EQ(listen(listener, 0), 0);
        EXPECT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    }
    ~FullBacklog()
    {
        close(filler);
        close(listener);
    }
    int port() const { return ntohs(addr.sin_port); }
};

// ---------------------------------------------------------------------------

class FillOnMpm : public ::testing::TestWithParam<std::string> {};

class FillOnMirror : public ::testing::TestWithParam<orv::Mirror> {
protected:
    void SetUp() override
    {
        if (!GetParam().fs.empty()) {
            std::string why = orv::mirror_fs_unavailable(GetParam().fs);
            if (!why.empty())
                GTEST_SKIP() << "no " << GetParam().fs << " mirror here: " << why;
        }
    }
    static ApacheConfig config()
    {
        ApacheConfig c = edge_config("", GetParam().mpm, true);
        c.mirror_fs = GetParam().fs;
        return c;
    }
};

TEST_P(FillOnMirror, MissingSegmentIsFetchedOnceThenServedFromTheMirror)
{
    Edge e(config());
    ASSERT_TRUE(e.up);
    // Larger than one chunk, so the client sees several.
    const std::string body = object_bytes(1200000, 1);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(body)));

    Response first = e.get("/live/seg1.ts", 10000);
    EXPECT_TRUE(whole(first, body));
    EXPECT_EQ(first.header("Content-Type"), "video/MP2T");
    EXPECT_EQ(e.origin.request_count(), 1u);
    EXPECT_TRUE(same(e.apache.read_file("live/seg1.ts"), body));
    EXPECT_FALSE(e.apache.file_exists("live/seg1.ts.orvane-fill"));

    Response second = e.get("/live/seg1.ts", 10000);
    EXPECT_TRUE(whole(second, body));
    EXPECT_EQ(second.header("Content-Type"), "video/MP2T");
    EXPECT_EQ(e.origin.request_count(), 1u) << "a present segment went to the origin";
}

TEST_P(FillOnMirror, OriginClosingHalfwayLeavesNothingAndTheNextRequestFetchesAgain)
{
    Edge e(config());
    ASSERT_TRUE(e.up);
    const std::string body = object_bytes(200000, 2);
    const std::string full = Origin::ok_with_length(body);
    e.origin.queue(Origin::Reply().send(full.substr(0, full.size() - 100000)).close());
    e.origin.queue(Origin::Reply(full));

    Response cut = e.get("/live/half.ts");
    if (GetParam().fs.empty()) {
        EXPECT_TRUE(cut_short(cut, body.substr(0, 100000)));
    } else {
        // Without the mark the filler's own client reads each block before
        // it frames it, and reads may lag the size there: it may get less of
        // the object before the cut, or the 404 of a fill that failed before
        // its first byte when nothing of it went out.
        if (cut.status == 200) {
            EXPECT_FALSE(cut.final_chunk);
            EXPECT_EQ(cut.body, body.substr(0, cut.body.size()));
        } else {
            EXPECT_EQ(cut.status, 404);
        }
    }
    EXPECT_TRUE(e.absent("live/half.ts"));
    EXPECT_EQ(e.lines("127.0.0.1 /live/half.ts"), 1u);

    Response again = e.get("/live/half.ts");
    EXPECT_TRUE(whole(again, body));
    EXPECT_EQ(e.origin.request_count(), 2u);
    EXPECT_TRUE(same(e.apache.read_file("live/half.ts"), body));
}

INSTANTIATE_TEST_SUITE_P(Mirror, FillOnMirror, ::testing::ValuesIn(orv::mpms_and_mirrors()),
                         [](const auto &info) { return orv::mirror_name(info.param); });

// An empty object (an empty subtitle segment) is an object however the
// origin frames it: the fill keeps an empty mirror file, whatever asked for
// it first, and every later request is a hit.
TEST_P(FillOnMpm, EmptyObjectIsFilledOnceAndServedEmpty)
{
    Edge e("", GetParam());
    ASSERT_TRUE(e.up);
    const std::string get11 = "GET /live/@.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string get10 = "GET /live/@.ts HTTP/1.0\r\n\r\n";
    const std::string head11 = "HEAD /live/@.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto label = [&](const std::string *request) {
        return request == &get11 ? "GET" : request == &get10 ? "HTTP/1.0 GET" : "HEAD";
    };
    struct Row {
        const char *name;
        std::string reply;
    } rows[] = {
        {"Content-Length 0", ok_head("0")},
        {"Content-Length 0 and bytes after it", ok_head("0") + "EXTRA"},
        {"Content-Length 0 twice", "HTTP/1.1 200 OK\r\nContent-Length: 0, 0\r\n\r\n"},
        {"chunked without data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    };
    // Each check as a request: the HTTP/1.1 body is the final chunk alone,
    // HTTP/1.0 gets the length 0, HEAD no body.
    auto check = [&](const std::string &request, const std::string &name) {
        std::string text = request;
        text.replace(text.find('@'), 1, name);
        const bool head = request.rfind("HEAD", 0) == 0;
        Response res = orv::http_raw(e.apache.port(), text, head);
        EXPECT_EQ(res.status, 200) << text;
        EXPECT_EQ(res.raw_body, request == get11 ? "0\r\n\r\n" : "") << text;
        if (request == get10) {
            EXPECT_EQ(res.header("Content-Length"), "0") << text;
        }
    };
    size_t asked = 0;
    int n = 0;
    for (const auto &row : rows) {
        for (const std::string *first : {&get11, &get10, &head11}) {
            SCOPED_TRACE(std::string(row.name) + ", first asked by " + label(first));
            const std::string name = "empty" + std::to_string(n++);
            e.origin.queue(Origin::Reply(row.reply));
            check(*first, name);
            EXPECT_EQ(e.origin.request_count(), ++asked);
            EXPECT_TRUE(e.apache.file_exists("live/" + name + ".ts"));
            EXPECT_EQ(e.apache.read_file("live/" + name + ".ts"), "");
            EXPECT_FALSE(e.apache.file_exists("live/" + name + ".ts.orvane-fill"));
            for (const std::string *again : {&get11, &get10, &head11})
                check(*again, name);
            EXPECT_EQ(e.origin.request_count(), asked)
                << "an empty object went to the origin again";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mpm, FillOnMpm, ::testing::Values("event", "prefork"),
                         [](const auto &info) { return info.param; });

// A fill that fails after its body started is cut where it stands, the same
// way for every protocol: HTTP/1.1 gets nothing after the last whole chunk,
// HTTP/1.0 the bytes so far and no error page in their place, both a closed
// connection; an HTTP/2 stream is reset, which curl reports. The access log
// shows each request as the 500 it was.
TEST(Fill, CutFillIsVisibleOnEveryProtocol)
{
    ApacheConfig config = edge_config("CustomLog @DIR@/access.log \"%>s %r %H\"\n"
                                      "Protocols h2c http/1.1\n",
                                      "event", true);
    config.modules = {"http2"};
    orv::Edge edge(config);
    ASSERT_TRUE(edge.up);
    const std::string body = object_bytes(300000, 6);
    edge.origin.set_default(
        Origin::Reply().send(ok_head("300000") + body.substr(0, 100000)).pause(300).close());
    const int port = edge.apache.port();

    // HTTP/1.1: exactly the whole chunks, then the close.
    orv::Conn conn(port);
    ASSERT_TRUE(conn.send("GET /live/cut1.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    Response h11 = conn.read_response(10000);
    EXPECT_TRUE(cut_short(h11, body.substr(0, 100000)));
    std::string framing;
    size_t at = 0;
    for (size_t n : h11.chunk_sizes) {
        char header[16];
        snprintf(header, sizeof header, "%zx\r\n", n);
        framing += header + body.substr(at, n) + "\r\n";
        at += n;
    }
    EXPECT_TRUE(same(h11.raw_body, framing));
    EXPECT_TRUE(conn.wait_closed(5000));

    // HTTP/1.0: the bytes so far and the close, nothing else.
    Response h10 = orv::http_raw(port, "GET /live/cut0.ts HTTP/1.0\r\n\r\n", false, 10000);
    EXPECT_EQ(h10.status, 200);
    EXPECT_FALSE(h10.has_header("Transfer-Encoding"));
    EXPECT_EQ(h10.header("Content-Length"), "300000"); // so the cut shows
    EXPECT_TRUE(same(h10.raw_body, body.substr(0, 100000)));
    EXPECT_TRUE(h10.closed);

    // HTTP/2: curl fails the transfer.
    const std::string saved = edge.apache.dir() + "/h2-body";
    const std::string command = "curl -s --max-time 20 --http2-prior-knowledge -o " + saved +
                                " http://127.0.0.1:" + std::to_string(port) + "/live/cut2.ts";
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0) << "curl took the cut stream for a whole one";
    std::string h2 = edge.apache.read_file("../h2-body");
    EXPECT_LT(h2.size(), body.size());
    EXPECT_TRUE(same(h2, body.substr(0, h2.size())));

    const std::string access = access_log(edge.apache, 3);
    for (const char *line : {"500 GET /live/cut1.ts HTTP/1.1", "500 GET /live/cut0.ts HTTP/1.0",
                             "500 GET /live/cut2.ts HTTP/2.0"})
        EXPECT_NE(access.find(line), std::string::npos) << line << "\n" << access;
    for (const char *name : {"live/cut1.ts", "live/cut0.ts", "live/cut2.ts"})
        EXPECT_TRUE(edge.absent(name)) << name;
}

TEST(Fill, Http10ClientGetsTheFillUnframed)
{
    Edge e;
    ASSERT_TRUE(e.up);
    const std::string body = object_bytes(300000, 4);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(body)));

    Response res = orv::http_raw(e.apache.port(), "GET /live/old.ts HTTP/1.0\r\n\r\n");
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(res.has_header("Transfer-Encoding"));
    EXPECT_EQ(res.header("Content-Length"), "300000");
    EXPECT_TRUE(same(res.body, body));
    // The client has every byte once the origin sent it; the commit follows.
    for (long long deadline = orv::now_ms() + 5000;
         !e.apache.file_exists("live/old.ts") && orv::now_ms() < deadline;)
        usleep(5000);
    EXPECT_TRUE(same(e.apache.read_file("live/old.ts"), body));
}

// A follower in another process learns the announced length from the fill
// file itself, so its HTTP/1.0 client can tell a cut too.
TEST(Fill, Http10FollowerInAnotherProcessGetsTheLength)
{
    Edge e("", "prefork");
    ASSERT_TRUE(e.up);
    const std::string body = object_bytes(300000, 9);
    e.origin.set_default(Origin::Reply()
                             .send(ok_head("300000") + body.substr(0, 1000))
                             .pause(600)
                             .send(body.substr(1000))
                             .close());
    orv::Conn filler(e.apache.port());
    ASSERT_TRUE(filler.send("GET /live/far.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(e.origin.wait_requests(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Response follower = orv::http_raw(e.apache.port(), "GET /live/far.ts HTTP/1.0\r\n\r\n");
    EXPECT_EQ(follower.header("Content-Length"), "300000");
    EXPECT_TRUE(same(follower.body, body));
    EXPECT_TRUE(whole(filler.read_response(5000), body));
    EXPECT_EQ(e.origin.request_count(), 1u);
    EXPECT_EQ(e.lines("Following Fill " + e.apache.docroot() + "/live/far.ts"), 1u);
}

// A clean-up may remove a segment between the route's look at the mirror
// and its open: the player still gets the object, fetched again, never 404.
TEST(Fill, SegmentRemovedWhileAskedIsFetchedAgain)
{
    Edge e;
    ASSERT_TRUE(e.up);
    const std::string body = object_bytes(3000, 11);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(body)));
    const std::string mirror = e.apache.docroot() + "/live/gone.ts";

    std::atomic<bool> done{false};
    std::thread remover([&] {
        while (!done)
            if (unlink(mirror.c_str()) != 0)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
    });
    std::atomic<int> bad{0};
    std::vector<std::thread> players;
    for (int p = 0; p < 4; p++)
        players.emplace_back([&] {
            for (int round = 0; round < 60; round++) {
                Response res = e.get("/live/gone.ts");
                if (!whole(res, body)) {
                    bad++;
                    ADD_FAILURE() << "status " << res.status << " body " << res.body.size()
                                  << " final " << res.final_chunk << " head " << res.head;
                }
            }
        });
    for (auto &t : players)
        t.join();
    done = true;
    remover.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(e.lines("cannot open " + mirror), 0u);
}

TEST(Fill, OriginReceivesOneGetWithHostAndAgentOnly)
{
    // The origin's port, which is not 80, stands in Host.
    const std::string agent_tail = ":@ORIGIN_PORT@\r\nUser-Agent: orvane/1.0a\r\n\r\n";
    struct Row {
        const char *name;
        std::string directives;
        std::string url;
        std::string request; // every byte the origin received
        std::string mirror;
    } rows[] = {
        {"default agent", "", "/live/a.ts",
         "GET /live/a.ts HTTP/1.1\r\nHost: 127.0.0.1" + agent_tail, "live/a.ts"},
        {"configured agent, path prefix with a trailing slash",
         "orvaneAgent \"Edge Tester/2.1\"\norvanePath @DOCROOT@/\n", "/live/b.ts",
         "GET live/b.ts HTTP/1.1\r\nHost: 127.0.0.1:@ORIGIN_PORT@\r\n"
         "User-Agent: Edge Tester/2.1\r\n\r\n",
         "live/b.ts"},
        {"decoded CR LF adds no field", "", "/live/a%0d%0aX-Injected:%20yes.ts",
         "GET /live/a%0D%0AX-Injected:%20yes.ts HTTP/1.1\r\nHost: 127.0.0.1" + agent_tail,
         "live/a\r\nX-Injected: yes.ts"},
        {"bytes outside the path characters", "",
         "/live/q%20%25%3F%23%22%3C%3E%5C%5E%60%7B%7C%7D%7f%C3%A9.ts",
         "GET /live/q%20%25%3F%23%22%3C%3E%5C%5E%60%7B%7C%7D%7F%C3%A9.ts HTTP/1.1\r\n"
         "Host: 127.0.0.1" +
             agent_tail,
         "live/q %?#\"<>\\^`{|}\x7f\xC3\xA9.ts"},
        {"path characters pass unchanged", "", "/live/ok-_~!$&'()*+,;=:@.ts",
         "GET /live/ok-_~!$&'()*+,;=:@.ts HTTP/1.1\r\nHost: 127.0.0.1" + agent_tail,
         "live/ok-_~!$&'()*+,;=:@.ts"},
        // The longest name a folder takes: its fill file needs a shorter one.
        {"a name of 255 bytes", "", "/live/" + std::string(252, 'n') + ".ts",
         "GET /live/" + std::string(252, 'n') + ".ts HTTP/1.1\r\nHost: 127.0.0.1" + agent_tail,
         "live/" + std::string(252, 'n') + ".ts"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e(row.directives);
        ASSERT_TRUE(e.up);
        e.origin.set_default(Origin::Reply(Origin::ok_with_length("segment")));

        Response res = e.get(row.url);
        EXPECT_TRUE(whole(res, "segment"));
        std::vector<std::string> got = e.origin.requests();
        ASSERT_EQ(got.size(), 1u);
        std::string request = row.request;
        for (size_t at; (at = request.find("@ORIGIN_PORT@")) != std::string::npos;)
            request.replace(at, 13, std::to_string(e.origin.port()));
        EXPECT_EQ(got[0], request);
        EXPECT_EQ(e.apache.read_file(row.mirror), "segment");
    }
}

TEST(Fill, PlaylistIsReusedWhileFreshAndRefreshedWhenItsAgeReachesTtl)
{
    struct Row {
        const char *name;
        int ttl;
        int age;          // whole seconds before now of the file's modification time
        long nanoseconds; // added to the modification time
        bool fresh;
    } rows[] = {
        {"ttl 80, 79 seconds old", 80, 79, 0, true},
        {"ttl 80, 80 seconds old", 80, 80, 0, false},
        // 79.1 seconds old, but seconds are cut before the comparison.
        {"ttl 80, 80 seconds old in whole seconds", 80, 80, 900000000, false},
        {"ttl 0, modified this second", 0, 0, 0, false},
        // A copy dated ahead of the clock (a clock stepped back, a mirror
        // written by a host whose clock runs ahead) has no known age.
        {"ttl 0, modified in the future", 0, -100, 0, false},
        {"ttl 1, modified five minutes in the future", 1, -300, 0, false},
    };
    const std::string old_list = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\nold.ts\n";
    const std::string new_list = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:2\nnew.ts\n";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e("orvaneTtl " + std::to_string(row.ttl) + "\n");
        ASSERT_TRUE(e.up);
        e.origin.set_default(Origin::Reply(Origin::ok_with_length(new_list)));
        e.apache.write_file("live/p.m3u8", old_list);

        const time_t now = next_second();
        const time_t file_seconds = now - row.age;
        set_mtime_ns(e.apache, "live/p.m3u8", file_seconds, row.nanoseconds);
        Response res = e.get("/live/p.m3u8");

        const std::string times =
            "FILETIME(" + std::to_string(file_seconds) + ") + TTL(" + std::to_string(row.ttl) + ")";
        const std::string expected = row.fresh ? old_list : new_list;
        EXPECT_TRUE(whole(res, expected));
        EXPECT_EQ(res.header("Content-Type"), "application/x-mpegURL");
        EXPECT_EQ(e.apache.read_file("live/p.m3u8"), expected);
        EXPECT_EQ(e.origin.request_count(), row.fresh ? 0u : 1u);
        const std::string trace =
            row.fresh     ? "Reusing File :  " + times + " >  NOW(" + std::to_string(now) + ")"
            : row.age < 0 ? "Refresh File :  FILETIME(" + std::to_string(file_seconds) +
                                ") >  NOW(" + std::to_string(now) + "), in the future"
                          : "Refresh File :  " + times + " <= NOW(" + std::to_string(now) + ")";
        EXPECT_EQ(e.lines(trace), 1u);
        if (!row.fresh && row.ttl > 0) {
            EXPECT_EQ(res.header("Cache-Control"), "max-age=" + std::to_string(row.ttl));
        }

        if (!row.fresh && row.ttl > 0) {
            // The refresh renewed the file's age.
            Response again = e.get("/live/p.m3u8");
            EXPECT_TRUE(whole(again, new_list));
            EXPECT_EQ(e.origin.request_count(), 1u);
        }
    }
}

// Extensions listed by orvanePlaylists and orvaneSegments take their role:
// a segment is fetched once and then served from the mirror, a playlist is
// reused while fresh and refreshed by age. A listed extension's type is the
// server's MIME configuration's, else the module's own for m3u8 and ts;
// without the directives the module keeps its own two whatever mod_mime says.
TEST(Fill, ListedExtensionsTakeTheirRoleAndTheirType)
{
    const std::string recommended = "orvanePlaylists m3u8\n"
                                    "orvaneSegments ts mp4 m4s m4a m4v aac ac3 ec3 vtt webvtt\n";
    const std::string mime = "TypesConfig /etc/mime.types\n";
    struct Row {
        const char *name;
        std::string directives;
        bool mod_mime;
        std::string url;
        bool playlist;
        std::string type; // "" when the response has none
    } rows[] = {
        {"m4s by /etc/mime.types", recommended + mime, true, "/live/seg_1.m4s", false,
         "video/iso.segment"},
        {"init.mp4 by /etc/mime.types", recommended + mime, true, "/live/init.mp4", false,
         "video/mp4"},
        {"upper-case name, listed in lower case", recommended + mime, true, "/live/SUB_1.VTT",
         false, "text/vtt"},
        {"extension listed in upper case", "orvaneSegments TS M4S\n" + mime, true,
         "/live/seg_2.m4s", false, "video/iso.segment"},
        {"type by AddType", recommended + "TypesConfig /dev/null\nAddType audio/eac3 .ec3\n",
         true, "/live/a.ec3", false, "audio/eac3"},
        {"no type known, none sent", recommended + "TypesConfig /dev/null\n", true,
         "/live/sub.webvtt", false, ""},
        {"listed ts without mod_mime: the module's own", recommended, false, "/live/seg_3.ts",
         false, "video/MP2T"},
        {"listed ts by AddType", recommended + "TypesConfig /dev/null\nAddType video/mp2t .ts\n",
         true, "/live/seg_4.ts", false, "video/mp2t"},
        {"listed m3u8 by /etc/mime.types", recommended + mime, true, "/live/a.m3u8", true,
         "application/vnd.apple.mpegurl"},
        {"another playlist extension, module's own type for m3u8 only",
         "orvanePlaylists m3u8 m3u\n", false, "/live/list.m3u", true, ""},
        {"playlist extension moved out of the segments", "orvaneSegments m4s\norvanePlaylists ts\n",
         false, "/live/odd.ts", true, "video/MP2T"},
        {"defaults: ts keeps its own type beside mod_mime", mime, true, "/live/seg_5.ts", false,
         "video/MP2T"},
        {"defaults: m3u8 keeps its own type beside mod_mime", mime, true, "/live/b.m3u8", true,
         "application/x-mpegURL"},
    };
    const std::string body = object_bytes(1000, 7);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ApacheConfig config = edge_config("orvaneTtl 3600\n" + row.directives, "event", true);
        if (row.mod_mime)
            config.modules = {"mime"};
        orv::Edge e(config);
        ASSERT_TRUE(e.up);
        e.origin.set_default(Origin::Reply(Origin::ok_with_length(body)));
        const std::string rel = row.url.substr(1);

        for (int round = 0; round < 2; round++) {
            Response res = orv::http_get(e.apache.port(), row.url);
            EXPECT_TRUE(whole(res, body)) << "round " << round;
            EXPECT_EQ(res.header("Content-Type"), row.type) << "round " << round;
            EXPECT_EQ(res.has_header("Content-Type"), !row.type.empty());
        }
        EXPECT_EQ(e.origin.request_count(), 1u) << "the second request went to the origin";
        EXPECT_TRUE(same(e.apache.read_file(rel), body));

        // Aged past the TTL, a playlist is fetched again and a segment is not.
        e.apache.set_mtime(rel, time(nullptr) - 7200);
        EXPECT_TRUE(whole(orv::http_get(e.apache.port(), row.url), body));
        EXPECT_EQ(e.origin.request_count(), row.playlist ? 2u : 1u);
    }
}

// Without the directives only m3u8 and ts are the module's; the last
// occurrence of a list replaces the earlier one.
TEST(Fill, UnlistedExtensionsAreRefused)
{
    struct Row {
        const char *name;
        std::string directives;
        std::string url;
    } rows[] = {
        {"defaults: m4s", "", "/live/seg_1.m4s"},
        {"defaults: vtt", "", "/live/sub.vtt"},
        {"defaults: key", "", "/live/k.key"},
        {"recommended set: key", "orvaneSegments ts mp4 m4s m4a m4v aac ac3 ec3 vtt webvtt\n",
         "/live/k.key"},
        {"last occurrence wins", "orvaneSegments ts mp4\norvaneSegments ts m4s\n",
         "/live/init.mp4"},
        {"ts not listed any more", "orvaneSegments m4s\n", "/live/seg_1.ts"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e(row.directives);
        ASSERT_TRUE(e.up);
        e.origin.set_default(Origin::Reply(Origin::ok_with_length("object")));
        Response res = e.get(row.url);
        EXPECT_EQ(res.status, 404);
        const std::string extension = row.url.substr(row.url.find('.') + 1);
        EXPECT_EQ(e.lines("incorrect type " + extension), 1u);
        EXPECT_EQ(e.origin.request_count(), 0u);
    }
}

// A range asked while the object is missing or being filled is answered once
// the whole object is in place: the fill fetches it once, and a stale
// playlist is never cut from its old copy.
TEST(Fill, RangeIsAnsweredFromTheFilledObject)
{
    const std::string body = object_bytes(300000, 9);
    const std::string full = Origin::ok_with_length(body);
    // The body arrives in two parts, so a second request comes during the fill.
    const Origin::Reply slow = Origin::Reply().send(full.substr(0, 100000)).pause(500).send(
        full.substr(100000));
    const std::string size = "/" + std::to_string(body.size());

    Edge e("orvaneTtl 3600\n");
    ASSERT_TRUE(e.up);

    // The range request starts the fill itself.
    e.origin.queue(slow);
    Response lead = orv::http_get(e.apache.port(), "/live/lead.ts", "Range: bytes=1000-1999");
    EXPECT_EQ(lead.status, 206);
    EXPECT_EQ(lead.header("Content-Range"), "bytes 1000-1999" + size);
    EXPECT_EQ(lead.header("Accept-Ranges"), "bytes");
    EXPECT_TRUE(lead.final_chunk);
    EXPECT_TRUE(same(lead.body, body.substr(1000, 1000)));
    EXPECT_TRUE(same(e.apache.read_file("live/lead.ts"), body));

    // It follows a fill that a plain request started.
    e.origin.queue(slow);
    Response plain;
    std::thread first([&] { plain = e.get("/live/follow.ts"); });
    ASSERT_TRUE(e.origin.wait_requests(2));
    Response ranged = orv::http_get(e.apache.port(), "/live/follow.ts", "Range: bytes=-100");
    first.join();
    EXPECT_TRUE(whole(plain, body));
    EXPECT_EQ(plain.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.header("Content-Range"), "bytes 299900-299999" + size);
    EXPECT_TRUE(same(ranged.body, body.substr(299900)));
    EXPECT_EQ(e.origin.request_count(), 2u);

    // A stale playlist: the range is cut from the refreshed one.
    const std::string new_list = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:2\nnew.ts\n";
    e.apache.write_file("live/p.m3u8", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\nold.ts\n");
    e.apache.set_mtime("live/p.m3u8", time(nullptr) - 7200);
    e.origin.queue(Origin::Reply(Origin::ok_with_length(new_list)));
    Response list = orv::http_get(e.apache.port(), "/live/p.m3u8", "Range: bytes=8-");
    EXPECT_EQ(list.status, 206);
    EXPECT_EQ(list.header("Content-Range"),
              "bytes 8-" + std::to_string(new_list.size() - 1) + "/" +
                  std::to_string(new_list.size()));
    EXPECT_EQ(list.body, new_list.substr(8));
    EXPECT_EQ(e.origin.request_count(), 3u);

    // An origin that has no such object: nothing is served or kept.
    e.origin.queue(Origin::Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    Response missing = orv::http_get(e.apache.port(), "/live/none.ts", "Range: bytes=0-9");
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(e.absent("live/none.ts"));
    EXPECT_EQ(e.origin.request_count(), 4u);
}

TEST(Fill, FailedRefreshKeepsThePreviousPlaylist)
{
    const std::string old_list = "#EXTM3U\nold.ts\n";
    struct Row {
        const char *name;
        Origin::Reply reply;
        int status;
        std::string sent; // body bytes the client got before the failure
    } rows[] = {
        {"origin answers 500",
         Origin::Reply("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nfail"), 404,
         ""},
        {"origin closes inside the body",
         Origin::Reply().send(ok_head("100") + "#EXTM3U\nne").close(), 200, "#EXTM3U\nne"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e;
        ASSERT_TRUE(e.up);
        e.origin.set_default(row.reply);
        e.apache.write_file("live/p.m3u8", old_list);
        e.apache.set_mtime("live/p.m3u8", time(nullptr) - 1000);

        Response res = e.get("/live/p.m3u8");
        if (row.status == 200) {
            EXPECT_TRUE(cut_short(res, row.sent));
        } else {
            EXPECT_EQ(res.status, row.status);
        }
        EXPECT_EQ(e.origin.request_count(), 1u);
        EXPECT_EQ(e.apache.read_file("live/p.m3u8"), old_list);
        EXPECT_FALSE(e.apache.file_exists("live/p.m3u8.orvane-fill"));
        EXPECT_EQ(e.lines("127.0.0.1 /live/p.m3u8"), 1u);
    }
}

TEST(Fill, AcceptedResponseHeads)
{
    const std::string long_line = "X-Long: " + std::string(15990, 'a'); // 15998 bytes
    struct Row {
        const char *name;
        Origin::Reply reply;
        std::string body;
    } rows[] = {
        {"HTTP/1.0 status line", Origin::Reply("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
         "hello"},
        {"status without reason", Origin::Reply("HTTP/1.1 200\r\nContent-Length: 5\r\n\r\nhello"),
         "hello"},
        {"lower-case name, blanks before the value",
         Origin::Reply("HTTP/1.1 200 OK\r\ncontent-length:    5\r\n\r\nhello"), "hello"},
        {"line without a colon ignored",
         Origin::Reply("HTTP/1.1 200 OK\r\nJunk\r\nContent-Length: 5\r\n\r\nhello"), "hello"},
        {"lines ended by LF alone", Origin::Reply("HTTP/1.1 200 OK\nContent-Length: 5\n\nhello"),
         "hello"},
        {"bytes beyond the length go nowhere", Origin::Reply(ok_head("5") + "helloEXTRA"), "hello"},
        {"header line of 15998 bytes",
         Origin::Reply("HTTP/1.1 200 OK\r\n" + long_line + "\r\nContent-Length: 5\r\n\r\nhello"),
         "hello"},
        {"tab after the colon, blanks after the value",
         Origin::Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding:\tchunked  \r\n\r\n"
                       "5\r\nhello\r\n0\r\n\r\n"),
         "hello"},
        {"interim answers before the 200",
         Origin::Reply("HTTP/1.1 103 Early Hints\r\nLink: </live/a.ts>; rel=preload\r\n\r\n"
                       "HTTP/1.1 100 Continue\r\n\r\n" +
                       ok_head("5") + "hello"),
         "hello"},
        {"one length twice",
         Origin::Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello"),
         "hello"},
        {"head and body in several sends",
         Origin::Reply()
             .send("HTTP/1.1 200 OK\r\nContent-")
             .pause(100)
             .send("Length: 5\r\n\r")
             .pause(100)
             .send("\nhel")
             .pause(100)
             .send("lo"),
         "hello"},
    };
    Edge e;
    ASSERT_TRUE(e.up);
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "live/ok" + std::to_string(n++) + ".ts";
        e.origin.queue(row.reply);
        Response res = e.get("/" + name);
        EXPECT_TRUE(whole(res, row.body));
        EXPECT_EQ(e.apache.read_file(name), row.body);
    }
    EXPECT_EQ(e.origin.request_count(), static_cast<size_t>(n));
}

TEST(Fill, UnusableOriginAnswersEndIn404WithTheirLine)
{
    const std::string long_line = "X-Long: " + std::string(15991, 'a'); // 15999 bytes
    std::string big_fields, many_fields;
    for (int i = 0; i < 8; i++)
        big_fields += "X-Big: " + std::string(9000, 'b') + "\r\n";
    for (int i = 0; i < 100; i++)
        many_fields += "X: y\r\n";
    struct Row {
        const char *name;
        Origin::Reply reply;
        std::string line; // "" when the fill's own line is the only one
    } rows[] = {
        {"status 404",
         Origin::Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"),
         "expected origin server 200"},
        {"status 304", Origin::Reply("HTTP/1.1 304 Not Modified\r\n\r\n"),
         "expected origin server 200"},
        {"status 301",
         Origin::Reply("HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1/x.ts\r\n"
                       "Content-Length: 0\r\n\r\n"),
         "expected origin server 200"},
        {"no blank in the status line",
         Origin::Reply("HTTP/1.1-200-OK\r\nContent-Length: 2\r\n\r\nok"),
         "expected origin server 200"},
        {"empty first line", Origin::Reply("\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
         "expected origin server response line"},
        {"Content-Length -5", Origin::Reply(ok_head("-5") + "hello"),
         "expected valid content-length"},
        {"Content-Length abc", Origin::Reply(ok_head("abc") + "hello"),
         "expected valid content-length"},
        {"Content-Length beyond 64 bits", Origin::Reply(ok_head("9223372036854775808") + "hello"),
         "expected valid content-length"},
        {"no framing", Origin::Reply("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close"),
         "expected content-length or chunked"},
        {"chunked only as the last of a list",
         Origin::Reply(
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
         "expected chunked as the only transfer coding"},
        {"a coding other than chunked, with a length",
         Origin::Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n"
                       "\x1f\x8b\x08\x00\x00"),
         "expected chunked as the only transfer coding"},
        {"two different lengths",
         Origin::Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 11\r\n\r\n"
                       "hello world"),
         "expected one content-length value"},
        // Not taken for the framing field, it made the chunk framing the body.
        {"a blank before the colon",
         Origin::Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\nContent-Length: 10\r\n"
                       "\r\n5\r\nhello\r\n0\r\n\r\n"),
         "expected field names without a trailing blank"},
        {"a folded field line",
         Origin::Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n 2\r\n\r\nhello"),
         "expected field lines without folding"},
        // Taken for the blank line, it made "X: 1\r" the body.
        {"NUL at the start of a header line",
         Origin::Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + std::string(1, '\0') +
                       "X: 1\r\n\r\nhello"),
         "expected response head without NUL bytes"},
        {"head over 64 KiB",
         Origin::Reply("HTTP/1.1 200 OK\r\n" + big_fields + "Content-Length: 5\r\n\r\nhello"),
         "expected response head of at most 65536 bytes"},
        {"101 header fields",
         Origin::Reply("HTTP/1.1 200 OK\r\n" + many_fields + "Content-Length: 5\r\n\r\nhello"),
         "expected at most 100 header fields"},
        {"header line of 15999 bytes",
         Origin::Reply("HTTP/1.1 200 OK\r\n" + long_line + "\r\nContent-Length: 5\r\n\r\nhello"),
         "expected header line shorter than 15999 bytes"},
        {"closed before the head", Origin::Reply().close(), "expected response from server"},
        {"reset before the head", Origin::Reply().reset(), "expected response from server"},
        {"closed inside the head",
         Origin::Reply().send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n").close(), ""},
    };
    Edge e("orvaneDebug 2\n");
    ASSERT_TRUE(e.up);
    size_t n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "/live/bad" + std::to_string(n++) + ".ts";
        const size_t before = row.line.empty() ? 0 : e.lines(row.line);
        e.origin.queue(row.reply);

        Response res = e.get(name);
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(e.origin.request_count(), n);
        if (!row.line.empty()) {
            EXPECT_EQ(e.lines(row.line), before + 1);
        }
        EXPECT_EQ(e.lines("Received Response  400"), n);
        EXPECT_EQ(e.lines("127.0.0.1 " + name), 1u);
        EXPECT_TRUE(e.absent(name.substr(1)));
    }
}

// With orvaneFolders On a request into folders the mirror lacks is filled
// by its real name, and the folders appear once the origin has sent the
// object, with the owner and mode of the folder above them. The fill file
// waits in the deepest folder there is, named for the rest of the path:
// however deep or long that rest, the object fills.
TEST_P(FillOnMpm, MissingFoldersAreMadeAfterTheOriginAnswered)
{
    ApacheConfig config = edge_config("orvaneFolders On\n"
                                      "orvaneSegments ts mp4 m4s\n"
                                      "TypesConfig /etc/mime.types\n",
                                      GetParam(), true);
    config.modules = {"mime"};
    orv::Edge e(config);
    ASSERT_TRUE(e.up);
    const std::string docroot = e.apache.docroot();
    ASSERT_EQ(chmod((docroot + "/live").c_str(), 0775), 0);
    struct stat live;
    ASSERT_EQ(stat((docroot + "/live").c_str(), &live), 0);
    const std::string body = object_bytes(600000, 12);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(body)));
    std::string deep;
    std::vector<std::string> deep_folders;
    for (int i = 0; i < 60; i++) {
        deep += "d" + std::to_string(i) + "/";
        deep_folders.push_back("live/" + deep.substr(0, deep.size() - 1));
    }
    const std::string wide(150, 'w');

    struct Row {
        const char *name;
        std::string url;
        std::vector<std::string> folders; // made by the fill, outermost first
        std::string type;
    } rows[] = {
        {"a playlist one folder down", "/live/v0/index.m3u8", {"live/v0"}, "application/x-mpegURL"},
        {"a segment three folders down",
         "/live/a/b/c/seg_1.m4s",
         {"live/a", "live/a/b", "live/a/b/c"},
         "video/iso.segment"},
        {"in a folder made before", "/live/a/b/init.mp4", {}, "video/mp4"},
        {"sixty folders down", "/live/" + deep + "seg_1.m4s", deep_folders, "video/iso.segment"},
        {"two folders of 150 bytes",
         "/live/" + wide + "/" + wide + "/seg_1.m4s",
         {"live/" + wide, "live/" + wide + "/" + wide},
         "video/iso.segment"},
        {"a name of 255 bytes", "/live/" + std::string(251, 'n') + ".m4s", {}, "video/iso.segment"},
        {"a name of 255 bytes in a new folder",
         "/live/n/" + std::string(251, 'n') + ".m4s",
         {"live/n"},
         "video/iso.segment"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const size_t asked = e.origin.request_count() + 1;
        Response res = orv::http_get(e.apache.port(), row.url);
        EXPECT_TRUE(whole(res, body));
        EXPECT_EQ(res.header("Content-Type"), row.type);
        std::vector<std::string> got = e.origin.requests();
        EXPECT_EQ(got.size(), asked);
        if (got.size() == asked) {
            EXPECT_EQ(got.back().rfind("GET " + row.url + " HTTP/1.1\r\n", 0), 0u) << got.back();
        }
        EXPECT_TRUE(same(e.apache.read_file(row.url.substr(1)), body));
        for (const auto &folder : row.folders) {
            struct stat st;
            if (lstat((docroot + "/" + folder).c_str(), &st) != 0) {
                ADD_FAILURE() << "no folder " << folder;
                break;
            }
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
            EXPECT_EQ(st.st_mode & 07777, live.st_mode & 07777) << folder;
            EXPECT_EQ(st.st_uid, live.st_uid) << folder;
            EXPECT_EQ(st.st_gid, live.st_gid) << folder;
        }
        // The next request is served from the mirror.
        EXPECT_TRUE(whole(orv::http_get(e.apache.port(), row.url), body));
        EXPECT_EQ(e.origin.request_count(), asked);
    }
    // The fill files of the fills are gone.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(docroot))
        EXPECT_EQ(entry.path().string().find(".orvane-fill"), std::string::npos) << entry.path();
}

// Folders are made for a 200 only, below orvanePath only, and never through
// a symbolic link; without orvaneFolders none are made at all.
TEST(Fill, NoFolderIsMadeWhereItMustNotBe)
{
    const std::string outside = ::testing::TempDir() + "orvane-outside-" + std::to_string(getpid());
    struct Row {
        const char *name;
        std::string directives;
        std::string url;
        Origin::Reply reply;
        std::string line;    // the module's line, @DOCROOT@ replaced
        std::string absent;  // what must not exist afterwards, below the document root
        size_t asked;
        int status = 404;
    } rows[] = {
        {"the origin answers 404", "orvaneFolders On\n", "/live/gone/a.ts",
         Origin::Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
         "127.0.0.1 /live/gone/a.ts", "live/gone", 1},
        {"the origin is cut short", "orvaneFolders On\n", "/live/cut/a.ts",
         Origin::Reply().send(ok_head("100") + "part").close(), "127.0.0.1 /live/cut/a.ts",
         "live/cut", 1, 200},
        {"a link to a folder outside in the way", "orvaneFolders On\n", "/live/link/v0/a.ts",
         Origin::Reply(Origin::ok_with_length("segment")),
         "cannot create @DOCROOT@/live/link/v0/a.ts", "live/link/v0", 0},
        {"above orvanePath", "orvaneFolders On\norvanePath @DOCROOT@/live/in\n",
         "/live/inside/a.ts", Origin::Reply(Origin::ok_with_length("segment")),
         "cannot create @DOCROOT@/live/inside/a.ts", "live/inside", 0},
        // The server refuses such a name itself in a folder that exists.
        {"a name longer than a folder takes", "orvaneFolders On\n",
         "/live/long/" + std::string(253, 'n') + ".ts",
         Origin::Reply(Origin::ok_with_length("segment")),
         "cannot create @DOCROOT@/live/long/" + std::string(253, 'n') + ".ts", "live/long", 0},
        {"no name after the folder", "orvaneFolders On\n", "/live/v3/README",
         Origin::Reply(Origin::ok_with_length("segment")),
         "incorrect type @DOCROOT@/live/v3/README", "live/v3", 0},
        {"orvaneFolders Off", "orvaneFolders Off\n", "/live/v4/a.ts",
         Origin::Reply(Origin::ok_with_length("segment")), "incorrect type ", "live/v4", 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e(row.directives);
        ASSERT_TRUE(e.up);
        e.apache.make_dir("live/in");
        const std::string docroot = e.apache.docroot();
        std::filesystem::remove_all(outside);
        std::filesystem::create_directories(outside);
        // Writable by the server's user: only the module keeps it empty.
        std::filesystem::permissions(outside, std::filesystem::perms::all);
        ASSERT_EQ(symlink(outside.c_str(), (docroot + "/live/link").c_str()), 0);
        e.origin.set_default(row.reply);

        Response res = e.get(row.url);
        EXPECT_EQ(res.status, row.status);
        EXPECT_FALSE(res.final_chunk);
        std::string line = row.line;
        if (line.find("@DOCROOT@") != std::string::npos)
            line.replace(line.find("@DOCROOT@"), 9, docroot);
        EXPECT_EQ(e.lines(line), 1u) << line;
        EXPECT_EQ(e.origin.request_count(), row.asked);
        struct stat st;
        EXPECT_NE(lstat((docroot + "/" + row.absent).c_str(), &st), 0) << row.absent;
        EXPECT_TRUE(std::filesystem::is_empty(outside)) << "made outside the mirror";
        for (const auto &entry : std::filesystem::recursive_directory_iterator(docroot))
            EXPECT_EQ(entry.path().string().find(".orvane-fill"), std::string::npos)
                << entry.path();
    }
    std::filesystem::remove_all(outside);
}

// Players ask for several objects of a new folder at once: each is filled
// once or more, whole, and the folder is made once.
TEST(Fill, ConcurrentFillsIntoOneNewFolder)
{
    Edge e("orvaneFolders On\n");
    ASSERT_TRUE(e.up);
    const std::string body = object_bytes(200000, 13);
    e.origin.set_default(Origin::Reply().send(Origin::ok_with_length(body).substr(0, 1000)).pause(
        100).send(Origin::ok_with_length(body).substr(1000)));
    constexpr int kObjects = 4;
    constexpr int kClients = 12;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string folder = "/live/r" + std::to_string(round) + "/";
        std::vector<Response> got(kClients);
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; i++)
            clients.emplace_back([&, i] {
                got[i] = e.get(folder + "seg_" + std::to_string(i % kObjects) + ".ts", 10000);
            });
        for (auto &client : clients)
            client.join();
        for (int i = 0; i < kClients; i++)
            EXPECT_TRUE(whole(got[i], body)) << "client " << i;
        for (int i = 0; i < kObjects; i++)
            EXPECT_TRUE(same(e.apache.read_file(folder.substr(1) + "seg_" + std::to_string(i) + ".ts"),
                             body));
    }
}

// The fill file of an object in a missing folder is named for the rest of
// its path, and a file in the folder there is may have that very text as its
// name ("t/seg.ts" with t missing, and "t%2Fseg.ts"). While one fills, the
// other is asked: each gets a fill of its own, the origin's bytes for its own
// target, and its own place in the mirror.
TEST_P(FillOnMpm, FolderPathAndTheNameThatSpellsItFillApart)
{
    struct Row {
        const char *name;
        int first; // 0: the path into the missing folder, 1: the literal name, -1: both at once
        int rounds;
    } rows[] = {
        {"the folder path first", 0, 1},
        {"the literal name first", 1, 1},
        {"both at once", -1, 4},
    };
    int folder = 0;
    uint32_t seed = 100;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e("orvaneFolders On\n", GetParam());
        ASSERT_TRUE(e.up);
        for (int round = 0; round < row.rounds; round++) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::string t = "t" + std::to_string(folder++);
            const std::string urls[2] = {"/live/" + t + "/seg.ts", "/live/" + t + "%252Fseg.ts"};
            const std::string targets[2] = {"GET /live/" + t + "/seg.ts HTTP/1.1\r\n",
                                            "GET /live/" + t + "%252Fseg.ts HTTP/1.1\r\n"};
            const std::string mirror[2] = {"live/" + t + "/seg.ts", "live/" + t + "%2Fseg.ts"};
            // Each connection gets bytes of its own, slowly: the first fill
            // still runs when the second request comes.
            const size_t before = e.origin.request_count();
            std::string bodies[2];
            for (auto &body : bodies) {
                body = object_bytes(300000, seed++);
                const std::string bytes = Origin::ok_with_length(body);
                e.origin.queue(Origin::Reply()
                                   .send(bytes.substr(0, 1000))
                                   .pause(300)
                                   .send(bytes.substr(1000)));
            }
            Response got[2];
            std::vector<std::thread> clients;
            if (row.first >= 0) {
                clients.emplace_back([&] { got[row.first] = e.get(urls[row.first], 10000); });
                ASSERT_TRUE(e.origin.wait_requests(before + 1));
                clients.emplace_back(
                    [&] { got[1 - row.first] = e.get(urls[1 - row.first], 10000); });
            } else {
                for (int i = 0; i < 2; i++)
                    clients.emplace_back([&, i] { got[i] = e.get(urls[i], 10000); });
            }
            for (auto &client : clients)
                client.join();

            // Which connection asked for which object decides its bytes.
            // A round that asked less leaves a reply queued for the next.
            std::vector<std::string> asked = e.origin.requests();
            if (asked.size() != before + 2) {
                ADD_FAILURE() << asked.size() - before << " origin requests for two objects";
                break;
            }
            for (int i = 0; i < 2; i++) {
                SCOPED_TRACE(urls[i]);
                int connection = -1;
                for (int c = 0; c < 2; c++)
                    if (asked[before + c].rfind(targets[i], 0) == 0)
                        connection = c;
                ASSERT_GE(connection, 0) << "the origin was not asked for " << targets[i];
                EXPECT_TRUE(whole(got[i], bodies[connection]));
                EXPECT_TRUE(same(e.apache.read_file(mirror[i]), bodies[connection]));
            }
        }
        for (const auto &entry : std::filesystem::recursive_directory_iterator(e.apache.docroot()))
            EXPECT_EQ(entry.path().string().find(".orvane-fill"), std::string::npos)
                << entry.path();
    }
}

TEST(Fill, MirrorNamesThatCannotBeFilled)
{
    Edge e;
    ASSERT_TRUE(e.up);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length("segment")));
    const std::string docroot = e.apache.docroot();
    e.apache.make_dir("live/dir.ts");
    e.apache.make_dir("live/locked");
    ASSERT_EQ(chmod((docroot + "/live/locked").c_str(), 0555), 0);
    struct Row {
        const char *name;
        std::string url;
        std::string line;
    } rows[] = {
        {"directory at the name", "/live/dir.ts", "cannot create " + docroot + "/live/dir.ts"},
        {"folder the server cannot write", "/live/locked/a.ts",
         "cannot create " + docroot + "/live/locked/a.ts"},
        // The server stops the mapped name at the missing folder, which has no
        // extension the module serves.
        {"missing mirror folder", "/live/gone/a.ts", "incorrect type "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Response res = e.get(row.url);
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(e.lines(row.line), 1u);
    }
    EXPECT_EQ(e.origin.requests().size(), 0u);
    EXPECT_FALSE(e.apache.file_exists("live/dir.ts.orvane-fill"));
    EXPECT_FALSE(e.apache.file_exists("live/locked/a.ts.orvane-fill"));
    EXPECT_FALSE(e.apache.file_exists("live/gone"));
}

// A link at the fill name is no fill: the fill never writes through it, and
// neither creates nor overwrites what it points to outside the mirror.
TEST(Fill, LinkAtTheFillNameIsNotFollowed)
{
    Edge e;
    ASSERT_TRUE(e.up);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length("segment")));
    const std::string outside = e.apache.dir() + "/outside";
    struct Row {
        const char *name;
        const char *object;
        bool target_exists;
    } rows[] = {
        {"link to a missing file outside", "live/l1.ts", false},
        {"link to an empty file outside", "live/l2.ts", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string target = outside + "-" + (row.object + 5);
        if (row.target_exists)
            close(open(target.c_str(), O_CREAT | O_WRONLY, 0666));
        const std::string link = e.apache.docroot() + "/" + row.object + ".orvane-fill";
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

        EXPECT_TRUE(whole(e.get(std::string("/") + row.object), "segment"));
        struct stat st;
        ASSERT_EQ(lstat((e.apache.docroot() + "/" + row.object).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the object is not a regular file";
        EXPECT_EQ(e.apache.read_file(row.object), "segment");
        EXPECT_FALSE(e.apache.file_exists(std::string(row.object) + ".orvane-fill"));
        if (row.target_exists) {
            EXPECT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 0) << "the target outside was written";
        } else {
            EXPECT_NE(stat(target.c_str(), &st), 0) << "the target outside was created";
        }
    }
}

TEST(Fill, OriginThatCannotBeReached)
{
    const std::string refused = "Connection refused by  127.0.0.1";
    const std::string connecting = "Connecting to host  127.0.0.1";
    const std::string failed = "127.0.0.1 /live/r.ts";
    const FullBacklog full;
    struct Row {
        const char *name;
        std::string directives;
        bool refusing; // the origin port refuses every connection
        bool with_host;
        std::vector<std::pair<std::string, size_t>> lines; // exact line, times
        long long min_ms;                                  // the back-off sleeps at least
    } rows[] = {
        // clang-format off
        {"refused, one attempt", "orvaneRetries 1\n", true, true,
         {{refused, 1}, {connecting, 1}, {failed, 1}}, 0},
        {"refused, three attempts with doubling back-off", "orvaneRetries 3\norvaneRetry 100000\n",
         true, true, {{refused, 3}, {connecting, 3}, {failed, 1}}, 300},
        {"refused, default ten attempts", "", true, true,
         {{refused, 10}, {connecting, 10}, {failed, 1}}, 0},
        {"retries 0", "orvaneRetries 0\n", false, true, {{connecting, 0}, {failed, 1}}, 0},
        {"negative retries", "orvaneRetries -3\n", false, true, {{connecting, 0}, {failed, 1}}, 0},
        {"unresolvable host", "orvaneHost nonexistent.invalid\n", false, true,
         {{"Cannot resolve host nonexistent.invalid", 1},
          {"Connecting to host  nonexistent.invalid", 0},
          {"nonexistent.invalid /live/r.ts", 1}}, 0},
        {"no orvaneHost", "", false, false, {{"cannot fetch no orvaneHost configured", 1}}, 0},
        // The connect times out, which is no refusal: the request cannot go.
        {"connect never completes", "orvaneRetries 1\norvaneTimeout 1\norvanePort " +
             std::to_string(full.port()) + "\n", false, true,
         {{connecting, 1}, {"failure writing origin socket", 1},
          {"expected response from server", 0}, {failed, 1}}, 0},
        // clang-format on
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string directives = row.directives;
        if (row.refusing)
            directives += "orvanePort " + std::to_string(Origin::unused_port()) + "\n";
        Edge e(directives, "event", row.with_host);
        ASSERT_TRUE(e.up);
        e.origin.set_default(Origin::Reply(Origin::ok_with_length("segment")));

        const long long start = orv::now_ms();
        Response res = e.get("/live/r.ts", 10000);
        const long long took = orv::now_ms() - start;

        EXPECT_EQ(res.status, 404);
        for (const auto &[line, times] : row.lines)
            EXPECT_EQ(e.lines(line), times) << line;
        EXPECT_GE(took, row.min_ms);
        EXPECT_EQ(e.origin.requests().size(), 0u);
        EXPECT_TRUE(e.absent("live/r.ts"));
    }
}

TEST(Fill, RefusedAttemptsBackOffUntilTheOriginAccepts)
{
    Edge e("orvaneRetries 6\norvaneRetry 200000\n");
    ASSERT_TRUE(e.up);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length("late segment")));
    e.origin.refuse_for(500);

    const long long start = orv::now_ms();
    Response res = e.get("/live/late.ts", 15000);
    const long long took = orv::now_ms() - start;

    EXPECT_TRUE(whole(res, "late segment"));
    EXPECT_EQ(e.origin.request_count(), 1u);
    const size_t refusals = e.lines("Connection refused by  127.0.0.1");
    EXPECT_GE(refusals, 1u);
    EXPECT_LT(refusals, 6u);
    // The request went out on the attempt after the last refusal.
    EXPECT_EQ(e.lines("Connecting to host  127.0.0.1"), refusals + 1);
    // Sleeps of 200, 400, 800 ms ... after each refusal.
    EXPECT_GE(took, 200LL * ((1LL << refusals) - 1));
}

TEST(Fill, SilentOriginTimesOutWhileTheServerServesOthers)
{
    Edge e("orvaneTimeout 1\n");
    ASSERT_TRUE(e.up);
    e.apache.write_file("live/here.ts", "in the mirror");
    e.origin.set_default(Origin::Reply().hang());

    Response slow;
    long long slow_done = 0;
    const long long start = orv::now_ms();
    std::thread client([&] {
        slow = e.get("/live/silent.ts", 15000);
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
    EXPECT_EQ(e.lines("127.0.0.1 /live/silent.ts"), 1u);
    EXPECT_TRUE(e.absent("live/silent.ts"));

    // An origin that stalls inside the body ends the same way, after the head.
    e.origin.set_default(Origin::Reply().send(ok_head("100") + "first part").hang());
    const long long stall_start = orv::now_ms();
    Response stalled = e.get("/live/stalled.ts", 15000);
    EXPECT_TRUE(cut_short(stalled, "first part"));
    EXPECT_GE(orv::now_ms() - stall_start, 900);
    EXPECT_TRUE(e.absent("live/stalled.ts"));
}

TEST(Fill, LengthBeyond32BitsIsAccepted)
{
    Edge e("orvaneDebug 2\n");
    ASSERT_TRUE(e.up);
    e.origin.set_default(Origin::Reply().send(ok_head("3221225472") + "first bytes").close());

    Response res = e.get("/live/huge.ts");
    EXPECT_TRUE(cut_short(res, "first bytes"));
    EXPECT_EQ(e.lines("Response Content-Length 3221225472"), 1u);
    EXPECT_EQ(e.lines("127.0.0.1 /live/huge.ts"), 1u);
    EXPECT_TRUE(e.absent("live/huge.ts"));
}

TEST(Fill, TracesAtDebug2ForALengthBody)
{
    Edge e("orvaneDebug 2\n");
    ASSERT_TRUE(e.up);
    e.origin.set_default(Origin::Reply(
        "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nServer: scripted\r\n\r\nhello world"));

    Response res = e.get("/live/t.ts");
    ASSERT_TRUE(whole(res, "hello world"));

    // Each writer's lines keep their own order.
    Edge::Traces traces = e.traces();
    EXPECT_EQ(traces.relay, (std::vector<std::string>{
                         "Connecting to host  127.0.0.1",
                         "Sending Request for  /live/t.ts",
                         "Origin Server HTTP Response HTTP/1.1 200 OK",
                         "Content-Length 11",
                         "Server scripted",
                         "Response Content-Length 11",
                         "content_length transfer completed",
                     }));
    EXPECT_EQ(traces.chunks, Edge::chunk_lines(res));
}

} // namespace
