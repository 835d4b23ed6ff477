// The role table's look-ups: which row an extension has, with the defaults
// and with lists a directive gave.
#include "orvane_roles.h"

#include <gtest/gtest.h>

namespace {

TEST(RoleTable, ExtensionsFindTheirRow)
{
    const char *const m3u[] = {"m3u", "M3U8", nullptr};
    const char *const m4s[] = {"m4s", nullptr};
    OrvaneExtensions defaults = {};
    OrvaneExtensions listed = {};
    listed[ORVANE_ROLE_PLAYLIST] = m3u;
    listed[ORVANE_ROLE_SEGMENT] = m4s;
    struct Row {
        const char *extension;
        const OrvaneExtensions *lists;
        int role;
        int line;
    } rows[] = {
        {"m3u8", &defaults, ORVANE_ROLE_PLAYLIST, __LINE__},
        {"M3u8", &defaults, ORVANE_ROLE_PLAYLIST, __LINE__},
        {"ts", &defaults, ORVANE_ROLE_SEGMENT, __LINE__},
        {"hls", &defaults, ORVANE_ROLE_DOCUMENT, __LINE__},
        {"INFO", &defaults, ORVANE_ROLE_PAGE, __LINE__},
        {"m4s", &defaults, -1, __LINE__},
        {"", &defaults, -1, __LINE__},
        {"ts.m3u8", &defaults, -1, __LINE__},
        // A list a directive gave replaces the row's defaults.
        {"m3u", &listed, ORVANE_ROLE_PLAYLIST, __LINE__},
        {"m3u8", &listed, ORVANE_ROLE_PLAYLIST, __LINE__},
        {"m4s", &listed, ORVANE_ROLE_SEGMENT, __LINE__},
        {"ts", &listed, -1, __LINE__},
        {"hls", &listed, ORVANE_ROLE_DOCUMENT, __LINE__},
    };
    for (const Row &row : rows)
        EXPECT_EQ(orvane_role_of(*row.lists, row.extension), row.role)
            << row.extension << " (line " << row.line << ")";
}

// What the rest of the module relies on from the rows.
TEST(RoleTable, RowsAgreeWithWhatServesThem)
{
    for (const OrvaneRole &row : orvane_roles) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(row.defaults, nullptr);
        EXPECT_NE(row.defaults[0], nullptr) << "a row without an extension is never found";
        // Only fetched objects are refreshed, removed or answered stale.
        if (row.serve != ORVANE_SERVE_FILL) {
            EXPECT_FALSE(row.by_age || row.stale || row.removable);
        }
        // A stale copy answers only a refresh, and only a refreshed object
        // counts its freshness from the TTL.
        EXPECT_TRUE(!row.stale || row.by_age);
        EXPECT_EQ(row.keep == ORVANE_KEEP_TTL_LEFT, row.by_age != 0);
    }
}

}  // namespace
