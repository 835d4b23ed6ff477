// Origins over TLS (the scripted origin behind a TLS front with the test's
// certificates) and the backup origin a failed fill's folder moves to.
#include "harness.h"
#include "expect.h"
#include "tls.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orv::Edge;
using orv::Origin;
using orv::Response;
using orv::TlsCert;
using orv::TlsFront;
using orv::expect::cut_short;
using orv::expect::object_bytes;
using orv::expect::same;
using orv::expect::whole;

// The edge's TLS towards the front, which trusts the test's CA unless the
// directives say otherwise (they come last, so they win).
orv::EdgeSetup tls_setup(const TlsFront &front, const std::string &mpm,
                         const std::string &directives = "")
{
    orv::EdgeSetup setup;
    setup.mpm = mpm;
    setup.directives = "orvaneHost localhost\norvanePort " + std::to_string(front.port()) +
                       "\norvaneOriginTls On\norvaneOriginCA " + orv::tls_files().ca + "\n" +
                       directives;
    return setup;
}

class TlsOrigin : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        if (!orv::tls_files().why.empty())
            GTEST_SKIP() << orv::tls_files().why;
    }
};

// Bodies over TLS byte for byte, and bodies that end early: with
// close_notify (the origin closed) and without (the stream was cut).
TEST_P(TlsOrigin, BodiesArriveWholeOrCut)
{
    const std::string body = object_bytes(1200000, 7);
    const std::string full = Origin::ok_with_length(body);
    struct Row {
        const char *name;
        Origin::Reply reply;
        bool whole;
        std::string cause; // the failure line's text, when not whole
    } rows[] = {
        {"content-length", Origin::Reply(full), true, ""},
        {"chunked", Origin::Reply(Origin::ok_chunked({body.substr(0, 700000), body.substr(700000)})),
         true, ""},
        {"closed halfway with close_notify",
         Origin::Reply().send(full.substr(0, full.size() - 600000)).close(), false,
         "body cut after 600000 of 1200000 bytes"},
        {"cut halfway without close_notify",
         Origin::Reply().send(full.substr(0, full.size() - 600000)).pause(300).reset(), false,
         "body cut after 600000 of 1200000 bytes; TLS read failed: unexpected eof while reading"},
    };
    TlsFront front;
    Edge e(tls_setup(front, GetParam()));
    ASSERT_TRUE(e.up);
    front.set_backend(e.origin.port());
    int n = 0;
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string rel = "live/t" + std::to_string(n++) + ".ts";
        e.origin.queue(row.reply);
        Response res = e.get("/" + rel);
        if (row.whole) {
            EXPECT_TRUE(whole(res, body));
            EXPECT_TRUE(same(e.apache.read_file(rel), body));
        } else {
            EXPECT_TRUE(cut_short(res, body.substr(0, 600000)));
            EXPECT_TRUE(e.absent(rel));
            EXPECT_EQ(e.lines_from("localhost /" + rel + " ORV01002: fetch from localhost:" +
                                   std::to_string(front.port()) + ": " + row.cause),
                      1u);
        }
    }
    // The origin saw plain HTTP/1.1 with the name it is known by.
    ASSERT_FALSE(e.origin.requests().empty());
    EXPECT_NE(e.origin.requests()[0].find("Host: localhost:" + std::to_string(front.port()) + "\r\n"),
              std::string::npos);
}

