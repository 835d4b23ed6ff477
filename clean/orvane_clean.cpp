/* orvane-clean: keeps one mirror folder of the module under a disk budget,
 * an age limit, a number of files and a free space on its file system,
 * removing segments oldest first; and purges named objects or folders
 * (hls/orvane_purge.cpp) on request.
 *
 * What a pass sees in the mirror (the module's layout, see orvane_fillfile.cpp):
 *   NAME.orvane-fill  an object being filled while a live filler holds an
 *                     exclusive flock on it; left by a filler that died when
 *                     nobody does. Only the dead ones go, once older than the
 *                     grace period, and only under a lock of the pass's own.
 *   NAME.EXT          with EXT a segment extension: a whole segment, removable.
 *                     Its modification time is when the fill completed, the
 *                     time it was mirrored.
 *   PLAYLIST.orvane-ll,DIRECTIVES
 *                     a playlist's answer to a player's delivery directives
 *                     (orvane_llhls.h), a segment's range fill
 *                     (SEGMENT.orvane-ll,bytes=FIRST-LAST, bytes=FIRST- or,
 *                     from older versions, bytes=FIRST) and .orvane-ll,parts,
 *                     the mark of a folder of parts: each goes once older
 *                     than six target durations, read from its first bytes
 *                     (6 s when they name none), whatever --limit and
 *                     --max-age say; they count as playlists.
 *   anything else     playlists, documents, files the module does not know:
 *                     counted in the budget, never removed.
 * The extension is the text after the last "." of the file's own name,
 * compared ignoring case, as the module reads it.
 *
 * A pass walks the tree once without following symbolic links, keeps a record
 * of the removable files only, sorts the segments by modification time and
 * removes from the oldest while a segment is older than --max-age or the tree
 * is over --limit. Nothing is removed until the whole tree was read and every
 * folder to remove from was found writable.
 *
 * The tree may change under a pass: a folder renamed and a link to anywhere
 * put in its place, a file system mounted on a folder. So no path string is
 * ever resolved below the root: every folder is opened from the root's
 * descriptor down, one name at a time, without following links, and must be
 * the folder (device and inode) that the walk read, on the root's mount;
 * files are removed relative to their folder's descriptor. A folder that
 * fails that check gives nothing more in this pass; one on another mount
 * (also a bind mount of the same file system) is neither read nor counted. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "orvane_fillfile.h"
#include "orvane_llhls.h"
#include "orvane_purge.h"
#include "orvane_roles.h"
#include "orvane_text.h"

#include <algorithm>
#include <string>
#include <vector>

static constexpr int ORVANE_EXIT_FAILED = 1; /* a removal failed */
static constexpr int ORVANE_EXIT_USAGE = 2;  /* bad input: nothing was removed */
static constexpr int64_t ORVANE_UNSET = -1;
static constexpr int64_t ORVANE_MS = 1000000; /* nanoseconds */
static constexpr uint32_t ORVANE_NO_FOLDER = UINT32_MAX;

struct OrvaneCleanOptions {
    const char *folder;                 /* the mirror's root, orvanePath */
    int64_t limit;                      /* --limit: bytes, ORVANE_UNSET for none */
    int64_t max_age;                    /* --max-age: nanoseconds, ORVANE_UNSET for none */
    int64_t grace;                      /* --grace: age in ns before a dead fill file goes */
    int64_t interval;                   /* --interval: ns between two passes of --daemon */
    std::vector<std::string> segments;  /* --segments: extensions that may be removed */
    std::vector<std::string> playlists; /* --playlists: extensions counted as playlists */
    int dry_run;                        /* --dry-run: list, remove nothing */
    int daemon;                         /* --daemon: a pass every interval until stopped */
    int remove_empty;                   /* --remove-empty: folders a pass emptied go too */
    int use_syslog;                     /* --syslog: messages to syslog, not stderr */
    int purge;                          /* --purge: the objects named go, nothing else */
    int purge_folder;                   /* --purge-folder: the folders named are emptied */
    std::vector<const char *> paths;    /* what --purge or --purge-folder names */
    int64_t min_free;                   /* --min-free: bytes, ORVANE_UNSET for none */
    int64_t min_free_percent;           /* --min-free: percent of the file system, or unset */
    int64_t inodes;                     /* --inodes: files in the tree at most, or unset */
};

enum OrvaneFound { ORVANE_SEGMENT, ORVANE_FILL, ORVANE_PLAYLIST, ORVANE_OTHER, ORVANE_VARIANT };

/* Which file a name was: its mount, device and inode. */
struct OrvaneId {
    uint64_t mount; /* the mount's id; 0 where the kernel does not give it */
    dev_t dev;
    ino_t ino;
};

struct OrvaneFolder {
    std::string path;  /* the root's path as given, then "/name" per level */
    size_t name;       /* offset of its own name in path (below the root) */
    uint32_t parent;   /* index of the folder above, ORVANE_NO_FOLDER for the root */
    uint32_t entries;  /* names in it as read, less those the pass removed */
    bool had_entries;  /* it held something when read: emptying it is the pass's doing */
    bool removes_from; /* the pass removes a file from it: it must be writable */
    bool read;         /* the walk read it: id is what every later open must find */
    bool changed;      /* moved or replaced since it was read: nothing more goes from it */
    OrvaneId id;
};

/* A file the pass may remove: a segment, or a fill file past the grace. */
struct OrvaneCandidate {
    int64_t mtime; /* nanoseconds since the epoch */
    int64_t size;
    ino_t ino; /* the file that was read: a name that is another file since stays */
    uint32_t folder;
    size_t name; /* offset of its NUL-ended name in OrvanePass::names */
};

