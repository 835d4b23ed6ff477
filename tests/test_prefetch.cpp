// Prefetch through the real server: which objects a refreshed playlist's new
// bytes start fills for, the server-wide bound on those fills, requests that
// follow a prefetch or come after a failed one, and refreshes that bring
// nothing new. The prefetches of a refresh are claimed before its request
// ends, so once its access-log line is written the fills it started are
// known: the origin's count after them is final.
#include "harness.h"
#include "expect.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orv::Origin;
using orv::Response;
using orv::expect::whole;

const char kLogFormat[] = "LogFormat \"%m %U %>s %{ORVANE_CACHE}e\" prefetch\n"
                          "CustomLog @DIR@/access.log prefetch\n";
const std::string kSegment = "segment bytes";

class Prefetch : public ::testing::TestWithParam<std::string> {
  protected:
    // Traces on (a prefetch that ends whole writes its PREFETCH line), a TTL
    // that no test outlives; directives come last.
    orv::EdgeSetup setup(const std::string &directives) const
    {
        orv::EdgeSetup s =
            orv::with_traces(kLogFormat + std::string("orvaneTtl 30\n") + directives, GetParam());
        return s;
    }
};

// The paths the origin was asked for, in no order.
std::multiset<std::string> asked(const Origin &origin)
{
    std::multiset<std::string> out;
    for (const std::string &request : origin.requests()) {
        const size_t space = request.find(' ');
        const size_t end = request.find(' ', space + 1);
        if (space != std::string::npos && end != std::string::npos)
            out.insert(request.substr(space + 1, end - space - 1));
    }
    return out;
}

// The fill files in a mirror folder.
size_t fills_in(const orv::Apache &apache, const std::string &rel)
{
    size_t n = 0;
    if (DIR *dir = opendir((apache.docroot() + "/" + rel).c_str())) {
        while (dirent *entry = readdir(dir))
            n += std::string(entry->d_name).find(".orvane-fill") != std::string::npos;
        closedir(dir);
    }
    return n;
}

// Asks for the playlist and waits for its access-log line (the n-th): its
// prefetches are claimed by then.
Response refresh(orv::Edge &e, const std::string &path, size_t n)
{
    Response res = e.get(path);
    EXPECT_EQ(orv::access_lines(e.apache, n).size(), n);
    return res;
}

// Waits until `count` prefetches in all have ended whole.
bool prefetched(const orv::Edge &e, size_t count)
{
    return count == 0 || e.apache.wait_log("PREFETCH " + e.apache.docroot(), 10000, count);
}

std::string list_of(const std::vector<std::string> &lines)
{
    std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n";
    for (const std::string &line : lines)
        out += line + "\n";
    return out;
}

