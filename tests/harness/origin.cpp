// A scripted origin server: every connection plays a list of steps byte by
// byte and records what it received.
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

namespace orv {

namespace {

// Runs a loopback TCP server for tests: an acceptor thread takes each connection, picks a scripted
// reply and hands both to a worker thread, which plays the steps while recording the bytes
// received. The mutex mu_ guards the reply queue, the records and the refusal state, and cv_ wakes
// callers waiting for either of the last two. A byte in wake_ ends the threads, while one in kick_
// makes the acceptor look for a refusal request. Replies are chosen at accept time, so a test has
// to queue one before the client connects.
int bound_socket(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// With port 0 the kernel chooses the number at bind, so it has to be read back from the socket.
int port_of(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace

Origin::Reply &Origin::Reply::send(std::string bytes)
{
    steps.push_back({Step::Send, std::move(bytes), 0});
    return *this;
}

Origin::Reply &Origin::Reply::pause(int ms)
{
    steps.push_back({Step::Pause, "", ms});
    return *this;
}

Origin::Reply &Origin::Reply::close()
{
    steps.push_back({Step::Close, "", 0});
    return *this;
}

Origin::Reply &Origin::Reply::reset()
{
    steps.push_back({Step::Reset, "", 0});
    return *this;
}

Origin::Reply &Origin::Reply::hang()
{
    steps.push_back({Step::Hang, "", 0});
    return *this;
}

Origin::Reply &Origin::Reply::read_request()
{
    steps.push_back({Step::ReadRequest, "", 0});
    return *this;
}

// Sets a flag rather than adding a step, so its place in the chain does not matter: serve starts
// on the steps without waiting for a request head.
Origin::Reply &Origin::Reply::no_read()
{
    read_first = false;
    return *this;
}

Origin::Origin() : Origin(Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) {}

Origin::Origin(Reply default_reply) : default_(std::move(default_reply))
{
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(kick_, O_CLOEXEC | O_NONBLOCK) != 0)
        ADD_FAILURE() << "pipe2 failed";
    listen_fd_ = bound_socket(0);
    if (listen_fd_ < 0 || listen(listen_fd_, 64) != 0) {
        ADD_FAILURE() << "origin cannot listen";
        // Leaves no acceptor thread running, which is why the destructor tests joinable.
        return;
    }
    listening_ = true;
    port_ = port_of(listen_fd_);
    acceptor_ = std::thread(&Origin::accept_loop, this);
}

Origin::~Origin()
{
    // Set before the write, because a thread woken by the pipe tests stop_ next.
    stop_ = true;
    // The pipe stays readable from now on: every poll below returns.
    if (write(wake_[1], "x", 1) < 0) {
    }
    // The acceptor goes first: it alone adds to workers_, so the vector can be walked without a
    // lock once it has ended.
    if (acceptor_.joinable())
        acceptor_.join();
    for (auto &t : workers_)
        t.join();
    // The descriptors are closed only after the joins, since the threads poll them until they end.
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    for (int fd : {wake_[0], wake_[1], kick_[0], kick_[1]})
        ::close(fd);
}

void Origin::queue(Reply reply)
{
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(reply));
}

void Origin::set_default(Reply reply)
{
    std::lock_guard<std::mutex> lock(mu_);
    default_ = std::move(reply);
}

// The caller holds mu_. The last queued reply repeats: with A and B queued, four connections get
// A, B, B, B. The default answers only until a first queued reply has been used, so set_default
// changes nothing after that.
Origin::Reply Origin::next_reply()
{
    if (!queue_.empty()) {
        last_ = std::make_unique<Reply>(queue_.front());
        queue_.erase(queue_.begin());
        return *last_;
    }
    return last_ ? *last_ : default_;
}

// One entry per accepted connection in accept order, including those still incomplete or without a
// byte, so there can be more entries than request_count reports.
std::vector<std::string> Origin::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto &r : records_)
        out.push_back(r.bytes);
    return out;
}

// Counts connections, not requests: several requests on one connection add one. A connection also
// counts once it is finished, even if no full head arrived.
size_t Origin::request_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(
        std::count_if(records_.begin(), records_.end(), [](const Record &r) { return r.complete; }));
}

