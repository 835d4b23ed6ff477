// Runs /usr/sbin/apache2 on a generated configuration in a temporary folder.
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

// server_environment() walks this null-terminated array to copy the test's own environment for the
// server.
extern char **environ;

namespace orv {

namespace {

const char *const kApache = "/usr/sbin/apache2";
const char *const kModuleDir = "/usr/lib/apache2/modules";
// launch() and graceful() compare the number of log lines holding this text before and after they
// act, since the server writes it once it is up and again after a graceful restart.
const char *const kResumed = "resuming normal operations";

// Replaces the whole file: an older, longer content leaves no tail behind, so write_config() can
// rewrite the same path for a new port or configuration.
void spit(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a replacement that contains the pattern is
    // not expanded again. Replacing "a" by "aa" in "ba" gives "baa" and ends.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

sockaddr_in loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// A port that was free a moment ago; start() retries when apache2 loses the
// race. Ports come from below the range the kernel hands out to outgoing
// connections, so the many clients of a parallel run cannot take them.
int free_port()
{
    // Seeding with the process id makes test processes that run side by side probe different
    // ports; being atomic and static, it also moves on with each call inside one process.
    static std::atomic<unsigned> salt{static_cast<unsigned>(getpid()) * 7919u};
    for (int attempt = 0; attempt < 200; ++attempt) {
        // The remainder lies in 0 to 11999, so ports run from 20000 to 31999.
        int port = 20000 + static_cast<int>((salt += 104729u) % 12000u);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(port);
        bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok)
            return port;
    }
    // Zero means that 200 probes found no free port.
    return 0;
}

// Tells whether something accepts connections on the port, not who does; launch() therefore also
// asks for the server's own log line.
bool can_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Root runs the server as www-data, which must reach and write the test files.
bool server_user(uid_t *uid, gid_t *gid)
{
    // Without root the server runs as the test's own user, so no change of owner is needed. *uid
    // and *gid are set only when the result is true.
    if (geteuid() != 0)
        return false;
    passwd *pw = getpwnam("www-data");
    if (pw == nullptr)
        return false;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

// Builds the complete environment that spawn() hands to execve(): a copy of the test's own, with
// the preload and sanitizer variables replaced by ones that fit this server's folder.
std::vector<std::string> server_environment(const std::string &dir, const std::string &runtime,
                                            const std::string &preload = "")
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string var = *e;
        // Values inherited from the test are dropped, otherwise a name could appear twice or
        // reports could go to a folder that check_reports() does not read.
        if (var.rfind("LD_PRELOAD=", 0) == 0 || var.rfind("ASAN_OPTIONS=", 0) == 0 ||
            var.rfind("UBSAN_OPTIONS=", 0) == 0)
            continue;
        env.push_back(var);
    }
    // The sanitizer runtime has to come first.
    std::string preloads = runtime;
    // With runtime "/r.so" and preload "/m.so" the result is "/r.so /m.so"; with no runtime it is
    // just "/m.so", without a leading space.
    if (!preload.empty())
        preloads += (preloads.empty() ? "" : " ") + preload;
    if (!preloads.empty())
        env.push_back("LD_PRELOAD=" + preloads);
    if (!runtime.empty()) {
        // Leaks are off: the server frees its pools by exiting.
        env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:log_path=" + dir + "/asan/report");
        env.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=" + dir +
                      "/asan/ubsan");
    }
    return env;
}

// fork/exec with everything prepared first: tests may have threads running.
pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &env, int out_fd)
{
    // These arrays only borrow the strings' buffers, so args and env must stay unchanged until
    // execve() has run in the child. Both end in a null pointer, as execve() requires.
    std::vector<char *> argv, envp;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The child leads a new process group whose id is its pid. stop() and kill_tree() signal
        // that group to reach the server's children too. Parent and child both call setpgid(), so
        // the group exists whichever of them runs first.
        setpgid(0, 0);
        // A test killed by its time-out takes its server with it. The signal
        // follows the forking thread, so servers are started from the test's
        // own thread.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no death signal will come any more; the
        // changed parent id shows this and the child gives up.
        if (getppid() != parent)
            _exit(127);
        dup2(null_fd, 0);
        // The copies made by dup2() lose the close-on-exec flag, so only descriptors 0, 1 and 2 of
        // these survive execve().
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve() failed. _exit() skips the exit handlers and stdio flushing
        // that belong to the test process.
        _exit(127);
    }
    if (pid > 0)
        setpgid(pid, pid);
    ::close(null_fd);
    return pid;
}

