// The response head and the relay it hands the body to, over a socket,
// against the reference parse: the end, the number its trace shows, log
// lines and cache file bytes. Input: a control byte for the cuts, a byte for
// the debug level, the origin's answer.
#include "reference.h"
#include "seam.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const int levels[] = {0, 1, 2, -1};
    const int debug = levels[data[1] & 3];
    const std::string input(reinterpret_cast<const char *>(data) + 2, size - 2);

    seam::reset();
    Orvane.debug = debug;
    seam::Fetch fetch(input, ref::cuts(data[0], input.size()));
    const OrvaneOriginEnd got = orvane_response(fetch.ctx());
    const ref::Outcome want = ref::response(input, debug);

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
