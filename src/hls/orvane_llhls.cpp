/* Low-Latency HLS: the delivery directives of a playlist request as a cache
 * key, the variant each key is mirrored under, the target duration that
 * bounds its life, and the removal of variants past it.
 *
 * A playlist request whose query carries _HLS_msn, _HLS_part or _HLS_skip
 * asks for its own object: the playlist's name plus those parameters, sorted
 * by name (as players are told to send them); every other parameter is
 * dropped as for any request. The origin gets that canonical query. The
 * object is mirrored beside its playlist as
 *
 *   PLAYLIST.orvane-ll,_HLS_msn=120,_HLS_part=2
 *
 * Every byte of that name can come from a URL, and a name with an extension
 * the module does not list would be served by the server's static handler
 * wherever the mirror is reachable without the module's handler: so every
 * request mapped to a name with the mark is refused here, with 404, before
 * any handler runs, as is one mapped to a fill in progress, whose bytes are
 * no object yet: in any case of the mark's letters (a mirror may ignore
 * case), and through whatever path reaches the mirror (a link, a bind
 * mount). orvane-clean knows the mark too (orvane_llhls.h).
 *
 * A variant with _HLS_msn is a blocking reload: its content is fixed once the
 * origin answers it, so it is never refreshed, and it goes when it is older
 * than six target durations: its filler removes the playlist's older
 * variants after each commit, and orvane-clean removes those left behind. A
 * variant with _HLS_skip alone is a delta update of the live playlist: it is
 * refreshed by the TTL like the playlist itself.
 *
 * In a folder of parts, a byte range of a segment the mirror does not have
 * yet (EXT-X-PART:...BYTERANGE, a preload hint with BYTERANGE-START) is a
 * part of a segment still being written: the origin holds it and sends it
 * as it is made. It is a range fill, mirrored beside the segment as
 *
 *   SEGMENT.orvane-ll,bytes=FIRST-LAST   (SEGMENT.orvane-ll,bytes=FIRST-)
 *
 * one per range, so every player asking for that part follows one origin
 * request, and none gets another range's bytes; the origin's Content-Range
 * goes on its file, and a 206 that does not start at FIRST and reach LAST
 * (or the object's end) is refused, so the fill holds its range. It is never
 * the segment: that is filled whole when asked whole, and once it is in
 * place ranges are cut from it. Range fills go by age as variants do. */
#include "orvane_hls.h"
#include "orvane_fillfile.h"
#include "orvane_llhls.h"

#include "http_request.h"
#include "apr_strings.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

APLOG_USE_MODULE(orvane);

/* The directives in their canonical order, and the room for a value: a
 * number, YES or v2 by the protocol; a value of other bytes could not be
 * written into a mirror name as it is, and is refused. */
static const char *const orvane_directive_names[] = {"_HLS_msn", "_HLS_part", "_HLS_skip"};
static constexpr int ORVANE_DIRECTIVES = 3;
static constexpr size_t ORVANE_DIRECTIVE_VALUE = 20;

