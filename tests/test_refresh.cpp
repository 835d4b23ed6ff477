// Playlists through the real server: reused while fresh, refreshed by age,
// a failed refresh that keeps the previous copy, validators that follow the
// content, and ranges answered from the filled object.
#include "harness.h"
#include "expect.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orv::Edge;
using orv::Origin;
using orv::Response;
using orv::with_traces;
using orv::expect::cut_short;
using orv::expect::object_bytes;
using orv::expect::same;
using orv::expect::whole;

// ---------------------------------------------------------------------------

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
        Edge e(with_traces("orvaneTtl " + std::to_string(row.ttl) + "\n"));
        ASSERT_TRUE(e.up);
        e.origin.set_default(Origin::Reply(Origin::ok_with_length(new_list)));
        e.apache.write_file("live/p.m3u8", old_list);

        const time_t now = orv::next_second();
        const time_t file_seconds = now - row.age;
        orv::set_mtime_ns(e.apache, "live/p.m3u8", file_seconds, row.nanoseconds);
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
         Origin::Reply().send(Origin::ok_head("100") + "#EXTM3U\nne").close(), 200, "#EXTM3U\nne"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e(with_traces());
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
        EXPECT_EQ(e.lines_from("127.0.0.1 /live/p.m3u8 ORV01002: "), 1u);
    }
}

