// Delivery of mirror files: the exact bytes each kind of client gets, the log
// lines of a delivery, and what the server's own filters must not do to a body
// the module frames itself.
#include "harness/harness.h"
#include "harness/expect.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using orv::Apache;
using orv::ApacheConfig;
using orv::Conn;
using orv::Origin;
using orv::Response;
using orv::access_lines;
using orv::access_log;
using orv::get_request;
using orv::slurp;
using orv::expect::expect_framed;
using orv::expect::framed;
using orv::expect::object_bytes;
using orv::expect::same;
using orv::expect::shown;

constexpr size_t kBlock = 512000;
constexpr size_t kMiB = 1048576;
// Ten whole blocks and a short one.
constexpr size_t kSeveralMB = 5 * kMiB + 123;

// A mirror that only delivers: no origin to fetch from.
ApacheConfig mirror_config(const std::string &mpm = "event", int debug = 0)
{
    orv::EdgeSetup setup;
    setup.directives = "orvaneTtl 3600\n";
    setup.mpm = mpm;
    setup.debug = debug;
    setup.timeout = 0;
    setup.origin = false;
    return orv::edge_config(setup);
}

class DeliveryOnMpm : public ::testing::TestWithParam<const char *> {};

INSTANTIATE_TEST_SUITE_P(Mpm, DeliveryOnMpm, ::testing::Values("event", "prefork"),
                         [](const auto &info) { return std::string(info.param); });

// Every block of 512000 bytes is one chunk, the sizes in lower-case hex, and
// the body ends with the final chunk; a segment also carries its type.
TEST_P(DeliveryOnMpm, FramesEveryFileExactly)
{
    struct Case {
        const char *name;
        const char *file;
        size_t size;
        int whole_blocks;      // chunks with the header "7d000"
        const char *tail_hex;  // header of the short last chunk, "" when none
    };
    const Case cases[] = {
        {"empty document", "live/empty.hls", 0, 0, ""},
        {"empty segment", "live/empty.ts", 0, 0, ""},
        {"one byte", "live/one.hls", 1, 0, "1"},
        {"ten bytes", "live/ten.ts", 10, 0, "a"},
        {"255 bytes", "live/ff.hls", 255, 0, "ff"},
        {"one block", "live/block.hls", kBlock, 1, ""},
        {"one block and a byte", "live/block1.ts", kBlock + 1, 1, "1"},
        {"several megabytes", "live/deep/long.ts", kSeveralMB, 10, "1e07b"},
    };

    Apache apache(mirror_config(GetParam()));
    std::vector<std::string> data;
    for (const auto &c : cases) {
        data.push_back(object_bytes(c.size, static_cast<unsigned>(data.size()) + 1));
        apache.write_file(c.file, data.back());
    }
    ASSERT_TRUE(apache.start());

    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        std::string want;
        size_t at = 0;
        for (int b = 0; b < c.whole_blocks; b++, at += kBlock)
            want += "7d000\r\n" + data[i].substr(at, kBlock) + "\r\n";
        if (*c.tail_hex != '\0')
            want += std::string(c.tail_hex) + "\r\n" + data[i].substr(at) + "\r\n";
        want += "0\r\n\r\n";

        Response res = orv::http_get(apache.port(), "/" + std::string(c.file), "", 20000);
        ASSERT_TRUE(res.ok);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.header_count("Transfer-Encoding"), 1u);
        EXPECT_EQ(res.header("Transfer-Encoding"), "chunked");
        EXPECT_FALSE(res.has_header("Content-Length"));
        EXPECT_TRUE(same(res.raw_body, want));
        EXPECT_TRUE(res.final_chunk);
        if (std::string(c.file).find(".ts") != std::string::npos) {
            EXPECT_EQ(res.header("Content-Type"), "video/MP2T");
        } else {
            EXPECT_FALSE(res.has_header("Content-Type"));
        }
    }
}

