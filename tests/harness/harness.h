// Test harness: a real apache2 on a loopback port with a generated
// configuration, a raw HTTP client, and a scripted origin server.
#ifndef ORVANE_TEST_HARNESS_H
#define ORVANE_TEST_HARNESS_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orv {

// The module under test, as built by CMake.
std::string module_path();

struct ApacheConfig {
    std::string mpm = "event";          // event, prefork or worker
    std::string global;                 // server-level lines, after the module is loaded
    std::string location = "/live";     // URL path with SetHandler orvane-handler; empty: none
    std::string location_extra;         // lines inside that <Location>
    std::vector<std::string> modules;   // extra modules by short name: "deflate" -> mod_deflate.so
    bool load_orvane = true;
    // Also preload the module so it stays mapped across restarts (as if built
    // in): its static state then lives through a re-read of the configuration.
    bool preload_orvane = false;
    std::string raw_tail;               // appended last (virtual hosts and the like)
    // A folder below the document root that lives on a file system of its own
    // made for the server: "exfat" (through FUSE: no sticky bit, no user
    // attributes, no unnamed files) or empty for the document root's own.
    // "tmpfs" is a small one of mirror_size bytes, which a test fills.
    std::string mirror_fs;
    std::string mirror_dir = "live";
    std::string mirror_size = "1m";
};
// In every text above, @DIR@, @DOCROOT@, @PORT@ and @ORIGIN_PORT@ are replaced.

// Why a mirror on that file system cannot be made on this machine; empty when
// it can. Tests that ask for one skip with this.
std::string mirror_fs_unavailable(const std::string &fs);

// A parameter of rows that run on each MPM, on the document root's own file
// system and on one that keeps no sticky bit, no user attributes and no
// unnamed files (exFAT).
struct Mirror {
    std::string mpm, fs;
};
void PrintTo(const Mirror &m, std::ostream *os);
std::vector<Mirror> mpms_and_mirrors();
std::string mirror_name(const Mirror &m);

// The module switched on over the document root in front of the test's
// origin (orvaneHost 127.0.0.1, orvanePort @ORIGIN_PORT@), a fetch given up
// after timeout seconds; without origin, a mirror that only delivers.
// directives come last: the last occurrence of a directive wins, so a test
// appends the ones it changes.
struct EdgeSetup {
    std::string directives;
    std::string mpm = "event";
    int debug = 0;        // orvaneDebug, written when not 0
    int timeout = 5;      // orvaneTimeout, written when not 0
    bool origin = true;   // orvaneHost and orvanePort
};
ApacheConfig edge_config(const EdgeSetup &setup);
// The same with the level-1 traces on, which tell which way a fill went.
EdgeSetup with_traces(const std::string &directives = "", const std::string &mpm = "event");

// One apache2 process tree in a temporary folder of its own. The folder is
// removed at the end unless the running test failed; then its path and the
// error log are printed.
class Apache {
public:
    explicit Apache(ApacheConfig config = {});
    ~Apache();
    Apache(const Apache &) = delete;
    Apache &operator=(const Apache &) = delete;

    // Starts apache2 in the foreground and waits until it answers. On failure
    // the error log is printed and a test failure is recorded. Start it from
    // the thread that runs the test: the server ends with that thread.
    bool start();
    // Stops the server and waits for it; sanitizer reports and crashed
    // children found then are test failures.
    void stop();
    // Rewrites the configuration and restarts gracefully; returns once the new
    // generation answers and the old children are gone (or, without
    // wait_old, while old children still finish what they hold).
    bool graceful(const ApacheConfig &config, bool wait_old = true);

    // Runs `apache2 -t` on a configuration; returns its exit code.
    static int check_config(const ApacheConfig &config, std::string *output);

    int port() const { return port_; }
    const std::string &dir() const { return dir_; }
    std::string docroot() const { return dir_ + "/htdocs"; }
    std::string conf_path() const { return dir_ + "/httpd.conf"; }
    bool running() const { return pid_ > 0; }
    // Why the mirror_fs asked for could not be made; empty when it was (or
    // none was asked). Tests skip with it.
    const std::string &mount_failure() const { return mount_failure_; }
    pid_t pid() const { return pid_; }
    // Its children alive now.
    std::vector<pid_t> children() const;
    // The descriptors its children hold open now, all together.
    size_t child_descriptors() const;

    std::string error_log() const;
    std::vector<std::string> log_lines() const;
    // Lines containing needle.
    size_t count_log(const std::string &needle) const;
    bool wait_log(const std::string &needle, int timeout_ms = 5000, size_t count = 1) const;

    void set_origin_port(int port) { origin_port_ = port; }
    // Files in the document root, reachable and writable by the server's user.
    void write_file(const std::string &relpath, const std::string &bytes);
    void make_dir(const std::string &relpath);
    void set_mtime(const std::string &relpath, time_t mtime);
    std::string read_file(const std::string &relpath) const;
    bool file_exists(const std::string &relpath) const;

private:
    std::string render(const ApacheConfig &config) const;
    std::string expand(const std::string &text) const;
    void write_config(const ApacheConfig &config);
    bool launch(std::string *why);
    void kill_tree();
    void check_reports();
    void own(const std::string &path) const;
    void mount_exfat();
    void mount_tmpfs();
    void unmount();

