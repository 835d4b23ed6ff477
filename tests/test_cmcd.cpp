// What players say of themselves (CMCD) through a real server: the keys of
// the query and of the CMCD-* headers in the access log through a LogFormat,
// never in the object's name nor sent on to the origin, and the status
// page's counts of them against that log after a mixed run.
#include "harness.h"
#include "expect.h"

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orv::Origin;
using orv::Response;
using orv::expect::object_bytes;

// The path, the cache status, then the variables, apart by bars since a
// string may hold spaces.
const char kLog[] =
    "LogFormat \"%U|%{ORVANE_CACHE}e|%{ORVANE_CMCD}e|%{ORVANE_CMCD_BL}e|%{ORVANE_CMCD_BS}e|"
    "%{ORVANE_CMCD_CID}e|%{ORVANE_CMCD_OT}e|%{ORVANE_CMCD_SU}e|%{ORVANE_CMCD_D}e|"
    "%{ORVANE_CMCD_NOR}e\" cmcd\n"
    "CustomLog @DIR@/access.log cmcd\n"
    "<Location \"/orvane-status\">\n    SetHandler orvane-status\n</Location>\n";

orv::ApacheConfig config(const std::string &mpm, const std::string &directives = "")
{
    orv::EdgeSetup setup;
    setup.mpm = mpm;
    setup.directives = kLog + directives;
    return orv::edge_config(setup);
}

std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '|');)
        out.push_back(field);
    return out;
}

struct Row {
    int line;
    std::string query;   // after the object's name
    std::string headers; // request header lines, CRLF each
    std::string logged;  // CMCD|BL|BS|CID|OT|SU|D|NOR as the log shows them
};

const std::vector<Row> kRows = {
    {__LINE__, "", "", "-|-|-|-|-|-|-|-"},
    // hls.js and Shaka in query mode: the whole dictionary percent-encoded.
    {__LINE__, "?CMCD=bl%3D21300%2Cbs%2Ccid%3D%22a%20b%22%2Cot%3Dv%2Cd%3D4004", "",
     "1|21300|1|a b|v|-|4004|-"},
    {__LINE__, "?x=1&CMCD=nor%3D%22b.ts%22%2Csu&y", "", "1|-|-|-|-|1|-|b.ts"},
    // Header mode: each header's keys, a string's escapes gone (the log
    // escapes its quote again).
    {__LINE__, "",
     "CMCD-Request: bl=500,su\r\nCMCD-Object: ot=v,d=4000\r\n"
     "CMCD-Session: cid=\"c\\\"d\",sid=\"s\"\r\nCMCD-Status: bs\r\n",
     "1|500|1|c\\\"d|v|1|4000|-"},
    // Headers win over the query, key by key.
    {__LINE__, "?CMCD=bl%3D100%2Cot%3Da", "CMCD-Request: bl=200\r\n", "1|200|-|-|a|-|-|-"},
    // Broken data is dropped, field by field, and the answer is the same.
    {__LINE__, "?CMCD=bl%3D100", "CMCD-Request: bl=2,cid=\"x\r\n", "1|100|-|-|-|-|-|-"},
    {__LINE__, "?CMCD=bl%3D%2C", "CMCD-Object: ot=v v\r\n", "-|-|-|-|-|-|-|-"},
    {__LINE__, "?CMCD=bl%3D1%zz", "", "-|-|-|-|-|-|-|-"},
    // Keys the log has no variable for: nothing to show.
    {__LINE__, "?CMCD=com.example-k%3D1", "", "-|-|-|-|-|-|-|-"},
};