// Players reuse one connection for every segment: each request on it is
// answered and framed right, sent one after the other or all at once.
TEST_P(DeliveryOnMpm, KeepsTheConnectionForTheNextRequest)
{
    struct Case {
        const char *name;
        std::vector<const char *> files;
        bool pipelined;
    };
    const Case cases[] = {
        {"two small, one after the other", {"live/k1.ts", "live/k3.hls"}, false},
        {"two small, pipelined", {"live/k3.hls", "live/k1.ts"}, true},
        {"three small, one after the other", {"live/k0.hls", "live/k1.ts", "live/k0.hls"}, false},
        {"three small, pipelined", {"live/k1.ts", "live/k0.hls", "live/k3.hls"}, true},
        {"three mixed, one after the other", {"live/k2.ts", "live/k1.ts", "live/k2.ts"}, false},
        {"three mixed, pipelined", {"live/k2.ts", "live/k0.hls", "live/k2.ts"}, true},
    };
    const std::pair<const char *, size_t> files[] = {
        {"live/k0.hls", 0}, {"live/k1.ts", 10}, {"live/k2.ts", kBlock + 1}, {"live/k3.hls", 1000}};

    Apache apache(mirror_config(GetParam()));
    std::map<std::string, std::string> data;
    for (const auto &f : files) {
        data[f.first] = object_bytes(f.second, static_cast<unsigned>(f.second) + 7);
        apache.write_file(f.first, data[f.first]);
    }
    ASSERT_TRUE(apache.start());

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn(apache.port());
        ASSERT_TRUE(conn.connected());
        if (c.pipelined) {
            std::string all;
            for (const char *f : c.files)
                all += get_request("/" + std::string(f));
            ASSERT_TRUE(conn.send(all));
        }
        for (size_t i = 0; i < c.files.size(); i++) {
            SCOPED_TRACE("request " + std::to_string(i + 1) + " " + c.files[i]);
            if (!c.pipelined) {
                ASSERT_TRUE(conn.send(get_request("/" + std::string(c.files[i]))));
            }
            Response res = conn.read_response(10000);
            expect_framed(res, data[c.files[i]]);
            EXPECT_FALSE(res.closed) << "the server closed the connection";
            EXPECT_NE(res.header("Connection"), "close");
        }
    }
}

// A client that stops reading and resets mid-body: the delivery ends with the
// "ap_rwrite" line and 500, and the server goes on serving everyone else. The
// access log shows the aborted connection and, in %O, that fewer bytes went
// out than the response held; %b counts the whole body, as for a static file.
TEST_P(DeliveryOnMpm, ClientGoingAwayMidBody)
{
    ApacheConfig config = mirror_config(GetParam());
    config.global += "CustomLog @DIR@/access.log \"%>s %r %X %b %O\"\n";
    Apache apache(config);
    const std::string big = object_bytes(64 * kMiB, 11);
    const std::string small = object_bytes(kBlock + 1, 12);
    apache.write_file("live/big.hls", big);
    apache.write_file("live/small.ts", small);
    ASSERT_TRUE(apache.start());

    Conn slow(apache.port(), 4096);
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.send(get_request("/live/big.hls")));
    std::string first = slow.read_bytes(2000, 10000);
    ASSERT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << shown(first, 0);

    // Served while the slow client holds its worker.
    expect_framed(orv::http_get(apache.port(), "/live/small.ts"), small);

    slow.reset();
    EXPECT_TRUE(apache.wait_log("[orvane:notice] ap_rwrite failure not 512000 bytes", 30000));
    const std::string access = access_log(apache, "/live/big.hls");
    EXPECT_NE(access.find("500 GET /live/big.hls HTTP/1.1"), std::string::npos) << access;
    std::istringstream line(access.substr(access.find("/live/big.hls")));
    std::string path, version, connection, b, O;
    line >> path >> version >> connection >> b >> O;
    EXPECT_EQ(connection, "X") << access;
    EXPECT_EQ(b, std::to_string(framed(big).size())) << access;
    EXPECT_GT(std::stoll(O), 2000) << access;
    EXPECT_LT(std::stoll(O), static_cast<long long>(framed(big).size())) << access;

    expect_framed(orv::http_get(apache.port(), "/live/small.ts"), small);
    expect_framed(orv::http_get(apache.port(), "/live/big.hls", "", 60000), big);
    EXPECT_EQ(apache.count_log("ap_rwrite"), 1u);
}

