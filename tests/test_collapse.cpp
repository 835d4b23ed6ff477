// Collapsed fills: however many players miss one object at once, the origin
// is asked once, and every player streams the object while it is written.
#include "harness/harness.h"
#include "harness/expect.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <future>

namespace {

using orv::ApacheConfig;
using orv::Conn;
using orv::Origin;
using orv::Response;
using orv::expect::object_bytes;
using orv::filler_pid;
using orv::get_request;
using orv::herd;
using orv::paced;
using orv::read_all;

// Workers for a hundred players at once; the herd's filler may wait on its
// origin for up to ten seconds.
orv::EdgeSetup setup(const std::string &mpm)
{
    orv::EdgeSetup s;
    s.mpm = mpm;
    s.timeout = 10;
    s.directives = mpm == "prefork" ? "StartServers 40\nMinSpareServers 40\nMaxSpareServers 120\n"
                                      "MaxRequestWorkers 150\n"
                                    : "ThreadsPerChild 50\nMaxRequestWorkers 150\n";
    return s;
}

class Collapse : public orv::OnMirror {
protected:
    // directives are added to the edge's own.
    static ApacheConfig config(const std::string &directives = "")
    {
        orv::EdgeSetup s = setup(GetParam().mpm);
        s.directives += directives;
        ApacheConfig c = orv::edge_config(s);
        c.mirror_fs = GetParam().fs;
        return c;
    }
};

TEST_P(Collapse, HundredMissesMakeOneOriginRequestAndEveryBodyIsWhole)
{
    const std::string object = object_bytes(3 * 1024 * 1024 + 17, 1);
    orv::Edge e(config());
    ASSERT_TRUE(e.up);
    e.origin.set_default(paced(object, 20, 1000));

    constexpr int clients = 100;
    int whole = 0;
    for (const Response &r : herd(e.apache.port(), "/live/herd.ts", clients, 30000)) {
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.framing_ok);
        if (r.final_chunk && r.body == object)
            whole++;
        for (size_t n : r.chunk_sizes)
            EXPECT_LE(n, 512000u);
    }
    EXPECT_EQ(whole, clients);
    EXPECT_EQ(e.origin.request_count(), 1u);
    EXPECT_TRUE(e.apache.read_file("live/herd.ts") == object);
    EXPECT_FALSE(e.apache.file_exists("live/herd.ts.orvane-fill"));
}

TEST_P(Collapse, FailedFillEndsEveryFollowerWithoutFinalChunk)
{
    const std::string object = object_bytes(1024 * 1024, 2);
    Origin::Reply broken;
    broken.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(object.size()) +
                "\r\n\r\n" + object.substr(0, 300000));
    broken.pause(1500);
    broken.close();
    orv::Edge e(config());
    ASSERT_TRUE(e.up);
    e.origin.set_default(broken);
    e.origin.queue(broken);

    for (const Response &r : herd(e.apache.port(), "/live/cut.ts", 20, 20000)) {
        EXPECT_EQ(r.status, 200);
        EXPECT_FALSE(r.final_chunk);
        EXPECT_EQ(r.body, object.substr(0, r.body.size()));
    }
    // Followers that read the fill's failure end with it. Where the mirror
    // keeps no attributes they cannot: each process asked the origin for
    // the rest, which broke off as well.
    const size_t asked = e.origin.request_count();
    if (GetParam().fs.empty())
        EXPECT_EQ(asked, 1u);
    else
        EXPECT_GE(asked, 2u);
    EXPECT_FALSE(e.apache.file_exists("live/cut.ts"));
    EXPECT_FALSE(e.apache.file_exists("live/cut.ts.orvane-fill"));
    EXPECT_GE(e.apache.count_log("[orvane:notice] 127.0.0.1 /live/cut.ts"), 1u);

    // The next player starts a new fill and gets the whole object.
    e.origin.queue(Origin::Reply(Origin::ok_with_length(object)));
    Response again = orv::http_get(e.apache.port(), "/live/cut.ts", "", 20000);
    EXPECT_TRUE(again.final_chunk);
    EXPECT_TRUE(again.body == object);
    EXPECT_EQ(e.origin.request_count(), asked + 1);
}

