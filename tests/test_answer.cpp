// What each answer tells caches in front and operators: freshness headers and
// validators, conditional requests, HEAD, stale playlists when a refresh
// fails, the cache status in the log and in Cache-Status, and the byte counts
// of the access log against the bytes on the wire.
#include "harness.h"
#include "expect.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orv::ApacheConfig;
using orv::Conn;
using orv::herd;
using orv::next_second;
using orv::Origin;
using orv::Response;
using orv::expect::object_bytes;
using orv::expect::same;
using orv::expect::whole;

// Method, path, status, %b, %B, %O and the cache status as environment
// variable and as note, one line per request.
const char kLogFormat[] = "LogFormat \"%m %U %>s %b %B %O %{ORVANE_CACHE}e %{ORVANE_CACHE}n\" "
                          "answer\nCustomLog @DIR@/access.log answer\n";

ApacheConfig edge_config(const std::string &directives)
{
    orv::EdgeSetup setup;
    setup.directives = kLogFormat + directives;
    return orv::edge_config(setup);
}

struct Edge : orv::Edge {
    explicit Edge(const std::string &directives = "") : orv::Edge(edge_config(directives))
    {
    }
    explicit Edge(const ApacheConfig &config) : orv::Edge(config)
    {
    }

    Response head(const std::string &path) const
    {
        return orv::http_raw(apache.port(), "HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                             true, 10000);
    }

    // The access log once it holds n lines. Requests on different connections
    // may be logged in any order: wait for each line before the next request.
    std::vector<std::string> access(size_t n) const
    {
        return orv::access_lines(apache, n);
    }
    std::string last_access(size_t n) const
    {
        std::vector<std::string> lines = access(n);
        return lines.size() >= n ? lines[n - 1] : "";
    }

    // The validators a mirror file must be sent with: a playlist the module
    // filled carries its content's hash, any other file its size and age.
    std::string etag(const std::string &rel) const
    {
        struct stat st;
        if (stat((apache.docroot() + "/" + rel).c_str(), &st) != 0)
            return "(no " + rel + ")";
        if (rel.find(".m3u8") != std::string::npos &&
            getxattr((apache.docroot() + "/" + rel).c_str(), "user.orvane.sha1", nullptr, 0) > 0)
            return "\"" + orv::sha1_hex(apache.read_file(rel)) + "\"";
        char text[64];
        snprintf(text, sizeof text, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                 static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000ull +
                     static_cast<unsigned long long>(st.st_mtim.tv_nsec / 1000));
        return text;
    }
    std::string last_modified(const std::string &rel) const
    {
        struct stat st;
        if (stat((apache.docroot() + "/" + rel).c_str(), &st) != 0)
            return "(no " + rel + ")";
        char text[64];
        tm t;
        gmtime_r(&st.st_mtim.tv_sec, &t);
        strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &t);
        return text;
    }
    std::vector<std::string> validators(const std::string &rel) const
    {
        return {"ETag: " + etag(rel), "Last-Modified: " + last_modified(rel)};
    }
};

// Every field of the head but Date and Server, sorted.
std::vector<std::string> fields(const Response &res)
{
    std::vector<std::string> out;
    for (const auto &[name, value] : res.headers)
        if (name != "Date" && name != "Server")
            out.push_back(name + ": " + value);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> without_age(std::vector<std::string> lines)
{
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string &f) { return f.rfind("Age:", 0) == 0; }),
                lines.end());
    return lines;
}

std::vector<std::string> sorted(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An answer whose body arrives in two parts: a fill streams its head before
// the object is whole.
Origin::Reply two_parts(const std::string &body)
{
    const size_t half = body.size() / 2;
    return Origin::Reply()
        .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body.substr(0, half))
        .pause(300)
        .send(body.substr(half));
}

const std::string kOldList = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\nold.ts\n";
const std::string kNewList = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:2\nnew.ts\n";
const std::vector<std::string> kDocument = {"Accept-Ranges: bytes", "Transfer-Encoding: chunked"};
const std::vector<std::string> kPlaylist =
    kDocument + std::vector<std::string>{"Content-Type: application/x-mpegURL"};
const std::vector<std::string> kSegment =
    kDocument + std::vector<std::string>{"Content-Type: video/MP2T"};

// ---------------------------------------------------------------------------

