// The cleaner as a daemon at a tight budget beside an edge that serves and
// fills: players walk a stream together and go back for old segments that
// the cleaner has removed, so fills, deliveries and removals overlap.
#include "cleaner.h"
#include "harness/expect.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using orv::Apache;
using orv::ApacheConfig;
using orv::expect::object_bytes;

constexpr int kSegments = 48;
constexpr int kClients = 8;
constexpr int kBehind = 20; // how far back a player goes for an old segment
constexpr int64_t kSegmentBytes = 200 * 1024;
constexpr int64_t kLimit = 10 * kSegmentBytes;

std::string segment(int i)
{
    return object_bytes(kSegmentBytes + i, 100 + i);
}

std::string segment_path(int i)
{
    return "/live/seg_" + std::to_string(i) + ".ts";
}

TEST(CleanHerd, DaemonKeepsTheBudgetWhilePlayersGetWholeBodies)
{
    ApacheConfig origin_config;
    origin_config.load_orvane = false;
    origin_config.location = "";
    origin_config.raw_tail = "<Directory \"@DOCROOT@\">\n    Require all granted\n</Directory>\n";
    Apache origin(origin_config);
    for (int i = 0; i < kSegments; i++)
        origin.write_file(segment_path(i).substr(1), segment(i));
    const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    origin.write_file("live/index.m3u8", playlist);
    ASSERT_TRUE(origin.start());

    ApacheConfig edge_config;
    edge_config.global = "orvaneEnabled On\n"
                         "orvanePath @DOCROOT@\n"
                         "orvaneHost 127.0.0.1\n"
                         "orvanePort @ORIGIN_PORT@\n"
                         "orvaneTtl 1\n"
                         "ThreadsPerChild 50\nMaxRequestWorkers 150\n";
    Apache edge(edge_config);
    edge.set_origin_port(origin.port());
    edge.make_dir("live");
    ASSERT_TRUE(edge.start());

    // No grace: every fill file that nobody locks may go, so only the lock
    // keeps the fills in progress.
    const std::string log = edge.dir() + "/clean.log";
    pid_t cleaner = orv::clean::spawn({"--daemon", "--interval", "50ms", "--grace", "0", "--limit",
                                       std::to_string(kLimit), edge.docroot()},
                                      edge.dir() + "/clean.out", log);

    auto player = [&edge](int id) {
        int bad = 0;
        auto check = [&](const std::string &path, const std::string &body) {
            orv::Response r = orv::http_get(edge.port(), path, "", 20000);
            ::testing::AssertionResult ok = orv::expect::whole(r, body);
            if (!ok && bad++ < 3)
                ADD_FAILURE() << "player " << id << " " << path << ": " << ok.message();
        };
        for (int i = 0; i < kSegments; i++) {
            check("/live/index.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n");
            check(segment_path(i), segment(i));
            if (i >= kBehind && i % 4 == id % 4)
                check(segment_path(i - kBehind), segment(i - kBehind));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return bad;
    };
    std::vector<std::future<int>> players;
    for (int id = 0; id < kClients; id++)
        players.push_back(std::async(std::launch::async, player, id));
    int bad = 0;
    for (auto &p : players)
        bad += p.get();
    EXPECT_EQ(bad, 0);

    kill(cleaner, SIGTERM);
    EXPECT_EQ(orv::clean::wait_exit(cleaner), 0);
    std::vector<int64_t> kept = orv::clean::kept_bytes(orv::clean::slurp(log));
    EXPECT_GE(kept.size(), 5u) << "too few passes ran beside the players";
    for (size_t i = 0; i < kept.size(); i++)
        EXPECT_LE(kept[i], kLimit) << "pass " << i;

    // Once the players are gone, one more pass leaves the mirror in budget,
    // and the playlist in place.
    orv::clean::Run last = orv::clean::run({"--limit", std::to_string(kLimit), edge.docroot()});
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_LE(orv::clean::tree_bytes(edge.docroot()), kLimit);
    EXPECT_GT(orv::clean::tree_bytes(edge.docroot()), kLimit - 2 * kSegmentBytes);
    EXPECT_EQ(edge.read_file("live/index.m3u8"), playlist);
}

// A player that reads a segment slowly still gets all of it when the
// cleaner removes the segment under it: the delivery reads an open file.
TEST(CleanHerd, SegmentRemovedDuringItsDeliveryArrivesWhole)
{
    ApacheConfig config;
    config.global = "orvaneEnabled On\n"
                    "orvanePath @DOCROOT@\n"
                    "orvaneHost 127.0.0.1\n"
                    "orvanePort @ORIGIN_PORT@\n";
    orv::Edge edge(config);
    ASSERT_TRUE(edge.up);
    // More than the socket buffers between the server and a small receiver hold.
    const std::string object = object_bytes(16 * 1024 * 1024, 7);
    edge.apache.write_file("live/big.ts", object);

    orv::Conn slow(edge.apache.port(), 4096);
    ASSERT_TRUE(slow.send("GET /live/big.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The first byte is there: the server has opened the file.
    pollfd p = {slow.fd(), POLLIN, 0};
    char c;
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(recv(slow.fd(), &c, 1, MSG_PEEK), 1);

    orv::clean::Run r = orv::clean::run({"--limit", "0", edge.apache.docroot()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(edge.apache.file_exists("live/big.ts"));
    EXPECT_TRUE(orv::expect::whole(slow.read_response(60000), object));
    EXPECT_EQ(edge.origin.request_count(), 0u);
}

} // namespace
