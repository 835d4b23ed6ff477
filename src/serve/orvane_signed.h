/* Signed URLs at the request (orvane_signed.cpp): the path token's removal
 * before the request is mapped to a file, the authorization provider
 * Require orvane-token, and the head of its refusals. */
#ifndef ORVANE_SIGNED_H
#define ORVANE_SIGNED_H

#include "orvane_token.h"

/* Registers the hooks and the provider. */
void orvane_signed_register(apr_pool_t *pool);

#endif
