// orvane-clean through its command line, on generated mirrors: what it
// removes and keeps, what a dry run lists, and how it refuses bad input.
#include "cleaner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Dates a file age_seconds back.
void put_age(const std::string &path, int age_seconds)
{
    const time_t when = time(nullptr) - age_seconds;
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}
using orv::clean::put;
using orv::clean::run;
using orv::clean::tree;
using Names = std::set<std::string>;

// A temporary folder holding the mirror and, beside it, what links point to.
struct Mirror {
    std::string dir, root;

    Mirror()
    {
        char name[] = "/tmp/orvane-clean-XXXXXX";
        dir = mkdtemp(name);
        root = dir + "/mirror";
        fs::create_directories(root);
    }
    ~Mirror()
    {
        for (auto it = fs::recursive_directory_iterator(dir);
             it != fs::recursive_directory_iterator(); ++it)
            if (it->is_directory() && !it->is_symlink())
                chmod(it->path().c_str(), 0755);
        fs::remove_all(dir);
    }
    std::string at(const std::string &rel) const
    {
        return root + "/" + rel;
    }

    // Every kind of name a mirror holds, with sizes and ages (seconds) that
    // the cases below reckon with. 10300 bytes of regular files.
    void standard()
    {
        put(at("live/SEG_0.TS"), 1000, 700);
        for (int i = 1; i <= 6; i++)
            put(at("live/seg_" + std::to_string(i) + ".ts"), 1000, 700 - 100 * i);
        put(at("old/a/seg_1.ts"), 1000, 9000);
        put(at("live/s.m4s"), 1000, 800);
        put(at("live/init.mp4"), 100, 900);
        put(at("live/index.m3u8"), 100, 86400);
        put(at("live/page.hls"), 100, 86400);
        put(at("live/notes.txt"), 100, 86400);
        put(at("live/seg_7.ts.orvane-fill"), 400, 3600); // held by a live filler
        put(at("live/seg_8.ts.orvane-fill"), 300, 3600); // left by a filler that died
        put(at("live/seg_9.ts.orvane-fill"), 200, 10);   // just created, not yet locked
        fs::create_directories(at("empty"));
        put(dir + "/outside/far.ts", 1000, 9999);
        fs::create_symlink("../../outside/far.ts", at("live/link.ts"));
        fs::create_symlink("../../outside", at("live/away"));
    }
};

// Holds the exclusive lock of a fill file as a live filler does.
struct Filler {
    int fd;
    explicit Filler(const std::string &path) : fd(open(path.c_str(), O_RDWR | O_CLOEXEC))
    {
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    ~Filler()
    {
        close(fd);
    }
};

Names minus(const Names &a, const Names &b)
{
    Names out;
    for (const std::string &n : a)
        if (b.count(n) == 0)
            out.insert(n);
    return out;
}

// The dry run's lines: path relative to root, and the size it gives.
std::map<std::string, long long> listed(const std::string &out, const std::string &root)
{
    std::map<std::string, long long> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        size_t tab = line.find('\t');
        std::string path = tab == std::string::npos ? line : line.substr(tab + 1);
        EXPECT_EQ(path.compare(0, root.size() + 1, root + "/"), 0) << line;
        lines[path.substr(root.size() + 1)] = tab == std::string::npos ? -1 : std::stoll(line);
    }
    return lines;
}

long long size_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

struct SelectionCase {
    const char *what;
    std::vector<std::string> args;
    Names removed;
};

const Names kAllTs = {"live/seg_8.ts.orvane-fill",
                      "old/a/seg_1.ts",
                      "live/SEG_0.TS",
                      "live/seg_1.ts",
                      "live/seg_2.ts",
                      "live/seg_3.ts",
                      "live/seg_4.ts",
                      "live/seg_5.ts",
                      "live/seg_6.ts"};

Names with(Names names, std::initializer_list<const char *> more)
{
    names.insert(more.begin(), more.end());
    return names;
}

