// The chunked decoder over a socket, against the reference decoding: the
// same bytes in the cache file, a failure (a cut, 500 in its trace, and its
// line) exactly when the input is not a complete chunked body, and no more
// written before the failure than the body held up to there. Input: a
// control byte for the cuts, a byte for the debug level, the body.
#include "reference.h"
#include "seam.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int debug = data[1] & 1 ? 2 : 0;
    const std::string input(reinterpret_cast<const char *>(data) + 2, size - 2);

    seam::reset();
    Orvane.debug = debug;
    seam::Fetch fetch(input, ref::cuts(data[0], input.size()));
    const OrvaneOriginEnd got = orvane_chunked(fetch.ctx());
    ref::Outcome want;
    ref::chunked(input, 0, debug, &want);

    if (got != want.end)
        ref::mismatch("end", std::to_string(got), std::to_string(want.end));
    const int detail = orvane_end_detail(fetch.ctx(), got);
    if (detail != want.detail)
        ref::mismatch("the trace's number", std::to_string(detail), std::to_string(want.detail));
    if (seam::log() != want.log)
        ref::mismatch("log", ref::joined(seam::log()), ref::joined(want.log));
    const std::string file = fetch.file();
    if (file != want.file)
        ref::mismatch("cache file", file, want.file);
    return 0;
}