// Every way TLS can fail before the answer: a failed fill with its cause,
// nothing mirrored, the origin never asked, well within orvaneTimeout.
TEST_P(TlsOrigin, CertificatesThatDoNotVerifyFailTheFill)
{
    struct Row {
        const char *name;
        TlsCert cert;
        bool plain;             // the edge talks TLS to the plain origin itself
        std::string directives; // after the TLS ones
        int status;
        std::string cause;
    } rows[] = {
        {"unknown CA", TlsCert::Unknown, false, "", 404,
         "unreachable; certificate verify failed: unable to get local issuer certificate"},
        {"another name", TlsCert::Other, false, "", 404,
         "unreachable; certificate verify failed: hostname mismatch"},
        {"expired", TlsCert::Expired, false, "orvaneErrors Gateway\n", 502,
         "unreachable; certificate verify failed: certificate has expired"},
        // The system's store does not hold the test's CA.
        {"the system's store by default", TlsCert::Good, false, "", 404,
         "unreachable; certificate verify failed: unable to get local issuer certificate"},
        {"a plain origin", TlsCert::Good, true, "orvaneErrors Gateway\n", 502,
         "unreachable; TLS handshake failed: wrong version number"},
        // The bound covers the handshake.
        {"an origin silent in the handshake", TlsCert::Good, true,
         "orvaneTimeout 1\norvaneErrors Gateway\n", 504, "silent for 1 s (orvaneTimeout)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TlsFront front(row.cert);
        std::string directives = row.directives;
        orv::EdgeSetup setup = tls_setup(front, GetParam(), directives);
        if (std::string(row.name) == "the system's store by default")
            setup.directives = "orvaneHost localhost\norvanePort " + std::to_string(front.port()) +
                               "\norvaneOriginTls On\n";
        if (row.plain)
            setup.directives += "orvanePort @ORIGIN_PORT@\n";
        Edge e(setup);
        ASSERT_TRUE(e.up);
        front.set_backend(e.origin.port());
        const bool silent = row.status == 504;
        e.origin.set_default(silent      ? Origin::Reply().no_read().hang()
                             : row.plain ? Origin::Reply(Origin::ok_with_length("plain")).no_read()
                                         : Origin::Reply(Origin::ok_with_length("segment")));
        const long long start = orv::now_ms();
        Response res = e.get("/live/v.ts");
        EXPECT_LT(orv::now_ms() - start, 4000) << "orvaneTimeout is 5 s";
        EXPECT_EQ(res.status, row.status);
        EXPECT_TRUE(e.absent("live/v.ts"));
        const std::string port = row.plain ? std::to_string(e.origin.port()) : std::to_string(front.port());
        EXPECT_EQ(e.lines_from("localhost /live/v.ts ORV01002: fetch from localhost:" + port + ": " +
                               row.cause),
                  1u)
            << e.apache.error_log();
        if (!row.plain) {
            EXPECT_EQ(e.origin.request_count(), 0u);
        }
    }
}

// Without orvanePort, TLS goes to port 443.
TEST(TlsPort, WithoutOrvanePortTlsGoesTo443)
{
    orv::EdgeSetup setup;
    setup.origin = false;
    setup.directives = "orvaneHost localhost\norvaneOriginTls On\norvaneRetries 1\n";
    Edge e(setup);
    ASSERT_TRUE(e.up);
    EXPECT_EQ(e.get("/live/v.ts").status, 404);
    EXPECT_EQ(e.lines_from("localhost /live/v.ts ORV01002: fetch from localhost:443: "), 1u)
        << e.apache.error_log();
}

// orvaneOriginVerify Off takes the certificate nobody vouches for, and says
// so once the server starts.
TEST_P(TlsOrigin, VerificationOffTakesAnyCertificateWithAWarning)
{
    TlsFront front(TlsCert::Unknown);
    Edge e(tls_setup(front, GetParam(), "orvaneOriginVerify Off\n"));
    ASSERT_TRUE(e.up);
    front.set_backend(e.origin.port());
    e.origin.set_default(Origin::Reply(Origin::ok_with_length("segment")));
    EXPECT_TRUE(whole(e.get("/live/v.ts"), "segment"));
    EXPECT_TRUE(e.apache.wait_log("orvaneOriginVerify Off: origin certificates are not checked"));
}

// A herd over TLS makes one origin request; the fills of one child resume
// its TLS session instead of a full handshake each.
TEST_P(TlsOrigin, HerdMakesOneRequestAndFillsResumeTheSession)
{
    TlsFront front;
    Edge e(tls_setup(front, GetParam()));
    ASSERT_TRUE(e.up);
    front.set_backend(e.origin.port());
    const std::string body = object_bytes(300000, 9);
    e.origin.set_default(orv::paced(body, 10, 500));
    for (const Response &res : orv::herd(e.apache.port(), "/live/herd.ts", 30))
        EXPECT_TRUE(whole(res, body));
    EXPECT_EQ(e.origin.request_count(), 1u);

    // One connection, so one child: four fills, one after the other.
    e.origin.set_default(Origin::Reply(Origin::ok_with_length("seg")));
    orv::Conn c(e.apache.port());
    const size_t before = front.handshakes();
    const size_t resumed = front.resumed();
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(c.send(orv::get_request("/live/r" + std::to_string(i) + ".ts")));
        EXPECT_TRUE(whole(c.read_response(), "seg"));
    }
    EXPECT_EQ(front.handshakes() - before, 4u);
    EXPECT_GE(front.resumed() - resumed, 3u) << "fills after the first resume the session";
}