bool Origin::wait_requests(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return static_cast<size_t>(std::count_if(records_.begin(), records_.end(),
                                                 [](const Record &r) { return r.complete; })) >= n;
    });
}

// Returns once the acceptor has made the swap, so a connect made afterwards is already refused.
void Origin::refuse_for(int ms)
{
    // The acceptor swaps the socket itself: a socket closed while another
    // thread polls it stays bound until that poll returns.
    std::unique_lock<std::mutex> lock(mu_);
    refuse_request_ms_ = ms;
    // The acceptor copies the request counter into refuse_done_, so one swap releases every caller
    // whose ticket it has reached.
    unsigned ticket = ++refuse_requests_;
    if (write(kick_[1], "k", 1) < 0) {
    }
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return refuse_done_ >= ticket; }))
        ADD_FAILURE() << "origin did not start refusing";
    else if (refuse_failed_)
        ADD_FAILURE() << "origin cannot rebind port " << port_;
}

// Acceptor thread only, under mu_.
void Origin::swap_to_refusing()
{
    // The old socket has to go first, as its port cannot be bound again while it listens.
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    // Bound but not listening: the kernel answers a connect with a reset.
    listen_fd_ = bound_socket(port_);
    refuse_failed_ = listen_fd_ < 0;
    listening_ = false;
    // The period runs from the swap, not from the call to refuse_for.
    refuse_until_ = now_ms() + refuse_request_ms_;
    // -1 means no request is pending, so a leftover kick does not start another refusal.
    refuse_request_ms_ = -1;
    refuse_done_ = refuse_requests_;
    cv_.notify_all();
}

// The sockets stay open on purpose: the port remains bound, so it is not handed out again, and
// with nothing listening a connect to it is refused.
int Origin::unused_port()
{
    static std::mutex mu;
    static std::vector<int> held;
    std::lock_guard<std::mutex> lock(mu);
    int fd = bound_socket(0);
    held.push_back(fd);
    return port_of(fd);
}

// The length is inserted as given, so it need not match a body or even be a number.
std::string Origin::ok_head(const std::string &content_length)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + content_length + "\r\n\r\n";
}

std::string Origin::ok_with_length(const std::string &body, const std::string &extra_headers)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           crlf_terminated(extra_headers) + "\r\n" + body;
}