// A hit goes to the server whole, so the event MPM finishes writing it
// without a worker: more viewers who do not read than there are workers
// leave the next request its answer, and their connections wait in write
// completion, not in workers.
TEST(Delivery, SlowReadersHoldNoWorker)
{
    constexpr int kWorkers = 4;
    constexpr int kSlow = 2 * kWorkers;
    ApacheConfig config = mirror_config();
    orv::few_workers(config, kWorkers);
    Apache apache(config);
    const std::string big = object_bytes(8 * kMiB, 51);
    const std::string small = object_bytes(5000, 52);
    apache.write_file("live/big.ts", big);
    apache.write_file("live/small.m3u8", small);
    ASSERT_TRUE(apache.start());

    std::vector<std::unique_ptr<Conn>> slow;
    for (int i = 0; i < kSlow; i++) {
        SCOPED_TRACE("slow client " + std::to_string(i));
        slow.push_back(std::make_unique<Conn>(apache.port(), 4096));
        ASSERT_TRUE(slow.back()->connected());
        ASSERT_TRUE(slow.back()->send(orv::get_request("/live/big.ts")));
        // The head: this request has had its worker.
        std::string first = slow.back()->read_bytes(200, 5000);
        ASSERT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << shown(first, 0);
    }

    Response res = orv::http_get(apache.port(), "/live/small.m3u8");
    expect_framed(res, small);

    std::map<std::string, std::string> status = orv::status_with_writing(apache.port(), kSlow);
    ASSERT_TRUE(status.count("BusyWorkers")) << "no status page";
    // The status request itself is the one busy worker.
    EXPECT_LE(std::stoi(status["BusyWorkers"]), 1);
    EXPECT_EQ(status["ConnsAsyncWriting"], std::to_string(kSlow));
}

// HTTP/1.0 has no chunked coding: the client gets the file's bytes as they
// are, with their length.
TEST_P(DeliveryOnMpm, Http10GetsThePlainFile)
{
    struct Case {
        const char *name;
        const char *file;
        size_t size;
        const char *extra_lines;
    };
    const Case cases[] = {
        {"empty", "live/e.hls", 0, ""},
        {"ten bytes", "live/t.ts", 10, ""},
        {"one block and a byte", "live/b.hls", kBlock + 1, ""},
        {"several megabytes", "live/m.ts", kSeveralMB, ""},
        {"small, keep-alive asked", "live/t.ts", 10, "Connection: keep-alive\r\n"},
        {"several megabytes, keep-alive asked", "live/m.ts", kSeveralMB,
         "Connection: keep-alive\r\n"},
    };
    Apache apache(mirror_config(GetParam()));
    std::map<std::string, std::string> data;
    for (const auto &c : cases) {
        data[c.file] = object_bytes(c.size, static_cast<unsigned>(c.size) + 3);
        apache.write_file(c.file, data[c.file]);
    }
    ASSERT_TRUE(apache.start());

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Response res = orv::http_raw(apache.port(), get_request("/" + std::string(c.file), "HTTP/1.0",
                                                        c.extra_lines),
                                     false, 20000);
        ASSERT_TRUE(res.ok);
        EXPECT_EQ(res.status, 200);
        EXPECT_FALSE(res.has_header("Transfer-Encoding"));
        EXPECT_TRUE(same(res.raw_body, data[c.file]));
        // The length, so that a cut is visible to the client.
        EXPECT_EQ(res.header("Content-Length"), std::to_string(c.size));
    }
}

// A file that cannot be opened is a 404 with the "cannot open" line, logged
// whatever the debug level, and the origin is never asked.
TEST(Delivery, UnopenableFileIsNotFound)
{
    orv::EdgeSetup setup;
    setup.directives = "orvaneTtl 3600\n";
    setup.timeout = 0;
    orv::Edge e(setup);
    ASSERT_TRUE(e.up);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length("from the origin")));
    const Apache &apache = e.apache;
    e.apache.write_file("live/locked.hls", "secret");
    chmod((apache.docroot() + "/live/locked.hls").c_str(), 0);

    for (const char *file : {"live/missing.hls", "live/locked.hls"}) {
        SCOPED_TRACE(file);
        Response res = orv::http_get(apache.port(), "/" + std::string(file));
        ASSERT_TRUE(res.ok);
        EXPECT_EQ(res.status, 404);
        EXPECT_FALSE(res.has_header("Transfer-Encoding"));
        EXPECT_EQ(res.raw_body.find("0\r\n\r\n"), std::string::npos);
        EXPECT_TRUE(apache.wait_log("[orvane:notice] cannot open " + apache.docroot() + "/" + file));
    }
    EXPECT_EQ(e.origin.request_count(), 0u);
}