TEST_P(Collapse, SlowFillerDoesNotSlowOtherPlayers)
{
    const std::string object = object_bytes(4 * 1024 * 1024, 3);
    orv::Edge e(config());
    ASSERT_TRUE(e.up);
    e.origin.set_default(paced(object, 20, 1000));

    // The filler's own player takes about 1 KB a second.
    Conn slow(e.apache.port(), 4096);
    ASSERT_TRUE(slow.send(get_request("/live/slow.ts")));
    ASSERT_TRUE(e.origin.wait_requests(1, 5000));
    long long start = orv::now_ms();
    Response fast = orv::http_get(e.apache.port(), "/live/slow.ts", "", 20000);
    long long took = orv::now_ms() - start;
    std::string trickle = slow.read_bytes(1024, 1000);
    EXPECT_FALSE(trickle.empty());

    EXPECT_TRUE(fast.final_chunk);
    EXPECT_TRUE(fast.body == object);
    // The origin takes about a second; a fill paced by the slow player
    // would take hours.
    EXPECT_LT(took, 4000);
    EXPECT_EQ(e.origin.request_count(), 1u);
    EXPECT_TRUE(e.apache.read_file("live/slow.ts") == object);
}

TEST_P(Collapse, FillerWhoseClientLeavesStillCompletesTheMirror)
{
    const std::string object = object_bytes(2 * 1024 * 1024, 4);
    orv::Edge e(config());
    ASSERT_TRUE(e.up);
    e.origin.set_default(paced(object, 20, 1000));

    {
        Conn leaver(e.apache.port(), 4096);
        ASSERT_TRUE(leaver.send(get_request("/live/leave.ts")));
        ASSERT_TRUE(e.origin.wait_requests(1, 5000));
        EXPECT_FALSE(leaver.read_bytes(200, 3000).empty());
        leaver.reset();
    }
    Response follower = orv::http_get(e.apache.port(), "/live/leave.ts", "", 20000);
    EXPECT_TRUE(follower.final_chunk);
    EXPECT_TRUE(follower.body == object);
    EXPECT_TRUE(e.apache.wait_log("[orvane:notice] ap_rwrite failure not", 10000));
    EXPECT_TRUE(e.apache.read_file("live/leave.ts") == object);
    EXPECT_EQ(e.origin.request_count(), 1u);
}

TEST_P(Collapse, RefreshedPlaylistReachesEveryoneWhoAskedDuringTheRefresh)
{
    const std::string fresh = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:2\nb.ts\n";
    Origin::Reply reply;
    reply.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(fresh.size()) + "\r\n\r\n" +
               fresh.substr(0, 10));
    reply.pause(800);
    reply.send(fresh.substr(10));
    reply.close();
    orv::Edge e(config("orvaneTtl 5\n"));
    ASSERT_TRUE(e.up);
    e.origin.set_default(reply);
    e.apache.write_file("live/index.m3u8", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\na.ts\n");
    e.apache.set_mtime("live/index.m3u8", time(nullptr) - 60);

    std::vector<std::future<Response>> replies;
    for (int i = 0; i < 10; i++)
        replies.push_back(std::async(std::launch::async, [&e] {
            return orv::http_get(e.apache.port(), "/live/index.m3u8", "", 10000);
        }));
    for (auto &f : replies) {
        Response r = f.get();
        EXPECT_TRUE(r.final_chunk);
        EXPECT_EQ(r.body, fresh);
        EXPECT_EQ(r.header("Content-Type"), "application/x-mpegURL");
    }
    EXPECT_EQ(e.origin.request_count(), 1u);
    EXPECT_EQ(e.apache.read_file("live/index.m3u8"), fresh);
}

