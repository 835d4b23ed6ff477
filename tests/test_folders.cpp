// Fills into folders the mirror lacks (orvaneFolders): which folders are
// made, with what owner and mode, where none may be made, and fills whose
// names meet.
#include "harness.h"
#include "expect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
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

class FillOnMpm : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Mpm, FillOnMpm, ::testing::Values("event", "prefork"),
                         [](const auto &info) { return info.param; });

// With orvaneFolders On a request into folders the mirror lacks is filled
// by its real name, and the folders appear once the origin has sent the
// object, with the owner and mode of the folder above them. The fill file
// waits in the deepest folder there is, named for the rest of the path:
// however deep or long that rest, the object fills.
TEST_P(FillOnMpm, MissingFoldersAreMadeAfterTheOriginAnswered)
{
    ApacheConfig config = orv::edge_config(with_traces("orvaneFolders On\n"
                                                       "orvaneSegments ts mp4 m4s\n"
                                                       "TypesConfig /etc/mime.types\n",
                                                       GetParam()));
    config.modules = {"mime"};
    Edge e(config);
    ASSERT_TRUE(e.up);
    const std::string docroot = e.apache.docroot();
    ASSERT_EQ(chmod((docroot + "/live").c_str(), 0775), 0);
    struct stat live;
    ASSERT_EQ(stat((docroot + "/live").c_str(), &live), 0);
    const std::string body = object_bytes(600000, 12);
    e.origin.set_default(Origin::Reply(Origin::ok_with_length(body)));
    std::string deep;
    std::vector<std::string> deep_folders;
    for (int i = 0; i < 60; i++) {
        deep += "d" + std::to_string(i) + "/";
        deep_folders.push_back("live/" + deep.substr(0, deep.size() - 1));
    }
    const std::string wide(150, 'w');

    struct Row {
        const char *name;
        std::string url;
        std::vector<std::string> folders; // made by the fill, outermost first
        std::string type;
    } rows[] = {
        {"a playlist one folder down", "/live/v0/index.m3u8", {"live/v0"}, "application/x-mpegURL"},
        {"a segment three folders down",
         "/live/a/b/c/seg_1.m4s",
         {"live/a", "live/a/b", "live/a/b/c"},
         "video/iso.segment"},
        {"in a folder made before", "/live/a/b/init.mp4", {}, "video/mp4"},
        {"sixty folders down", "/live/" + deep + "seg_1.m4s", deep_folders, "video/iso.segment"},
        {"two folders of 150 bytes",
         "/live/" + wide + "/" + wide + "/seg_1.m4s",
         {"live/" + wide, "live/" + wide + "/" + wide},
         "video/iso.segment"},
        {"a name of 255 bytes", "/live/" + std::string(251, 'n') + ".m4s", {}, "video/iso.segment"},
        {"a name of 255 bytes in a new folder",
         "/live/n/" + std::string(251, 'n') + ".m4s",
         {"live/n"},
         "video/iso.segment"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const size_t asked = e.origin.request_count() + 1;
        Response res = orv::http_get(e.apache.port(), row.url);
        EXPECT_TRUE(whole(res, body));
        EXPECT_EQ(res.header("Content-Type"), row.type);
        std::vector<std::string> got = e.origin.requests();
        EXPECT_EQ(got.size(), asked);
        if (got.size() == asked) {
            EXPECT_EQ(got.back().rfind("GET " + row.url + " HTTP/1.1\r\n", 0), 0u) << got.back();
        }
        EXPECT_TRUE(same(e.apache.read_file(row.url.substr(1)), body));
        for (const auto &folder : row.folders) {
            struct stat st;
            if (lstat((docroot + "/" + folder).c_str(), &st) != 0) {
                ADD_FAILURE() << "no folder " << folder;
                break;
            }
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
            EXPECT_EQ(st.st_mode & 07777, live.st_mode & 07777) << folder;
            EXPECT_EQ(st.st_uid, live.st_uid) << folder;
            EXPECT_EQ(st.st_gid, live.st_gid) << folder;
        }
        // The next request is served from the mirror.
        EXPECT_TRUE(whole(orv::http_get(e.apache.port(), row.url), body));
        EXPECT_EQ(e.origin.request_count(), asked);
    }
    // The fill files of the fills are gone.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(docroot))
        EXPECT_EQ(entry.path().string().find(".orvane-fill"), std::string::npos) << entry.path();
}

// Folders are made for a 200 only, below orvanePath only, and never through
// a symbolic link; without orvaneFolders none are made at all.
TEST(Fill, NoFolderIsMadeWhereItMustNotBe)
{
    const std::string outside = ::testing::TempDir() + "orvane-outside-" + std::to_string(getpid());
    struct Row {
        const char *name;
        std::string directives;
        std::string url;
        Origin::Reply reply;
        std::string line;   // how the module's line begins, @DOCROOT@ replaced
        std::string absent; // what must not exist afterwards, below the document root
        size_t asked;
        int status = 404;
    } rows[] = {
        {"the origin answers 404", "orvaneFolders On\n", "/live/gone/a.ts",
         Origin::Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
         "127.0.0.1 /live/gone/a.ts ORV01002: ", "live/gone", 1},
        {"the origin is cut short", "orvaneFolders On\n", "/live/cut/a.ts",
         Origin::Reply().send(Origin::ok_head("100") + "part").close(),
         "127.0.0.1 /live/cut/a.ts ORV01002: ", "live/cut", 1, 200},
        {"a link to a folder outside in the way", "orvaneFolders On\n", "/live/link/v0/a.ts",
         Origin::Reply(Origin::ok_with_length("segment")),
         "cannot create @DOCROOT@/live/link/v0/a.ts ORV01003: ", "live/link/v0", 0},
        {"above orvanePath", "orvaneFolders On\norvanePath @DOCROOT@/live/in\n",
         "/live/inside/a.ts", Origin::Reply(Origin::ok_with_length("segment")),
         "cannot create @DOCROOT@/live/inside/a.ts ORV01003: ", "live/inside", 0},
        // The server refuses such a name itself in a folder that exists.
        {"a name longer than a folder takes", "orvaneFolders On\n",
         "/live/long/" + std::string(253, 'n') + ".ts",
         Origin::Reply(Origin::ok_with_length("segment")),
         "cannot create @DOCROOT@/live/long/" + std::string(253, 'n') + ".ts ORV01003: ",
         "live/long", 0},
        {"no name after the folder", "orvaneFolders On\n", "/live/v3/README",
         Origin::Reply(Origin::ok_with_length("segment")),
         "incorrect type @DOCROOT@/live/v3/README", "live/v3", 0},
        {"orvaneFolders Off", "orvaneFolders Off\n", "/live/v4/a.ts",
         Origin::Reply(Origin::ok_with_length("segment")), "incorrect type ", "live/v4", 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e(with_traces(row.directives));
        ASSERT_TRUE(e.up);
        e.apache.make_dir("live/in");
        const std::string docroot = e.apache.docroot();
        std::filesystem::remove_all(outside);
        std::filesystem::create_directories(outside);
        // Writable by the server's user: only the module keeps it empty.
        std::filesystem::permissions(outside, std::filesystem::perms::all);
        ASSERT_EQ(symlink(outside.c_str(), (docroot + "/live/link").c_str()), 0);
        e.origin.set_default(row.reply);

        Response res = e.get(row.url);
        EXPECT_EQ(res.status, row.status);
        EXPECT_FALSE(res.final_chunk);
        std::string line = row.line;
        if (line.find("@DOCROOT@") != std::string::npos)
            line.replace(line.find("@DOCROOT@"), 9, docroot);
        EXPECT_EQ(e.lines_from(line), 1u) << line;
        EXPECT_EQ(e.origin.request_count(), row.asked);
        struct stat st;
        EXPECT_NE(lstat((docroot + "/" + row.absent).c_str(), &st), 0) << row.absent;
        EXPECT_TRUE(std::filesystem::is_empty(outside)) << "made outside the mirror";
        for (const auto &entry : std::filesystem::recursive_directory_iterator(docroot))
            EXPECT_EQ(entry.path().string().find(".orvane-fill"), std::string::npos)
                << entry.path();
    }
    std::filesystem::remove_all(outside);
}

// Players ask for several objects of a new folder at once: each is filled
// once or more, whole, and the folder is made once.
TEST(Fill, ConcurrentFillsIntoOneNewFolder)
{
    Edge e(with_traces("orvaneFolders On\n"));
    ASSERT_TRUE(e.up);
    const std::string body = object_bytes(200000, 13);
    e.origin.set_default(Origin::Reply()
                             .send(Origin::ok_with_length(body).substr(0, 1000))
                             .pause(100)
                             .send(Origin::ok_with_length(body).substr(1000)));
    constexpr int kObjects = 4;
    constexpr int kClients = 12;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string folder = "/live/r" + std::to_string(round) + "/";
        std::vector<Response> got(kClients);
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; i++)
            clients.emplace_back([&, i] {
                got[i] = e.get(folder + "seg_" + std::to_string(i % kObjects) + ".ts", "", 10000);
            });
        for (auto &client : clients)
            client.join();
        for (int i = 0; i < kClients; i++)
            EXPECT_TRUE(whole(got[i], body)) << "client " << i;
        for (int i = 0; i < kObjects; i++)
            EXPECT_TRUE(same(
                e.apache.read_file(folder.substr(1) + "seg_" + std::to_string(i) + ".ts"), body));
    }
}

