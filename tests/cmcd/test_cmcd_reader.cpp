// The CMCD reader as a table: each field, in the form a header carries it or
// percent-encoded as a query carries it, runs whole, byte by byte and cut
// once at every offset, and must give the same keys every way.
#include "orvane_cmcd.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Keys = std::map<std::string, std::string>;

struct Case {
    int line;
    std::string field;
    bool encoded;
    bool ok;   // well formed
    Keys keys; // what it reports
};

const std::string kLong(300, 'x');

const std::vector<Case> kCases = {
    // Every kind of value, as a player sends them.
    {__LINE__, "", false, true, {}},
    {__LINE__, "bl=21300,br=3200,bs,d=4004,mtp=25400,ot=v,sf=h,st=v,su,tb=6000,v=1", false, true,
     {{"bl", "21300"}, {"br", "3200"}, {"bs", "1"}, {"d", "4004"}, {"mtp", "25400"}, {"ot", "v"},
      {"sf", "h"}, {"st", "v"}, {"su", "1"}, {"tb", "6000"}, {"v", "1"}}},
    {__LINE__, "cid=\"faec5fc2-ac30-11eaa\",sid=\"6e2fb550-c457-11e9-bb97-0800200c9a66\"", false,
     true, {{"cid", "faec5fc2-ac30-11eaa"}, {"sid", "6e2fb550-c457-11e9-bb97-0800200c9a66"}}},
    {__LINE__, "nor=\"../300kbps/segment35.m4v\",nrr=\"12323-48763\"", false, true,
     {{"nor", "../300kbps/segment35.m4v"}, {"nrr", "12323-48763"}}},
    {__LINE__, "pr=1.25,dl=-0.5,rtp=15000", false, true,
     {{"pr", "1.25"}, {"dl", "-0.5"}, {"rtp", "15000"}}},
    {__LINE__, "bs=?0,su=?1", false, true, {{"bs", "0"}, {"su", "1"}}},
    {__LINE__, "br=(3200 4000 \"a)b\"),ot=av", false, true,
     {{"br", "(3200 4000 \"a)b\")"}, {"ot", "av"}}},
    {__LINE__, "ot=tk:a/b*", false, true, {{"ot", "tk:a/b*"}}},
    // Quoted strings with their escapes: the value without them.
    {__LINE__, "cid=\"a\\\"b\\\\c\",sid=\"\"", false, true, {{"cid", "a\"b\\c"}, {"sid", ""}}},
    {__LINE__, "cid=\"a,b=c d\"", false, true, {{"cid", "a,b=c d"}}},
    // Spaces around the commas; the last of a repeated key wins.
    {__LINE__, "bl=100 , bl=200,\tbs", false, true, {{"bl", "200"}, {"bs", "1"}}},
    {__LINE__, " bs", false, true, {{"bs", "1"}}},
    // Unknown keys are read over, players' own keys among them.
    {__LINE__, "com.example-myKey=\"x\",zz=5,*x=?1,bl=7", false, true, {{"bl", "7"}}},
    {__LINE__, "verylongunknownkey=1,d=2", false, true, {{"d", "2"}}},
    // A value too long for the record drops its key only.
    {__LINE__, "cid=\"" + kLong + "\",bl=1", false, true, {{"bl", "1"}}},
    {__LINE__, "bl=1,cid=" + kLong.substr(0, 256), false, true, {{"bl", "1"}}},
    {__LINE__, "cid=" + kLong.substr(0, 255), false, true, {{"cid", kLong.substr(0, 255)}}},
    {__LINE__, "bl=999999999999999", false, true, {{"bl", "999999999999999"}}},
    // Bad syntax: the whole field goes.
    {__LINE__, "bl=9999999999999999,d=1", false, false, {}},
    {__LINE__, "pr=1.2345", false, false, {}},
    {__LINE__, "pr=1234567890123.5", false, false, {}},
    {__LINE__, "bl=1,", false, false, {}},
    {__LINE__, ",bl=1", false, false, {}},
    {__LINE__, "bl=1,,d=2", false, false, {}},
    {__LINE__, "bl=", false, false, {}},
    {__LINE__, "bl=-", false, false, {}},
    {__LINE__, "bl=1.", false, false, {}},
    {__LINE__, "bl=1.2.3", false, false, {}},
    {__LINE__, "bl=12a", false, false, {}},
    {__LINE__, "BL=1", false, false, {}},
    {__LINE__, "bl=1 d=2", false, false, {}},
    {__LINE__, "bl=1;p=2", false, false, {}},
    {__LINE__, "cid=\"unterminated", false, false, {}},
    {__LINE__, "cid=\"bad\\escape\"", false, false, {}},
    {__LINE__, "cid=\"tab\there\"", false, false, {}},
    {__LINE__, "cid=\"a\"b", false, false, {}},
    {__LINE__, "bs=?2", false, false, {}},
    {__LINE__, "bs=?", false, false, {}},
    {__LINE__, "br=(1 2", false, false, {}},
    {__LINE__, "br=((1))", false, false, {}},
    {__LINE__, "ot=v\x01", false, false, {}},
    {__LINE__, "ot=\xc3\xa9", false, false, {}},
    {__LINE__, "=1", false, false, {}},
    // The query's form: percent escapes decoded first, split anywhere.
    {__LINE__, "bl%3D21300%2Cbs%2Ccid%3D%22a%20b%5C%22%22%2Cnor%3D%22seg%2F2.ts%22", true, true,
     {{"bl", "21300"}, {"bs", "1"}, {"cid", "a b\""}, {"nor", "seg/2.ts"}}},
    {__LINE__, "ot%3dv%2csu", true, true, {{"ot", "v"}, {"su", "1"}}},
    {__LINE__, "bl=5,d=6", true, true, {{"bl", "5"}, {"d", "6"}}},
    {__LINE__, "bl%3D5%2", true, false, {}},
    {__LINE__, "bl%3D5%zz", true, false, {}},
    {__LINE__, "cid%3D%22a%00b%22", true, false, {}},
    // Without the query's form a percent is the byte it is.
    {__LINE__, "bl%3D5", false, false, {}},
};