/* The open folders from the root down to the one used last: the next folder
 * opens from the deepest one they share that is still where it was. */
struct OrvaneChain {
    int root;                     /* the root, open for the whole pass */
    std::vector<uint32_t> folder; /* below the root, each the parent of the next */
    std::vector<int> fd;          /* their descriptors */
};

struct OrvanePass {
    OrvaneChain chain;
    std::vector<OrvaneFolder> folders;     /* in the order found: a parent before its children */
    std::vector<OrvaneCandidate> segs;     /* segments */
    std::vector<OrvaneCandidate> fills;    /* fill files older than the grace period */
    std::vector<OrvaneCandidate> variants; /* variants past their age */
    std::string names;                     /* the candidates' names, one after the other */
    int64_t bytes;                         /* regular files in the tree, all kinds */
    uint64_t files;
    uint64_t kept_by_role[ORVANE_VARIANT + 1];
    uint64_t removed_files, removed_bytes, removed_folders;
    int failed;     /* a removal failed */
    int64_t wanted; /* bytes short of --min-free when the pass began, 0 none */
};

static int orvane_use_syslog;

static void orvane_say(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

static void orvane_say(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (orvane_use_syslog) {
        vsyslog(priority, format, args);
    } else {
        fputs("orvane-clean: ", stderr);
        vfprintf(stderr, format, args);
        fputc('\n', stderr);
    }
    va_end(args);
}

/* Bad input: one line on standard error, exit status 2. */
static int orvane_usage_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

static int orvane_usage_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("orvane-clean: ", stderr);
    vfprintf(stderr, format, args);
    fputs(" (see orvane-clean --help)\n", stderr);
    va_end(args);
    return ORVANE_EXIT_USAGE;
}

/* Digits, then one unit from the table, or none (the table's first, factor 1
 * for sizes and seconds for durations). Overflow is refused before it happens. */
struct OrvaneUnit {
    const char *suffix;
    int64_t factor;
};

static int orvane_parse_number(const char *text, const OrvaneUnit *units, int64_t *value)
{
    int64_t n = 0;
    const char *p = text;
    if (!orvane_digits(&p, &n))
        return 0;
    for (const OrvaneUnit *u = units; u->suffix != nullptr; u++) {
        if (strcasecmp(p, u->suffix) != 0)
            continue;
        if (n > INT64_MAX / u->factor)
            return 0;
        *value = n * u->factor;
        return 1;
    }
    return 0;
}

/* The limit and the age: an empty value sets none, so that a service can
 * pass each of them whether its setting is given or not. */
static int orvane_parse_unset_or_number(const char *text, const OrvaneUnit *units, int64_t *value)
{
    if (*text != '\0')
        return orvane_parse_number(text, units, value);
    *value = ORVANE_UNSET;
    return 1;
}

static constexpr OrvaneUnit ORVANE_SIZE_UNITS[] = {
    {"", 1},
    {"K", INT64_C(1) << 10},
    {"M", INT64_C(1) << 20},
    {"G", INT64_C(1) << 30},
    {"T", INT64_C(1) << 40},
    {nullptr, 0},
};

static constexpr OrvaneUnit ORVANE_DURATION_UNITS[] = {
    {"", 1000 * ORVANE_MS},
    {"ms", ORVANE_MS},
    {"s", 1000 * ORVANE_MS},
    {"m", 60 * 1000 * ORVANE_MS},
    {"h", 3600 * 1000 * ORVANE_MS},
    {"d", 86400 * 1000 * ORVANE_MS},
    {nullptr, 0},
};

/* An extension list: names separated by commas or blanks, without the dot. */
static int orvane_parse_extensions(const char *option, const char *text,
                                   std::vector<std::string> *list)
{
    list->clear();
    std::string word;
    for (const char *p = text;; p++) {
        if (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t') {
            word += *p;
            continue;
        }
        if (!word.empty()) {
            if (word.find_first_of("./") != std::string::npos)
                return orvane_usage_error("%s: \"%s\" is no extension; give it without the dot",
                                          option, word.c_str());
            if (orvane_fixed_role(word.c_str()))
                return orvane_usage_error("%s: %s keeps its own role and cannot be listed", option,
                                          word.c_str());
            list->push_back(word);
            word.clear();
        }
        if (*p == '\0')
            break;
    }
    if (list->empty())
        return orvane_usage_error("%s takes one or more extensions, like ts,m4s", option);
    return 0;
}

static int orvane_listed(const std::vector<std::string> &list, const char *extension)
{
    for (const std::string &item : list)
        if (strcasecmp(item.c_str(), extension) == 0)
            return 1;
    return 0;
}

