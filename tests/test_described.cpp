// Behaviour kept because the system's description states it, word for word
// or number for number, rather than because a player or an origin depends
// on it: the trace lines at each debug level, the help texts the server
// shows for a refused directive, and numbers read as atoi reads them and
// shown unsigned on the configuration page.
#include "harness.h"
#include "expect.h"
#include "page.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orv::Apache;
using orv::ApacheConfig;
using orv::Edge;
using orv::Origin;
using orv::Response;
using orv::with_traces;
using orv::expect::expect_framed;
using orv::expect::object_bytes;
using orv::expect::whole;
using orv::page::enabled;
using orv::page::expect_page;
using orv::page::Page;

// Keeps the log's own order and drops the server's other lines, so a test can compare the whole
// result with an expected list. rfind with position 0 can match only at the start of the line: one
// that mentions the tag further along is left out.
std::vector<std::string> orvane_lines(const Apache &apache)
{
    std::vector<std::string> out;
    for (const auto &line : apache.log_lines())
        if (line.rfind("[orvane:", 0) == 0)
            out.push_back(line);
    return out;
}

// --- Traces ---------------------------------------------------------------

// The traces of one delivery at each debug level, in order. A request for a
// missing file afterwards marks the end: "cannot open" is always written,
// with its cause, the client and the request after it on the same line.
TEST(Described, TracesOfADeliveryAtEachDebugLevel)
{
    struct Case {
        int debug;
        bool level1;
        bool level2;
    };
    const Case cases[] = {{0, false, false}, {1, true, false}, {-1, true, false}, {2, true, true}};

    for (const auto &c : cases) {
        SCOPED_TRACE("orvaneDebug " + std::to_string(c.debug));
        orv::EdgeSetup setup;
        setup.directives = "orvaneTtl 3600\n";
        setup.debug = c.debug;
        setup.timeout = 0;
        setup.origin = false;
        Apache apache(orv::edge_config(setup));
        const std::string data = object_bytes(512000 + 1, 5);
        apache.write_file("live/t.hls", data);
        ASSERT_TRUE(apache.start());
        const std::string file = apache.docroot() + "/live/t.hls";
        const std::string mark =
            "[orvane:notice] cannot open " + apache.docroot() + "/live/mark.hls";

        expect_framed(orv::http_get(apache.port(), "/live/t.hls"), data);
        EXPECT_EQ(orv::http_get(apache.port(), "/live/mark.hls").status, 404);
        ASSERT_TRUE(apache.wait_log(mark));

        std::vector<std::string> want;
        if (c.level1)
            want.push_back("[orvane:notice] Cached Object " + file);
        if (c.level2) {
            for (const char *line : {
                     "Response Transfer-Encoding chunked",
                     "apr_file_read read d512000(x7d000) bytes",
                     "Response Chunk Size 7d000",
                     "apr_file_read read d1(x1) bytes",
                     "Response Chunk Size 1",
                     "apr_file_read not success",
                     "Response Chunk Size 0",
                     "Cached Object delivery completed",
                 })
                want.push_back(std::string("[orvane:notice] ") + line);
        }
        if (c.level1)
            want.push_back("[orvane:notice] Cached Object " + apache.docroot() + "/live/mark.hls");
        std::vector<std::string> lines = orvane_lines(apache);
        ASSERT_FALSE(lines.empty());
        const std::string failure = lines.back();
        lines.pop_back();
        EXPECT_EQ(lines, want);
        const std::string start = mark + " ORV01004: No such file or directory (client 127.0.0.1:";
        const std::string end = ", GET /live/mark.hls HTTP/1.1)";
        EXPECT_EQ(failure.rfind(start, 0), 0u) << failure;
        EXPECT_EQ(failure.size() > end.size() ? failure.substr(failure.size() - end.size()) : "",
                  end);
    }
}