    ApacheConfig config_;
    std::string dir_;
    int port_ = 0;
    int origin_port_ = 0;
    pid_t pid_ = -1;
    std::string sanitizer_runtime_;
    std::string mounted_;  // the mirror_fs mount point while mounted
    std::string loop_;     // its loop device
    std::string mount_failure_;
};

// A parsed HTTP/1.1 response as it came over the wire.
struct Response {
    bool ok = false;                // a whole response head was read
    int status = 0;
    std::string head;               // raw head, status line to the blank line
    std::vector<std::pair<std::string, std::string>> headers;
    std::string raw_body;           // body bytes exactly as sent, framing included
    std::string body;               // chunk framing removed
    bool chunked = false;
    std::vector<size_t> chunk_sizes;  // data chunks, in order
    bool final_chunk = false;       // last chunk and trailer end were read
    bool framing_ok = true;         // nothing malformed seen (a cut-off body stays true)
    bool closed = false;            // the server closed the connection

    // First field of that name, compared ignoring case; "" when absent.
    std::string header(const std::string &name) const;
    bool has_header(const std::string &name) const;
    size_t header_count(const std::string &name) const;
};

class Conn {
public:
    // rcvbuf > 0 shrinks the receive buffer first, for clients that stall.
    explicit Conn(int port, int rcvbuf = 0);
    ~Conn();
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string &bytes);
    // Reads one response. Bytes after it stay for the next call. head_request:
    // the response has no body whatever its fields say.
    Response read_response(int timeout_ms = 5000, bool head_request = false);
    // Up to n bytes (fewer on close or time-out).
    std::string read_bytes(size_t n, int timeout_ms = 5000);
    // Everything until the server closes or the time runs out.
    std::string read_all(int timeout_ms = 5000);
    // True once the server has closed; unread bytes stay buffered.
    bool wait_closed(int timeout_ms);
    void close();
    // Abortive close: the server sees a reset.
    void reset();
    int fd() const { return fd_; }

private:
    // Reads what arrives before the deadline; false on close, error or time-out.
    bool fill(long long deadline_ms);
    bool need(size_t n, long long deadline_ms);
    void read_chunked(Response &res, size_t start, long long deadline_ms);

    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

// GET path over a fresh connection; extra_header_lines are added to the head.
Response http_get(int port, const std::string &path, const std::string &extra_header_lines = "",
                  int timeout_ms = 5000);
// A page of one "Name: value" a line (?auto) as names and values.
std::map<std::string, std::string> auto_page(const std::string &body);
// The figures of mod_status's machine-readable page (/server-status?auto,
// which the configuration must map to the server-status handler).
std::map<std::string, std::string> server_status(int port);
// One event child of `workers` threads with a small send buffer and
// /server-status: a server that slow readers can exhaust when a handler
// holds its thread.
void few_workers(ApacheConfig &config, int workers);
// The status page once it counts `writing` connections in write completion
// (the listener copies its counts to the scoreboard at its queues' time-outs,
// about a second with KeepAliveTimeout 1), or its last answer.
std::map<std::string, std::string> status_with_writing(int port, int writing);
// Sends the bytes as they are over a fresh connection and reads one response.
Response http_raw(int port, const std::string &request, bool head_request = false,
                  int timeout_ms = 5000);

// A scripted origin on 127.0.0.1. Each accepted connection plays the next
// queued reply; when the queue is empty the last one repeats (or the default).
class Origin {
public:
    struct Step {
        enum Kind { Send, Pause, Close, Reset, Hang, ReadRequest } kind;
        std::string bytes;
        int ms;
    };
    struct Reply {
        Reply() = default;
        // Read the request, send the bytes, close.
        explicit Reply(std::string bytes) { send(std::move(bytes)); }
        Reply &send(std::string bytes);
        Reply &pause(int ms);
        Reply &close();         // FIN now
        Reply &reset();         // RST now
        Reply &hang();          // hold the connection until the origin goes away
        Reply &read_request();  // read up to the next blank line
        Reply &no_read();       // start the steps without reading the request first

        bool read_first = true;
        std::vector<Step> steps;
    };

    Origin();
    explicit Origin(Reply default_reply);
    ~Origin();
    Origin(const Origin &) = delete;
    Origin &operator=(const Origin &) = delete;

    int port() const { return port_; }
    void queue(Reply reply);
    void set_default(Reply reply);

    // One entry per accepted connection: every byte it received.
    std::vector<std::string> requests() const;
    size_t request_count() const;
    // Waits until n connections have sent a whole request head (or ended).
    bool wait_requests(size_t n, int timeout_ms = 5000) const;

    // Connections are refused for ms milliseconds, then accepted again.
    void refuse_for(int ms);
    // A port that refuses every connection for the life of the process.
    static int unused_port();

