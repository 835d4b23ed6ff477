/* Low-Latency HLS in the mirror: how long variants live and how a
 * playlist's target duration is read, shared by the module and
 * orvane-clean. The names themselves are the fill file unit's
 * (orvane_fillfile.h). No server types: the cleaner includes it. */
#ifndef ORVANE_LLHLS_H
#define ORVANE_LLHLS_H

#include "orvane_fillfile.h"

#include <stddef.h>
#include <string.h>

/* A blocking answer, and a variant, are kept six target durations. */
inline constexpr int ORVANE_VARIANT_DURATIONS = 6;
/* The target duration of a playlist that names none: what orvaneHold's
 * default of three durations assumes. */
inline constexpr int ORVANE_TARGET_DURATION = 6;
/* The part of a playlist read for its target duration. */
inline constexpr size_t ORVANE_PLAYLIST_HEAD = 4096;

/* The EXT-X-TARGETDURATION of the playlist text, in whole seconds, or 0
 * when the text names none at a line's start. */
inline int orvane_target_duration(const char *text, size_t length)
{
    static constexpr char tag[] = "#EXT-X-TARGETDURATION:";
    const size_t tag_length = sizeof tag - 1;
    for (size_t at = 0; at + tag_length < length;) {
        if ((at == 0 || text[at - 1] == '\n') && memcmp(text + at, tag, tag_length) == 0) {
            int seconds = 0;
            for (size_t i = at + tag_length; i < length && text[i] >= '0' && text[i] <= '9'; i++) {
                if (seconds > 100000)
                    return 0;
                seconds = seconds * 10 + (text[i] - '0');
            }
            return seconds;
        }
        const void *line = memchr(text + at, '\n', length - at);
        if (line == nullptr)
            break;
        at = static_cast<size_t>(static_cast<const char *>(line) - text) + 1;
    }
    return 0;
}

#endif
