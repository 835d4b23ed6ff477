// The answers of answers.h through a real server: each sent by the edge's
// origin, and checked against what its seam outcome says the server makes
// of it.
#ifndef ORVANE_TEST_SERVED_H
#define ORVANE_TEST_SERVED_H

#include "answers.h"
#include "harness.h"

#include <string>

namespace orv::answers {

// Fills path (below /live/, so that the edge serves it) from the origin
// sending head and then the row's input, and checks the client, the mirror,
// the module's lines and what the origin was asked. The counts of lines need
// orvaneDebug 2 for failed rows.
void expect_served(Edge &e, const Answer &row, const std::string &head, const std::string &path);

} // namespace orv::answers

#endif
