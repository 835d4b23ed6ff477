// A raw HTTP/1.1 client that keeps the bytes exactly as they came.
#include "harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace orv {

namespace {

// A size line longer than this is garbage, not a chunk header.
constexpr size_t kMaxSizeLine = 1024;

// Removes spaces and tabs, the optional white space around header values; other control characters
// stay visible to the test.
std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Chunk size: hex digits, then an optional extension after ';'.
bool parse_chunk_size(const std::string &line, size_t *size)
{
    size_t i = 0;
    size_t value = 0;
    while (i < line.size() && isxdigit(static_cast<unsigned char>(line[i]))) {
        // At most 15 digits are taken, so a size stays below 2^60 and read_chunked() can add its
        // offsets to it without overflow in 64 bits.
        if (i >= 15)
            return false;
        char c = static_cast<char>(tolower(line[i]));
        // For "1a;x" the value goes from 1 to 1 * 16 + 10 = 26, and the part from ';' on is
        // ignored.
        value = value * 16 + static_cast<size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        ++i;
    }
    if (i == 0)
        return false;
    // Anything but ';' after the digits is an error, even a space. *size is left alone on failure.
    if (i < line.size() && line[i] != ';')
        return false;
    *size = value;
    return true;
}

}  // namespace

// Lets callers leave out the last line end: "A: b" becomes "A: b\r\n". An empty text stays empty,
// since a bare line end would finish the request head too early.
std::string crlf_terminated(const std::string &lines)
{
    if (lines.empty() || (lines.size() >= 2 && lines.compare(lines.size() - 2, 2, "\r\n") == 0))
        return lines;
    return lines + "\r\n";
}

// Gives the first match, ignoring case. A missing header and one with an empty value both yield
// ""; has_header() tells them apart, and header_count() finds repeated ones.
std::string Response::header(const std::string &name) const
{
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    return "";
}

bool Response::has_header(const std::string &name) const
{
    return header_count(name) > 0;
}

size_t Response::header_count(const std::string &name) const
{
    return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto &h) {
        return strcasecmp(h.first.c_str(), name.c_str()) == 0;
    }));
}

