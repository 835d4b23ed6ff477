/* The HLS layer: Low-Latency HLS keys and variants, the playlist reader and
 * prefetch. How long their objects live (no server types, shared with the
 * cleaner) is orvane_llhls.h; their names in the mirror are the fill file
 * unit's (orvane_fillfile.h). */
#ifndef ORVANE_HLS_H
#define ORVANE_HLS_H

#include "orvane_fill.h"

/* Low-Latency HLS (orvane_llhls.cpp). A request's key: its mirror name and
 * the canonical query of its delivery directives (null: none, the name is
 * the request's own). */
/* 0 with the key, or HTTP_BAD_REQUEST with its line. */
int orvane_ll_key(request_rec *r, const char *filename, OrvaneKey *key);
/* The target duration in seconds: from the first playlist file that names
 * one (either may be null), else from orvaneHold. */
int orvane_ll_duration(const char *first, const char *second);
/* Whether a segment-role object's folder holds parts and hints, whose
 * origin may hold their head. */
int orvane_ll_parts(const char *filename);
/* A range of a segment that is not in the mirror yet, in a folder of parts:
 * 1 with its key (the mirror name NAME.orvane-ll,bytes=FIRST-[LAST], the Range
 * the origin gets), 0 when the request is no such range. first and last
 * (-1: none) are the request's own (orvane_range_start). */
int orvane_ll_range_key(request_rec *r, const char *filename, apr_off_t first, apr_off_t last,
                        OrvaneKey *key);
/* The hook that hides the mirror's own names from every handler, and the
 * fill hook after a blocking variant's or a range fill's commit, which
 * removes the variants of the same playlist past their age and marks its
 * folder as one of parts when the variant declares parts (EXT-X-PART-INF). */
void orvane_ll_register(void);

/* Playlist reader: the objects a media playlist names, in playlist order:
 * their count, or -1 for a master playlist. */
enum { ORVANE_NAMED_SEGMENT, ORVANE_NAMED_MAP, ORVANE_NAMED_PART, ORVANE_NAMED_HINT };
struct OrvaneNamed {
    const char *uri; /* as written */
    int kind;        /* ORVANE_NAMED_... */
};
int orvane_playlist_names(apr_pool_t *pool, const char *text, size_t size, OrvaneNamed **named,
                          int *ended);

/* Prefetch: the server-wide bound and memory, made at start-up, and the
 * fill hooks it takes: a playlist a refresh fetched with new bytes, whose
 * newest objects are then claimed and filled, and the end of every fetch,
 * whose origin errors pause prefetch. */
void orvane_prefetch_register(void);
/* orvanePrefetchNext: the object a segment's player says it asks for next
 * (uri as it named it), relative to the segment at filename, filled ahead
 * of it within the same bounds. */
void orvane_prefetch_next(server_rec *s, const char *filename, const char *uri);

#endif
