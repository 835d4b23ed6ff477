/* The reader of Common Media Client Data (orvane_cmcd.h): one loop over the
 * bytes, percent escapes decoded first when the field is a query's, then
 * one step of the dictionary's grammar per byte. A byte the grammar has no
 * place for fails the whole field, as a structured field fails: what came
 * before it may be cut (a string that lost its end), so none of it is
 * reported. */
#include "orvane_cmcd.h"

#include <string.h>

enum OrvaneCmcdState {
    ORVANE_CMCD_START,         /* the field's first member, or none */
    ORVANE_CMCD_NEXT,          /* after a comma: a member must follow */
    ORVANE_CMCD_KEY,           /* in a key */
    ORVANE_CMCD_VALUE,         /* after the key's = */
    ORVANE_CMCD_NUMBER,        /* an integer or a decimal */
    ORVANE_CMCD_STRING,        /* in a quoted string */
    ORVANE_CMCD_STRING_ESCAPE, /* after its backslash */
    ORVANE_CMCD_TOKEN,         /* a token */
    ORVANE_CMCD_BOOLEAN,       /* after ? */
    ORVANE_CMCD_LIST,          /* in an inner list, kept as sent */
    ORVANE_CMCD_LIST_STRING,   /* in a string of an inner list */
    ORVANE_CMCD_LIST_ESCAPE,   /* after its backslash */
    ORVANE_CMCD_AFTER,         /* after a member: spaces, then a comma or the end */
};

static int orvane_cmcd_lower(int c)
{
    return c >= 'a' && c <= 'z';
}

static int orvane_cmcd_alpha(int c)
{
    return orvane_cmcd_lower(c) || (c >= 'A' && c <= 'Z');
}

static int orvane_cmcd_digit(int c)
{
    return c >= '0' && c <= '9';
}

static int orvane_cmcd_space(int c)
{
    return c == ' ' || c == '\t';
}

static int orvane_cmcd_printable(int c)
{
    return c >= 0x20 && c < 0x7f;
}

/* Keys take capitals too past their first letter: players' own keys
 * (com.example-myKey) are written so. */
static int orvane_cmcd_key_byte(int c)
{
    return orvane_cmcd_alpha(c) || orvane_cmcd_digit(c) || c == '_' || c == '-' || c == '.' ||
           c == '*';
}

static int orvane_cmcd_token_byte(int c)
{
    return orvane_cmcd_alpha(c) || orvane_cmcd_digit(c) || strchr("!#$%&'*+-.^_`|~:/", c) != nullptr;
}

