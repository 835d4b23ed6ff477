/* The module layer: the module record's hooks and the dispatch of a
 * request (mod_orvane.cpp), and the configuration page (orvane_page.cpp). */
#ifndef ORVANE_MODULE_H
#define ORVANE_MODULE_H

#include "orvane_serve.h"

/* Answers the request with the configuration page. */
int orvane_infos(request_rec *r);

#endif
