/* The server side of the seam: the module's configuration unit and module
 * record are linked as they are, with no hooks to register, and a log
 * keeps what the module writes. */
#include "seam.h"

#include "http_protocol.h"
#include "util_filter.h"
#include "apr_general.h"
#include "apr_portable.h"
#include "apr_strings.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

/* The module record is the configuration unit's; outside the server there
 * are no hooks to register. */
void orvane_register_hooks(apr_pool_t *)
{
}

static std::vector<std::string> seam_log;

static void seam_keep(const char *fmt, va_list ap)
{
    char line[ORVANE_HEAD_LINE_SIZE * 2];
    vsnprintf(line, sizeof line, fmt, ap);
    seam_log.emplace_back(line);
}

AP_DECLARE(void)
ap_log_error_(const char *, int, int, int, apr_status_t, const server_rec *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    seam_keep(fmt, ap);
    va_end(ap);
}

/* The module logs with the request where it has a connection; the seam's
 * requests have none, but the call is linked all the same. */
AP_DECLARE(void)
ap_log_rerror_(const char *, int, int, int, apr_status_t, const request_rec *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    seam_keep(fmt, ap);
    va_end(ap);
}

/* orvaneOriginCA and orvaneTokenKey name their files relative to the
 * server's root; the seam has none, so a name stays as given. */
AP_DECLARE(char *) ap_server_root_relative(apr_pool_t *pool, const char *fname)
{
    return apr_pstrdup(pool, fname);
}

namespace seam {

const std::vector<std::string> &log()
{
    return seam_log;
}

void reset()
{
    orvane_reset_config();
    seam_log.clear();
}

static void seam_apr_init()
{
    static const bool done = [] {
        apr_initialize();
        atexit(apr_terminate);
        return true;
    }();
    (void)done;
}

static void seam_die(const char *what)
{
    perror(what);
    abort();
}

Fetch::Fetch(const std::string &input, const std::vector<size_t> &cuts) : input_(input)
{
    seam_apr_init();
    if (apr_pool_create(&pool_, nullptr) != APR_SUCCESS)
        seam_die("apr_pool_create");

    /* A sequenced-packet pair keeps the pieces apart: one read returns at
     * most one record, whatever else is queued behind it. */
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        seam_die("socketpair");
    reader_fd_ = fds[0];
    origin_fd_ = fds[1];

    auto *server = static_cast<server_rec *>(apr_pcalloc(pool_, sizeof(server_rec)));
    auto *r = static_cast<request_rec *>(apr_pcalloc(pool_, sizeof(request_rec)));
    r->pool = pool_;
    r->server = server;
    r->headers_in = apr_table_make(pool_, 4);
    r->headers_out = apr_table_make(pool_, 4);
    r->subprocess_env = apr_table_make(pool_, 4);

    /* Cleared and set up as the cache fill does it. */
    ctx_ = static_cast<FetchContext *>(apr_pcalloc(pool_, sizeof(FetchContext)));
    ctx_->request = r;
    ctx_->pool = pool_;
    ctx_->capacity = ORVANE_BUFFER_SIZE;
    ctx_->buf = static_cast<char *>(apr_palloc(pool_, ORVANE_BUFFER_SIZE));
    ctx_->announced = -1;
    if (apr_os_sock_put(&ctx_->socket, &reader_fd_, pool_) != APR_SUCCESS)
        seam_die("apr_os_sock_put");

    const char *tmp = nullptr;
    if (apr_temp_dir_get(&tmp, pool_) != APR_SUCCESS)
        seam_die("apr_temp_dir_get");
    char *name = apr_pstrcat(pool_, tmp, "/orvane-seam-XXXXXX", nullptr);
    if (apr_file_mktemp(&ctx_->cache_file, name,
                        APR_FOPEN_CREATE | APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_EXCL |
                            APR_FOPEN_DELONCLOSE,
                        pool_) != APR_SUCCESS)
        seam_die("apr_file_mktemp");

    /* A few small pieces fit the socket buffer and go before the reader
     * starts; anything more needs a writer beside it. */
    if (cuts.size() < 16 && input_.size() <= 32768)
        send_pieces(cuts);
    else
        writer_ = std::thread([this, cuts] { send_pieces(cuts); });
}

Fetch::~Fetch()
{
    /* Closing the reader's end fails a writer blocked on a full queue. */
    close(reader_fd_);
    if (writer_.joinable())
        writer_.join();
    close(origin_fd_);
    apr_pool_destroy(pool_); /* closes and removes the cache file */
}

void Fetch::send_pieces(const std::vector<size_t> &cuts)
{
    constexpr size_t record_max = 65536;
    size_t start = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        const size_t end = i < cuts.size() ? std::min(cuts[i], input_.size()) : input_.size();
        while (start < end) {
            const size_t n = std::min(end - start, record_max);
            if (send(origin_fd_, input_.data() + start, n, MSG_NOSIGNAL) !=
                static_cast<ssize_t>(n)) {
                if (errno == EINTR)
                    continue;
                return; /* the reader has gone */
            }
            start += n;
        }
    }
    shutdown(origin_fd_, SHUT_WR);
}

std::string Fetch::file() const
{
    apr_os_file_t fd;
    apr_os_file_get(&fd, ctx_->cache_file);
    std::string bytes;
    char block[65536];
    for (off_t offset = 0;;) {
        ssize_t n = pread(fd, block, sizeof block, offset);
        if (n <= 0)
            break;
        bytes.append(block, static_cast<size_t>(n));
        offset += n;
    }
    return bytes;
}

} // namespace seam

