// Signed URLs (Require orvane-token) through a real server: each carrier
// with a valid token, what the origin and the mirror see of it, key
// rotation, the client's address, every refusal (403 no-store, nothing
// fetched, one line with its cause, counted), keys kept out of every page
// and line, a key file that cannot be read, and the provider combined with
// Require ip.
#include "harness.h"

#include <dirent.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <map>
#include <chrono>
#include <memory>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orv::ApacheConfig;
using orv::Origin;
using orv::Response;

const std::string kKey1 = "first-key-bytes-SEEKRIT-1";
const std::string kKey2 = "second-key-bytes-SEEKRIT-2";
// Longer than SHA-256's block: HMAC takes its hash as the key.
const std::string kKey3 = std::string(100, 'k') + "-third-SEEKRIT-3";
const std::string kSegment = "segment bytes\n";

std::string hmac_hex(const std::string &key, const std::string &text)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(text.data()), text.size(), mac, &length);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; i++) {
        out += hex[mac[i] >> 4];
        out += hex[mac[i] & 15];
    }
    return out;
}

long long in(long long seconds)
{
    return static_cast<long long>(time(nullptr)) + seconds;
}

// A whole token: exp=E~acl=A~kid=K[~ip=I]~hmac=H.
std::string token(const std::string &key, const std::string &kid, const std::string &acl,
                  long long exp, const std::string &ip = "")
{
    std::string text = "exp=" + std::to_string(exp) + "~acl=" + acl + "~kid=" + kid;
    if (!ip.empty())
        text += "~ip=" + ip;
    return text + "~hmac=" + hmac_hex(key, text);
}

// A path segment's token for a place whose path before it is folder: signed
// over the acl folder/*.
std::string path_token(const std::string &key, const std::string &kid, const std::string &folder,
                       long long exp, const std::string &ip = "")
{
    std::string tail = "~kid=" + kid + (ip.empty() ? "" : "~ip=" + ip);
    std::string e = "exp=" + std::to_string(exp);
    return e + tail + "~hmac=" + hmac_hex(key, e + "~acl=" + folder + "/*" + tail);
}

// The key files, in a folder of the test's own that outlives its server.
struct Keys {
    std::string dir;
    Keys()
    {
        char templ[] = "/tmp/orvane-keys-XXXXXX";
        dir = mkdtemp(templ);
        // A final newline is not part of a key.
        std::ofstream(dir + "/k1") << kKey1 << "\n";
        std::ofstream(dir + "/k2") << kKey2;
        std::ofstream(dir + "/k3") << kKey3;
    }
    ~Keys()
    {
        unlink((dir + "/k1").c_str());
        unlink((dir + "/k2").c_str());
        unlink((dir + "/k3").c_str());
        rmdir(dir.c_str());
    }
    std::string directives() const
    {
        return "orvaneTokenKey k1 " + dir + "/k1\norvaneTokenKey k2 " + dir + "/k2\n" +
               "orvaneTokenKey k3 " + dir + "/k3\n";
    }
};

const char kStatus[] = "<Location \"/orvane-status\">\n    SetHandler orvane-status\n    Require "
                       "all granted\n</Location>\n";

// The edge over the whole document root behind Require orvane-token (or the
// lines given), with the module's info lines and the status page.
ApacheConfig token_config(const Keys &keys, const std::string &mpm, const std::string &extra = "",
                          const std::string &require = "Require orvane-token")
{
    orv::EdgeSetup setup;
    setup.mpm = mpm;
    setup.directives =
        keys.directives() + "orvaneTokenCookie vt\nLogLevel notice orvane:info\n" + extra;
    ApacheConfig config = orv::edge_config(setup);
    config.location = "/";
    config.location_extra = require;
    config.raw_tail = kStatus;
    config.modules.push_back("authz_host");
    return config;
}

// The names the mirror folder holds, below it.
std::set<std::string> mirror(const orv::Apache &apache, const std::string &rel = "live")
{
    std::set<std::string> out;
    DIR *d = opendir((apache.docroot() + "/" + rel).c_str());
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            out.insert(e->d_name);
    closedir(d);
    return out;
}

size_t info_lines(const orv::Apache &apache, const std::string &text)
{
    size_t n = 0;
    for (const auto &line : apache.log_lines())
        n += line.rfind("[orvane:info] " + text, 0) == 0;
    return n;
}

class Token : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Mpms, Token, ::testing::Values("event", "prefork"));

