// A mirror that fills up: every client still gets each object whole from the
// origin (the filler's, its followers in any process, requests while the
// mirror stays full), nothing partial stays in the mirror, the refusals are
// counted and said, and the mirror is used again once space returns.
#include "harness/expect.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using orv::Response;
using orv::expect::object_bytes;

const char kStatus[] = "<Location \"/orvane-status\">\n    SetHandler orvane-status\n</Location>\n";

// The edge with its mirror folder on a small tmpfs of its own (the
// harness's 1 MiB), with the status page.
orv::ApacheConfig tmpfs_config(const std::string &mpm)
{
    orv::EdgeSetup setup;
    setup.mpm = mpm;
    setup.directives = kStatus;
    orv::ApacheConfig config = orv::edge_config(setup);
    config.mirror_fs = "tmpfs";
    return config;
}

// Every file in the mirror folder, by name and content.
std::map<std::string, std::string> mirrored(const orv::Edge &e)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::directory_iterator(e.apache.docroot() + "/live"))
        files[entry.path().filename()] =
            e.apache.read_file("live/" + entry.path().filename().string());
    return files;
}

// Four clients of big from an origin that pauses after its first bytes, so
// that the other three follow the first one's fill before the mirror
// refuses it: each gets the object whole.
void four_get_it_whole(orv::Edge &e, const std::string &big, int pause_ms, int timeout_ms)
{
    const std::string head = orv::Origin::ok_head(std::to_string(big.size()));
    e.origin.set_default(orv::Origin::Reply()
                             .send(head + big.substr(0, 300000))
                             .pause(pause_ms)
                             .send(big.substr(300000)));
    std::vector<std::future<Response>> clients;
    for (int i = 0; i < 4; i++) {
        clients.push_back(std::async(std::launch::async, [&e, timeout_ms] {
            return orv::http_get(e.apache.port(), "/live/big.ts", "", timeout_ms);
        }));
        if (i == 0) {
            ASSERT_TRUE(e.origin.wait_requests(1));
        }
    }
    for (auto &c : clients)
        EXPECT_TRUE(orv::expect::whole(c.get(), big));
}

class FullMirror : public ::testing::TestWithParam<std::string> {};

TEST_P(FullMirror, ClientsGetWholeObjectsAndTheMirrorKeepsNothingPartial)
{
    orv::Edge e(tmpfs_config(GetParam()));
    if (!e.apache.mount_failure().empty())
        GTEST_SKIP() << e.apache.mount_failure();
    ASSERT_TRUE(e.up);

    // Three times the mirror.
    const std::string big = object_bytes(3 << 20, 5);
    four_get_it_whole(e, big, 400, 20000);
    // The rest came from the fetch of the whole object each process holds
    // for its clients, which asks for no range.
    size_t ranged = 0;
    for (const std::string &request : e.origin.requests())
        ranged += request.find("\r\nRange: bytes=") != std::string::npos;
    EXPECT_EQ(ranged, 0u);
    // HTTP/1.0: no chunks, the length the fill announced.
    Response plain =
        orv::http_raw(e.apache.port(), "GET /live/big.ts HTTP/1.0\r\n\r\n", false, 20000);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, big);
    EXPECT_TRUE(mirrored(e).empty());

    // Many small ones, more than the mirror holds: those it took are whole,
    // the others came from the origin all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::map<std::string, std::string> objects;
    for (int i = 0; i < 16; i++) {
        const std::string name = "seg_" + std::to_string(i) + ".ts";
        objects[name] = object_bytes(100000 + i, 100 + i);
        e.origin.queue(orv::Origin::Reply(orv::Origin::ok_with_length(objects[name])));
        EXPECT_TRUE(orv::expect::whole(e.get("/live/" + name), objects[name])) << name;
    }
    const std::map<std::string, std::string> kept = mirrored(e);
    EXPECT_FALSE(kept.empty());
    EXPECT_LT(kept.size(), objects.size());
    for (const auto &[name, bytes] : kept)
        EXPECT_EQ(bytes, objects[name]) << name;

    // Space again: the next fill mirrors.
    for (const auto &entry : kept)
        fs::remove(e.apache.docroot() + "/live/" + entry.first);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string again = object_bytes(100000, 7);
    e.origin.queue(orv::Origin::Reply(orv::Origin::ok_with_length(again)));
    EXPECT_TRUE(orv::expect::whole(e.get("/live/again.ts"), again));
    EXPECT_EQ(e.apache.read_file("live/again.ts"), again);

    const std::map<std::string, std::string> page =
        orv::auto_page(e.get("/orvane-status?auto").body);
    EXPECT_GE(std::stoi(page.at("PassThroughNoSpace")), 6) << e.get("/orvane-status?auto").body;
    EXPECT_EQ(page.at("PassThroughQuota"), "0");
    EXPECT_EQ(e.lines_from("mirror full, passing through"), 1u);
    EXPECT_EQ(e.lines_from("incomplete object"), 0u);
}