// A fill that committed is whole, whatever becomes of its name afterwards: a
// newer refresh renamed over it or a clean-up removed it while slow players
// were still reading it, and they get every byte and the final chunk.
TEST_P(Collapse, CommittedFillStaysWholeAfterItsNameIsReplacedOrRemoved)
{
    const std::string object = object_bytes(4 * 1024 * 1024, 6);
    orv::Edge e(config("orvaneDebug 1\n"));
    ASSERT_TRUE(e.up);
    e.origin.set_default(paced(object, 10, 500));

    struct Row {
        const char *name;
        const char *object;
        bool replace;
    } rows[] = {{"removed", "live/gone.ts", false}, {"replaced", "live/newer.ts", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = e.apache.docroot() + "/" + row.object;
        const size_t asked = e.origin.request_count();
        Conn filler(e.apache.port(), 4096), follower(e.apache.port(), 4096);
        ASSERT_TRUE(filler.send(get_request(std::string("/") + row.object)));
        ASSERT_TRUE(e.origin.wait_requests(asked + 1, 5000));
        ASSERT_TRUE(follower.send(get_request(std::string("/") + row.object)));
        ASSERT_TRUE(e.apache.wait_log("[orvane:notice] Following Fill " + path, 5000));

        // The commit, then what a refresh or a clean-up does to the name.
        for (long long deadline = orv::now_ms() + 10000;
             !e.apache.file_exists(row.object) && orv::now_ms() < deadline;)
            usleep(5000);
        ASSERT_TRUE(e.apache.file_exists(row.object));
        if (row.replace) {
            e.apache.write_file(std::string(row.object) + ".new", "a newer version");
            ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }

        for (Conn *c : {&filler, &follower}) {
            Response r = c->read_response(30000);
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(r.final_chunk);
            EXPECT_TRUE(r.body == object) << r.body.size() << " bytes";
        }
        EXPECT_EQ(e.origin.request_count(), asked + 1);
    }
    EXPECT_EQ(e.apache.count_log("incomplete object"), 0u);
}

// With a TTL of 0 every request refreshes the playlist, so each fill is
// renamed over by the next while its followers still read it: every player
// gets a whole version, with the final chunk.
TEST_P(Collapse, EveryRefreshReachesItsFollowersWholeWhileNewerOnesCommit)
{
    const std::string playlist = "#EXTM3U\n" + std::string(300000, '#') + "\n";
    orv::Edge e(config("orvaneTtl 0\n"));
    ASSERT_TRUE(e.up);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(playlist)));

    constexpr int players = 20, rounds = 10;
    std::vector<std::future<int>> whole;
    for (int p = 0; p < players; p++)
        whole.push_back(std::async(std::launch::async, [&e, &playlist] {
            int n = 0;
            for (int round = 0; round < rounds; round++) {
                Response r = orv::http_get(e.apache.port(), "/live/ttl0.m3u8", "", 10000);
                n += r.status == 200 && r.final_chunk && r.body == playlist;
            }
            return n;
        }));
    int total = 0;
    for (auto &f : whole)
        total += f.get();
    EXPECT_EQ(total, players * rounds);
    EXPECT_EQ(e.apache.count_log("incomplete object"), 0u);
}

// A fill file left by a filler that died is never streamed: however many
// players arrive together while one of them removes it, each gets the new
// object whole and none a byte of the old file.
TEST_P(Collapse, LeftoverOfADeadFillerIsNeverStreamed)
{
    const std::string object = object_bytes(1024 * 1024, 7);
    const std::string stale(1024 * 1024, 'S');
    orv::Edge e(config());
    ASSERT_TRUE(e.up);
    e.origin.set_default(paced(object, 4, 200));

    constexpr int rounds = 5, clients = 30;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "live/left" + std::to_string(round) + ".ts";
        e.apache.write_file(name + ".orvane-fill", stale);
        std::vector<std::unique_ptr<Conn>> conns;
        for (int i = 0; i < clients; i++)
            conns.push_back(std::make_unique<Conn>(e.apache.port()));
        for (auto &c : conns)
            ASSERT_TRUE(c->send(get_request("/" + name)));
        int whole = 0;
        for (const Response &r : read_all(conns, 20000)) {
            whole += r.final_chunk && r.body == object;
        }
        EXPECT_EQ(whole, clients);
        EXPECT_EQ(e.apache.read_file(name), object);
    }
    EXPECT_EQ(e.origin.request_count(), static_cast<size_t>(rounds));
}

