// The status handler (SetHandler orvane-status): its formats, and the
// server-wide counters against what the access log shows, across threads and
// child processes, a graceful restart (kept) and a full one (reset).
#include "harness.h"
#include "expect.h"

#include <signal.h>
#include <stdio.h>
#include <time.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orv::ApacheConfig;
using orv::Origin;
using orv::Response;
using orv::expect::object_bytes;

// Path, status, %b, the cache status and the child's process id.
const char kLog[] = "LogFormat \"%U %>s %b %{ORVANE_CACHE}e %P\" counted\n"
                    "CustomLog @DIR@/access.log counted\n"
                    "<Location \"/orvane-status\">\n    SetHandler orvane-status\n</Location>\n";

const char *const kStatuses[] = {"HIT", "MISS", "FOLLOW", "REFRESH", "STALE", "ERROR"};
const char *const kNames[] = {"Hit", "Miss", "Follow", "Refresh", "Stale", "Error"};

ApacheConfig config(const std::string &mpm, const std::string &directives = "")
{
    orv::EdgeSetup setup;
    setup.mpm = mpm;
    setup.directives = kLog + directives;
    return orv::edge_config(setup);
}

// The ?auto page as names and values.
std::map<std::string, std::string> counters(int port)
{
    Response res = orv::http_get(port, "/orvane-status?auto");
    EXPECT_EQ(res.status, 200) << res.head;
    return orv::auto_page(res.body);
}

// The access log's requests of the edge (the status page has no cache
// status), per cache status: how many and their %b.
struct Logged {
    std::map<std::string, long long> requests, bytes;
    std::set<std::string> pids;
};
Logged logged(const std::vector<std::string> &lines)
{
    Logged out;
    for (const auto &line : lines) {
        std::istringstream in(line);
        std::string path, status, bytes, word, pid;
        in >> path >> status >> bytes >> word >> pid;
        if (word == "-")
            continue;
        out.requests[word]++;
        out.bytes[word] += bytes == "-" ? 0 : std::stoll(bytes);
        out.pids.insert(pid);
    }
    return out;
}