static const char ORVANE_HELP[] =
    "Usage: orvane-clean [OPTION]... FOLDER\n"
    "  or:  orvane-clean --purge PATH... FOLDER\n"
    "  or:  orvane-clean --purge-folder PATH... FOLDER\n"
    "Keeps the module's mirror FOLDER (the edge's orvanePath) under a disk budget\n"
    "and an age limit by removing segments, oldest mirrored first. Playlists,\n"
    "documents (.hls), fills in progress and files of any other type are never\n"
    "removed; fill files left by fillers that died go once older than --grace.\n"
    "\n"
    "  --limit SIZE         remove segments while the tree's files take more than\n"
    "                       SIZE bytes (suffix K, M, G or T: powers of 1024)\n"
    "  --max-age DURATION   remove segments mirrored longer ago than DURATION\n"
    "                       (suffix ms, s, m, h or d; none: seconds)\n"
    "  --min-free SIZE|PCT  remove segments while the mirror's file system has\n"
    "                       less free than SIZE bytes or PCT percent of it (10%);\n"
    "                       with --daemon, looked at every 2 s between passes\n"
    "  --inodes N           remove segments while the tree holds more than N\n"
    "                       files, of every kind\n"
    "                       At least one of these is needed; an empty value\n"
    "                       (--limit=) means none.\n"
    "  --grace DURATION     age of an unlocked fill file before it goes (5m)\n"
    "  --segments LIST      extensions of segments, separated by commas (ts);\n"
    "                       give the same as the module's orvaneSegments\n"
    "  --playlists LIST     extensions of playlists (m3u8), as orvanePlaylists;\n"
    "                       never removed, counted apart in the summary\n"
    "  --remove-empty       remove folders that a pass emptied, never FOLDER;\n"
    "                       the module fills no folder that is missing unless\n"
    "                       orvaneFolders is on\n"
    "  --dry-run            list what would be removed (size, tab, path) on\n"
    "                       standard output, remove nothing\n"
    "  --daemon             run a pass every --interval until SIGTERM or SIGINT,\n"
    "                       which end it between two files; SIGHUP starts a\n"
    "                       pass at once\n"
    "  --interval DURATION  time between the end of a pass and the next (10m)\n"
    "  --syslog             messages to syslog (daemon facility), not stderr\n"
    "  --purge              remove the objects at each PATH below FOLDER\n"
    "                       (/live/seg_1.ts) with their Low-Latency variants,\n"
    "                       range fills and fill files; a fill in flight for one\n"
    "                       of them keeps nothing in the mirror\n"
    "  --purge-folder       remove every file of the folders at each PATH, their\n"
    "                       folders' included (/live, or / for the whole mirror)\n"
    "                       Both list what went (size, tab, path) on standard\n"
    "                       output; a PATH that holds nothing is said on stderr.\n"
    "  --help               this text\n"
    "\n"
    "Each pass writes one summary line: files and bytes removed, files and bytes\n"
    "kept, the time it took. Exit status: 0 done, 1 a file could not be\n"
    "removed, 2 bad input (an option that does not parse, a FOLDER that is\n"
    "missing, is no folder, or holds a folder that cannot be read or that a\n"
    "removal needs to write): nothing was removed.\n";

static int orvane_parse_options(int argc, char **argv, OrvaneCleanOptions *o)
{
    enum { LIMIT = 256, MAX_AGE, GRACE, SEGMENTS, PLAYLISTS, INTERVAL, MIN_FREE, INODES };
    static const option table[] = {
        {"limit", required_argument, nullptr, LIMIT},
        {"max-age", required_argument, nullptr, MAX_AGE},
        {"grace", required_argument, nullptr, GRACE},
        {"segments", required_argument, nullptr, SEGMENTS},
        {"playlists", required_argument, nullptr, PLAYLISTS},
        {"interval", required_argument, nullptr, INTERVAL},
        {"min-free", required_argument, nullptr, MIN_FREE},
        {"inodes", required_argument, nullptr, INODES},
        {"remove-empty", no_argument, &o->remove_empty, 1},
        {"dry-run", no_argument, &o->dry_run, 1},
        {"daemon", no_argument, &o->daemon, 1},
        {"syslog", no_argument, &o->use_syslog, 1},
        {"purge", no_argument, &o->purge, 1},
        {"purge-folder", no_argument, &o->purge_folder, 1},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (;;) {
        int index = 0;
        int c = getopt_long(argc, argv, ":h", table, &index);
        if (c == -1)
            break;
        const char *arg = optarg;
        int ok = 1;
        switch (c) {
        case 0:
            break;
        case 'h':
            fputs(ORVANE_HELP, stdout);
            return -1;
        case LIMIT:
            ok = orvane_parse_unset_or_number(arg, ORVANE_SIZE_UNITS, &o->limit);
            break;
        case MAX_AGE:
            ok = orvane_parse_unset_or_number(arg, ORVANE_DURATION_UNITS, &o->max_age);
            break;
        case GRACE:
            ok = orvane_parse_number(arg, ORVANE_DURATION_UNITS, &o->grace);
            break;
        case MIN_FREE: {
            static constexpr OrvaneUnit percent[] = {{"%", 1}, {nullptr, 0}};
            o->min_free = o->min_free_percent = ORVANE_UNSET;
            if (*arg != '\0' && arg[strlen(arg) - 1] == '%')
                ok = orvane_parse_number(arg, percent, &o->min_free_percent) &&
                     o->min_free_percent <= 100;
            else
                ok = orvane_parse_unset_or_number(arg, ORVANE_SIZE_UNITS, &o->min_free);
            if (!ok)
                return orvane_usage_error("--min-free: \"%s\" is no size or percentage, like "
                                          "2G or 10%%",
                                          arg);
            break;
        }
        case INODES: {
            static constexpr OrvaneUnit none[] = {{"", 1}, {nullptr, 0}};
            ok = orvane_parse_unset_or_number(arg, none, &o->inodes);
            if (!ok)
                return orvane_usage_error("--inodes: \"%s\" is no number of files", arg);
            break;
        }
        case INTERVAL:
            ok = orvane_parse_number(arg, ORVANE_DURATION_UNITS, &o->interval);
            if (ok && o->interval == 0)
                return orvane_usage_error("--interval must be longer than 0");
            break;
        case SEGMENTS:
            if (orvane_parse_extensions("--segments", arg, &o->segments) != 0)
                return ORVANE_EXIT_USAGE;
            break;
        case PLAYLISTS:
            if (orvane_parse_extensions("--playlists", arg, &o->playlists) != 0)
                return ORVANE_EXIT_USAGE;
            break;
        case ':':
            return orvane_usage_error("%s needs a value", argv[optind - 1]);
        default:
            return orvane_usage_error("unknown option %s", argv[optind - 1]);
        }
        if (!ok)
            return orvane_usage_error(c == LIMIT ? "--%s: \"%s\" is no size, like 500M or 2G"
                                                 : "--%s: \"%s\" is no duration, like 90s or 2h",
                                      table[index].name, arg);
    }
    for (const std::string &e : o->segments)
        if (orvane_listed(o->playlists, e.c_str()))
            return orvane_usage_error("%s is listed both as a segment and as a playlist",
                                      e.c_str());
    if (o->purge || o->purge_folder) {
        if (o->purge && o->purge_folder)
            return orvane_usage_error("give --purge or --purge-folder, not both");
        if (o->daemon || o->dry_run)
            return orvane_usage_error("%s takes no --daemon or --dry-run",
                                      o->purge ? "--purge" : "--purge-folder");
        if (optind > argc - 2)
            return orvane_usage_error("%s takes one PATH or more, then FOLDER",
                                      o->purge ? "--purge" : "--purge-folder");
        for (int i = optind; i < argc - 1; i++)
            o->paths.push_back(argv[i]);
        o->folder = argv[argc - 1];
        return 0;
    }
    if (optind != argc - 1)
        return orvane_usage_error(optind == argc ? "no FOLDER given" : "one FOLDER only");
    if (o->limit == ORVANE_UNSET && o->max_age == ORVANE_UNSET && o->min_free == ORVANE_UNSET &&
        o->min_free_percent == ORVANE_UNSET && o->inodes == ORVANE_UNSET)
        return orvane_usage_error("give --limit, --max-age, --min-free or --inodes");
    o->folder = argv[optind];
    return 0;
}

static OrvaneFound orvane_role(const OrvaneCleanOptions &o, const char *name)
{
    if (orvane_fill_suffixed(name))
        return ORVANE_FILL;
    if (orvane_variant_name(name))
        return ORVANE_VARIANT;
    const char *extension = orvane_extension(name);
    if (orvane_listed(o.segments, extension))
        return ORVANE_SEGMENT;
    if (orvane_listed(o.playlists, extension))
        return ORVANE_PLAYLIST;
    return ORVANE_OTHER;
}

static int64_t orvane_now(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/* SIGTERM and SIGINT stay blocked: the pass asks for them between two files
 * and the daemon waits for them between two passes. SIGHUP too, which a
 * daemon takes as a call for a pass (and its logs reopened), never to end. */
static sigset_t orvane_stop_signals;
static sigset_t orvane_daemon_signals;

static int orvane_stop_asked(void)
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT);
}