// Only regular files are objects: anything else under a mirror name is
// answered at once with 404 and "cannot open", never read into a body and
// never waited on (a FIFO would hold the thread in open for good).
TEST(Delivery, NonRegularEntriesAreNotObjects)
{
    Apache apache(mirror_config());
    apache.make_dir("live/folder.hls");
    ASSERT_TRUE(apache.start());
    for (const char *fifo : {"live/fifo.hls", "live/fifo.ts", "live/fifo.m3u8"}) {
        const std::string path = apache.docroot() + "/" + fifo;
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << path;
    }

    for (const char *file : {"live/folder.hls", "live/fifo.hls", "live/fifo.ts", "live/fifo.m3u8"}) {
        SCOPED_TRACE(file);
        Response res = orv::http_get(apache.port(), "/" + std::string(file));
        ASSERT_TRUE(res.ok) << "no answer";
        EXPECT_EQ(res.status, 404);
        EXPECT_FALSE(res.has_header("Transfer-Encoding"));
        EXPECT_EQ(res.raw_body.find("0\r\n\r\n"), std::string::npos);
        EXPECT_TRUE(apache.wait_log("[orvane:notice] cannot open " + apache.docroot() + "/" + file));
    }
    EXPECT_EQ(apache.count_log("ap_rwrite"), 0u);
}

// A body that cannot be sent whole is cut where it stands: an HTTP/1.0
// client has the file's length and gets fewer bytes and a close, never an
// error page in their place. A mirror file truncated under its reader is
// such a cut; the access log shows the failure.
TEST(Delivery, Http10BodyCutShortIsDetectable)
{
    ApacheConfig config = mirror_config();
    config.global += "CustomLog @DIR@/access.log \"%>s %r\"\n";
    Apache apache(config);
    const std::string data = object_bytes(64 * kMiB, 13);
    apache.write_file("live/shrinks.ts", data);
    ASSERT_TRUE(apache.start());

    Conn slow(apache.port(), 4096);
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.send(get_request("/live/shrinks.ts", "HTTP/1.0")));
    std::string first = slow.read_bytes(2000, 10000);
    ASSERT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << shown(first, 0);
    ASSERT_EQ(truncate((apache.docroot() + "/live/shrinks.ts").c_str(), kMiB), 0);

    std::string rest = first + slow.read_all(30000);
    size_t end = rest.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string head = rest.substr(0, end + 4);
    const std::string body = rest.substr(end + 4);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(data.size()) + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_LT(body.size(), data.size());
    EXPECT_TRUE(same(body, data.substr(0, body.size())));
    EXPECT_TRUE(slow.wait_closed(5000));
    EXPECT_TRUE(apache.wait_log("[orvane:notice] ap_rwrite failure not", 10000));
    const std::string access = access_log(apache, "/live/shrinks.ts");
    EXPECT_NE(access.find("500 GET /live/shrinks.ts HTTP/1.0"), std::string::npos) << access;
}

// The same over HTTP/2, whose frames carry no length of the body's own: a
// mirror file truncated in place under a reader ends its stream short or
// reset, and every byte that arrived is the object's, never a frame's head
// taken for the body. A whole object and a range of one.
TEST(Delivery, Http2BodyCutShortCarriesOnlyTheObject)
{
    struct Case {
        const char *range; // "" for the whole object
        size_t first;      // the body starts at this byte of the file
    };
    const Case cases[] = {{"", 0}, {"bytes=100-", 100}};
    const std::string data = object_bytes(64 * kMiB, 14);
    for (const char *mpm : {"event", "prefork"}) {
        SCOPED_TRACE(mpm);
        ApacheConfig config = mirror_config(mpm);
        config.modules = {"http2"};
        config.global += "Protocols h2c http/1.1\nCustomLog @DIR@/access.log \"%>s %r\"\n";
        Apache apache(config);
        ASSERT_TRUE(apache.start());
        for (const auto &c : cases) {
            SCOPED_TRACE(c.range);
            const std::string path = apache.docroot() + "/live/shrinks.ts";
            apache.write_file("live/shrinks.ts", data);
            const std::string body = apache.dir() + "/h2-body";
            std::remove(body.c_str());
            const std::string command =
                "curl -s --max-time 60 --limit-rate 4M --http2-prior-knowledge -o " + body +
                (*c.range != '\0' ? " -H 'Range: " + std::string(c.range) + "'" : "") +
                " http://127.0.0.1:" + std::to_string(apache.port()) + "/live/shrinks.ts";
            int status = -1;
            std::thread client([&] { status = system(command.c_str()); });
            struct stat st = {};
            for (int i = 0; i < 1000 && (stat(body.c_str(), &st) != 0 || st.st_size < 256 * 1024);
                 i++)
                usleep(10000);
            EXPECT_EQ(truncate(path.c_str(), kMiB), 0);
            client.join();
            EXPECT_NE(WEXITSTATUS(status), 0) << "curl took the cut stream for a whole one";
            const std::string got = slurp(body);
            EXPECT_GT(got.size(), 256u * 1024);
            EXPECT_LT(got.size(), data.size() - c.first);
            EXPECT_TRUE(same(got, data.substr(c.first, got.size())));
            const std::vector<std::string> lines = access_lines(apache, &c - cases + 1);
            ASSERT_EQ(lines.size(), static_cast<size_t>(&c - cases + 1));
            EXPECT_EQ(lines.back(), "500 GET /live/shrinks.ts HTTP/2.0");
        }
    }
}

