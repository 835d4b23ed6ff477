// Running orvane-clean from a test, and looking at the tree it leaves.
#include "cleaner.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace orv::clean {

const char *program()
{
    return ORVANE_CLEAN_PROGRAM;
}

// Returns what fork gave, so a failed fork is a negative pid, which wait_exit turns into -1.
// Failures in the child show as exit status 127.
pid_t spawn(const std::vector<std::string> &args, const std::string &out_path,
            const std::string &err_path, int uid)
{
    // The pointers borrow from args, which outlives the fork; the child has its own copy of that
    // memory. execv needs the null at the end.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit, unlike exit, leaves the buffers and exit handlers inherited from the test process
        // alone.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        // Groups go first: once the user is no longer root, they cannot be changed. The output
        // files were opened earlier, with the test's own rights.
        if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int wait_exit(pid_t pid)
{
    int status;
    // waitpid would take 0 or a negative pid as a group of children or any child.
    if (pid <= 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Run run(const std::vector<std::string> &args, int uid)
{
    char dir[] = "/tmp/orvane-clean-run-XXXXXX";
    Run r;
    // mkdtemp writes the real name into dir; on failure the default status of -1 is returned.
    if (mkdtemp(dir) == nullptr)
        return r;
    std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    r.status = wait_exit(spawn(args, out, err, uid));
    r.out = slurp(out);
    r.err = slurp(err);
    std::filesystem::remove_all(dir);
    return r;
}

std::set<std::string> tree(const std::string &root)
{
    namespace fs = std::filesystem;
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        // is_directory() follows links, so a link to a folder needs the second test to stay
        // without a slash.
        names.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
    }
    return names;
}

int64_t tree_bytes(const std::string &root)
{
    namespace fs = std::filesystem;
    int64_t bytes = 0;
    std::error_code ec;
    // With an error code nothing is thrown: a missing root gives 0, and a failed step ends the
    // walk with the sum so far.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st;
        if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            bytes += st.st_size;
    }
    return bytes;
}

void put(const std::string &path, size_t size, int age_seconds)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream closes at the end of this statement; a later write would undo the age
    // set below.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    timespec times[2];
    times[0].tv_sec = time(nullptr) - age_seconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        ADD_FAILURE() << "utimensat " << path << ": " << strerror(errno);
}

// Gives one entry per summary line, so its size also counts passes: "; kept 10 files, 5000 bytes"
// adds 5000.
std::vector<int64_t> kept_bytes(const std::string &log)
{
    static const std::regex kept("; kept [0-9]+ files, ([0-9]+) bytes");
    std::vector<int64_t> out;
    for (std::sregex_iterator it(log.begin(), log.end(), kept), end; it != end; ++it)
        out.push_back(std::stoll((*it)[1]));
    return out;
}

} // namespace orv::clean
