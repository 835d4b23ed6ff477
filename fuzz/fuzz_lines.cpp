// The head's line reader over a socket, against the reference splitting.
// Input: a control byte for the cuts (its top bit: a head bound of half the
// stream), a byte for the line buffer's size, the stream.
#include "reference.h"
#include "seam.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    /* Small buffers reach the too-long path; 2048 and 16000 are buffers
     * of the size a caller passes. */
    const int buffer = data[1] < 240 ? 2 + data[1] % 40 : (data[1] & 1 ? 16000 : 2048);
    const std::string input(reinterpret_cast<const char *>(data) + 2, size - 2);

    seam::reset();
    seam::Fetch fetch(input, ref::cuts(data[0], input.size()));
    FetchContext *ctx = fetch.ctx();
    ref::Reader reader{input};
    std::vector<char> line(buffer);
    const size_t bound = data[0] & 0x80 ? input.size() / 2 : ORVANE_HEAD_SIZE;
    size_t want_left = bound;
    apr_size_t left = bound;
    for (int call = 0;; call++) {
        const bool last = reader.at_end();
        const ref::Line want = reader.next(buffer, &want_left);
        const int got = orvane_head_line(ctx, line.data(), buffer, &left);
        const std::string what = "line " + std::to_string(call);
        if (got != want.result)
            ref::mismatch((what + ": result").c_str(), std::to_string(got),
                          std::to_string(want.result));
        if (got >= 0 && (std::string(line.data(), got) != want.text || line[got] != '\0'))
            ref::mismatch((what + ": text").c_str(), std::string(line.data(), got), want.text);
        if (left != want_left)
            ref::mismatch((what + ": bytes the head may still take").c_str(), std::to_string(left),
                          std::to_string(want_left));
        if (ctx->pos < 0 || static_cast<apr_size_t>(ctx->pos) > ctx->len ||
            ctx->len > static_cast<apr_size_t>(ctx->capacity))
            ref::mismatch("reader state: pos <= len <= capacity", std::to_string(ctx->pos),
                          std::to_string(ctx->len));
        if (last || got == -3)
            break;
    }
    if (left == 0)
        return 0;
    if (orvane_getbyte(ctx) != -1 || orvane_getbyte(ctx) != -1)
        ref::mismatch("bytes left after the last line", "a byte", "-1");
    if (!seam::log().empty())
        ref::mismatch("log", ref::joined(seam::log()), "");
    return 0;
}