// The 512000-byte blocks do not live on the request thread's stack: a
// threaded server with a small stack serves every size without a crash
// (the harness fails a test whose server lost a child).
TEST(Delivery, SmallThreadStackServesEveryBody)
{
    ApacheConfig config = mirror_config();
    config.global += "ThreadStackSize 262144\nThreadsPerChild 16\n";
    Apache apache(config);
    const std::pair<const char *, size_t> files[] = {
        {"live/s0.ts", 0}, {"live/s1.ts", 10}, {"live/s2.hls", kBlock + 1}, {"live/s3.ts", 3 * kMiB}};
    std::map<std::string, std::string> data;
    for (const auto &f : files) {
        data[f.first] = object_bytes(f.second, static_cast<unsigned>(f.second) + 17);
        apache.write_file(f.first, data[f.first]);
    }
    ASSERT_TRUE(apache.start());

    for (int round = 0; round < 3; round++) {
        std::vector<std::thread> clients;
        std::vector<int> whole(8 * std::size(files), 0);
        for (size_t i = 0; i < whole.size(); i++)
            clients.emplace_back([&, i] {
                const auto &f = files[i % std::size(files)];
                const bool http10 = i % 2 == 1;
                Response res = orv::http_raw(apache.port(),
                                             get_request("/" + std::string(f.first),
                                                 http10 ? "HTTP/1.0" : "HTTP/1.1"),
                                             false, 20000);
                whole[i] = res.ok && res.status == 200 && res.body == data[f.first] &&
                           (http10 || res.final_chunk);
            });
        for (auto &c : clients)
            c.join();
        EXPECT_EQ(std::count(whole.begin(), whole.end(), 1), static_cast<long>(whole.size()))
            << "round " << round;
    }
    apache.stop();
}

