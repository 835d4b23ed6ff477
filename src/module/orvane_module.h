/* The module layer: the module record's hooks and the dispatch of a
 * request (mod_orvane.cpp), and the configuration page (orvane_page.cpp). */
#ifndef ORVANE_MODULE_H
#define ORVANE_MODULE_H

#include "orvane_serve.h"

/* Answers the request with the configuration page. */
int orvane_infos(request_rec *r);

/* Whether the request is a PURGE the module answers (orvanePurge On). */
int orvane_is_purge(const request_rec *r);
/* Answers a PURGE of the object at the request's file name, or of the
 * folder's objects for a name ending in slash and star
 * (orvane_purge_method.cpp):
 * 200 with what went, 404 when nothing was there. */
int orvane_purge_answer(request_rec *r);

#endif