// Reads the state and parent id from /proc. A process that is gone gives an empty text and counts
// as not alive, and so does a zombie, which has ended and only waits to be reaped. Checking the
// parent guards against a pid reused by an unrelated process.
bool alive_child_of(pid_t pid, pid_t parent)
{
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ')'. In "12 (a) b) S 7"
    // the last ')' is the one before the state, so the scan yields 'S' and 7.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return false;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2)
        return false;
    return ppid == parent && state != 'Z';
}

// Runs a command line made of the harness's own paths; its output goes to
// *output. Returns the exit status.
int run_command(const std::string &command, std::string *output)
{
    output->clear();
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    // -1 stands for a command that could not be started or did not exit normally; an exit status
    // is 0 to 255.
    if (p == nullptr)
        return -1;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        output->append(buf, n);
    int status = pclose(p);
    // Without its final newline the output can be used as a word: mount_exfat() takes the device
    // name printed by losetup straight into the next command.
    while (!output->empty() && output->back() == '\n')
        output->pop_back();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Writes the bytes to a temporary file and lets sha1sum read it. Failures come back as a text in
// parentheses, which cannot equal a digest, so a comparison with an expected value fails and shows
// the reason.
std::string sha1_hex(const std::string &bytes)
{
    char tmpl[] = "/tmp/orvane-sha1-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return "(no temporary file)";
    // A short write counts as failure, as the digest of part of the data would look like a valid
    // result.
    const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    std::string out;
    if (FILE *p = written ? popen(("sha1sum " + std::string(tmpl)).c_str(), "r") : nullptr) {
        // sha1sum prints the 40 hex digits first and the file name after them; the 41st byte stays
        // zero and ends the string.
        char text[41] = {};
        if (fread(text, 1, 40, p) == 40)
            out = text;
        pclose(p);
    }
    unlink(tmpl);
    return out.empty() ? "(no sha1sum)" : out;
}

// Returns an empty string for a missing or unreadable file as well as for an empty one. Log
// reading and alive_child_of() rely on this, because their files may not exist yet or any more.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string module_path()
{
    return ORVANE_MODULE_PATH;
}

// Milliseconds on the steady clock, which does not jump when the system time is set. The values
// serve for deadlines and differences, not as dates.
long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Apache::Apache(ApacheConfig config) : config_(std::move(config))
{
    char tmpl[] = "/tmp/orvane-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return;
    }
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    mkdir((dir_ + "/run").c_str(), 0755);
    mkdir(docroot().c_str(), 0755);
    own(docroot());
    // Children running as www-data write their reports here.
    mkdir((dir_ + "/asan").c_str(), 0777);
    chmod((dir_ + "/asan").c_str(), 0777);
    port_ = free_port();
    if (const char *runtime = getenv("ORVANE_SANITIZE_RUNTIME"))
        sanitizer_runtime_ = runtime;
    if (config_.mirror_fs == "exfat")
        mount_exfat();
    else if (config_.mirror_fs == "tmpfs")
        mount_tmpfs();
    else if (!config_.mirror_fs.empty())
        mount_failure_ = mirror_fs_unavailable(config_.mirror_fs);
    if (!mount_failure_.empty())
        ADD_FAILURE() << "no " << config_.mirror_fs << " mirror: " << mount_failure_;
}

