/* The role table's look-ups (the rows are in orvane_roles.h). */
#include "orvane_roles.h"

#include <strings.h>

int orvane_listed(const char *const *list, const char *extension)
{
    for (; list != nullptr && *list != nullptr; list++)
        if (strcasecmp(*list, extension) == 0)
            return 1;
    return 0;
}

int orvane_role_of(const OrvaneExtensions lists, const char *extension)
{
    for (int role = 0; role < ORVANE_ROLES; role++)
        if (orvane_listed(lists[role] != nullptr ? lists[role] : orvane_roles[role].defaults,
                          extension))
            return role;
    return -1;
}

int orvane_fixed_role(const char *extension)
{
    for (const OrvaneRole &row : orvane_roles)
        if (row.directive == nullptr && orvane_listed(row.defaults, extension))
            return 1;
    return 0;
}