// The fill file of an object in a missing folder is named for the rest of
// its path, and a file in the folder there is may have that very text as its
// name ("t/seg.ts" with t missing, and "t%2Fseg.ts"). While one fills, the
// other is asked: each gets a fill of its own, the origin's bytes for its own
// target, and its own place in the mirror.
TEST_P(FillOnMpm, FolderPathAndTheNameThatSpellsItFillApart)
{
    struct Row {
        const char *name;
        int first; // 0: the path into the missing folder, 1: the literal name, -1: both at once
        int rounds;
    } rows[] = {
        {"the folder path first", 0, 1},
        {"the literal name first", 1, 1},
        {"both at once", -1, 4},
    };
    int folder = 0;
    uint32_t seed = 100;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Edge e(with_traces("orvaneFolders On\n", GetParam()));
        ASSERT_TRUE(e.up);
        for (int round = 0; round < row.rounds; round++) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::string t = "t" + std::to_string(folder++);
            const std::string urls[2] = {"/live/" + t + "/seg.ts", "/live/" + t + "%252Fseg.ts"};
            const std::string targets[2] = {"GET /live/" + t + "/seg.ts HTTP/1.1\r\n",
                                            "GET /live/" + t + "%252Fseg.ts HTTP/1.1\r\n"};
            const std::string mirror[2] = {"live/" + t + "/seg.ts", "live/" + t + "%2Fseg.ts"};
            // Each connection gets bytes of its own, slowly: the first fill
            // still runs when the second request comes.
            const size_t before = e.origin.request_count();
            std::string bodies[2];
            for (auto &body : bodies) {
                body = object_bytes(300000, seed++);
                const std::string bytes = Origin::ok_with_length(body);
                e.origin.queue(Origin::Reply()
                                   .send(bytes.substr(0, 1000))
                                   .pause(300)
                                   .send(bytes.substr(1000)));
            }
            Response got[2];
            std::vector<std::thread> clients;
            if (row.first >= 0) {
                clients.emplace_back([&] { got[row.first] = e.get(urls[row.first], "", 10000); });
                ASSERT_TRUE(e.origin.wait_requests(before + 1));
                clients.emplace_back(
                    [&] { got[1 - row.first] = e.get(urls[1 - row.first], "", 10000); });
            } else {
                for (int i = 0; i < 2; i++)
                    clients.emplace_back([&, i] { got[i] = e.get(urls[i], "", 10000); });
            }
            for (auto &client : clients)
                client.join();

            // Which connection asked for which object decides its bytes.
            // A round that asked less leaves a reply queued for the next.
            std::vector<std::string> asked = e.origin.requests();
            if (asked.size() != before + 2) {
                ADD_FAILURE() << asked.size() - before << " origin requests for two objects";
                break;
            }
            for (int i = 0; i < 2; i++) {
                SCOPED_TRACE(urls[i]);
                int connection = -1;
                for (int c = 0; c < 2; c++)
                    if (asked[before + c].rfind(targets[i], 0) == 0)
                        connection = c;
                ASSERT_GE(connection, 0) << "the origin was not asked for " << targets[i];
                EXPECT_TRUE(whole(got[i], bodies[connection]));
                EXPECT_TRUE(same(e.apache.read_file(mirror[i]), bodies[connection]));
            }
        }
        for (const auto &entry : std::filesystem::recursive_directory_iterator(e.apache.docroot()))
            EXPECT_EQ(entry.path().string().find(".orvane-fill"), std::string::npos)
                << entry.path();
    }
}

} // namespace