static std::string orvane_path(const OrvanePass &pass, const OrvaneCandidate &c)
{
    return pass.folders[c.folder].path + "/" + (pass.names.c_str() + c.name);
}

/* The name's file as statx sees it, without following a link. */
static int orvane_stat(int dir, const char *name, int flags, struct statx *sx, OrvaneId *id)
{
    if (statx(dir, name, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_BASIC_STATS | STATX_MNT_ID, sx) != 0)
        return -1;
    id->mount = (sx->stx_mask & STATX_MNT_ID) ? sx->stx_mnt_id : 0;
    id->dev = makedev(sx->stx_dev_major, sx->stx_dev_minor);
    id->ino = sx->stx_ino;
    return 0;
}

static bool orvane_same_mount(const OrvaneId &a, const OrvaneId &b)
{
    return a.mount == b.mount && a.dev == b.dev;
}

static const char *orvane_name(const OrvanePass &pass, uint32_t index)
{
    return pass.folders[index].path.c_str() + pass.folders[index].name;
}

/* The descriptor of folder index, opened from the root down: 0 with *fd set,
 * or why not: ENOENT gone, ELOOP or ENOTDIR no folder any more, EXDEV on
 * another mount, ESTALE not the folder that was read, another errno when it
 * cannot be opened. The walk's first open of a folder records it. */
