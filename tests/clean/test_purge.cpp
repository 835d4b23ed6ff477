// orvane-clean --purge and --purge-folder: what goes with an object (its
// variants, range fills, parts mark and fill files, wherever they wait),
// what stays beside it, and a purge while a fill of that name runs; and the
// bounds that watch the disk, --min-free and --inodes, on a small tmpfs.
#include "cleaner.h"
#include "harness/expect.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

// A mirror with an object of each kind that belongs to another, and
// neighbours whose names start the same.
struct PurgeMirror {
    std::string dir, root;
    PurgeMirror()
    {
        char name[] = "/tmp/orvane-purge-XXXXXX";
        dir = mkdtemp(name);
        root = dir + "/mirror";
        for (const char *f : {
                 "live/seg_1.ts",
                 "live/seg_10.ts",
                 "live/seg_1.ts.orvane-ll,bytes=0-99",
                 "live/seg_1.ts.orvane-fill",
                 "live/seg_1.ts.orvane-ll,bytes=0-99.orvane-fill",
                 "live/index.m3u8",
                 "live/index.m3u8.orvane-ll,_HLS_msn=5,_HLS_part=1",
                 "live/index.m3u8.orvane-ll,_HLS_msn=5,_HLS_part=1.orvane-fill",
                 "live/.orvane-ll,parts",
                 "live/deep/seg_2.ts",
                 "v0%2Findex.m3u8.orvane-fill", // its folder v0 is missing
                 "v0%2Fseg_1.ts.orvane-fill",
                 "v00.ts",
             })
            orv::clean::put(root + "/" + f, 10, 0);
        orv::clean::put(dir + "/outside/seg_1.ts", 10, 0);
        fs::create_directory_symlink(dir + "/outside", root + "/link");
    }
    ~PurgeMirror()
    {
        fs::remove_all(dir);
    }
};

Names listed(const std::string &out, const std::string &root)
{
    Names names;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        const std::string path = tab == std::string::npos ? line : line.substr(tab + 1);
        names.insert(path.rfind(root + "/", 0) == 0 ? path.substr(root.size() + 1) : "?" + path);
    }
    return names;
}

struct PurgeRow {
    const char *name;
    std::vector<std::string> args; // before FOLDER
    int status;
    Names gone;
};

void PrintTo(const PurgeRow &row, std::ostream *os)
{
    *os << row.name;
}

class PurgeCommand : public ::testing::TestWithParam<PurgeRow> {};

