/* The roles of the objects the module serves, one row each: which
 * extensions have it, how it is served, whether and how it is refreshed,
 * what freshness its answers carry and whether a stale copy may answer. The
 * directives fill the extension lists; dispatch, the routes, the answer's
 * freshness and orvane-clean read the rows. No server types: the cleaner
 * links it too. */
#ifndef ORVANE_ROLES_H
#define ORVANE_ROLES_H

/* How long a cache in front may keep an answer. */
enum OrvaneKeep {
    ORVANE_KEEP_NONE,     /* no Cache-Control */
    ORVANE_KEEP_TTL_LEFT, /* what is left of orvaneTtl */
    ORVANE_KEEP_MAX_AGE,  /* orvaneMaxAge */
};

/* Where an answer comes from. */
enum OrvaneServe {
    ORVANE_SERVE_FILL,   /* the mirror, filled from the origin when missing or due */
    ORVANE_SERVE_MIRROR, /* the mirror only: 404 when missing */
    ORVANE_SERVE_PAGE,   /* the configuration page */
};

struct OrvaneRole {
    const char *name;            /* for messages: "playlist" */
    const char *directive;       /* the directive that lists its extensions; null: fixed */
    const char *const *defaults; /* its extensions until that directive lists others */
    const char *type;            /* content type of its default extensions, null: the server's */
    OrvaneServe serve;
    int by_age; /* refreshed once older than orvaneTtl; else fetched once */
    int stale;  /* a stale copy may answer a failed refresh (orvaneStale) */
    OrvaneKeep keep;
    int removable; /* orvane-clean may remove it to keep the disk */
};

/* Row numbers. The document is first: an answer that no route claimed is
 * described as one. */
enum {
    ORVANE_ROLE_DOCUMENT,
    ORVANE_ROLE_PLAYLIST,
    ORVANE_ROLE_SEGMENT,
    ORVANE_ROLE_PAGE,
    ORVANE_ROLES
};

inline constexpr const char *orvane_document_extensions[] = {"hls", nullptr};
inline constexpr const char *orvane_playlist_extensions[] = {"m3u8", nullptr};
inline constexpr const char *orvane_segment_extensions[] = {"ts", nullptr};
inline constexpr const char *orvane_page_extensions[] = {"info", nullptr};

inline constexpr OrvaneRole orvane_roles[ORVANE_ROLES] = {
    {"document", nullptr, orvane_document_extensions, nullptr, ORVANE_SERVE_MIRROR, 0, 0,
     ORVANE_KEEP_NONE, 0},
    {"playlist", "orvanePlaylists", orvane_playlist_extensions, "application/x-mpegURL",
     ORVANE_SERVE_FILL, 1, 1, ORVANE_KEEP_TTL_LEFT, 0},
    {"segment", "orvaneSegments", orvane_segment_extensions, "video/MP2T", ORVANE_SERVE_FILL, 0, 0,
     ORVANE_KEEP_MAX_AGE, 1},
    {"page", nullptr, orvane_page_extensions, nullptr, ORVANE_SERVE_PAGE, 0, 0, ORVANE_KEEP_NONE,
     0},
};

/* Each role's extensions as configured: a null-ended list per row, or null
 * for the row's defaults. */
typedef const char *const *OrvaneExtensions[ORVANE_ROLES];

/* The extension of a mapped name: the text after the last '.' of its last
 * component, "" when that has none. Folders, the document root and the
 * stem may hold dots of their own (live.hd/seg.12.ts is a .ts). */
inline const char *orvane_extension(const char *path)
{
    const char *leaf = path;
    for (const char *c = path; *c != '\0'; c++)
        if (*c == '/')
            leaf = c + 1;
    const char *dot = nullptr;
    for (const char *c = leaf; *c != '\0'; c++)
        if (*c == '.')
            dot = c;
    return dot != nullptr ? dot + 1 : "";
}

/* Whether the null-ended list holds the extension, ignoring case. */
int orvane_listed(const char *const *list, const char *extension);
/* Whether the extension belongs to a role no directive lists (.hls, .info):
 * no list may take it. */
int orvane_fixed_role(const char *extension);
/* The row whose list holds the extension, or -1. */
int orvane_role_of(const OrvaneExtensions lists, const char *extension);

#endif