static int orvane_open_folder(OrvanePass *pass, uint32_t index, int *fd)
{
    OrvaneChain &chain = pass->chain;
    std::vector<uint32_t> down;
    for (uint32_t i = index; i != 0; i = pass->folders[i].parent)
        down.push_back(i);
    std::reverse(down.begin(), down.end());
    /* The folders still open are used again only while their names still
     * name them: a folder moved away since is no longer the mirror's. */
    size_t shared = 0;
    struct stat st;
    while (shared < chain.folder.size() && shared < down.size() &&
           chain.folder[shared] == down[shared] &&
           fstatat(shared == 0 ? chain.root : chain.fd[shared - 1],
                   orvane_name(*pass, down[shared]), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode) && st.st_ino == pass->folders[down[shared]].id.ino &&
           st.st_dev == pass->folders[down[shared]].id.dev)
        shared++;
    while (chain.folder.size() > shared) {
        close(chain.fd.back());
        chain.fd.pop_back();
        chain.folder.pop_back();
    }
    const OrvaneId &root = pass->folders[0].id;
    for (size_t k = shared; k < down.size(); k++) {
        OrvaneFolder &f = pass->folders[down[k]];
        int above = k == 0 ? chain.root : chain.fd.back();
        int next = openat(above, orvane_name(*pass, down[k]),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return errno;
        struct statx sx;
        OrvaneId id;
        int e = orvane_stat(next, "", AT_EMPTY_PATH, &sx, &id) != 0 ? errno
                : !orvane_same_mount(id, root)                      ? EXDEV
                : f.read && id.ino != f.id.ino                      ? ESTALE
                                                                    : 0;
        if (e != 0) {
            close(next);
            return e;
        }
        if (!f.read) {
            f.id = id;
            f.read = true;
        }
        chain.folder.push_back(down[k]);
        chain.fd.push_back(next);
    }
    *fd = chain.fd.empty() ? chain.root : chain.fd.back();
    return 0;
}

static void orvane_close_folders(OrvanePass *pass)
{
    for (int fd : pass->chain.fd)
        close(fd);
    pass->chain.fd.clear();
    pass->chain.folder.clear();
    if (pass->chain.root >= 0)
        close(pass->chain.root);
    pass->chain.root = -1;
}

/* The folder to remove from, or -1 when it was moved or replaced since the
 * walk read it: then nothing more goes from it, which is said once. */
static int orvane_folder_to_change(OrvanePass *pass, uint32_t index)
{
    OrvaneFolder &f = pass->folders[index];
    int fd = -1;
    int e = f.changed ? ESTALE : orvane_open_folder(pass, index, &fd);
    if (e == 0)
        return fd;
    if (!f.changed)
        orvane_say(LOG_WARNING,
                   "%s was moved or replaced during the pass (%s); nothing removed "
                   "from it",
                   f.path.c_str(), e == ESTALE ? "another folder by that name" : strerror(e));
    f.changed = true;
    return -1;
}

/* A variant's age bound in nanoseconds: six target durations of its own. */
static int64_t orvane_variant_bound(int folder, const char *name)
{
    int seconds = 0;
    int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        char head[ORVANE_PLAYLIST_HEAD];
        ssize_t n = pread(fd, head, sizeof head, 0);
        if (n > 0)
            seconds = orvane_target_duration(head, static_cast<size_t>(n));
        close(fd);
    }
    if (seconds <= 0)
        seconds = ORVANE_TARGET_DURATION;
    return static_cast<int64_t>(ORVANE_VARIANT_DURATIONS) * seconds * 1000000000;
}

/* Reads one folder: its files into the counts and the candidates, its
 * folders onto the stack. Returns 0, or errno when it cannot be read. */
static int orvane_read_folder(const OrvaneCleanOptions &o, OrvanePass *pass, uint32_t index,
                              int64_t now, std::vector<uint32_t> *stack)
{
    int fd;
    int e = orvane_open_folder(pass, index, &fd);
    if (e != 0)
        return e;
    const OrvaneId root = pass->folders[0].id;
    int listing = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = listing < 0 ? nullptr : fdopendir(listing);
    if (dir == nullptr) {
        e = errno;
        if (listing >= 0)
            close(listing);
        return e;
    }
    errno = 0;
    while (dirent *d = readdir(dir)) {
        const char *name = d->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        pass->folders[index].entries++;
        struct statx st;
        OrvaneId id;
        if (d->d_type == DT_DIR) {
            st.stx_mode = S_IFDIR; /* its mount is checked when it is opened */
        } else if (orvane_stat(fd, name, 0, &st, &id) != 0) {
            pass->folders[index].entries--; /* gone since: renamed or removed */
            continue;
        } else if (!orvane_same_mount(id, root)) {
            continue; /* a file mounted here: not the mirror's */
        }
        if (S_ISDIR(st.stx_mode)) {
            const std::string &above = pass->folders[index].path;
            OrvaneFolder child = {
                above + "/" + name, above.size() + 1, index, 0, false, false, false, false, {}};
            pass->folders.push_back(child);
            stack->push_back(static_cast<uint32_t>(pass->folders.size() - 1));
            continue;
        }
        if (!S_ISREG(st.stx_mode))
            continue; /* symbolic links and the like: neither counted nor removed */
        int64_t size = static_cast<int64_t>(st.stx_size);
        pass->files++;
        pass->bytes += size;
        OrvaneFound role = orvane_role(o, name);
        int64_t mtime =
            static_cast<int64_t>(st.stx_mtime.tv_sec) * 1000000000 + st.stx_mtime.tv_nsec;
        if (role == ORVANE_SEGMENT || (role == ORVANE_FILL && now - mtime > o.grace) ||
            (role == ORVANE_VARIANT && now - mtime > orvane_variant_bound(fd, name))) {
            OrvaneCandidate c = {mtime, size, id.ino, index, pass->names.size()};
            pass->names.append(name, strlen(name) + 1);
            (role == ORVANE_SEGMENT ? pass->segs
             : role == ORVANE_FILL  ? pass->fills
                                    : pass->variants)
                .push_back(c);
        }
        pass->kept_by_role[role]++;
    }
    e = errno;
    closedir(dir);
    return e;
}

/* A fill file goes only while the pass holds a lock on it, which no live
 * filler can share, and only if the name is still that locked file, the one
 * the walk read (orvane_fill_remove, as the module's own removers of failed
 * fills do it), all of it relative to the folder's descriptor. Returns 1
 * when it is dead (and, unless dry, removed), 0 when in progress or gone, -1
 * on a failed removal. */
static int orvane_remove_dead_fill(int folder, const OrvaneCandidate &c, const char *name,
                                   int64_t grace, int dry)
{
    const OrvaneDeadFill which = {-1, c.ino, grace, dry};
    return orvane_fill_remove(folder, name, &which);
}