// Each carrier with a valid token: the answer, the origin's request without
// a trace of it, and one mirror object whatever the token. Two keys, since a
// token names its own.
TEST_P(Token, EachCarrierGrantsOneObjectAndNothingReachesTheOrigin)
{
    Keys keys;
    orv::Edge edge(token_config(keys, GetParam()));
    ASSERT_TRUE(edge.up);
    edge.origin.set_default(Origin::Reply(Origin::ok_with_length(kSegment)));
    // Percent-encoded as a page's URL builder may write it.
    std::string encoded;
    for (char c : token(kKey1, "k1", "/live/*", in(90)))
        encoded += c == '=' ? "%3D" : c == '~' ? "%7E" : c == '/' ? "%2F" : std::string(1, c);
    struct Row {
        const char *carrier;
        std::string path, header;
    } rows[] = {
        {"path", "/live/" + path_token(kKey1, "k1", "/live", in(60)) + "/seg.ts", ""},
        {"path, second key", "/live/" + path_token(kKey2, "k2", "/live", in(60)) + "/seg.ts", ""},
        {"cookie", "/live/seg.ts",
         "Cookie: a=b; vt=" + token(kKey1, "k1", "/live/*", in(60)) + "; c=d\r\n"},
        {"query", "/live/seg.ts?x=1&token=" + token(kKey2, "k2", "/live/seg.ts", in(60)), ""},
        {"query, encoded", "/live/seg.ts?token=" + encoded, ""},
        {"query, a key longer than a block",
         "/live/seg.ts?token=" + token(kKey3, "k3", "/live/*", in(60)), ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.carrier);
        Response res = edge.get(row.path, row.header);
        EXPECT_EQ(res.status, 200) << res.head;
        EXPECT_EQ(res.body, kSegment);
    }
    // The first viewer's request filled the object; the others were hits.
    ASSERT_EQ(edge.origin.request_count(), 1u);
    const std::string sent = edge.origin.requests()[0];
    EXPECT_EQ(sent.rfind("GET /live/seg.ts HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_EQ(sent.find("exp="), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Cookie"), std::string::npos) << sent;
    EXPECT_EQ(mirror(edge.apache), std::set<std::string>{"seg.ts"});
    EXPECT_EQ(info_lines(edge.apache, "token refused"), 0u);
}

// A playlist asked for under a path token: its relative names resolve under
// the same token, so every segment is granted, and the mirror holds the
// origin's names.
TEST_P(Token, RelativeNamesInAPlaylistCarryThePathToken)
{
    Keys keys;
    orv::Edge edge(token_config(keys, GetParam()));
    ASSERT_TRUE(edge.up);
    const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6,\nseg1.ts\n"
                                 "#EXTINF:6,\nhi/seg2.ts\n";
    edge.origin.queue(Origin::Reply(Origin::ok_with_length(playlist)));
    edge.origin.queue(Origin::Reply(Origin::ok_with_length(kSegment)));
    edge.apache.make_dir("live/show/hi");
    const std::string base = "/live/show/" + path_token(kKey1, "k1", "/live/show", in(60)) + "/";
    Response res = edge.get(base + "index.m3u8");
    ASSERT_EQ(res.status, 200) << res.head;
    ASSERT_EQ(res.body, playlist);
    for (const char *name : {"seg1.ts", "hi/seg2.ts"}) {
        Response seg = edge.get(base + name);
        EXPECT_EQ(seg.status, 200) << name << "\n" << seg.head;
        EXPECT_EQ(seg.body, kSegment) << name;
    }
    const auto sent = edge.origin.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].rfind("GET /live/show/index.m3u8 HTTP/1.1\r\n", 0), 0u) << sent[0];
    EXPECT_EQ(sent[1].rfind("GET /live/show/seg1.ts HTTP/1.1\r\n", 0), 0u) << sent[1];
    EXPECT_EQ(sent[2].rfind("GET /live/show/hi/seg2.ts HTTP/1.1\r\n", 0), 0u) << sent[2];
    EXPECT_EQ(mirror(edge.apache, "live/show"),
              (std::set<std::string>{"hi", "index.m3u8", "seg1.ts"}));
    EXPECT_EQ(mirror(edge.apache, "live/show/hi"), std::set<std::string>{"seg2.ts"});
}

