/* Runs the origin reader, the response head and the body relays outside the
 * server: the few server functions they call are defined in seam.cpp, and
 * the fetch reads a real socket and writes a real temporary file. */
#ifndef ORVANE_SEAM_H
#define ORVANE_SEAM_H

#include "orvane_origin.h"

#include <string>
#include <thread>
#include <vector>

namespace seam {

/* Every line the module logged since the last reset, formatted. */
const std::vector<std::string> &log();
/* The configuration back to the module's defaults and an empty log. */
void reset();

/* One fetch context as the cache fill sets it up. Its socket is one end of
 * a socket pair; the other end sends input and then closes. With cuts (byte
 * offsets, ascending) the input goes in pieces, and no receive spans a cut. */
class Fetch {
public:
    explicit Fetch(const std::string &input, const std::vector<size_t> &cuts = {});
    ~Fetch();
    Fetch(const Fetch &) = delete;
    Fetch &operator=(const Fetch &) = delete;

    FetchContext *ctx() const { return ctx_; }
    /* The bytes written to the cache file so far. */
    std::string file() const;

private:
    void send_pieces(const std::vector<size_t> &cuts);

    apr_pool_t *pool_ = nullptr;
    FetchContext *ctx_ = nullptr;
    int origin_fd_ = -1;
    int reader_fd_ = -1;
    std::string input_;
    std::thread writer_;
};

} // namespace seam

#endif