std::string mirror_fs_unavailable(const std::string &fs)
{
    uid_t uid;
    gid_t gid;
    if (fs == "tmpfs")
        return server_user(&uid, &gid) ? "" : "a tmpfs mirror needs root";
    if (fs != "exfat")
        return "no such mirror file system: " + fs;
    if (!server_user(&uid, &gid))
        return "an exFAT mirror needs root";
    if (access("/dev/fuse", R_OK | W_OK) != 0 || access("/sbin/mount.exfat-fuse", X_OK) != 0 ||
        access("/sbin/mkfs.exfat", X_OK) != 0 || access("/sbin/losetup", X_OK) != 0)
        return "FUSE or exFAT tools missing (/dev/fuse, exfat-fuse, exfatprogs)";
    return "";
}

// GoogleTest finds this overload by name and prints parameters with it, for example "event on
// exfat", or just "event" without a file system.
void PrintTo(const Mirror &m, std::ostream *os)
{
    *os << m.mpm << (m.fs.empty() ? "" : " on ") << m.fs;
}

// Both process models, each once with an empty fs, which mounts nothing, and once with an exFAT
// mirror.
std::vector<Mirror> mpms_and_mirrors()
{
    return {{"event", ""}, {"prefork", ""}, {"event", "exfat"}, {"prefork", "exfat"}};
}

// Joins the two parts without a separator, "prefork" and "exfat" giving "preforkexfat".
std::string mirror_name(const Mirror &m)
{
    return m.mpm + m.fs;
}

// An exFAT image on a loop device, mounted through FUSE at the mirror folder
// and owned by the server's user, as an operator would mount a card or disk.
void Apache::mount_exfat()
{
    uid_t uid;
    gid_t gid;
    mount_failure_ = mirror_fs_unavailable("exfat");
    if (!mount_failure_.empty() || !server_user(&uid, &gid))
        return;
    const std::string image = dir_ + "/exfat.img";
    const std::string point = docroot() + "/" + config_.mirror_dir;
    std::string out;
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // 64 << 20 is 67108864 bytes, or 64 MiB. ftruncate() only sets the length, so blocks are used
    // as the file system gets written.
    int sized = fd >= 0 && ftruncate(fd, 64 << 20) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!sized ||
        run_command("/sbin/mkfs.exfat " + image, &out) != 0) {
        mount_failure_ = "mkfs.exfat: " + out;
        return;
    }
    if (run_command("/sbin/losetup --find --show " + image, &out) != 0) {
        mount_failure_ = "losetup: " + out;
        return;
    }
    // Stored before the mount is tried, so that unmount() can detach the device even if the mount
    // fails.
    loop_ = out;
    mkdir(point.c_str(), 0755);
    own(point);
    // exFAT stores no owners, so uid and gid decide whom the files belong to. allow_other is
    // needed because FUSE otherwise admits only the user who mounted, here root and not www-data.
    if (run_command("/sbin/mount.exfat-fuse -o uid=" + std::to_string(uid) + ",gid=" +
                        std::to_string(gid) + ",umask=022,allow_other " + loop_ + " " + point,
                    &out) != 0) {
        mount_failure_ = "mount.exfat-fuse: " + out;
        unmount();
        return;
    }
    // Set only after a successful mount; an empty value tells unmount() that there is nothing to
    // take down but the loop device.
    mounted_ = point;
}

