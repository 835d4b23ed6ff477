// A mirror that fills up: every client still gets each object whole from the
// origin (the filler's, its followers in any process, requests while the
// mirror stays full), nothing partial stays in the mirror, the refusals are
// counted and said, and the mirror is used again once space returns.
#include "harness/expect.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using orv::Response;
using orv::expect::object_bytes;

const char kStatus[] = "<Location \"/orvane-status\">\n    SetHandler orvane-status\n</Location>\n";

// Every file in the mirror folder, by name and content.
std::map<std::string, std::string> mirrored(const orv::Edge &e)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::directory_iterator(e.apache.docroot() + "/live"))
        files[entry.path().filename()] =
            e.apache.read_file("live/" + entry.path().filename().string());
    return files;
}

class FullMirror : public ::testing::TestWithParam<std::string> {};

TEST_P(FullMirror, ClientsGetWholeObjectsAndTheMirrorKeepsNothingPartial)
{
    orv::EdgeSetup setup;
    setup.mpm = GetParam();
    setup.directives = kStatus;
    orv::ApacheConfig config = orv::edge_config(setup);
    config.mirror_fs = "tmpfs";
    config.mirror_size = "1m";
    orv::Edge e(config);
    if (!e.apache.mount_failure().empty())
        GTEST_SKIP() << e.apache.mount_failure();
    ASSERT_TRUE(e.up);

    // Three times the mirror, paced so that its followers join before the
    // mirror refuses it.
    const std::string big = object_bytes(3 << 20, 5);
    const std::string head = orv::Origin::ok_head(std::to_string(big.size()));
    e.origin.set_default(orv::Origin::Reply()
                             .send(head + big.substr(0, 300000))
                             .pause(400)
                             .send(big.substr(300000)));
    std::vector<std::future<Response>> clients;
    for (int i = 0; i < 4; i++) {
        clients.push_back(std::async(std::launch::async, [&e] {
            return orv::http_get(e.apache.port(), "/live/big.ts", "", 20000);
        }));
        if (i == 0) {
            ASSERT_TRUE(e.origin.wait_requests(1));
        }
    }
    for (auto &c : clients)
        EXPECT_TRUE(orv::expect::whole(c.get(), big));
    // Each asked the origin for the rest it lacked, which this origin
    // answers with the whole object.
    size_t ranged = 0;
    for (const std::string &request : e.origin.requests())
        ranged += request.find("\r\nRange: bytes=") != std::string::npos &&
                  request.find("\r\nRange: bytes=0-") == std::string::npos;
    EXPECT_EQ(ranged, 4u);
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
    orv::EdgeSetup setup;
    setup.mpm = GetParam();
    setup.directives = kStatus;
    orv::ApacheConfig config = orv::edge_config(setup);
    config.mirror_fs = "tmpfs";
    orv::Edge e(config);
    if (!e.apache.mount_failure().empty())
        GTEST_SKIP() << e.apache.mount_failure();
    ASSERT_TRUE(e.up);
    const std::string point = e.apache.docroot() + "/live";
    ASSERT_EQ(::mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const std::string bytes = object_bytes(200000, 3);
    e.origin.set_default(orv::Origin::Reply(orv::Origin::ok_with_length(bytes)));
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(orv::expect::whole(e.get("/live/ro.ts"), bytes));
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

// An origin that answers ranges (a server of files): the rest comes as
// its 206, and the client's body is still the object, whole.
TEST_P(FullMirror, RestAskedAsARangeComesWhole)
{
    orv::ApacheConfig origin_config;
    origin_config.load_orvane = false;
    origin_config.location = "";
    origin_config.raw_tail = "<Directory \"@DOCROOT@\">\n    Require all granted\n</Directory>\n"
                             "LogFormat \"%>s %{Range}i\" ranges\n"
                             "CustomLog @DIR@/ranges.log ranges\n";
    orv::Apache origin(origin_config);
    const std::string big = object_bytes(3 << 20, 9);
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

INSTANTIATE_TEST_SUITE_P(Mpms, FullMirror, ::testing::Values("event", "prefork"));

} // namespace
