// Collapsed fills: however many players miss one object at once, the origin
// is asked once, and every player streams the object while it is written.
#include "harness/harness.h"
#include "harness/expect.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

namespace {

using orv::Apache;
using orv::ApacheConfig;
using orv::Conn;
using orv::Origin;
using orv::Response;
using orv::expect::object_bytes;

// The head, then the body in `pieces` sends spread over about `ms`.
Origin::Reply paced(const std::string &body, int pieces, int ms)
{
    Origin::Reply reply;
    reply.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    size_t step = body.size() / pieces;
    for (int i = 0; i < pieces; i++) {
        size_t from = i * step;
        size_t n = i == pieces - 1 ? body.size() - from : step;
        reply.send(body.substr(from, n));
        reply.pause(ms / pieces);
    }
    reply.close();
    return reply;
}

ApacheConfig edge_config(const std::string &mpm)
{
    ApacheConfig c;
    c.mpm = mpm;
    c.global = "orvaneEnabled On\n"
               "orvanePath @DOCROOT@\n"
               "orvaneHost 127.0.0.1\n"
               "orvanePort @ORIGIN_PORT@\n"
               "orvaneTimeout 10\n";
    if (mpm == "prefork")
        c.global += "StartServers 40\nMinSpareServers 40\nMaxSpareServers 120\n"
                    "MaxRequestWorkers 150\n";
    else
        c.global += "ThreadsPerChild 50\nMaxRequestWorkers 150\n";
    return c;
}

std::string get_request(const std::string &path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The process holding the exclusive lock of a fill file: its filler.
pid_t filler_pid(const std::string &fill_path)
{
    struct stat st;
    if (stat(fill_path.c_str(), &st) != 0)
        return -1;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string id, kind, advisory, mode, device;
        pid_t pid;
        in >> id >> kind >> advisory >> mode >> pid >> device;
        size_t colon = device.rfind(':');
        if (kind == "FLOCK" && mode == "WRITE" && colon != std::string::npos &&
            std::stoull(device.substr(colon + 1)) == st.st_ino)
            return pid;
    }
    return -1;
}

class Collapse : public ::testing::TestWithParam<std::string> {};

TEST_P(Collapse, HundredMissesMakeOneOriginRequestAndEveryBodyIsWhole)
{
    const std::string object = object_bytes(3 * 1024 * 1024 + 17, 1);
    Origin origin(paced(object, 20, 1000));
    Apache apache(edge_config(GetParam()));
    apache.set_origin_port(origin.port());
    apache.make_dir("live");
    ASSERT_TRUE(apache.start());

    constexpr int clients = 100;
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < clients; i++) {
        conns.push_back(std::make_unique<Conn>(apache.port()));
        ASSERT_TRUE(conns.back()->send(get_request("/live/herd.ts")));
    }
    std::vector<std::future<Response>> replies;
    for (auto &c : conns)
        replies.push_back(std::async(std::launch::async,
                                     [&c] { return c->read_response(30000); }));
    int whole = 0;
    for (auto &f : replies) {
        Response r = f.get();
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.framing_ok);
        if (r.final_chunk && r.body == object)
            whole++;
        for (size_t n : r.chunk_sizes)
            EXPECT_LE(n, 512000u);
    }
    EXPECT_EQ(whole, clients);
    EXPECT_EQ(origin.request_count(), 1u);
    EXPECT_TRUE(apache.read_file("live/herd.ts") == object);
    EXPECT_FALSE(apache.file_exists("live/herd.ts.orvane-fill"));
}

TEST_P(Collapse, FailedFillEndsEveryFollowerWithoutFinalChunk)
{
    const std::string object = object_bytes(1024 * 1024, 2);
    Origin::Reply broken;
    broken.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(object.size()) +
                "\r\n\r\n" + object.substr(0, 300000));
    broken.pause(1500);
    broken.close();
    Origin origin(broken);
    origin.queue(broken);
    origin.queue(Origin::Reply(Origin::ok_with_length(object)));
    Apache apache(edge_config(GetParam()));
    apache.set_origin_port(origin.port());
    apache.make_dir("live");
    ASSERT_TRUE(apache.start());

    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < 20; i++) {
        conns.push_back(std::make_unique<Conn>(apache.port()));
        ASSERT_TRUE(conns.back()->send(get_request("/live/cut.ts")));
    }
    std::vector<std::future<Response>> replies;
    for (auto &c : conns)
        replies.push_back(std::async(std::launch::async,
                                     [&c] { return c->read_response(20000); }));
    for (auto &f : replies) {
        Response r = f.get();
        EXPECT_EQ(r.status, 200);
        EXPECT_FALSE(r.final_chunk);
        EXPECT_EQ(r.body, object.substr(0, r.body.size()));
    }
    EXPECT_EQ(origin.request_count(), 1u);
    EXPECT_FALSE(apache.file_exists("live/cut.ts"));
    EXPECT_FALSE(apache.file_exists("live/cut.ts.orvane-fill"));
    EXPECT_GE(apache.count_log("[orvane:notice] 127.0.0.1 /live/cut.ts"), 1u);

    // The next player starts a new fill and gets the whole object.
    Response again = orv::http_get(apache.port(), "/live/cut.ts", "", 20000);
    EXPECT_TRUE(again.final_chunk);
    EXPECT_TRUE(again.body == object);
    EXPECT_EQ(origin.request_count(), 2u);
}