TEST(Described, TracesAtDebug2ForALengthBody)
{
    Edge e(with_traces("orvaneDebug 2\n"));
    ASSERT_TRUE(e.up);
    // The length matches the 11 bytes of "hello world". The Server field is there to show that a
    // field which plays no part in the framing is traced as well.
    e.origin.set_default(Origin::Reply(
        "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nServer: scripted\r\n\r\nhello world"));

    Response res = e.get("/live/t.ts");
    // Stops the test if the transfer itself went wrong, since the traces below are those of a
    // complete one.
    ASSERT_TRUE(whole(res, "hello world"));

    // Each writer's lines keep their own order.
    Edge::Traces traces = e.traces();
    // The origin's fields are expected in the order it sent them, name and value parted by a space
    // and without the colon. The line starting with "Response" comes after them and the completion
    // line is last. The double spaces after "host" and "for" belong to the text.
    EXPECT_EQ(traces.relay, (std::vector<std::string>{
                                "Connecting to host  127.0.0.1",
                                "Sending Request for  /live/t.ts",
                                "Origin Server HTTP Response HTTP/1.1 200 OK",
                                "Content-Length 11",
                                "Server scripted",
                                "Response Content-Length 11",
                                "content_length transfer completed",
                            }));
    // The expected chunk lines are worked out from the response the client received, so the test
    // does not fix how the body is divided into chunks.
    EXPECT_EQ(traces.chunks, Edge::chunk_lines(res));
}

TEST(Described, TracesAtDebug2ForAChunkedBody)
{
    Edge e("orvaneDebug 2\n");
    ASSERT_TRUE(e.up);
    // The origin sends the body in two chunks, while the client is only required to end up with
    // the joined text.
    e.origin.set_default(Origin::Reply(Origin::ok_chunked({"hello ", "world"})));

    Response res = e.get("/live/c.ts");
    ASSERT_TRUE(orv::expect::whole_to_the_bare_end(res, "hello world"));

    // Each writer's lines keep their own order.
    Edge::Traces traces = e.traces();
    // Compared with the length body, no Content-Length line may appear and the completion line
    // names the chunked transfer.
    EXPECT_EQ(traces.relay, (std::vector<std::string>{
                                "Connecting to host  127.0.0.1",
                                "Sending Request for  /live/c.ts",
                                "Origin Server HTTP Response HTTP/1.1 200 OK",
                                "Transfer-Encoding chunked",
                                "Response Transfer-Encoding chunked",
                                "chunked transfer completed",
                            }));
    EXPECT_EQ(traces.chunks, Edge::chunk_lines(res));
}

// --- Directives and the configuration page ---------------------------------