// Followers follow for as long as a live filler works: an origin that sends
// its head slowly, each piece within orvaneTimeout, keeps them waiting
// without a byte of body, and they all get the object.
TEST_P(Collapse, FollowersWaitForAnOriginThatIsSlowButAlive)
{
    const std::string object = object_bytes(100000, 8);
    Origin::Reply slow;
    slow.send("HTTP/1.1 200 OK\r\n");
    for (int i = 0; i < 6; i++)
        slow.pause(700).send("X-Slow: " + std::to_string(i) + "\r\n");
    slow.send("Content-Length: " + std::to_string(object.size()) + "\r\n\r\n" + object).close();
    orv::Edge e(config("orvaneTimeout 1\n"));
    ASSERT_TRUE(e.up);
    e.origin.set_default(slow);

    std::vector<std::unique_ptr<Conn>> conns;
    conns.push_back(std::make_unique<Conn>(e.apache.port()));
    ASSERT_TRUE(conns.back()->send(get_request("/live/slowhead.ts")));
    ASSERT_TRUE(e.origin.wait_requests(1, 5000));
    for (int i = 0; i < 4; i++) {
        conns.push_back(std::make_unique<Conn>(e.apache.port()));
        ASSERT_TRUE(conns.back()->send(get_request("/live/slowhead.ts")));
    }
    for (const Response &r : read_all(conns, 20000)) {
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.final_chunk);
        EXPECT_TRUE(r.body == object);
    }
    EXPECT_EQ(e.origin.request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Mirror, Collapse, ::testing::ValuesIn(orv::mpms_and_mirrors()),
                         [](const auto &info) { return orv::mirror_name(info.param); });

// Followers hold a worker only while the fill is in flight: once it is
// whole, the rest of each body goes to the server at once and the event MPM
// finishes it. More players who do not read than there are workers, the
// first ones collapsed on a fill, all get their answer, the next request too,
// and their connections wait in write completion.
TEST(CollapseWorkers, SlowFollowersHoldNoWorkerOnceTheFillIsWhole)
{
    constexpr int kWorkers = 4;
    constexpr int kSlow = 2 * kWorkers;
    const std::string object = object_bytes(8 * 1024 * 1024, 10);
    Origin origin(paced(object, 4, 400));
    ApacheConfig config = orv::edge_config(setup("event"));
    orv::few_workers(config, kWorkers);
    orv::Apache apache(config);
    apache.set_origin_port(origin.port());
    apache.make_dir("live");
    apache.write_file("live/small.m3u8", "#EXTM3U\n");
    ASSERT_TRUE(apache.start());

    std::vector<std::unique_ptr<Conn>> slow;
    for (int i = 0; i < kSlow; i++) {
        slow.push_back(std::make_unique<Conn>(apache.port(), 4096));
        ASSERT_TRUE(slow.back()->send(get_request("/live/slowfollow.ts")));
        if (i == 0) {
            ASSERT_TRUE(origin.wait_requests(1, 5000));
        }
    }
    for (int i = 0; i < kSlow; i++) {
        SCOPED_TRACE("slow player " + std::to_string(i));
        std::string first = slow[i]->read_bytes(200, 10000);
        ASSERT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first.substr(0, 40);
    }
    Response res = orv::http_get(apache.port(), "/live/small.m3u8");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "#EXTM3U\n");
    EXPECT_EQ(origin.request_count(), 1u);

    std::map<std::string, std::string> status = orv::status_with_writing(apache.port(), kSlow);
    ASSERT_TRUE(status.count("BusyWorkers")) << "no status page";
    EXPECT_LE(std::stoi(status["BusyWorkers"]), 1);
    EXPECT_EQ(status["ConnsAsyncWriting"], std::to_string(kSlow));
}

// A child keeps the threads of its fills between fills; it ends them before
// it exits, so stopping the server after fills in every child crashes none
// (the harness fails the test on a crashed child).
TEST(CollapseRecovery, ChildrenStopCleanlyAfterTheirFills)
{
    const std::string object = object_bytes(300000, 11);
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Origin origin(Origin::Reply(Origin::ok_with_length(object)));
        ApacheConfig config = orv::edge_config(setup("prefork"));
        config.global += "StartServers 10\n";
        orv::Apache apache(config);
        apache.set_origin_port(origin.port());
        apache.make_dir("live");
        ASSERT_TRUE(apache.start());
        std::vector<std::future<Response>> replies;
        for (int i = 0; i < 20; i++)
            replies.push_back(std::async(std::launch::async, [&apache, i] {
                return orv::http_get(apache.port(), "/live/c" + std::to_string(i) + ".ts", "",
                                     10000);
            }));
        for (auto &f : replies) {
            Response r = f.get();
            EXPECT_TRUE(r.final_chunk);
            EXPECT_TRUE(r.body == object);
        }
        apache.stop();
    }
}

