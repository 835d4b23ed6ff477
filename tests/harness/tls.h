// A TLS layer in front of a scripted origin: certificates made with the
// openssl command, and a front that terminates TLS on a loopback port and
// relays the plain bytes to the origin behind it.
#ifndef ORVANE_TEST_TLS_H
#define ORVANE_TEST_TLS_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv {

// The test's certificates, made once per test program in a folder of its
// own: a CA the edge is told to trust, and server certificates signed by it
// or by a CA nobody trusts.
struct TlsFiles {
    std::string dir;
    std::string ca;  // the trusted CA's certificate (orvaneOriginCA)
    std::string why; // why they could not be made; empty when they were
};
const TlsFiles &tls_files();

// What the front presents.
enum class TlsCert {
    Good,     // for localhost and 127.0.0.1, by the trusted CA
    Other,    // for other.example only, by the trusted CA
    Expired,  // for localhost, by the trusted CA, expired yesterday
    Unknown,  // for localhost, by a CA nobody trusts
};

class TlsFront {
public:
    explicit TlsFront(TlsCert cert = TlsCert::Good);
    ~TlsFront();
    TlsFront(const TlsFront &) = delete;
    TlsFront &operator=(const TlsFront &) = delete;

    int port() const { return port_; }
    // The plain origin the bytes go to; connections before it is set close.
    void set_backend(int port) { backend_ = port; }
    // Handshakes completed, and how many of them resumed a session.
    size_t handshakes() const { return handshakes_; }
    size_t resumed() const { return resumed_; }

private:
    void accept_loop();
    void relay(int fd);

    void *ctx_ = nullptr;  // SSL_CTX
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<int> backend_{0};
    std::atomic<bool> stop_{false};
    std::atomic<size_t> handshakes_{0};
    std::atomic<size_t> resumed_{0};
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace orv

#endif
