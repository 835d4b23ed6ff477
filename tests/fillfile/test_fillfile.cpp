// The fill-file protocol as a follower, a filler and a remover see it, in a
// temporary folder: every state on a file system that keeps the unfinished
// mark and on one that does not, the take-over of a dead fill, what a
// removal may never remove, and the fill names.
#include "orvane_fillfile.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <set>
#include <string>

namespace {

// How a file system keeps a fill: the mark or not, unnamed files or not.
struct Keeps {
    const char *name;
    // These bits go unchanged to orvane_fill_create for each fill the fixture makes; 0 keeps the
    // mark and does not ask for a fill by name.
    int flags;
};
// Two independent flags give four rows, and each TEST_P below runs once per row. The name ends up
// in the test's name, where gtest takes letters, digits and underscores, and it has to be unique.
const Keeps keeps[] = {
    {"marked", 0},
    {"unmarked", ORVANE_FILL_UNMARKED},
    {"marked_by_name", ORVANE_FILL_BY_NAME},
    {"unmarked_by_name", ORVANE_FILL_UNMARKED | ORVANE_FILL_BY_NAME},
};

class FillFile : public ::testing::TestWithParam<Keeps> {
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen letters over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/orvane-fillfile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr) << strerror(errno);
        folder_ = tmpl;
        fill_name_ = folder_ + "/a.ts" + ORVANE_FILL_SUFFIX;
        object_ = folder_ + "/a.ts";
        // orvane_fill_remove takes an open folder and a leaf name in it, not a full path, so the
        // folder stays open for the whole test.
        dir_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_, 0);
    }
    void TearDown() override
    {
        close(dir_);
        // The path is the fixed template with mkdtemp's letters in it, so it needs no quoting for
        // the shell.
        std::string command = "rm -rf " + folder_;
        ASSERT_EQ(system(command.c_str()), 0);
    }

    // A fill as its filler starts it, with bytes written.
    OrvaneFillFile create()
    {
        OrvaneFillFile file = {-1, nullptr, 0};
        // The helper returns a value, and gtest's ASSERT macros return from void functions only,
        // so the checks here are EXPECTs.
        EXPECT_EQ(orvane_fill_create(folder_.c_str(), fill_name_.c_str(), GetParam().flags, &file),
                  0)
            << strerror(errno);
        // The commit test counts on exactly these three bytes when it checks the object's size.
        EXPECT_EQ(write(file.fd, "abc", 3), 3);
        return file;
    }

    // A follower that came while the fill ran: its file and what it knew.
    struct Follower {
        int fd;
        OrvaneFollow follow;
    };
    Follower follow()
    {
        int fd = orvane_fill_open(fill_name_.c_str());
        EXPECT_GE(fd, 0) << strerror(errno);
        return {fd, {fill_name_.c_str(), orvane_fill_marked(fd), nullptr, nullptr}};
    }
    int state(const Follower &f)
    {
        return orvane_fill_state(f.fd, &f.follow);
    }

    // A filler that dies after it wrote: its file stays at the fill name.
    void die_filling()
    {
        // The kernel closes the child's descriptors when it exits, and the fill's lock goes with
        // them, but nothing calls orvane_fill_end, so the name stays. waitpid returns after that,
        // so callers find the file unlocked.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            OrvaneFillFile file;
            int made =
                orvane_fill_create(folder_.c_str(), fill_name_.c_str(), GetParam().flags, &file);
            // _exit skips destructors and exit handlers, so the child does not run the rest of
            // gtest. A failed check in the child would not reach the parent, so the exit status
            // carries the result: 0 if the file was made and both bytes written.
            _exit(made == 0 && write(file.fd, "ab", 2) == 2 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    bool there(const std::string &name)
    {
        // lstat looks at the name itself, so a link that points nowhere still counts as there.
        struct stat st;
        return lstat(name.c_str(), &st) == 0;
    }

    std::string folder_, fill_name_, object_;
    int dir_ = -1;
};

// The result points into the string passed in, which must contain a slash and outlive the use; the
// tests pass the member fill_name_.
const char *leaf(const std::string &path)
{
    return strrchr(path.c_str(), '/') + 1;
}

TEST_P(FillFile, FillingWhileTheFillerHoldsIt)
{
    OrvaneFillFile file = create();
    Follower f = follow();
    EXPECT_EQ(f.follow.marked, !(GetParam().flags & ORVANE_FILL_UNMARKED));
    EXPECT_TRUE(orvane_fill_locked(f.fd));
    EXPECT_EQ(state(f), ORVANE_FILL_FILLING);
    orvane_fill_end(&file);
    close(f.fd);
}

TEST_P(FillFile, WholeAfterTheCommitEvenWhenRemovedOrReplacedSince)
{
    // The rounds share one folder: the second commits over the object the first left in place, and
    // the third starts without one because the second unlinked it.
    for (int since = 0; since < 3; since++) {
        SCOPED_TRACE(since == 0 ? "in place" : since == 1 ? "removed since" : "replaced since");
        OrvaneFillFile file = create();
        // The follower has to open the file before the commit, which takes the fill name away.
        Follower f = follow();
        // rename is the function that puts the fill in place. Commit comes before orvane_fill_end,
        // since ending an uncommitted fill removes it.
        ASSERT_EQ(orvane_fill_commit(&file, object_.c_str(), rename), 1);
        orvane_fill_end(&file);
        EXPECT_EQ(file.fd, -1);
        EXPECT_FALSE(there(fill_name_));
        struct stat st;
        ASSERT_EQ(stat(object_.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 3);
        // The mark is the sticky bit in the file's mode, and the commit has to clear it where it
        // was set.
        EXPECT_EQ(st.st_mode & S_ISVTX, 0u) << "the mark stays on the object";
        if (since == 1)
            unlink(object_.c_str());
        if (since == 2) {
            // The newer fill is another inode, and renaming it over the object leaves the
            // follower's file without a name.
            OrvaneFillFile newer = create();
            ASSERT_EQ(orvane_fill_commit(&newer, object_.c_str(), rename), 1);
            orvane_fill_end(&newer);
        }
        EXPECT_FALSE(orvane_fill_locked(f.fd));
        // In the last two rounds the follower's file has no name left, just like a fill that was
        // given up, yet the answer must still be whole.
        EXPECT_EQ(state(f), ORVANE_FILL_WHOLE);
        close(f.fd);
    }
}

TEST_P(FillFile, FailedWhenItsFillerEndsItUncommitted)
{
    OrvaneFillFile file = create();
    Follower f = follow();
    orvane_fill_end(&file);
    EXPECT_FALSE(there(fill_name_));
    EXPECT_FALSE(there(object_));
    // The file is unlocked and nameless, as a committed one is after its object was unlinked; here
    // the same signs must mean failed.
    EXPECT_EQ(state(f), ORVANE_FILL_FAILED);
    close(f.fd);
}

TEST_P(FillFile, FailedWhenAPlaceThatFailsLeavesItUncommitted)
{
    OrvaneFillFile file = create();
    Follower f = follow();
    // A lambda without captures converts to the plain function pointer that commit takes. It fails
    // as rename would and leaves the fill at its name, so orvane_fill_end has to remove it.
    auto refuse = [](const char *, const char *) { return -1; };
    EXPECT_EQ(orvane_fill_commit(&file, object_.c_str(), refuse), 0);
    EXPECT_EQ(file.committed, 0);
    orvane_fill_end(&file);
    EXPECT_FALSE(there(fill_name_));
    EXPECT_EQ(state(f), ORVANE_FILL_FAILED);
    close(f.fd);
}

TEST_P(FillFile, FailedWhenLeftByADeadFillerAndWhenRemovedThen)
{
    die_filling();
    Follower f = follow();
    EXPECT_FALSE(orvane_fill_locked(f.fd));
    EXPECT_EQ(state(f), ORVANE_FILL_FAILED);
    // The values are an open descriptor of the file found, its inode number (0: not given), a
    // grace in nanoseconds, and the dry-run flag. With -1 as the grace, even a fill written a
    // moment ago can go.
    const OrvaneDeadFill found = {f.fd, 0, -1, 0};
    EXPECT_EQ(orvane_fill_remove(dir_, leaf(fill_name_), &found), 1);
    EXPECT_FALSE(there(fill_name_));
    EXPECT_EQ(state(f), ORVANE_FILL_FAILED);
    close(f.fd);
}

// A follower that came while the fill ran stays on it after a dead fill at
// the same name was taken over: the new fill is another file.
TEST_P(FillFile, TakeOverOfADeadFill)
{
    die_filling();
    OrvaneFillFile file = {-1, nullptr, 0};
    // A dead fill blocks its name just as a live one does: create refuses with EEXIST, and a
    // take-over is a removal followed by a new create.
    EXPECT_EQ(orvane_fill_create(folder_.c_str(), fill_name_.c_str(), GetParam().flags, &file), -1);
    EXPECT_EQ(errno, EEXIST);
    // This descriptor stays open to the end, so the old inode is not freed and the new fill cannot
    // get the same inode number.
    Follower dead = follow();
    const OrvaneDeadFill found = {dead.fd, 0, -1, 0};
    ASSERT_EQ(orvane_fill_remove(dir_, leaf(fill_name_), &found), 1);

    file = create();
    Follower f = follow();
    EXPECT_EQ(state(f), ORVANE_FILL_FILLING);
    // The name now holds a locked, running fill, so an answer taken from the name alone would be
    // wrong for this follower.
    EXPECT_EQ(state(dead), ORVANE_FILL_FAILED);
    ASSERT_EQ(orvane_fill_commit(&file, object_.c_str(), rename), 1);
    orvane_fill_end(&file);
    EXPECT_EQ(state(f), ORVANE_FILL_WHOLE);
    EXPECT_EQ(state(dead), ORVANE_FILL_FAILED);
    close(f.fd);
    close(dead.fd);
}

TEST_P(FillFile, RemovalNeverTakesALiveFill)
{
    OrvaneFillFile file = create();
    Follower f = follow();
    const OrvaneDeadFill found = {f.fd, 0, -1, 0};
    EXPECT_EQ(orvane_fill_remove(dir_, leaf(fill_name_), &found), 0);
    // Without a descriptor or an inode number to compare, the lock alone has to protect the fill.
    const OrvaneDeadFill by_name = {-1, 0, -1, 0};
    EXPECT_EQ(orvane_fill_remove(dir_, leaf(fill_name_), &by_name), 0);
    EXPECT_TRUE(there(fill_name_));
    EXPECT_EQ(state(f), ORVANE_FILL_FILLING);
    orvane_fill_end(&file);
    close(f.fd);
}

// The dead fill a remover found was taken over by a new fill, which
// committed or still runs: the name is another file, which stays.
TEST_P(FillFile, RemovalNeverTakesTheFileThatReplacedIt)
{
    die_filling();
    Follower dead = follow();
    struct stat was;
    ASSERT_EQ(fstat(dead.fd, &was), 0);
    ASSERT_EQ(unlink(fill_name_.c_str()), 0);
    OrvaneFillFile file = create();
    orvane_fill_end(&file); // uncommitted and unlocked, as a dead one would be
    ASSERT_FALSE(there(fill_name_));
    die_filling(); // a newer dead fill at the name
    const OrvaneDeadFill found = {dead.fd, 0, -1, 0};
    EXPECT_EQ(orvane_fill_remove(dir_, leaf(fill_name_), &found), 0);
    // Here the inode number is the only identity given. Since dead.fd is still open, the newer
    // fill cannot have reused that number, and the mismatch is certain.
    const OrvaneDeadFill read_before = {-1, was.st_ino, -1, 0};
    EXPECT_EQ(orvane_fill_remove(dir_, leaf(fill_name_), &read_before), 0);
    EXPECT_TRUE(there(fill_name_));
    close(dead.fd);
}

TEST_P(FillFile, RemovalByTheCleanerMindsGraceAndDryRun)
{
    die_filling();
    // The grace is one hour, 3600 * 1000000000 ns, and the file is moments old. The product does
    // not fit 32 bits, hence INT64_C.
    const OrvaneDeadFill young = {-1, 0, 3600 * INT64_C(1000000000), 0};
    EXPECT_EQ(orvane_fill_remove(dir_, leaf(fill_name_), &young), 0);
    // A dry run returns 1 for a fill that would go, the same as a real removal, but leaves the
    // file.
    const OrvaneDeadFill dry = {-1, 0, 0, 1};
    EXPECT_EQ(orvane_fill_remove(dir_, leaf(fill_name_), &dry), 1);
    EXPECT_TRUE(there(fill_name_));
    const OrvaneDeadFill old = {-1, 0, 0, 0};
    EXPECT_EQ(orvane_fill_remove(dir_, leaf(fill_name_), &old), 1);
    EXPECT_FALSE(there(fill_name_));
    EXPECT_EQ(orvane_fill_remove(dir_, leaf(fill_name_), &old), 0) << "gone";
}

TEST_P(FillFile, TheFillNameNeverFollowsALink)
{
    // The target does not exist, so a create that followed the link would make it; the check for
    // "elsewhere" below would show that.
    ASSERT_EQ(symlink((folder_ + "/elsewhere").c_str(), fill_name_.c_str()), 0);
    OrvaneFillFile file = {-1, nullptr, 0};
    EXPECT_EQ(orvane_fill_create(folder_.c_str(), fill_name_.c_str(), GetParam().flags, &file), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(orvane_fill_open(fill_name_.c_str()), -1);
    // Following the dangling link would give ENOENT. Another error lets a caller tell a link at
    // the name from no fill at all, which the last two checks expect to be ENOENT.
    EXPECT_NE(errno, ENOENT);
    EXPECT_FALSE(there(folder_ + "/elsewhere"));
    ASSERT_EQ(unlink(fill_name_.c_str()), 0);
    EXPECT_EQ(orvane_fill_open(fill_name_.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_P(FillFile, TheLengthRidesOnTheFile)
{
    OrvaneFillFile file = create();
    EXPECT_EQ(orvane_fill_length(file.fd), -1);
    // Five billion does not fit 32 bits, so a length cut short on the way would show.
    orvane_fill_set_length(file.fd, 5000000000LL);
    char probe[2];
    // The two-byte buffer need not hold the value: one too long for it fails with ERANGE, and the
    // test goes on. ENOTSUP alone leads to the skip, which returns from the test, so the fill is
    // ended first.
    if (fgetxattr(file.fd, ORVANE_LENGTH_ATTR, probe, sizeof probe) < 0 && errno == ENOTSUP) {
        orvane_fill_end(&file);
        GTEST_SKIP() << "no user attributes on " << folder_;
    }
    Follower f = follow();
    EXPECT_EQ(orvane_fill_length(f.fd), 5000000000LL);
    ASSERT_EQ(orvane_fill_commit(&file, object_.c_str(), rename), 1);
    orvane_fill_end(&file);
    int object = open(object_.c_str(), O_RDONLY | O_CLOEXEC);
    // The attribute belongs to the inode, which rename keeps, so nothing has to copy it to the
    // object.
    EXPECT_EQ(orvane_fill_length(object), 5000000000LL) << "the object keeps it";
    close(object);
    close(f.fd);
}

// A playlist's fill compared with the object it replaces: the same bytes
// keep the object's time of change, other bytes (or none there) take the
// fill's own; the hash is that of the fill's bytes either way.
TEST_P(FillFile, ContentIsComparedWithTheObjectItReplaces)
{
    struct Row {
        const char *name;
        const char *object; // its bytes, null: no object
        const char *fill;
        int differs;
        const char *sha1; // of the fill's bytes, as sha1sum tells it
    } rows[] = {
        {"same bytes", "#EXTM3U\nseg1.ts\n", "#EXTM3U\nseg1.ts\n", 0,
         "bacbd28cad744553961b914272d65f72561f96ca"},
        {"other bytes of the same size", "#EXTM3U\nseg1.ts\n", "#EXTM3U\nseg2.ts\n", 1,
         "53c56d78732e166b0bd5f7184f29199e9cf4a5ed"},
        {"a longer list", "#EXTM3U\nseg1.ts\n", "#EXTM3U\nseg1.ts\nseg2.ts\n", 1,
         "d91ba6725d81e73ef58df650893e3ce035e40d10"},
        {"no object", nullptr, "#EXTM3U\n", 1, "f3339743cf3e88e01f59f696f987ddf5431d3c87"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The previous row's object would otherwise still be there, and the last row needs none.
        unlink(object_.c_str());
        if (row.object != nullptr) {
            int fd = open(object_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, row.object, strlen(row.object)),
                      static_cast<ssize_t>(strlen(row.object)));
            close(fd);
            // The second entry is the time of change, 1000000000.5 s. It lies far from the fill's
            // own time, and the half second shows whether the fraction is kept.
            const timespec times[2] = {{1000000000, 0}, {1000000000, 500000000}};
            ASSERT_EQ(utimensat(AT_FDCWD, object_.c_str(), times, 0), 0);
        }
        OrvaneFillFile file = create();
        // create() wrote "abc", and truncating does not move the file offset back from 3. pwrite
        // at 0 avoids the three zero bytes that a plain write would leave in front.
        ASSERT_EQ(ftruncate(file.fd, 0), 0);
        ASSERT_EQ(pwrite(file.fd, row.fill, strlen(row.fill), 0),
                  static_cast<ssize_t>(strlen(row.fill)));
        EXPECT_EQ(orvane_fill_content(file.fd, object_.c_str()), row.differs);
        OrvaneContent content;
        if (!orvane_content_of(file.fd, &content)) {
            orvane_fill_end(&file);
            GTEST_SKIP() << "no user attributes on " << folder_;
        }
        char hash[ORVANE_HASH_SIZE];
        ASSERT_EQ(orvane_fill_hash(file.fd, hash), 0);
        // The hash stored with the fill is checked against one computed afresh, and that one
        // against the known value, so the two cannot be wrong together.
        EXPECT_STREQ(content.hash, hash);
        EXPECT_STREQ(hash, row.sha1);
        struct stat st;
        // Setting attributes alters the inode's change time but not st_mtim, so this is still the
        // time of the last write.
        ASSERT_EQ(fstat(file.fd, &st), 0);
        const int64_t own =
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
        // Times are in microseconds: the object's 1000000000 s and 500000000 ns become
        // 1000000000500000.
        EXPECT_EQ(content.changed, row.differs ? own : 1000000000LL * 1000000 + 500000);
        orvane_fill_end(&file);
    }
}

INSTANTIATE_TEST_SUITE_P(Keeps, FillFile, ::testing::ValuesIn(keeps),
                         [](const ::testing::TestParamInfo<Keeps> &info) {
                             return std::string(info.param.name);
                         });

std::string leaf_of(const std::string &rest, size_t name_max)
{
    // The room is asked for by the length of the name, and returning c_str() drops the unused zero
    // bytes after the leaf.
    std::string out(orvane_fill_leaf_room(rest.size()), '\0');
    if (orvane_fill_leaf(rest.c_str(), name_max, &out[0]) != 0)
        return "(none)";
    return out.c_str();
}

struct LeafRow {
    int line;
    std::string rest;
    size_t name_max;
    std::string leaf; // without the suffix; "(none)": no fill
};

const std::string fill = ORVANE_FILL_SUFFIX;

TEST(FillName, EscapedHashedOrNone)
{
    // One component of 300 bytes is over the limit of 255, so that name gets no fill. The row with
    // 100 and 200 bytes has components that fit and is too long only when joined, so it is hashed.
    const std::string x300 = std::string(300, 'x');
    // A percent sign becomes %25 and a slash %2F. The suffix counts towards the limit: 243 bytes
    // and its 12 make 255 and fit, 244 make 256 and are hashed, and "abc" needs 15 where 14 are
    // allowed.
    const LeafRow rows[] = {
        {__LINE__, "a.ts", 255, "a.ts"},
        {__LINE__, "index.m3u8", 255, "index.m3u8"},
        {__LINE__, "t%2Fa.ts", 255, "t%252Fa.ts"},
        {__LINE__, "t/a.ts", 255, "t%2Fa.ts"},
        {__LINE__, "v0/index.m3u8", 255, "v0%2Findex.m3u8"},
        {__LINE__, "100%", 255, "100%25"},
        {__LINE__, "%H", 255, "%25H"},
        // Exactly as long as the folder takes, and one more.
        {__LINE__, std::string(243, 'a'), 255, std::string(243, 'a')},
        {__LINE__, std::string(244, 'a'), 255,
         "%H"
         "cf1f038f744e05b321654bbfec9740a859a63106"},
        // SHA-1 of "abc" (FIPS 180-4), and of 55, 56 and 64 bytes: one and
        // two blocks of padding.
        {__LINE__, "abc", 14, "%Ha9993e364706816aba3e25717850c26c9cd0d89d"},
        {__LINE__, std::string(55, 'a'), 60, "%Hc1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {__LINE__, std::string(56, 'a'), 60, "%Hc2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {__LINE__, std::string(64, 'a'), 64, "%H0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {__LINE__, "v0/" + x300 + ".ts", 255, "(none)"},
        {__LINE__, "v0/" + std::string(100, 'x') + "/" + std::string(200, 'y'), 255,
         "%H"
         "ef0952646be63407821dab05c5255bc0c3ad67c0"},
    };
    for (const LeafRow &row : rows) {
        SCOPED_TRACE("line " + std::to_string(row.line));
        EXPECT_EQ(leaf_of(row.rest, row.name_max),
                  row.leaf == "(none)" ? row.leaf : row.leaf + fill);
    }
}

// No two objects share a fill name, escaped or hashed; none is an object's.
TEST(FillName, NoTwoObjectsShareOne)
{
    // The names are picked to collide under a weaker escape: "a/b.ts" becomes "a%2Fb.ts", which is
    // itself an object's name and so must become "a%252Fb.ts". "%H" becomes "%25H", which keeps it
    // apart from hashed leaves. The last name has 244 bytes but 245 once escaped, so it is hashed.
    const std::string names[] = {"a.ts",
                                 "a%2Fb.ts",
                                 "a/b.ts",
                                 "a%252Fb.ts",
                                 "a%25b.ts",
                                 "a%b.ts",
                                 "%H",
                                 "%25H",
                                 "H",
                                 "a.ts" + fill,
                                 "%Habc",
                                 "a%2",
                                 "a%",
                                 "a/%2F.ts",
                                 "a%2F/.ts",
                                 std::string(244, 'a'),
                                 std::string(245, 'a'),
                                 std::string(243, 'a') + "%"};
    std::set<std::string> seen;
    for (const std::string &name : names) {
        std::string l = leaf_of(name, 255);
        // insert reports false for a leaf already in the set, which would mean two objects with
        // one fill file.
        EXPECT_TRUE(seen.insert(l).second) << name << " -> " << l;
        EXPECT_TRUE(orvane_fill_suffixed(l.c_str())) << l;
        EXPECT_EQ(l.find('/'), std::string::npos) << l;
        EXPECT_LE(l.size(), 255u) << l;
    }
    EXPECT_FALSE(orvane_fill_suffixed("a.ts"));
    EXPECT_FALSE(orvane_fill_suffixed(fill.c_str())) << "the suffix alone names no object";
}

} // namespace