// A failed connection leaves fd_ at -1 and throws nothing; send() and fill() then return false, so
// the caller learns of it at the first use.
Conn::Conn(int port, int rcvbuf)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    // Set before connect(), because the TCP window scale is agreed on during the handshake.
    if (rcvbuf > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int one = 1;
    // Small pieces sent one after another leave at once and are not held back to be merged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Conn::~Conn()
{
    close();
}

// May be called repeatedly. Bytes already in buf_ stay readable afterwards.
void Conn::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void Conn::reset()
{
    if (fd_ < 0)
        return;
    // Lingering switched on with zero seconds makes close() drop unsent data and send a reset in
    // place of the orderly end.
    linger lg{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close();
}

bool Conn::send(const std::string &bytes)
{
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed connection into an error; SIGPIPE would end the test program.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

// The one place that reads from the socket: it appends a single batch of bytes to buf_. False
// means time-out or end, and eof_ tells which; a receive error such as a reset also sets eof_.
bool Conn::fill(long long deadline_ms)
{
    if (fd_ < 0 || eof_)
        return false;
    pollfd p{fd_, POLLIN, 0};
    // A deadline in the past becomes 0, so poll() still picks up what has already arrived.
    // read_response() uses this to look for a close without waiting.
    long long left = std::max(0LL, deadline_ms - now_ms());
    if (poll(&p, 1, static_cast<int>(left)) <= 0)
        return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buf_.append(buf, static_cast<size_t>(n));
    return true;
}

// Makes sure that n bytes are in buf_ but removes none. On failure the bytes that did come are
// still there.
bool Conn::need(size_t n, long long deadline_ms)
{
    while (buf_.size() < n)
        if (!fill(deadline_ms))
            return false;
    return true;
}

// Decodes from buf_ while p marks how far it has got. For "5\r\nhello\r\n0\r\n\r\n" p goes 0, 3,
// 8, 10, 13, 15, giving the body "hello", one chunk size of 5 and a raw body of 15 bytes. Bytes
// behind p stay in buf_ for the next response.
void Conn::read_chunked(Response &res, size_t p, long long deadline_ms)
{
    // p: where the body starts in buf_ (always 0 here, kept for clarity).
    size_t start = p;
    auto malformed = [&]() {
        res.framing_ok = false;
        // Whatever else comes belongs to this broken body.
        long long drain_until = std::min(deadline_ms, now_ms() + 300);
        while (fill(drain_until)) {
        }
        res.raw_body = buf_.substr(start);
        buf_.clear();
    };
    for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n", p)) == std::string::npos) {
            // Without this limit a peer that sends no line end would make the buffer grow until
            // the deadline.
            if (buf_.size() - p > kMaxSizeLine)
                return malformed();
            if (!fill(deadline_ms))
                goto cut;
        }
        size_t size;
        if (!parse_chunk_size(buf_.substr(p, eol - p), &size))
            return malformed();
        p = eol + 2;
        if (size == 0) {
            // Trailer fields, then the blank line that ends the body.
            for (;;) {
                while ((eol = buf_.find("\r\n", p)) == std::string::npos) {
                    if (buf_.size() - p > kMaxSizeLine)
                        return malformed();
                    if (!fill(deadline_ms))
                        goto cut;
                }
                bool blank = eol == p;
                p = eol + 2;
                if (blank) {
                    res.final_chunk = true;
                    goto cut;
                }
            }
        }
        // The 2 stands for the line end behind the data. If the connection ends or time runs out
        // first, the partial data joins the body, but its size is not recorded as a chunk.
        if (!need(p + size + 2, deadline_ms)) {
            res.body += buf_.substr(p, size);
            p = buf_.size();
            goto cut;
        }
        res.body += buf_.substr(p, size);
        res.chunk_sizes.push_back(size);
        p += size;
        if (buf_.compare(p, 2, "\r\n") != 0)
            return malformed();
        p += 2;
    }
cut:
    // Reached on a finished body and on a cut one; final_chunk is set here only for the finished
    // one.
    res.raw_body = buf_.substr(start, p - start);
    buf_.erase(0, p);
}

// Reads one response and leaves later bytes in buf_, so calls in turn read pipelined responses or
// the one after a 1xx. ok is set once the head is parsed, even if the body is then cut short.
// head_request must be given for HEAD, whose answer may announce a length but carries no body.
Response Conn::read_response(int timeout_ms, bool head_request)
{
    Response res;
    long long deadline = now_ms() + timeout_ms;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) {
            res.closed = eof_;
            return res;
        }
    }
    res.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);

    size_t line_end = res.head.find("\r\n");
    std::string status_line = res.head.substr(0, line_end);
    // In "HTTP/1.1 200" the space is at index 8 and the status starts at index 9, so 12 characters
    // are the least that can hold it.
    if (status_line.rfind("HTTP/", 0) != 0 || status_line.size() < 12 || status_line[8] != ' ') {
        res.closed = eof_;
        return res;
    }
    res.status = atoi(status_line.c_str() + 9);
    // end is where the last header's own line end starts, so that line is still found and the
    // blank one is not read as a header.
    for (size_t at = line_end + 2; at < end;) {
        size_t next = res.head.find("\r\n", at);
        std::string line = res.head.substr(at, next - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            res.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        at = next + 2;
    }
    res.ok = true;

    std::string te = res.header("Transfer-Encoding");
    for (auto &c : te)
        c = static_cast<char>(tolower(c));
    // Only the last coding counts: "gzip, chunked" is chunked framing. It is tested before
    // Content-Length, which it overrides in HTTP/1.1.
    res.chunked = te.size() >= 7 && te.compare(te.size() - 7, 7, "chunked") == 0;
    bool no_body = head_request || res.status / 100 == 1 || res.status == 204 || res.status == 304;
    if (no_body) {
    } else if (res.chunked) {
        read_chunked(res, 0, deadline);
    } else if (res.has_header("Content-Length")) {
        size_t length = strtoull(res.header("Content-Length").c_str(), nullptr, 10);
        // The result is not needed: a body that falls short is returned as far as it came, and the
        // test can compare its size with the header.
        need(length, deadline);
        res.raw_body = buf_.substr(0, std::min(length, buf_.size()));
        buf_.erase(0, res.raw_body.size());
        res.body = res.raw_body;
    } else {
        // With neither framing the body lasts until the server closes, so on a connection kept
        // open this takes the whole time-out.
        while (fill(deadline)) {
        }
        res.raw_body = res.body = buf_;
        buf_.clear();
    }
    // A close that has already arrived shows now; a later one needs wait_closed().
    if (!eof_)
        fill(now_ms());
    res.closed = eof_;
    return res;
}