std::vector<std::string> segments(int first, int last, const std::string &extension = "ts")
{
    std::vector<std::string> out;
    for (int i = first; i <= last; i++) {
        out.push_back("#EXTINF:2.0,");
        out.push_back("seg" + std::to_string(i) + "." + extension);
    }
    return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------------------

TEST_P(Prefetch, ARefreshedPlaylistStartsFillsForTheNewestObjectsItNames)
{
    const std::string five = list_of(segments(1, 5));
    struct Row {
        const char *name;
        std::string directives;
        std::string copy;                 // the mirrored playlist before, "" none
        std::string list;                 // what the origin sends
        std::vector<std::string> present; // mirror files before, below live/
        std::vector<std::string> fetched; // prefetched, below live/
    } rows[] = {
        {"first fill, media lines: the newest N",
         "orvanePrefetch 3\n",
         "",
         five,
         {},
         {"seg3.ts", "seg4.ts", "seg5.ts"}},
        {"refresh with new bytes",
         "orvanePrefetch 2\n",
         list_of(segments(1, 3)),
         five,
         {},
         {"seg4.ts", "seg5.ts"}},
        {"orvanePath written with its last slash",
         "orvanePrefetch 2\norvanePath @DOCROOT@/\n",
         "",
         five,
         {},
         {"seg4.ts", "seg5.ts"}},
        {"refresh with the same bytes: nothing", "orvanePrefetch 3\n", five, five, {}, {}},
        {"orvanePrefetch 0 as by default: nothing", "", "", five, {}, {}},
        {"the newest N named, less those mirrored",
         "orvanePrefetch 3\n",
         "",
         five,
         {"seg5.ts"},
         {"seg3.ts", "seg4.ts"}},
        {"the map in force for the newest",
         "orvanePrefetch 2\norvaneSegments ts mp4 m4s\n",
         "",
         list_of(std::vector<std::string>{"#EXT-X-MAP:URI=\"init.mp4\""} + segments(1, 4, "m4s")),
         {},
         {"init.mp4", "seg3.m4s", "seg4.m4s"}},
        {"dotted names: the extension of each name's own",
         "orvanePrefetch 4\norvaneSegments ts mp4\n",
         "",
         list_of({"#EXTINF:2,", "seg.12.ts", "#EXTINF:2,", "filePart273.0.mp4", "#EXTINF:2,",
                  "filePart273.1.mp4", "#EXTINF:2,", "notes.ts.txt"}),
         {},
         {"seg.12.ts", "filePart273.0.mp4", "filePart273.1.mp4"}},
        {"parts and the preload hint",
         "orvanePrefetch 3\n",
         "",
         list_of(
             segments(1, 2) +
             std::vector<std::string>{"#EXT-X-PART:DURATION=0.5,URI=\"p3_0.ts\"",
                                      "#EXT-X-PART:DURATION=0.5,URI=\"p3_1.ts\",INDEPENDENT=YES",
                                      "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"p3_2.ts\""}),
         {},
         {"p3_0.ts", "p3_1.ts", "p3_2.ts"}},
        {"relative URIs inside the playlist's folder only",
         "orvanePrefetch 20\n",
         "",
         list_of({"#EXTINF:2,", "http://127.0.0.1:@ORIGIN_PORT@/live/absolute.ts",
                  "#EXTINF:2,", "//127.0.0.1/live/network.ts",
                  "#EXTINF:2,", "../above.ts",
                  "#EXTINF:2,", "/other/rooted.ts",
                  "#EXTINF:2,", "a%2Fb.ts",
                  "#EXTINF:2,", "sub/../inside.ts",
                  "#EXTINF:2,", "/live/rooted.ts",
                  "#EXTINF:2,", "query.ts?token=1",
                  "#EXTINF:2,", "next.m3u8",
                  "#EXTINF:2,", "notes.txt"}),
         {},
         {"inside.ts", "rooted.ts", "query.ts"}},
        {"a master playlist: no variant or rendition",
         "orvanePrefetch 5\n",
         "",
         "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"audio.ts\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1000\nlow.ts\n#EXT-X-STREAM-INF:BANDWIDTH=2000\nhigh.ts\n",
         {},
         {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        orv::Edge e(setup(row.directives));
        ASSERT_TRUE(e.up);
        std::string list = row.list;
        const std::string mark = "@ORIGIN_PORT@";
        if (list.find(mark) != std::string::npos)
            list.replace(list.find(mark), mark.size(), std::to_string(e.origin.port()));
        e.origin.queue(Origin::Reply(Origin::ok_with_length(list)));
        e.origin.queue(Origin::Reply(Origin::ok_with_length(kSegment))); // then repeated
        if (!row.copy.empty()) {
            e.apache.write_file("live/p.m3u8", row.copy);
            e.apache.set_mtime("live/p.m3u8", time(nullptr) - 100);
        }
        for (const std::string &rel : row.present)
            e.apache.write_file("live/" + rel, "mirrored");

        EXPECT_TRUE(whole(refresh(e, "/live/p.m3u8", 1), list));
        ASSERT_TRUE(prefetched(e, row.fetched.size()));
        std::multiset<std::string> want = {"/live/p.m3u8"};
        for (const std::string &rel : row.fetched) {
            want.insert("/live/" + rel);
            EXPECT_EQ(e.apache.read_file("live/" + rel), kSegment) << rel;
        }
        EXPECT_EQ(asked(e.origin), want);
        for (const std::string &rel : row.present)
            EXPECT_EQ(e.apache.read_file("live/" + rel), "mirrored");
        EXPECT_FALSE(e.apache.file_exists("above.ts"));
        EXPECT_FALSE(e.apache.file_exists("other/rooted.ts"));
        EXPECT_EQ(fills_in(e.apache, "live"), 0u);

        // A player then finds each one whole.
        for (const std::string &rel : row.fetched)
            EXPECT_TRUE(whole(e.get("/live/" + rel), kSegment)) << rel;
        std::vector<std::string> log = orv::access_lines(e.apache, 1 + row.fetched.size());
        for (size_t i = 1; i < log.size(); i++)
            EXPECT_NE(log[i].find(" 200 HIT"), std::string::npos) << log[i];
        EXPECT_EQ(e.origin.request_count(), want.size());
    }
}

// At most orvanePrefetchFills prefetch fills are in flight across the
// server's processes; the rest wait for a later refresh or for a request.
TEST_P(Prefetch, FillsInFlightStayWithinTheirBound)
{
    // The origin holds the two prefetches of a until the server stops.
    orv::Edge e(setup("orvanePrefetch 3\norvanePrefetchFills 2\norvaneTimeout 60\n"));
    ASSERT_TRUE(e.up);
    const std::string a = list_of(segments(1, 3));
    const std::string b = "#EXTM3U\n#EXTINF:2,\nb1.ts\n#EXTINF:2,\nb2.ts\n";
    e.origin.queue(Origin::Reply(Origin::ok_with_length(a)));
    e.origin.queue(Origin::Reply().hang());
    e.origin.queue(Origin::Reply().hang());
    e.origin.queue(Origin::Reply(Origin::ok_with_length(b)));
    e.origin.queue(Origin::Reply(Origin::ok_with_length(kSegment))); // then repeated

    EXPECT_TRUE(whole(refresh(e, "/live/a.m3u8", 1), a));
    EXPECT_EQ(fills_in(e.apache, "live"), 2u);
    ASSERT_TRUE(e.origin.wait_requests(3));
    EXPECT_TRUE(whole(refresh(e, "/live/b.m3u8", 2), b));
    EXPECT_EQ(fills_in(e.apache, "live"), 2u);
    EXPECT_EQ(asked(e.origin), (std::multiset<std::string>{"/live/a.m3u8", "/live/seg1.ts",
                                                           "/live/seg2.ts", "/live/b.m3u8"}));

    // A player's request fetches what waits, as without prefetch.
    EXPECT_TRUE(whole(e.get("/live/b1.ts"), kSegment));
    EXPECT_EQ(orv::access_lines(e.apache, 3).back(), "GET /live/b1.ts 200 MISS");
    EXPECT_EQ(e.origin.request_count(), 5u);
}

// The bound is the server's across graceful restarts: a new generation's
// children count the prefetch fills the old ones still run.
TEST_P(Prefetch, FillsInFlightStayWithinTheirBoundAcrossGracefulRestarts)
{
    const orv::EdgeSetup s = setup("orvanePrefetch 2\norvanePrefetchFills 2\norvaneTimeout 60\n");
    orv::Edge e(s);
    ASSERT_TRUE(e.up);
    // Each refresh's list, then a held answer for each segment until the
    // server stops: every prefetch that started is in flight at the end.
    auto list = [](const std::string &name) {
        return "#EXTM3U\n#EXTINF:2,\n" + name + "1.ts\n#EXTINF:2,\n" + name + "2.ts\n";
    };
    e.origin.queue(Origin::Reply(Origin::ok_with_length(list("a"))));
    e.origin.queue(Origin::Reply().hang());
    e.origin.queue(Origin::Reply().hang());
    e.origin.queue(Origin::Reply(Origin::ok_with_length(list("b"))));
    e.origin.queue(Origin::Reply(Origin::ok_with_length(list("c"))));

    EXPECT_TRUE(whole(refresh(e, "/live/a.m3u8", 1), list("a")));
    ASSERT_TRUE(e.origin.wait_requests(3));
    ASSERT_TRUE(e.apache.graceful(orv::edge_config(s), false));
    EXPECT_TRUE(whole(refresh(e, "/live/b.m3u8", 2), list("b")));
    ASSERT_TRUE(e.apache.graceful(orv::edge_config(s), false));
    EXPECT_TRUE(whole(refresh(e, "/live/c.m3u8", 3), list("c")));
    EXPECT_EQ(asked(e.origin),
              (std::multiset<std::string>{"/live/a.m3u8", "/live/a1.ts", "/live/a2.ts",
                                          "/live/b.m3u8", "/live/c.m3u8"}));
}

// A player that asks while the prefetch runs follows it: the origin is asked
// once, and the player streams the whole object.
TEST_P(Prefetch, ARequestDuringThePrefetchFollowsIt)
{
    orv::Edge e(
        setup("orvanePrefetch 1\n"
              "<Location \"/orvane-status\">\n    SetHandler orvane-status\n</Location>\n"));
    ASSERT_TRUE(e.up);
    const std::string list = list_of(segments(1, 1));
    const std::string body = orv::expect::object_bytes(200000, 3);
    e.origin.queue(Origin::Reply(Origin::ok_with_length(list)));
    e.origin.queue(orv::paced(body, 6, 3000));

    EXPECT_TRUE(whole(refresh(e, "/live/p.m3u8", 1), list));
    EXPECT_EQ(fills_in(e.apache, "live"), 1u);
    EXPECT_TRUE(whole(e.get("/live/seg1.ts"), body));
    EXPECT_TRUE(whole(e.get("/live/seg1.ts"), body));
    // Requests on different connections are logged in any order.
    std::vector<std::string> log = orv::access_lines(e.apache, 3);
    EXPECT_EQ(
        std::multiset<std::string>(log.begin(), log.end()),
        (std::multiset<std::string>{"GET /live/p.m3u8 200 MISS", "GET /live/seg1.ts 200 FOLLOW",
                                    "GET /live/seg1.ts 200 HIT"}));
    ASSERT_TRUE(prefetched(e, 1));
    EXPECT_EQ(asked(e.origin), (std::multiset<std::string>{"/live/p.m3u8", "/live/seg1.ts"}));

    // The status page counts the prefetch apart from the answers, with the
    // bytes of the object it made whole: a sum over the requests family is
    // the three requests the access log shows.
    const std::string page = e.get("/orvane-status?auto").body;
    for (const char *line : {"Prefetches: 1\n", "PrefetchBodyBytes: 200000\n",
                             "FollowRequests: 1\n", "MissRequests: 1\n"})
        EXPECT_NE(page.find(line), std::string::npos) << line << page;
    const std::string text = e.get("/orvane-status?format=prometheus").body;
    std::istringstream in(text);
    long long requests = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("orvane_requests_total{", 0) == 0)
            requests += std::stoll(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(requests, 3) << text;
    for (const char *line : {"\norvane_prefetches_total 1\n",
                             "\norvane_prefetch_body_bytes_total 200000\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// The refresh is answered once its prefetches are claimed, not once they
// are whole: a player it tells of a new segment follows that segment's
// prefetch (the origin is asked once) and streams it as it comes.
TEST_P(Prefetch, APlayerToldOfANewSegmentFollowsItsPrefetch)
{
    struct Row {
        const char *name;
        std::string directives;
        std::string folder; // the playlist's, below live/
    } rows[] = {
        {"in a folder there", "", "live/"},
        // Its fills are claimed once the folder is made, where the player's
        // request looks.
        {"in the folder its first playlist makes", "orvaneFolders On\n", "live/new/"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // One prefetch: the origin hands out its answers in the order of
        // its connections, which two prefetches open in any order.
        orv::Edge e(setup("orvanePrefetch 1\n" + row.directives));
        ASSERT_TRUE(e.up);
        const std::string list = list_of(segments(1, 2));
        const std::string body = orv::expect::object_bytes(100000, 6);
        e.origin.queue(Origin::Reply(Origin::ok_with_length(list)));
        e.origin.queue(orv::paced(body, 4, 800));

        const std::string at = "/" + row.folder;
        EXPECT_TRUE(whole(refresh(e, at + "p.m3u8", 1), list));
        EXPECT_TRUE(whole(e.get(at + "seg2.ts"), body));
        EXPECT_EQ(orv::access_lines(e.apache, 2),
                  (std::vector<std::string>{"GET " + at + "p.m3u8 200 MISS",
                                            "GET " + at + "seg2.ts 200 FOLLOW"}));
        ASSERT_TRUE(prefetched(e, 1));
        EXPECT_TRUE(e.apache.read_file(row.folder + "seg2.ts") == body)
            << "seg2.ts not whole in the mirror";
        EXPECT_EQ(asked(e.origin), (std::multiset<std::string>{at + "p.m3u8", at + "seg2.ts"}));
    }
}

// A failed prefetch changes nothing for anybody: it is logged, the object is
// fetched on request as before, and the name is not prefetched again within
// the TTL; after an origin error nothing is prefetched within the TTL.
TEST_P(Prefetch, AFailedPrefetchIsFetchedOnRequestAndNotRetriedWithinTheTtl)
{
    const std::string error = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    struct Row {
        const char *name;
        std::string directives;
        std::string failure;
        int wait_ms;                   // after the failure, before the next new bytes
        std::vector<std::string> next; // prefetched on the next new bytes
    } rows[] = {
        {"the origin has no such object",
         "",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         0,
         {"/live/seg2.ts"}},
        {"the origin answers an error", "", error, 0, {}},
        // orvaneTtlMs is the playlist's time-to-live: once it has passed,
        // both the pause and the failed name are over.
        {"an error, then the orvaneTtlMs has passed",
         "orvaneTtlMs 1500\n",
         error,
         1700,
         {"/live/seg1.ts", "/live/seg2.ts"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        orv::Edge e(setup("orvanePrefetch 2\n" + row.directives));
        ASSERT_TRUE(e.up);
        const std::string first = list_of(segments(1, 1));
        const std::string second = list_of(segments(1, 2));
        e.origin.queue(Origin::Reply(Origin::ok_with_length(first)));
        e.origin.queue(Origin::Reply(row.failure));
        e.origin.queue(Origin::Reply(Origin::ok_with_length(second)));
        e.origin.queue(Origin::Reply(Origin::ok_with_length(kSegment))); // then repeated

        EXPECT_TRUE(whole(refresh(e, "/live/p.m3u8", 1), first));
        ASSERT_TRUE(e.apache.wait_log("PREFETCH failed " + e.apache.docroot() + "/live/seg1.ts"));
        EXPECT_TRUE(e.absent("live/seg1.ts"));
        std::this_thread::sleep_for(std::chrono::milliseconds(row.wait_ms));

        e.apache.set_mtime("live/p.m3u8", time(nullptr) - 100);
        EXPECT_TRUE(whole(refresh(e, "/live/p.m3u8", 2), second));
        ASSERT_TRUE(prefetched(e, row.next.size()));
        std::multiset<std::string> want = {"/live/p.m3u8", "/live/seg1.ts", "/live/p.m3u8"};
        want.insert(row.next.begin(), row.next.end());
        EXPECT_EQ(asked(e.origin), want);

        // The request fetches it as before, unless it was prefetched again.
        const bool again = want.count("/live/seg1.ts") == 2;
        EXPECT_TRUE(whole(e.get("/live/seg1.ts"), kSegment));
        EXPECT_EQ(orv::access_lines(e.apache, 3).back(),
                  again ? "GET /live/seg1.ts 200 HIT" : "GET /live/seg1.ts 200 MISS");
        EXPECT_EQ(e.origin.request_count(), want.size() + (again ? 0 : 1));
    }
}

// A prefetch that cannot even be queued (here: its fill file, in a folder
// missing without orvaneFolders) says why on its failure line; the others
// of the refresh go on, and the origin is not asked for it.
TEST_P(Prefetch, APrefetchThatCannotBeQueuedSaysWhy)
{
    orv::Edge e(setup("orvanePrefetch 2\n"));
    ASSERT_TRUE(e.up);
    const std::string list = list_of({"#EXTINF:2,", "missing/seg1.ts", "#EXTINF:2,", "seg2.ts"});
    e.origin.queue(Origin::Reply(Origin::ok_with_length(list)));
    e.origin.queue(Origin::Reply(Origin::ok_with_length(kSegment)));

    EXPECT_TRUE(whole(refresh(e, "/live/p.m3u8", 1), list));
    ASSERT_TRUE(prefetched(e, 1));
    EXPECT_TRUE(e.apache.wait_log("PREFETCH failed " + e.apache.docroot() +
                                  "/live/missing/seg1.ts ORV01011: not queued: its fill file cannot be "
                                  "made: No such file or directory"))
        << e.apache.error_log();
    EXPECT_EQ(asked(e.origin), (std::multiset<std::string>{"/live/p.m3u8", "/live/seg2.ts"}));
    EXPECT_TRUE(e.absent("live/missing"));
}

// Choosing what to read ahead costs the playlist's length, not its square:
// one name repeated 300,000 times (1.5 MB) is read ahead once, and its
// refresh answered well within the client's time-out.
TEST_P(Prefetch, APlaylistRepeatingOneNameIsReadAheadOnce)
{
    orv::Edge e(setup("orvanePrefetch 3\n"));
    ASSERT_TRUE(e.up);
    std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    for (int i = 0; i < 300000; i++)
        list += "a.ts\n";
    e.origin.queue(Origin::Reply(Origin::ok_with_length(list)));
    e.origin.queue(Origin::Reply(Origin::ok_with_length(kSegment)));

    EXPECT_TRUE(whole(e.get("/live/p.m3u8", "", 5000), list));
    ASSERT_TRUE(prefetched(e, 1));
    EXPECT_EQ(asked(e.origin), (std::multiset<std::string>{"/live/p.m3u8", "/live/a.ts"}));
}

// In a folder of parts, a prefetched part or preload hint waits orvaneHold
// for the origin's head, as a player's own fill of it does: the players that
// follow it get it whole, and the origin is asked once.
TEST_P(Prefetch, APrefetchedPartWaitsOrvaneHoldInAFolderOfParts)
{
    struct Row {
        const char *name;
        std::string line;
    } rows[] = {
        {"a preload hint", "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"p3_0.ts\""},
        {"a part", "#EXT-X-PART:DURATION=0.5,URI=\"p3_0.ts\""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        orv::Edge e(setup("orvanePrefetch 1\norvaneHold 4\norvaneTimeout 1\n"));
        ASSERT_TRUE(e.up);
        e.apache.write_file("live/.orvane-ll,parts", "");
        const std::string list = list_of(segments(1, 2) + std::vector<std::string>{row.line});
        const std::string part = orv::expect::object_bytes(30000, 7);
        e.origin.queue(Origin::Reply(Origin::ok_with_length(list)));
        // The origin has the part once it is made: past orvaneTimeout.
        e.origin.queue(Origin::Reply().pause(2000).send(Origin::ok_with_length(part)));

        EXPECT_TRUE(whole(refresh(e, "/live/p.m3u8", 1), list));
        EXPECT_TRUE(whole(e.get("/live/p3_0.ts"), part));
        EXPECT_TRUE(e.apache.read_file("live/p3_0.ts") == part) << "p3_0.ts not whole in the mirror";
        EXPECT_EQ(asked(e.origin), (std::multiset<std::string>{"/live/p.m3u8", "/live/p3_0.ts"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Mpm, Prefetch, ::testing::Values("event", "prefork"),
                         [](const auto &info) { return info.param; });

} // namespace
