// The module's configuration page as a test expects it, and the module
// switched on that shows it.
#ifndef ORVANE_TEST_PAGE_H
#define ORVANE_TEST_PAGE_H

#include "harness.h"

#include <string>

#include <gtest/gtest.h>

namespace orv::page {

// The configuration page as the module writes it, one field per row.
struct Page {
    std::string host = "(null)"; // the formatter's marker for an absent text
    std::string port = "5";
    std::string ttl = "80";
    std::string path = "/var/www/html";
    std::string name = "ORVANE";
    std::string user = "none";
    std::string auth = "none";
    std::string agent = "orvane/1.0a";
    std::string retry = "0";
    std::string retries = "10";

    std::string html() const
    {
        return "<html><head><title>ORVANE Configuration</title></head>\n"
               "<body><div align=center><table border=1><tr><th colspan=2>ORVANE "
               "Configuration</th></tr>\n"
               "<tr><th>HOST<th>" +
               host +
               "</tr>\n"
               "<tr><th>PORT<th>" +
               port +
               "</tr>\n"
               "<tr><th>TTL<th>" +
               ttl +
               "</tr>\n"
               "<tr><th>PATH<th>" +
               path +
               "</tr>\n"
               "<tr><th>NAME<th>" +
               name +
               "</tr>\n"
               "<tr><th>USER<th>" +
               user +
               "</tr>\n"
               "<tr><th>PASS<th>********</tr>\n"
               "<tr><th>AUTH<th>" +
               auth +
               "</tr>\n"
               "<tr><th>AGENT<th>" +
               agent +
               "</tr>\n"
               "<tr><th>RETRY<th>" +
               retry +
               "</tr>\n"
               "<tr><th>RETRIES<th>" +
               retries +
               "</tr>\n"
               "</table></div></body></html>\n";
    }
};

// The module switched on, mirroring the document root.
inline ApacheConfig enabled(const std::string &more = "")
{
    EdgeSetup setup;
    setup.directives = more;
    setup.timeout = 0;
    setup.origin = false;
    return edge_config(setup);
}

// A 200 with exactly that page, as HTML, unframed.
inline void expect_page(const Response &res, const Page &page)
{
    ASSERT_TRUE(res.ok);
    EXPECT_EQ(200, res.status);
    EXPECT_EQ(page.html(), res.body);
    EXPECT_EQ("text/html", res.header("Content-Type"));
    EXPECT_FALSE(res.has_header("Transfer-Encoding"));
}

} // namespace orv::page

#endif
