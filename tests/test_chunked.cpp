// Chunked origin bodies through the real server: decoded into the mirror,
// framed anew for the client, and refused whole when the stream is cut or
// broken.
#include "harness.h"
#include "expect.h"
#include "served.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orv::Edge;
using orv::Origin;
using orv::Response;
using orv::expect::object_bytes;
using orv::expect::same;
using orv::expect::whole_to_the_bare_end;

const char kChunkedHead[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// ---------------------------------------------------------------------------

// The chunked bodies of answers.h after a 200 head: those the decoder takes
// reach the mirror and the client framed anew; those it refuses leave no
// mirror and no final chunk.
TEST(Chunked, LenientFramingDecodesToTheBody)
{
    Edge e;
    ASSERT_TRUE(e.up);
    int n = 0;
    for (const auto &row : orv::answers::bodies)
        if (row.end == orv::answers::whole)
            orv::answers::expect_served(e, row, kChunkedHead,
                                        "/live/good" + std::to_string(n++) + ".ts");
}

TEST(Chunked, CutOrBrokenStreamLeavesNoMirrorAndNoFinalChunk)
{
    Edge e("orvaneDebug 2\n");
    ASSERT_TRUE(e.up);
    int n = 0;
    for (const auto &row : orv::answers::bodies)
        if (row.end != orv::answers::whole)
            orv::answers::expect_served(e, row, kChunkedHead,
                                        "/live/bad" + std::to_string(n++) + ".ts");
}

TEST(Chunked, MegabyteChunkArrivingInSeveralFillsReachesTheClientWhole)
{
    Edge e;
    ASSERT_TRUE(e.up);
    const std::string data = object_bytes(1000000, 3);
    e.origin.set_default(Origin::Reply()
                             .send(kChunkedHead + std::string("f4240\r\n") + data.substr(0, 300000))
                             .pause(200)
                             .send(data.substr(300000, 400000))
                             .pause(200)
                             .send(data.substr(700000) + "\r\n0\r\n\r\n"));

    Response res = e.get("/live/big.ts");
    EXPECT_TRUE(whole_to_the_bare_end(res, data));
    EXPECT_GE(res.chunk_sizes.size(), 2u);
    EXPECT_TRUE(same(e.apache.read_file("live/big.ts"), data));
    EXPECT_FALSE(e.apache.file_exists("live/big.ts.orvane-fill"));
}

} // namespace