INSTANTIATE_TEST_SUITE_P(Mpm, TlsOrigin, ::testing::Values("event", "prefork"));

// ---------------------------------------------------------------------------

// The status page, for the fetches per origin.
const std::string status_location =
    "<Location \"/orvane-status\">\n    SetHandler orvane-status\n</Location>\n";

std::map<std::string, std::string> counters(const Edge &e)
{
    return orv::auto_page(orv::http_get(e.apache.port(), "/orvane-status?auto").body);
}

class Backup : public ::testing::TestWithParam<const char *> {};

// Each failure before the first body byte goes once to the backup, whose
// answer the player gets; what the origin said is not a failure of it (a
// 404) or came too late (a cut body) stays the fill's answer.
TEST_P(Backup, FailuresBeforeTheBodyAreTriedOnTheBackup)
{
    const int refusing = Origin::unused_port();
    struct Row {
        const char *name;
        std::string directives; // the primary
        Origin::Reply primary;
        bool to_backup;
        std::string cause;
    } rows[] = {
        {"refused", "orvaneRetries 1\norvanePort " + std::to_string(refusing) + "\n",
         Origin::Reply(), true, "refused every connection (1 attempt)"},
        {"unreachable", "orvaneHost nonexistent.invalid\n", Origin::Reply(), true, "unreachable"},
        {"silent", "orvaneTimeout 1\n", Origin::Reply().hang(), true, "silent for 1 s"},
        {"5xx", "", Origin::Reply("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"), true,
         "answered status 503"},
        {"404 stays", "", Origin::Reply("HTTP/1.1 404 Gone\r\nContent-Length: 0\r\n\r\n"), false,
         "answered status 404"},
        {"cut body stays", "",
         Origin::Reply().send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc").close(), false,
         "body cut after 3 of 10 bytes"},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        Origin backup(Origin::Reply(Origin::ok_with_length("from the backup")));
        orv::EdgeSetup setup;
        setup.mpm = GetParam();
        setup.directives =
            row.directives + "orvaneFolders On\norvaneBackup 127.0.0.1 " + std::to_string(backup.port()) + "\n";
        orv::ApacheConfig config = orv::edge_config(setup);
        config.raw_tail += status_location;
        Edge e(config);
        ASSERT_TRUE(e.up);
        e.origin.set_default(row.primary);
        Response res = e.get("/live/a/1.ts");
        const std::string host =
            row.directives.find("nonexistent") != std::string::npos ? "nonexistent.invalid" : "127.0.0.1";
        if (row.to_backup) {
            EXPECT_TRUE(whole(res, "from the backup"));
            EXPECT_EQ(e.apache.read_file("live/a/1.ts"), "from the backup");
            EXPECT_EQ(backup.request_count(), 1u);
            auto c = counters(e);
            EXPECT_EQ(c["PrimaryFetches"], "1");
            EXPECT_EQ(c["BackupFetches"], "1");
        } else {
            if (row.cause.rfind("body cut", 0) == 0)
                EXPECT_TRUE(cut_short(res, "abc"));
            else
                EXPECT_EQ(res.status, 404);
            EXPECT_TRUE(e.absent("live/a/1.ts"));
            EXPECT_EQ(backup.request_count(), 0u);
        }
        // The primary's failure has its line, as every failed fetch.
        EXPECT_EQ(e.lines_from(host + " /live/a/1.ts ORV01002: fetch from " + host), 1u)
            << e.apache.error_log();
        EXPECT_EQ(e.lines_from(host + " /live/a/1.ts ORV01002: fetch from " + host + ":" +
                               std::to_string(row.directives.find("orvanePort") != std::string::npos
                                                  ? refusing
                                                  : e.origin.port()) +
                               ": " + row.cause),
                  1u);
    }
}

