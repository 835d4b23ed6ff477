// Cache fills through the real server: what the origin is asked, what the
// client and the mirror receive, on every protocol, and where a fill cannot
// be made in the mirror.
#include "harness.h"
#include "expect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orv::ApacheConfig;
using orv::Edge;
using orv::Origin;
using orv::Response;
using orv::with_traces;
using orv::expect::chunks;
using orv::expect::cut_short;
using orv::expect::object_bytes;
using orv::expect::same;
using orv::expect::whole;

// ---------------------------------------------------------------------------

class FillOnMpm : public ::testing::TestWithParam<std::string> {};

class FillOnMirror : public orv::OnMirror {
protected:
    static ApacheConfig config()
    {
        ApacheConfig c = orv::edge_config(with_traces("", GetParam().mpm));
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

    Response first = e.get("/live/seg1.ts", "", 10000);
    EXPECT_TRUE(whole(first, body));
    EXPECT_EQ(first.header("Content-Type"), "video/MP2T");
    EXPECT_EQ(e.origin.request_count(), 1u);
    EXPECT_TRUE(same(e.apache.read_file("live/seg1.ts"), body));
    EXPECT_FALSE(e.apache.file_exists("live/seg1.ts.orvane-fill"));

    Response second = e.get("/live/seg1.ts", "", 10000);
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
    EXPECT_EQ(e.lines_from("127.0.0.1 /live/half.ts ORV01002: "), 1u);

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
    Edge e(with_traces("", GetParam()));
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
        {"Content-Length 0", Origin::ok_head("0")},
        {"Content-Length 0 and bytes after it", Origin::ok_head("0") + "EXTRA"},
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
    ApacheConfig config = orv::edge_config(with_traces("CustomLog @DIR@/access.log \"%>s %r %H\"\n"
                                                        "Protocols h2c http/1.1\n"));
    config.modules = {"http2"};
    Edge edge(config);
    ASSERT_TRUE(edge.up);
    const std::string body = object_bytes(300000, 6);
    edge.origin.set_default(
        Origin::Reply().send(Origin::ok_head("300000") + body.substr(0, 100000)).pause(300).close());
    const int port = edge.apache.port();

    // HTTP/1.1: exactly the whole chunks, then the close.
    orv::Conn conn(port);
    ASSERT_TRUE(conn.send("GET /live/cut1.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    Response h11 = conn.read_response(10000);
    EXPECT_TRUE(cut_short(h11, body.substr(0, 100000)));
    EXPECT_TRUE(same(h11.raw_body, chunks(body, h11.chunk_sizes)));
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

    const std::vector<std::string> access = orv::access_lines(edge.apache, 3);
    for (const std::string line : {"500 GET /live/cut1.ts HTTP/1.1", "500 GET /live/cut0.ts HTTP/1.0",
                                   "500 GET /live/cut2.ts HTTP/2.0"})
        EXPECT_TRUE(std::any_of(access.begin(), access.end(),
                                [&](const std::string &l) { return l.find(line) != std::string::npos; }))
            << line << "\n" << ::testing::PrintToString(access);
    for (const char *name : {"live/cut1.ts", "live/cut0.ts", "live/cut2.ts"})
        EXPECT_TRUE(edge.absent(name)) << name;
}

TEST(Fill, Http10ClientGetsTheFillUnframed)
{
    Edge e(with_traces());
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
    Edge e(with_traces("", "prefork"));
    ASSERT_TRUE(e.up);
    const std::string body = object_bytes(300000, 9);
    e.origin.set_default(Origin::Reply()
                             .send(Origin::ok_head("300000") + body.substr(0, 1000))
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
    Edge e(with_traces());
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
        // The path prefix's last slash is still the target's first.
        {"configured agent, path prefix with a trailing slash",
         "orvaneAgent \"Edge Tester/2.1\"\norvanePath @DOCROOT@/\n", "/live/b.ts",
         "GET /live/b.ts HTTP/1.1\r\nHost: 127.0.0.1:@ORIGIN_PORT@\r\n"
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
        Edge e(with_traces(row.directives));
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

TEST(Fill, MirrorNamesThatCannotBeFilled)
{
    Edge e(with_traces());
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
        {"directory at the name", "/live/dir.ts",
         "cannot create " + docroot + "/live/dir.ts ORV01003: "},
        {"folder the server cannot write", "/live/locked/a.ts",
         "cannot create " + docroot + "/live/locked/a.ts ORV01003: "},
        // The server stops the mapped name at the missing folder, which has no
        // extension the module serves.
        {"missing mirror folder", "/live/gone/a.ts", "incorrect type "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Response res = e.get(row.url);
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(e.lines_from(row.line), 1u);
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
    Edge e(with_traces());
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

} // namespace