// Waits until the access log holds n requests of the edge.
bool edge_logged(const orv::Apache &apache, long long n)
{
    long long deadline = orv::now_ms() + 10000;
    for (;;) {
        long long seen = 0;
        for (const auto &[word, count] : logged(orv::access_lines(apache, 0, 0)).requests)
            seen += count;
        if (seen >= n)
            return true;
        if (orv::now_ms() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// What a command printed.
std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Sends the server a full restart (SIGHUP) and waits for the new generation.
bool full_restart(orv::Apache &apache)
{
    size_t before = apache.count_log("resuming normal operations");
    if (kill(apache.pid(), SIGHUP) != 0)
        return false;
    return apache.wait_log("resuming normal operations", 15000, before + 1) &&
           orv::http_get(apache.port(), "/orvane-status?auto").status == 200;
}

class StatusOnMpm : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Mpm, StatusOnMpm, ::testing::Values("event", "prefork"),
                         [](const auto &info) { return info.param; });

// A run of every kind of answer: misses, hits, followers of one fill, a
// playlist refresh, a stale answer to a failed refresh, an origin failure
// and a fill cut by its origin. Each cache status's requests and body bytes
// equal the access log's; the origin outcomes, its body bytes, the stale
// answers, the cuts and the histograms' counts equal what the run did; on
// prefork, the answers came from more than one child.
TEST_P(StatusOnMpm, CountersEqualTheAccessLogAfterAMixedRun)
{
    const std::string prefork = "StartServers 6\nMinSpareServers 6\nMaxSpareServers 12\n";
    orv::Edge e(config(GetParam(), "orvaneTtl 1\norvaneStale 30\n" +
                                       (GetParam() == "prefork" ? prefork : std::string())));
    ASSERT_TRUE(e.up);
    const std::string a = object_bytes(70000, 1), b = object_bytes(900000, 2);
    const std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n";
    size_t lines = 0;
    auto wait_logged = [&](size_t more) {
        lines += more;
        ASSERT_EQ(orv::access_lines(e.apache, lines).size(), lines);
    };

    e.origin.queue(Origin::Reply(Origin::ok_with_length(a)));
    EXPECT_EQ(e.get("/live/a.ts").body, a);
    wait_logged(1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(e.get("/live/a.ts").body, a);
    wait_logged(3);

    // Six players at once while the origin sends b over a second.
    e.origin.queue(orv::paced(b, 10, 1000));
    for (const Response &res : orv::herd(e.apache.port(), "/live/b.ts", 6))
        EXPECT_EQ(res.body, b);
    wait_logged(6);

    // A playlist past its TTL is refreshed; one whose refresh fails is
    // answered with its copy.
    e.apache.write_file("live/p.m3u8", list);
    e.apache.set_mtime("live/p.m3u8", time(nullptr) - 5);
    e.origin.queue(Origin::Reply(Origin::ok_with_length(list)));
    EXPECT_EQ(e.get("/live/p.m3u8").status, 200);
    wait_logged(1);
    e.apache.write_file("live/s.m3u8", list);
    e.apache.set_mtime("live/s.m3u8", time(nullptr) - 5);
    e.origin.queue(Origin::Reply("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(e.get("/live/s.m3u8").body, list);
    wait_logged(1);

    // The origin has no such segment; another it cuts after 40000 of 80000.
    e.origin.queue(Origin::Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(e.get("/live/none.ts").status, 404);
    wait_logged(1);
    const std::string c = object_bytes(80000, 3);
    e.origin.queue(Origin::Reply(Origin::ok_head("80000") + c.substr(0, 40000)));
    Response cut = e.get("/live/c.ts");
    EXPECT_FALSE(cut.final_chunk);
    wait_logged(1);

    std::vector<std::string> access = orv::access_lines(e.apache, lines);
    Logged log = logged(access);
    std::map<std::string, std::string> n = counters(e.apache.port());
    for (size_t i = 0; i < std::size(kStatuses); i++) {
        SCOPED_TRACE(kStatuses[i]);
        EXPECT_EQ(n[std::string(kNames[i]) + "Requests"],
                  std::to_string(log.requests[kStatuses[i]]));
        EXPECT_EQ(n[std::string(kNames[i]) + "BodyBytes"], std::to_string(log.bytes[kStatuses[i]]));
    }
    // The run made every status, and one answer each of the rare ones.
    for (const char *word : kStatuses)
        EXPECT_GT(log.requests[word], 0) << word << " in\n" << testing::PrintToString(access);
    EXPECT_EQ(log.requests["MISS"], 2);
    EXPECT_EQ(log.requests["REFRESH"], 1);
    EXPECT_EQ(log.requests["STALE"], 1);
    EXPECT_EQ(log.requests["ERROR"], 2);

    // a, b and the playlist whole; the 503 and the 404 by status; c cut.
    EXPECT_EQ(e.origin.request_count(), 6u);
    EXPECT_EQ(n["OriginWhole"], "3");
    EXPECT_EQ(n["OriginStatus"], "2");
    EXPECT_EQ(n["OriginCut"], "1");
    for (const char *none :
         {"OriginRefused", "OriginUnreachable", "OriginTimedOut", "OriginInvalid"})
        EXPECT_EQ(n[none], "0") << none;
    EXPECT_EQ(n["OriginBodyBytes"], std::to_string(a.size() + b.size() + list.size() + 40000));
    EXPECT_EQ(n["StaleAnswers"], "1");
    EXPECT_EQ(n["ClientCuts"], "1");
    EXPECT_EQ(n["FillsInFlight"], "0");
    EXPECT_EQ(n["Followers"], "0");
    EXPECT_EQ(n["HitFirstByteCount"], std::to_string(log.requests["HIT"]));
    EXPECT_EQ(
        n["FillFirstByteCount"],
        std::to_string(log.requests["MISS"] + log.requests["FOLLOW"] + log.requests["REFRESH"]));
    if (GetParam() == "prefork") {
        EXPECT_GT(log.pids.size(), 1u) << testing::PrintToString(access);
    }
}

// Hits from several clients at once, in every thread (event) or process
// (prefork): no add is lost.
TEST_P(StatusOnMpm, ConcurrentHitsAreEachCounted)
{
    orv::Edge e(
        config(GetParam(), GetParam() == "prefork" ? "StartServers 8\nMinSpareServers 8\n" : ""));
    ASSERT_TRUE(e.up);
    const std::string body = object_bytes(3000, 4);
    e.apache.write_file("live/h.ts", body);
    constexpr int clients = 8, rounds = 25;
    std::vector<std::thread> threads;
    std::vector<int> whole(clients, 0);
    for (int t = 0; t < clients; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++)
                whole[t] += e.get("/live/h.ts").body == body;
        });
    for (auto &thread : threads)
        thread.join();
    for (int t = 0; t < clients; t++)
        EXPECT_EQ(whole[t], rounds);
    ASSERT_EQ(orv::access_lines(e.apache, clients * rounds).size(), size_t{clients * rounds});
    std::map<std::string, std::string> n = counters(e.apache.port());
    EXPECT_EQ(n["HitRequests"], std::to_string(clients * rounds));
    EXPECT_EQ(n["HitBodyBytes"],
              std::to_string(logged(orv::access_lines(e.apache, 0)).bytes["HIT"]));
}

// A graceful restart keeps the counts and counting goes on; a full restart
// sets them to zero, and the new generation counts again.
TEST_P(StatusOnMpm, GracefulRestartKeepsTheCountersAndAFullOneResetsThem)
{
    ApacheConfig c = config(GetParam());
    orv::Edge e(c);
    ASSERT_TRUE(e.up);
    const std::string a = object_bytes(5000, 5);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(a)));
    EXPECT_EQ(e.get("/live/a.ts").body, a);
    EXPECT_EQ(e.get("/live/a.ts").body, a);
    ASSERT_EQ(orv::access_lines(e.apache, 2).size(), 2u);
    std::map<std::string, std::string> before = counters(e.apache.port());
    EXPECT_EQ(before["MissRequests"], "1");
    EXPECT_EQ(before["HitRequests"], "1");

    ASSERT_TRUE(e.apache.graceful(c));
    std::map<std::string, std::string> kept = counters(e.apache.port());
    EXPECT_EQ(kept, before);
    EXPECT_EQ(e.get("/live/a.ts").body, a);
    ASSERT_TRUE(edge_logged(e.apache, 3));
    EXPECT_EQ(counters(e.apache.port())["HitRequests"], "2");

    ASSERT_TRUE(full_restart(e.apache));
    std::map<std::string, std::string> reset = counters(e.apache.port());
    for (const char *name : kNames)
        EXPECT_EQ(reset[std::string(name) + "Requests"], "0") << name;
    EXPECT_EQ(reset["OriginWhole"], "0");
    EXPECT_EQ(reset["OriginBodyBytes"], "0");
    EXPECT_NE(reset["ResetTime"], before["ResetTime"]);
    EXPECT_EQ(e.get("/live/a.ts").body, a);
    ASSERT_TRUE(edge_logged(e.apache, 4));
    EXPECT_EQ(counters(e.apache.port())["HitRequests"], "1");
}

// The page's gauges, once they read fills and followers, or the last read.
std::map<std::string, std::string> gauges_at(int port, const std::string &fills,
                                             const std::string &followers)
{
    std::map<std::string, std::string> n;
    for (long long deadline = orv::now_ms() + 10000;;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        n = counters(port);
        if ((n["FillsInFlight"] == fills && n["Followers"] == followers) ||
            orv::now_ms() > deadline)
            return n;
    }
}

// A process killed in the middle of a fill (kill -9) takes its gauges with
// it: once the server has seen it go, the page counts no fill and no
// follower, without a restart. On event the follower is a thread of the
// same child and dies with it; on prefork it is another process, which sees
// the fill cut.
TEST_P(StatusOnMpm, GaugesComeBackDownWhenAFillingProcessIsKilled)
{
    const bool prefork = GetParam() == "prefork";
    orv::Edge e(config(GetParam(), prefork ? "StartServers 4\nMinSpareServers 4\n"
                                           : "StartServers 1\nServerLimit 1\nThreadsPerChild 10\n"
                                             "MaxRequestWorkers 10\nMinSpareThreads 1\n"
                                             "MaxSpareThreads 10\n"));
    ASSERT_TRUE(e.up);
    const std::string object = object_bytes(300000, 6);
    e.origin.set_default(
        Origin::Reply().send(Origin::ok_head("300000") + object.substr(0, 100000)).hang());

    orv::Conn filler(e.apache.port());
    ASSERT_TRUE(filler.send(orv::get_request("/live/k.ts")));
    ASSERT_TRUE(e.origin.wait_requests(1, 5000));
    orv::Conn follower(e.apache.port());
    ASSERT_TRUE(follower.send(orv::get_request("/live/k.ts")));
    std::map<std::string, std::string> during = gauges_at(e.apache.port(), "1", "1");
    ASSERT_EQ(during["FillsInFlight"], "1");
    ASSERT_EQ(during["Followers"], "1");

    const pid_t pid = orv::filler_pid(e.apache.docroot() + "/live/k.ts.orvane-fill");
    ASSERT_GT(pid, 0);
    ASSERT_NE(pid, e.apache.pid());
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_FALSE(filler.read_response(10000).final_chunk);
    EXPECT_FALSE(follower.read_response(10000).final_chunk);

    std::map<std::string, std::string> after = gauges_at(e.apache.port(), "0", "0");
    EXPECT_EQ(after["FillsInFlight"], "0");
    EXPECT_EQ(after["Followers"], "0");
    EXPECT_EQ(after["ResetTime"], during["ResetTime"]);
}

// Over HTTP/2 an answer whose bytes all went to the client is whole, however
// its connection ends after the last byte. Thousands of requests for
// playlists and segments on connections that close as soon as their last
// answer is in: every one logged 200 and counted as it was, no cut line, no
// cut counted.
TEST_P(StatusOnMpm, Http2AnswersThatWentWholeAreNotCuts)
{
    ApacheConfig c = config(GetParam(), "orvaneTtl 3600\n");
    c.modules = {"http2"};
    c.global += "Protocols h2c http/1.1\n";
    orv::Edge e(c);
    ASSERT_TRUE(e.up);
    e.apache.write_file("live/p.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n");
    e.apache.write_file("live/a.ts", object_bytes(200000, 6));
    e.apache.write_file("live/b.ts", object_bytes(1100000, 7));
    const std::string base = "http://127.0.0.1:" + std::to_string(e.apache.port());
    constexpr int rounds = 10, clients = 30, each = 10;
    for (int round = 0; round < rounds; round++) {
        const std::string out = run("h2load -n " + std::to_string(clients * each) + " -c " +
                                         std::to_string(clients) + " -m 4 " + base +
                                         "/live/p.m3u8 " + base + "/live/a.ts " + base +
                                         "/live/b.ts 2>&1");
        ASSERT_NE(out.find(std::to_string(clients * each) + " succeeded, 0 failed, 0 errored"),
                  std::string::npos)
            << out;
    }
    constexpr long long total = rounds * clients * each;
    ASSERT_TRUE(edge_logged(e.apache, total));
    std::vector<std::string> access = orv::access_lines(e.apache, total);
    long long whole = 0;
    for (const auto &line : access)
        whole += line.find(" 200 ") != std::string::npos;
    EXPECT_EQ(whole, total);
    EXPECT_EQ(e.apache.count_log("ORV01006"), 0u);
    std::map<std::string, std::string> n = counters(e.apache.port());
    EXPECT_EQ(n["HitRequests"], std::to_string(total));
    EXPECT_EQ(n["ErrorRequests"], "0");
    EXPECT_EQ(n["ClientCuts"], "0");
}

// Which format a request gets: the query first, then the Accept field by its
// q values; a person's browser gets the HTML page.
struct FormatRow {
    const char *query;
    const char *accept;
    const char *type;
    const char *holds; // a line of the body
    int line;
};
const FormatRow kFormats[] = {
    {"", "", "text/html; charset=utf-8", "<tr><th>HIT<td>0<td>0</tr>", __LINE__},
    {"", "text/html,application/xhtml+xml,*/*;q=0.8", "text/html; charset=utf-8",
     "<tr><th>Followers<td>0</tr>", __LINE__},
    {"?auto", "", "text/plain; charset=utf-8", "FollowRequests: 0", __LINE__},
    {"?format=prometheus", "", "text/plain; version=0.0.4; charset=utf-8",
     "# TYPE orvane_requests_total counter", __LINE__},
    {"", "text/plain;version=0.0.4", "text/plain; version=0.0.4; charset=utf-8",
     "orvane_origin_fetches_total{outcome=\"timed_out\"} 0", __LINE__},
    // What Prometheus 2 sends: OpenMetrics first.
    {"",
     "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
     "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
     "application/openmetrics-text; version=1.0.0; charset=utf-8", "# TYPE orvane_requests counter",
     __LINE__},
    {"", "application/openmetrics-text; q=0.2, text/plain; version=0.0.4; q=0.5",
     "text/plain; version=0.0.4; charset=utf-8", "orvane_followers 0", __LINE__},
    {"?format=openmetrics", "text/html",
     "application/openmetrics-text; version=1.0.0; charset=utf-8",
     "orvane_requests_total{cache=\"STALE\"} 0", __LINE__},
    {"?auto", "text/plain;version=0.0.4", "text/plain; charset=utf-8", "ClientCuts: 0", __LINE__},
};

TEST(Status, EachFormatByQueryAndAccept)
{
    orv::Edge e(config("event"));
    ASSERT_TRUE(e.up);
    for (const FormatRow &row : kFormats) {
        SCOPED_TRACE(testing::Message() << "row at line " << row.line);
        Response res = e.get(std::string("/orvane-status") + row.query,
                             *row.accept ? std::string("Accept: ") + row.accept : "");
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.header("Content-Type"), row.type);
        EXPECT_EQ(res.header("Cache-Control"), "no-store");
        EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body.size()));
        EXPECT_NE(("\n" + res.body).find(std::string("\n") + row.holds + "\n"), std::string::npos)
            << res.body;
    }
}