// The pieces "tw" and "o" become 2, tw, 1, o and the final 0, each ended by CRLF, then a blank
// line.
std::string Origin::ok_chunked(const std::vector<std::string> &pieces, const std::string &extra_headers)
{
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + crlf_terminated(extra_headers) + "\r\n";
    for (const auto &piece : pieces) {
        // An empty piece would end the body early.
        if (piece.empty())
            continue;
        char size[32];
        // Chunk sizes are hexadecimal: a piece of 16 bytes is announced as 10.
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

void Origin::accept_loop()
{
    while (!stop_) {
        int fd;
        bool listening;
        int timeout = 50;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // A refusal ends here, by listening on the socket that is already bound. If listen
            // fails, listening_ stays false and the next round tries again.
            if (!listening_ && now_ms() >= refuse_until_ && listen_fd_ >= 0) {
                listening_ = listen(listen_fd_, 64) == 0;
            }
            fd = listen_fd_;
            listening = listening_;
            // With 400 ms left this waits 50, with 20 left it waits 20, and past the deadline 1. A
            // negative value would make poll wait without limit.
            if (!listening)
                timeout = static_cast<int>(std::clamp(refuse_until_ - now_ms(), 1LL, 50LL));
        }
        pollfd p[3] = {{wake_[0], POLLIN, 0}, {kick_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        // The socket is left out while it is not listening; its revents then stay 0 from the
        // initialiser.
        poll(p, listening ? 3 : 2, timeout);
        if (stop_)
            break;
        if (p[1].revents & POLLIN) {
            char drain[16];
            // Ends because the pipe is non-blocking: read fails once it is empty.
            while (read(kick_[0], drain, sizeof drain) > 0) {
            }
            std::lock_guard<std::mutex> lock(mu_);
            if (refuse_request_ms_ >= 0)
                swap_to_refusing();
            // fd may just have been closed by the swap, so its poll result must not be used.
            continue;
        }
        if (!listening || !(p[2].revents & POLLIN))
            continue;
        // Non-blocking, so that recv and send in the worker return and stop_ gets noticed.
        int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0)
            continue;
        // Without this the kernel may hold back small writes and join them, blurring the scripted
        // boundaries.
        int one = 1;
        setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Reply reply;
        size_t index;
        {
            // Reply and record index are taken under one lock; the worker later finds its record
            // by that index.
            std::lock_guard<std::mutex> lock(mu_);
            reply = next_reply();
            index = records_.size();
            records_.emplace_back();
        }
        workers_.emplace_back(&Origin::serve, this, conn, std::move(reply), index);
    }
}

// Returns false only when the peer has closed or the connection failed. True also covers a
// timeout, a stop or nothing to read, so callers loop and test stop_ themselves.
bool Origin::pump(int fd, size_t index, int wait_ms)
{
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    if (poll(p, 2, wait_ms) <= 0 || !(p[1].revents & (POLLIN | POLLHUP | POLLERR)))
        return true;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (n <= 0)
        return false;
    std::lock_guard<std::mutex> lock(mu_);
    records_[index].bytes.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
    return true;
}

// Stands in for pump once the peer has gone, when polling the socket would return at once instead
// of waiting.
bool Origin::sleep_or_stop(int ms)
{
    pollfd p{wake_[0], POLLIN, 0};
    poll(&p, 1, ms);
    return !stop_;
}

void Origin::serve(int fd, Reply reply, size_t index)
{
    bool peer_open = true;
    // Offset just past the last head found, so a later ReadRequest looks for the next one, even in
    // bytes already received. A 28-byte request has its blank line at 24, which sets this to 28.
    size_t scanned = 0;
    auto mark_complete = [&] {
        std::lock_guard<std::mutex> lock(mu_);
        records_[index].complete = true;
        cv_.notify_all();
    };
    // Reads up to the next blank line; false if the peer went away first.
    auto read_head = [&]() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                size_t end = records_[index].bytes.find("\r\n\r\n", scanned);
                if (end != std::string::npos) {
                    scanned = end + 4;
                    records_[index].complete = true;
                    cv_.notify_all();
                    return true;
                }
            }
            // Tested after the search, so a head that arrived just before the peer closed is still
            // found.
            if (stop_ || !peer_open)
                return false;
            peer_open = pump(fd, index, 100);
        }
    };
    auto send_all = [&](const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal
            // that would end the test process.
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, POLLOUT, 0}};
            poll(p, 2, 100);
            if (stop_)
                return false;
        }
        return true;
    };
    auto finish = [&](bool abortive) {
        // Read what is left first: closing over unread bytes sends a reset.
        while (peer_open && !abortive) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0)
                break;
            peer_open = pump(fd, index, 0);
        }
        if (abortive) {
            // Lingering with a zero timeout makes close send a reset and drop unsent data.
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        } else {
            shutdown(fd, SHUT_WR);
        }
        ::close(fd);
        // Comes after the last read, and also completes connections that never sent a head, so
        // wait_requests does not miss them.
        mark_complete();
    };

    // The result is ignored: the steps play even if the peer left before finishing its request.
    if (reply.read_first)
        read_head();
    for (const auto &step : reply.steps) {
        if (stop_)
            break;
        switch (step.kind) {
        case Step::Send:
            if (!send_all(step.bytes))
                return finish(true);
            break;
        case Step::Pause: {
            long long until = now_ms() + step.ms;
            // pump returns as soon as bytes arrive, so the loop keeps reading until the deadline.
            while (!stop_ && now_ms() < until) {
                int left = static_cast<int>(until - now_ms());
                if (peer_open)
                    peer_open = pump(fd, index, left);
                else
                    sleep_or_stop(left);
            }
            break;
        }
        case Step::Close:
            return finish(false);
        case Step::Reset:
            return finish(true);
        case Step::Hang:
            // The connection is held open until the origin is destroyed, even if the peer has
            // closed its side.
            while (!stop_) {
                if (peer_open)
                    peer_open = pump(fd, index, 100);
                else
                    sleep_or_stop(100);
            }
            return finish(false);
        case Step::ReadRequest:
            read_head();
            break;
        }
    }
    // Running out of steps is an orderly close, so a script needs no final close().
    finish(false);
}

}  // namespace orv