TEST_P(Collapse, SlowFillerDoesNotSlowOtherPlayers)
{
    const std::string object = object_bytes(4 * 1024 * 1024, 3);
    Origin origin(paced(object, 20, 1000));
    Apache apache(edge_config(GetParam()));
    apache.set_origin_port(origin.port());
    apache.make_dir("live");
    ASSERT_TRUE(apache.start());

    // The filler's own player takes about 1 KB a second.
    Conn slow(apache.port(), 4096);
    ASSERT_TRUE(slow.send(get_request("/live/slow.ts")));
    ASSERT_TRUE(origin.wait_requests(1, 5000));
    long long start = orv::now_ms();
    Response fast = orv::http_get(apache.port(), "/live/slow.ts", "", 20000);
    long long took = orv::now_ms() - start;
    std::string trickle = slow.read_bytes(1024, 1000);
    EXPECT_FALSE(trickle.empty());

    EXPECT_TRUE(fast.final_chunk);
    EXPECT_TRUE(fast.body == object);
    // The origin takes about a second; a fill paced by the slow player
    // would take hours.
    EXPECT_LT(took, 4000);
    EXPECT_EQ(origin.request_count(), 1u);
    EXPECT_TRUE(apache.read_file("live/slow.ts") == object);
}

TEST_P(Collapse, FillerWhoseClientLeavesStillCompletesTheMirror)
{
    const std::string object = object_bytes(2 * 1024 * 1024, 4);
    Origin origin(paced(object, 20, 1000));
    Apache apache(edge_config(GetParam()));
    apache.set_origin_port(origin.port());
    apache.make_dir("live");
    ASSERT_TRUE(apache.start());

    {
        Conn leaver(apache.port(), 4096);
        ASSERT_TRUE(leaver.send(get_request("/live/leave.ts")));
        ASSERT_TRUE(origin.wait_requests(1, 5000));
        EXPECT_FALSE(leaver.read_bytes(200, 3000).empty());
        leaver.reset();
    }
    Response follower = orv::http_get(apache.port(), "/live/leave.ts", "", 20000);
    EXPECT_TRUE(follower.final_chunk);
    EXPECT_TRUE(follower.body == object);
    EXPECT_TRUE(apache.wait_log("[orvane:notice] ap_rwrite failure not", 10000));
    EXPECT_TRUE(apache.read_file("live/leave.ts") == object);
    EXPECT_EQ(origin.request_count(), 1u);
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
    Origin origin(reply);
    ApacheConfig config = edge_config(GetParam());
    config.global += "orvaneTtl 5\n";
    Apache apache(config);
    apache.set_origin_port(origin.port());
    apache.write_file("live/index.m3u8", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\na.ts\n");
    apache.set_mtime("live/index.m3u8", time(nullptr) - 60);
    ASSERT_TRUE(apache.start());

    std::vector<std::future<Response>> replies;
    for (int i = 0; i < 10; i++)
        replies.push_back(std::async(std::launch::async, [&apache] {
            return orv::http_get(apache.port(), "/live/index.m3u8", "", 10000);
        }));
    for (auto &f : replies) {
        Response r = f.get();
        EXPECT_TRUE(r.final_chunk);
        EXPECT_EQ(r.body, fresh);
        EXPECT_EQ(r.header("Content-Type"), "application/x-mpegURL");
    }
    EXPECT_EQ(origin.request_count(), 1u);
    EXPECT_EQ(apache.read_file("live/index.m3u8"), fresh);
}

INSTANTIATE_TEST_SUITE_P(Mpm, Collapse, ::testing::Values("event", "prefork"));

// A worker process killed in the middle of a fill: its followers end without
// the final chunk, and the next player takes the fill over.
TEST(CollapseRecovery, KilledFillerIsTakenOver)
{
    const std::string object = object_bytes(1024 * 1024, 5);
    Origin::Reply stuck;
    stuck.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(object.size()) +
               "\r\n\r\n" + object.substr(0, 200000));
    stuck.hang();
    Origin origin(stuck);
    origin.queue(stuck);
    origin.queue(Origin::Reply(Origin::ok_with_length(object)));
    ApacheConfig config = edge_config("prefork");
    config.global += "orvaneDebug 1\n";
    Apache apache(config);
    apache.set_origin_port(origin.port());
    apache.make_dir("live");
    ASSERT_TRUE(apache.start());

    Conn filler(apache.port());
    ASSERT_TRUE(filler.send(get_request("/live/kill.ts")));
    ASSERT_TRUE(origin.wait_requests(1, 5000));
    Conn follower(apache.port());
    ASSERT_TRUE(follower.send(get_request("/live/kill.ts")));
    ASSERT_TRUE(apache.wait_log("[orvane:notice] Following Fill", 5000));

    pid_t pid = filler_pid(apache.docroot() + "/live/kill.ts.orvane-fill");
    ASSERT_GT(pid, 0);
    ASSERT_NE(pid, apache.pid());
    kill(pid, SIGKILL);
    Response cut = filler.read_response(10000);
    EXPECT_FALSE(cut.final_chunk);
    // The follower, in another process, sees the fill end uncommitted.
    Response rest = follower.read_response(10000);
    EXPECT_EQ(rest.status, 200);
    EXPECT_FALSE(rest.final_chunk);
    EXPECT_EQ(rest.body, object.substr(0, rest.body.size()));
    EXPECT_FALSE(apache.file_exists("live/kill.ts"));

    Response next = orv::http_get(apache.port(), "/live/kill.ts", "", 20000);
    EXPECT_EQ(next.status, 200);
    EXPECT_TRUE(next.final_chunk);
    EXPECT_TRUE(next.body == object);
    EXPECT_EQ(origin.request_count(), 2u);
    EXPECT_TRUE(apache.read_file("live/kill.ts") == object);
    EXPECT_FALSE(apache.file_exists("live/kill.ts.orvane-fill"));
}

} // namespace