TEST(Described, DirectiveNumbersAreReadAsAtoiReadsThem)
{
    struct Case {
        const char *arg;
        const char *shown; // unsigned 32-bit, as the page prints it
        const char *read;  // what the start-up warning says it is read as; null: no warning
    } cases[] = {
        {"8080abc", "8080", "8080"},
        {"abc", "0", "0"},
        {"-1", "4294967295", nullptr},
        {"\"  12\"", "12", nullptr},
        {"+7", "7", nullptr},
        {"007", "7", nullptr},
        {"0x10", "0", "0"},
        {"-2147483648", "2147483648", nullptr},
        {"2147483647", "2147483647", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        std::string arg = c.arg;
        Apache a(enabled("orvanePort " + arg + "\norvaneTtl " + arg + "\norvaneRetry " + arg +
                         "\norvaneRetries " + arg + "\n"));
        a.make_dir("live");
        ASSERT_TRUE(a.start());
        Page page;
        page.path = a.docroot();
        page.port = page.ttl = page.retry = page.retries = c.shown;
        expect_page(orv::http_get(a.port(), "/live/a.info"), page);
        // One warning for each directive whose value says something else,
        // written once as the server starts.
        const std::string log = a.error_log();
        for (const char *name : {"orvanePort", "orvaneTtl", "orvaneRetry", "orvaneRetries"}) {
            const std::string warning = std::string("ORV01008: ") + name + " \"" + arg +
                                        "\" is read as " + (c.read ? c.read : "") +
                                        ", as atoi reads it\n";
            const size_t at = log.find(warning);
            if (c.read == nullptr) {
                EXPECT_EQ(std::string::npos, at) << log;
                continue;
            }
            ASSERT_NE(std::string::npos, at) << log;
            EXPECT_EQ(std::string::npos, log.find(warning, at + 1)) << log;
        }
        EXPECT_EQ(c.read == nullptr, log.find("ORV01008") == std::string::npos) << log;
    }
}

TEST(Described, ConfigTestRefusesMisplacedOrArgumentlessDirectivesWithTheirHelpTexts)
{
    struct Case {
        std::string global;
        std::string location_extra;
        std::string error; // a whole line of apache2 -t's output
    } cases[] = {
        {"<Location \"/x\">\norvaneName a\n</Location>\n", "",
         "orvaneName not allowed in <Location> context"},
        {"", "orvaneEnabled On", "orvaneEnabled not allowed in <Location> context"},
        {"<LocationMatch \"x\">\norvanePort 1\n</LocationMatch>\n", "",
         "orvanePort not allowed in <LocationMatch> context"},
        {"<Directory \"@DOCROOT@\">\norvaneTtl 5\n</Directory>\n", "",
         "orvaneTtl not allowed in <Directory> context"},
        {"<Files \"x\">\norvaneHost h\n</Files>\n", "",
         "orvaneHost not allowed in <Files> context"},
        {"orvaneName a b\n", "", "orvaneName takes one argument, The Origin Server Host"},
        {"orvaneEnabled\n", "",
         "orvaneEnabled takes one argument, Enable or disable Orvane Module"},
        {"orvaneDebug\n", "", "orvaneDebug takes one argument, The Origen Server Retry Sleep "},
        {"orvaneHost\n", "", "orvaneHost takes one argument, The Origin Server Host"},
        {"orvanePath\n", "", "orvanePath takes one argument, The Origin Server Host"},
        {"orvanePath \"\"\n", "", "orvanePath takes one argument, The Origin Server Host"},
        {"orvaneName\n", "", "orvaneName takes one argument, The Origin Server Host"},
        {"orvaneUser\n", "", "orvaneUser takes one argument, The Origin Server Host"},
        {"orvaneAuth\n", "", "orvaneAuth takes one argument, The Origin Server Host"},
        {"orvanePass\n", "", "orvanePass takes one argument, The Origin Server Host"},
        {"orvaneAgent\n", "", "orvaneAgent takes one argument, The ORVANE Agent Name"},
        {"orvanePort\n", "", "orvanePort takes one argument, The Origin Server Port"},
        {"orvaneTtl\n", "", "orvaneTtl takes one argument, The Origin Server Port"},
        {"orvaneRetry\n", "", "orvaneRetry takes one argument, The Origen Server Retry Sleep "},
        {"orvaneRetries\n", "", "orvaneRetries takes one argument, The Origin Server Retry Count"},
        {"<Location \"/x\">\norvaneSegments ts\n</Location>\n", "",
         "orvaneSegments not allowed in <Location> context"},
        {"orvaneSegments\n", "", "orvaneSegments takes one or more extensions, like m4s"},
        {"orvaneFolders maybe\n", "", "orvaneFolders must be On or Off"},
        {"", "orvaneFolders On", "orvaneFolders not allowed in <Location> context"},
        {"orvanePlaylists \"\"\n", "", "orvanePlaylists takes one or more extensions, like m4s"},
        {"orvaneSegments ts .m4s\n", "",
         "orvaneSegments: \".m4s\" is no extension; give it without the dot, like m4s"},
        {"orvaneSegments seg.m4s\n", "",
         "orvaneSegments: \"seg.m4s\" is no extension; give it without the dot, like m4s"},
        {"orvanePlaylists hd/m3u8\n", "",
         "orvanePlaylists: \"hd/m3u8\" is no extension; give it without the dot, like m4s"},
        {"orvaneSegments ts HLS\n", "",
         "orvaneSegments: HLS keeps its own role and cannot be listed"},
        {"orvanePlaylists m3u8 info\n", "",
         "orvanePlaylists: info keeps its own role and cannot be listed"},
        {"orvaneSegments ts M3U8\n", "", "orvaneSegments: M3U8 is listed by orvanePlaylists"},
        {"orvaneSegments ts vtt\norvanePlaylists m3u8 vtt\n", "",
         "orvanePlaylists: vtt is listed by orvaneSegments"},
        {"orvaneMaxAge 1h\n", "", "orvaneMaxAge takes a number of seconds, not 1h"},
        {"orvaneMaxAge 99999999999\n", "",
         "orvaneMaxAge takes a number of seconds, not 99999999999"},
        {"orvaneStale -1\n", "", "orvaneStale takes a number of seconds, not -1"},
        {"orvaneStale 5s\n", "", "orvaneStale takes a number of seconds, not 5s"},
        {"orvaneHold 1m\n", "", "orvaneHold takes a number of seconds, not 1m"},
        {"orvaneTtlMs 0.5\n", "", "orvaneTtlMs takes a number of milliseconds, not 0.5"},
        {"orvaneTtlMs -1\n", "", "orvaneTtlMs takes a number of milliseconds, not -1"},
        {"orvaneFreshness maybe\n", "", "orvaneFreshness must be On or Off"},
        {"", "orvaneCacheStatus On", "orvaneCacheStatus not allowed in <Location> context"},
        {"orvanePrefetchNext yes\n", "", "orvanePrefetchNext must be On or Off"},
        {"orvaneCmsd 1\n", "", "orvaneCmsd must be On or Off"},
        {"", "orvaneCmsd On", "orvaneCmsd not allowed in <Location> context"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        ApacheConfig config;
        config.global = c.global;
        config.location_extra = c.location_extra;
        std::string out;
        EXPECT_EQ(1, Apache::check_config(config, &out)) << out;
        std::vector<std::string> lines;
        for (size_t at = 0, nl; at < out.size(); at = nl + 1) {
            nl = out.find('\n', at);
            if (nl == std::string::npos)
                nl = out.size();
            lines.push_back(out.substr(at, nl - at));
        }
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.error), lines.end()) << out;
    }

    // orvaneTimeout is refused the same way; its help text is its own.
    std::string out;
    ApacheConfig timeout;
    timeout.global = "orvaneTimeout\n";
    EXPECT_EQ(1, Apache::check_config(timeout, &out));
    EXPECT_NE(std::string::npos, out.find("orvaneTimeout takes one argument")) << out;

    // Server level includes virtual hosts.
    ApacheConfig vhost;
    vhost.raw_tail =
        "<VirtualHost 127.0.0.1:1>\n    orvaneEnabled On\n    orvaneTimeout 3\n</VirtualHost>\n";
    EXPECT_EQ(0, Apache::check_config(vhost, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Syntax OK")) << out;
}

TEST(Described, PageShowsConfiguredValuesWithNumbersUnsignedAndThePasswordMasked)
{
    // The values differ from one another, so a page that showed one setting in the place of
    // another would not match. The agent is quoted because it contains a space and must arrive as
    // one argument.
    Apache a(enabled("orvaneHost origin.example\n"
                     "orvanePort -1\n"
                     "orvaneTtl 7\n"
                     "orvaneName Edge-1\n"
                     "orvaneUser alice\n"
                     "orvanePass s3cret\n"
                     "orvaneAuth basic\n"
                     "orvaneAgent \"edge agent/2\"\n"
                     "orvaneRetry 250000\n"
                     "orvaneRetries -5\n"
                     "orvaneDebug 2\n"
                     "orvaneTimeout 9\n"
                     "orvanePlaylists m3u8 m3u\n"
                     "orvaneSegments ts m4s mp4\n"));
    a.make_dir("live");
    ASSERT_TRUE(a.start());
    Page page;
    page.host = "origin.example";
    // The configured -1 as an unsigned 32-bit number, 4294967296 - 1; the retries further down
    // follow the same rule, with -5 shown as 4294967291.
    page.port = "4294967295";
    page.ttl = "7";
    page.path = a.docroot();
    page.name = "Edge-1";
    page.user = "alice";
    page.auth = "basic";
    page.agent = "edge agent/2";
    page.retry = "250000";
    page.retries = "4294967291";
    Response res = orv::http_get(a.port(), "/live/a.info");
    expect_page(res, page);
    // Searches the whole body, so the password may not turn up anywhere on the page, not just in
    // its own field.
    EXPECT_EQ(std::string::npos, res.body.find("s3cret"));
}

} // namespace