/* A segment goes if its name is still the file the walk read; one mirrored
 * again since is another object. Returns 1 removed (or, dry, would be), 0
 * gone meanwhile, 2 another file by now, -1 on a failed removal. */
static int orvane_remove_segment(int folder, const OrvaneCandidate &c, const char *name, int dry)
{
    struct stat st;
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISREG(st.st_mode) || st.st_ino != c.ino)
        return 2;
    if (dry || unlinkat(folder, name, 0) == 0)
        return 1;
    return errno == ENOENT ? 0 : -1;
}

static void orvane_list(int64_t size, const std::string &path)
{
    printf("%lld\t%s\n", static_cast<long long>(size), path.c_str());
}

/* One removal (or, dry, one listed line), counted. Returns 0 when the stop
 * signal came before it. */
static int orvane_remove(const OrvaneCleanOptions &o, OrvanePass *pass, const OrvaneCandidate &c,
                         OrvaneFound role)
{
    const int fill = role == ORVANE_FILL;
    if (orvane_stop_asked())
        return 0;
    int folder = orvane_folder_to_change(pass, c.folder);
    if (folder < 0)
        return 1; /* kept, as far as this pass can tell */
    const char *name = pass->names.c_str() + c.name;
    int done = fill ? orvane_remove_dead_fill(folder, c, name, o.grace, o.dry_run)
                    : orvane_remove_segment(folder, c, name, o.dry_run);
    std::string path = orvane_path(*pass, c);
    if (done < 0) {
        orvane_say(LOG_ERR, "cannot remove %s: %s", path.c_str(), strerror(errno));
        pass->failed = 1;
        return 1;
    }
    if ((done == 0 && fill) || done == 2)
        return 1; /* in progress, committed or mirrored again since it was read */
    /* Gone, by this removal or by someone else's since the pass read it. */
    pass->bytes -= c.size;
    pass->files--;
    pass->kept_by_role[role]--;
    pass->folders[c.folder].entries--;
    if (done > 0) {
        if (o.dry_run)
            orvane_list(c.size, path);
        pass->removed_files++;
        pass->removed_bytes += static_cast<uint64_t>(c.size);
    }
    return 1;
}

/* Folders that the removals emptied, deepest first: a parent comes before
 * its children in the list. Never the root. Each from its parent's
 * descriptor, and only while the name is still the folder that was read. */
static void orvane_remove_folders(const OrvaneCleanOptions &o, OrvanePass *pass)
{
    for (size_t i = pass->folders.size() - 1; i > 0; i--) {
        OrvaneFolder &f = pass->folders[i];
        if (orvane_stop_asked())
            return;
        if (!f.had_entries || f.entries != 0 || f.changed)
            continue;
        int above = orvane_folder_to_change(pass, f.parent);
        if (above < 0)
            continue;
        const char *name = orvane_name(*pass, static_cast<uint32_t>(i));
        struct stat st;
        if (fstatat(above, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_ino != f.id.ino)
            continue; /* gone or replaced since */
        if (!o.dry_run && unlinkat(above, name, AT_REMOVEDIR) != 0) {
            if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT && errno != EBUSY) {
                orvane_say(LOG_ERR, "cannot remove %s: %s", f.path.c_str(), strerror(errno));
                pass->failed = 1;
            }
            continue;
        }
        if (o.dry_run)
            orvane_list(0, f.path + "/");
        pass->removed_folders++;
        pass->folders[f.parent].entries--;
    }
}

/* How many of the sorted segments go: the aged ones, then the oldest while
 * the tree's bytes are over the limit, its files over --inodes, or the file
 * system has less free than --min-free (freed: what the pass has freed or
 * is sure to). */
static size_t orvane_select(const OrvaneCleanOptions &o, const OrvanePass &pass, int64_t now,
                            int64_t bytes, uint64_t files, int64_t freed)
{
    size_t count = 0;
    for (const OrvaneCandidate &c : pass.segs) {
        bool aged = o.max_age != ORVANE_UNSET && now - c.mtime > o.max_age;
        bool over = (o.limit != ORVANE_UNSET && bytes > o.limit) ||
                    (o.inodes != ORVANE_UNSET && files > static_cast<uint64_t>(o.inodes)) ||
                    freed < pass.wanted;
        if (!aged && !over)
            break;
        bytes -= c.size;
        files--;
        freed += c.size;
        count++;
    }
    return count;
}

/* Bytes the file system of the open folder lacks of --min-free: 0 when it
 * has them, or none is asked for. */
static int64_t orvane_free_wanted(const OrvaneCleanOptions &o, int fd)
{
    struct statvfs vfs;
    if ((o.min_free == ORVANE_UNSET && o.min_free_percent == ORVANE_UNSET) ||
        fstatvfs(fd, &vfs) != 0)
        return 0;
    const int64_t unit = static_cast<int64_t>(vfs.f_frsize);
    const int64_t free = static_cast<int64_t>(vfs.f_bavail) * unit;
    const int64_t bound = o.min_free != ORVANE_UNSET ? o.min_free
                                                     : static_cast<int64_t>(vfs.f_blocks) * unit /
                                                           100 * o.min_free_percent;
    return bound > free ? bound - free : 0;
}

/* One pass over the open root. Returns 0, ORVANE_EXIT_FAILED when a removal failed, or
 * ORVANE_EXIT_USAGE when the tree could not be read or written where needed:
 * then nothing was removed. */
