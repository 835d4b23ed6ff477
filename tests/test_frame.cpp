// The module frame on a real apache2: which requests the handler takes, what
// it refuses and logs, how the directives read their arguments, and the
// configuration page.
#include "harness.h"
#include "page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using orv::Apache;
using orv::ApacheConfig;
using orv::Response;
using orv::page::Page;
using orv::page::enabled;
using orv::page::expect_page;

// Requests under /map/ get the rest of their path as the mapped file name,
// whatever exists on disk, so a test can hand the handler any name it likes
// (the default orvanePath /var/www/html included). /nofile/ requests get no
// file name at all.
const char *const kMapScript = R"(
function translate(r)
    if r.uri:match("^/nofile/") then return apache2.OK end
    local rest = r.uri:match("^/map(/.*)$")
    if rest then
        r.filename = rest
        return apache2.OK
    end
    return apache2.DECLINED
end
function storage(r)
    if r.uri:match("^/map/") or r.uri:match("^/nofile/") then return apache2.OK end
    return apache2.DECLINED
end
)";

// Builds a configuration in which map.lua decides the file name of requests under /map/ and
// /nofile/. The script itself is not written here: a test also has to call write_map_script().
ApacheConfig mapped(const std::string &global)
{
    ApacheConfig c;
    c.modules = {"lua"};
    // The handler has to cover the whole site, because the test URLs start with /map/ or /nofile/
    // and not with /live/.
    c.location = "/";
    // Both hooks are needed. The first sets the file name, and the second answers OK for the same
    // prefixes, so that Apache's own directory walk does not run on a name that may not exist. The
    // caller's directives follow the hooks.
    c.global = "LuaHookTranslateName @DIR@/map.lua translate\n"
               "LuaHookMapToStorage @DIR@/map.lua storage\n" +
               global;
    return c;
}

// Needs the Apache object first, since the script goes into that object's directory, where the
// hooks look for it as @DIR@/map.lua. The tests call it before start().
void write_map_script(const Apache &a)
{
    // The stream is a temporary, so the file is flushed and closed by the end of this statement.
    std::ofstream(a.dir() + "/map.lua") << kMapScript;
}

// The module's own log lines written since the last take().
class ModuleLog {
public:
    // Starts at the present end of the log, so lines written during start-up or a restart before
    // this point are not reported. The Apache object must outlive this one, which keeps a
    // reference to it.
    explicit ModuleLog(const Apache &a) : a_(a), seen_(a.log_lines().size()) {}
    std::vector<std::string> take()
    {
        // The whole log is read again on each call, and seen_ is the index of the first line not
        // yet looked at.
        std::vector<std::string> lines = a_.log_lines(), out;
        // With a start position of 0, rfind matches at the beginning of the line only, so a line
        // that mentions the prefix further in is left out.
        for (size_t i = seen_; i < lines.size(); ++i)
            if (lines[i].rfind("[orvane:", 0) == 0)
                out.push_back(lines[i]);
        // Moves past the lines that were filtered out as well, so the next take() starts with what
        // is written after this call.
        seen_ = lines.size();
        return out;
    }

private:
    const Apache &a_;
    size_t seen_;
};

// The expected result of take() when exactly one notice was logged. Comparing whole vectors makes
// an extra line fail a test just as a missing one does.
std::vector<std::string> line(const std::string &text)
{
    return {"[orvane:notice] " + text};
}

// The expected result of take() when the module logged nothing. It has a concrete type, so it can
// stand in a table row and in EXPECT_EQ.
std::vector<std::string> none()
{
    return {};
}

class OnEachMpm : public ::testing::TestWithParam<const char *> {
protected:
    // Works on its own copy, so whatever mpm the caller's configuration had is replaced without
    // touching the original.
    ApacheConfig on_mpm(ApacheConfig c) const
    {
        c.mpm = GetParam();
        return c;
    }
};

// No name generator is given, so the instances end in /0 for event and /1 for prefork.
INSTANTIATE_TEST_SUITE_P(Mpm, OnEachMpm, ::testing::Values("event", "prefork"));