// A tmpfs of mirror_size bytes at the mirror folder, owned by the server's
// user: a disk that fills.
void Apache::mount_tmpfs()
{
    uid_t uid;
    gid_t gid;
    mount_failure_ = mirror_fs_unavailable("tmpfs");
    if (!mount_failure_.empty() || !server_user(&uid, &gid))
        return;
    const std::string point = docroot() + "/" + config_.mirror_dir;
    mkdir(point.c_str(), 0755);
    const std::string options = "size=" + config_.mirror_size +
                                ",mode=0755,uid=" + std::to_string(uid) +
                                ",gid=" + std::to_string(gid);
    if (::mount("tmpfs", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        mount_failure_ = std::string("mount tmpfs: ") + strerror(errno);
        return;
    }
    mounted_ = point;
}

// Undoes mount_exfat() in reverse order and copes with a half-done setup. Each name is cleared
// once its part is undone, so a second call does not repeat it. Umount is tried 50 times with 100
// ms between, about five seconds.
void Apache::unmount()
{
    std::string out;
    // The FUSE daemon may still be finishing the server's last writes.
    for (int attempt = 0; !mounted_.empty() && attempt < 50; ++attempt) {
        if (run_command("/bin/umount " + mounted_, &out) == 0)
            mounted_.clear();
        else
            sleep_ms(100);
    }
    if (!mounted_.empty())
        ADD_FAILURE() << "cannot unmount " << mounted_ << ": " << out;
    if (!loop_.empty() && run_command("/sbin/losetup -d " + loop_, &out) == 0)
        loop_.clear();
}

// The order matters: the server must be gone before its mirror can be unmounted, and the mirror
// unmounted before the folder is deleted.
Apache::~Apache()
{
    stop();
    unmount();
    if (dir_.empty())
        return;
    // A failed umount has called ADD_FAILURE() itself, so this branch also keeps remove_all() away
    // from a folder that still has a file system mounted in it.
    if (::testing::Test::HasFailure()) {
        std::cerr << "[ harness  ] test folder kept: " << dir_ << "\n";
        std::string log = error_log();
        if (!log.empty())
            std::cerr << "--- " << dir_ << "/error.log ---\n" << log << "--- end ---\n";
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Fills in the markers tests write in their configuration. The port is read at the time of the
// call, so text rendered after start() has chosen another port carries the new one.
std::string Apache::expand(const std::string &text) const
{
    std::string out = replace_all(text, "@DOCROOT@", docroot());
    out = replace_all(out, "@DIR@", dir_);
    out = replace_all(out, "@ORIGIN_PORT@", std::to_string(origin_port_));
    return replace_all(out, "@PORT@", std::to_string(port_));
}

// The stand-alone server's template (conf/standalone.conf.in) filled in, as
// the benchmarks and the scripts fill it: @NAME@ alone on a line stands for
// lines, dropped when empty; within a line for a word; "##" lines are notes.
namespace {

std::string fill_template(const std::string &path, const std::map<std::string, std::string> &values)
{
    // A name without a value fails the test but yields an empty text, so the rest of the template
    // is still filled in.
    auto value = [&](const std::string &name) {
        auto it = values.find(name);
        if (it == values.end()) {
            ADD_FAILURE() << path << ": no value for @" << name << "@";
            return std::string();
        }
        std::string v = it->second;
        // Blocks such as the LoadModule lines end in a newline, and the caller adds one of its
        // own; without this a blank line would follow.
        while (!v.empty() && v.back() == '\n')
            v.pop_back();
        return v;
    };
    std::istringstream in(slurp(path));
    std::string out, line;
    while (std::getline(in, line)) {
        if (line.rfind("##", 0) == 0)
            continue;
        // The second '@' has to be the last character. "@A@:@B@" also starts and ends with '@',
        // but its second one is at index 2 and not 6, so it is treated as a line with two words.
        if (line.size() > 2 && line.front() == '@' && line.back() == '@' &&
            line.find('@', 1) == line.size() - 1) {
            std::string block = value(line.substr(1, line.size() - 2));
            if (!block.empty())
                out += block + "\n";
            continue;
        }
        for (size_t at = line.find('@'); at != std::string::npos; at = line.find('@', at)) {
            size_t end = line.find('@', at + 1);
            // A single '@' without a partner stays in the line as it is.
            if (end == std::string::npos)
                break;
            std::string word = value(line.substr(at + 1, end - at - 1));
            line.replace(at, end - at + 1, word);
            // Continues behind the inserted word, so an '@' within a value is not taken for a
            // marker.
            at += word.size();
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace

// Builds the configuration text from c together with this object's folder and port. The test's own
// parts go through expand() first, since fill_template() does not look into inserted values.
std::string Apache::render(const ApacheConfig &c) const
{
    uid_t uid;
    gid_t gid;
    std::string load;
    // Modules are loaded in the order of the list; authz_core gets no line here.
    for (const auto &m : c.modules)
        if (m != "authz_core")
            load += "LoadModule " + m + "_module " + kModuleDir + "/mod_" + m + ".so\n";
    if (c.load_orvane)
        load += "LoadModule orvane_module " + module_path() + "\n";
    std::string location;
    // Without a location the value is empty and, for a marker alone on its line, the line
    // disappears.
    if (!c.location.empty())
        location = "<Location \"" + expand(c.location) + "\">\n    SetHandler orvane-handler\n" +
                   expand(c.location_extra) + "\n</Location>";
    return fill_template(ORVANE_STANDALONE_CONF,
                         {{"ROOT", dir_},
                          {"ADDRESS", "127.0.0.1"},
                          {"PORT", std::to_string(port_)},
                          {"USER", server_user(&uid, &gid) ? "User www-data\nGroup www-data" : ""},
                          {"LOG_LEVEL", "notice"},
                          {"MPM", c.mpm},
                          {"MODULES", kModuleDir},
                          {"LOAD", load},
                          {"DOCROOT", docroot()},
                          {"GLOBAL", expand(c.global)},
                          {"LOCATION", location},
                          {"TAIL", expand(c.raw_tail)}});
}

void Apache::write_config(const ApacheConfig &config)
{
    spit(conf_path(), render(config));
}

// Starts one server process and waits until it serves. On failure *why is "port" when the address
// was in use, which start() answers with a new attempt, or another text, which ends the attempts.
// pid_ may still name a running process then, so the caller has to call kill_tree().
bool Apache::launch(std::string *why)
{
    // The log may hold an earlier run of this server.
    size_t resumed_before = count_log(kResumed);
    int out = open((dir_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = spawn({kApache, "-f", conf_path(), "-DFOREGROUND"},
                 server_environment(dir_, sanitizer_runtime_,
                                    config_.preload_orvane ? module_path() : ""),
                 out);
    ::close(out);
    if (pid_ < 0) {
        *why = "fork failed";
        return false;
    }
    // Ten seconds, or thirty with a sanitizer runtime, which slows the server down.
    long long deadline = now_ms() + (sanitizer_runtime_.empty() ? 10000 : 30000);
    while (now_ms() < deadline) {
        int status;
        // The server stays in the foreground, so its pid ending means that the start failed. It
        // has been reaped here, and pid_ must be cleared before the number can be reused.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // Before its log is open the server reports a lost port on stderr.
            std::string log = error_log() + slurp(dir_ + "/stderr.log");
            *why = log.find("Address already in use") != std::string::npos ? "port" : "exited";
            return false;
        }
        // Both tests are needed: the log line alone does not show that connections are accepted,
        // and a connection alone could reach another process that holds the port.
        if (count_log(kResumed) > resumed_before && can_connect(port_))
            return true;
        sleep_ms(20);
    }
    *why = "no answer within the time";
    return false;
}

// Tries up to five times, but only a lost port is worth another try. The configuration is written
// anew in each round because it contains the port.
bool Apache::start()
{
    if (dir_.empty())
        return false;
    std::string why;
    for (int attempt = 0; attempt < 5; ++attempt) {
        write_config(config_);
        if (launch(&why))
            return true;
        // Ends a server that ran out of time; after an early exit pid_ is already -1 and this does
        // nothing.
        kill_tree();
        if (why != "port")
            break;
        // Another process took the port between probe and bind.
        truncate((dir_ + "/error.log").c_str(), 0);
        // launch() searches both logs in full, so an old "Address already in use" would make a
        // later, different failure look like a lost port.
        truncate((dir_ + "/stderr.log").c_str(), 0);
        port_ = free_port();
    }
    ADD_FAILURE() << "apache2 did not start (" << why << ") in " << dir_ << "\n--- error.log ---\n"
                  << error_log() << "--- stderr ---\n"
                  << slurp(dir_ + "/stderr.log");
    return false;
}

void Apache::kill_tree()
{
    // The guard also protects the test itself: kill() with a negated pid of 0 would signal the
    // test's own process group, and with a negated -1 it would signal process 1.
    if (pid_ <= 0)
        return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Asks the parent process to end and gives it 15 seconds before the whole group is killed. A
// second call returns at once, so a test may stop the server itself and leave the destructor
// nothing to do. Reports are read last, when the server has finished writing them.
void Apache::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    long long deadline = now_ms() + 15000;
    bool exited = false;
    while (!exited && now_ms() < deadline) {
        exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!exited)
            sleep_ms(10);
    }
    if (!exited) {
        ADD_FAILURE() << "apache2 did not stop on SIGTERM; killed";
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    } else if (kill(-pid_, 0) == 0) {
        // Children that outlived their parent are in its process group.
        kill(-pid_, SIGKILL);
    }
    pid_ = -1;
    check_reports();
}

// Turns traces of trouble into test failures: report files in the asan folder and crash lines in
// the error log. An unreadable folder sets ec and gives an empty loop instead of an exception.
void Apache::check_reports()
{
    if (dir_.empty())
        return;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir_ + "/asan", ec)) {
        ADD_FAILURE() << "sanitizer report " << entry.path().string() << ":\n"
                      << slurp(entry.path().string());
        // Reported once: a later stop() of the same server must not repeat it.
        std::filesystem::rename(entry.path(), dir_ + "/" + entry.path().filename().string() + ".seen",
                                ec);
    }
    // The server respawns a crashed child silently for the client; its parent
    // logs "exit signal" for it.
    for (const auto &line : log_lines())
        if (line.find("exit signal") != std::string::npos)
            ADD_FAILURE() << "a server process crashed: " << line;
}

// Lists the direct children of the server's parent process by going through /proc. The result is a
// snapshot: processes may come and go while it is read.
std::vector<pid_t> Apache::children() const
{
    std::vector<pid_t> out;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return out;
    while (dirent *e = readdir(proc)) {
        // atoi() gives 0 for entries such as "self" or "meminfo", which are skipped.
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid > 0 && alive_child_of(pid, pid_))
            out.push_back(pid);
    }
    closedir(proc);
    return out;
}

size_t Apache::child_descriptors() const
{
    size_t n = 0;
    for (pid_t child : children()) {
        DIR *fds = opendir(("/proc/" + std::to_string(child) + "/fd").c_str());
        if (fds == nullptr)
            continue;
        while (dirent *e = readdir(fds))
            n += e->d_name[0] != '.';
        closedir(fds);
    }
    return n;
}

bool Apache::graceful(const ApacheConfig &config, bool wait_old)
{
    if (pid_ <= 0) {
        ADD_FAILURE() << "graceful() on a server that is not running";
        return false;
    }
    size_t before = count_log(kResumed);
    std::vector<pid_t> old = children();
    config_ = config;
    write_config(config_);
    kill(pid_, SIGUSR1);
    long long deadline = now_ms() + (sanitizer_runtime_.empty() ? 10000 : 30000);
    while (count_log(kResumed) <= before) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            ADD_FAILURE() << "apache2 exited on graceful restart\n" << error_log();
            return false;
        }
        if (now_ms() > deadline) {
            ADD_FAILURE() << "graceful restart did not finish\n" << error_log();
            return false;
        }
        sleep_ms(10);
    }
    // Until the old children are gone one of them may still take a connection
    // and answer with the old configuration.
    for (pid_t child : old) {
        while (wait_old && alive_child_of(child, pid_)) {
            if (now_ms() > deadline) {
                ADD_FAILURE() << "old child " << child << " still running after graceful restart";
                return false;
            }
            sleep_ms(10);
        }
    }
    // A connection made before a new child runs waits in the backlog until the
    // parent's next maintenance pass (up to a second on event).
    auto new_child = [&] {
        for (pid_t child : children())
            if (std::find(old.begin(), old.end(), child) == old.end())
                return true;
        return false;
    };
    while (!new_child() || !can_connect(port_)) {
        if (now_ms() > deadline) {
            ADD_FAILURE() << "no new server process after graceful restart\n" << error_log();
            return false;
        }
        sleep_ms(5);
    }
    return true;
}

// Runs "apache2 -t" on a throw-away instance with its own folder, which its destructor removes.
// Returns the exit status, -1 if the check could not be set up, or 128 plus the signal number:
// death by signal 11 gives 139.
int Apache::check_config(const ApacheConfig &config, std::string *output)
{
    Apache a(config);
    if (a.dir_.empty())
        return -1;
    a.write_config(a.config_);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return -1;
    // Standard output and error both go into the pipe, so *output holds them in the order written.
    // The parent's copy of the write end is closed next, or read() would not see the end.
    pid_t pid = spawn({kApache, "-t", "-f", a.conf_path()},
                      server_environment(a.dir_, a.sanitizer_runtime_), pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // The pipe is emptied before waitpid(); a child with more output than the pipe holds would
    // otherwise block while the parent waits for it.
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    a.check_reports();
    if (output != nullptr)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Apache::error_log() const
{
    return slurp(dir_ + "/error.log");
}

std::vector<std::string> Apache::log_lines() const
{
    std::vector<std::string> lines;
    std::istringstream in(error_log());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Counts matching lines, not matches: a line with the text twice adds one. The file is read afresh
// on each call, so polling sees new lines.
size_t Apache::count_log(const std::string &needle) const
{
    size_t n = 0;
    for (const auto &line : log_lines())
        if (line.find(needle) != std::string::npos)
            ++n;
    return n;
}

// Waits until the whole log, including what was there before the call, holds at least count
// matching lines. The log is looked at before the time, so even a timeout of 0 gets one look.
bool Apache::wait_log(const std::string &needle, int timeout_ms, size_t count) const
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        if (count_log(needle) >= count)
            return true;
        if (now_ms() > deadline)
            return false;
        sleep_ms(10);
    }
}

// Does nothing unless the tests run as root; then the file goes to www-data, so that the server
// can change it.
void Apache::own(const std::string &path) const
{
    uid_t uid;
    gid_t gid;
    if (server_user(&uid, &gid) && chown(path.c_str(), uid, gid) != 0)
        ADD_FAILURE() << "chown " << path << ": " << strerror(errno);
}

// Creates each missing level below the document root. "a//b/" gives "a" and "a/b", as empty parts
// are skipped. Folders that exist already keep their owner and mode.
void Apache::make_dir(const std::string &relpath)
{
    std::string path = docroot();
    std::istringstream parts(relpath);
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty())
            continue;
        path += "/" + part;
        if (mkdir(path.c_str(), 0755) == 0)
            own(path);
        else if (errno != EEXIST)
            ADD_FAILURE() << "mkdir " << path << ": " << strerror(errno);
    }
}

void Apache::write_file(const std::string &relpath, const std::string &bytes)
{
    // "a/b.txt" creates "a" first; a plain name needs no folder.
    size_t slash = relpath.rfind('/');
    if (slash != std::string::npos)
        make_dir(relpath.substr(0, slash));
    std::string path = docroot() + "/" + relpath;
    spit(path, bytes);
    own(path);
}

void Apache::set_mtime(const std::string &relpath, time_t mtime)
{
    timespec times[2];
    // The access time gets the same value. Zero nanoseconds make the time a whole second, so it
    // compares equal to the time_t given.
    times[0].tv_sec = mtime;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    std::string path = docroot() + "/" + relpath;
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        ADD_FAILURE() << "utimensat " << path << ": " << strerror(errno);
}

std::string Apache::read_file(const std::string &relpath) const
{
    return slurp(docroot() + "/" + relpath);
}

// True for folders too. stat() follows symbolic links, so a dangling link counts as missing.
bool Apache::file_exists(const std::string &relpath) const
{
    struct stat st;
    return stat((docroot() + "/" + relpath).c_str(), &st) == 0;
}

}  // namespace orv