// Dead fill files go first, then segments oldest first; the lock, the grace
// period and the roles keep everything else.
const SelectionCase kSelection[] = {
    {"limit: the dead fill, then the oldest segments until 5000 bytes are left",
     {"--limit", "5000"},
     {"live/seg_8.ts.orvane-fill", "old/a/seg_1.ts", "live/SEG_0.TS", "live/seg_1.ts",
      "live/seg_2.ts", "live/seg_3.ts"}},
    {"limit with a suffix",
     {"--limit=4k"},
     {"live/seg_8.ts.orvane-fill", "old/a/seg_1.ts", "live/SEG_0.TS", "live/seg_1.ts",
      "live/seg_2.ts", "live/seg_3.ts", "live/seg_4.ts"}},
    {"age: segments mirrored more than 350 s ago",
     {"--max-age", "350s"},
     {"live/seg_8.ts.orvane-fill", "old/a/seg_1.ts", "live/SEG_0.TS", "live/seg_1.ts",
      "live/seg_2.ts", "live/seg_3.ts"}},
    {"limit 0: every segment, nothing else", {"--limit", "0"}, kAllTs},
    {"both, and the folders that the removals emptied",
     {"--max-age", "450", "--limit", "6000", "--remove-empty"},
     {"live/seg_8.ts.orvane-fill", "old/a/seg_1.ts", "live/SEG_0.TS", "live/seg_1.ts",
      "live/seg_2.ts", "old/a/", "old/"}},
    {"more segment extensions: .m4s goes, .mp4 stays",
     {"--limit", "0", "--segments", "ts,m4s"},
     with(kAllTs, {"live/s.m4s"})},
    {"inodes: the dead fill, then the oldest segments until 12 files are left",
     {"--inodes", "12"},
     {"live/seg_8.ts.orvane-fill", "old/a/seg_1.ts", "live/SEG_0.TS", "live/seg_1.ts"}},
    {"a short grace: the unlocked young fill file goes too",
     {"--max-age", "0", "--grace", "1s"},
     with(kAllTs, {"live/seg_9.ts.orvane-fill"})},
};

void PrintTo(const SelectionCase &c, std::ostream *os)
{
    *os << c.what;
}

class Selection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(Selection, DryRunListsWhatTheRunRemoves)
{
    const SelectionCase &c = GetParam();
    Mirror m;
    m.standard();
    Filler filler(m.at("live/seg_7.ts.orvane-fill"));
    const Names before = tree(m.root);

    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--dry-run");
    args.push_back(m.root);
    orv::clean::Run dry = run(args);
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(tree(m.root), before) << "a dry run removed something";
    std::map<std::string, long long> lines = listed(dry.out, m.root);
    Names dry_names;
    for (const auto &[path, size] : lines) {
        dry_names.insert(path);
        EXPECT_EQ(size, size_of(m.at(path))) << path;
    }
    EXPECT_EQ(dry_names, c.removed);

