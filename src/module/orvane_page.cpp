/* The configuration page: an object of the page role (.info) shows the
 * process-wide configuration, its texts escaped and its password masked. */
#include "orvane_module.h"

#include "http_protocol.h"

APLOG_USE_MODULE(orvane);

/* Configured texts are escaped; an absent one stays null so the formatter
 * prints its marker for it. */
static const char *orvane_html(request_rec *r, const char *text)
{
    return text ? ap_escape_html(r->pool, text) : nullptr;
}

int orvane_infos(request_rec *r)
{
    ap_set_content_type(r, "text/html");
    ap_rprintf(r, "<html><head><title>ORVANE Configuration</title></head>\n");
    ap_rprintf(r, "<body><div align=center><table border=1><tr><th colspan=2>ORVANE "
                  "Configuration</th></tr>\n");
    ap_rprintf(r, "<tr><th>HOST<th>%s</tr>\n", orvane_html(r, Orvane.host));
    ap_rprintf(r, "<tr><th>PORT<th>%u</tr>\n", static_cast<unsigned>(Orvane.port));
    ap_rprintf(r, "<tr><th>TTL<th>%u</tr>\n", static_cast<unsigned>(Orvane.ttl));
    ap_rprintf(r, "<tr><th>PATH<th>%s</tr>\n", orvane_html(r, Orvane.path));
    ap_rprintf(r, "<tr><th>NAME<th>%s</tr>\n", orvane_html(r, Orvane.name));
    ap_rprintf(r, "<tr><th>USER<th>%s</tr>\n", orvane_html(r, Orvane.user));
    ap_rprintf(r, "<tr><th>PASS<th>%s</tr>\n", "********");
    ap_rprintf(r, "<tr><th>AUTH<th>%s</tr>\n", orvane_html(r, Orvane.auth));
    ap_rprintf(r, "<tr><th>AGENT<th>%s</tr>\n", orvane_html(r, Orvane.agent));
    ap_rprintf(r, "<tr><th>RETRY<th>%u</tr>\n", static_cast<unsigned>(Orvane.retry));
    ap_rprintf(r, "<tr><th>RETRIES<th>%u</tr>\n", static_cast<unsigned>(Orvane.retries));
    ap_rprintf(r, "</table></div></body></html>\n");
    return OK;
}
