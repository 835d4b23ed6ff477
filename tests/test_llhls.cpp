// Low-Latency HLS through the edge: delivery directives as a cache key of
// their own, blocking reloads held by the origin and collapsed into one
// origin request, their freshness and the removal of old variants.
#include "harness/harness.h"
#include "harness/expect.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

using orv::Edge;
using orv::Origin;
using orv::Response;

// A media playlist of an LL-HLS stream whose target duration is seconds.
std::string ll_playlist(int msn, int part, int seconds = 2)
{
    return "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(seconds) +
           "\n#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=1.0\n"
           "#EXT-X-PART-INF:PART-TARGET=0.5\n#EXT-X-MEDIA-SEQUENCE:" +
           std::to_string(msn) + "\n#EXT-X-PART:DURATION=0.5,URI=\"p" + std::to_string(msn) + "." +
           std::to_string(part) + ".m4s\"\n";
}

// The request line the origin received for its n-th request.
std::string request_line(const Origin &origin, size_t n)
{
    std::vector<std::string> got = origin.requests();
    if (n >= got.size())
        return "";
    return got[n].substr(0, got[n].find("\r\n"));
}

bool whole(const Response &res, const std::string &body)
{
    return res.status == 200 && res.final_chunk && res.body == body;
}

TEST(LowLatency, DeliveryDirectivesAreTheCacheKey)
{
    Edge e("orvaneTtl 0\n");
    ASSERT_TRUE(e.up);
    const std::string variant = "live/ll.m3u8.orvane-ll,_HLS_msn=120,_HLS_part=2";
    struct Row {
        const char *name;
        std::string query;
        int status;
        std::string body;  // what the client gets; the origin sends it when asked
        std::string asked; // the origin's request line, "" when the origin is not asked
    } rows[] = {
        {"reordered directives: the canonical query", "_HLS_part=2&_HLS_msn=120", 200,
         ll_playlist(120, 2), "GET /live/ll.m3u8?_HLS_msn=120&_HLS_part=2 HTTP/1.1"},
        {"the same directives in order: the same object", "_HLS_msn=120&_HLS_part=2", 200,
         ll_playlist(120, 2), ""},
        {"other parameters dropped", "token=a%26b&_HLS_part=2&x&_HLS_msn=120", 200,
         ll_playlist(120, 2), ""},
        {"another part", "_HLS_msn=120&_HLS_part=3", 200, ll_playlist(120, 3),
         "GET /live/ll.m3u8?_HLS_msn=120&_HLS_part=3 HTTP/1.1"},
        {"another segment", "_HLS_msn=121", 200, ll_playlist(121, 0),
         "GET /live/ll.m3u8?_HLS_msn=121 HTTP/1.1"},
        {"delta update, all three", "_HLS_skip=YES&_HLS_part=0&_HLS_msn=121", 200,
         ll_playlist(121, 0) + "#skip\n",
         "GET /live/ll.m3u8?_HLS_msn=121&_HLS_part=0&_HLS_skip=YES HTTP/1.1"},
        {"no directive: the playlist itself, without its query", "token=abc", 200,
         ll_playlist(119, 0), "GET /live/ll.m3u8 HTTP/1.1"},
        {"a value no mirror name holds", "_HLS_msn=1%2F2", 400, "", ""},
        {"a directive twice", "_HLS_msn=1&_HLS_msn=2", 400, "", ""},
        {"an empty value", "_HLS_msn=", 400, "", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = e.origin.request_count();
        e.origin.set_default(Origin::Reply(Origin::ok_with_length(row.body)));
        Response res = e.get("/live/ll.m3u8?" + row.query);
        EXPECT_EQ(res.status, row.status);
        if (row.status == 200) {
            EXPECT_TRUE(whole(res, row.body));
        }
        EXPECT_EQ(e.origin.request_count() - before, row.asked.empty() ? 0u : 1u);
        if (!row.asked.empty()) {
            EXPECT_EQ(request_line(e.origin, before), row.asked);
        }
    }
    EXPECT_EQ(e.apache.read_file(variant), ll_playlist(120, 2));
    EXPECT_EQ(e.apache.read_file("live/ll.m3u8.orvane-ll,_HLS_msn=121"), ll_playlist(121, 0));
    EXPECT_EQ(e.apache.read_file("live/ll.m3u8"), ll_playlist(119, 0));
    for (const char *query : {"_HLS_msn=1%2F2", "_HLS_msn=1&_HLS_msn=2", "_HLS_msn="})
        EXPECT_EQ(e.lines(std::string("bad delivery directive ") + query), 1u);
}

// A variant has a name of its own in the mirror that no request reaches,
// neither through the module's handler nor through the server's own; nor
// does a fill in progress, whose bytes are not an object yet, nor the
// folder's parts mark: whatever path leads there, a symbolic link too.
TEST(LowLatency, VariantsAreReachedOnlyThroughTheirPlaylist)
{
    orv::EdgeSetup setup;
    orv::ApacheConfig config = orv::edge_config(setup);
    config.modules.push_back("alias");
    config.raw_tail = "Alias /plain \"@DOCROOT@/live\"\n"
                      "Alias /linked \"@DIR@/mirror-link/live\"\n";
    Edge e(config);
    ASSERT_TRUE(e.up);
    ASSERT_EQ(symlink(e.apache.docroot().c_str(), (e.apache.dir() + "/mirror-link").c_str()), 0);
    const std::string body = ll_playlist(7, 1);
    e.apache.write_file("live/v.m3u8.orvane-ll,_HLS_msn=7,_HLS_part=1", body);
    e.apache.write_file("live/plain.txt", "static\n");
    e.apache.write_file("live/f.ts.orvane-fill", "#EXTM3U half a segment");
    e.apache.write_file("live/.orvane-ll,parts", "#EXTM3U not for players");
    struct Row {
        const char *name;
        std::string path;
        int status;
    } rows[] = {
        {"through the playlist's key", "/live/v.m3u8?_HLS_msn=7&_HLS_part=1", 200},
        {"by its name, under the handler", "/live/v.m3u8.orvane-ll,_HLS_msn=7,_HLS_part=1", 404},
        {"by its name, percent-encoded", "/live/v.m3u8.orvane-ll%2C_HLS_msn=7%2C_HLS_part=1", 404},
        {"by its name, through the static handler",
         "/plain/v.m3u8.orvane-ll,_HLS_msn=7,_HLS_part=1", 404},
        {"another file through the static handler", "/plain/plain.txt", 200},
        {"a fill by its name, under the handler", "/live/f.ts.orvane-fill", 404},
        {"a fill by its name, through the static handler", "/plain/f.ts.orvane-fill", 404},
        {"the parts mark, through the static handler", "/plain/.orvane-ll,parts", 404},
        {"another file through a link to the mirror", "/linked/plain.txt", 200},
        {"a variant through a link to the mirror",
         "/linked/v.m3u8.orvane-ll,_HLS_msn=7,_HLS_part=1", 404},
        {"a fill through a link to the mirror", "/linked/f.ts.orvane-fill", 404},
        {"the parts mark through a link to the mirror", "/linked/.orvane-ll,parts", 404},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Response res = e.get(row.path);
        EXPECT_EQ(res.status, row.status);
        if (row.status == 404) {
            EXPECT_EQ(res.body.find("#EXTM3U"), std::string::npos);
        }
    }
    EXPECT_EQ(e.origin.request_count(), 0u);
}

// The origin holds a blocking reload until it has the part: its first byte
// may wait orvaneHold, where every other fill waits orvaneTimeout.
TEST(LowLatency, BlockingReloadWaitsOrvaneHoldForTheFirstByte)
{
    struct Row {
        const char *name;
        std::string path;
        int pause_ms; // before the origin's head
        int status;
    } rows[] = {
        {"blocking, held within orvaneHold", "/live/h.m3u8?_HLS_msn=5&_HLS_part=1", 2000, 200},
        {"blocking, held past orvaneHold", "/live/h.m3u8?_HLS_msn=5&_HLS_part=2", 4500, 503},
        {"the playlist itself keeps orvaneTimeout", "/live/h.m3u8", 2000, 404},
        {"a segment keeps orvaneTimeout", "/live/s.ts", 2000, 404},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        orv::EdgeSetup setup;
        setup.timeout = 1;
        setup.directives = "orvaneHold 3\norvaneTtl 0\n";
        Edge e(setup);
        ASSERT_TRUE(e.up);
        const std::string body = ll_playlist(5, 1);
        e.origin.set_default(
            Origin::Reply().pause(row.pause_ms).send(Origin::ok_with_length(body)));
        Response res = e.get(row.path);
        EXPECT_EQ(res.status, row.status);
        if (row.status == 200) {
            EXPECT_TRUE(whole(res, body));
        } else {
            EXPECT_FALSE(e.apache.file_exists("live/h.m3u8.orvane-ll,_HLS_msn=5,_HLS_part=2"));
        }
        // Past the hold: asked again after a target duration (orvaneHold 3).
        EXPECT_EQ(res.header("Retry-After"), row.status == 503 ? "1" : "");
        EXPECT_EQ(e.origin.request_count(), 1u);
    }
}

// What the origin says of a blocking reload it cannot answer reaches the
// player as Low-Latency HLS wants it, whatever orvaneErrors says: 503 to be
// asked again (never the mirrored playlist, never 404), 400 for a directive
// too far ahead; nothing is mirrored.
TEST(LowLatency, FailedBlockingReloadsAre503Or400)
{
    const std::string busy = "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n";
    struct Row {
        const char *name;
        std::string directives;
        std::string query;
        std::string reply;
        int status;
        std::string retry_after; // "" for none
    } rows[] = {
        {"503 with Retry-After", "", "_HLS_msn=9", busy + "Retry-After: 2\r\n\r\nbusy", 503, "2"},
        {"503 without: a target duration", "", "_HLS_msn=9", busy + "\r\nbusy", 503, "2"},
        {"503, orvaneErrors Gateway", "orvaneErrors Gateway\n", "_HLS_msn=9", busy + "\r\nbusy",
         503, "2"},
        {"503 with a stale bound and the playlist mirrored", "orvaneStale 60\n", "_HLS_msn=9",
         busy + "\r\nbusy", 503, "2"},
        {"400: too far ahead", "", "_HLS_msn=99",
         "HTTP/1.1 400 Ahead\r\nContent-Length: 3\r\n\r\nno\n", 400, ""},
        {"400 to a delta update", "orvaneErrors Gateway\n", "_HLS_skip=v3",
         "HTTP/1.1 400 Ahead\r\nContent-Length: 3\r\n\r\nno\n", 400, ""},
        {"404 stays the origin's", "", "_HLS_msn=9",
         "HTTP/1.1 404 Gone\r\nContent-Length: 3\r\n\r\nno\n", 404, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e("orvaneTtl 0\n" + row.directives);
        ASSERT_TRUE(e.up);
        e.apache.write_file("live/b.m3u8", ll_playlist(8, 0, 2));
        e.origin.set_default(Origin::Reply(row.reply));
        Response res = e.get("/live/b.m3u8?" + row.query);
        EXPECT_EQ(res.status, row.status);
        EXPECT_EQ(res.body.find("#EXTM3U"), std::string::npos);
        EXPECT_EQ(res.header("Retry-After"), row.retry_after);
        EXPECT_EQ(res.header("Cache-Control"), "no-store");
        EXPECT_EQ(e.origin.request_count(), 1u);
        EXPECT_FALSE(e.apache.file_exists("live/b.m3u8.orvane-ll," + row.query));
    }
}

// Parts and preload hints are segment-role objects asked for before the
// origin has them: in a folder whose players block on their playlist, their
// head may wait orvaneHold; elsewhere segments keep orvaneTimeout. Only a
// blocking answer that declares parts makes a folder one of parts: an origin
// that ignores the query answers its plain playlist, and any client could
// ask for that.
TEST(LowLatency, HintedPartsWaitOrvaneHoldWhereReloadsBlock)
{
    const std::string plain = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n"
                              "#EXTINF:2,\ns1.m4s\n";
    struct Row {
        const char *name;
        std::string blocked; // the origin's answer to a blocking reload first, "" for none
        int marker_age;      // seconds, when it came (orvaneHold 3: stale past 6)
        std::string path;
        int status;
        bool marked; // the folder's parts mark is in the mirror
    } rows[] = {
        {"hint after a blocking reload", ll_playlist(1, 2), 0, "/live/p1_2.m4s", 200, true},
        {"in another folder", ll_playlist(1, 2), 0, "/other/p1_2.m4s", 404, true},
        {"no blocking reload", "", 0, "/live/p1_2.m4s", 404, false},
        {"the last blocking reload long ago", ll_playlist(1, 2), 60, "/live/p1_2.m4s", 404, true},
        {"a blocking reload answered without parts (the query ignored)", plain, 0,
         "/live/p1_2.m4s", 404, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        orv::EdgeSetup setup;
        setup.timeout = 1;
        setup.directives = "orvaneHold 3\norvaneSegments ts m4s\n";
        orv::ApacheConfig config = orv::edge_config(setup);
        config.location = "/";
        Edge e(config);
        ASSERT_TRUE(e.up);
        e.apache.make_dir("other");
        const std::string part = orv::expect::object_bytes(30000, 5);
        if (!row.blocked.empty()) {
            e.origin.set_default(Origin::Reply(Origin::ok_with_length(row.blocked)));
            EXPECT_TRUE(whole(e.get("/live/pp.m3u8?_HLS_msn=1&_HLS_part=2"), row.blocked));
            if (row.marker_age > 0)
                e.apache.set_mtime("live/.orvane-ll,parts", time(nullptr) - row.marker_age);
        }
        EXPECT_EQ(e.apache.file_exists("live/.orvane-ll,parts"), row.marked);
        e.origin.set_default(Origin::Reply().pause(2000).send(Origin::ok_with_length(part)));
        Response res = e.get(row.path);
        EXPECT_EQ(res.status, row.status);
        if (row.status == 200) {
            EXPECT_TRUE(whole(res, part));
            EXPECT_EQ(e.apache.read_file(row.path.substr(1)), part);
        }
    }
}

class LowLatencyOnMpm : public ::testing::TestWithParam<std::string> {};

// Room for every held player at once: each holds a worker.
orv::EdgeSetup held_players(const std::string &mpm)
{
    orv::EdgeSetup setup;
    setup.mpm = mpm;
    setup.directives = mpm == "prefork"
                           ? "StartServers 30\nMinSpareServers 30\nMaxSpareServers 80\n"
                             "MaxRequestWorkers 100\n"
                           : "ThreadsPerChild 50\nMaxRequestWorkers 100\n";
    return setup;
}

// However many players wait on one blocking reload, the origin is asked
// once, with the canonical query, and every player gets the whole answer.
TEST_P(LowLatencyOnMpm, HeldReloadsOfOneKeyMakeOneOriginRequest)
{
    Edge e(held_players(GetParam()));
    ASSERT_TRUE(e.up);
    const std::string body = ll_playlist(42, 3);
    e.origin.set_default(Origin::Reply().pause(1500).send(Origin::ok_with_length(body)));

    constexpr int players = 60;
    int got = 0;
    for (const Response &r :
         orv::herd(e.apache.port(), "/live/c.m3u8?_HLS_part=3&_HLS_msn=42", players, 20000))
        got += whole(r, body) ? 1 : 0;
    EXPECT_EQ(got, players);
    EXPECT_EQ(e.origin.request_count(), 1u);
    EXPECT_EQ(request_line(e.origin, 0), "GET /live/c.m3u8?_HLS_msn=42&_HLS_part=3 HTTP/1.1");
}

// A failed blocking reload answers every held player 503, to be asked again,
// never 404; only the filler's own client may get the origin's 400. On a
// mirror without user attributes (exFAT) the followers cannot read how the
// fill failed: still 503, with one target duration for Retry-After.
TEST_P(LowLatencyOnMpm, HeldPlayersOfAFailedReloadGet503)
{
    const std::string busy = "HTTP/1.1 503 Busy\r\nRetry-After: 3\r\nContent-Length: 4\r\n\r\nbusy";
    constexpr int players = 20; // fewer than the server's processes: all held at once
    struct Row {
        const char *name;
        std::string fs;
        Origin::Reply reply;
        // "status Retry-After" of each player's answer, and how many.
        std::map<std::string, int> told;
    } rows[] = {
        {"an origin 503", "", Origin::Reply().pause(1500).send(busy), {{"503 3", players}}},
        {"exFAT, an origin 503", "exfat", Origin::Reply().pause(1500).send(busy),
         {{"503 3", 1}, {"503 1", players - 1}}},
        {"exFAT, a silent origin", "exfat", Origin::Reply().hang(), {{"503 1", players}}},
        {"exFAT, an origin 400", "exfat",
         Origin::Reply().pause(1500).send("HTTP/1.1 400 Ahead\r\nContent-Length: 3\r\n\r\nno\n"),
         {{"400 ", 1}, {"503 1", players - 1}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.fs.empty() && !orv::mirror_fs_unavailable(row.fs).empty()) {
            std::cout << "skipped, no " << row.fs << " mirror here: " << row.name << "\n";
            continue;
        }
        orv::EdgeSetup setup = held_players(GetParam());
        // A target duration of 1 s when no playlist says one.
        setup.directives += "orvaneHold 3\n";
        orv::ApacheConfig config = orv::edge_config(setup);
        config.mirror_fs = row.fs;
        Edge e(config);
        ASSERT_TRUE(e.up);
        e.origin.set_default(row.reply);
        std::map<std::string, int> told;
        for (const Response &r :
             orv::herd(e.apache.port(), "/live/f.m3u8?_HLS_msn=3", players, 20000)) {
            told[std::to_string(r.status) + " " + r.header("Retry-After")]++;
            EXPECT_EQ(r.header("Cache-Control"), "no-store");
        }
        EXPECT_EQ(told, row.told);
        EXPECT_EQ(e.origin.request_count(), 1u);
        EXPECT_FALSE(e.apache.file_exists("live/f.m3u8.orvane-ll,_HLS_msn=3"));
    }
}

// Players asking for a hinted part before it exists follow one fill,
// streamed to each of them as it grows.
TEST_P(LowLatencyOnMpm, PlayersOfAHintFollowOneHeldFill)
{
    orv::EdgeSetup setup;
    setup.mpm = GetParam();
    setup.timeout = 1;
    setup.directives =
        std::string("orvaneHold 4\norvaneSegments ts m4s\n") +
        (GetParam() == "prefork" ? "StartServers 30\nMinSpareServers 30\nMaxSpareServers 80\n"
                                   "MaxRequestWorkers 100\n"
                                 : "ThreadsPerChild 50\nMaxRequestWorkers 100\n");
    Edge e(setup);
    ASSERT_TRUE(e.up);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(ll_playlist(4, 0))));
    ASSERT_TRUE(whole(e.get("/live/h.m3u8?_HLS_msn=4"), ll_playlist(4, 0)));
    const std::string part = orv::expect::object_bytes(200000, 9);
    e.origin.set_default(Origin::Reply()
                             .pause(2000)
                             .send(Origin::ok_with_length(part).substr(0, 100000))
                             .pause(500)
                             .send(Origin::ok_with_length(part).substr(100000)));
    constexpr int players = 20; // fewer than the server's processes: all held at once
    int got = 0;
    for (const Response &r : orv::herd(e.apache.port(), "/live/h4_1.m4s", players, 20000))
        got += whole(r, part) ? 1 : 0;
    EXPECT_EQ(got, players);
    EXPECT_EQ(e.origin.request_count(), 2u);
    EXPECT_EQ(request_line(e.origin, 1), "GET /live/h4_1.m4s HTTP/1.1");
}

// The Range field of the origin's n-th request, "" when it had none.
std::string range_asked(const Origin &origin, size_t n)
{
    std::vector<std::string> got = origin.requests();
    if (n >= got.size())
        return "";
    const size_t at = got[n].find("\r\nRange: ");
    if (at == std::string::npos)
        return "";
    const size_t from = at + 9;
    return got[n].substr(from, got[n].find("\r\n", from) - from);
}

// An origin's 206 of a part of a segment it is still writing.
std::string partial(const std::string &content_range, const std::string &body)
{
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: " + content_range +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

orv::ApacheConfig ranges_config(const std::string &mpm)
{
    orv::EdgeSetup setup = held_players(mpm);
    setup.timeout = 1;
    setup.directives = "orvaneHold 4\norvaneSegments ts mp4 m4s\n" + setup.directives;
    orv::ApacheConfig config = orv::edge_config(setup);
    config.location = "/";
    return config;
}

// In a folder of parts, a byte range of a segment the mirror does not have is
// a part of a segment still being written: a fill of its own per range,
// whose origin request carries the range and whose answer is the origin's
// 206, never stored as the segment, and never kept when it does not hold the
// range asked. Once the segment is whole in the mirror, its ranges are cut
// from it; a folder without parts keeps the whole fill.
TEST_P(LowLatencyOnMpm, RangesOfAGrowingSegmentAreRangeFills)
{
    Edge e(ranges_config(GetParam()));
    ASSERT_TRUE(e.up);
    e.apache.make_dir("other");
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(ll_playlist(4, 0))));
    ASSERT_TRUE(whole(e.get("/live/g.m3u8?_HLS_msn=4"), ll_playlist(4, 0)));
    const std::string seg = orv::expect::object_bytes(5000, 3);
    const std::string other = orv::expect::object_bytes(3000, 4);
    const std::string tail = seg.substr(3000);
    const std::string big = orv::expect::object_bytes(200000, 5);
    // Range fills of the segment left from before: each commit of one ends
    // those past six target durations (orvaneHold 4: of 1 s, the stream's
    // playlist naming none in the mirror).
    const time_t now = orv::next_second();
    e.apache.write_file("live/g.mp4.orvane-ll,bytes=9000", "old");
    e.apache.set_mtime("live/g.mp4.orvane-ll,bytes=9000", now - 100);
    e.apache.write_file("live/g.mp4.orvane-ll,bytes=8000", "young");
    struct Row {
        const char *name;
        std::string path;
        std::string range;         // the player's Range field, "" for none
        std::string reply;         // the origin's answer, "" when it must not be asked
        int status;                // what the player gets
        std::string body;          // exactly, but for a 404
        std::string content_range; // "" for none
        std::string asked;         // the origin's Range field, "" for none
        bool mirrored;             // live/g.mp4 is in the mirror after the row
        bool cut = false;          // the body stops without its last chunk
    } rows[] = {
        {"a range of a growing segment: its own fill", "/live/g.mp4", "bytes=1000-1999",
         partial("bytes 1000-1999/*", seg.substr(1000, 1000)), 206, seg.substr(1000, 1000),
         "bytes 1000-1999/*", "bytes=1000-1999", false},
        {"the same range again: the range fill's copy", "/live/g.mp4", "bytes=1000-1999", "", 206,
         seg.substr(1000, 1000), "bytes 1000-1999/*", "", false},
        {"another first byte: another range fill, chunked from the origin", "/live/g.mp4",
         "bytes=3000-",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3000-4999/5000\r\n"
         "Transfer-Encoding: chunked\r\n\r\n7d0\r\n" +
             tail + "\r\n0\r\n\r\n",
         206, tail, "bytes 3000-4999/5000", "bytes=3000-", false},
        {"a short range first", "/live/s.mp4", "bytes=0-0",
         partial("bytes 0-0/*", big.substr(0, 1)), 206, big.substr(0, 1), "bytes 0-0/*",
         "bytes=0-0", false},
        {"a longer range of the same first byte: a fill of its own", "/live/s.mp4", "bytes=0-49999",
         partial("bytes 0-49999/*", big.substr(0, 50000)), 206, big.substr(0, 50000),
         "bytes 0-49999/*", "bytes=0-49999", false},
        {"the short range again: its own copy", "/live/s.mp4", "bytes=0-0", "", 206,
         big.substr(0, 1), "bytes 0-0/*", "", false},
        {"an origin 206 that starts elsewhere: refused", "/live/s.mp4", "bytes=1-",
         partial("bytes 0-9/100", big.substr(0, 10)), 404, "", "", "bytes=1-", false},
        {"the same range again: not kept, asked again", "/live/s.mp4", "bytes=1-",
         partial("bytes 1-199999/200000", big.substr(1)), 206, big.substr(1),
         "bytes 1-199999/200000", "bytes=1-", false},
        {"an origin 206 short of a closed range: refused", "/live/s.mp4", "bytes=100-199",
         partial("bytes 100-149/*", big.substr(100, 50)), 404, "", "", "bytes=100-199", false},
        {"an origin 206 short of an open range's known end: refused", "/live/s.mp4", "bytes=200-",
         partial("bytes 200-299/200000", big.substr(200, 100)), 404, "", "", "bytes=200-", false},
        {"an origin 206 whose body is shorter than its range: refused once it ends", "/live/s.mp4",
         "bytes=300-399",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 300-399/*\r\n"
         "Transfer-Encoding: chunked\r\n\r\n32\r\n" +
             big.substr(300, 50) + "\r\n0\r\n\r\n",
         206, big.substr(300, 50), "bytes 300-399/*", "bytes=300-399", false, true},
        {"an origin 206 whose body is longer than its range: refused before the excess",
         "/live/s.mp4", "bytes=400-499",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 400-499/*\r\n"
         "Transfer-Encoding: chunked\r\n\r\n3c\r\n" +
             big.substr(400, 60) + "\r\n5a\r\n" + big.substr(460, 90) + "\r\n0\r\n\r\n",
         206, big.substr(400, 60), "bytes 400-499/*", "bytes=400-499", false, true},
        {"a content-range that a control byte makes another: refused", "/live/s.mp4",
         "bytes=500-509", partial("bytes 500-50\0019/*", big.substr(500, 10)), 404, "", "",
         "bytes=500-509", false},
        {"an origin that answers the whole: a 200 of the whole", "/live/w.mp4", "bytes=0-99",
         Origin::ok_with_length(other), 200, other, "", "bytes=0-99", false},
        {"the segment asked whole: filled whole", "/live/g.mp4", "", Origin::ok_with_length(seg),
         200, seg, "", "", true},
        {"a range of the mirrored segment: cut from it", "/live/g.mp4", "bytes=1000-1999", "", 206,
         seg.substr(1000, 1000), "bytes 1000-1999/5000", "", true},
        {"a folder without parts: the whole object filled, the range cut", "/other/v.mp4",
         "bytes=100-199", Origin::ok_with_length(other), 206, other.substr(100, 100),
         "bytes 100-199/3000", "", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = e.origin.request_count();
        if (!row.reply.empty())
            e.origin.set_default(Origin::Reply(row.reply));
        Response res = e.get(row.path, row.range.empty() ? "" : "Range: " + row.range + "\r\n");
        EXPECT_EQ(res.status, row.status);
        if (row.status != 404) { // the server's own page otherwise
            EXPECT_EQ(res.body, row.body);
        }
        EXPECT_EQ(res.header("Content-Range"), row.content_range);
        EXPECT_EQ(res.chunked && !res.final_chunk, row.cut);
        EXPECT_EQ(e.origin.request_count() - before, row.reply.empty() ? 0u : 1u);
        if (!row.reply.empty()) {
            EXPECT_EQ(range_asked(e.origin, before), row.asked);
        }
        EXPECT_EQ(e.apache.file_exists("live/g.mp4"), row.mirrored);
    }
    EXPECT_FALSE(e.apache.file_exists("live/w.mp4"));
    EXPECT_FALSE(e.apache.file_exists("live/g.mp4.orvane-ll,bytes=9000"));
    EXPECT_EQ(e.apache.read_file("live/g.mp4.orvane-ll,bytes=8000"), "young");
    EXPECT_EQ(e.apache.read_file("live/g.mp4.orvane-ll,bytes=1000-1999"), seg.substr(1000, 1000));
    EXPECT_EQ(e.apache.read_file("live/g.mp4.orvane-ll,bytes=3000-"), tail);
    EXPECT_EQ(e.apache.read_file("live/s.mp4.orvane-ll,bytes=0-0"), big.substr(0, 1));
    EXPECT_EQ(e.apache.read_file("live/s.mp4.orvane-ll,bytes=0-49999"), big.substr(0, 50000));
    EXPECT_EQ(e.apache.read_file("live/s.mp4.orvane-ll,bytes=1-"), big.substr(1));
    for (const char *refused :
         {"bytes=100-199", "bytes=200-", "bytes=300-399", "bytes=400-499", "bytes=500-509"})
        EXPECT_FALSE(e.apache.file_exists(std::string("live/s.mp4.orvane-ll,") + refused))
            << refused;
    EXPECT_EQ(e.apache.read_file("other/v.mp4"), other);
}

// Players asking for the same range of a segment still being written follow
// one range fill: one origin request with their range, and each gets the
// origin's 206 as it grows, in chunks since its length is not known yet.
TEST_P(LowLatencyOnMpm, PlayersOfARangeFollowOneRangeFill)
{
    Edge e(ranges_config(GetParam()));
    ASSERT_TRUE(e.up);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(ll_playlist(4, 0))));
    ASSERT_TRUE(whole(e.get("/live/h.m3u8?_HLS_msn=4"), ll_playlist(4, 0)));
    const std::string part = orv::expect::object_bytes(200000, 9);
    const std::string answer = partial("bytes 1000-200999/*", part);
    const size_t split = answer.size() - 100000;
    e.origin.set_default(Origin::Reply()
                             .pause(2000)
                             .send(answer.substr(0, split))
                             .pause(500)
                             .send(answer.substr(split)));
    constexpr int players = 20; // fewer than the server's processes: all held at once
    int got = 0;
    for (const Response &r :
         orv::herd(e.apache.port(), "/live/h.mp4", players, 20000, "Range: bytes=1000-\r\n"))
        got += r.status == 206 && r.body == part && r.final_chunk &&
                       r.header("Content-Range") == "bytes 1000-200999/*"
                   ? 1
                   : 0;
    EXPECT_EQ(got, players);
    EXPECT_EQ(e.origin.request_count(), 2u);
    EXPECT_EQ(request_line(e.origin, 1), "GET /live/h.mp4 HTTP/1.1");
    EXPECT_EQ(range_asked(e.origin, 1), "bytes=1000-");
    EXPECT_FALSE(e.apache.file_exists("live/h.mp4"));
    EXPECT_EQ(e.apache.read_file("live/h.mp4.orvane-ll,bytes=1000-"), part);
}

// Players asking for a longer range of the same first byte while a short
// range's fill is still held do not follow it: they follow one fill of their
// own range, and get all of it.
TEST_P(LowLatencyOnMpm, PlayersOfALongerRangeDoNotFollowAShorterOne)
{
    Edge e(ranges_config(GetParam()));
    ASSERT_TRUE(e.up);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(ll_playlist(4, 0))));
    ASSERT_TRUE(whole(e.get("/live/k.m3u8?_HLS_msn=4"), ll_playlist(4, 0)));
    const std::string part = orv::expect::object_bytes(50000, 8);
    e.origin.queue(Origin::Reply().pause(2000).send(partial("bytes 0-0/*", part.substr(0, 1))));
    e.origin.queue(Origin::Reply(partial("bytes 0-49999/*", part)));
    orv::Conn first(e.apache.port());
    ASSERT_TRUE(first.send(orv::get_request("/live/k.mp4", "HTTP/1.1", "Range: bytes=0-0\r\n")));
    ASSERT_TRUE(e.origin.wait_requests(2));
    constexpr int players = 20; // fewer than the server's processes: all at once
    int got = 0;
    for (const Response &r :
         orv::herd(e.apache.port(), "/live/k.mp4", players, 20000, "Range: bytes=0-49999\r\n"))
        got += r.status == 206 && r.body == part && r.header("Content-Range") == "bytes 0-49999/*";
    EXPECT_EQ(got, players);
    Response short_one = first.read_response(10000);
    EXPECT_EQ(short_one.status, 206);
    EXPECT_EQ(short_one.body, part.substr(0, 1));
    EXPECT_EQ(short_one.header("Content-Range"), "bytes 0-0/*");
    EXPECT_EQ(e.origin.request_count(), 3u);
    EXPECT_EQ(range_asked(e.origin, 1), "bytes=0-0");
    EXPECT_EQ(range_asked(e.origin, 2), "bytes=0-49999");
}

// On a mirror that ignores case (exFAT as the whole document root, as the
// README lays it out), a name in other letters opens the same file: the
// server's static handler answers no spelling of a fill in progress, a
// variant or the parts mark.
TEST_P(LowLatencyOnMpm, MarkedNamesAreHiddenInAnyCaseOnAMirrorThatIgnoresCase)
{
    const std::string why = orv::mirror_fs_unavailable("exfat");
    if (!why.empty())
        GTEST_SKIP() << "no exfat mirror here: " << why;
    orv::EdgeSetup setup;
    setup.mpm = GetParam();
    orv::ApacheConfig config = orv::edge_config(setup);
    config.mirror_fs = "exfat";
    config.mirror_dir = "";
    Edge e(config);
    if (!e.apache.mount_failure().empty())
        GTEST_SKIP() << e.apache.mount_failure();
    ASSERT_TRUE(e.up);
    const std::string seg = orv::expect::object_bytes(300000, 4);
    Origin::Reply stalled;
    stalled.send("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + seg.substr(0, 100000));
    stalled.hang();
    e.origin.set_default(stalled);
    e.apache.write_file("live/v.m3u8.orvane-ll,_HLS_msn=7", ll_playlist(7, 0));
    e.apache.write_file("live/.orvane-ll,parts", "");
    e.apache.write_file("live/plain.txt", "static\n");

    orv::Conn filler(e.apache.port());
    ASSERT_TRUE(filler.send("GET /live/seg.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The fill file holds the third the origin sent.
    const std::string fill = e.apache.docroot() + "/live/seg.ts.orvane-fill";
    struct stat st = {};
    for (int i = 0; i < 500 && !(stat(fill.c_str(), &st) == 0 && st.st_size == 100000); i++)
        usleep(10000);
    ASSERT_EQ(st.st_size, 100000);
    struct Row {
        std::string path;
        int status;
    } rows[] = {
        {"/LIVE/plain.txt", 200}, // the static handler serves the mirror in other letters
        {"/LIVE/seg.ts.ORVANE-FILL", 404},
        {"/LIVE/SEG.TS.Orvane-Fill", 404},
        {"/LIVE/V.M3U8.ORVANE-LL,_HLS_MSN=7", 404},
        {"/LIVE/.Orvane-LL,Parts", 404},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        Response res = e.get(row.path);
        EXPECT_EQ(res.status, row.status);
        if (row.status == 404) {
            EXPECT_EQ(res.body.find(seg.substr(0, 64)), std::string::npos);
            EXPECT_EQ(res.body.find("#EXTM3U"), std::string::npos);
        }
    }
    EXPECT_EQ(e.origin.request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Mpm, LowLatencyOnMpm, ::testing::Values("event", "prefork"),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return info.param;
                         });

// A range fill's Content-Range lives on its file: on a mirror that keeps no
// user attributes (exFAT) a range of a growing segment fills the whole
// segment and is cut from it, as any range of an object not yet mirrored.
TEST(LowLatency, WithoutUserAttributesARangeIsCutFromTheWholeSegment)
{
    const std::string why = orv::mirror_fs_unavailable("exfat");
    if (!why.empty())
        GTEST_SKIP() << "no exfat mirror here: " << why;
    orv::ApacheConfig config = ranges_config("event");
    config.mirror_fs = "exfat";
    Edge e(config);
    if (!e.apache.mount_failure().empty())
        GTEST_SKIP() << e.apache.mount_failure();
    ASSERT_TRUE(e.up);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(ll_playlist(4, 0))));
    ASSERT_TRUE(whole(e.get("/live/x.m3u8?_HLS_msn=4"), ll_playlist(4, 0)));
    const std::string seg = orv::expect::object_bytes(3000, 6);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(seg)));
    Response res = e.get("/live/x.mp4", "Range: bytes=0-99\r\n");
    EXPECT_EQ(res.status, 206);
    EXPECT_TRUE(res.body == seg.substr(0, 100)) << res.body.size() << " bytes";
    EXPECT_EQ(res.header("Content-Range"), "bytes 0-99/3000");
    EXPECT_EQ(range_asked(e.origin, 1), "");
    EXPECT_EQ(e.lines("expected a mirror that keeps a range's content-range"), 0u);
    EXPECT_FALSE(e.apache.file_exists("live/x.mp4.orvane-ll,bytes=0-99"));
    EXPECT_EQ(e.apache.read_file("live/x.mp4"), seg);
    EXPECT_EQ(e.origin.request_count(), 2u);
}

// Blocking answers never change: six target durations, from the playlist
// when the mirror has one, else from orvaneHold (three target durations).
// Every answer from the mirror says its Age.
TEST(LowLatency, BlockingAnswersKeepSixTargetDurations)
{
    struct Row {
        const char *name;
        std::string directives;
        std::string mirrored; // the playlist's mirrored copy, "" for none
        bool variant_there;   // the variant is in the mirror, 30 s old
        std::string cache_control;
        std::string age; // "" for none
    } rows[] = {
        {"filled, target duration of the mirrored playlist", "", ll_playlist(9, 0, 4), false,
         "max-age=24", ""},
        {"filled, no playlist mirrored: orvaneHold 9 is three durations of 3 s", "orvaneHold 9\n",
         "", false, "max-age=18", ""},
        {"filled, no playlist, orvaneHold's default", "", "", false, "max-age=36", ""},
        {"from the mirror: its own target duration, and its age", "", ll_playlist(9, 0, 4), true,
         "max-age=12", "30"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e(row.directives);
        ASSERT_TRUE(e.up);
        const std::string body = ll_playlist(10, 1, 2);
        // In two parts: the answer is streamed as it is filled.
        e.origin.set_default(Origin::Reply()
                                 .send(Origin::ok_with_length(body).substr(0, 60))
                                 .pause(300)
                                 .send(Origin::ok_with_length(body).substr(60)));
        if (!row.mirrored.empty())
            e.apache.write_file("live/f.m3u8", row.mirrored);
        const std::string variant = "live/f.m3u8.orvane-ll,_HLS_msn=10,_HLS_part=1";
        const time_t now = orv::next_second();
        if (row.variant_there) {
            e.apache.write_file(variant, body);
            e.apache.set_mtime(variant, now - 30);
        }
        Response res = e.get("/live/f.m3u8?_HLS_msn=10&_HLS_part=1");
        EXPECT_TRUE(whole(res, body));
        EXPECT_EQ(res.header("Cache-Control"), row.cache_control);
        EXPECT_EQ(res.has_header("Age"), !row.age.empty());
        EXPECT_EQ(res.header("Age"), row.age);
        EXPECT_EQ(e.origin.request_count(), row.variant_there ? 0u : 1u);
    }
}

// A new variant of a playlist ends that playlist's variants older than six
// target durations (of the new one: 2 s here, so 12 s).
TEST(LowLatency, NewVariantRemovesThePlaylistsOldOnes)
{
    Edge e;
    ASSERT_TRUE(e.up);
    const std::string body = ll_playlist(30, 0, 2);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(body)));
    struct Row {
        std::string rel;
        int age;
        bool stays;
    } rows[] = {
        {"live/r.m3u8.orvane-ll,_HLS_msn=20", 13, false},
        {"live/r.m3u8.orvane-ll,_HLS_msn=21,_HLS_part=3", 100, false},
        {"live/r.m3u8.orvane-ll,_HLS_msn=28", 5, true},
        {"live/r.m3u8", 100, true},
        {"live/other.m3u8.orvane-ll,_HLS_msn=20", 100, true},
        {"live/r.m3u8.orvane-ll,_HLS_msn=22.orvane-fill", 100, true},
    };
    const time_t now = orv::next_second();
    for (const auto &row : rows) {
        e.apache.write_file(row.rel, "old\n");
        e.apache.set_mtime(row.rel, now - row.age);
    }
    EXPECT_TRUE(whole(e.get("/live/r.m3u8?_HLS_msn=30"), body));
    EXPECT_EQ(e.apache.read_file("live/r.m3u8.orvane-ll,_HLS_msn=30"), body);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.rel);
        EXPECT_EQ(e.apache.file_exists(row.rel), row.stays);
    }
}

} // namespace