    args.erase(args.begin());
    orv::clean::Run real = run(args);
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_TRUE(real.out.empty()) << real.out;
    EXPECT_EQ(minus(before, tree(m.root)), c.removed);
    EXPECT_TRUE(fs::exists(m.dir + "/outside/far.ts"));
    // One summary line, and the dry run's says the same but for its verb.
    EXPECT_EQ(std::count(real.err.begin(), real.err.end(), '\n'), 1) << real.err;
    std::string summary = real.err.substr(real.err.find(": removed ") + 10);
    summary.erase(summary.rfind("; ")); // the time it took
    EXPECT_NE(dry.err.find(": would remove " + summary), std::string::npos) << dry.err << real.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, Selection, ::testing::ValuesIn(kSelection),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(Clean, SummaryCountsWhatWentAndWhatStays)
{
    Mirror m;
    m.standard();
    Filler filler(m.at("live/seg_7.ts.orvane-fill"));
    orv::clean::Run r = run({"--limit", "5000", m.root});
    EXPECT_EQ(r.status, 0);
    // 300 + 5 x 1000 removed; left: 3 segments, the playlist, two fill files
    // and .hls, .txt, .m4s, .mp4.
    EXPECT_NE(r.err.find(m.root + ": removed 6 files, 5300 bytes, 0 folders; kept 10 files, 5000 "
                                  "bytes (3 segments, 1 playlists, 2 fills, 4 other); "),
              std::string::npos)
        << r.err;
}

// A playlist's answers to delivery directives go once older than six target
// durations of their own (6 s when they name none), whatever the limit and
// the age allow; the playlist itself and everything else stay.
TEST(Clean, VariantsGoOnceOlderThanSixTargetDurations)
{
    Mirror m;
    struct Row {
        std::string rel;
        std::string text; // "" for size bytes of filler
        int age;
        bool stays;
    } rows[] = {
        {"live/a.m3u8.orvane-ll,_HLS_msn=1", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n", 13, false},
        // Those that stay are seconds inside their bound: the run may start
        // a second or two after their ages were set.
        {"live/a.m3u8.orvane-ll,_HLS_msn=2", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n", 8, true},
        {"live/a.m3u8.orvane-ll,_HLS_msn=3,_HLS_part=1", "#EXTM3U\n", 37, false},
        {"live/a.m3u8.orvane-ll,_HLS_msn=4,_HLS_part=1", "#EXTM3U\n", 30, true},
        {"live/.orvane-ll,parts", "", 37, false},
        // A segment's range fills: binary, no target duration in their bytes.
        {"live/s.mp4.orvane-ll,bytes=1000-1999", std::string("\0\n#EXT\xff\n", 8), 37, false},
        {"live/s.mp4.orvane-ll,bytes=2000-", std::string("\0\n#EXT\xff\n", 8), 37, false},
        {"live/s.mp4.orvane-ll,bytes=3000", std::string("\0\n#EXT\xff\n", 8), 37, false},
        {"live/s.mp4.orvane-ll,bytes=2000-2999", std::string("\0\n#EXT\xff\n", 8), 30, true},
        {"live/a.m3u8.orvane-ll,_HLS_msn=5.orvane-fill", "", 100, true}, // in the grace
        {"live/a.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n", 3600, true},
        {"live/s.ts", "", 3600, true},
    };
    for (const auto &row : rows) {
        put(m.at(row.rel), 10, row.age);
        if (!row.text.empty()) {
            std::ofstream(m.at(row.rel), std::ios::binary) << row.text;
            put_age(m.at(row.rel), row.age);
        }
    }
    orv::clean::Run r = run({"--max-age", "1d", m.root});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.rel);
        EXPECT_EQ(fs::exists(m.at(row.rel)), row.stays);
    }
    EXPECT_NE(r.err.find("(1 segments, 4 playlists, 1 fills, 0 other)"), std::string::npos)
        << r.err;
}

TEST(Clean, FillFileGoesOnceItsFillerDied)
{
    Mirror m;
    put(m.at("live/a.ts.orvane-fill"), 100, 3600);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t filler = fork();
    if (filler == 0) {
        int fd = open(m.at("live/a.ts.orvane-fill").c_str(), O_RDWR);
        if (flock(fd, LOCK_EX) == 0 && write(ready[1], "x", 1) == 1)
            pause();
        _exit(1);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(run({"--limit", "0", m.root}).status, 0);
    EXPECT_TRUE(fs::exists(m.at("live/a.ts.orvane-fill")));

    kill(filler, SIGKILL);
    waitpid(filler, nullptr, 0);
    EXPECT_EQ(run({"--limit", "0", m.root}).status, 0);
    EXPECT_FALSE(fs::exists(m.at("live/a.ts.orvane-fill")));
    close(ready[0]);
    close(ready[1]);
}

TEST(Clean, EmptiedFoldersGoOnlyWhenAskedAndNeverTheRoot)
{
    Mirror m;
    put(m.at("top.ts"), 10, 100);
    put(m.at("a/b/x.ts"), 10, 100);
    put(m.at("c/y.ts"), 10, 100);
    put(m.at("c/index.m3u8"), 10, 100);
    fs::create_directories(m.at("ready"));

    EXPECT_EQ(run({"--limit", "0", m.root}).status, 0);
    EXPECT_EQ(tree(m.root), (Names{"a/", "a/b/", "c/", "c/index.m3u8", "ready/"}));

    put(m.at("a/b/x.ts"), 10, 100);
    put(m.at("top.ts"), 10, 100);
    EXPECT_EQ(run({"--limit", "0", "--remove-empty", m.root}).status, 0);
    EXPECT_EQ(tree(m.root), (Names{"c/", "c/index.m3u8", "ready/"}));
    EXPECT_TRUE(fs::is_directory(m.root));
}

// A segment is known by the extension of its own name, as the module knows
// it: dots in folders and stems are no part of it.
TEST(Clean, DottedNamesTakeTheExtensionOfTheirOwnName)
{
    Mirror m;
    put(m.at("live.hd/seg.12.ts"), 10, 100);
    put(m.at("v1.2/filePart273.0.mp4"), 10, 100);
    put(m.at("v1.2/index.m3u8"), 10, 100);
    put(m.at("v1.2/notes.ts.txt"), 10, 100);
    put(m.at("a.ts/README"), 10, 100);

    orv::clean::Run r = run({"--limit", "0", "--segments", "ts,mp4", m.root});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(m.root), (Names{"live.hd/", "v1.2/", "v1.2/index.m3u8", "v1.2/notes.ts.txt",
                                   "a.ts/", "a.ts/README"}));
    EXPECT_NE(r.err.find("(0 segments, 1 playlists, 0 fills, 2 other)"), std::string::npos)
        << r.err;
}

struct BadInput {
    std::vector<std::string> args; // @ stands for the mirror's root
    const char *message;
};

const BadInput kBadInput[] = {
    {{"--limit", "12X", "@"}, "\"12X\" is no size"},
    {{"--limit", "abc", "@"}, "\"abc\" is no size"},
    {{"--limit", "-1", "@"}, "\"-1\" is no size"},
    {{"--limit", "1.5G", "@"}, "\"1.5G\" is no size"},
    {{"--limit", "99999999T", "@"}, "\"99999999T\" is no size"},
    {{"--limit", "9223372036854775808", "@"}, "is no size"},
    {{"--max-age", "10x", "@"}, "\"10x\" is no duration"},
    {{"--max-age", "-5", "@"}, "\"-5\" is no duration"},
    {{"--max-age", "m", "@"}, "\"m\" is no duration"},
    {{"--max-age", "0", "--grace", "soon", "@"}, "\"soon\" is no duration"},
    {{"--max-age", "0", "--daemon", "--interval", "0", "@"}, "--interval must be longer than 0"},
    {{"--max-age", "0", "--segments", ".ts", "@"}, "\".ts\" is no extension"},
    {{"--max-age", "0", "--segments", "hls", "@"}, "hls keeps its own role"},
    {{"--max-age", "0", "--segments", ",", "@"}, "--segments takes one or more extensions"},
    {{"--max-age", "0", "--segments", "ts,m3u8", "@"}, "m3u8 is listed both"},
    {{"--max-age", "0", "--playlists", "TS", "@"}, "ts is listed both"},
    {{"--max-age", "0", "--bogus", "@"}, "unknown option --bogus"},
    {{"--max-age", "0", "-x", "@"}, "unknown option -x"},
    {{"@", "--max-age"}, "--max-age needs a value"},
    {{"--limit=", "--max-age=", "--min-free=", "--inodes=", "@"},
     "give --limit, --max-age, --min-free or --inodes"},
    {{"@"}, "give --limit, --max-age, --min-free or --inodes"},
    {{"--min-free", "101%", "@"}, "\"101%\" is no size or percentage"},
    {{"--min-free", "5.5%", "@"}, "\"5.5%\" is no size or percentage"},
    {{"--min-free", "2X", "@"}, "\"2X\" is no size or percentage"},
    {{"--inodes", "1k", "@"}, "\"1k\" is no number of files"},
    {{"--inodes", "-1", "@"}, "\"-1\" is no number of files"},
    {{"--max-age", "0"}, "no FOLDER given"},
    {{"--max-age", "0", "@", "@"}, "one FOLDER only"},
    {{"--max-age", "0", "@/missing"}, "missing: No such file or directory"},
    {{"--max-age", "0", "@/live/seg_1.ts"}, "seg_1.ts is not a folder"},
};

// Each text with its first @ replaced by root.
std::vector<std::string> expand(std::vector<std::string> texts, const std::string &root)
{
    for (std::string &t : texts)
        if (size_t at = t.find('@'); at != std::string::npos)
            t.replace(at, 1, root);
    return texts;
}

TEST(Clean, BadInputExitsTwoAndRemovesNothing)
{
    Mirror m;
    m.standard();
    const Names before = tree(m.root);
    for (const BadInput &c : kBadInput) {
        std::vector<std::string> args = expand(c.args, m.root);
        orv::clean::Run r = run(args);
        std::string shown = testing::PrintToString(args);
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << ": " << r.err;
        EXPECT_EQ(tree(m.root), before) << shown;
    }
}

// Unreadable or unwritable folders, for a user the permissions apply to:
// as root, the cleaner runs as nobody over a tree that nobody owns.
TEST(Clean, NoPermissionExitsTwoAndRemovesNothing)
{
    struct Case {
        const char *folder; // made inaccessible
        mode_t mode;
        const char *message;
    };
    const Case cases[] = {
        {"", 0, "@: Permission denied (see orvane-clean --help)"},
        {"live", 0300, "cannot read @/live: Permission denied; nothing removed"},
        {"old/a", 0555, "cannot remove files from @/old/a: Permission denied; nothing removed"},
    };
    const int uid = geteuid() == 0 ? 65534 : -1;
    for (const Case &c : cases) {
        Mirror m;
        put(m.at("live/seg_1.ts"), 10, 100);
        put(m.at("old/a/seg_1.ts"), 10, 100);
        put(m.at("old/b/seg_1.ts"), 10, 100);
        if (uid >= 0) {
            ASSERT_EQ(chmod(m.dir.c_str(), 0755), 0);
            for (const std::string &p :
                 {m.root, m.at("live"), m.at("live/seg_1.ts"), m.at("old"), m.at("old/a"),
                  m.at("old/a/seg_1.ts"), m.at("old/b"), m.at("old/b/seg_1.ts")})
                ASSERT_EQ(chown(p.c_str(), uid, uid), 0) << p;
        }
        const Names before = tree(m.root);
        ASSERT_EQ(chmod(m.at(c.folder).c_str(), c.mode), 0);

        orv::clean::Run r = run({"--limit", "0", m.root}, uid);
        EXPECT_EQ(r.status, 2) << c.folder;
        EXPECT_NE(r.err.find(expand({c.message}, m.root)[0]), std::string::npos) << r.err;
        chmod(m.at(c.folder).c_str(), 0755);
        EXPECT_EQ(tree(m.root), before) << c.folder;
    }
}

TEST(Clean, DaemonPassesUntilTerminated)
{
    Mirror m;
    put(m.at("live/a.ts"), 10, 100);
    std::string err = m.dir + "/err";
    pid_t daemon = orv::clean::spawn({"--daemon", "--interval", "50ms", "--max-age", "60", m.root},
                                     m.dir + "/out", err);
    auto wait_for = [](auto done) {
        for (int i = 0; i < 400; i++) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    };
    EXPECT_TRUE(wait_for([&] { return !fs::exists(m.at("live/a.ts")); }));
    // A segment that ages after the first passes goes in a later one.
    put(m.at("live/b.ts"), 10, 100);
    EXPECT_TRUE(wait_for([&] { return !fs::exists(m.at("live/b.ts")); }));

    kill(daemon, SIGTERM);
    int status = -1;
    EXPECT_TRUE(wait_for([&] { return waitpid(daemon, &status, WNOHANG) == daemon; }));
    if (status == -1) {
        kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(orv::clean::kept_bytes(orv::clean::slurp(err)).size(), 2u);
}

// The "removed N files" figure of the summary lines, summed.
long long removed_files(const std::string &log)
{
    long long n = 0;
    for (size_t at = log.find(": removed "); at != std::string::npos;
         at = log.find(": removed ", at + 1))
        n += std::stoll(log.substr(at + 10));
    return n;
}

// The names in one folder (tree() is slow for tens of thousands).
Names names_in(const std::string &dir)
{
    Names names;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it)
        names.insert(it->path().filename().string());
    return names;
}

size_t count_files(const std::string &dir)
{
    return names_in(dir).size();
}

// put() for many files: one byte, in a folder that exists.
void put_small(const std::string &path, int age_seconds)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    timespec times[2] = {{time(nullptr) - age_seconds, 0}, {time(nullptr) - age_seconds, 0}};
    if (fd < 0 || write(fd, "x", 1) != 1 || futimens(fd, times) != 0)
        ADD_FAILURE() << path << ": " << strerror(errno);
    close(fd);
}