// A mirror that takes no fill file at all (read-only): each request goes
// to the origin without one, and fills mirror again once it is writable.
TEST_P(FullMirror, ReadOnlyMirrorPassesEveryRequestThrough)
{
    orv::Edge e(tmpfs_config(GetParam()));
    if (!e.apache.mount_failure().empty())
        GTEST_SKIP() << e.apache.mount_failure();
    ASSERT_TRUE(e.up);
    const std::string point = e.apache.docroot() + "/live";
    ASSERT_EQ(::mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const std::string bytes = object_bytes(200000, 3);
    e.origin.set_default(orv::Origin::Reply(orv::Origin::ok_with_length(bytes)));
    // Apart by more than a process keeps what it fetched for its clients.
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(orv::expect::whole(e.get("/live/ro.ts"), bytes));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    EXPECT_EQ(e.origin.request_count(), 3u);
    EXPECT_EQ(orv::auto_page(e.get("/orvane-status?auto").body).at("PassThroughReadOnly"), "3");
    size_t said = 0;
    for (const std::string &line : e.module_lines())
        said += line.find("mirror full, passing through " + point + "/ro.ts") == 0 &&
                line.find("Read-only file system") != std::string::npos;
    EXPECT_EQ(said, 1u); // one line in 10 s, whichever process met it

    ASSERT_EQ(::mount(nullptr, point.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(orv::expect::whole(e.get("/live/ro.ts"), bytes));
    EXPECT_EQ(e.apache.read_file("live/ro.ts"), bytes);
}

// An object too large for a process to hold, from an origin that answers
// ranges (a server of files): each client asks for its rest, which comes as
// the origin's 206, and the client's body is still the object, whole.
TEST_P(FullMirror, RestAskedAsARangeComesWhole)
{
    orv::ApacheConfig origin_config;
    origin_config.load_orvane = false;
    origin_config.location = "";
    origin_config.raw_tail = "<Directory \"@DOCROOT@\">\n    Require all granted\n</Directory>\n"
                             "LogFormat \"%>s %{Range}i\" ranges\n"
                             "CustomLog @DIR@/ranges.log ranges\n";
    orv::Apache origin(origin_config);
    const std::string big = object_bytes(65 << 20, 9);
    origin.write_file("live/big.ts", big);
    ASSERT_TRUE(origin.start());

    orv::EdgeSetup setup;
    setup.mpm = GetParam();
    orv::ApacheConfig config = orv::edge_config(setup);
    config.mirror_fs = "tmpfs";
    orv::Apache edge(config);
    edge.set_origin_port(origin.port());
    if (!edge.mount_failure().empty())
        GTEST_SKIP() << edge.mount_failure();
    ASSERT_TRUE(edge.start());
    EXPECT_TRUE(orv::expect::whole(orv::http_get(edge.port(), "/live/big.ts", "", 20000), big));
    EXPECT_FALSE(edge.file_exists("live/big.ts"));
    EXPECT_FALSE(edge.file_exists("live/big.ts.orvane-fill"));
    origin.stop();
    const std::string log = orv::slurp(origin.dir() + "/ranges.log");
    EXPECT_NE(log.find("206 bytes="), std::string::npos) << log;
}

// Fills the mirror folder's file system with one file until room is left
// for at most `room` bytes.
void fill_mirror(const orv::Edge &e, unsigned long long room)
{
    const std::string point = e.apache.docroot() + "/live";
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(point.c_str(), &vfs), 0);
    const unsigned long long free = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    std::ofstream out(point + "/blocker.bin", std::ios::binary);
    const std::string block(1 << 16, 'x');
    for (unsigned long long n = 0; n + room < free && out; n += block.size())
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// Clients at once for path, each client's answer; while they run, the
// server's processes that could have served them are gathered in pids.
std::vector<Response> herd(const orv::Edge &e, const std::string &path, int clients,
                           std::set<pid_t> *pids)
{
    std::vector<std::future<Response>> running;
    for (int i = 0; i < clients; i++)
        running.push_back(std::async(std::launch::async, [&e, &path] {
            return orv::http_get(e.apache.port(), path, "", 30000);
        }));
    std::vector<Response> answers;
    for (auto &c : running) {
        while (c.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
            for (pid_t pid : e.apache.children())
                pids->insert(pid);
        answers.push_back(c.get());
    }
    return answers;
}

// A herd for one object the mirror cannot take: the followers of its
// refused fill, or requests while the mirror stays full. Every client gets
// it whole, and the origin is asked once per server process: the object is
// held in memory there for all its clients.
TEST_P(FullMirror, HerdIsServedFromOneFetchPerProcess)
{
    struct Case {
        const char *name;
        bool full_first; // the mirror has no room before the herd comes
    };
    const Case cases[] = {{"followers of a refused fill", false},
                          {"while the mirror stays full", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        orv::Edge e(tmpfs_config(GetParam()));
        if (!e.apache.mount_failure().empty())
            GTEST_SKIP() << e.apache.mount_failure();
        ASSERT_TRUE(e.up);
        if (c.full_first)
            fill_mirror(e, 0);
        const std::string big = object_bytes(3 << 20, 11);
        const std::string head = orv::Origin::ok_head(std::to_string(big.size()));
        e.origin.set_default(orv::Origin::Reply()
                                 .send(head + big.substr(0, 300000))
                                 .pause(400)
                                 .send(big.substr(300000)));
        // One client goes away after its first bytes: the others go on.
        orv::Conn gone(e.apache.port());
        ASSERT_TRUE(gone.send(orv::get_request("/live/herd.ts")));
        EXPECT_FALSE(gone.read_bytes(1000).empty());
        gone.reset();
        std::set<pid_t> pids;
        for (const Response &answer : herd(e, "/live/herd.ts", 20, &pids))
            EXPECT_TRUE(orv::expect::whole(answer, big));
        // One whole fetch per process (a refused fill's own goes on into
        // memory), and the fills the mirror refused in a process that held
        // the object already (a new one may start between two refusals),
        // all counted.
        const std::map<std::string, std::string> page =
            orv::auto_page(e.get("/orvane-status?auto").body);
        const size_t cut = std::stoul(page.at("OriginCut"));
        const size_t whole = std::stoul(page.at("OriginWhole"));
        EXPECT_LE(whole, pids.size()) << pids.size() << " processes";
        EXPECT_EQ(e.origin.request_count(), cut + whole);
        EXPECT_FALSE(e.apache.file_exists("live/herd.ts"));
        EXPECT_FALSE(e.apache.file_exists("live/herd.ts.orvane-fill"));
        EXPECT_EQ(e.lines_from("incomplete object"), 0u);
    }
}

// On a mirror that keeps no attributes (exFAT through FUSE) its followers
// cannot read why a fill failed: one the mirror refused is still finished
// from the origin for each of them, in this process or another.
TEST_P(FullMirror, FollowersWithoutTheFailureGetTheRest)
{
    const std::string why = orv::mirror_fs_unavailable("exfat");
    if (!why.empty())
        GTEST_SKIP() << "no exfat mirror here: " << why;
    orv::EdgeSetup setup;
    setup.mpm = GetParam();
    orv::ApacheConfig config = orv::edge_config(setup);
    config.mirror_fs = "exfat";
    orv::Edge e(config);
    ASSERT_TRUE(e.up);
    fill_mirror(e, 1 << 20);
    const std::string big = object_bytes(3 << 20, 13);
    four_get_it_whole(e, big, 600, 30000);
    EXPECT_FALSE(e.apache.file_exists("live/big.ts"));
    EXPECT_FALSE(e.apache.file_exists("live/big.ts.orvane-fill"));
    EXPECT_EQ(e.lines_from("incomplete object"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Mpms, FullMirror, ::testing::Values("event", "prefork"));

} // namespace
