// The roles of extensions through the real server: which extensions the
// module serves, whether an object is refreshed by age, and its type.
#include "harness.h"
#include "expect.h"

#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orv::ApacheConfig;
using orv::Edge;
using orv::Origin;
using orv::Response;
using orv::with_traces;
using orv::expect::object_bytes;
using orv::expect::same;
using orv::expect::whole;

// ---------------------------------------------------------------------------

// Extensions listed by orvanePlaylists and orvaneSegments take their role:
// a segment is fetched once and then served from the mirror, a playlist is
// reused while fresh and refreshed by age. A listed extension's type is the
// server's MIME configuration's, else the module's own for m3u8 and ts;
// without the directives the module keeps its own two whatever mod_mime says.
TEST(Fill, ListedExtensionsTakeTheirRoleAndTheirType)
{
    const std::string recommended = "orvanePlaylists m3u8\n"
                                    "orvaneSegments ts mp4 m4s m4a m4v aac ac3 ec3 vtt webvtt\n";
    const std::string mime = "TypesConfig /etc/mime.types\n";
    struct Row {
        const char *name;
        std::string directives;
        bool mod_mime;
        std::string url;
        bool playlist;
        std::string type; // "" when the response has none
    } rows[] = {
        {"m4s by /etc/mime.types", recommended + mime, true, "/live/seg_1.m4s", false,
         "video/iso.segment"},
        {"init.mp4 by /etc/mime.types", recommended + mime, true, "/live/init.mp4", false,
         "video/mp4"},
        {"upper-case name, listed in lower case", recommended + mime, true, "/live/SUB_1.VTT",
         false, "text/vtt"},
        {"extension listed in upper case", "orvaneSegments TS M4S\n" + mime, true,
         "/live/seg_2.m4s", false, "video/iso.segment"},
        {"type by AddType", recommended + "TypesConfig /dev/null\nAddType audio/eac3 .ec3\n", true,
         "/live/a.ec3", false, "audio/eac3"},
        {"no type known, none sent", recommended + "TypesConfig /dev/null\n", true,
         "/live/sub.webvtt", false, ""},
        {"listed ts without mod_mime: the module's own", recommended, false, "/live/seg_3.ts",
         false, "video/MP2T"},
        {"listed ts by AddType", recommended + "TypesConfig /dev/null\nAddType video/mp2t .ts\n",
         true, "/live/seg_4.ts", false, "video/mp2t"},
        {"listed m3u8 by /etc/mime.types", recommended + mime, true, "/live/a.m3u8", true,
         "application/vnd.apple.mpegurl"},
        {"another playlist extension, module's own type for m3u8 only",
         "orvanePlaylists m3u8 m3u\n", false, "/live/list.m3u", true, ""},
        {"playlist extension moved out of the segments", "orvaneSegments m4s\norvanePlaylists ts\n",
         false, "/live/odd.ts", true, "video/MP2T"},
        {"defaults: ts keeps its own type beside mod_mime", mime, true, "/live/seg_5.ts", false,
         "video/MP2T"},
        {"defaults: m3u8 keeps its own type beside mod_mime", mime, true, "/live/b.m3u8", true,
         "application/x-mpegURL"},
    };
    const std::string body = object_bytes(1000, 7);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ApacheConfig config = orv::edge_config(with_traces("orvaneTtl 3600\n" + row.directives));
        if (row.mod_mime)
            config.modules = {"mime"};
        Edge e(config);
        ASSERT_TRUE(e.up);
        e.origin.set_default(Origin::Reply(Origin::ok_with_length(body)));
        const std::string rel = row.url.substr(1);

        for (int round = 0; round < 2; round++) {
            Response res = orv::http_get(e.apache.port(), row.url);
            EXPECT_TRUE(whole(res, body)) << "round " << round;
            EXPECT_EQ(res.header("Content-Type"), row.type) << "round " << round;
            EXPECT_EQ(res.has_header("Content-Type"), !row.type.empty());
        }
        EXPECT_EQ(e.origin.request_count(), 1u) << "the second request went to the origin";
        EXPECT_TRUE(same(e.apache.read_file(rel), body));

        // Aged past the TTL, a playlist is fetched again and a segment is not.
        e.apache.set_mtime(rel, time(nullptr) - 7200);
        EXPECT_TRUE(whole(orv::http_get(e.apache.port(), row.url), body));
        EXPECT_EQ(e.origin.request_count(), row.playlist ? 2u : 1u);
    }
}