// Returns fewer than n bytes if the connection ends or time runs out.
std::string Conn::read_bytes(size_t n, int timeout_ms)
{
    need(n, now_ms() + timeout_ms);
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
}

// Collects until the server closes or the time is up; the result does not tell which, but
// wait_closed() does.
std::string Conn::read_all(int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    while (fill(deadline)) {
    }
    std::string out;
    out.swap(buf_);
    return out;
}

// Bytes that arrive during the wait are kept in buf_ for later reads.
bool Conn::wait_closed(int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    while (!eof_ && fill(deadline)) {
    }
    return eof_;
}

// One request on a connection of its own, closed on return. If connecting or sending fails, the
// result is a default Response.
Response http_raw(int port, const std::string &request, bool head_request, int timeout_ms)
{
    Conn conn(port);
    if (!conn.send(request))
        return Response{};
    return conn.read_response(timeout_ms, head_request);
}

Response http_get(int port, const std::string &path, const std::string &extra_header_lines,
                  int timeout_ms)
{
    return http_raw(port,
                    "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + crlf_terminated(extra_header_lines) +
                        "\r\n",
                    false, timeout_ms);
}

// Splits each line at the first ": ", so a value may contain further ones. Lines without it are
// left out, and the last of several equal keys wins.
std::map<std::string, std::string> auto_page(const std::string &body)
{
    std::map<std::string, std::string> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            out[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return out;
}

std::map<std::string, std::string> server_status(int port)
{
    return auto_page(http_get(port, "/server-status?auto").body);
}

// Limits the server to one process with the given number of threads, so a test can occupy all of
// them with few connections. The settings are appended to what config already holds, while its mpm
// is replaced. It also adds the status page that server_status() reads.
void few_workers(ApacheConfig &config, int workers)
{
    const std::string n = std::to_string(workers);
    config.mpm = "event";
    config.modules.push_back("status");
    config.global += "StartServers 1\nServerLimit 1\nThreadsPerChild " + n +
                     "\nMaxRequestWorkers " + n + "\nMinSpareThreads 1\nMaxSpareThreads " + n +
                     "\nAsyncRequestWorkerFactor 4\nSendBufferSize 65536\nKeepAliveTimeout 1\n";
    config.raw_tail += "<Location \"/server-status\">\n    SetHandler server-status\n</Location>\n";
}

// Polls until the asked number of connections is being written, up to 100 looks 50 ms apart. The
// last status is returned even if the number was not reached, so the caller has to check it.
std::map<std::string, std::string> status_with_writing(int port, int writing)
{
    std::map<std::string, std::string> status;
    for (int look = 0; look < 100; look++) {
        status = server_status(port);
        if (status["ConnsAsyncWriting"] == std::to_string(writing))
            break;
        usleep(50000);
    }
    return status;
}

}  // namespace orv