// One range is served from a present object with 206 and its length, as
// players that keep the connection need; what the module does not take as one range gets
// the whole object with 200, and a range beyond the end 416. The server's
// byte-range filter must not cut the framing: it acts when it sees a whole
// response at once, as with a small file.
TEST(Delivery, RangeOfAPresentObject)
{
    struct Case {
        const char *range;
        const char *file;
        int status;
        size_t first; // the body is the file's bytes first..last
        size_t last;
        std::string content_range; // "" when absent
        const char *extra = "";
    };
    const size_t kLong = kBlock + 10;
    const std::string long_size = "/" + std::to_string(kLong);
    const Case cases[] = {
        {"bytes=0-99", "live/r.ts", 206, 0, 99, "bytes 0-99/1000"},
        {"bytes=100-199", "live/r.ts", 206, 100, 199, "bytes 100-199/1000"},
        {"bytes=-10", "live/r.ts", 206, 990, 999, "bytes 990-999/1000"},
        {"bytes=990-", "live/r.ts", 206, 990, 999, "bytes 990-999/1000"},
        {"bytes=0-", "live/r.ts", 206, 0, 999, "bytes 0-999/1000"},
        {"BYTES=5-5", "live/r.hls", 206, 5, 5, "bytes 5-5/64"},
        {"bytes=500-5000", "live/r.ts", 206, 500, 999, "bytes 500-999/1000"},
        {"bytes=-5000", "live/r.ts", 206, 0, 999, "bytes 0-999/1000"},
        {"bytes=5-512009", "live/long.hls", 206, 5, kLong - 1, "bytes 5-512009" + long_size},
        {"bytes=-512001", "live/long.hls", 206, 9, kLong - 1, "bytes 9-512009" + long_size},
        {"bytes=1000-", "live/r.ts", 416, 0, 0, "bytes */1000"},
        {"bytes=5000-6000", "live/r.ts", 416, 0, 0, "bytes */1000"},
        {"bytes=-0", "live/r.ts", 416, 0, 0, "bytes */1000"},
        {"bytes=0-", "live/r0.ts", 416, 0, 0, "bytes */0"},
        {"bytes=0-1,5-9", "live/r.hls", 200, 0, 63, ""},
        {"bytes=5-1", "live/r.ts", 200, 0, 999, ""},
        {"bytes=abc", "live/r.ts", 200, 0, 999, ""},
        {"items=0-1", "live/r.ts", 200, 0, 999, ""},
        {"bytes=0-1", "live/r.ts", 200, 0, 999, "", "If-Range: \"an-etag\"\r\n"},
        {"bytes=0-1", "live/r.ts", 206, 0, 1, "bytes 0-1/1000", "If-Range: @ETAG@\r\n"},
    };
    Apache apache(mirror_config());
    std::map<std::string, std::string> data = {{"live/r.ts", object_bytes(1000, 21)},
                                               {"live/r.hls", object_bytes(64, 22)},
                                               {"live/long.hls", object_bytes(kLong, 23)},
                                               {"live/r0.ts", ""}};
    for (const auto &d : data)
        apache.write_file(d.first, d.second);
    ASSERT_TRUE(apache.start());

    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.range) + " " + c.file + " " + c.extra);
        std::string extra = c.extra;
        if (extra.find("@ETAG@") != std::string::npos)
            extra.replace(extra.find("@ETAG@"), 6,
                          orv::http_get(apache.port(), "/" + std::string(c.file)).header("ETag"));
        Response res = orv::http_get(apache.port(), "/" + std::string(c.file),
                                     "Range: " + std::string(c.range) + "\r\n" + extra);
        ASSERT_TRUE(res.ok);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.header("Content-Range"), c.content_range);
        if (c.status == 416) {
            EXPECT_FALSE(res.has_header("Transfer-Encoding"));
            continue;
        }
        EXPECT_EQ(res.header("Accept-Ranges"), "bytes");
        const std::string &bytes = data[c.file];
        const std::string part = bytes.substr(c.first, c.last - c.first + 1);
        if (c.status == 206) {
            EXPECT_FALSE(res.has_header("Transfer-Encoding"));
            EXPECT_EQ(res.header("Content-Length"), std::to_string(part.size()));
            EXPECT_TRUE(same(res.raw_body, part));
        } else {
            EXPECT_EQ(res.header_count("Transfer-Encoding"), 1u);
            EXPECT_FALSE(res.has_header("Content-Length"));
            EXPECT_TRUE(same(res.raw_body, framed(part)));
        }
        EXPECT_FALSE(res.closed);
    }

    // The connection goes on after each part, as a player reuses it.
    Conn conn(apache.port());
    for (const char *range : {"bytes=0-99", "bytes=5-512009", "bytes=-10"}) {
        SCOPED_TRACE(range);
        const std::string file = std::string(range) == "bytes=5-512009" ? "live/long.hls" : "live/r.ts";
        ASSERT_TRUE(conn.send(get_request("/" + file, "HTTP/1.1", "Range: " + std::string(range) + "\r\n")));
        Response res = conn.read_response(10000);
        EXPECT_EQ(res.status, 206);
        EXPECT_FALSE(res.closed);
        EXPECT_EQ(res.header("Content-Length"), std::to_string(res.raw_body.size()));
    }
    ASSERT_TRUE(conn.send(get_request("/live/r.ts")));
    EXPECT_TRUE(same(conn.read_response(10000).body, data["live/r.ts"]));
}

// Without chunked coding, HTTP/1.0 and HTTP/2 clients get the range's bytes
// as they are.
TEST(Delivery, RangeOnHttp10AndHttp2)
{
    ApacheConfig config = mirror_config();
    config.modules = {"http2"};
    config.global += "Protocols h2c http/1.1\n";
    Apache apache(config);
    const std::string data = object_bytes(kBlock + 10, 24);
    apache.write_file("live/p.ts", data);
    ASSERT_TRUE(apache.start());

    struct Case {
        const char *range;
        int status;
        size_t first;
        size_t length;
        std::string content_range;
    };
    const std::string size = std::to_string(data.size());
    const Case cases[] = {
        {"bytes=100-199", 206, 100, 100, "bytes 100-199/" + size},
        {"bytes=-20", 206, data.size() - 20, 20,
         "bytes " + std::to_string(data.size() - 20) + "-" + std::to_string(data.size() - 1) +
             "/" + size},
        {"bytes=3-", 206, 3, data.size() - 3, "bytes 3-" + std::to_string(data.size() - 1) + "/" + size},
        {"bytes=600000-", 416, 0, 0, "bytes */" + size},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        Response res = orv::http_raw(apache.port(), get_request("/live/p.ts", "HTTP/1.0",
                                                        "Range: " + std::string(c.range) + "\r\n"),
                                     false, 20000);
        ASSERT_TRUE(res.ok);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.header("Content-Range"), c.content_range);
        EXPECT_FALSE(res.has_header("Transfer-Encoding"));
        if (c.status == 206) {
            EXPECT_TRUE(same(res.raw_body, data.substr(c.first, c.length)));
        }

        const std::string body = apache.dir() + "/h2-body";
        const std::string head = apache.dir() + "/h2-head";
        std::remove(body.c_str());
        const std::string command = "curl -sS --max-time 30 --http2-prior-knowledge -o " + body +
                                    " -D " + head + " -H 'Range: " + c.range +
                                    "' -w '%{http_code} %{http_version}' http://127.0.0.1:" +
                                    std::to_string(apache.port()) + "/live/p.ts 2>&1";
        FILE *p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        while (fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        pclose(p);
        EXPECT_EQ(out, std::to_string(c.status) + " 2");
        std::string fields = slurp(head);
        for (auto &ch : fields)
            ch = static_cast<char>(tolower(ch));
        std::string want = "content-range: " + c.content_range + "\r\n";
        for (auto &ch : want)
            ch = static_cast<char>(tolower(ch));
        EXPECT_NE(fields.find(want), std::string::npos) << fields;
        if (c.status == 206) {
            EXPECT_TRUE(same(slurp(body), data.substr(c.first, c.length)));
        }
    }
}