// A worker process killed during a fill. Killed after body bytes went out,
// its followers end without the final chunk, and the next player takes the
// fill over; killed before the first byte, its followers take it over
// themselves and get the whole object.
TEST(CollapseRecovery, KilledFillerIsTakenOver)
{
    const std::string object = object_bytes(1024 * 1024, 5);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(object.size()) + "\r\n\r\n";
    struct Row {
        const char *name;
        std::string before_hang; // what the origin sends before it hangs
        bool follower_whole;
    } rows[] = {{"after 200000 body bytes", head + object.substr(0, 200000), false},
                {"before the head", "", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Origin::Reply stuck;
        if (!row.before_hang.empty())
            stuck.send(row.before_hang);
        stuck.hang();
        orv::EdgeSetup s = setup("prefork");
        s.debug = 1;
        orv::Edge e(s);
        ASSERT_TRUE(e.up);
        e.origin.set_default(stuck);
        e.origin.queue(stuck);
        e.origin.queue(Origin::Reply(Origin::ok_with_length(object)));

        Conn filler(e.apache.port());
        ASSERT_TRUE(filler.send(get_request("/live/kill.ts")));
        ASSERT_TRUE(e.origin.wait_requests(1, 5000));
        Conn follower(e.apache.port());
        ASSERT_TRUE(follower.send(get_request("/live/kill.ts")));
        ASSERT_TRUE(e.apache.wait_log("[orvane:notice] Following Fill", 5000));

        pid_t pid = filler_pid(e.apache.docroot() + "/live/kill.ts.orvane-fill");
        ASSERT_GT(pid, 0);
        ASSERT_NE(pid, e.apache.pid());
        kill(pid, SIGKILL);
        Response cut = filler.read_response(10000);
        EXPECT_FALSE(cut.final_chunk);
        // The follower, in another process, sees the fill end uncommitted.
        Response rest = follower.read_response(20000);
        EXPECT_EQ(rest.status, 200);
        if (row.follower_whole) {
            EXPECT_TRUE(rest.final_chunk);
            EXPECT_TRUE(rest.body == object);
        } else {
            EXPECT_FALSE(rest.final_chunk);
            EXPECT_EQ(rest.body, object.substr(0, rest.body.size()));
            EXPECT_FALSE(e.apache.file_exists("live/kill.ts"));
            Response next = orv::http_get(e.apache.port(), "/live/kill.ts", "", 20000);
            EXPECT_EQ(next.status, 200);
            EXPECT_TRUE(next.final_chunk);
            EXPECT_TRUE(next.body == object);
        }
        EXPECT_EQ(e.origin.request_count(), 2u);
        EXPECT_TRUE(e.apache.read_file("live/kill.ts") == object);
        EXPECT_FALSE(e.apache.file_exists("live/kill.ts.orvane-fill"));
    }
}

// The fill's buffer and the delivery blocks do not live on the request
// thread's stack: a threaded server with a small one fills and serves
// without losing a child (the harness fails the test if it does).
TEST(CollapseStack, SmallThreadStackFillsAndServes)
{
    const std::string object = object_bytes(2 * 1024 * 1024 + 5, 9);
    orv::EdgeSetup s = setup("event");
    s.directives += "ThreadStackSize 262144\n";
    orv::Edge e(s);
    ASSERT_TRUE(e.up);
    e.origin.set_default(paced(object, 4, 200));

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "misses" : "hits");
        std::vector<std::future<Response>> replies;
        // HTTP/1.0 bodies are copied through the blocks, HTTP/1.1 ones sent
        // from the file.
        for (int i = 0; i < 10; i++)
            replies.push_back(std::async(std::launch::async, [&e, i] {
                return orv::http_raw(e.apache.port(),
                                     std::string("GET /live/stack.ts HTTP/1.") +
                                         (i % 2 ? "0" : "1") + "\r\nHost: 127.0.0.1\r\n\r\n",
                                     false, 20000);
            }));
        for (int i = 0; i < 10; i++) {
            Response r = replies[i].get();
            EXPECT_TRUE(r.final_chunk || i % 2 == 1);
            EXPECT_TRUE(r.body == object);
        }
    }
    EXPECT_EQ(e.origin.request_count(), 1u);
    e.apache.stop();
}

} // namespace