// After a failure the folder stays on the backup (its other objects too),
// other folders stay on the primary, and after orvaneFailback the primary
// is asked again.
TEST_P(Backup, FolderStaysOnTheBackupThenFailsBack)
{
    Origin backup(Origin::Reply(Origin::ok_with_length("backup")));
    orv::EdgeSetup setup;
    setup.mpm = GetParam();
    setup.directives = "orvaneBackup 127.0.0.1 " + std::to_string(backup.port()) +
                       "\norvaneFailback 2\norvaneFolders On\n";
    Edge e(setup);
    ASSERT_TRUE(e.up);
    e.origin.queue(Origin::Reply("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"));
    e.origin.queue(Origin::Reply(Origin::ok_with_length("primary")));

    EXPECT_TRUE(whole(e.get("/live/a/1.ts"), "backup"));
    // On separate connections, so other children of prefork ask too.
    for (int i = 2; i < 6; i++)
        EXPECT_TRUE(whole(e.get("/live/a/" + std::to_string(i) + ".ts"), "backup"));
    EXPECT_TRUE(whole(e.get("/live/b/1.ts"), "primary"));
    EXPECT_EQ(backup.request_count(), 5u);
    EXPECT_EQ(e.origin.request_count(), 2u);

    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_TRUE(whole(e.get("/live/a/9.ts"), "primary"));
    EXPECT_EQ(backup.request_count(), 5u);
}

// TLS settings hold for the backup too: a backup over TLS with its own
// session.
TEST_P(Backup, BackupSpeaksTlsAsThePrimary)
{
    if (!orv::tls_files().why.empty())
        GTEST_SKIP() << orv::tls_files().why;
    TlsFront front;
    Origin behind(Origin::Reply(Origin::ok_with_length("backup over tls")));
    front.set_backend(behind.port());
    orv::EdgeSetup setup;
    setup.mpm = GetParam();
    setup.directives = "orvaneRetries 1\norvanePort " + std::to_string(Origin::unused_port()) +
                       "\norvaneOriginTls On\norvaneOriginCA " + orv::tls_files().ca +
                       "\norvaneBackup localhost " + std::to_string(front.port()) + "\n";
    Edge e(setup);
    ASSERT_TRUE(e.up);
    EXPECT_TRUE(whole(e.get("/live/1.ts"), "backup over tls"));
    EXPECT_EQ(front.handshakes(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Mpm, Backup, ::testing::Values("event", "prefork"));

// Values the new directives cannot take stop the server at start-up.
TEST(TlsDirectives, RefuseWhatTheyCannotRead)
{
    struct Row {
        std::string line, message;
    } rows[] = {
        {"orvaneOriginCA /nonexistent/ca.pem",
         "orvaneOriginCA takes a file the server can read, not /nonexistent/ca.pem"},
        {"orvaneOriginTls maybe", "orvaneOriginTls must be On or Off"},
        {"orvaneBackup origin2 0", "orvaneBackup takes a port from 1 to 65535, not 0"},
        {"orvaneBackup origin2 http", "orvaneBackup takes a port from 1 to 65535, not http"},
        {"orvaneFailback -1", "orvaneFailback takes a number of seconds, not -1"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        orv::EdgeSetup setup;
        setup.directives = row.line + "\n";
        std::string output;
        EXPECT_NE(orv::Apache::check_config(orv::edge_config(setup), &output), 0);
        EXPECT_NE(output.find(row.message), std::string::npos) << output;
    }
}

}  // namespace