// Without the directives only m3u8 and ts are the module's; the last
// occurrence of a list replaces the earlier one.
TEST(Fill, UnlistedExtensionsAreRefused)
{
    struct Row {
        const char *name;
        std::string directives;
        std::string url;
    } rows[] = {
        {"defaults: m4s", "", "/live/seg_1.m4s"},
        {"defaults: vtt", "", "/live/sub.vtt"},
        {"defaults: key", "", "/live/k.key"},
        {"recommended set: key", "orvaneSegments ts mp4 m4s m4a m4v aac ac3 ec3 vtt webvtt\n",
         "/live/k.key"},
        {"last occurrence wins", "orvaneSegments ts mp4\norvaneSegments ts m4s\n",
         "/live/init.mp4"},
        {"ts not listed any more", "orvaneSegments m4s\n", "/live/seg_1.ts"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e(with_traces(row.directives));
        ASSERT_TRUE(e.up);
        e.origin.set_default(Origin::Reply(Origin::ok_with_length("object")));
        Response res = e.get(row.url);
        EXPECT_EQ(res.status, 404);
        const std::string extension = row.url.substr(row.url.find('.') + 1);
        EXPECT_EQ(e.lines("incorrect type " + extension), 1u);
        EXPECT_EQ(e.origin.request_count(), 0u);
    }
}

// The extension is the text after the last dot of the request's own file
// name: dots in the document root, in rendition folders and in the stem are
// no part of it, as for any web server.
TEST(Fill, DottedNamesTakeTheExtensionOfTheirOwnName)
{
    enum Answer { OBJECT, PAGE, DOCUMENT, REFUSED };
    struct Row {
        const char *name;
        std::string directives;
        std::string root;   // the document root and orvanePath below the test's folder, "" its own
        std::string folder; // made in the mirror, below the root
        std::string url;
        Answer answer;
        std::string refused; // the extension the line names
    } rows[] = {
        {"folder with a dot", "", "", "live/live.hd", "/live/live.hd/seg.ts", OBJECT, ""},
        {"rendition folder of versions", "", "", "live/v1.2", "/live/v1.2/index.m3u8", OBJECT, ""},
        {"stem with a dot", "", "", "", "/live/seg.12.ts", OBJECT, ""},
        {"packagers' parts", "orvaneSegments ts mp4\n", "", "live/v1.2",
         "/live/v1.2/filePart273.0.mp4", OBJECT, ""},
        {"own extension in upper case, dotted folder", "", "", "live/live.hd",
         "/live/live.hd/SEG.1.TS", OBJECT, ""},
        {"document root with a dot", "", "edge.example", "live", "/live/seg_12.ts", OBJECT, ""},
        {".info in a dotted folder", "", "", "live/live.hd", "/live/live.hd/a.info", PAGE, ""},
        {".hls in a dotted folder", "", "", "live/v1.2", "/live/v1.2/page.hls", DOCUMENT, ""},
        {"unknown own extension", "", "", "live/live.hd", "/live/live.hd/seg.ts.bak", REFUSED,
         "bak"},
        {"unlisted own extension, listed one before it", "", "", "", "/live/seg.ts.mp4", REFUSED,
         "mp4"},
        {"a folder's extension is not the name's", "", "", "live/a.ts", "/live/a.ts/notes.txt",
         REFUSED, "txt"},
        {"no dot in the name, dots above it", "", "", "live/v1.2", "/live/v1.2/README", REFUSED,
         ""},
    };
    const std::string body = object_bytes(1000, 9);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e(orv::edge_config(with_traces(row.directives)));
        ASSERT_TRUE(e.up);
        std::string rel = row.url.substr(1);
        const std::string root = row.root.empty() ? "" : "../" + row.root + "/";
        if (!row.folder.empty())
            e.apache.make_dir(root + row.folder);
        if (!row.root.empty()) {
            // The server wants its document root there before it reads it.
            ApacheConfig config = orv::edge_config(
                with_traces(row.directives + "orvanePath @DIR@/" + row.root + "\n"));
            config.raw_tail = "DocumentRoot \"@DIR@/" + row.root + "\"\n";
            ASSERT_TRUE(e.apache.graceful(config));
            rel = root + rel;
        }
        e.apache.write_file("live/v1.2/page.hls", "document\n");
        e.origin.set_default(Origin::Reply(Origin::ok_with_length(body)));

        Response res = e.get(row.url);
        switch (row.answer) {
        case OBJECT:
            EXPECT_TRUE(whole(res, body));
            EXPECT_TRUE(same(e.apache.read_file(rel), body));
            EXPECT_EQ(e.origin.request_count(), 1u);
            for (const std::string &asked : e.origin.requests())
                EXPECT_EQ(asked.compare(0, row.url.size() + 5, "GET " + row.url + " "), 0) << asked;
            break;
        case PAGE:
            EXPECT_EQ(res.status, 200);
            EXPECT_NE(res.body.find("<title>ORVANE Configuration</title>"), std::string::npos);
            break;
        case DOCUMENT:
            EXPECT_TRUE(whole(res, "document\n"));
            break;
        case REFUSED:
            EXPECT_EQ(res.status, 404);
            EXPECT_EQ(e.lines("incorrect type " + row.refused), 1u);
            break;
        }
        if (row.answer != OBJECT) {
            EXPECT_EQ(e.origin.request_count(), 0u);
        }
    }
}

} // namespace
