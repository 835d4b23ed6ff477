// The herd benchmark's traffic: a scripted origin and a herd of clients in
// one process, so the origin's request count and the clients' clocks need no
// coordination across processes.
//
// The origin listens on 127.0.0.1:PORT and answers GET of a registered path
// with Content-Length and the object's bytes in equal pieces spread evenly
// over the pacing time (the first piece at once, the last at the end). Every
// other path gets 404.
//
// For each round the program makes a fresh random object, measures the
// origin's own transfer time with one direct client, then for each target
// (in an order that rotates with the round) registers a fresh name, connects
// all clients, lets the first one send its request, releases the others as
// soon as the origin has seen the first request (bounded wait), and records
// for every client the status, time to first body byte, time to last byte and
// whether the body equals the object byte for byte. With --follow-ms the
// others go that long after the first client instead (the miss benchmark:
// two clients, one object sent at once). One JSON line per herd goes to
// stdout.
//
//   herd --origin-port P --clients 200 --size 4194304 --pace-ms 1000
//        --pieces 21 --rounds 3 --timeout 20 --run ID [--follow-ms 5]
//        --target NAME=PORT:/prefix/ [--target ...]
//
// Everything is bounded: sockets have receive and send time-outs, the origin
// stops pacing when a client goes away, and the release wait is capped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

static double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

static void set_timeouts(int fd, int seconds)
{
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static bool send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// ---------------------------------------------------------------- origin

struct Origin {
    int port = 0;
    int pieces = 21;
    int pace_ms = 1000;
    int timeout = 20;
    std::mutex mu;
    std::condition_variable seen;
    std::map<std::string, std::shared_ptr<const std::string>> objects;
    std::map<std::string, int> requests;
    std::atomic<int> active{0};

    void publish(const std::string &path, std::shared_ptr<const std::string> body)
    {
        std::lock_guard<std::mutex> g(mu);
        objects[path] = std::move(body);
        requests[path] = 0;
    }

    int count(const std::string &path)
    {
        std::lock_guard<std::mutex> g(mu);
        return requests[path];
    }

    // Waits until path has been asked for at least once, at most bound.
    bool wait_request(const std::string &path, std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> g(mu);
        return seen.wait_for(g, bound, [&] { return requests[path] > 0; });
    }

    void serve(int fd)
    {
        set_timeouts(fd, timeout);
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                close(fd);
                return;
            }
            head.append(buf, static_cast<size_t>(n));
        }
        std::string path;
        size_t sp = head.find(' ');
        if (sp != std::string::npos) {
            size_t sp2 = head.find(' ', sp + 1);
            if (sp2 != std::string::npos)
                path = head.substr(sp + 1, sp2 - sp - 1);
        }
        std::shared_ptr<const std::string> body;
        {
            std::lock_guard<std::mutex> g(mu);
            auto it = objects.find(path);
            if (it != objects.end()) {
                body = it->second;
                requests[path]++;
            }
        }
        seen.notify_all();
        if (!body) {
            static const char nf[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                                     "Connection: close\r\n\r\n";
            send_all(fd, nf, sizeof nf - 1);
            close(fd);
            return;
        }
        char hdr[256];
        int h = snprintf(hdr, sizeof hdr,
                         "HTTP/1.1 200 OK\r\nContent-Type: video/MP2T\r\nContent-Length: %zu\r\n"
                         "Connection: close\r\n\r\n",
                         body->size());
        if (!send_all(fd, hdr, static_cast<size_t>(h))) {
            close(fd);
            return;
        }
        const size_t size = body->size();
        const size_t piece = (size + pieces - 1) / pieces;
        const auto start = Clock::now();
        for (int k = 0; k < pieces; k++) {
            size_t off = static_cast<size_t>(k) * piece;
            if (off >= size)
                break;
            if (k > 0 && pieces > 1)
                std::this_thread::sleep_until(start + std::chrono::microseconds(
                                                          1000LL * pace_ms * k / (pieces - 1)));
            if (!send_all(fd, body->data() + off, std::min(piece, size - off)))
                break;
        }
        shutdown(fd, SHUT_WR);
        // Drain until the peer closes, so the last bytes are not reset away.
        while (recv(fd, buf, sizeof buf, 0) > 0)
            ;
        close(fd);
    }

    int start()
    {
        int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 1024) != 0) {
            perror("origin listen");
            return -1;
        }
        std::thread([this, ls] {
            for (;;) {
                int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                std::thread([this, fd] { serve(fd); }).detach();
            }
        }).detach();
        return 0;
    }
};

// ---------------------------------------------------------------- client

struct Result {
    int status = 0;
    bool ok = false;
    bool chunked = false;
    double send_ms = -1; // request sent, from the herd's start
    double ttfb = -1;    // first body byte, from the request
    double ttlb = -1;    // last byte (end of the body), from the request
    size_t bytes = 0;
    std::string error;
};

static int connect_to(int port, int timeout)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    set_timeouts(fd, timeout);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads one response from fd and checks its body against want, decoding the
// chunked framing or counting a Content-Length as the response says.
class Response {
  public:
    Response(int fd, const std::string &want, Result &res) : fd_(fd), want_(want), res_(res) {}

