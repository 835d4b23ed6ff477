// What the origin parsers must make of a byte string, worked out on the
// whole string at once (split at line ends first, lengths checked after),
// independently of the module's byte-at-a-time state machines. The fuzz
// targets compare the module, fed through a socket in pieces, with these.
#ifndef ORVANE_FUZZ_REFERENCE_H
#define ORVANE_FUZZ_REFERENCE_H

#include "orvane_end.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ref {

// Where the pieces of one input are cut, from its control byte: the low
// three bits give the number of cuts (7: every byte apart), the rest seeds
// their offsets.
inline std::vector<size_t> cuts(uint8_t control, size_t n)
{
    std::vector<size_t> at;
    if (n < 2)
        return at;
    const unsigned count = control & 7;
    if (count == 7) {
        for (size_t i = 1; i < n; i++)
            at.push_back(i);
        return at;
    }
    uint32_t x = 2166136261u ^ (control >> 3);
    std::vector<bool> taken(n, false);
    for (unsigned i = 0; i < count; i++) {
        x = x * 1103515245u + 12345u;
        taken[1 + (x >> 8) % (n - 1)] = true;
    }
    for (size_t i = 1; i < n; i++)
        if (taken[i])
            at.push_back(i);
    return at;
}

// One call of the line reader: its result, and the text it stored.
struct Line {
    int result;
    std::string text;
};

// The head line reader's contract over a whole string. A line ends at LF
// or at the end; CRs are not part of it. A zero byte gives -1, a line with
// more than size - 2 bytes -2 (each consumed with what came before it, the
// rest left to the next call), and the head's bound of *left bytes, every
// byte counted, -3.
struct Reader {
    const std::string &in;
    size_t pos = 0;

    Line next(int size, size_t *left)
    {
        std::string text;
        for (;;) {
            if (*left == 0)
                return {-3, ""};
            if (pos >= in.size())
                break;
            const char c = in[pos++];
            --*left;
            if (c == '\n')
                break;
            if (c == '\0')
                return {-1, ""};
            if (c == '\r')
                continue;
            if (static_cast<long>(text.size()) == size - 2)
                return {-2, ""};
            text += c;
        }
        return {static_cast<int>(text.size()), text};
    }
    bool at_end() const { return pos >= in.size(); }
};