// With mod_deflate on for the playlist and segment types a framed body still
// goes out as it is: compressed framing is no body a client can decode.
TEST(Delivery, CompressionLeavesTheFramingAlone)
{
    ApacheConfig config = mirror_config();
    config.modules = {"filter", "deflate"};
    config.global += "AddOutputFilterByType DEFLATE application/x-mpegURL video/MP2T\n";
    Apache apache(config);
    const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nseg_000.ts\n";
    const std::string segment = object_bytes(kBlock + 1, 31);
    apache.write_file("live/c.m3u8", playlist);
    apache.write_file("live/c.ts", segment);
    ASSERT_TRUE(apache.start());

    // The filter is live for the module's types: an unframed HTTP/1.0 body is
    // compressed.
    Response plain = orv::http_raw(apache.port(),
                                   get_request("/live/c.ts", "HTTP/1.0", "Accept-Encoding: gzip\r\n"));
    ASSERT_EQ(plain.header("Content-Encoding"), "gzip");
    ASSERT_EQ(plain.raw_body.rfind("\x1f\x8b", 0), 0u);

    struct Case {
        const char *file;
        const char *type;
        const std::string *data;
        const char *accept;
    };
    const Case cases[] = {
        {"/live/c.m3u8", "application/x-mpegURL", &playlist, "gzip"},
        {"/live/c.ts", "video/MP2T", &segment, "gzip"},
        {"/live/c.ts", "video/MP2T", &segment, "gzip, deflate, br"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.accept);
        Response res = orv::http_get(apache.port(), c.file,
                                     std::string("Accept-Encoding: ") + c.accept);
        expect_framed(res, *c.data);
        EXPECT_EQ(res.header("Content-Type"), c.type);
    }
}

// HTTP/2 carries no chunked coding: curl must save exactly the file.
TEST(Delivery, Http2GetsThePlainFile)
{
    struct Case {
        const char *file;
        size_t size;
    };
    const Case cases[] = {
        {"live/h0.hls", 0},         {"live/h1.ts", 10},         {"live/h2.hls", kBlock + 1},
        {"live/h3.ts", kMiB},       {"live/h4.hls", kSeveralMB},
    };
    ApacheConfig config = mirror_config();
    config.modules = {"http2"};
    config.global += "Protocols h2c http/1.1\n";
    Apache apache(config);
    std::map<std::string, std::string> data;
    for (const auto &c : cases) {
        data[c.file] = object_bytes(c.size, static_cast<unsigned>(c.size) + 41);
        apache.write_file(c.file, data[c.file]);
    }
    ASSERT_TRUE(apache.start());

    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string body = apache.dir() + "/h2-body";
        const std::string head = apache.dir() + "/h2-head";
        std::remove(body.c_str());
        const std::string command = "curl -sS --max-time 30 --http2-prior-knowledge -o " + body +
                                    " -D " + head + " -w '%{http_code} %{http_version}' " +
                                    "http://127.0.0.1:" + std::to_string(apache.port()) + "/" +
                                    c.file + " 2>&1";
        FILE *p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        while (fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        int status = pclose(p);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
        EXPECT_EQ(out, "200 2");
        EXPECT_TRUE(same(slurp(body), data[c.file]));
        std::string fields = slurp(head);
        for (auto &ch : fields)
            ch = static_cast<char>(tolower(ch));
        EXPECT_EQ(fields.find("transfer-encoding"), std::string::npos) << fields;
        if (std::string(c.file).find(".ts") != std::string::npos) {
            EXPECT_NE(fields.find("content-type: video/mp2t"), std::string::npos) << fields;
        }
    }
}