// Every refusal: 403 with no-store, nothing asked of the origin, one info
// line with its cause and the client, and the status page's count.
TEST_P(Token, EveryRefusalIsForbiddenUnstoredLoggedAndCounted)
{
    Keys keys;
    orv::Edge edge(token_config(keys, GetParam()));
    ASSERT_TRUE(edge.up);
    edge.origin.set_default(Origin::Reply(Origin::ok_with_length(kSegment)));
    const std::string good = token(kKey1, "k1", "/live/*", in(60));
    std::string changed_exp = good;
    changed_exp.replace(4, 10, std::to_string(in(3600)));
    std::string flipped = good;
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    std::string upper = good;
    upper.back() = 'A';
    auto q = [](const std::string &path, const std::string &t) { return path + "?token=" + t; };
    struct Row {
        const char *what;
        std::string path, header;
        const char *cause, *name;
    } rows[] = {
        {"none", "/live/seg.ts", "", "no token", "None"},
        {"expired past the skew", q("/live/seg.ts", token(kKey1, "k1", "/live/*", in(-31))), "",
         "expired", "Expired"},
        {"bad signature", q("/live/seg.ts", flipped), "", "bad signature", "BadSignature"},
        {"unknown key", q("/live/seg.ts", token(kKey1, "k9", "/live/*", in(60))), "", "unknown key",
         "UnknownKey"},
        {"key of another id", q("/live/seg.ts", token(kKey2, "k1", "/live/*", in(60))), "",
         "bad signature", "BadSignature"},
        {"another grant", q("/live/seg.ts", token(kKey1, "k1", "/other/*", in(60))), "",
         "outside its grant", "OutsideGrant"},
        {"not a folder boundary", q("/live2/seg.ts", good), "", "outside its grant",
         "OutsideGrant"},
        {"one exact path", q("/live/seg.ts", token(kKey1, "k1", "/live/other.ts", in(60))), "",
         "outside its grant", "OutsideGrant"},
        {"changed expiry", q("/live/seg.ts", changed_exp), "", "bad signature", "BadSignature"},
        {"another address", q("/live/seg.ts", token(kKey1, "k1", "/live/*", in(60), "10.1.2.3")),
         "", "other address", "OtherAddress"},
        {"path token moved to another folder",
         "/live/sub/" + path_token(kKey1, "k1", "/live", in(60)) + "/seg.ts", "", "bad signature",
         "BadSignature"},
        {"path token of another address",
         "/live/" + path_token(kKey1, "k1", "/live", in(60), "10.1.2.3") + "/seg.ts", "",
         "other address", "OtherAddress"},
        {"garbage", q("/live/seg.ts", "garbage"), "", "malformed", "Malformed"},
        {"garbage cookie", "/live/seg.ts", "Cookie: vt=exp=1~hmac=zz\r\n", "malformed",
         "Malformed"},
        {"uppercase hmac", q("/live/seg.ts", upper), "", "malformed", "Malformed"},
        {"huge", q("/live/seg.ts", good + std::string(5000, 'a')), "", "malformed", "Malformed"},
    };
    std::map<std::string, int> counted;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const size_t before = info_lines(edge.apache, std::string("token refused ") + row.cause);
        Response res = edge.get(row.path, row.header);
        EXPECT_EQ(res.status, 403) << res.head;
        EXPECT_EQ(res.header("Cache-Control"), "no-store") << res.head;
        EXPECT_TRUE(edge.apache.wait_log(std::string("[orvane:info] token refused ") + row.cause +
                                             " (client 127.0.0.1, ",
                                         5000, before + 1));
        counted[row.name]++;
    }
    EXPECT_EQ(info_lines(edge.apache, "token refused"), sizeof rows / sizeof rows[0]);
    EXPECT_EQ(edge.origin.request_count(), 0u);
    EXPECT_TRUE(mirror(edge.apache).empty());
    Response status = edge.get("/orvane-status?auto");
    ASSERT_EQ(status.status, 200);
    auto page = orv::auto_page(status.body);
    for (const char *name : {"None", "Malformed", "UnknownKey", "BadSignature", "Expired",
                             "OutsideGrant", "OtherAddress"})
        EXPECT_EQ(page[std::string("TokenRefused") + name], std::to_string(counted[name])) << name;
}