    // A 200 head whose Content-Length field holds the text given.
    static std::string ok_head(const std::string &content_length);
    static std::string ok_with_length(const std::string &body, const std::string &extra_headers = "");
    static std::string ok_chunked(const std::vector<std::string> &pieces,
                                  const std::string &extra_headers = "");

private:
    struct Record {
        std::string bytes;
        bool complete = false;
    };
    void accept_loop();
    void swap_to_refusing();
    void serve(int fd, Reply reply, size_t index);
    Reply next_reply();
    // Reads what is there into the record; false once the peer closed.
    bool pump(int fd, size_t index, int wait_ms);
    bool sleep_or_stop(int ms);

    int port_ = 0;
    int listen_fd_ = -1;
    bool listening_ = false;
    long long refuse_until_ = 0;
    int wake_[2] = {-1, -1};  // readable once stopping: wakes every poll
    int kick_[2] = {-1, -1};  // wakes the acceptor for a refusal request
    int refuse_request_ms_ = -1;
    unsigned refuse_requests_ = 0;
    unsigned refuse_done_ = 0;
    bool refuse_failed_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Reply> queue_;
    std::unique_ptr<Reply> last_;
    Reply default_;
    std::vector<Record> records_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A server with the module in front of an origin of its own, started from
// the constructor (so from the thread that runs the test); up tells whether
// it answers. @ORIGIN_PORT@ in the configuration is that origin's port, and
// the mirror folder live/ exists.
struct Edge {
    Origin origin;
    Apache apache;
    bool up = false;

    explicit Edge(const EdgeSetup &setup = {});
    // The default setup with these directives.
    explicit Edge(const std::string &directives);
    explicit Edge(const ApacheConfig &config);

    // GET path over a fresh connection; extra_header_lines are added to the head.
    Response get(const std::string &path, const std::string &extra_header_lines = "",
                 int timeout_ms = 10000) const;

    // The module's notice lines without their "[orvane:notice] " tag, in the
    // order written.
    std::vector<std::string> module_lines() const;
    // Module log lines that read exactly "PHRASE DETAIL" as given.
    size_t lines(const std::string &text) const;
    // Module log lines that begin with prefix: a failure's line, which
    // carries its cause after "PHRASE DETAIL".
    size_t lines_from(const std::string &prefix) const;
    // Neither the object nor its fill file is in the mirror.
    bool absent(const std::string &rel) const;

    // The module's lines split by writer: a fill thread writes the relay's
    // lines, the delivering request's thread the "Response Chunk Size" ones,
    // so only the order within each group is fixed.
    struct Traces {
        std::vector<std::string> relay;
        std::vector<std::string> chunks;
    };
    Traces traces() const;
    // The "Response Chunk Size" lines a delivery of res wrote: one per data
    // chunk in hexadecimal, then the final 0.
    static std::vector<std::string> chunk_lines(const Response &res);
};

// Header lines as given, with the last line's CRLF added when missing.
std::string crlf_terminated(const std::string &lines);

// The request a player sends for path; extra_header_lines end in CRLF.
std::string get_request(const std::string &path, const std::string &version = "HTTP/1.1",
                        const std::string &extra_header_lines = "");
// Reads one response on each connection, all at once, in their order.
std::vector<Response> read_all(std::vector<std::unique_ptr<Conn>> &conns, int timeout_ms);
// n players ask for path at once, each on a connection of its own, each
// request with extra_header_lines (ending in CRLF); their answers in the
// order of connection.
std::vector<Response> herd(int port, const std::string &path, int n, int timeout_ms = 10000,
                           const std::string &extra_header_lines = "");

// An origin's 200 with a length: the head, then the body in `pieces` sends
// spread over about `ms`, then the close.
Origin::Reply paced(const std::string &body, int pieces, int ms);

// The process holding the exclusive lock of a fill file (its filler), or -1.
pid_t filler_pid(const std::string &fill_path);

// The access log that a test's CustomLog writes to @DIR@/access.log. The
// server writes a request's line after its response has gone, so these wait:
// for n lines (requests on different connections are logged in any order),
// or for a line that holds needle. What is there when the time is up
// otherwise.
std::vector<std::string> access_lines(const Apache &apache, size_t n, int timeout_ms = 10000);
std::string access_log(const Apache &apache, const std::string &needle, int timeout_ms = 10000);

// Every byte of a file; "" when it cannot be read.
std::string slurp(const std::string &path);
// The SHA-1 of the bytes in hexadecimal, as sha1sum tells it.
std::string sha1_hex(const std::string &bytes);

// Sets a mirror file's modification time to whole seconds plus nanoseconds.
void set_mtime_ns(const Apache &apache, const std::string &rel, time_t seconds, long nanoseconds);
// Waits for the start of the next second of the wall clock and returns it,
// so that a test and the server count a file's age in the same second.
time_t next_second();

// Milliseconds on a monotonic clock.
long long now_ms();

}  // namespace orv

#endif