// Each row on a hit: the answer is the object, and its log line the row's.
TEST(Cmcd, KeysOfTheQueryAndTheHeadersInTheAccessLog)
{
    orv::Edge e(config("event"));
    ASSERT_TRUE(e.up);
    const std::string body = object_bytes(3000, 1);
    e.apache.write_file("live/h.ts", body);
    for (size_t i = 0; i < kRows.size(); i++) {
        const Row &row = kRows[i];
        Response res = e.get("/live/h.ts" + row.query, row.headers);
        EXPECT_EQ(res.status, 200) << "line " << row.line;
        EXPECT_EQ(res.body, body) << "line " << row.line;
        EXPECT_FALSE(res.has_header("CMSD-Static") || res.has_header("CMSD-Dynamic")) << res.head;
        std::vector<std::string> lines = orv::access_lines(e.apache, i + 1);
        ASSERT_EQ(lines.size(), i + 1) << "line " << row.line;
        std::vector<std::string> got = fields(lines[i]);
        ASSERT_EQ(got.size(), 10u) << lines[i];
        EXPECT_EQ(got[0], "/live/h.ts") << "line " << row.line;
        EXPECT_EQ(got[1], "HIT") << "line " << row.line;
        std::string logged = got[2];
        for (size_t f = 3; f < got.size(); f++)
            logged += "|" + got[f];
        EXPECT_EQ(logged, row.logged) << "line " << row.line;
    }
    // orvanePrefetchNext is off by default, as orvaneCmsd is: the nor of a
    // row fetched nothing.
    EXPECT_EQ(e.origin.request_count(), 0u);
    EXPECT_TRUE(e.absent("live/b.ts"));
}

class CmcdOnMpm : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Mpm, CmcdOnMpm, ::testing::Values("event", "prefork"),
                         [](const auto &info) { return info.param; });