TEST(Freshness, ExactHeadersOfPlaylistsAndSegmentsAtEachTtlEdge)
{
    struct Row {
        const char *name;
        std::string directives;
        std::string rel;                 // the mirror file asked for
        bool present;                    // in the mirror before the request
        int age;                         // seconds before now of its modification time
        bool origin_whole;               // the origin sends the body at once, else in two parts
        std::string body;                // what the client must get
        std::vector<std::string> fields; // besides the validators
        bool validators;                 // of the mirror file after the request
    } rows[] = {
        {"playlist just written, TTL 80", "orvaneTtl 80\n", "live/p.m3u8", true, 0, true, kOldList,
         kPlaylist + std::vector<std::string>{"Cache-Control: max-age=80", "Age: 0"}, true},
        // The Age field says how much of the max-age is spent.
        {"playlist 79 s old, TTL 80", "orvaneTtl 80\n", "live/p.m3u8", true, 79, true, kOldList,
         kPlaylist + std::vector<std::string>{"Cache-Control: max-age=80", "Age: 79"}, true},
        {"playlist 1500 ms old, orvaneTtlMs 2000 over orvaneTtl 1",
         "orvaneTtl 1\norvaneTtlMs 2000\n", "live/p.m3u8", true, 1, true, kOldList,
         kPlaylist + std::vector<std::string>{"Cache-Control: max-age=2", "Age: 1"}, true},
        {"playlist 80 s old, TTL 80: refreshed while the client streams it", "orvaneTtl 80\n",
         "live/p.m3u8", true, 80, false, kNewList,
         kPlaylist + std::vector<std::string>{"Cache-Control: max-age=80"}, false},
        {"playlist 80 s old, TTL 80, stale bound: refreshed, then answered whole",
         "orvaneTtl 80\norvaneStale 10\n", "live/p.m3u8", true, 80, false, kNewList,
         kPlaylist + std::vector<std::string>{"Cache-Control: max-age=80", "Age: 0"}, true},
        {"playlist missing, TTL 0", "orvaneTtl 0\n", "live/p.m3u8", false, 0, false, kNewList,
         kPlaylist + std::vector<std::string>{"Cache-Control: max-age=0"}, false},
        // A copy dated ahead of the clock has no known age: it is refreshed,
        // and the answer never says more than the TTL.
        {"playlist modified in the future, TTL 0", "orvaneTtl 0\n", "live/p.m3u8", true, -100,
         false, kNewList, kPlaylist + std::vector<std::string>{"Cache-Control: max-age=0"}, false},
        {"playlist modified in the future, never more than the TTL", "orvaneTtl 5\n", "live/p.m3u8",
         true, -100, false, kNewList,
         kPlaylist + std::vector<std::string>{"Cache-Control: max-age=5"}, false},
        {"negative TTL", "orvaneTtl -5\n", "live/p.m3u8", true, -100, false, kNewList,
         kPlaylist + std::vector<std::string>{"Cache-Control: max-age=0"}, false},
        {"segment from the mirror, a day old", "", "live/s.ts", true, 86400, true, "segment",
         kSegment + std::vector<std::string>{"Cache-Control: max-age=86400", "Age: 86400"}, true},
        {"segment filled", "orvaneMaxAge 600\n", "live/s.ts", false, 0, false, "segment",
         kSegment + std::vector<std::string>{"Cache-Control: max-age=600"}, false},
        {"segment, orvaneMaxAge 0", "orvaneMaxAge 0\n", "live/s.ts", true, 10, true, "segment",
         kSegment + std::vector<std::string>{"Age: 10"}, true},
        {"document", "", "live/d.hls", true, 10, true, "document",
         kDocument + std::vector<std::string>{"Age: 10"}, true},
        {"orvaneFreshness Off, playlist", "orvaneFreshness Off\n", "live/p.m3u8", true, 1, true,
         kOldList, kPlaylist + std::vector<std::string>{"Age: 1"}, false},
        {"orvaneFreshness Off, segment", "orvaneFreshness Off\n", "live/s.ts", true, 1, true,
         "segment", kSegment + std::vector<std::string>{"Age: 1"}, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e(row.directives);
        ASSERT_TRUE(e.up);
        const std::string sent = row.rel.find(".m3u8") != std::string::npos ? kNewList : row.body;
        e.origin.set_default(row.origin_whole ? Origin::Reply(Origin::ok_with_length(sent))
                                              : two_parts(sent));
        if (row.present)
            e.apache.write_file(row.rel,
                                row.rel.find(".m3u8") != std::string::npos ? kOldList : row.body);
        const time_t now = next_second();
        if (row.present)
            e.apache.set_mtime(row.rel, now - row.age);

        Response res = e.get("/" + row.rel);
        EXPECT_TRUE(whole(res, row.body));
        std::vector<std::string> want = row.fields;
        if (row.validators) {
            want.push_back("ETag: " + e.etag(row.rel));
            // The server never dates a modification after the request.
            want.push_back("Last-Modified: " +
                           (row.age < 0 ? res.header("Date") : e.last_modified(row.rel)));
        }
        EXPECT_EQ(fields(res), sorted(want));
    }
}

// Age counts the time since the copy was written, not the clock's seconds
// in between: a low-latency player takes a copy written a moment ago before
// a second's turn for one a second old and asks for parts ahead of live.
TEST(Freshness, AgeIsTheTimeSinceTheCopyWasWritten)
{
    struct Row {
        const char *name;
        int seconds_back; // of the second before now's the copy was written in
        long nanoseconds; // into that second
        const char *age;
    } rows[] = {
        {"written 30 ms ago, in the second before", 1, 990000000L, "0"},
        {"written 1.5 s ago, two seconds back", 2, 500000000L, "1"},
        {"written 2 s ago, on its second", 2, 0L, "2"},
    };
    Edge e("orvaneTtl 80\n");
    ASSERT_TRUE(e.up);
    e.apache.write_file("live/p.m3u8", kOldList);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const time_t now = next_second();
        set_mtime_ns(e.apache, "live/p.m3u8", now - row.seconds_back, row.nanoseconds);
        Response res = e.get("/live/p.m3u8");
        EXPECT_TRUE(whole(res, kOldList));
        EXPECT_EQ(res.header("Age"), row.age);
    }
}

