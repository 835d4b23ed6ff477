// A server with the module in front of a scripted origin, and what tests of
// such an edge share: its configuration, herds of players, the access log.
#include "harness.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace orv {

namespace {

const char kTag[] = "[orvane:notice] ";

} // namespace

ApacheConfig edge_config(const EdgeSetup &setup)
{
    ApacheConfig config;
    config.mpm = setup.mpm;
    config.global = "orvaneEnabled On\n"
                    "orvanePath @DOCROOT@\n";
    if (setup.origin)
        config.global += "orvaneHost 127.0.0.1\n"
                         "orvanePort @ORIGIN_PORT@\n";
    if (setup.timeout != 0)
        config.global += "orvaneTimeout " + std::to_string(setup.timeout) + "\n";
    if (setup.debug != 0)
        config.global += "orvaneDebug " + std::to_string(setup.debug) + "\n";
    config.global += setup.directives;
    return config;
}

// The origin and the timeout keep the EdgeSetup defaults; a test that needs others changes the
// returned setup before it builds an Edge from it.
EdgeSetup with_traces(const std::string &directives, const std::string &mpm)
{
    EdgeSetup setup;
    setup.directives = directives;
    setup.mpm = mpm;
    setup.debug = 1;
    return setup;
}

Edge::Edge(const EdgeSetup &setup) : Edge(edge_config(setup))
{
}

Edge::Edge(const std::string &directives) : Edge(EdgeSetup{directives})
{
}

// The other two constructors end here. Edge declares origin before apache, so origin is built
// first and destroyed last: its port is known in this body, and it outlives the server that
// fetches from it. The port has to be set before start(), because the configuration names it only
// as @ORIGIN_PORT@.
Edge::Edge(const ApacheConfig &config) : apache(config)
{
    apache.set_origin_port(origin.port());
    apache.make_dir("live");
    up = apache.start();
}

Response Edge::get(const std::string &path, const std::string &extra_header_lines,
                   int timeout_ms) const
{
    return http_get(apache.port(), path, extra_header_lines, timeout_ms);
}

std::vector<std::string> Edge::module_lines() const
{
    std::vector<std::string> out;
    for (const auto &line : apache.log_lines())
        if (line.compare(0, sizeof kTag - 1, kTag) == 0)
            out.push_back(line.substr(sizeof kTag - 1));
    return out;
}

size_t Edge::lines(const std::string &text) const
{
    size_t n = 0;
    for (const auto &line : module_lines())
        n += line == text;
    return n;
}

size_t Edge::lines_from(const std::string &prefix) const
{
    size_t n = 0;
    for (const auto &line : module_lines())
        n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
}

bool Edge::absent(const std::string &rel) const
{
    return !apache.file_exists(rel) && !apache.file_exists(rel + ".orvane-fill");
}

// Both traces() and chunk_lines() use this text, so the lines seen and the lines expected change
// together.
static const std::string kChunkLine = "Response Chunk Size ";

Edge::Traces Edge::traces() const
{
    Traces t;
    for (const auto &line : module_lines())
        (line.compare(0, kChunkLine.size(), kChunkLine) == 0 ? t.chunks : t.relay).push_back(line);
    return t;
}

std::vector<std::string> Edge::chunk_lines(const Response &res)
{
    std::vector<std::string> out;
    for (size_t size : res.chunk_sizes) {
        char hex[32];
        // Lower case without leading zeros: a chunk of 512000 bytes gives "7d000". A response
        // without data chunks leaves just the "0" line added after the loop.
        snprintf(hex, sizeof hex, "%zx", size);
        out.push_back(kChunkLine + hex);
    }
    out.push_back(kChunkLine + "0");
    return out;
}

std::string get_request(const std::string &path, const std::string &version,
                        const std::string &extra_header_lines)
{
    // The last CRLF is the blank line that ends the head. If extra_header_lines lacked its own
    // CRLF, this one would merely end that header and the server would go on waiting for the rest
    // of the request.
    return "GET " + path + " " + version + "\r\nHost: 127.0.0.1\r\n" + extra_header_lines + "\r\n";
}

std::vector<Response> read_all(std::vector<std::unique_ptr<Conn>> &conns, int timeout_ms)
{
    std::vector<std::future<Response>> replies;
    for (auto &c : conns)
        replies.push_back(std::async(std::launch::async,
                                     [&c, timeout_ms] { return c->read_response(timeout_ms); }));
    std::vector<Response> out;
    for (auto &f : replies)
        out.push_back(f.get());
    return out;
}

std::vector<Response> herd(int port, const std::string &path, int n, int timeout_ms,
                           const std::string &extra_header_lines)
{
    std::vector<std::unique_ptr<Conn>> conns;
    // Each request is sent before the first answer is read, so the requests are open together. A
    // failed send is recorded but does not stop the loop, and that connection still has its entry
    // in the result.
    for (int i = 0; i < n; i++) {
        conns.push_back(std::make_unique<Conn>(port));
        EXPECT_TRUE(conns.back()->send(get_request(path, "HTTP/1.1", extra_header_lines)))
            << "player " << i;
    }
    return read_all(conns, timeout_ms);
}

Origin::Reply paced(const std::string &body, int pieces, int ms)
{
    Origin::Reply reply;
    reply.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // pieces must be at least 1. The last piece takes the remainder: 10 bytes in 3 pieces go out
    // as 3, 3 and 4. A body with fewer bytes than pieces has a step of 0 and goes out whole in the
    // last send.
    size_t step = body.size() / pieces;
    for (int i = 0; i < pieces; i++) {
        size_t from = i * step;
        size_t n = i == pieces - 1 ? body.size() - from : step;
        reply.send(body.substr(from, n));
        reply.pause(ms / pieces);
    }
    reply.close();
    return reply;
}

pid_t filler_pid(const std::string &fill_path)
{
    struct stat st;
    if (stat(fill_path.c_str(), &st) != 0)
        return -1;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string id, kind, advisory, mode, device;
        pid_t pid;
        in >> id >> kind >> advisory >> mode >> pid >> device;
        size_t colon = device.rfind(':');
        if (kind == "FLOCK" && mode == "WRITE" && colon != std::string::npos &&
            std::stoull(device.substr(colon + 1)) == st.st_ino)
            return pid;
    }
    return -1;
}

std::vector<std::string> access_lines(const Apache &apache, size_t n, int timeout_ms)
{
    std::vector<std::string> lines;
    for (long long deadline = now_ms() + timeout_ms;;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        // The whole log is read anew each round, so lines from the round before must go or they
        // would count twice.
        lines.clear();
        std::istringstream in(slurp(apache.dir() + "/access.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // The clock is checked after the read, so even a time-out of 0 looks at the log once.
        if (lines.size() >= n || now_ms() > deadline)
            return lines;
    }
}

std::string access_log(const Apache &apache, const std::string &needle, int timeout_ms)
{
    std::string text;
    for (long long deadline = now_ms() + timeout_ms;
         (text = slurp(apache.dir() + "/access.log")).find(needle) == std::string::npos &&
         now_ms() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return text;
}

void set_mtime_ns(const Apache &apache, const std::string &rel, time_t seconds, long nanoseconds)
{
    timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = nanoseconds;
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    times[1] = times[0];
    std::string path = apache.docroot() + "/" + rel;
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

time_t next_second()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // At 0.300 s into a second this sleeps 700 ms plus 20 ms. The margin is there because time()
    // may read a coarser clock that lags slightly and would still give the old second.
    std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000L - now.tv_nsec + 20000000L));
    return time(nullptr);
}

} // namespace orv