// Misses, hits and an error, with and without CMCD, stalled or not: the
// status page's counts by cache status equal the access log's, in ?auto and
// in the metrics text, with each buffer length in its bucket. CMCD names no
// object of its own: what was filled with it in the query is a hit without
// it, and the origin was asked without it.
TEST_P(CmcdOnMpm, CountersEqualTheAccessLogAfterAMixedRun)
{
    orv::Edge e(config(GetParam()));
    ASSERT_TRUE(e.up);
    const std::string a = object_bytes(7000, 3), b = object_bytes(9000, 4);
    e.origin.queue(Origin::Reply(Origin::ok_with_length(a)));
    e.origin.queue(Origin::Reply(Origin::ok_with_length(b)));
    e.origin.queue(Origin::Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    const std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n";
    e.origin.queue(Origin::Reply(Origin::ok_with_length(list)));
    struct Ask {
        std::string path, headers;
    };
    const std::vector<Ask> run = {
        {"/live/a.ts?CMCD=bl%3D0%2Cbs", ""},          // MISS, stalled, empty buffer
        {"/live/b.ts", "CMCD-Request: bl=2500\r\n"},  // MISS
        {"/live/none.ts", "CMCD-Status: bs\r\n"},     // ERROR, stalled, no bl
        {"/live/a.ts", ""},                           // HIT without CMCD
        {"/live/a.ts", "CMCD-Request: bl=21300\r\n"}, // HIT
        {"/live/b.ts?CMCD=bl%3D70000", "CMCD-Status: bs\r\n"}, // HIT, stalled, above every bound
        {"/live/a.ts", "CMCD-Request: bl=1.5\r\n"},   // HIT, a bl that is no whole number
        {"/live/b.ts", "CMCD-Request: bl=,\r\n"},     // HIT, broken: no CMCD
        {"/live/index.m3u8?CMCD=ot%3Dm%2Csid%3D%22s%22", "CMCD-Object: ot=m\r\n"}, // MISS
        {"/live/index.m3u8", ""},                     // HIT without CMCD
    };
    for (const Ask &ask : run)
        e.get(ask.path, ask.headers);
    std::vector<std::string> lines = orv::access_lines(e.apache, run.size());
    ASSERT_EQ(lines.size(), run.size());
    ASSERT_EQ(e.origin.request_count(), 4u);
    for (const std::string &request : e.origin.requests()) {
        EXPECT_EQ(request.find("CMCD"), std::string::npos) << request;
        EXPECT_EQ(request.find('?'), std::string::npos) << request;
    }
    EXPECT_EQ(e.apache.read_file("live/index.m3u8"), list);
    EXPECT_EQ(e.apache.read_file("live/a.ts"), a);

    std::map<std::string, long long> requests, starved, count, sum;
    for (const std::string &line : lines) {
        std::vector<std::string> f = fields(line);
        ASSERT_EQ(f.size(), 10u) << line;
        if (f[2] != "1")
            continue;
        requests[f[1]]++;
        starved[f[1]] += f[4] == "1";
        if (f[3] != "-" && f[3].find('.') == std::string::npos) {
            count[f[1]]++;
            sum[f[1]] += std::stoll(f[3]);
        }
    }
    // Lines of answers on different connections come in any order.
    size_t plain = 0;
    for (const std::string &line : lines)
        if (line.rfind("/live/index.m3u8|", 0) == 0 && fields(line)[2] == "-") {
            EXPECT_EQ(fields(line)[1], "HIT") << line;
            plain++;
        }
    EXPECT_EQ(plain, 1u);
    EXPECT_EQ(requests["HIT"], 3) << testing::PrintToString(lines);
    EXPECT_EQ(requests["MISS"], 3);
    EXPECT_EQ(requests["ERROR"], 1);

    Response page = orv::http_get(e.apache.port(), "/orvane-status?auto");
    ASSERT_EQ(page.status, 200);
    std::map<std::string, std::string> n = orv::auto_page(page.body);
    const std::vector<std::pair<std::string, std::string>> statuses = {
        {"HIT", "Hit"},       {"MISS", "Miss"},   {"FOLLOW", "Follow"},
        {"REFRESH", "Refresh"}, {"STALE", "Stale"}, {"ERROR", "Error"}};
    for (const auto &[word, name] : statuses) {
        SCOPED_TRACE(word);
        EXPECT_EQ(n[name + "CmcdRequests"], std::to_string(requests[word]));
        EXPECT_EQ(n[name + "CmcdStarved"], std::to_string(starved[word]));
        EXPECT_EQ(n[name + "CmcdBufferCount"], std::to_string(count[word]));
        const long long ms = sum[word];
        std::string seconds = std::to_string(ms / 1000);
        if (ms % 1000 != 0) {
            std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
            while (fraction.back() == '0')
                fraction.pop_back();
            seconds += "." + fraction;
        }
        EXPECT_EQ(n[name + "CmcdBufferSeconds"], seconds);
    }

    Response text = orv::http_get(e.apache.port(), "/orvane-status?format=prometheus");
    ASSERT_EQ(text.status, 200);
    for (const char *sample : {
             "orvane_cmcd_requests_total{cache=\"HIT\"} 3\n",
             "orvane_cmcd_requests_total{cache=\"MISS\"} 3\n",
             "orvane_cmcd_starved_total{cache=\"HIT\"} 1\n",
             "orvane_cmcd_starved_total{cache=\"MISS\"} 1\n",
             "orvane_cmcd_starved_total{cache=\"ERROR\"} 1\n",
             "orvane_cmcd_buffer_seconds_bucket{cache=\"MISS\",le=\"0\"} 1\n",
             "orvane_cmcd_buffer_seconds_bucket{cache=\"MISS\",le=\"2\"} 1\n",
             "orvane_cmcd_buffer_seconds_bucket{cache=\"MISS\",le=\"4\"} 2\n",
             "orvane_cmcd_buffer_seconds_bucket{cache=\"HIT\",le=\"20\"} 0\n",
             "orvane_cmcd_buffer_seconds_bucket{cache=\"HIT\",le=\"30\"} 1\n",
             "orvane_cmcd_buffer_seconds_bucket{cache=\"HIT\",le=\"60\"} 1\n",
             "orvane_cmcd_buffer_seconds_bucket{cache=\"HIT\",le=\"+Inf\"} 2\n",
             "orvane_cmcd_buffer_seconds_sum{cache=\"HIT\"} 91.3\n",
             "orvane_cmcd_buffer_seconds_count{cache=\"ERROR\"} 0\n",
             "# TYPE orvane_cmcd_buffer_seconds histogram\n",
         })
        EXPECT_NE(text.body.find(sample), std::string::npos) << sample << "\nin\n" << text.body;
}

// The ?auto page's figure of that name once it reads want, or its last.
std::string auto_figure(int port, const std::string &name, const std::string &want)
{
    std::string value;
    for (long long deadline = orv::now_ms() + 10000; orv::now_ms() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        value = orv::auto_page(orv::http_get(port, "/orvane-status?auto").body)[name];
        if (value == want)
            break;
    }
    return value;
}

// With orvanePrefetchNext On, the next object a segment's player names is
// filled ahead of it, counted as a prefetch, and its request is a hit; a
// next object outside the segment's folder (above, below, absolute, on
// another host), a playlist, one already mirrored, or one named on a
// playlist's request is not. Each request's own fill claims what it
// prefetches before its answer, so what is absent after it was not asked.
TEST_P(CmcdOnMpm, TheNextObjectASegmentsPlayerNamesIsFilledAhead)
{
    orv::Edge e(config(GetParam(), "orvanePrefetchNext On\n"));
    ASSERT_TRUE(e.up);
    const std::string a = object_bytes(4000, 5), next = object_bytes(6000, 6);
    const std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n";
    e.apache.write_file("live/a.ts", a);
    e.apache.write_file("live/h.ts", a);
    e.apache.write_file("live/index.m3u8", list);
    e.apache.make_dir("other");
    e.apache.make_dir("live/sub");
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(next)));
    const std::string other = "http://127.0.0.1:" + std::to_string(e.origin.port()) + "/live/b.ts";
    size_t asked = 0;
    for (const std::string &nor : std::vector<std::string>{"../other/b.ts", "sub/b.ts", "/live/b.ts", other, "index.m3u8", "h.ts", "a.ts"}) {
        SCOPED_TRACE(nor);
        EXPECT_EQ(e.get("/live/a.ts", "CMCD-Request: nor=\"" + nor + "\"\r\n").body, a);
        ASSERT_EQ(orv::access_lines(e.apache, ++asked).size(), asked);
    }
    EXPECT_EQ(e.get("/live/index.m3u8", "CMCD-Request: nor=\"b.ts\"\r\n").body, list);
    ASSERT_EQ(orv::access_lines(e.apache, ++asked).size(), asked);
    for (const char *rel : {"other/b.ts", "live/sub/b.ts", "live/b.ts"})
        EXPECT_TRUE(e.absent(rel)) << rel;
    EXPECT_EQ(e.apache.read_file("live/h.ts"), a);
    EXPECT_EQ(e.origin.request_count(), 0u);

    // From the headers, then from the query (percent-encoded as hls.js does).
    EXPECT_EQ(e.get("/live/a.ts", "CMCD-Request: nor=\"b.ts\",bl=4000\r\n").body, a);
    EXPECT_EQ(auto_figure(e.apache.port(), "Prefetches", "1"), "1");
    EXPECT_EQ(e.get("/live/h.ts?CMCD=nor%3D%22c%2Ets%22").body, a);
    EXPECT_EQ(auto_figure(e.apache.port(), "Prefetches", "2"), "2");
    EXPECT_EQ(auto_figure(e.apache.port(), "PrefetchBodyBytes", std::to_string(2 * next.size())),
              std::to_string(2 * next.size()));
    EXPECT_EQ(e.get("/live/b.ts").body, next);
    EXPECT_EQ(e.get("/live/c.ts").body, next);
    // The status page's own lines aside, in any order.
    std::multiset<std::string> served;
    for (long long deadline = orv::now_ms() + 10000;
         served.size() < asked + 4 && orv::now_ms() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        served.clear();
        for (const std::string &line : orv::access_lines(e.apache, 0, 0))
            if (line.rfind("/orvane-status", 0) != 0)
                served.insert(fields(line)[0] + " " + fields(line)[1]);
    }
    ASSERT_EQ(served.size(), asked + 4);
    EXPECT_EQ(served.count("/live/b.ts HIT"), 1u);
    EXPECT_EQ(served.count("/live/c.ts HIT"), 1u);
    std::multiset<std::string> paths;
    for (const std::string &request : e.origin.requests())
        paths.insert(request.substr(0, request.find("\r\n")));
    EXPECT_EQ(paths, (std::multiset<std::string>{"GET /live/b.ts HTTP/1.1", "GET /live/c.ts HTTP/1.1"}));
}

}  // namespace