// A viewer that reads at its own pace on a keep-alive connection leaves the
// server the rest of each 2 MiB body to finish after the handler returned.
// Every descriptor a request opened is closed once its body is done, as with
// Apache's static handler in the same server: after tens of such answers
// and their connections' end, the children hold what they held before.
TEST_P(DeliveryOnMpm, SlowViewersLeaveNoDescriptors)
{
    struct Case {
        const char *name;
        const char *path;  // @ is the round's number
        const char *range; // "" for none
        int clients;       // on one object at once: the first one fills a miss
        int status;
        size_t size;
    };
    const Case cases[] = {
        {"static handler", "/static/seg.ts", "", 3, 200, 2 * kMiB},
        {"hit", "/live/seg.ts", "", 3, 200, 2 * kMiB},
        {"range of a hit", "/live/seg.ts", "bytes=0-1999999", 3, 206, 2000000},
        {"fill with three followers", "/live/fill@.ts", "", 4, 200, 2 * kMiB},
        {"range fill", "/live/part@.ts", "bytes=1000-", 1, 206, 2 * kMiB - 1000},
    };
    constexpr int kRounds = 5;
    const std::string mpm = GetParam();
    const size_t children = mpm == "prefork" ? 6 : 1;
    // A child keeps one change-notice instance for all its followers, from
    // its first follower on; the rest is the odd connection still closing.
    const size_t slack = 2 + children;
    const std::string object = object_bytes(2 * kMiB, 61);

    Origin origin(orv::paced(object, 8, 200));
    orv::EdgeSetup setup;
    setup.mpm = mpm;
    setup.timeout = 10;
    // A fixed set of children, none started or stopped meanwhile.
    setup.directives = mpm == "prefork" ? "StartServers 6\nMinSpareServers 6\nMaxSpareServers 6\n"
                                          "ServerLimit 6\nMaxRequestWorkers 6\n"
                                        : "StartServers 1\nServerLimit 1\nThreadsPerChild 25\n"
                                          "MaxRequestWorkers 25\n";
    setup.directives += "EnableSendfile On\nSendBufferSize 65536\n";
    Apache apache(orv::edge_config(setup));
    apache.set_origin_port(origin.port());
    apache.write_file("live/seg.ts", object);
    apache.write_file("static/seg.ts", object);
    ASSERT_TRUE(apache.start());

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = apache.child_descriptors();
        for (int round = 0; round < kRounds; round++) {
            std::string path = c.path;
            if (path.find('@') != std::string::npos)
                path.replace(path.find('@'), 1, std::to_string(round));
            const std::string extra = *c.range ? "Range: " + std::string(c.range) + "\r\n" : "";
            const size_t asked = origin.request_count();
            std::vector<std::unique_ptr<Conn>> conns;
            for (int i = 0; i < c.clients; i++) {
                conns.push_back(std::make_unique<Conn>(apache.port(), 4096));
                ASSERT_TRUE(conns.back()->send(get_request(path, "HTTP/1.1", extra)));
                if (i == 0 && path != c.path) {
                    ASSERT_TRUE(origin.wait_requests(asked + 1, 5000));
                }
            }
            // Each answer read whole, then a hit on the same connection.
            for (auto &conn : conns) {
                Response res = conn->read_response(30000);
                ASSERT_EQ(res.status, c.status);
                ASSERT_EQ(res.body.size(), c.size);
                ASSERT_FALSE(res.closed);
            }
            const std::string hit = c.path[1] == 's' ? "/static/seg.ts" : "/live/seg.ts";
            for (auto &conn : conns) {
                ASSERT_TRUE(conn->send(get_request(hit)));
            }
            for (auto &conn : conns) {
                Response res = conn->read_response(30000);
                ASSERT_EQ(res.status, 200);
                ASSERT_EQ(res.body.size(), 2 * kMiB);
            }
        }
        // The connections' own descriptors go with them once the server has
        // seen them close.
        size_t now = apache.child_descriptors();
        for (int look = 0; look < 100 && now > before + slack; look++) {
            usleep(100000);
            now = apache.child_descriptors();
        }
        EXPECT_LE(now, before + slack) << "held before: " << before;
    }
}

}  // namespace