static int orvane_cmcd_hex(int c)
{
    if (orvane_cmcd_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void orvane_cmcd_begin(OrvaneCmcdParser *p, int encoded)
{
    memset(p, 0, sizeof *p);
    p->state = ORVANE_CMCD_START;
    p->encoded = encoded;
}

static void orvane_cmcd_keep(OrvaneCmcdParser *p, char c)
{
    if (p->value_length + 1 < ORVANE_CMCD_VALUE_SIZE)
        p->value[p->value_length] = c;
    p->value_length++;
}

/* The member read ends: its key takes its value, the last one sent when a
 * key comes again. A value too long for the record leaves its key out. */
static void orvane_cmcd_member(OrvaneCmcdParser *p, const char *value, size_t length)
{
    if (p->key_length >= ORVANE_CMCD_KEY_SIZE)
        return;
    for (int i = 0; i < ORVANE_CMCD_KEYS; i++) {
        if (strlen(orvane_cmcd_keys[i].key) != p->key_length ||
            memcmp(orvane_cmcd_keys[i].key, p->key, p->key_length) != 0)
            continue;
        if (length >= ORVANE_CMCD_VALUE_SIZE) {
            p->read.set[i] = 0;
            return;
        }
        memcpy(p->read.value[i], value, length);
        p->read.value[i][length] = '\0';
        p->read.set[i] = 1;
        return;
    }
}

static void orvane_cmcd_value_ends(OrvaneCmcdParser *p)
{
    orvane_cmcd_member(p, p->value, p->value_length);
}

/* A number ends well with a digit on each side of its dot. */
static int orvane_cmcd_number_ends(OrvaneCmcdParser *p)
{
    if (p->digits == 0)
        return 0;
    orvane_cmcd_value_ends(p);
    return 1;
}

/* A key, from the blanks before it to its end. */
static int orvane_cmcd_key_step(OrvaneCmcdParser *p, int c)
{
    switch (p->state) {
    case ORVANE_CMCD_START:
    case ORVANE_CMCD_NEXT:
        if (orvane_cmcd_space(c))
            return 1;
        if (!orvane_cmcd_lower(c) && c != '*')
            return 0;
        p->key_length = 0;
        p->value_length = 0;
        p->state = ORVANE_CMCD_KEY;
        [[fallthrough]];
    case ORVANE_CMCD_KEY:
        if (orvane_cmcd_key_byte(c)) {
            if (p->key_length < ORVANE_CMCD_KEY_SIZE)
                p->key[p->key_length] = static_cast<char>(c);
            p->key_length++;
            return 1;
        }
        if (c == '=') {
            p->state = ORVANE_CMCD_VALUE;
            return 1;
        }
        /* A key alone is a true boolean. */
        if (c != ',' && !orvane_cmcd_space(c))
            return 0;
        orvane_cmcd_member(p, "1", 1);
        p->state = c == ',' ? ORVANE_CMCD_NEXT : ORVANE_CMCD_AFTER;
        return 1;
    default:
        return 0;
    }
}

/* The first byte of a value tells its kind. */
static int orvane_cmcd_value_step(OrvaneCmcdParser *p, int c)
{
    p->digits = 0;
    p->dot = 0;
    if (c == '"') {
        p->state = ORVANE_CMCD_STRING;
    } else if (c == '-' || orvane_cmcd_digit(c)) {
        p->state = ORVANE_CMCD_NUMBER;
        p->digits = c != '-';
        orvane_cmcd_keep(p, static_cast<char>(c));
    } else if (orvane_cmcd_alpha(c) || c == '*') {
        p->state = ORVANE_CMCD_TOKEN;
        orvane_cmcd_keep(p, static_cast<char>(c));
    } else if (c == '?') {
        p->state = ORVANE_CMCD_BOOLEAN;
    } else if (c == '(') {
        p->state = ORVANE_CMCD_LIST;
        orvane_cmcd_keep(p, '(');
    } else {
        return 0;
    }
    return 1;
}

/* A number, a string, a token or a boolean, to its end. */
static int orvane_cmcd_scalar_step(OrvaneCmcdParser *p, int c)
{
    switch (p->state) {
    case ORVANE_CMCD_NUMBER:
        if (orvane_cmcd_digit(c)) {
            p->digits++;
            orvane_cmcd_keep(p, static_cast<char>(c));
            return p->digits <= (p->dot ? ORVANE_CMCD_FRACTION_DIGITS : ORVANE_CMCD_INTEGER_DIGITS);
        }
        if (c == '.') {
            if (p->dot || p->digits == 0 || p->digits > ORVANE_CMCD_DECIMAL_DIGITS)
                return 0;
            p->dot = 1;
            p->digits = 0;
            orvane_cmcd_keep(p, '.');
            return 1;
        }
        if (c != ',' && !orvane_cmcd_space(c))
            return 0;
        if (!orvane_cmcd_number_ends(p))
            return 0;
        p->state = c == ',' ? ORVANE_CMCD_NEXT : ORVANE_CMCD_AFTER;
        return 1;
    case ORVANE_CMCD_STRING:
        if (c == '\\') {
            p->state = ORVANE_CMCD_STRING_ESCAPE;
            return 1;
        }
        if (c == '"') {
            orvane_cmcd_value_ends(p);
            p->state = ORVANE_CMCD_AFTER;
            return 1;
        }
        if (!orvane_cmcd_printable(c))
            return 0;
        orvane_cmcd_keep(p, static_cast<char>(c));
        return 1;
    case ORVANE_CMCD_STRING_ESCAPE:
        if (c != '"' && c != '\\')
            return 0;
        orvane_cmcd_keep(p, static_cast<char>(c));
        p->state = ORVANE_CMCD_STRING;
        return 1;
    case ORVANE_CMCD_TOKEN:
        if (orvane_cmcd_token_byte(c)) {
            orvane_cmcd_keep(p, static_cast<char>(c));
            return 1;
        }
        if (c != ',' && !orvane_cmcd_space(c))
            return 0;
        orvane_cmcd_value_ends(p);
        p->state = c == ',' ? ORVANE_CMCD_NEXT : ORVANE_CMCD_AFTER;
        return 1;
    case ORVANE_CMCD_BOOLEAN:
        if (c != '0' && c != '1')
            return 0;
        orvane_cmcd_keep(p, static_cast<char>(c));
        orvane_cmcd_value_ends(p);
        p->state = ORVANE_CMCD_AFTER;
        return 1;
    default:
        return 0;
    }
}

/* An inner list, kept as it was written. */
static int orvane_cmcd_list_step(OrvaneCmcdParser *p, int c)
{
    switch (p->state) {
    case ORVANE_CMCD_LIST:
        if (c == '(' || !orvane_cmcd_printable(c))
            return 0;
        orvane_cmcd_keep(p, static_cast<char>(c));
        if (c == '"')
            p->state = ORVANE_CMCD_LIST_STRING;
        if (c == ')') {
            orvane_cmcd_value_ends(p);
            p->state = ORVANE_CMCD_AFTER;
        }
        return 1;
    case ORVANE_CMCD_LIST_STRING:
        if (!orvane_cmcd_printable(c))
            return 0;
        orvane_cmcd_keep(p, static_cast<char>(c));
        if (c == '\\')
            p->state = ORVANE_CMCD_LIST_ESCAPE;
        else if (c == '"')
            p->state = ORVANE_CMCD_LIST;
        return 1;
    case ORVANE_CMCD_LIST_ESCAPE:
        if (c != '"' && c != '\\')
            return 0;
        orvane_cmcd_keep(p, static_cast<char>(c));
        p->state = ORVANE_CMCD_LIST_STRING;
        return 1;
    default:
        return 0;
    }
}

/* One byte of the decoded field; 0 when it breaks the grammar. */
static int orvane_cmcd_step(OrvaneCmcdParser *p, int c)
{
    switch (p->state) {
    case ORVANE_CMCD_START:
    case ORVANE_CMCD_NEXT:
    case ORVANE_CMCD_KEY:
        return orvane_cmcd_key_step(p, c);
    case ORVANE_CMCD_VALUE:
        return orvane_cmcd_value_step(p, c);
    case ORVANE_CMCD_NUMBER:
    case ORVANE_CMCD_STRING:
    case ORVANE_CMCD_STRING_ESCAPE:
    case ORVANE_CMCD_TOKEN:
    case ORVANE_CMCD_BOOLEAN:
        return orvane_cmcd_scalar_step(p, c);
    case ORVANE_CMCD_LIST:
    case ORVANE_CMCD_LIST_STRING:
    case ORVANE_CMCD_LIST_ESCAPE:
        return orvane_cmcd_list_step(p, c);
    case ORVANE_CMCD_AFTER:
        if (orvane_cmcd_space(c))
            return 1;
        if (c != ',')
            return 0;
        p->state = ORVANE_CMCD_NEXT;
        return 1;
    }
    return 0;
}

void orvane_cmcd_feed(OrvaneCmcdParser *p, const char *bytes, size_t length)
{
    for (size_t i = 0; i < length && !p->failed; i++) {
        int c = static_cast<unsigned char>(bytes[i]);
        if (p->encoded) {
            if (p->escape == 0 && c == '%') {
                p->escape = 1;
                continue;
            }
            if (p->escape != 0) {
                const int digit = orvane_cmcd_hex(c);
                if (digit < 0) {
                    p->failed = 1;
                    break;
                }
                if (p->escape == 1) {
                    p->high = digit;
                    p->escape = 2;
                    continue;
                }
                c = p->high * 16 + digit;
                p->escape = 0;
            }
        }
        if (!orvane_cmcd_step(p, c))
            p->failed = 1;
    }
}

int orvane_cmcd_end(OrvaneCmcdParser *p, OrvaneCmcd *into)
{
    if (p->failed || p->escape != 0)
        return 0;
    switch (p->state) {
    case ORVANE_CMCD_START:
    case ORVANE_CMCD_AFTER:
        break;
    case ORVANE_CMCD_KEY:
        orvane_cmcd_member(p, "1", 1);
        break;
    case ORVANE_CMCD_NUMBER:
        if (!orvane_cmcd_number_ends(p))
            return 0;
        break;
    case ORVANE_CMCD_TOKEN:
        orvane_cmcd_value_ends(p);
        break;
    default: /* a comma last, a value begun and not ended */
        return 0;
    }
    for (int i = 0; i < ORVANE_CMCD_KEYS; i++) {
        if (!p->read.set[i])
            continue;
        into->set[i] = 1;
        memcpy(into->value[i], p->read.value[i], sizeof into->value[i]);
    }
    return 1;
}

int orvane_cmcd_any(const OrvaneCmcd *cmcd)
{
    for (int i = 0; i < ORVANE_CMCD_KEYS; i++)
        if (cmcd->set[i])
            return 1;
    return 0;
}