// A player's connection carries the same token with each request, whose
// signature is then taken as seen; every request on it is still checked
// for its own path, place, signature and time.
TEST_P(Token, EveryRequestOfOneConnectionIsChecked)
{
    Keys keys;
    orv::Edge edge(token_config(keys, GetParam(), "orvaneTokenSkew 0\n"));
    ASSERT_TRUE(edge.up);
    edge.origin.set_default(Origin::Reply(Origin::ok_with_length(kSegment)));
    const std::string good = "?token=" + token(kKey1, "k1", "/live/*", in(60));
    std::string flipped = good;
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    const std::string place = path_token(kKey1, "k1", "/live", in(60));
    const std::string brief = "?token=" + token(kKey1, "k1", "/live/*", in(2));
    struct Row {
        const char *what;
        std::string path;
        int status;
        int pause_ms = 0;
    } rows[] = {
        {"a token", "/live/seg.ts" + good, 200},
        {"the same token again", "/live/seg.ts" + good, 200},
        {"the same token outside its grant", "/other/seg.ts" + good, 403},
        {"its signature changed", "/live/seg.ts" + flipped, 403},
        {"the token once more", "/live/seg.ts" + good, 200},
        {"a path token", "/live/" + place + "/seg.ts", 200},
        {"the same path token in another folder", "/live/sub/" + place + "/seg.ts", 403},
        {"the path token once more", "/live/" + place + "/seg.ts", 200},
        {"a token about to expire", "/live/seg.ts" + brief, 200},
        {"the same token once expired", "/live/seg.ts" + brief, 403, 3500},
    };
    orv::Conn conn(edge.apache.port());
    ASSERT_TRUE(conn.connected());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.pause_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(row.pause_ms));
        ASSERT_TRUE(conn.send("GET " + row.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        Response res = conn.read_response();
        EXPECT_EQ(res.status, row.status) << res.head;
        EXPECT_FALSE(res.closed);
        if (row.status == 200) {
            EXPECT_EQ(res.body, kSegment);
        }
    }
    EXPECT_EQ(edge.origin.request_count(), 1u);
}

// The skew: a token a little past its expiry still grants; the client's
// own address in a token grants.
TEST(TokenGrants, WithinTheSkewAndForTheClientsAddress)
{
    Keys keys;
    orv::Edge edge(token_config(keys, "event", "orvaneTokenSkew 120\n"));
    ASSERT_TRUE(edge.up);
    edge.origin.set_default(Origin::Reply(Origin::ok_with_length(kSegment)));
    for (const std::string &t : {token(kKey1, "k1", "/live/*", in(-100)),
                                 token(kKey1, "k1", "/live/*", in(60), "127.0.0.1")}) {
        Response res = edge.get("/live/seg.ts?token=" + t);
        EXPECT_EQ(res.status, 200) << t << "\n" << res.head;
        EXPECT_EQ(res.body, kSegment);
    }
    Response past = edge.get("/live/seg.ts?token=" + token(kKey1, "k1", "/live/*", in(-130)));
    EXPECT_EQ(past.status, 403);
}

// The address a token names is the one the server gives the request: with
// mod_remoteip, the viewer's from the proxy's field.
TEST(TokenGrants, TheAddressIsTheOneTheServerGives)
{
    Keys keys;
    ApacheConfig config = token_config(keys, "event",
                                       "RemoteIPHeader X-Forwarded-For\n"
                                       "RemoteIPInternalProxy 127.0.0.1\n");
    config.modules.push_back("remoteip");
    orv::Edge edge(config);
    ASSERT_TRUE(edge.up);
    edge.origin.set_default(Origin::Reply(Origin::ok_with_length(kSegment)));
    const std::string forwarded = "X-Forwarded-For: 10.1.2.3\r\n";
    struct Row {
        std::string ip, header;
        int status;
    } rows[] = {
        {"10.1.2.3", forwarded, 200},
        {"127.0.0.1", forwarded, 403},
        {"10.1.2.3", "", 403},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.ip + " " + row.header);
        Response res = edge.get(
            "/live/seg.ts?token=" + token(kKey1, "k1", "/live/*", in(60), row.ip), row.header);
        EXPECT_EQ(res.status, row.status) << res.head;
    }
    EXPECT_EQ(info_lines(edge.apache, "token refused other address (client 10.1.2.3, "), 1u);
}