Keys reported(const OrvaneCmcd &cmcd)
{
    Keys keys;
    for (int i = 0; i < ORVANE_CMCD_KEYS; i++)
        if (cmcd.set[i])
            keys[orvane_cmcd_keys[i].key] = cmcd.value[i];
    return keys;
}

// Feeds the field in the pieces the cuts make; the record starts empty.
bool read(const Case &c, const std::vector<size_t> &cuts, Keys *keys)
{
    OrvaneCmcdParser parser;
    orvane_cmcd_begin(&parser, c.encoded);
    size_t at = 0;
    for (size_t cut : cuts) {
        orvane_cmcd_feed(&parser, c.field.data() + at, cut - at);
        at = cut;
    }
    orvane_cmcd_feed(&parser, c.field.data() + at, c.field.size() - at);
    static OrvaneCmcd cmcd;
    cmcd = {};
    const bool ok = orvane_cmcd_end(&parser, &cmcd) != 0;
    *keys = reported(cmcd);
    return ok;
}

TEST(CmcdReader, EveryCaseWholeByteByByteAndCutAnywhere)
{
    for (const Case &c : kCases) {
        std::vector<std::pair<std::string, std::vector<size_t>>> ways{{"whole", {}}};
        std::vector<size_t> bytes;
        for (size_t i = 1; i < c.field.size(); i++) {
            bytes.push_back(i);
            ways.push_back({"cut at " + std::to_string(i), {i}});
        }
        ways.push_back({"byte by byte", bytes});
        for (const auto &[how, cuts] : ways) {
            Keys keys;
            const bool ok = read(c, cuts, &keys);
            EXPECT_EQ(ok, c.ok) << "line " << c.line << ", " << how;
            EXPECT_EQ(keys, c.keys) << "line " << c.line << ", " << how;
            if (ok != c.ok || keys != c.keys)
                break;
        }
    }
}

// A second field's keys take the place of the first's; a broken one leaves
// them as they were: headers read after the query win, and a broken header
// takes nothing away.
TEST(CmcdReader, LaterFieldsWinAndBrokenOnesChangeNothing)
{
    OrvaneCmcd cmcd = {};
    auto field = [&](const std::string &text, int encoded) {
        OrvaneCmcdParser parser;
        orvane_cmcd_begin(&parser, encoded);
        orvane_cmcd_feed(&parser, text.data(), text.size());
        return orvane_cmcd_end(&parser, &cmcd);
    };
    EXPECT_EQ(orvane_cmcd_any(&cmcd), 0);
    EXPECT_EQ(field("bl%3D100%2Cot%3Dv", 1), 1);
    EXPECT_EQ(field("bl=200,d=4", 0), 1);
    EXPECT_EQ(field("bl=300,su,cid=\"x", 0), 0);
    EXPECT_EQ(reported(cmcd), (Keys{{"bl", "200"}, {"d", "4"}, {"ot", "v"}}));
    EXPECT_EQ(orvane_cmcd_any(&cmcd), 1);
}

}  // namespace