std::string http_date(time_t t)
{
    char text[64];
    tm parts;
    gmtime_r(&t, &parts);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

time_t mtime_of(const orv::Apache &apache, const std::string &rel)
{
    struct stat st;
    return stat((apache.docroot() + "/" + rel).c_str(), &st) == 0 ? st.st_mtime : 0;
}

// A refresh that brings the bytes the mirror already has keeps the ETag (the
// content's hash) and Last-Modified (when the bytes last changed), so a
// cache in front that revalidates gets 304; its age for the TTL is still the
// refresh's. New bytes get new validators.
TEST(Fill, RefreshedPlaylistKeepsItsValidatorsWhileItsBytesStayTheSame)
{
    const std::string list = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\nseg1.ts\n";
    const std::string next = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:2\nseg2.ts\n";
    struct Row {
        const char *name;
        std::string refreshed;   // what the origin sends on each refresh
        std::string conditional; // the revalidation, "" for a plain request
        int status;              // of the request that refreshes
        bool kept;               // the old copy's validators go on
    } rows[] = {
        {"same bytes, plain request", list, "", 200, true},
        {"same bytes, If-None-Match of the content", list, "If-None-Match: @ETAG@", 304, true},
        {"same bytes, If-Modified-Since of the copy", list, "If-Modified-Since: @DATE@", 304, true},
        {"new bytes, If-None-Match of the old content", next, "If-None-Match: @ETAG@", 200, false},
        {"new bytes, If-Modified-Since of the copy", next, "If-Modified-Since: @DATE@", 200, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e("orvaneTtl 2\n");
        ASSERT_TRUE(e.up);
        e.origin.set_default(Origin::Reply(Origin::ok_with_length(row.refreshed)));
        // A copy from before: written by another hand, its bytes the list.
        e.apache.write_file("live/p.m3u8", list);
        const time_t written = time(nullptr) - 1000;
        e.apache.set_mtime("live/p.m3u8", written);
        const std::string etag = "\"" + orv::sha1_hex(list) + "\"";

        // The same bytes twice: the second refresh finds the validators the
        // first one kept on the copy.
        for (int round = 0; round < (row.kept ? 2 : 1); round++) {
            SCOPED_TRACE(round);
            std::string ask = row.conditional;
            for (auto [mark, value] : {std::pair<std::string, std::string>{"@ETAG@", etag},
                                       {"@DATE@", http_date(written)}})
                if (ask.find(mark) != std::string::npos)
                    ask.replace(ask.find(mark), mark.size(), value);
            Response res = e.get("/live/p.m3u8", ask);
            EXPECT_EQ(res.status, row.status);
            EXPECT_EQ(e.origin.request_count(), round + 1u);
            EXPECT_EQ(e.apache.read_file("live/p.m3u8"), row.refreshed);
            const time_t refreshed = mtime_of(e.apache, "live/p.m3u8");
            EXPECT_GE(refreshed, time(nullptr) - 1); // the age is the refresh's
            if (row.status == 304) {
                EXPECT_EQ(res.raw_body, "");
                EXPECT_EQ(res.header("ETag"), etag);
            } else if (row.conditional.empty()) {
                EXPECT_TRUE(whole(res, row.refreshed));
            } else {
                // Answered once whole, so with the validators of what it sends.
                EXPECT_TRUE(whole(res, row.refreshed));
                EXPECT_EQ(res.header("ETag"), "\"" + orv::sha1_hex(row.refreshed) + "\"");
                EXPECT_EQ(res.header("Last-Modified"), http_date(refreshed));
            }

            // The copy as a hit gives the same validators.
            Response hit = e.get("/live/p.m3u8");
            EXPECT_TRUE(whole(hit, row.refreshed));
            EXPECT_EQ(hit.header("Cache-Control"), "max-age=2");
            EXPECT_EQ(hit.header("ETag"), "\"" + orv::sha1_hex(row.refreshed) + "\"");
            if (row.kept) {
                EXPECT_EQ(hit.header("Last-Modified"), http_date(written));
                EXPECT_EQ(e.get("/live/p.m3u8", "If-None-Match: " + etag).status, 304);
            } else {
                EXPECT_EQ(hit.header("Last-Modified"), http_date(refreshed));
                EXPECT_EQ(e.get("/live/p.m3u8", "If-None-Match: " + etag).status, 200);
            }
            EXPECT_EQ(e.origin.request_count(), round + 1u);
            e.apache.set_mtime("live/p.m3u8", time(nullptr) - 500);
        }
    }
}

// On a mirror that keeps no user attributes (exFAT) a playlist keeps the
// validators of its size and age: a refresh of the same bytes gets new ones.
TEST(Fill, WithoutUserAttributesAPlaylistKeepsTheValidatorsOfItsSizeAndAge)
{
    const std::string why = orv::mirror_fs_unavailable("exfat");
    if (!why.empty())
        GTEST_SKIP() << "no exfat mirror here: " << why;
    orv::ApacheConfig config = orv::edge_config(orv::EdgeSetup{"orvaneTtl 2\n"});
    config.mirror_fs = "exfat";
    Edge e(config);
    if (!e.apache.mount_failure().empty())
        GTEST_SKIP() << e.apache.mount_failure();
    ASSERT_TRUE(e.up);
    const std::string list = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\nseg1.ts\n";
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(list)));
    e.apache.write_file("live/p.m3u8", list);
    const time_t written = time(nullptr) - 1000;
    e.apache.set_mtime("live/p.m3u8", written);

    Response res = e.get("/live/p.m3u8", "If-None-Match: \"" + orv::sha1_hex(list) + "\"");
    EXPECT_TRUE(whole(res, list));
    EXPECT_EQ(e.origin.request_count(), 1u);
    struct stat st;
    ASSERT_EQ(stat((e.apache.docroot() + "/live/p.m3u8").c_str(), &st), 0);
    char etag[64];
    snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
             static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000ull +
                 static_cast<unsigned long long>(st.st_mtim.tv_nsec / 1000));
    EXPECT_EQ(res.header("ETag"), etag);
    EXPECT_EQ(res.header("Last-Modified"), http_date(st.st_mtime));
    EXPECT_NE(st.st_mtime, written);
}

// A range asked while the object is missing or being filled is answered once
// the whole object is in place: the fill fetches it once, and a stale
// playlist is never cut from its old copy.
TEST(Fill, RangeIsAnsweredFromTheFilledObject)
{
    const std::string body = object_bytes(300000, 9);
    const std::string full = Origin::ok_with_length(body);
    // The body arrives in two parts, so a second request comes during the fill.
    const Origin::Reply slow =
        Origin::Reply().send(full.substr(0, 100000)).pause(500).send(full.substr(100000));
    const std::string size = "/" + std::to_string(body.size());

    Edge e(with_traces("orvaneTtl 3600\n"));
    ASSERT_TRUE(e.up);

    // The range request starts the fill itself.
    e.origin.queue(slow);
    Response lead = orv::http_get(e.apache.port(), "/live/lead.ts", "Range: bytes=1000-1999");
    EXPECT_EQ(lead.status, 206);
    EXPECT_EQ(lead.header("Content-Range"), "bytes 1000-1999" + size);
    EXPECT_EQ(lead.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(lead.header("Content-Length"), "1000");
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
    EXPECT_EQ(list.header("Content-Range"), "bytes 8-" + std::to_string(new_list.size() - 1) + "/" +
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

} // namespace