// Many checks at once on the threads of one child and across children: each
// answer is its own token's, valid or not.
TEST_P(Token, ConcurrentChecksEachGetTheirOwnAnswer)
{
    Keys keys;
    orv::Edge edge(token_config(keys, GetParam()));
    ASSERT_TRUE(edge.up);
    edge.origin.set_default(Origin::Reply(Origin::ok_with_length(kSegment)));
    const std::string good = "/live/seg.ts?token=" + token(kKey1, "k1", "/live/*", in(60));
    const std::string other = "/live/seg.ts?token=" + token(kKey2, "k1", "/live/*", in(60));
    for (int round = 0; round < 4; round++) {
        std::vector<std::unique_ptr<orv::Conn>> conns;
        for (int i = 0; i < 40; i++) {
            conns.push_back(std::make_unique<orv::Conn>(edge.apache.port()));
            conns.back()->send(orv::get_request(i % 2 == 0 ? good : other));
        }
        std::vector<Response> answers = orv::read_all(conns, 10000);
        for (size_t i = 0; i < answers.size(); i++) {
            EXPECT_EQ(answers[i].status, i % 2 == 0 ? 200 : 403) << "round " << round << " #" << i;
            if (i % 2 == 0) {
                EXPECT_EQ(answers[i].body, kSegment);
            }
        }
    }
    EXPECT_EQ(edge.origin.request_count(), 1u);
}

// The keys' bytes on no page and in no line, with every trace on.
TEST(TokenKeys, AppearOnNoPageAndInNoLogLine)
{
    Keys keys;
    ApacheConfig config = token_config(keys, "event", "orvaneDebug 2\nLogLevel debug\n");
    config.location_extra = "";
    orv::Edge edge(config);
    ASSERT_TRUE(edge.up);
    edge.origin.set_default(Origin::Reply(Origin::ok_with_length(kSegment)));
    std::vector<std::string> bodies;
    for (const char *path : {"/live/x.info", "/orvane-status", "/orvane-status?auto",
                             "/orvane-status?format=prometheus"}) {
        Response res = edge.get(path);
        EXPECT_EQ(res.status, 200) << path;
        bodies.push_back(res.body);
    }
    EXPECT_EQ(edge.get("/live/seg.ts?token=garbage").status, 200);
    for (const std::string &body : bodies)
        for (const std::string &key : {kKey1, kKey2, kKey3})
            EXPECT_EQ(body.find(key.substr(0, 12)), std::string::npos) << body;
    for (const std::string &key : {kKey1, kKey2, kKey3.substr(100)})
        EXPECT_EQ(edge.apache.error_log().find(key.substr(0, 12)), std::string::npos);
}

// A key file that cannot be read, or an empty one, stops the configuration
// test with a line naming the directive and the file; so do bad values.
TEST(TokenConfig, BadValuesStopTheConfigurationTest)
{
    Keys keys;
    std::ofstream(keys.dir + "/empty") << "\n";
    struct Row {
        std::string directives, says;
    } rows[] = {
        {"orvaneTokenKey k1 " + keys.dir + "/absent\n",
         "orvaneTokenKey: cannot read the key file " + keys.dir + "/absent"},
        {"orvaneTokenKey k1 " + keys.dir + "/empty\n",
         "orvaneTokenKey: the key file " + keys.dir + "/empty is empty"},
        {keys.directives() + "orvaneTokenKey k1 " + keys.dir + "/k2\n",
         "orvaneTokenKey: key id k1 is given twice"},
        {"orvaneTokenSkew soon\n", "orvaneTokenSkew takes a number of seconds, not soon"},
        {"orvaneTokenQuery a=b\n", "orvaneTokenQuery: \"a=b\" is no query parameter name"},
        {"orvaneTokenCookie \"a b\"\n", "orvaneTokenCookie: \"a b\" is no cookie name"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.directives);
        orv::EdgeSetup setup;
        setup.directives = row.directives;
        std::string output;
        EXPECT_NE(orv::Apache::check_config(orv::edge_config(setup), &output), 0);
        EXPECT_NE(output.find(row.says), std::string::npos) << output;
    }
    unlink((keys.dir + "/empty").c_str());
    ApacheConfig extra = token_config(keys, "event", "", "Require orvane-token now");
    std::string output;
    EXPECT_NE(orv::Apache::check_config(extra, &output), 0);
    EXPECT_NE(output.find("Require orvane-token takes nothing after it"), std::string::npos)
        << output;
}

