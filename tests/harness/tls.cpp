// The TLS layer of the tests: certificates by the openssl command, and a
// front that terminates TLS and relays to a scripted origin. When the origin
// closes, the front closes with close_notify; when it resets, the front
// drops the connection without one, as a cut TLS stream ends.
#include "tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace orv {

namespace {

bool run(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

const char *cert_name(TlsCert cert)
{
    switch (cert) {
    case TlsCert::Good: return "good";
    case TlsCert::Other: return "other";
    case TlsCert::Expired: return "expired";
    case TlsCert::Unknown: return "unknown";
    }
    return "good";
}

TlsFiles make_files()
{
    TlsFiles f;
    char tmpl[] = "/tmp/orvane-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        f.why = "no temporary folder";
        return f;
    }
    f.dir = tmpl;
    const std::string d = f.dir + "/";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    auto ca = [&](const std::string &name) {
        return run("openssl req -x509" + ec + " -keyout " + d + name + ".key -out " + d + name +
                   ".pem -days 2 -subj '/CN=" + name +
                   "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    };
    auto leaf = [&](const std::string &name, const std::string &san, const std::string &by,
                    const std::string &days) {
        std::ofstream(d + name + ".ext") << "subjectAltName=" << san << "\n";
        return run("openssl req -new" + ec + " -keyout " + d + name + ".key -out " + d + name +
                   ".csr -subj '/CN=" + name + "'") &&
               run("openssl x509 -req -in " + d + name + ".csr -CA " + d + by + ".pem -CAkey " + d +
                   by + ".key -CAcreateserial -days " + days + " -extfile " + d + name +
                   ".ext -out " + d + name + ".pem");
    };
    const std::string local = "DNS:localhost,IP:127.0.0.1";
    if (!ca("trusted") || !ca("stranger") || !leaf("good", local, "trusted", "2") ||
        !leaf("other", "DNS:other.example", "trusted", "2") ||
        !leaf("expired", local, "trusted", "-1") || !leaf("unknown", local, "stranger", "2"))
        f.why = "the openssl command could not make the certificates in " + f.dir;
    f.ca = d + "trusted.pem";
    return f;
}

}  // namespace

const TlsFiles &tls_files()
{
    static const TlsFiles files = make_files();
    return files;
}

TlsFront::TlsFront(TlsCert cert)
{
    const TlsFiles &f = tls_files();
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    const std::string base = f.dir + "/" + cert_name(cert);
    if (ctx == nullptr || SSL_CTX_use_certificate_file(ctx, (base + ".pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (base + ".key").c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        return;
    }
    ctx_ = ctx;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 128) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return;
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsFront::~TlsFront()
{
    stop_ = true;
    if (listen_fd_ >= 0)
        shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable())
        acceptor_.join();
    for (auto &t : workers_)
        t.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX *>(ctx_));
}

void TlsFront::accept_loop()
{
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mu_);
        workers_.emplace_back([this, fd] { relay(fd); });
    }
}

void TlsFront::relay(int fd)
{
    SSL *ssl = SSL_new(static_cast<SSL_CTX *>(ctx_));
    SSL_set_fd(ssl, fd);
    int backend = -1;
    bool close_notify = true;
    if (SSL_accept(ssl) == 1) {
        handshakes_++;
        if (SSL_session_reused(ssl))
            resumed_++;
        backend = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(backend_.load()));
        if (backend_ == 0 || connect(backend, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(backend);
            backend = -1;
        }
    } else {
        close_notify = false;
    }
    char buf[16384];
    while (backend >= 0 && !stop_) {
        pollfd p[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
        if (SSL_pending(ssl) == 0 && poll(p, 2, 100) <= 0)
            continue;
        if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                break;
            if (send(backend, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                break;
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(backend, buf, sizeof buf, 0);
            if (n < 0)
                close_notify = false;  // a reset: the TLS stream is cut
            if (n <= 0)
                break;
            if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0)
                break;
        }
    }
    if (close_notify)
        SSL_shutdown(ssl);
    if (backend >= 0)
        close(backend);
    SSL_free(ssl);
    close(fd);
}

}  // namespace orv