// --- Dispatch -------------------------------------------------------------

TEST_P(OnEachMpm, DisabledModuleDeclinesEveryRequestAndApacheServesIt)
{
    // The declined lines are traces: a server that serves other paths beside
    // the edge would write one for each of its requests.
    for (const char *global : {"", "orvaneEnabled off\norvanePath @DOCROOT@\n",
                               "orvaneEnabled off\norvaneDebug 1\n"}) {
        SCOPED_TRACE(*global ? global : "no directive at all");
        // Looks for the directive's name and not its value, which is enough here because the one
        // row that has orvaneDebug sets it to 1.
        const auto declined = strstr(global, "orvaneDebug") ? line("orvane declined not enabled")
                                                           : none();
        ApacheConfig c;
        c.global = global;
        Apache a(on_mpm(c));
        a.write_file("live/a.info", "static info file\n");
        // Two files, one under /live/ and one outside it, show that Apache's own answer comes
        // through in both places.
        a.write_file("hello.txt", "hello\n");
        ASSERT_TRUE(a.start());
        ModuleLog log(a);

        Response inside = orv::http_get(a.port(), "/live/a.info");
        EXPECT_EQ(200, inside.status);
        EXPECT_EQ("static info file\n", inside.body);
        EXPECT_EQ(declined, log.take());

        Response outside = orv::http_get(a.port(), "/hello.txt");
        EXPECT_EQ(200, outside.status);
        EXPECT_EQ("hello\n", outside.body);
        // With the module on, this same path is declined for its handler (see the next test). Here
        // the line says "not enabled", so the switch is checked before the handler name.
        EXPECT_EQ(declined, log.take());

        // The 404 is Apache's own: the module declines a missing segment too, rather than trying
        // to fill it.
        EXPECT_EQ(404, orv::http_get(a.port(), "/live/gone.ts").status);
        EXPECT_EQ(declined, log.take());
    }
}

TEST(Dispatch, OtherHandlerNamesAreDeclinedAndApacheServesThem)
{
    // With the traces on, which tell the declined requests.
    ApacheConfig config = enabled("orvaneDebug 1\n");
    // Sets a handler name that the module does not answer to on a folder holding an .info file, a
    // name that would get the configuration page under the module's own handler.
    config.raw_tail = "<Location \"/other\">\n    SetHandler orvane\n</Location>\n";
    Apache a(config);
    a.write_file("hello.txt", "hello\n");
    a.write_file("other/a.info", "other info file\n");
    ASSERT_TRUE(a.start());
    ModuleLog log(a);

    struct Case {
        const char *path;
        const char *body;
    } cases[] = {
        {"/hello.txt", "hello\n"},                // no handler set: the default one
        {"/other/a.info", "other info file\n"},  // a different handler name
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Response res = orv::http_get(a.port(), c.path);
        EXPECT_EQ(200, res.status);
        EXPECT_EQ(c.body, res.body);
        // Both cases give the same line, since the trace does not name the handler it found.
        EXPECT_EQ(line("orvane declined incorrect handler"), log.take());
    }
}

