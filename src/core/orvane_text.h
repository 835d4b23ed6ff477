/* Byte-level readers of the texts the module and the cleaner take apart:
 * decimal numbers and printable field values. No server types: the cleaner
 * includes it too. */
#ifndef ORVANE_TEXT_H
#define ORVANE_TEXT_H

#include <stddef.h>
#include <stdint.h>

/* Reads the decimal digits at *at into *value and moves *at past them: 0
 * when there are none or they do not fit in 63 bits (then *at stays). */
inline int orvane_digits(const char **at, int64_t *value)
{
    const char *p = *at;
    int64_t n = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        const int digit = *p - '0';
        if (n > (INT64_MAX - digit) / 10)
            return 0;
        n = n * 10 + digit;
    }
    if (p == *at)
        return 0;
    *at = p;
    *value = n;
    return 1;
}

/* Copies the printable bytes (0x20 to 0x7e) of in into out, room bytes with
 * the end. whole: all of in or nothing: a byte that is not printable, or a
 * value longer than out holds, leaves out empty (dropping bytes would make
 * another value). Else those bytes are dropped and the rest cut off. */
inline void orvane_printable(char *out, size_t room, const char *in, int whole)
{
    size_t kept = 0;
    for (const char *p = in; *p != '\0'; p++) {
        const int printable = *p >= 0x20 && *p < 0x7f;
        if (whole && (!printable || kept + 1 == room)) {
            kept = 0;
            break;
        }
        if (!printable)
            continue;
        if (kept + 1 == room)
            break;
        out[kept++] = *p;
    }
    out[kept] = '\0';
}

#endif