// With Require ip, through mod_authz_core's own sections: in <RequireAll>
// both must grant; alone in a Location, either may. A refusal is logged only
// when the answer is one.
TEST(TokenRequire, CombinesWithRequireIp)
{
    Keys keys;
    const std::string good = "?token=" + token(kKey1, "k1", "/live/*", in(60));
    struct Row {
        const char *what;
        std::string require, query;
        int status;
        size_t refused;
    } rows[] = {
        {"all: address and token",
         "<RequireAll>\nRequire ip 127.0.0.1\nRequire orvane-token\n"
         "</RequireAll>",
         good, 200, 0},
        {"all: address, no token",
         "<RequireAll>\nRequire ip 127.0.0.1\nRequire orvane-token\n"
         "</RequireAll>",
         "", 403, 1},
        {"all: token, other address",
         "<RequireAll>\nRequire ip 10.0.0.0/8\nRequire orvane-token\n"
         "</RequireAll>",
         good, 403, 0},
        {"any: address, no token", "Require orvane-token\nRequire ip 127.0.0.1", "", 200, 0},
        {"any: neither", "Require orvane-token\nRequire ip 10.0.0.0/8", "", 403, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        orv::Edge edge(token_config(keys, "event", "", row.require));
        ASSERT_TRUE(edge.up);
        edge.origin.set_default(Origin::Reply(Origin::ok_with_length(kSegment)));
        Response res = edge.get("/live/seg.ts" + row.query);
        EXPECT_EQ(res.status, row.status) << res.head;
        if (row.status == 200) {
            EXPECT_EQ(res.body, kSegment);
            EXPECT_NE(res.header("Cache-Control"), "no-store") << res.head;
        }
        edge.apache.stop();
        EXPECT_EQ(info_lines(edge.apache, "token refused"), row.refused);
    }
}

// What the command prints and its exit status.
std::string issue(const std::string &args, int *status)
{
    std::string out;
    FILE *p = popen((std::string(ORVANE_TOKEN_PROGRAM) + " " + args + " 2>&1").c_str(), "r");
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The command's tokens, in each form, are what the server grants.
TEST(TokenCommand, IssuesWhatTheServerGrants)
{
    Keys keys;
    orv::Edge edge(token_config(keys, "event"));
    ASSERT_TRUE(edge.up);
    edge.origin.set_default(Origin::Reply(Origin::ok_with_length(kSegment)));
    const std::string key = "--key " + keys.dir + "/k1 --kid k1 ";
    struct Row {
        std::string args, before, after;
        int status;
    } rows[] = {
        {"--acl '/live/*' --expires 60", "/live/seg.ts?token=", "", 200},
        {"--acl /live/seg.ts --expires 60 --ip 127.0.0.1", "/live/seg.ts?token=", "", 200},
        {"--acl '/live/*' --expires 60 --path", "/live/", "/seg.ts", 200},
        {"--acl '/live/*' --expires 60 --ip 10.9.9.9 --path", "/live/", "/seg.ts", 403},
        {"--acl '/other/*' --expires 60", "/live/seg.ts?token=", "", 403},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args);
        int status = 0;
        const std::string t = issue(key + row.args, &status);
        ASSERT_EQ(status, 0) << t;
        Response res = edge.get(row.before + t + row.after);
        EXPECT_EQ(res.status, row.status) << res.head;
    }
    struct Bad {
        std::string args, says;
    } bad[] = {
        {"--key " + keys.dir + "/absent --kid k1 --acl '/live/*' --expires 60",
         "orvane-token: cannot read the key file"},
        {key + "--acl /live/seg.ts --expires 60 --path", "--path needs a folder's prefix"},
        {key + "--acl '/live/*' --expires soon", "--expires takes a number of seconds"},
        {key + "--acl '/live/*'", "usage: orvane-token"},
    };
    for (const Bad &row : bad) {
        int status = 0;
        EXPECT_NE(issue(row.args, &status).find(row.says), std::string::npos) << row.args;
        EXPECT_EQ(status, 2) << row.args;
    }
}

// Without a key nothing is taken out of a path: a segment that looks like
// a token is the origin's name, as before.
TEST(TokenPath, StaysWithoutKeys)
{
    orv::Edge edge;
    ASSERT_TRUE(edge.up);
    edge.origin.set_default(Origin::Reply(Origin::ok_with_length(kSegment)));
    edge.apache.make_dir("live/exp=1~kid=k~hmac=0");
    Response res = edge.get("/live/exp=1~kid=k~hmac=0/seg.ts");
    EXPECT_EQ(res.status, 200) << res.head;
    ASSERT_EQ(edge.origin.request_count(), 1u);
    EXPECT_EQ(edge.origin.requests()[0].rfind("GET /live/exp=1~kid=k~hmac=0/seg.ts HTTP/1.1", 0),
              0u);
}

} // namespace