inline bool is_hex(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline int hex_value(unsigned char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// What one parser run should give: its end, the number the trace shows for
// it (the origin's status where it refused one, else 400 for a refused head
// or a short body, 500 for broken chunk framing), the log lines and the
// bytes written to the cache file.
struct Outcome {
    OrvaneOriginEnd end = ORVANE_ORIGIN_WHOLE;
    int detail = 0;
    std::vector<std::string> log;
    std::string file;
};

inline const char *const kEof = "unexpected EOF in source stream";
inline const char *const kInvalid = "invalid chunk size in source stream";
inline const char *const kEol = "expected EOL in source stream";
inline const char *const kSizeLine = "expected chunk-size line of at most 65536 bytes";
inline const char *const kTrailer = "expected trailer section of at most 65536 bytes";
inline const char *const kTrailerFields = "expected at most 100 trailer fields";

// The chunked body from in[pos] on. Complete once a size line of value 0 has
// been read to its LF and the trailer after it: lines up to one of CRs alone
// (none at all included), or the end. A size line with its LF, the CRs and
// LF after a chunk's data, and the trailer section may each take 65536
// bytes, the trailer 100 lines that are not its end. The data decoded
// before a failure is in the file all the same.
inline void chunked(const std::string &in, size_t pos, int debug, Outcome *out)
{
    if (debug > 1)
        out->log.push_back("Response Transfer-Encoding chunked");
    auto fail = [&](const char *line) {
        out->end = ORVANE_ORIGIN_CUT;
        out->detail = 500;
        out->log.push_back(line);
    };
    const size_t limit = 65536;
    for (;;) {
        // The line as far as it may be read: to its LF, or to the bound.
        const size_t lf = in.find('\n', pos);
        const size_t length = (lf == std::string::npos ? in.size() : lf) - pos;
        const bool too_long = length >= limit;
        const bool cut = !too_long && lf == std::string::npos;
        const std::string line = in.substr(pos, too_long ? limit : length);

        // Size, extension and the blanks between: ";" only after a digit,
        // a zero byte nowhere.
        std::string digits;
        bool extension = false, bad = false;
        for (unsigned char c : line) {
            if (c == 0)
                bad = true;
            else if (extension || c == '\r' || c == ' ' || c == '\t')
                continue;
            else if (is_hex(c))
                digits += static_cast<char>(c);
            else if (c == ';' && !digits.empty())
                extension = true;
            else
                bad = true;
        }
        uint64_t size = 0;
        for (char d : digits) {
            size = size * 16 + hex_value(d);
            if (size > 0x7fffffff) {
                bad = true;
                break;
            }
        }
        if (bad)
            return fail(kInvalid);
        if (too_long)
            return fail(kSizeLine);
        if (cut)
            return fail(kEof);
        if (digits.empty())
            return fail(kInvalid);
        pos = lf + 1;
        if (size == 0)
            break;
        if (in.size() - pos < size) {
            out->file += in.substr(pos);
            return fail(kEof);
        }
        out->file += in.substr(pos, size);
        pos += size;
        size_t crs = 0;
        while (crs < limit && pos + crs < in.size() && in[pos + crs] == '\r')
            crs++;
        pos += crs;
        if (crs == limit || pos >= in.size() || in[pos] != '\n')
            return fail(kEol);
        pos++;
    }

    // The trailer: the lines of the region it may take.
    const std::string region = in.substr(pos, limit);
    int fields = 0;
    for (size_t at = 0;;) {
        const size_t lf = region.find('\n', at);
        if (lf == std::string::npos) {
            if (region.size() == limit)
                return fail(kTrailer);
            break;
        }
        if (region.find_first_not_of('\r', at) == lf)
            break;
        if (++fields > 100)
            return fail(kTrailerFields);
        at = lf + 1;
    }
    if (debug > 1)
        out->log.push_back("chunked transfer completed");
}

inline bool equal_nocase(const std::string &a, const char *b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; i++) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x |= 0x20;
        if (x != y)
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

// The status code: the text after the first blank as strtol reads it (white
// space, a plus, digits; values over 1000 as 1000), -1 without blank or
// digits.
inline int status_code(const std::string &line)
{
    size_t i = line.find(' ');
    if (i == std::string::npos)
        return -1;
    i++;
    while (i < line.size() && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r')))
        i++;
    if (i < line.size() && line[i] == '+')
        i++;
    size_t start = i;
    uint64_t value = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++)
        if ((value = value * 10 + (line[i] - '0')) > 1000)
            value = 1000;
    return i > start ? static_cast<int>(value) : -1;
}

// A Content-Length element, trimmed: digits only (1*DIGIT), the number in
// 63 bits.
inline bool length_value(const std::string &text, int64_t *length)
{
    if (text.empty())
        return false;
    unsigned __int128 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        if (value > INT64_MAX)
            return false;
    }
    *length = static_cast<int64_t>(value);
    return true;
}

// Text without the blanks and tabs around it.
inline std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The non-empty elements of a comma-separated value, trimmed.
inline std::vector<std::string> elements(const std::string &value)
{
    std::vector<std::string> all;
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        const std::string element = trimmed(value.substr(start, comma - start));
        if (!element.empty())
            all.push_back(element);
        if (comma == std::string::npos)
            return all;
        start = comma + 1;
    }
}