    void run(Clock::time_point sent)
    {
        sent_ = sent;
        std::string line;
        if (!read_line(line))
            return fail("no status line");
        if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0)
            return fail("bad status line");
        res_.status = atoi(line.c_str() + 9);
        long long length = -1;
        for (;;) {
            if (!read_line(line))
                return fail("headers cut");
            if (line.empty())
                break;
            std::string lower(line);
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            if (lower.rfind("content-length:", 0) == 0)
                length = atoll(lower.c_str() + 15);
            else if (lower.rfind("transfer-encoding:", 0) == 0 &&
                     lower.find("chunked") != std::string::npos)
                res_.chunked = true;
        }
        if (res_.chunked) {
            for (;;) {
                if (!read_line(line))
                    return fail("chunk size cut");
                char *end = nullptr;
                long long size = strtoll(line.c_str(), &end, 16);
                if (end == line.c_str() || size < 0)
                    return fail("bad chunk size");
                if (size == 0)
                    break;
                if (!body(static_cast<size_t>(size)))
                    return;
                if (!read_line(line) || !line.empty())
                    return fail("chunk not followed by CRLF");
            }
            for (;;) { // trailer, then the empty line
                if (!read_line(line))
                    return fail("no end of trailer");
                if (line.empty())
                    break;
            }
        } else {
            if (length < 0)
                return fail("neither length nor chunked");
            if (!body(static_cast<size_t>(length)))
                return;
        }
        res_.ttlb = ms_between(sent_, Clock::now());
        res_.ok = res_.status == 200 && res_.bytes == want_.size() && !mismatch_;
        if (mismatch_)
            res_.error = "body differs";
        else if (res_.bytes != want_.size())
            res_.error = "body length " + std::to_string(res_.bytes);
    }

  private:
    bool fill()
    {
        if (start_ > 0) {
            memmove(buf_.data(), buf_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        if (end_ == buf_.size())
            return false;
        ssize_t n = recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
        if (n <= 0)
            return false;
        end_ += static_cast<size_t>(n);
        return true;
    }

    bool read_line(std::string &line)
    {
        for (;;) {
            for (size_t i = start_; i + 1 < end_; i++) {
                if (buf_[i] == '\r' && buf_[i + 1] == '\n') {
                    line.assign(buf_.data() + start_, i - start_);
                    start_ = i + 2;
                    return true;
                }
            }
            if (!fill())
                return false;
        }
    }

    bool body(size_t n)
    {
        while (n > 0) {
            if (start_ == end_ && !fill())
                return fail("body cut"), false;
            size_t take = std::min(n, end_ - start_);
            if (res_.ttfb < 0)
                res_.ttfb = ms_between(sent_, Clock::now());
            if (res_.bytes + take > want_.size() ||
                memcmp(want_.data() + res_.bytes, buf_.data() + start_, take) != 0)
                mismatch_ = true;
            res_.bytes += take;
            start_ += take;
            n -= take;
        }
        return true;
    }

    void fail(const char *why)
    {
        res_.ok = false;
        res_.error = why;
    }

    int fd_;
    const std::string &want_;
    Result &res_;
    std::vector<char> buf_ = std::vector<char>(1 << 18);
    size_t start_ = 0, end_ = 0;
    bool mismatch_ = false;
    Clock::time_point sent_;
};

static void fetch(int fd, const std::string &path, const std::string &want, Result &res,
                  Clock::time_point herd_start)
{
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: herd\r\n\r\n";
    auto sent = Clock::now();
    res.send_ms = ms_between(herd_start, sent);
    if (!send_all(fd, req.data(), req.size())) {
        res.error = "send failed";
        return;
    }
    Response(fd, want, res).run(sent);
}

// ---------------------------------------------------------------- herd

struct Herd {
    std::vector<Result> results;
    int origin_requests = 0;
    double release_ms = -1; // from the first request to the others' release
    bool seen_before_release = false;
    int connect_failures = 0;
};

// follow_ms < 0: the others go as soon as the origin has seen the first
// request; otherwise that many ms after the first client's start.
static Herd run_herd(Origin &origin, int port, const std::string &path, const std::string &want,
                     int clients, int timeout, double follow_ms)
{
    Herd h;
    h.results.resize(clients);
    std::vector<int> fds(clients, -1);
    for (int i = 0; i < clients; i++) {
        fds[i] = connect_to(port, timeout);
        if (fds[i] < 0) {
            h.connect_failures++;
            h.results[i].error = "connect failed";
        }
    }
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    auto herd_start = Clock::now();
    std::vector<std::thread> threads;
    threads.reserve(clients);
    // The first client asks alone, so it is the one that misses first.
    if (fds[0] >= 0)
        threads.emplace_back([&] { fetch(fds[0], path, want, h.results[0], herd_start); });
    for (int i = 1; i < clients; i++) {
        if (fds[i] < 0)
            continue;
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> g(mu);
                cv.wait(g, [&] { return go; });
            }
            fetch(fds[i], path, want, h.results[i], herd_start);
        });
    }
    if (follow_ms >= 0) {
        std::this_thread::sleep_until(herd_start + std::chrono::microseconds(
                                                       static_cast<long long>(follow_ms * 1000)));
        h.seen_before_release = origin.count(path) > 0;
    } else {
        h.seen_before_release = origin.wait_request(path, std::chrono::milliseconds(200));
    }
    {
        std::lock_guard<std::mutex> g(mu);
        go = true;
    }
    const double released = ms_between(herd_start, Clock::now());
    cv.notify_all();
    for (auto &t : threads)
        t.join();
    h.release_ms = released - std::max(0.0, h.results[0].send_ms);
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    h.origin_requests = origin.count(path);
    return h;
}

