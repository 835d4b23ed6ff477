/* The playlist reader for prefetch: which objects a media playlist names,
 * in playlist order (RFC 8216 and its low-latency additions). It reads
 * media segment lines, EXT-X-MAP, EXT-X-PART and EXT-X-PRELOAD-HINT, and
 * tells a master playlist apart, whose variant and rendition playlists are
 * never read ahead, and one that ends (EXT-X-ENDLIST). Keys (EXT-X-KEY) and
 * rendition reports are not objects to read ahead. What the URIs resolve to is
 * orvane_prefetch.cpp's. */
#include "orvane_hls.h"

#include "apr_strings.h"

#include <string.h>

/* The value of the quoted attribute name in an attribute list (the text after
 * a tag's colon), or null. Quoted values may hold commas. */
static const char *orvane_attribute(apr_pool_t *pool, const char *list, const char *end,
                                    const char *name)
{
    const size_t length = strlen(name);
    const char *p = list;
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\t'))
            p++;
        const char *key = p;
        while (p < end && *p != '=' && *p != ',')
            p++;
        const char *key_end = p;
        if (p < end && *p == '=') {
            p++;
            if (p < end && *p == '"') {
                const char *value = ++p;
                while (p < end && *p != '"')
                    p++;
                if (p == end)
                    return nullptr; /* an unclosed quote: the list is broken */
                if (static_cast<size_t>(key_end - key) == length && strncmp(key, name, length) == 0)
                    return apr_pstrndup(pool, value, static_cast<apr_size_t>(p - value));
                p++;
            }
        }
        while (p < end && *p != ',')
            p++;
        if (p < end)
            p++;
    }
    return nullptr;
}

/* Whether the line begins with the tag. */
static int orvane_tag(const char *line, const char *end, const char *tag)
{
    const size_t length = strlen(tag);
    return static_cast<size_t>(end - line) >= length && strncmp(line, tag, length) == 0;
}

int orvane_playlist_names(apr_pool_t *pool, const char *text, size_t size, OrvaneNamed **named,
                          int *ended)
{
    int count = 0, room = 16;
    *ended = 0;
    OrvaneNamed *out = static_cast<OrvaneNamed *>(apr_palloc(pool, room * sizeof(OrvaneNamed)));
    const char *stop = text + size;
    for (const char *line = text; line < stop;) {
        const char *next = static_cast<const char *>(memchr(line, '\n', stop - line));
        const char *end = next != nullptr ? next : stop;
        next = next != nullptr ? next + 1 : stop;
        while (line < end && (*line == ' ' || *line == '\t'))
            line++;
        while (end > line && (end[-1] == '\r' || end[-1] == ' ' || end[-1] == '\t'))
            end--;
        const char *uri = nullptr;
        int kind = ORVANE_NAMED_SEGMENT;
        if (line == end) {
            /* blank */
        } else if (*line != '#') {
            uri = apr_pstrndup(pool, line, static_cast<apr_size_t>(end - line));
        } else if (orvane_tag(line, end, "#EXT-X-STREAM-INF") ||
                   orvane_tag(line, end, "#EXT-X-I-FRAME-STREAM-INF") ||
                   orvane_tag(line, end, "#EXT-X-MEDIA:")) {
            return -1; /* a master playlist: its playlists are for players */
        } else if (orvane_tag(line, end, "#EXT-X-ENDLIST")) {
            *ended = 1;
        } else if (orvane_tag(line, end, "#EXT-X-MAP:")) {
            uri = orvane_attribute(pool, line + 11, end, "URI");
            kind = ORVANE_NAMED_MAP;
        } else if (orvane_tag(line, end, "#EXT-X-PART:")) {
            uri = orvane_attribute(pool, line + 12, end, "URI");
            kind = ORVANE_NAMED_PART;
        } else if (orvane_tag(line, end, "#EXT-X-PRELOAD-HINT:")) {
            uri = orvane_attribute(pool, line + 20, end, "URI");
            kind = ORVANE_NAMED_HINT;
        }
        if (uri != nullptr && *uri != '\0') {
            if (count == room) {
                OrvaneNamed *more =
                    static_cast<OrvaneNamed *>(apr_palloc(pool, 2 * room * sizeof(OrvaneNamed)));
                memcpy(more, out, room * sizeof(OrvaneNamed));
                out = more;
                room *= 2;
            }
            out[count++] = {uri, kind};
        }
        line = next;
    }
    *named = out;
    return count;
}