// The response head and the body relay it picks. The head, interim 1xx
// answers (not 101) included, must end within its first 65536 bytes and
// 100 field lines, hold no NUL, and no line of it more than 15998 bytes
// (CRs not counted). Only chunked framing alone, or usable Content-Length
// values that agree (0 among them), frame the body.
inline Outcome response(const std::string &in, int debug)
{
    Outcome out;
    auto refuse = [&](const char *expected) {
        out.end = ORVANE_ORIGIN_INVALID;
        out.detail = 400;
        out.log.push_back(std::string("expected ") + expected);
        return out;
    };
    if (in.empty())
        return refuse("response from server");

    // The lines the head may be made of: the region it may take, split at
    // LFs. A line not ended by an LF ends the stream, or reaches the bound.
    const size_t limit = 65536;
    const std::string region = in.substr(0, limit);
    size_t pos = 0;
    enum Kind { Text, Nul, Long, Bound };
    auto next_line = [&](std::string *text) {
        const size_t lf = region.find('\n', pos);
        const std::string raw = region.substr(pos, lf == std::string::npos ? lf : lf - pos);
        pos = lf == std::string::npos ? region.size() : lf + 1;
        text->clear();
        for (char c : raw)
            if (c != '\r')
                *text += c;
        // The NUL or the 15999th byte that is no CR, whichever comes first.
        const size_t nul = raw.find('\0');
        size_t kept = 0, too_long = std::string::npos;
        for (size_t i = 0; i < raw.size() && too_long == std::string::npos; i++)
            if (raw[i] != '\r' && raw[i] != '\0' && ++kept == 15999)
                too_long = i;
        if (nul != std::string::npos && (too_long == std::string::npos || nul < too_long))
            return Nul;
        if (too_long != std::string::npos)
            return Long;
        if (lf == std::string::npos && region.size() == limit)
            return Bound;
        return Text;
    };
    auto fault = [&](Kind kind) -> const char * {
        if (kind == Nul)
            return "response head without NUL bytes";
        if (kind == Bound)
            return "response head of at most 65536 bytes";
        return nullptr;
    };

    int fields = 0;
    std::vector<std::string> codings, lengths;
    for (bool final = false; !final;) {
        std::string status;
        const Kind kind = next_line(&status);
        if (fault(kind))
            return refuse(fault(kind));
        if (kind == Long || status.empty())
            return refuse("origin server response line");
        if (debug != 0)
            out.log.push_back("Origin Server HTTP Response " + status);
        const int code = status_code(status);
        final = code < 100 || code > 199 || code == 101;
        if (final && code != 200) {
            refuse("origin server 200");
            if (code >= 100 && code <= 999) {
                out.end = ORVANE_ORIGIN_STATUS;
                out.detail = code;
            }
            return out;
        }
        for (std::string field;;) {
            const Kind kind = next_line(&field);
            if (fault(kind))
                return refuse(fault(kind));
            if (kind == Long)
                return refuse("header line shorter than 15999 bytes");
            if (field.empty())
                break;
            if (++fields > 100)
                return refuse("at most 100 header fields");
            if (field[0] == ' ' || field[0] == '\t')
                return refuse("field lines without folding");
            const size_t colon = field.find(':');
            const std::string name = field.substr(0, colon);
            if (colon != std::string::npos && !name.empty() &&
                (name.back() == ' ' || name.back() == '\t'))
                return refuse("field names without a trailing blank");
            const std::string value =
                colon == std::string::npos ? "" : trimmed(field.substr(colon + 1));
            if (debug > 1)
                out.log.push_back(name + " " + value);
            if (!final)
                continue;
            std::vector<std::string> listed = elements(value);
            if (equal_nocase(name, "transfer-encoding"))
                codings.insert(codings.end(), listed.begin(), listed.end());
            else if (equal_nocase(name, "content-length"))
                lengths.insert(lengths.end(), listed.begin(), listed.end());
            if (equal_nocase(name, "content-length") && listed.empty())
                lengths.push_back("");
        }
    }

    if (!codings.empty()) {
        if (codings.size() != 1 || !equal_nocase(codings[0], "chunked"))
            return refuse("chunked as the only transfer coding");
        chunked(in, pos, debug, &out);
        return out;
    }
    int64_t length = 0;
    bool usable = true, differ = false;
    for (size_t i = 0; i < lengths.size(); i++) {
        int64_t value;
        if (!length_value(lengths[i], &value))
            usable = false;
        else if (i == 0)
            length = value;
        else if (value != length)
            differ = true;
    }
    if (!usable)
        return refuse("valid content-length");
    if (differ)
        return refuse("one content-length value");
    if (lengths.empty())
        return refuse("content-length or chunked");
    if (debug > 1)
        out.log.push_back("Response Content-Length " + std::to_string(length));
    const size_t left = in.size() - pos;
    if (static_cast<uint64_t>(length) > left) {
        out.file = in.substr(pos);
        out.end = ORVANE_ORIGIN_CUT;
        out.detail = 400;
        return out;
    }
    out.file = in.substr(pos, static_cast<size_t>(length));
    if (debug > 1)
        out.log.push_back("content_length transfer completed");
    return out;
}

// A finding: says what differed and stops the run.
[[noreturn]] inline void mismatch(const char *what, const std::string &got, const std::string &want)
{
    fprintf(stderr, "MISMATCH in %s\n  module    (%zu bytes): ", what, got.size());
    for (unsigned char c : got.substr(0, 200))
        fprintf(stderr, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
    fprintf(stderr, "\n  reference (%zu bytes): ", want.size());
    for (unsigned char c : want.substr(0, 200))
        fprintf(stderr, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
    fprintf(stderr, "\n");
    abort();
}

inline std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &line : lines)
        all += line + "\n";
    return all;
}

} // namespace ref

#endif