// A folder of the mirror swapped for a link to a folder outside it, over and
// over while the cleaner removes: the cleaner must remove nothing through the
// link, though the outside folder holds the same names.
TEST(Clean, FolderSwappedForALinkDuringThePassKeepsRemovalsInside)
{
    constexpr int kPerFolder = 20000;
    constexpr int kRounds = 200;
    Mirror m;
    const std::string elsewhere = m.dir + "/elsewhere";
    // a/ and b/ alternate from the oldest on, so the removals go from one
    // folder to the other throughout the pass.
    for (const std::string &d : {m.at("a"), m.at("b"), elsewhere})
        fs::create_directories(d);
    for (int i = 0; i < kPerFolder; i++) {
        std::string name = "/seg_" + std::to_string(i) + ".ts";
        put_small(m.at("a") + name, 100000 - 2 * i);
        put_small(m.at("b") + name, 100000 - 2 * i - 1);
        put_small(elsewhere + name, 100000);
    }
    const Names outside = names_in(elsewhere);

    const std::string err = m.dir + "/err";
    pid_t cleaner = orv::clean::spawn({"--max-age", "60", m.root}, m.dir + "/out", err);
    const std::string a = m.at("a"), moved = m.at("a-old"), first_b = m.at("b/seg_0.ts");
    int status = -1;
    auto running = [&] {
        int s;
        if (status == -1 && waitpid(cleaner, &s, WNOHANG) == cleaner)
            status = s;
        return status == -1;
    };
    // The removals have begun once the second oldest segment is gone.
    struct stat st;
    while (running() && lstat(first_b.c_str(), &st) == 0)
        sched_yield();
    int swaps = 0;
    for (int r = 0; r < kRounds && running(); r++) {
        ASSERT_EQ(rename(a.c_str(), moved.c_str()), 0) << strerror(errno);
        ASSERT_EQ(symlink(elsewhere.c_str(), a.c_str()), 0) << strerror(errno);
        swaps++;
        usleep(500);
        ASSERT_EQ(unlink(a.c_str()), 0);
        ASSERT_EQ(rename(moved.c_str(), a.c_str()), 0);
        usleep(100);
    }
    if (status == -1)
        waitpid(cleaner, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << orv::clean::slurp(err);
    ASSERT_GT(swaps, 0) << "the pass ended before the folder could be swapped";

    EXPECT_EQ(names_in(elsewhere), outside) << "files outside the mirror were removed";
    EXPECT_EQ(count_files(m.at("b")), 0u);
    const size_t gone = 2 * kPerFolder - count_files(m.at("a")) - count_files(m.at("b"));
    EXPECT_EQ(removed_files(orv::clean::slurp(err)), static_cast<long long>(gone))
        << orv::clean::slurp(err);
    std::cout << "swapped " << swaps << " times; " << gone << " segments removed, "
              << count_files(m.at("a")) << " left in a/\n";
}

// A folder of another mount bound inside the mirror is neither counted nor
// entered, though its files look like aged segments.
TEST(Clean, BindMountInsideTheMirrorIsLeftAlone)
{
    Mirror m;
    put(m.at("live/seg_1.ts"), 100, 1000);
    put(m.at("live/index.m3u8"), 10, 1000);
    const std::string source = m.dir + "/bound-source";
    for (int i = 0; i < 3; i++)
        put(source + "/seg_" + std::to_string(i) + ".ts", 1000, 5000);
    put(source + "/deep/seg_9.ts", 1000, 5000);
    const Names bound_files = tree(source);
    const std::string target = m.at("live/bound");
    fs::create_directories(target);
    struct BindMount {
        std::string at;
        ~BindMount()
        {
            if (!at.empty() && umount2(at.c_str(), MNT_DETACH) != 0)
                ADD_FAILURE() << "umount " << at << ": " << strerror(errno);
        }
    } bind;
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "mount --bind " << source << " " << target << ": " << strerror(errno)
                     << " (needs root and a mount namespace of one's own)";
    bind.at = target;

    orv::clean::Run dry = run({"--dry-run", "--limit", "0", m.root});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, "100\t" + m.at("live/seg_1.ts") + "\n");
    orv::clean::Run r = run({"--limit", "0", m.root});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(": removed 1 files, 100 bytes, 0 folders; kept 1 files, 10 bytes "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(tree(source), bound_files);
    EXPECT_FALSE(fs::exists(m.at("live/seg_1.ts")));
}

// SIGHUP, as sent to daemons to reopen their logs, starts a new pass; the
// daemon goes on and still ends on SIGTERM.
TEST(Clean, DaemonPassesAgainOnHangupAndEndsOnTerminate)
{
    Mirror m;
    put(m.at("live/a.ts"), 10, 100);
    const std::string err = m.dir + "/err";
    // An interval far longer than the test: every later pass is the signal's.
    pid_t daemon = orv::clean::spawn({"--daemon", "--interval", "1h", "--max-age", "60", m.root},
                                     m.dir + "/out", err);
    int status = -1;
    auto wait_for = [&](auto done) {
        for (int i = 0; i < 400; i++) {
            if (done())
                return true;
            if (status == -1 && waitpid(daemon, &status, WNOHANG) == daemon)
                return done();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    };
    auto passes = [&] { return orv::clean::kept_bytes(orv::clean::slurp(err)).size(); };
    EXPECT_TRUE(wait_for([&] { return passes() == 1; }));
    EXPECT_FALSE(fs::exists(m.at("live/a.ts")));

    put(m.at("live/b.ts"), 10, 100);
    kill(daemon, SIGHUP);
    EXPECT_TRUE(wait_for([&] { return passes() == 2; })) << orv::clean::slurp(err);
    EXPECT_FALSE(fs::exists(m.at("live/b.ts")));
    EXPECT_EQ(status, -1) << "the daemon ended on SIGHUP";

    if (status == -1) {
        kill(daemon, SIGTERM);
        EXPECT_TRUE(wait_for([&] { return status != -1; }));
    }
    if (status == -1) {
        kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(passes(), 2u);
}

} // namespace