static int orvane_pass_run(const OrvaneCleanOptions &o, OrvanePass &pass, int64_t started)
{
    int64_t now = orvane_now(CLOCK_REALTIME);
    std::vector<uint32_t> stack = {0};
    while (!stack.empty()) {
        if (orvane_stop_asked())
            return 0;
        uint32_t index = stack.back();
        stack.pop_back();
        int e = orvane_read_folder(o, &pass, index, now, &stack);
        if (e == ENOENT && index != 0) {
            pass.folders[pass.folders[index].parent].entries--;
            continue; /* removed since its parent was read */
        }
        if (index != 0 && (e == ELOOP || e == ENOTDIR || e == EXDEV || e == ESTALE))
            continue; /* no folder of the mirror's (any more): its name stays an entry */
        if (e != 0) {
            orvane_say(LOG_ERR, "cannot read %s: %s; nothing removed",
                       pass.folders[index].path.c_str(), strerror(e));
            return ORVANE_EXIT_USAGE;
        }
        pass.folders[index].had_entries = pass.folders[index].entries > 0;
    }

    std::sort(pass.segs.begin(), pass.segs.end(),
              [](const OrvaneCandidate &a, const OrvaneCandidate &b) {
                  return a.mtime != b.mtime ? a.mtime < b.mtime : a.name < b.name;
              });
    /* The folders to remove from must be writable, reckoning that every dead
     * fill file goes; a fill file found in progress after all may make the
     * pass remove a few more segments than reckoned here. */
    int64_t sure_to_go = 0; /* dead fills and aged variants */
    for (const OrvaneCandidate &c : pass.fills) {
        sure_to_go += c.size;
        pass.folders[c.folder].removes_from = true;
    }
    for (const OrvaneCandidate &c : pass.variants) {
        sure_to_go += c.size;
        pass.folders[c.folder].removes_from = true;
    }
    const uint64_t sure_files = pass.fills.size() + pass.variants.size();
    size_t count =
        orvane_select(o, pass, now, pass.bytes - sure_to_go, pass.files - sure_files, sure_to_go);
    for (size_t i = 0; i < count; i++)
        pass.folders[pass.segs[i].folder].removes_from = true;
    for (uint32_t i = 0; i < pass.folders.size(); i++) {
        if (!pass.folders[i].removes_from)
            continue;
        int fd = orvane_folder_to_change(&pass, i);
        if (fd >= 0 && faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
            orvane_say(LOG_ERR, "cannot remove files from %s: %s; nothing removed",
                       pass.folders[i].path.c_str(), strerror(errno));
            return ORVANE_EXIT_USAGE;
        }
    }

    int stopped = 0;
    for (size_t i = 0; i < pass.fills.size() && !stopped; i++)
        stopped = !orvane_remove(o, &pass, pass.fills[i], ORVANE_FILL);
    for (size_t i = 0; i < pass.variants.size() && !stopped; i++)
        stopped = !orvane_remove(o, &pass, pass.variants[i], ORVANE_VARIANT);
    count = orvane_select(o, pass, now, pass.bytes, pass.files,
                          static_cast<int64_t>(pass.removed_bytes));
    for (size_t i = 0; i < count && !stopped; i++)
        stopped = !orvane_remove(o, &pass, pass.segs[i], ORVANE_SEGMENT);
    if (o.remove_empty && !stopped)
        orvane_remove_folders(o, &pass);
    if (o.dry_run)
        fflush(stdout);

    double took = static_cast<double>(orvane_now(CLOCK_MONOTONIC) - started) / 1e9;
    orvane_say(LOG_INFO,
               "%s: %s %llu files, %llu bytes, %llu folders; kept %llu files, %lld bytes "
               "(%llu segments, %llu playlists, %llu fills, %llu other)%s; %.3f s",
               o.folder, o.dry_run ? "would remove" : "removed",
               static_cast<unsigned long long>(pass.removed_files),
               static_cast<unsigned long long>(pass.removed_bytes),
               static_cast<unsigned long long>(pass.removed_folders),
               static_cast<unsigned long long>(pass.files), static_cast<long long>(pass.bytes),
               static_cast<unsigned long long>(pass.kept_by_role[ORVANE_SEGMENT]),
               static_cast<unsigned long long>(pass.kept_by_role[ORVANE_PLAYLIST] +
                                               pass.kept_by_role[ORVANE_VARIANT]),
               static_cast<unsigned long long>(pass.kept_by_role[ORVANE_FILL]),
               static_cast<unsigned long long>(pass.kept_by_role[ORVANE_OTHER]),
               o.limit != ORVANE_UNSET && pass.bytes > o.limit && !stopped
                   ? "; over the limit: the rest may not be removed"
                   : "",
               took);
    return pass.failed ? ORVANE_EXIT_FAILED : 0;
}

static void orvane_purged(void *data, const char *path, int64_t size)
{
    orvane_list(size, *static_cast<const std::string *>(data) + path);
}

/* --purge and --purge-folder: each PATH in turn, what went listed. 0, or
 * ORVANE_EXIT_USAGE for a PATH that names nothing below FOLDER (nothing
 * removed for it), ORVANE_EXIT_FAILED when a removal failed. */
/* How often a daemon with --min-free looks at the free space. */
static constexpr int64_t ORVANE_WATCH_FREE = 2000 * ORVANE_MS;