TEST_P(PurgeCommand, RemovesWhatBelongsAndListsIt)
{
    const PurgeRow &row = GetParam();
    PurgeMirror m;
    const Names before = orv::clean::tree(m.root);
    std::vector<std::string> args = row.args;
    args.push_back(m.root);
    orv::clean::Run r = orv::clean::run(args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(listed(r.out, m.root), row.gone);
    Names expected;
    for (const std::string &n : before)
        if (row.gone.count(n) == 0)
            expected.insert(n);
    EXPECT_EQ(orv::clean::tree(m.root), expected);
    EXPECT_TRUE(fs::exists(m.dir + "/outside/seg_1.ts"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PurgeCommand,
    ::testing::Values(
        PurgeRow{"Segment",
                 {"--purge", "/live/seg_1.ts"},
                 0,
                 {"live/seg_1.ts", "live/seg_1.ts.orvane-ll,bytes=0-99",
                  "live/seg_1.ts.orvane-fill", "live/seg_1.ts.orvane-ll,bytes=0-99.orvane-fill"}},
        PurgeRow{"PlaylistWithoutSlashTakesItsVariantsAndMark",
                 {"--purge", "live/index.m3u8"},
                 0,
                 {"live/index.m3u8", "live/index.m3u8.orvane-ll,_HLS_msn=5,_HLS_part=1",
                  "live/index.m3u8.orvane-ll,_HLS_msn=5,_HLS_part=1.orvane-fill",
                  "live/.orvane-ll,parts"}},
        PurgeRow{"FillWaitingAboveItsMissingFolder",
                 {"--purge", "/v0/index.m3u8", "/live/deep/seg_2.ts"},
                 0,
                 {"v0%2Findex.m3u8.orvane-fill", "live/deep/seg_2.ts"}},
        PurgeRow{"Folder",
                 {"--purge-folder", "/live/*"},
                 0,
                 {"live/seg_1.ts", "live/seg_10.ts", "live/seg_1.ts.orvane-ll,bytes=0-99",
                  "live/seg_1.ts.orvane-fill", "live/seg_1.ts.orvane-ll,bytes=0-99.orvane-fill",
                  "live/index.m3u8", "live/index.m3u8.orvane-ll,_HLS_msn=5,_HLS_part=1",
                  "live/index.m3u8.orvane-ll,_HLS_msn=5,_HLS_part=1.orvane-fill",
                  "live/.orvane-ll,parts", "live/deep/seg_2.ts"}},
        PurgeRow{"MissingFolderTakesTheFillsWaitingForIt",
                 {"--purge-folder", "v0"},
                 0,
                 {"v0%2Findex.m3u8.orvane-fill", "v0%2Fseg_1.ts.orvane-fill"}},
        PurgeRow{"NothingThereThroughALink", {"--purge", "/link/seg_1.ts", "/live/none.ts"}, 0, {}},
        PurgeRow{"DotDotIsRefused", {"--purge", "/live/../link/seg_1.ts"}, 2, {}},
        PurgeRow{"NoPathIsRefused", {"--purge"}, 2, {}},
        PurgeRow{"NotWithDryRun", {"--purge", "--dry-run", "/live/seg_1.ts"}, 2, {}}),
    [](const ::testing::TestParamInfo<PurgeRow> &info) { return std::string(info.param.name); });

// A fill that began before the purge finishes for its client and keeps
// nothing; the next request fills again and gets the origin's new bytes.
TEST(PurgeCommand, FillInFlightKeepsNothingAndTheOldBytesNeverComeBack)
{
    for (const char *mpm : {"event", "prefork"}) {
        SCOPED_TRACE(mpm);
        orv::EdgeSetup setup;
        setup.mpm = mpm;
        orv::Edge edge(setup);
        ASSERT_TRUE(edge.up);
        const std::string old_bytes = orv::expect::object_bytes(300000, 1);
        const std::string new_bytes = orv::expect::object_bytes(300000, 2);
        const std::string head = orv::Origin::ok_head(std::to_string(old_bytes.size()));
        // The old body in two halves, the purge between them.
        edge.origin.queue(orv::Origin::Reply()
                              .send(head + old_bytes.substr(0, 1000))
                              .pause(1500)
                              .send(old_bytes.substr(1000)));
        edge.origin.queue(orv::Origin::Reply(orv::Origin::ok_with_length(new_bytes)));

        orv::Conn filler(edge.apache.port());
        ASSERT_TRUE(filler.send("GET /live/seg_1.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(edge.origin.wait_requests(1));
        // The fill file is there once the first bytes are.
        pollfd p = {filler.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ASSERT_TRUE(edge.apache.file_exists("live/seg_1.ts.orvane-fill"));
        orv::Conn follower(edge.apache.port());
        ASSERT_TRUE(follower.send("GET /live/seg_1.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        pollfd q = {follower.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&q, 1, 5000), 1);
        orv::clean::Run r = orv::clean::run({"--purge", "/live/seg_1.ts", edge.apache.docroot()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(listed(r.out, edge.apache.docroot()), Names{"live/seg_1.ts.orvane-fill"});

        EXPECT_TRUE(orv::expect::whole(filler.read_response(10000), old_bytes));
        EXPECT_TRUE(orv::expect::whole(follower.read_response(10000), old_bytes));
        EXPECT_FALSE(edge.apache.file_exists("live/seg_1.ts"));
        EXPECT_FALSE(edge.apache.file_exists("live/seg_1.ts.orvane-fill"));
        EXPECT_TRUE(
            orv::expect::whole(orv::http_get(edge.apache.port(), "/live/seg_1.ts"), new_bytes));
        EXPECT_EQ(edge.apache.read_file("live/seg_1.ts"), new_bytes);
        EXPECT_EQ(edge.origin.request_count(), 2u);
    }
}

} // namespace

namespace {

// A mirror on a tmpfs of 1 MiB (as root), holding segments of 100000
// bytes (25 pages each), seg_0 the oldest.
struct SmallDisk {
    std::string root;
    bool mounted = false;
    SmallDisk()
    {
        char name[] = "/tmp/orvane-small-XXXXXX";
        root = mkdtemp(name);
        mounted = ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~SmallDisk()
    {
        if (mounted)
            ::umount(root.c_str());
        fs::remove_all(root);
    }
    void segments(int from, int to)
    {
        for (int i = from; i < to; i++)
            orv::clean::put(root + "/live/seg_" + std::to_string(i) + ".ts", 100000, 1000 - i);
    }
};

struct FreeRow {
    const char *name;
    std::vector<std::string> args;
    int gone; // the oldest segments that go
};

void PrintTo(const FreeRow &row, std::ostream *os)
{
    *os << row.name;
}

class MinFree : public ::testing::TestWithParam<FreeRow> {};

// Eight segments use 800 KiB of 1 MiB: 224 KiB free.
TEST_P(MinFree, RemovesTheOldestUntilThatMuchIsFree)
{
    SmallDisk disk;
    if (!disk.mounted)
        GTEST_SKIP() << "a tmpfs needs root";
    disk.segments(0, 8);
    std::vector<std::string> args = GetParam().args;
    args.push_back(disk.root);
    orv::clean::Run r = orv::clean::run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    Names left;
    for (int i = GetParam().gone; i < 8; i++)
        left.insert("live/seg_" + std::to_string(i) + ".ts");
    left.insert("live/");
    EXPECT_EQ(orv::clean::tree(disk.root), left);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MinFree,
    ::testing::Values(FreeRow{"Bytes", {"--min-free", "400K"}, 2},
                      FreeRow{"Percent", {"--min-free", "50%"}, 3},
                      FreeRow{"AlreadyFree", {"--min-free", "200K"}, 0},
                      FreeRow{
                          "WithALimitTheTighterWins", {"--min-free", "400K", "--limit", "500K"}, 3},
                      FreeRow{"WithInodes", {"--min-free", "100K", "--inodes", "4"}, 4}),
    [](const ::testing::TestParamInfo<FreeRow> &info) { return std::string(info.param.name); });

// A daemon on a long interval starts a pass as soon as the disk is short
// of --min-free, not only when the interval is over.
TEST(MinFreeDaemon, PassStartsOnceTheDiskIsShort)
{
    SmallDisk disk;
    if (!disk.mounted)
        GTEST_SKIP() << "a tmpfs needs root";
    disk.segments(0, 2);
    const std::string log = disk.root + "/../" + fs::path(disk.root).filename().string() + ".log";
    pid_t daemon = orv::clean::spawn(
        {"--daemon", "--interval", "1h", "--min-free", "400K", disk.root}, "/dev/null", log);
    for (int i = 0; i < 50 && orv::clean::kept_bytes(orv::clean::slurp(log)).empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(orv::clean::kept_bytes(orv::clean::slurp(log)).size(), 1u);
    disk.segments(2, 8);
    for (int i = 0; i < 100 && orv::clean::kept_bytes(orv::clean::slurp(log)).size() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(daemon, SIGTERM);
    EXPECT_EQ(orv::clean::wait_exit(daemon), 0);
    EXPECT_EQ(orv::clean::kept_bytes(orv::clean::slurp(log)).size(), 2u);
    EXPECT_FALSE(fs::exists(disk.root + "/live/seg_0.ts"));
    EXPECT_FALSE(fs::exists(disk.root + "/live/seg_1.ts"));
    EXPECT_TRUE(fs::exists(disk.root + "/live/seg_2.ts"));
    fs::remove(log);
}

} // namespace
