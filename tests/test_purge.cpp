// The PURGE method: what it removes and answers, who may send it (the
// server's own <Limit PURGE>), its count on the status page and its line.
#include "harness/expect.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

namespace {

using orv::Response;

const char kStatus[] = "<Location \"/orvane-status\">\n    SetHandler orvane-status\n</Location>\n";

orv::ApacheConfig purge_config(const std::string &mpm, const std::string &purge,
                               const std::string &require)
{
    orv::EdgeSetup setup;
    setup.mpm = mpm;
    setup.directives = std::string(kStatus) + "orvanePurge " + purge + "\n";
    orv::ApacheConfig config = orv::edge_config(setup);
    config.modules.push_back("authz_host");
    config.location_extra += "<Limit PURGE>\n    Require " + require + "\n</Limit>\n";
    return config;
}

Response purge(int port, const std::string &path)
{
    return orv::http_raw(port, "PURGE " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

class PurgeMethod : public ::testing::TestWithParam<std::string> {};

TEST_P(PurgeMethod, RemovesAnObjectOrAFolderAndCountsIt)
{
    orv::Edge e(purge_config(GetParam(), "On", "ip 127.0.0.1"));
    ASSERT_TRUE(e.up);
    e.apache.write_file("live/seg_1.ts", "old one");
    e.apache.write_file("live/seg_1.ts.orvane-ll,bytes=0-3", "old ");
    e.apache.write_file("live/seg_10.ts", "ten");
    e.apache.write_file("live/index.m3u8", "#EXTM3U\n");
    e.apache.write_file("live/index.m3u8.orvane-ll,_HLS_msn=3", "#EXTM3U\n#v\n");
    e.apache.write_file("live/.orvane-ll,parts", "");
    e.apache.write_file("live/v0/seg_1.ts", "deep");
    e.origin.set_default(orv::Origin::Reply(orv::Origin::ok_with_length("new one")));

    Response r = purge(e.apache.port(), "/live/seg_1.ts");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "purged /live/seg_1.ts: 2 files, 11 bytes\n");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_FALSE(e.apache.file_exists("live/seg_1.ts.orvane-ll,bytes=0-3"));
    EXPECT_EQ(e.apache.read_file("live/seg_10.ts"), "ten");
    // Gone from the mirror: the next player's request fills it again.
    EXPECT_TRUE(orv::expect::whole(e.get("/live/seg_1.ts"), "new one"));
    EXPECT_EQ(e.origin.request_count(), 1u);

    r = purge(e.apache.port(), "/live/none.ts");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "nothing to purge at /live/none.ts\n");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");

    // The folder: the playlist with its variant and mark, and below it.
    r = purge(e.apache.port(), "/live/*");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "purged /live/*: 6 files, 33 bytes\n");
    for (const char *name :
         {"live/seg_1.ts", "live/seg_10.ts", "live/index.m3u8",
          "live/index.m3u8.orvane-ll,_HLS_msn=3", "live/.orvane-ll,parts", "live/v0/seg_1.ts"})
        EXPECT_FALSE(e.apache.file_exists(name)) << name;

    // One line each, with the client.
    for (const char *line : {"purged /live/seg_1.ts: 2 files, 11 bytes (client 127.0.0.1:",
                             "purged nothing at /live/none.ts (client 127.0.0.1:",
                             "purged /live/*: 6 files, 33 bytes (client 127.0.0.1:"})
        EXPECT_EQ(e.lines_from(line), 1u) << line;
    const std::map<std::string, std::string> page =
        orv::auto_page(e.get("/orvane-status?auto").body);
    EXPECT_EQ(page.at("Purges"), "2");
    EXPECT_EQ(page.at("PurgedFiles"), "8");
}

// Refused as the server refuses: a client the Require does not name gets
// 403, and without orvanePurge a PURGE is one more method the edge does
// not take. Either way the mirror keeps its object.
TEST_P(PurgeMethod, RefusedLeavesTheObject)
{
    struct Row {
        const char *purge, *require;
        int status;
    };
    for (const Row &row : {Row{"On", "ip 192.0.2.1", 403}, Row{"Off", "ip 127.0.0.1", 405}}) {
        SCOPED_TRACE(row.purge);
        orv::Edge e(purge_config(GetParam(), row.purge, row.require));
        ASSERT_TRUE(e.up);
        e.apache.write_file("live/seg_1.ts", "kept");
        EXPECT_EQ(purge(e.apache.port(), "/live/seg_1.ts").status, row.status);
        EXPECT_EQ(purge(e.apache.port(), "/live/*").status, row.status);
        EXPECT_EQ(e.apache.read_file("live/seg_1.ts"), "kept");
        EXPECT_EQ(orv::auto_page(e.get("/orvane-status?auto").body).at("Purges"), "0");
    }
}

INSTANTIATE_TEST_SUITE_P(Mpms, PurgeMethod, ::testing::Values("event", "prefork"));

} // namespace