// An HTTP/1.0 body ends with the connection, so a fill cut short looks
// whole to such a client (a cache in front that speaks HTTP/1.0 to the edge,
// as nginx does by default): only an object known whole may be kept.
TEST(Freshness, FillsToHttp10ClientsAreNotStored)
{
    Edge e;
    ASSERT_TRUE(e.up);
    const std::string body = object_bytes(100000, 7);
    e.origin.queue(Origin::Reply()
                       .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body.substr(0, 50000))
                       .pause(300)
                       .close());
    e.origin.queue(two_parts(body)); // the last queued answer repeats
    e.apache.write_file("live/here.ts", body);
    struct Row {
        const char *name;
        std::string path;
        std::string version;
        std::string cache_control;
        size_t received;
    } rows[] = {
        {"HTTP/1.0, fill cut short", "/live/cut.ts", "HTTP/1.0", "no-store", 50000},
        {"HTTP/1.0, fill", "/live/whole.ts", "HTTP/1.0", "no-store", body.size()},
        {"HTTP/1.0, from the mirror", "/live/here.ts", "HTTP/1.0", "max-age=86400", body.size()},
        {"HTTP/1.1, fill (cut ones show)", "/live/framed.ts", "HTTP/1.1", "max-age=86400",
         body.size()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Response res = orv::http_raw(e.apache.port(), "GET " + row.path + " " + row.version +
                                                          "\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.header("Cache-Control"), row.cache_control);
        EXPECT_EQ(res.body.size(), row.received);
    }
}

TEST(Freshness, ErrorAnswersAreNotStored)
{
    struct Row {
        const char *name;
        std::string directives;
        std::string request;
        int status;
        std::vector<std::string> cache_fields; // Cache-Control and validators
        std::vector<std::string> allowed;      // the methods of Allow, sorted
    } rows[] = {
        {"missing document",
         "",
         "GET /live/none.hls HTTP/1.1\r\n",
         404,
         {"Cache-Control: no-store"},
         {}},
        {"failed fill", "", "GET /live/none.ts HTTP/1.1\r\n", 404, {"Cache-Control: no-store"}, {}},
        {"extension the module does not serve",
         "",
         "GET /live/x.txt HTTP/1.1\r\n",
         404,
         {"Cache-Control: no-store"},
         {}},
        {"other method",
         "TraceEnable off\n",
         "POST /live/a.ts HTTP/1.1\r\n",
         405,
         {"Cache-Control: no-store"},
         {"GET", "HEAD"}},
        {"other method, the server answers TRACE",
         "",
         "DELETE /live/a.ts HTTP/1.1\r\n",
         405,
         {"Cache-Control: no-store"},
         {"GET", "HEAD", "TRACE"}},
        {"orvaneFreshness Off",
         "orvaneFreshness Off\nTraceEnable off\n",
         "PUT /live/a.ts HTTP/1.1\r\nContent-Length: 0\r\n",
         405,
         {},
         {"GET", "HEAD"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e(row.directives);
        ASSERT_TRUE(e.up);
        e.origin.set_default(Origin::Reply("HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy"));
        Response res = orv::http_raw(e.apache.port(), row.request + "Host: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(res.status, row.status);
        std::vector<std::string> seen;
        for (const auto &f : fields(res))
            if (f.rfind("Cache-Control:", 0) == 0 || f.rfind("ETag:", 0) == 0 ||
                f.rfind("Last-Modified:", 0) == 0)
                seen.push_back(f);
        EXPECT_EQ(seen, row.cache_fields);
        // The server lists the methods in no fixed order.
        std::vector<std::string> allowed;
        std::istringstream list(res.header("Allow"));
        for (std::string method; std::getline(list, method, ',');)
            allowed.push_back(method);
        EXPECT_EQ(sorted(allowed), row.allowed);
    }
}

TEST(Freshness, ConditionalRequestsGet304ThroughTheServersCheck)
{
    Edge e("orvaneCacheStatus On\n");
    ASSERT_TRUE(e.up);
    e.apache.write_file("live/s.ts", "segment bytes");
    e.apache.set_mtime("live/s.ts", time(nullptr) - 100);
    const std::string etag = e.etag("live/s.ts");
    const std::string modified = e.last_modified("live/s.ts");
    struct Row {
        const char *name;
        std::string header;
        int status;
    } rows[] = {
        {"If-None-Match with the ETag", "If-None-Match: " + etag, 304},
        {"If-None-Match with a list holding it", "If-None-Match: \"other\", " + etag, 304},
        {"If-None-Match *", "If-None-Match: *", 304},
        {"If-None-Match with the weak form", "If-None-Match: W/" + etag, 304},
        {"If-None-Match with another ETag", "If-None-Match: \"other\"", 200},
        {"If-Modified-Since the modification", "If-Modified-Since: " + modified, 304},
        {"If-Modified-Since before it", "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT", 200},
        {"If-None-Match decides over If-Modified-Since",
         "If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified, 200},
    };
    size_t n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Response res = e.get("/live/s.ts", row.header);
        const std::string line = e.last_access(++n);
        const std::string logged =
            row.status == 304 ? "GET /live/s.ts 304 - 0 " : "GET /live/s.ts 200 23 23 ";
        EXPECT_EQ(line.substr(0, logged.size()), logged) << line;
        EXPECT_EQ(line.substr(line.size() - 8), " HIT HIT") << line;
        EXPECT_EQ(res.status, row.status);
        if (row.status == 304) {
            EXPECT_EQ(res.raw_body, "");
            EXPECT_EQ(res.header("ETag"), etag);
            EXPECT_EQ(res.header("Cache-Control"), "max-age=86400");
            EXPECT_EQ(res.header("Cache-Status"), "orvane; hit");
        } else {
            EXPECT_TRUE(whole(res, "segment bytes"));
        }
    }

    // Without validators the server has nothing to compare.
    Edge off("orvaneFreshness Off\n");
    ASSERT_TRUE(off.up);
    off.apache.write_file("live/s.ts", "segment bytes");
    off.apache.set_mtime("live/s.ts", time(nullptr) - 100);
    EXPECT_TRUE(whole(off.get("/live/s.ts", "If-Modified-Since: " + off.last_modified("live/s.ts")),
                      "segment bytes"));
}

// ---------------------------------------------------------------------------

TEST(Head, AnsweredLikeGetWithoutABody)
{
    Edge e("orvaneCacheStatus On\n");
    ASSERT_TRUE(e.up);
    const std::string segment = object_bytes(700000, 3);
    e.apache.write_file("live/here.ts", segment);
    e.apache.write_file("live/here.m3u8", kOldList);

    struct Row {
        const char *name;
        std::string path;
        Origin::Reply reply; // what the origin does for it
        int status;
        std::string after; // what a GET after the HEAD gets, "" for an error
        size_t asked;      // origin requests for HEAD and GET together
    } rows[] = {
        {"segment in the mirror", "/live/here.ts", Origin::Reply(), 200, segment, 0},
        {"playlist in the mirror", "/live/here.m3u8", Origin::Reply(), 200, kOldList, 0},
        {"missing segment: filled to its end for the GET after", "/live/miss.ts",
         two_parts(segment), 200, segment, 1},
        {"failing origin", "/live/fail.ts",
         Origin::Reply("HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\noops"), 404, "", 2},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = e.origin.request_count();
        e.origin.set_default(row.reply);
        // HEAD and a GET on one connection: a body byte of the HEAD would
        // show as garbage before the GET's status line.
        Conn c(e.apache.port());
        ASSERT_TRUE(c.send("HEAD " + row.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        Response head = c.read_response(10000, true);
        ASSERT_TRUE(c.send("GET " + row.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        Response get = c.read_response(10000);
        e.access(2 * (&row - rows + 1));
        EXPECT_EQ(head.status, row.status);
        EXPECT_EQ(get.status, row.status);
        if (!row.after.empty()) {
            EXPECT_TRUE(whole(get, row.after));
        }
        EXPECT_EQ(e.origin.request_count() - before, row.asked);

        // The same head as a GET that meets the object in the same state;
        // a second may pass between the two, so their ages are only present.
        EXPECT_EQ(get.has_header("Age"), row.status == 200);
        EXPECT_EQ(head.has_header("Age"), row.status == 200 && row.asked == 0);
        std::vector<std::string> head_fields = without_age(fields(head)),
                                 get_fields = without_age(fields(get));
        if (row.status == 200) {
            // The GET after a filled HEAD found the object in the mirror.
            std::vector<std::string> want = get_fields;
            if (row.asked == 1) {
                want.clear();
                for (const auto &f : get_fields)
                    if (f.rfind("ETag:", 0) != 0 && f.rfind("Last-Modified:", 0) != 0)
                        want.push_back(f == "Cache-Status: orvane; hit"
                                           ? "Cache-Status: orvane; fwd=miss"
                                           : f);
            }
            EXPECT_EQ(head_fields, want);
        } else {
            // The server's error page has a length only when it is sent.
            std::vector<std::string> want;
            for (const auto &f : get_fields)
                if (f.rfind("Content-Length:", 0) != 0)
                    want.push_back(f);
            EXPECT_EQ(head_fields, want);
        }
    }
    // No body bytes for any HEAD, and the cache status of each.
    std::vector<std::string> log = e.access(8);
    ASSERT_EQ(log.size(), 8u);
    const char *const heads[] = {"HEAD /live/here.ts 200 - 0 ", "HEAD /live/here.m3u8 200 - 0 ",
                                 "HEAD /live/miss.ts 200 - 0 ", "HEAD /live/fail.ts 404 - 0 "};
    const char *const words[] = {" HIT HIT", " HIT HIT", " MISS MISS", " ERROR ERROR"};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(log[2 * i].substr(0, strlen(heads[i])), heads[i]) << log[2 * i];
        EXPECT_EQ(log[2 * i].substr(log[2 * i].size() - strlen(words[i])), words[i]) << log[2 * i];
    }
    EXPECT_EQ(log[5].substr(log[5].size() - 8), " HIT HIT");
    EXPECT_TRUE(same(e.apache.read_file("live/miss.ts"), segment));
}

// ---------------------------------------------------------------------------

// A playlist refresh that fails answers with the mirrored copy while it is
// younger than TTL plus the bound, whatever failed; beyond that, or for a
// segment, the failure answers as it always has.
TEST(Stale, FailedRefreshServesTheMirroredCopyWithinItsBound)
{
    struct Kind {
        const char *name;
        std::string directives;
        Origin::Reply reply;
        bool reaches_origin;
        int in_age;  // of the copy within the bound: each time-out takes a second
        int gateway; // the status beyond the bound with orvaneErrors Gateway
    } kinds[] = {
        {"refused", "orvaneRetries 1\norvanePort " + std::to_string(Origin::unused_port()) + "\n",
         Origin::Reply(), false, 9, 502},
        {"unreachable host", "orvaneHost nonexistent.invalid\n", Origin::Reply(), false, 9, 502},
        {"time-out", "orvaneTimeout 1\n", Origin::Reply().hang(), true, 5, 504},
        {"status 503", "",
         Origin::Reply("HTTP/1.1 503 Busy\r\nRetry-After: 7\r\nContent-Length: 4\r\n\r\nbusy"),
         true, 9, 503},
        {"body cut short", "",
         Origin::Reply()
             .send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n#EXTM3U\n#EXT-X-MEDIA-SEQ")
             .close(),
         true, 9, 502},
    };
    // Each kind with orvaneErrors NotFound, then Gateway.
    for (size_t i = 0; i < 2 * std::size(kinds); i++) {
        const auto &kind = kinds[i / 2];
        const bool gateway = i % 2 == 1;
        SCOPED_TRACE(kind.name + std::string(gateway ? ", Gateway" : ", NotFound"));
        Edge e("orvaneTtl 1\norvaneStale 10\norvaneCacheStatus On\n" + kind.directives +
               (gateway ? "orvaneErrors Gateway\n" : ""));
        ASSERT_TRUE(e.up);
        e.origin.set_default(kind.reply);
        const time_t now = next_second();
        // 9 s old: within TTL plus bound (a second to spare); 11 s: just beyond.
        e.apache.write_file("live/in.m3u8", kOldList);
        e.apache.set_mtime("live/in.m3u8", now - kind.in_age);
        e.apache.write_file("live/out.m3u8", kOldList);
        e.apache.set_mtime("live/out.m3u8", now - 11);

        size_t n = 0;
        for (int round = 0; round < 2; round++) {
            Response in = e.get("/live/in.m3u8");
            const std::string line = e.last_access(++n);
            EXPECT_EQ(line.substr(line.size() - 12), " STALE STALE");
            EXPECT_TRUE(whole(in, kOldList));
            EXPECT_FALSE(in.has_header("Retry-After"));
            // Its age goes on from where it was: the time-outs take seconds.
            EXPECT_GE(std::stoi(in.header("Age")), kind.in_age);
            EXPECT_EQ(without_age(fields(in)),
                      sorted(kPlaylist + e.validators("live/in.m3u8") +
                             std::vector<std::string>{
                                 "Cache-Control: max-age=0",
                                 "Cache-Status: orvane; fwd=stale; detail=served-stale"}));
        }
        // Each request after the TTL tried the origin again.
        EXPECT_EQ(e.lines("serving stale " + e.apache.docroot() + "/live/in.m3u8"), 2u);
        if (kind.reaches_origin) {
            EXPECT_EQ(e.origin.request_count(), 2u);
        }

        Response out = e.get("/live/out.m3u8");
        const std::string out_line = e.last_access(++n);
        EXPECT_EQ(out_line.substr(out_line.size() - 12), " ERROR ERROR");
        EXPECT_EQ(out.status, gateway ? kind.gateway : 404);
        EXPECT_EQ(out.header("Cache-Control"), "no-store");
        EXPECT_EQ(out.header("Cache-Status"), "orvane; fwd=stale; detail=error");
        EXPECT_EQ(out.header("Retry-After"), gateway && kind.gateway == 503 ? "7" : "");
        EXPECT_EQ(e.lines("serving stale " + e.apache.docroot() + "/live/out.m3u8"), 0u);

        // A missing segment fails as it always has: 404, or a 200 cut short
        // once its head went out.
        Response segment = e.get("/live/gone.ts");
        const std::string segment_line = e.last_access(++n);
        EXPECT_EQ(segment_line.substr(segment_line.size() - 12), " ERROR ERROR");
        EXPECT_FALSE(segment.final_chunk);
        if (segment.status != 200) {
            EXPECT_EQ(segment.status, gateway ? kind.gateway : 404);
            EXPECT_EQ(segment.header("Cache-Status"), "orvane; fwd=miss; detail=error");
        }

        EXPECT_EQ(e.apache.read_file("live/in.m3u8"), kOldList);
        EXPECT_EQ(e.apache.read_file("live/out.m3u8"), kOldList);
        EXPECT_TRUE(e.absent("live/gone.ts"));
    }
}

TEST(Stale, WithoutABoundAFailedRefreshIsStill404)
{
    Edge e("orvaneTtl 1\n");
    ASSERT_TRUE(e.up);
    e.origin.set_default(Origin::Reply("HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy"));
    e.apache.write_file("live/p.m3u8", kOldList);
    e.apache.set_mtime("live/p.m3u8", time(nullptr) - 2);
    Response res = e.get("/live/p.m3u8");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    EXPECT_EQ(e.apache.read_file("live/p.m3u8"), kOldList);
}

// Everyone who asks while a bounded refresh runs gets one whole playlist:
// the new one when it succeeds, the old one when it fails, never a cut one.
TEST(Stale, RefreshFollowersGetAWholePlaylist)
{
    const std::string body = kNewList + std::string(20000, '#') + "\n";
    struct Row {
        const char *name;
        Origin::Reply reply;
        std::string want;
        const char *word_filler;
    } rows[] = {
        {"refresh succeeds", two_parts(body), body, "REFRESH"},
        {"refresh cut mid-body",
         Origin::Reply()
             .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body.substr(0, 5000))
             .pause(500)
             .close(),
         kOldList, "STALE"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e("orvaneTtl 1\norvaneStale 30\norvaneCacheStatus On\n");
        ASSERT_TRUE(e.up);
        e.origin.set_default(row.reply);
        e.apache.write_file("live/p.m3u8", kOldList);
        e.apache.set_mtime("live/p.m3u8", time(nullptr) - 5);

        constexpr int kClients = 8;
        for (const Response &res : herd(e.apache.port(), "/live/p.m3u8", kClients))
            EXPECT_TRUE(whole(res, row.want));
        EXPECT_EQ(e.origin.request_count(), 1u);

        size_t filler = 0, followers = 0;
        for (const auto &line : e.access(kClients)) {
            filler += line.find(std::string(" ") + row.word_filler + " ") != std::string::npos;
            followers += line.find(" FOLLOW FOLLOW") != std::string::npos;
        }
        if (std::string(row.word_filler) == "REFRESH") {
            EXPECT_EQ(filler, 1u);
            EXPECT_EQ(followers, kClients - 1u);
        } else {
            // Followers of a failed refresh answer with the old copy too.
            EXPECT_EQ(filler, static_cast<size_t>(kClients));
        }
    }
}

// ---------------------------------------------------------------------------

TEST(CacheStatus, EachPathInTheLogAndInTheField)
{
    Edge e("orvaneTtl 1\norvaneCacheStatus On\n");
    ASSERT_TRUE(e.up);
    e.apache.write_file("live/here.ts", "segment");
    e.apache.write_file("live/old.m3u8", kOldList);
    e.apache.set_mtime("live/old.m3u8", time(nullptr) - 5);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(kNewList)));

    struct Row {
        const char *name;
        std::string path;
        int status;
        std::string field;
        std::string word;
    } rows[] = {
        {"present segment", "/live/here.ts", 200, "orvane; hit", "HIT"},
        {"missing segment", "/live/new.ts", 200, "orvane; fwd=miss", "MISS"},
        {"stale playlist", "/live/old.m3u8", 200, "orvane; fwd=stale", "REFRESH"},
        {"missing document", "/live/none.hls", 404, "orvane; detail=error", "ERROR"},
        {"configuration page", "/live/x.info", 200, "", "HIT"},
    };
    size_t n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Response res = e.get(row.path);
        EXPECT_EQ(res.status, row.status);
        EXPECT_EQ(res.header("Cache-Status"), row.field);
        const std::string line = e.last_access(++n);
        EXPECT_EQ(line.substr(line.rfind(' ', line.size() - row.word.size() - 2) + 1),
                  row.word + " " + row.word);
    }

    // Off by default: the log still tells.
    Edge quiet("");
    ASSERT_TRUE(quiet.up);
    quiet.apache.write_file("live/here.ts", "segment");
    Response res = quiet.get("/live/here.ts");
    EXPECT_FALSE(res.has_header("Cache-Status"));
    const std::string line = quiet.last_access(1);
    EXPECT_EQ(line.substr(line.size() - 8), " HIT HIT");
}

// One filler, and everyone else who missed at the same time follows it.
TEST(CacheStatus, HerdFollowersAreCollapsed)
{
    const std::string object = object_bytes(600000, 9);
    struct Row {
        const char *name;
        std::string path;
        bool stale_copy;
        std::string filler_field, follower_field;
        std::string filler_word;
    } rows[] = {
        {"missing segment", "/live/herd.ts", false, "orvane; fwd=miss",
         "orvane; fwd=miss; collapsed", "MISS"},
        {"stale playlist", "/live/herd.m3u8", true, "orvane; fwd=stale",
         "orvane; fwd=stale; collapsed", "REFRESH"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e("orvaneTtl 1\norvaneCacheStatus On\n");
        ASSERT_TRUE(e.up);
        e.origin.set_default(two_parts(object));
        if (row.stale_copy) {
            e.apache.write_file(row.path.substr(1), kOldList);
            e.apache.set_mtime(row.path.substr(1), time(nullptr) - 5);
        }
        constexpr int kClients = 10;
        size_t filler = 0, followers = 0;
        for (const Response &res : herd(e.apache.port(), row.path, kClients)) {
            EXPECT_TRUE(whole(res, object));
            filler += res.header("Cache-Status") == row.filler_field;
            followers += res.header("Cache-Status") == row.follower_field;
        }
        EXPECT_EQ(filler, 1u);
        EXPECT_EQ(followers, kClients - 1u);
        EXPECT_EQ(e.origin.request_count(), 1u);
        size_t logged_filler = 0, logged_followers = 0;
        for (const auto &line : e.access(kClients)) {
            logged_filler +=
                line.find(" " + row.filler_word + " " + row.filler_word) != std::string::npos;
            logged_followers += line.find(" FOLLOW FOLLOW") != std::string::npos;
        }
        EXPECT_EQ(logged_filler, 1u);
        EXPECT_EQ(logged_followers, kClients - 1u);
    }
}

// ---------------------------------------------------------------------------

std::string run(const std::string &command)
{
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return "(popen failed)";
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    return out;
}

// The numbers after the path and the status in an access log line.
struct Counts {
    std::string b, B, O;
};
Counts counts(const std::string &line)
{
    std::istringstream in(line);
    std::string method, path, status;
    Counts c;
    in >> method >> path >> status >> c.b >> c.B >> c.O;
    return c;
}

TEST(Bytes, LoggedCountsMatchTheWire)
{
    ApacheConfig config = edge_config("");
    config.modules = {"http2"};
    config.global += "Protocols h2c http/1.1\n";
    Edge e(config);
    ASSERT_TRUE(e.up);
    const std::string big = object_bytes(1100000, 5);
    e.apache.write_file("live/big.ts", big);
    e.apache.write_file("live/p.m3u8", kOldList);
    e.apache.set_mtime("live/p.m3u8", time(nullptr) + 3600);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(big)));
    const std::string port = std::to_string(e.apache.port());

    struct Row {
        const char *name;
        std::string request; // HTTP/1.x request; empty: HTTP/2 through curl
        std::string path;
    } rows[] = {
        {"HTTP/1.1 from the mirror", "GET /live/big.ts HTTP/1.1\r\n", "/live/big.ts"},
        {"HTTP/1.1 fill", "GET /live/fill11.ts HTTP/1.1\r\n", "/live/fill11.ts"},
        {"HTTP/1.1 playlist", "GET /live/p.m3u8 HTTP/1.1\r\n", "/live/p.m3u8"},
        {"HTTP/1.1 HEAD", "HEAD /live/big.ts HTTP/1.1\r\n", "/live/big.ts"},
        {"HTTP/1.1 error", "GET /live/none.hls HTTP/1.1\r\n", "/live/none.hls"},
        {"HTTP/1.0 from the mirror", "GET /live/big.ts HTTP/1.0\r\n", "/live/big.ts"},
        {"HTTP/1.0 fill", "GET /live/fill10.ts HTTP/1.0\r\n", "/live/fill10.ts"},
        {"HTTP/2 from the mirror", "", "/live/big.ts"},
        {"HTTP/2 fill", "", "/live/fill2.ts"},
    };
    size_t n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        size_t body = 0, total = 0;
        if (!row.request.empty()) {
            const bool head = row.request.rfind("HEAD", 0) == 0;
            Conn c(e.apache.port());
            ASSERT_TRUE(c.send(row.request + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n"));
            Response res = c.read_response(10000, head);
            std::string rest = c.read_all(2000);
            EXPECT_EQ(rest, "");
            body = res.raw_body.size();
            total = res.head.size() + body;
        } else {
            std::string out = run("curl -sS --max-time 30 --http2-prior-knowledge -o /dev/null "
                                  "-w '%{size_download} %{http_version}' http://127.0.0.1:" +
                                  port + row.path);
            std::istringstream in(out);
            std::string version;
            in >> body >> version;
            EXPECT_EQ(version, "2") << out;
        }
        Counts c = counts(e.last_access(++n));
        EXPECT_EQ(c.B, std::to_string(body));
        EXPECT_EQ(c.b, body == 0 ? "-" : std::to_string(body));
        if (total != 0) {
            EXPECT_EQ(c.O, std::to_string(total));
        }
    }
}

// ---------------------------------------------------------------------------

// The lines a cross-origin player's page needs: mod_headers adds them to
// every answer, and a preflight (OPTIONS) needs a 2xx besides.
const char kCors[] = "Header always set Access-Control-Allow-Origin \"*\"\n"
                     "Header always set Access-Control-Allow-Methods \"GET, HEAD, OPTIONS\"\n"
                     "Header always set Access-Control-Allow-Headers \"X-Player, Range\"\n"
                     "Header always set Access-Control-Max-Age \"86400\"\n"
                     "Header always set Access-Control-Expose-Headers \"Age, Cache-Status\"\n";

// A preflight is answered 204 with what may be asked, whatever the object
// and without asking the origin; the CORS lines complete it.
TEST(Preflight, OptionsIs204WithAllowAndTheCorsFields)
{
    struct Row {
        const char *name;
        std::string directives;
        std::string path;
        std::string allow;
    } rows[] = {
        {"present playlist", "", "/live/p.m3u8", "GET, HEAD, OPTIONS, TRACE"},
        {"missing segment", "", "/live/gone.ts", "GET, HEAD, OPTIONS, TRACE"},
        {"no type the module serves", "", "/live/x.txt", "GET, HEAD, OPTIONS, TRACE"},
        {"TraceEnable off", "TraceEnable off\n", "/live/gone.ts", "GET, HEAD, OPTIONS"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ApacheConfig config = edge_config(row.directives);
        config.modules = {"headers"};
        config.location_extra = kCors;
        Edge e(config);
        ASSERT_TRUE(e.up);
        e.apache.write_file("live/p.m3u8", kOldList);
        for (const char *method : {"OPTIONS", "options"}) {
            Response res = orv::http_raw(
                e.apache.port(), std::string(method) + " " + row.path +
                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:1\r\n"
                                     "Access-Control-Request-Method: GET\r\n"
                                     "Access-Control-Request-Headers: x-player\r\n\r\n");
            ASSERT_TRUE(res.ok);
            EXPECT_EQ(res.status, 204);
            EXPECT_EQ(res.header("Allow"), row.allow);
            EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
            EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
            EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "X-Player, Range");
            EXPECT_EQ(res.header("Access-Control-Max-Age"), "86400");
            EXPECT_EQ(res.header("Access-Control-Expose-Headers"), "Age, Cache-Status");
            EXPECT_FALSE(res.has_header("Transfer-Encoding"));
            EXPECT_EQ(res.raw_body, "");
            EXPECT_FALSE(res.closed);
        }
        EXPECT_EQ(e.origin.request_count(), 0u);
        EXPECT_TRUE(e.module_lines().empty());
        const std::vector<std::string> log = e.access(2);
        // No cache status: an OPTIONS answer is about no object.
        for (const std::string &line : log) {
            EXPECT_EQ(line.find(" " + row.path + " 204 - 0 "), 7u) << line;
            EXPECT_EQ(line.substr(line.size() - 4), " - -") << line;
        }
    }
}

// A path past an object's name is no object: 404, never the object under
// a second name, and the origin is not asked.
TEST(Paths, ASlashAfterAnObjectNameIs404)
{
    struct Row {
        const char *name;
        std::string directives;
        std::string path;
        std::string line; // "" for none; @DOCROOT@ stands for the document root
    } rows[] = {
        {"present segment", "", "/live/seg.ts/", "ORV01001: no object at @DOCROOT@/live/seg.ts/"},
        {"missing segment", "", "/live/gone.ts/", "ORV01001: no object at @DOCROOT@/live/gone.ts/"},
        {"more after the slash", "", "/live/p.m3u8/x.ts",
         "ORV01001: no object at @DOCROOT@/live/p.m3u8/x.ts"},
        {"present segment, folders made", "orvaneFolders On\n", "/live/seg.ts/",
         "ORV01001: no object at @DOCROOT@/live/seg.ts/"},
        // With folders made on demand the whole name is the object's: its
        // last part is empty, so it has no type, and the line names it.
        {"missing segment, folders made", "orvaneFolders On\n", "/live/gone.ts/",
         "incorrect type @DOCROOT@/live/gone.ts/"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e(row.directives);
        ASSERT_TRUE(e.up);
        e.apache.write_file("live/seg.ts", "segment");
        e.apache.write_file("live/p.m3u8", kOldList);
        Response res = e.get(row.path);
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(res.header("Cache-Control"), "no-store");
        std::string line = row.line;
        if (line.find("@DOCROOT@") != std::string::npos)
            line.replace(line.find("@DOCROOT@"), 9, e.apache.docroot());
        EXPECT_EQ(e.lines(line), 1u) << line;
        EXPECT_TRUE(whole(e.get("/live/seg.ts"), "segment"));
        EXPECT_EQ(e.origin.request_count(), 0u);
    }
}

// Requests the module declines (another handler, the module off) write
// their line only with the traces on: a server that serves other paths
// beside the edge would write one for each.
TEST(Declined, QuietUnlessTraced)
{
    struct Row {
        const char *name;
        std::string directives;
        std::vector<std::string> lines;
    } rows[] = {
        {"another handler", "", {}},
        {"another handler, traced", "orvaneDebug 1\n", {"orvane declined incorrect handler"}},
        {"another handler, LogLevel debug", "LogLevel debug\n", {}},
        {"module off", "orvaneEnabled Off\n", {}},
        {"module off, traced", "orvaneEnabled Off\norvaneDebug 2\n",
         {"orvane declined not enabled"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e(row.directives);
        ASSERT_TRUE(e.up);
        e.apache.write_file("hello.txt", "hello\n");
        Response res = e.get("/hello.txt");
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, "hello\n");
        e.access(1);
        EXPECT_EQ(e.module_lines(), row.lines);
    }
}

}  // namespace
