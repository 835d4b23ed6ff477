// The answers of answers.h through a real server.
#include "served.h"
#include "expect.h"

#include <gtest/gtest.h>

namespace orv::answers {

namespace {

// head and input in the row's pieces, a pause at each of its offsets.
Origin::Reply scripted(const Answer &row, const std::string &head)
{
    Origin::Reply reply;
    size_t at = 0;
    // For 10 bytes of input and offsets 4 and 7, this sends the head with bytes 0 to 3, then 4 to
    // 6, and the line after the loop sends 7 to 9.
    for (size_t cut : row.sends) {
        reply.send((at == 0 ? head : "") + row.input.substr(at, cut - at)).pause(100);
        at = cut;
    }
    reply.send((at == 0 ? head : "") + row.input.substr(at));
    if (row.reset)
        reply.reset();
    return reply;
}

// What the fill's failure line says of the row's end, after its origin.
std::string cause(const Answer &row)
{
    if (row.end == status)
        return ": answered status " + std::to_string(row.detail);
    if (row.end == invalid)
        return ": an answer that is not taken (status ";
    return "body cut after ";
}

} // namespace

void expect_served(Edge &e, const Answer &row, const std::string &head, const std::string &path)
{
    SCOPED_TRACE("answers.h line " + std::to_string(row.line) + ", as " + path);
    const size_t asked = e.origin.request_count() + 1;
    const std::string rel = path.substr(1);
    e.origin.queue(scripted(row, head));
    if (row.end == whole) {
        Response res = e.get(path);
        EXPECT_TRUE(expect::whole_to_the_bare_end(res, row.file));
        EXPECT_TRUE(expect::same(e.apache.read_file(rel), row.file));
        EXPECT_EQ(e.origin.request_count(), asked);
        return;
    }
    const std::string line = row.log.empty() ? "" : row.log.back();
    const std::string received = "Received Response  " + std::to_string(row.detail);
    const size_t lines_before = line.empty() ? 0 : e.lines(line);
    const size_t received_before = e.lines(received);

    Response res = e.get(path);
    if (row.file.empty()) {
        EXPECT_EQ(res.status, 404);
    } else {
        EXPECT_TRUE(expect::cut_short(res, row.file));
    }
    EXPECT_EQ(e.origin.request_count(), asked);
    if (!line.empty()) {
        EXPECT_EQ(e.lines(line), lines_before + 1) << line;
    }
    EXPECT_EQ(e.lines(received), received_before + 1);
    const std::string failed = "127.0.0.1 " + path + " ORV01002: ";
    EXPECT_EQ(e.lines_from(failed), 1u);
    size_t named = 0;
    for (const std::string &logged : e.module_lines())
        named += logged.compare(0, failed.size(), failed) == 0 &&
                 logged.find(cause(row)) != std::string::npos;
    EXPECT_EQ(named, 1u) << cause(row);
    EXPECT_TRUE(e.absent(rel));
}

} // namespace orv::answers