static int orvane_value_ok(const char *value, size_t length)
{
    if (length == 0 || length > ORVANE_DIRECTIVE_VALUE)
        return 0;
    for (size_t i = 0; i < length; i++) {
        char c = value[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return 0;
    }
    return 1;
}

int orvane_ll_key(request_rec *r, const char *filename, OrvaneKey *key)
{
    *key = {nullptr, filename, 0, 0, nullptr};
    if (r->args == nullptr || strstr(r->args, "_HLS_") == nullptr)
        return 0;
    const char *values[ORVANE_DIRECTIVES] = {};
    size_t lengths[ORVANE_DIRECTIVES] = {};
    for (const char *at = r->args; *at != '\0';) {
        const char *end = strchr(at, '&');
        size_t length = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
        const char *equals = static_cast<const char *>(memchr(at, '=', length));
        size_t name_length = equals != nullptr ? static_cast<size_t>(equals - at) : length;
        for (int d = 0; d < ORVANE_DIRECTIVES; d++) {
            if (strlen(orvane_directive_names[d]) != name_length ||
                memcmp(at, orvane_directive_names[d], name_length) != 0)
                continue;
            const char *value = equals != nullptr ? equals + 1 : at + length;
            size_t value_length = static_cast<size_t>(at + length - value);
            /* Twice, or a value no name can hold: the player's mistake. */
            if (values[d] != nullptr || !orvane_value_ok(value, value_length)) {
                orvane_log(r, "bad delivery directive", r->args);
                return HTTP_BAD_REQUEST;
            }
            values[d] = value;
            lengths[d] = value_length;
        }
        at += length;
        if (*at == '&')
            at++;
    }
    /* Each directive: its name, '=', its value and '&'. */
    constexpr size_t room = ORVANE_DIRECTIVES * (10 + ORVANE_DIRECTIVE_VALUE + 2);
    char *query = static_cast<char *>(apr_palloc(r->pool, room));
    size_t n = 0;
    for (int d = 0; d < ORVANE_DIRECTIVES; d++) {
        if (values[d] == nullptr)
            continue;
        if (n > 0)
            query[n++] = '&';
        n += apr_snprintf(query + n, room - n, "%s=%.*s", orvane_directive_names[d],
                          static_cast<int>(lengths[d]), values[d]);
    }
    if (n == 0)
        return 0;
    query[n] = '\0';
    char *leaf = apr_pstrdup(r->pool, query);
    for (char *c = leaf; *c != '\0'; c++)
        if (*c == '&')
            *c = ',';
    key->query = query;
    key->filename = apr_pstrcat(r->pool, filename, ORVANE_VARIANT_MARK, leaf, nullptr);
    key->blocking = values[0] != nullptr;
    key->held = key->blocking;
    return 0;
}

/* The playlist text's target duration, from its first bytes. */
static int orvane_file_duration(const char *filename)
{
    int fd = orvane_open_regular(filename, nullptr);
    if (fd < 0)
        return 0;
    char head[ORVANE_PLAYLIST_HEAD];
    ssize_t n = pread(fd, head, sizeof head, 0);
    close(fd);
    return n > 0 ? orvane_target_duration(head, static_cast<size_t>(n)) : 0;
}

int orvane_ll_duration(const char *first, const char *second)
{
    int seconds = first != nullptr ? orvane_file_duration(first) : 0;
    if (seconds <= 0 && second != nullptr)
        seconds = orvane_file_duration(second);
    if (seconds > 0)
        return seconds;
    /* orvaneHold is three target durations. */
    return Orvane.hold >= 3 ? Orvane.hold / 3 : ORVANE_TARGET_DURATION;
}

/* In a folder of blocking playlists, segment-role objects are parts and
 * hints: one name beside the variants (the mark makes it unreachable, and
 * orvane-clean removes it by age once the stream has stopped), touched by
 * each commit of a blocking variant there whose playlist declares parts
 * (ORVANE_PARTS_LEAF). */

/* The folder's marker beside filename, in marker of PATH_MAX bytes; 0 when
 * there is no room for its name. */
static int orvane_ll_marker(const char *filename, char *marker)
{
    const char *slash = strrchr(filename, '/');
    if (slash == nullptr ||
        static_cast<size_t>(slash - filename) + sizeof ORVANE_PARTS_LEAF + 1 > PATH_MAX)
        return 0;
    memcpy(marker, filename, slash - filename + 1);
    memcpy(marker + (slash - filename + 1), ORVANE_PARTS_LEAF, sizeof ORVANE_PARTS_LEAF);
    return 1;
}

int orvane_ll_parts(const char *filename)
{
    char marker[PATH_MAX];
    if (!orvane_ll_marker(filename, marker))
        return 0;
    struct stat st;
    if (stat(marker, &st) != 0)
        return 0;
    /* A stream that stopped blocking is one of plain segments again. */
    const apr_int64_t bound =
        static_cast<apr_int64_t>(ORVANE_VARIANT_DURATIONS) * orvane_ll_duration(nullptr, nullptr);
    return apr_time_sec(apr_time_now()) - static_cast<apr_int64_t>(st.st_mtim.tv_sec) <= bound;
}

int orvane_ll_range_key(request_rec *r, const char *filename, apr_off_t first, apr_off_t last,
                        OrvaneKey *key)
{
    if (!orvane_ll_parts(filename))
        return 0;
    /* Followers read a range fill's Content-Range from its file: a mirror
     * that keeps no user attributes (exFAT) fills the whole segment and
     * cuts the range from it, as for any range. */
    char marker[PATH_MAX];
    if (!orvane_ll_marker(filename, marker) || !orvane_fill_attributes_kept(marker))
        return 0;
    /* The field the origin gets is made from the numbers read, not copied;
     * the name holds all of it, so a fill answers only its own range. */
    const char *range =
        last >= 0 ? apr_psprintf(r->pool, "bytes=%" APR_OFF_T_FMT "-%" APR_OFF_T_FMT, first, last)
                  : apr_psprintf(r->pool, "bytes=%" APR_OFF_T_FMT "-", first);
    const char *name = apr_pstrcat(r->pool, filename, ORVANE_VARIANT_MARK, range, nullptr);
    *key = {nullptr, name, 0, 1, range};
    return 1;
}

/* Whether the playlist at filename declares parts (EXT-X-PART-INF at a
 * line's start): an origin that ignores the delivery directives answers a
 * blocking reload with its plain playlist, which makes no folder of parts. */
static int orvane_declares_parts(const char *filename)
{
    static constexpr char tag[] = "\n#EXT-X-PART-INF:";
    constexpr size_t tag_length = sizeof tag - 1;
    const int fd = orvane_open_regular(filename, nullptr);
    if (fd < 0)
        return 0;
    /* The block's first byte stands for the line break before the file's;
     * each next block keeps the last bytes of this one, for a tag across. */
    char block[4 * ORVANE_PLAYLIST_HEAD];
    block[0] = '\n';
    size_t kept = 1;
    off_t at = 0;
    int found = 0;
    for (;;) {
        const ssize_t n = pread(fd, block + kept, sizeof block - kept, at);
        if (n <= 0)
            break;
        at += n;
        const size_t have = kept + static_cast<size_t>(n);
        if (memmem(block, have, tag, tag_length) != nullptr) {
            found = 1;
            break;
        }
        kept = have < tag_length - 1 ? have : tag_length - 1;
        memmove(block, block + have - kept, kept);
    }
    close(fd);
    return found;
}

static void orvane_ll_committed(const char *variant)
{
    const char *mark = strstr(variant, ORVANE_VARIANT_MARK);
    const char *slash = strrchr(variant, '/');
    if (mark == nullptr || slash == nullptr || slash > mark)
        return;
    const apr_int64_t bound =
        static_cast<apr_int64_t>(ORVANE_VARIANT_DURATIONS) * orvane_ll_duration(variant, nullptr);
    /* The playlist's own variants: its leaf and the mark. */
    const char *prefix = slash + 1;
    const size_t prefix_length = static_cast<size_t>(mark - prefix) + strlen(ORVANE_VARIANT_MARK);
    char folder[PATH_MAX];
    if (static_cast<size_t>(slash - variant) + 2 > sizeof folder)
        return;
    memcpy(folder, variant, slash - variant + 1);
    folder[slash - variant + 1] = '\0';
    DIR *dir = opendir(folder);
    if (dir == nullptr)
        return;
    /* A range fill is no sign of blocking reloads: only they renew the mark,
     * and only those whose playlist has parts. */
    if (strstr(mark, ORVANE_RANGE_MARK) == nullptr && orvane_declares_parts(variant) &&
        utimensat(dirfd(dir), ORVANE_PARTS_LEAF, nullptr, 0) != 0 && errno == ENOENT) {
        int made = openat(dirfd(dir), ORVANE_PARTS_LEAF, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (made >= 0)
            close(made);
    }
    const apr_int64_t now = apr_time_sec(apr_time_now());
    for (struct dirent *entry; (entry = readdir(dir)) != nullptr;) {
        const char *name = entry->d_name;
        if (strncmp(name, prefix, prefix_length) != 0)
            continue;
        /* A fill in progress is its filler's. */
        if (orvane_fill_suffixed(name))
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (now - static_cast<apr_int64_t>(st.st_mtim.tv_sec) > bound)
            unlinkat(dirfd(dir), name, 0);
    }
    closedir(dir);
}

/* Whether the real folder (no link in it) is the mirror or below it: as the
 * handler compares names (by characters, orvanePath's trailing slash kept)
 * but ignoring case, as a mirror that ignores case opens them; or by the
 * device and inode of the mirror's folder (a bind mount of it). */
static int orvane_ll_real_in_mirror(request_rec *r, const char *real)
{
    char root[PATH_MAX];
    if (realpath(Orvane.path, root) == nullptr)
        return 0;
    const size_t path_length = strlen(Orvane.path);
    const int trailing = path_length > 0 && Orvane.path[path_length - 1] == '/';
    const char *prefix = trailing ? apr_pstrcat(r->pool, root, "/", nullptr) : root;
    const char *below = apr_pstrcat(r->pool, real, "/", nullptr);
    /* A mirror at / holds every folder. */
    if (strcmp(root, "/") == 0 || strncasecmp(below, prefix, strlen(prefix)) == 0)
        return 1;
    struct stat mirror;
    if (stat(root, &mirror) != 0)
        return 0;
    char *folder = apr_pstrdup(r->pool, real);
    for (;;) {
        struct stat st;
        if (stat(folder, &st) == 0 && st.st_dev == mirror.st_dev && st.st_ino == mirror.st_ino)
            return 1;
        char *slash = strrchr(folder, '/');
        if (slash == nullptr || slash == folder)
            return 0;
        *slash = '\0';
    }
}

/* Whether the mapped file lives in the mirror, whatever path led there: an
 * Alias through a symbolic link, a bind mount, another case of its letters. */
static int orvane_ll_in_mirror(request_rec *r, const char *leaf)
{
    if (strncmp(r->filename, Orvane.path, strlen(Orvane.path)) == 0)
        return 1;
    const char *folder = leaf == r->filename
                             ? "."
                             : (leaf - 1 == r->filename
                                    ? "/"
                                    : apr_pstrndup(r->pool, r->filename, leaf - 1 - r->filename));
    char real[PATH_MAX];
    /* No folder, no file: nothing another handler could send. */
    return realpath(folder, real) != nullptr && orvane_ll_real_in_mirror(r, real);
}

/* No request reaches a variant but through its playlist's key, nor a fill
 * in progress (its bytes are no object yet), nor the folder's parts mark,
 * whichever handler it asks. The mapped file's own name decides, in any
 * case of its letters; then whether it is in the mirror, by what the file
 * system says. */
static int orvane_ll_hide(request_rec *r)
{
    if (r->filename == nullptr || Orvane.path == nullptr)
        return DECLINED;
    const char *slash = strrchr(r->filename, '/');
    const char *leaf = slash != nullptr ? slash + 1 : r->filename;
    if (!orvane_hidden_name(leaf))
        return DECLINED;
    if (!orvane_ll_in_mirror(r, leaf))
        return DECLINED;
    orvane_log(r, "incorrect type", r->filename);
    return HTTP_NOT_FOUND;
}

void orvane_ll_register(void)
{
    ap_hook_fixups(orvane_ll_hide, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
    orvane_fill_hooks.committed = orvane_ll_committed;
}