/* Whether the mirror's file system has less free than --min-free. */
static int orvane_short_of_free(const OrvaneCleanOptions &o)
{
    int fd = open(o.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const int short_of = orvane_free_wanted(o, fd) > 0;
    close(fd);
    return short_of;
}

static int orvane_purge_paths(const OrvaneCleanOptions &o)
{
    std::string root = o.folder;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    int status = 0;
    uint64_t files = 0, bytes = 0;
    for (const char *path : o.paths) {
        OrvanePurgeCount count;
        const int done = o.purge
                             ? orvane_purge_object(o.folder, path, orvane_purged, &root, &count)
                             : orvane_purge_folder(o.folder, path, orvane_purged, &root, &count);
        const int e = errno;
        files += count.files;
        bytes += count.bytes;
        if (done < 0 && e == EINVAL) {
            orvane_say(LOG_ERR, "%s: no path below %s (empty, \".\" or \"..\" parts)", path,
                       o.folder);
            status = status != 0 ? status : ORVANE_EXIT_USAGE;
        } else if (done < 0) {
            orvane_say(LOG_ERR, "cannot purge %s: %s", path, strerror(e));
            status = ORVANE_EXIT_FAILED;
        } else if (count.files == 0) {
            orvane_say(LOG_NOTICE, "%s: nothing there", path);
        }
    }
    fflush(stdout);
    orvane_say(LOG_INFO, "%s: purged %llu files, %llu bytes", o.folder,
               static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes));
    return status;
}

static int orvane_pass(const OrvaneCleanOptions &o)
{
    int64_t started = orvane_now(CLOCK_MONOTONIC);
    OrvanePass pass = {};
    pass.folders.push_back({o.folder, 0, ORVANE_NO_FOLDER, 0, false, false, true, false, {}});
    /* The root may be a link; what it names when the pass starts is the tree. */
    pass.chain.root = open(o.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct statx sx;
    if (pass.chain.root < 0 ||
        orvane_stat(pass.chain.root, "", AT_EMPTY_PATH, &sx, &pass.folders[0].id) != 0) {
        orvane_say(LOG_ERR, "cannot read %s: %s; nothing removed", o.folder, strerror(errno));
        orvane_close_folders(&pass);
        return ORVANE_EXIT_USAGE;
    }
    pass.wanted = orvane_free_wanted(o, pass.chain.root);
    int status = orvane_pass_run(o, pass, started);
    orvane_close_folders(&pass);
    return status;
}

/* The root must be a folder that can be read, before any pass. */
static int orvane_check_root(const char *folder)
{
    struct stat st;
    if (stat(folder, &st) != 0)
        return orvane_usage_error("%s: %s", folder, strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return orvane_usage_error("%s is not a folder", folder);
    if (faccessat(AT_FDCWD, folder, R_OK | X_OK, AT_EACCESS) != 0)
        return orvane_usage_error("%s: %s", folder, strerror(errno));
    return 0;
}

int main(int argc, char **argv)
{
    OrvaneCleanOptions o = {};
    o.limit = ORVANE_UNSET;
    o.max_age = ORVANE_UNSET;
    o.min_free = ORVANE_UNSET;
    o.min_free_percent = ORVANE_UNSET;
    o.inodes = ORVANE_UNSET;
    o.grace = 300 * 1000 * ORVANE_MS;
    o.interval = 600 * 1000 * ORVANE_MS;
    /* The module's own lists: what it may remove, what it refreshes by age. */
    for (const OrvaneRole &row : orvane_roles)
        for (const char *const *e = row.defaults; e != nullptr && *e != nullptr; e++)
            if (row.removable)
                o.segments.push_back(*e);
            else if (row.by_age)
                o.playlists.push_back(*e);
    int status = orvane_parse_options(argc, argv, &o);
    if (status != 0)
        return status < 0 ? 0 : status;
    if ((status = orvane_check_root(o.folder)) != 0)
        return status;

    sigemptyset(&orvane_stop_signals);
    sigaddset(&orvane_stop_signals, SIGTERM);
    sigaddset(&orvane_stop_signals, SIGINT);
    orvane_daemon_signals = orvane_stop_signals;
    sigaddset(&orvane_daemon_signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &orvane_daemon_signals, nullptr);
    if (o.use_syslog) {
        openlog("orvane-clean", LOG_PID, LOG_DAEMON);
        orvane_use_syslog = 1;
    }

    if (o.purge || o.purge_folder)
        return orvane_purge_paths(o);
    if (!o.daemon)
        return orvane_pass(o);
    /* A daemon keeps going after a pass that failed; the next may succeed.
     * With --min-free it looks at the free space every few seconds, and a
     * pass starts as soon as it is short. */
    const int watch = o.min_free != ORVANE_UNSET || o.min_free_percent != ORVANE_UNSET;
    for (;;) {
        orvane_pass(o);
        int64_t until = orvane_now(CLOCK_MONOTONIC) + o.interval;
        for (int64_t left = o.interval; left > 0; left = until - orvane_now(CLOCK_MONOTONIC)) {
            if (watch && left > ORVANE_WATCH_FREE)
                left = ORVANE_WATCH_FREE;
            timespec wait = {static_cast<time_t>(left / 1000000000),
                             static_cast<long>(left % 1000000000)};
            int signal = sigtimedwait(&orvane_daemon_signals, nullptr, &wait);
            if (signal == SIGHUP) {
                /* As daemons are asked to after a log rotation. */
                if (orvane_use_syslog) {
                    closelog();
                    openlog("orvane-clean", LOG_PID, LOG_DAEMON);
                }
                break;
            }
            if (signal > 0)
                return 0;
            if (watch && orvane_short_of_free(o))
                break;
        }
    }
}
