/* The reader of Common Media Client Data, the fields players send with each
 * request (a query parameter CMCD=, or the headers CMCD-Request, -Object,
 * -Status and -Session): a dictionary of keys, each alone (a true boolean)
 * or with a value (an integer or decimal, a quoted string, a token, a
 * boolean ?0/?1, an inner list in parentheses), members apart by commas.
 * One loop over the bytes with a few named states, fed in pieces of any
 * size; the query's form is percent-encoded, which it decodes on the way.
 * No server types: the tests and the fuzzer link it alone. */
#ifndef ORVANE_CMCD_H
#define ORVANE_CMCD_H

#include <stddef.h>

/* The keys reported, one log variable each (ORVANE_CMCD_ and the key in
 * capitals); others are read over and dropped. */
enum OrvaneCmcdKeyIndex {
    ORVANE_CMCD_BL,
    ORVANE_CMCD_BR,
    ORVANE_CMCD_BS,
    ORVANE_CMCD_CID,
    ORVANE_CMCD_D,
    ORVANE_CMCD_DL,
    ORVANE_CMCD_MTP,
    ORVANE_CMCD_NOR,
    ORVANE_CMCD_NRR,
    ORVANE_CMCD_OT,
    ORVANE_CMCD_PR,
    ORVANE_CMCD_RTP,
    ORVANE_CMCD_SF,
    ORVANE_CMCD_SID,
    ORVANE_CMCD_ST,
    ORVANE_CMCD_SU,
    ORVANE_CMCD_TB,
    ORVANE_CMCD_V,
    ORVANE_CMCD_KEYS,
};
struct OrvaneCmcdKey {
    const char *key;      /* as sent */
    const char *variable; /* the note and environment variable */
};
inline constexpr OrvaneCmcdKey orvane_cmcd_keys[] = {
    {"bl", "ORVANE_CMCD_BL"},   {"br", "ORVANE_CMCD_BR"},   {"bs", "ORVANE_CMCD_BS"},
    {"cid", "ORVANE_CMCD_CID"}, {"d", "ORVANE_CMCD_D"},     {"dl", "ORVANE_CMCD_DL"},
    {"mtp", "ORVANE_CMCD_MTP"}, {"nor", "ORVANE_CMCD_NOR"}, {"nrr", "ORVANE_CMCD_NRR"},
    {"ot", "ORVANE_CMCD_OT"},   {"pr", "ORVANE_CMCD_PR"},   {"rtp", "ORVANE_CMCD_RTP"},
    {"sf", "ORVANE_CMCD_SF"},   {"sid", "ORVANE_CMCD_SID"}, {"st", "ORVANE_CMCD_ST"},
    {"su", "ORVANE_CMCD_SU"},   {"tb", "ORVANE_CMCD_TB"},   {"v", "ORVANE_CMCD_V"},
};
static_assert(sizeof orvane_cmcd_keys / sizeof orvane_cmcd_keys[0] == ORVANE_CMCD_KEYS,
              "a row for each key");

/* A value longer than this (its end included) drops its key and nothing
 * else: the rest of the field was still read by its grammar. */
constexpr size_t ORVANE_CMCD_VALUE_SIZE = 256;
/* A key longer than this is no key reported. */
constexpr size_t ORVANE_CMCD_KEY_SIZE = 8;
/* The digits of an integer, and of a decimal's two sides, at most. */
constexpr int ORVANE_CMCD_INTEGER_DIGITS = 15;
constexpr int ORVANE_CMCD_DECIMAL_DIGITS = 12;
constexpr int ORVANE_CMCD_FRACTION_DIGITS = 3;

/* The keys a request carried, with their values for the log: as sent, a
 * string without its quotes and escapes, a boolean as 1 or 0. */
struct OrvaneCmcd {
    unsigned char set[ORVANE_CMCD_KEYS];
    char value[ORVANE_CMCD_KEYS][ORVANE_CMCD_VALUE_SIZE];
};

struct OrvaneCmcdParser {
    int state;        /* where in the grammar the last byte left it */
    int encoded;      /* the field is percent-encoded (a query's) */
    int escape;       /* of a percent escape: 0 none, 1 its first digit next, 2 its second */
    int high;         /* the first digit's value */
    int failed;       /* the field broke the grammar: ignored whole */
    int digits;       /* of the number being read: its digits on this side of the dot */
    int dot;          /* it has one */
    char key[ORVANE_CMCD_KEY_SIZE];
    size_t key_length; /* may pass the buffer: then no key reported */
    char value[ORVANE_CMCD_VALUE_SIZE];
    size_t value_length; /* may pass the buffer: then the key is dropped */
    OrvaneCmcd read;     /* what the field gave so far */
};

/* A field is begun, fed in pieces and ended; the end merges its keys into
 * *into (a key there already takes the field's value) and says 1, or, for a
 * field that broke the grammar, leaves *into as it was and says 0. An empty
 * field is well formed and gives nothing. */
void orvane_cmcd_begin(OrvaneCmcdParser *p, int encoded);
void orvane_cmcd_feed(OrvaneCmcdParser *p, const char *bytes, size_t length);
int orvane_cmcd_end(OrvaneCmcdParser *p, OrvaneCmcd *into);

/* Whether a record holds any key. */
int orvane_cmcd_any(const OrvaneCmcd *cmcd);

#endif