// The metric formats line by line: OpenMetrics names a counter's family
// without _total and ends with # EOF; the text format keeps _total and has
// no end marker; a histogram's buckets are cumulative up to +Inf, which is
// its count.
TEST(Status, TextFormatsDifferOnlyInCounterFamiliesAndTheEnd)
{
    orv::Edge e(config("event"));
    ASSERT_TRUE(e.up);
    e.apache.write_file("live/h.ts", "hit");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(e.get("/live/h.ts").body, "hit");
    ASSERT_EQ(orv::access_lines(e.apache, 3).size(), 3u);
    std::string text = e.get("/orvane-status?format=prometheus").body;
    std::string open = e.get("/orvane-status?format=openmetrics").body;
    ASSERT_GT(open.size(), 6u);
    EXPECT_EQ(open.substr(open.size() - 6), "# EOF\n");
    EXPECT_EQ(text.find("# EOF"), std::string::npos);
    for (const char *family :
         {"orvane_requests", "orvane_body_bytes", "orvane_origin_fetches",
          "orvane_origin_body_bytes", "orvane_stale_answers", "orvane_client_cuts",
          "orvane_prefetches", "orvane_prefetch_body_bytes"}) {
        std::string name = family;
        EXPECT_NE(text.find("\n# TYPE " + name + "_total counter\n"), std::string::npos) << name;
        EXPECT_NE(open.find("\n# TYPE " + name + " counter\n"), std::string::npos) << name;
    }
    EXPECT_NE(text.find("\norvane_requests_total{cache=\"HIT\"} 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\norvane_body_bytes_total{cache=\"HIT\"} "), std::string::npos);
    EXPECT_NE(text.find("\norvane_first_byte_seconds_bucket{served=\"hit\",le=\"+Inf\"} 3\n"
                        "orvane_first_byte_seconds_sum{served=\"hit\"} "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\norvane_first_byte_seconds_count{served=\"hit\"} 3\n"),
              std::string::npos);
    EXPECT_NE(text.find("\norvane_first_byte_seconds_count{served=\"fill\"} 0\n"),
              std::string::npos);
    // Cumulative: no bucket counts fewer than the one before it.
    std::istringstream in(text);
    long long previous = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("orvane_first_byte_seconds_bucket{served=\"hit\"", 0) != 0)
            continue;
        long long value = std::stoll(line.substr(line.rfind(' ') + 1));
        EXPECT_GE(value, previous) << line;
        previous = value;
    }
    EXPECT_EQ(previous, 3);
}

// Only GET (and HEAD) reads the page; the edge's handler writes no line for it.
TEST(Status, OtherMethodsAreRefusedAndTheEdgeDoesNotDeclineThePage)
{
    orv::Edge e(config("event"));
    ASSERT_TRUE(e.up);
    Response post = orv::http_raw(e.apache.port(), "POST /orvane-status HTTP/1.1\r\nHost: x\r\n"
                                                   "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(post.status, 405);
    EXPECT_NE(post.header("Allow").find("GET"), std::string::npos) << post.head;
    Response head = orv::http_raw(e.apache.port(),
                                  "HEAD /orvane-status?auto HTTP/1.1\r\nHost: x\r\n\r\n", true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(e.lines("orvane declined incorrect handler"), 0u);
}

// The page shows the counters of an edge that is switched off too.
TEST(Status, ServedWithTheEdgeSwitchedOff)
{
    orv::Edge e(config("event", "orvaneEnabled Off\n"));
    ASSERT_TRUE(e.up);
    Response res = e.get("/orvane-status?auto");
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("\nMissRequests: 0\n"), std::string::npos) << res.body;
}

} // namespace