TEST(Dispatch, MethodIsComparedIgnoringCase)
{
    Apache a(enabled());
    a.make_dir("live");
    ASSERT_TRUE(a.start());
    ModuleLog log(a);
    Page page;
    // A Page starts out with the default values, so a test that uses the document root as
    // orvanePath has to put it in here.
    page.path = a.docroot();

    // GETS is refused, so the whole method name is compared and not just its first letters. A
    // refused method is logged in the spelling the client sent.
    struct Case {
        const char *method;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {"GET", 200, none()},
        {"get", 200, none()},
        {"gEt", 200, none()},
        {"HEAD", 200, none()},
        {"hEaD", 200, none()},
        {"POST", 405, line("incorrect method POST")},
        {"OPTIONS", 204, none()}, // a preflight's answer (test_answer.cpp)
        {"oPtIoNs", 204, none()},
        {"PURGE", 405, line("incorrect method PURGE")},
        {"GETS", 405, line("incorrect method GETS")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        std::string method = c.method;
        // A HEAD answer has no body even when its headers give a length, so the client has to be
        // told not to wait for one.
        const bool head = strcasecmp(c.method, "HEAD") == 0;
        Response res = orv::http_raw(a.port(),
                                     method + " /live/a.info HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                              "Content-Length: 0\r\n\r\n",
                                     head);
        ASSERT_TRUE(res.ok);
        EXPECT_EQ(c.status, res.status);
        if (c.status == 200) {
            EXPECT_EQ(head ? "" : page.html(), res.body);
        }
        EXPECT_EQ(c.lines, log.take());
    }
}

TEST(Dispatch, PathPrefixIsComparedByCharacters)
{
    // orvanePath stays at its default, /var/www/html, which is 13 characters long. The names below
    // need not exist, because map.lua hands them to the handler as they are.
    Apache a(mapped("orvaneEnabled On\n"));
    write_map_script(a);
    ASSERT_TRUE(a.start());
    ModuleLog log(a);

    // The first 13 characters decide, with case kept: /var/www/html2/a.info passes, while
    // /var/www/htm has only 12 and fails. The bare prefix passes this check and is then refused
    // with 404, since it has no dot and so no type.
    struct Case {
        const char *name;  // the mapped file name
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {"/var/www/html/live/a.info", 200, none()},
        {"/var/www/html2/a.info", 200, none()},  // no component boundary needed
        {"/var/www/html.info", 200, none()},
        {"/srv/media/a.ts", 405, line("incorrect path /srv/media/a.ts")},
        {"/var/www/htm", 405, line("incorrect path /var/www/htm")},  // shorter than the prefix
        {"/var/www/HTML/a.info", 405, line("incorrect path /var/www/HTML/a.info")},
        {"/var/www/html", 404, line("incorrect type ")},  // exactly the prefix
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The mapped name starts with a slash, so /map/srv/media/a.ts reaches the handler as
        // /srv/media/a.ts.
        Response res = orv::http_get(a.port(), std::string("/map") + c.name);
        ASSERT_TRUE(res.ok);
        EXPECT_EQ(c.status, res.status);
        if (c.status == 200) {
            EXPECT_EQ(Page().html(), res.body);
        }
        EXPECT_EQ(c.lines, log.take());
    }
}

// The extension is the text after the last dot of the name itself: dots in
// the folders or the stem are no part of it.
TEST(Dispatch, ExtensionIsTheTextAfterTheLastDotOfTheName)
{
    Apache a(mapped("orvaneEnabled On\n"));
    write_map_script(a);
    ASSERT_TRUE(a.start());
    ModuleLog log(a);

    struct Case {
        const char *name;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {"/var/www/html/index.info", 200, none()},
        {"/var/www/html/live/INDEX.INFO", 200, none()},
        {"/var/www/html/a.Info", 200, none()},
        {"/var/www/html/seg.1.info", 200, none()},
        {"/var/www/html/live.hd/index.info", 200, none()},
        {"/var/www/html/v1.2/a.b.INFO", 200, none()},
        {"/var/www/html/a.info.bak", 404, line("incorrect type bak")},
        {"/var/www/html/a.info/index.txt", 404, line("incorrect type txt")},
        {"/var/www/html/a.txt", 404, line("incorrect type txt")},
        {"/var/www/html/README", 404, line("incorrect type ")},
        {"/var/www/html/live.hd/README", 404, line("incorrect type ")},
        {"/var/www/html/x.", 404, line("incorrect type ")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Response res = orv::http_get(a.port(), std::string("/map") + c.name);
        ASSERT_TRUE(res.ok);
        EXPECT_EQ(c.status, res.status);
        if (c.status == 200) {
            EXPECT_EQ(Page().html(), res.body);
        }
        EXPECT_EQ(c.lines, log.take());
    }
}

TEST(Dispatch, ConfiguredPathKeepsItsTrailingSlashAndItsDot)
{
    {
        ApacheConfig c;
        c.global = "orvaneEnabled On\norvanePath @DOCROOT@/live/\n";
        c.location = "/";
        Apache slash(c);
        slash.make_dir("live");
        slash.make_dir("live2");
        ASSERT_TRUE(slash.start());
        ModuleLog log(slash);
        Page page;
        page.path = slash.docroot() + "/live/";
        expect_page(orv::http_get(slash.port(), "/live/a.info"), page);
        EXPECT_EQ(none(), log.take());
        EXPECT_EQ(405, orv::http_get(slash.port(), "/live2/a.info").status);
        EXPECT_EQ(line("incorrect path " + slash.docroot() + "/live2/a.info"), log.take());
    }
    {
        // A "." in the path itself is no part of any name's extension.
        ApacheConfig c;
        c.global = "orvaneEnabled On\norvanePath @DOCROOT@/v1.0\n";
        c.location = "/v1.0";
        Apache dot(c);
        dot.make_dir("v1.0/live");
        ASSERT_TRUE(dot.start());
        ModuleLog log(dot);
        Page page;
        page.path = dot.docroot() + "/v1.0";
        expect_page(orv::http_get(dot.port(), "/v1.0/live/a.info"), page);
        EXPECT_EQ(none(), log.take());
    }
}

TEST(Dispatch, InfoNameGetsThePageWhetherOrNotSuchAFileExists)
{
    Apache a(enabled());
    a.write_file("live/real.info", "file bytes\n");
    ASSERT_TRUE(a.start());
    ModuleLog log(a);
    Page page;
    page.path = a.docroot();
    // The file's own bytes are never sent for this name: the page takes precedence over what is on
    // disk.
    expect_page(orv::http_get(a.port(), "/live/real.info"), page);
    expect_page(orv::http_get(a.port(), "/live/none.info?q=1"), page);
    EXPECT_EQ(none(), log.take());
    // Under a missing folder Apache stops the mapped name at that folder, so
    // the handler sees no extension at all.
    EXPECT_EQ(404, orv::http_get(a.port(), "/live/nodir/x.info").status);
    // The type is empty only because the document root's path has no dot of its own; a dot there
    // would start the extension, as with v1.0 above.
    EXPECT_EQ(line("incorrect type "), log.take());
}

TEST(Dispatch, RequestWithoutMappedFileNameIsDeclined)
{
    Apache a(mapped("orvaneEnabled On\norvaneDebug 1\n"));
    write_map_script(a);
    ASSERT_TRUE(a.start());
    ModuleLog log(a);
    // The URL ends in .info, yet no page comes back: the handler goes by the mapped file name and
    // not by the URL. The 404 is Apache's, after the decline.
    Response res = orv::http_get(a.port(), "/nofile/a.info");
    ASSERT_TRUE(res.ok);
    EXPECT_EQ(404, res.status);
    EXPECT_EQ(line("orvane declined no file name"), log.take());
    // The server is still whole (a crashed child fails the test at stop()).
    expect_page(orv::http_get(a.port(), "/map/var/www/html/a.info"), Page());
}

TEST(Dispatch, HlsDocumentIsServedFromTheMirror)
{
    Apache a(enabled());
    a.write_file("live/doc.hls", "#EXTM3U\nsome document\n");
    ASSERT_TRUE(a.start());
    Response res = orv::http_get(a.port(), "/live/doc.hls");
    ASSERT_TRUE(res.ok);
    EXPECT_EQ(200, res.status);
    // The framing is checked apart from the body: an answer cut off after its last byte of data
    // would have the right body but no final chunk.
    EXPECT_TRUE(res.chunked);
    EXPECT_TRUE(res.framing_ok);
    EXPECT_TRUE(res.final_chunk);
    EXPECT_EQ("#EXTM3U\nsome document\n", res.body);
    EXPECT_EQ(404, orv::http_get(a.port(), "/live/missing.hls").status);
}

// --- Directives -----------------------------------------------------------

TEST(Directives, EnabledIsOnOnlyForOnInAnyCase)
{
    // The argument is compared as a whole. Quotes keep the blank in "On ", so that value leaves
    // the module off.
    struct Case {
        const char *arg;
        bool on;
    } cases[] = {
        {"On", true}, {"ON", true}, {"on", true}, {"off", false},
        {"yes", false}, {"1", false}, {"true", false}, {"\"On \"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        ApacheConfig config;
        // enabled() is not used here, so that the row's value is the one orvaneEnabled directive
        // in the configuration.
        config.global = std::string("orvanePath @DOCROOT@\norvaneEnabled ") + c.arg + "\n";
        Apache a(config);
        // The file makes the two outcomes differ: the page when the module is on, these bytes when
        // Apache serves the request itself.
        a.write_file("live/a.info", "static\n");
        ASSERT_TRUE(a.start());
        ModuleLog log(a);
        Response res = orv::http_get(a.port(), "/live/a.info");
        if (c.on) {
            Page page;
            page.path = a.docroot();
            expect_page(res, page);
            EXPECT_EQ(none(), log.take());
        } else {
            EXPECT_EQ("static\n", res.body);
            EXPECT_EQ(none(), log.take()); // declined quietly
        }
    }
}

TEST(Directives, LastOccurrenceWinsAlsoAcrossVirtualHosts)
{
    // The virtual host listens nowhere: requests reach the main server, which
    // still sees what the virtual host set.
    const std::string vhost = "<VirtualHost 127.0.0.1:1>\n    ServerName elsewhere\n"
                              "    orvaneName from-vhost\n    orvaneEnabled On\n</VirtualHost>\n";
    // In the last two rows orvaneEnabled stands in the virtual host alone, so getting a page at
    // all shows that the switch carries over too. In the third row the host's name is overwritten
    // by the line after it, while its switch stays on.
    struct Case {
        const char *why;
        std::string global;
        std::string tail;
        const char *name;
    } cases[] = {
        {"twice in the main server", "orvaneName one\norvaneEnabled off\norvaneName two\norvaneEnabled On\n", "",
         "two"},
        {"virtual host read last", "orvaneName main\n", vhost, "from-vhost"},
        {"main server read last", vhost + "orvaneName main\n", "", "main"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ApacheConfig config;
        config.global = "orvanePath @DOCROOT@\n" + c.global;
        // The tail is read after the global directives, which is what makes the virtual host come
        // last in the second row.
        config.raw_tail = c.tail;
        Apache a(config);
        a.make_dir("live");
        ASSERT_TRUE(a.start());
        Page page;
        page.path = a.docroot();
        page.name = c.name;
        expect_page(orv::http_get(a.port(), "/live/a.info"), page);
    }
}

TEST(Directives, PerDirectoryFileIsRefusedAtRequestTime)
{
    ApacheConfig c = enabled();
    // Allowing every override rules out AllowOverride as the cause: the directive itself is not
    // permitted in such a file.
    c.raw_tail = "<Directory \"@DOCROOT@\">\n    AllowOverride All\n</Directory>\n";
    Apache a(c);
    a.write_file("live/.htaccess", "orvaneName fromfile\n");
    // Start-up succeeds because Apache reads .htaccess files while handling a request, not when it
    // loads its configuration.
    ASSERT_TRUE(a.start());
    EXPECT_EQ(500, orv::http_get(a.port(), "/live/a.info").status);
    EXPECT_TRUE(a.wait_log("orvaneName not allowed here"));
}

// --- Configuration page ---------------------------------------------------

TEST_P(OnEachMpm, PageShowsTheDefaults)
{
    // Only the switch is set: everything else, orvanePath too, is the default.
    Apache a(on_mpm(mapped("orvaneEnabled On\n")));
    write_map_script(a);
    ASSERT_TRUE(a.start());
    Response res = orv::http_get(a.port(), "/map/var/www/html/live/index.info");
    expect_page(res, Page());
    // The page goes out with its exact length, unlike objects from the mirror, which are chunked.
    EXPECT_EQ(std::to_string(res.body.size()), res.header("Content-Length"));
}

TEST(Page, EscapesMarkupInConfiguredTexts)
{
    // Apache removes the outer quotes and turns \" into a plain quote, so the module receives
    // h"<1> as its host.
    Apache a(mapped("orvaneEnabled On\n"
                    "orvanePath \"/srv/<p>&\"\n"
                    "orvaneHost \"h\\\"<1>\"\n"
                    "orvaneName \"<b>Tom & \\\"Jerry\\\"</b>\"\n"
                    "orvaneUser <i>\n"
                    "orvaneAuth a&b\n"
                    "orvaneAgent \"<script>alert('x')</script>\"\n"));
    write_map_script(a);
    ASSERT_TRUE(a.start());
    // The ampersand, both angle brackets and the double quote are expected as entities, while the
    // single quotes in the agent text stay as they are.
    Page page;
    page.host = "h&quot;&lt;1&gt;";
    page.path = "/srv/&lt;p&gt;&amp;";
    page.name = "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt;";
    page.user = "&lt;i&gt;";
    page.auth = "a&amp;b";
    page.agent = "&lt;script&gt;alert('x')&lt;/script&gt;";
    // Apache decodes %3C and %3E before the script runs, so the mapped name is /srv/<p>&/a.info,
    // which starts with the raw orvanePath and not with its escaped form.
    expect_page(orv::http_get(a.port(), "/map/srv/%3Cp%3E&/a.info"), page);
}

TEST_P(OnEachMpm, GracefulRestartChangesAndRemovesValues)
{
    // Apache reloads the module file on a restart, which re-initialises its
    // record; preloaded, the module stays mapped and only the module's own
    // reset brings the defaults back.
    for (bool preload : {false, true}) {
        SCOPED_TRACE(preload ? "module kept mapped" : "module reloaded");
        // An empty string stands for no module directive at all, not even the switch; any other
        // text is added to an enabled configuration.
        auto config = [&](const std::string &global) {
            ApacheConfig c = on_mpm(global.empty() ? ApacheConfig() : enabled(global));
            c.preload_orvane = preload;
            return c;
        };
        Apache a(config("orvaneName first\norvanePort 1234\norvaneAgent ag1\norvaneTtl 9\norvaneHost h1\n"));
        a.write_file("live/a.info", "static\n");
        ASSERT_TRUE(a.start());
        Page page;
        page.path = a.docroot();
        page.name = "first";
        page.port = "1234";
        page.agent = "ag1";
        page.ttl = "9";
        page.host = "h1";
        expect_page(orv::http_get(a.port(), "/live/a.info"), page);

        // Changed and removed directives: removed ones are back to their defaults.
        ASSERT_TRUE(a.graceful(config("orvaneName second\norvaneRetries 3\n")));
        // A fresh Page, not a changed copy of the first: port, agent, ttl and host are expected at
        // their defaults again, so a leftover 1234 would fail here.
        Page second;
        second.path = a.docroot();
        second.name = "second";
        second.retries = "3";
        expect_page(orv::http_get(a.port(), "/live/a.info"), second);

        // Without any directive the module is off again.
        ASSERT_TRUE(a.graceful(config("")));
        // Created after the restart, so that it reports on the request below and not on the
        // restart itself.
        ModuleLog log(a);
        Response res = orv::http_get(a.port(), "/live/a.info");
        EXPECT_EQ("static\n", res.body);
        EXPECT_EQ(none(), log.take()); // declined quietly

        // Turning the module on once more checks the way back from off, and that retries, set to 3
        // two configurations earlier, is at its default.
        ASSERT_TRUE(a.graceful(config("orvaneName third\n")));
        Page third;
        third.path = a.docroot();
        third.name = "third";
        expect_page(orv::http_get(a.port(), "/live/a.info"), third);
    }
}

}  // namespace