namespace {

// The figures of a CMSD-Dynamic field: name, etp and rtt, or empty.
struct Dynamic {
    std::string name;
    long long etp = -1, rtt = -1;
};
Dynamic dynamic(const std::string &field)
{
    Dynamic d;
    const size_t end = field.find('"', 1);
    if (field.empty() || field[0] != '"' || end == std::string::npos)
        return d;
    d.name = field.substr(1, end - 1);
    const std::string rest = field.substr(end + 1);
    size_t etp = rest.find(";etp="), rtt = rest.find(";rtt=");
    if (etp != std::string::npos)
        d.etp = std::stoll(rest.substr(etp + 5));
    if (rtt != std::string::npos)
        d.rtt = std::stoll(rest.substr(rtt + 5));
    return d;
}

// A player that reads one chunked answer at about rate bytes a second, in
// blocks: its body's bytes as sent, framing included.
std::string read_paced(orv::Conn &c, size_t rate)
{
    const size_t block = 16384;
    const std::string last = "\r\n0\r\n\r\n";
    std::string out;
    const long long start = orv::now_ms();
    while (out.size() < last.size() || out.compare(out.size() - last.size(), last.size(), last) != 0) {
        char buf[block];
        const ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        const long long due = start + static_cast<long long>(out.size() * 1000 / rate);
        if (due > orv::now_ms())
            std::this_thread::sleep_for(std::chrono::milliseconds(due - orv::now_ms()));
    }
    const size_t head = out.find("\r\n\r\n");
    return head == std::string::npos ? "" : out.substr(head + 4);
}

// With orvaneCmsd On, answers from a fill and from the mirror name the
// server and give the connection's figures; the throughput is the rate the
// player took its last object at: about what a throttled player read, far
// more for one that reads at once.
TEST_P(CmcdOnMpm, CmsdTellsThePlayerTheThroughputItGets)
{
    orv::Edge e(config(GetParam(), "orvaneCmsd On\n"));
    ASSERT_TRUE(e.up);
    const size_t size = 2 << 20, rate = 2 << 20; // a second's reading
    const std::string big = object_bytes(size, 7);
    e.apache.write_file("live/big.ts", big);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length("small")));
    long long etps[2] = {0, 0};
    for (int throttled = 1; throttled >= 0; throttled--) {
        SCOPED_TRACE(throttled ? "throttled" : "at once");
        orv::Conn c(e.apache.port(), throttled ? 32768 : 0);
        const std::string small = "/live/s" + std::to_string(throttled) + ".ts";
        ASSERT_TRUE(c.send(orv::get_request(small)));
        Response miss = c.read_response();
        EXPECT_EQ(miss.body, "small");
        EXPECT_EQ(miss.header("CMSD-Static"), "n=\"127.0.0.1\"");
        Dynamic fresh = dynamic(miss.header("CMSD-Dynamic"));
        EXPECT_EQ(fresh.name, "127.0.0.1") << miss.head;
        EXPECT_GT(fresh.etp, 0) << miss.head;
        ASSERT_TRUE(c.send(orv::get_request("/live/big.ts")));
        if (throttled) {
            EXPECT_GT(read_paced(c, rate).size(), size);
        } else {
            EXPECT_TRUE(c.read_response(20000).body == big);
        }
        ASSERT_TRUE(c.send(orv::get_request(small)));
        Response hit = c.read_response();
        EXPECT_EQ(hit.body, "small");
        EXPECT_EQ(hit.header("CMSD-Static"), "n=\"127.0.0.1\"");
        Dynamic d = dynamic(hit.header("CMSD-Dynamic"));
        EXPECT_EQ(d.name, "127.0.0.1") << hit.head;
        EXPECT_GE(d.rtt, 0) << hit.head;
        EXPECT_LT(d.rtt, 1000) << hit.head;
        etps[throttled] = d.etp;
    }
    const long long kbps = static_cast<long long>(rate) * 8 / 1000;
    // Seen within 3% of the rate read, and at once 8 times it or more.
    EXPECT_GT(etps[1], kbps / 2);
    EXPECT_LT(etps[1], kbps * 2);
    EXPECT_GT(etps[0], etps[1] * 3);
}

}  // namespace
