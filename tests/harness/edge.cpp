// A server with the module in front of a scripted origin.
#include "harness.h"

namespace orv {

namespace {

const char kTag[] = "[orvane:notice] ";

}  // namespace

Edge::Edge(const ApacheConfig &config) : apache(config)
{
    apache.set_origin_port(origin.port());
    apache.make_dir("live");
    up = apache.start();
}

std::vector<std::string> Edge::module_lines() const
{
    std::vector<std::string> out;
    for (const auto &line : apache.log_lines())
        if (line.compare(0, sizeof kTag - 1, kTag) == 0)
            out.push_back(line.substr(sizeof kTag - 1));
    return out;
}

size_t Edge::lines(const std::string &text) const
{
    size_t n = 0;
    for (const auto &line : module_lines())
        n += line == text;
    return n;
}

bool Edge::absent(const std::string &rel) const
{
    return !apache.file_exists(rel) && !apache.file_exists(rel + ".orvane-fill");
}

}  // namespace orv