static std::string json_escape(const std::string &s)
{
    std::string o;
    for (char c : s)
        if (c == '"' || c == '\\')
            o += '\\', o += c;
        else if (static_cast<unsigned char>(c) >= 0x20)
            o += c;
    return o;
}

struct Target {
    std::string name;
    int port;
    std::string prefix;
};

int main(int argc, char **argv)
{
    Origin origin;
    int clients = 200, rounds = 3, timeout = 20;
    double follow_ms = -1;
    size_t size = 4 * 1024 * 1024;
    std::string run = std::to_string(static_cast<long long>(time(nullptr)));
    std::vector<Target> targets;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--origin-port")
            origin.port = atoi(v.c_str());
        else if (k == "--clients")
            clients = atoi(v.c_str());
        else if (k == "--size")
            size = static_cast<size_t>(atoll(v.c_str()));
        else if (k == "--pace-ms")
            origin.pace_ms = atoi(v.c_str());
        else if (k == "--pieces")
            origin.pieces = std::max(1, atoi(v.c_str()));
        else if (k == "--rounds")
            rounds = atoi(v.c_str());
        else if (k == "--timeout")
            timeout = atoi(v.c_str());
        else if (k == "--follow-ms")
            follow_ms = atof(v.c_str());
        else if (k == "--run")
            run = v;
        else if (k == "--target") {
            size_t eq = v.find('='), colon = v.find(':');
            if (eq == std::string::npos || colon == std::string::npos || colon < eq) {
                fprintf(stderr, "bad --target %s\n", v.c_str());
                return 2;
            }
            targets.push_back({v.substr(0, eq), atoi(v.substr(eq + 1, colon - eq - 1).c_str()),
                               v.substr(colon + 1)});
        } else {
            fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (origin.port <= 0 || targets.empty() || clients < 1) {
        fprintf(stderr, "usage: herd --origin-port P --target NAME=PORT:/prefix/ ...\n");
        return 2;
    }
    origin.timeout = timeout;
    if (origin.start() != 0)
        return 1;

    std::mt19937_64 rng(std::random_device{}());
    for (int r = 0; r < rounds; r++) {
        auto object = std::make_shared<std::string>(size, '\0');
        for (size_t i = 0; i + 8 <= size; i += 8) {
            uint64_t x = rng();
            memcpy(&(*object)[i], &x, 8);
        }
        // The origin's own transfer time, straight from it, one client.
        std::string direct = "/origin/herd-" + run + "-r" + std::to_string(r) + ".ts";
        origin.publish(direct, object);
        Result alone;
        int fd = connect_to(origin.port, timeout);
        if (fd >= 0) {
            fetch(fd, direct, *object, alone, Clock::now());
            close(fd);
        }
        printf("{\"round\":%d,\"origin_direct\":{\"ok\":%s,\"ttfb\":%.3f,\"ttlb\":%.3f}}\n", r,
               alone.ok ? "true" : "false", alone.ttfb, alone.ttlb);
        fflush(stdout);

        for (size_t t = 0; t < targets.size(); t++) {
            const Target &tg = targets[(t + r) % targets.size()];
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::string path = tg.prefix + "herd-" + run + "-r" + std::to_string(r) + "-" +
                               tg.name + ".ts";
            origin.publish(path, object);
            Herd h = run_herd(origin, tg.port, path, *object, clients, timeout, follow_ms);
            printf("{\"round\":%d,\"target\":\"%s\",\"path\":\"%s\",\"origin_requests\":%d,"
                   "\"release_ms\":%.3f,\"seen_before_release\":%s,\"connect_failures\":%d,"
                   "\"origin_ms\":%.3f,\"clients\":[",
                   r, json_escape(tg.name).c_str(), json_escape(path).c_str(), h.origin_requests,
                   h.release_ms, h.seen_before_release ? "true" : "false", h.connect_failures,
                   alone.ttlb);
            for (int i = 0; i < clients; i++) {
                const Result &c = h.results[i];
                printf("%s[%d,%s,%s,%.3f,%.3f,%.3f,%zu,\"%s\"]", i ? "," : "", c.status,
                       c.ok ? "true" : "false", c.chunked ? "true" : "false", c.send_ms, c.ttfb,
                       c.ttlb, c.bytes, json_escape(c.error).c_str());
            }
            printf("]}\n");
            fflush(stdout);
        }
    }
    return 0;
}
