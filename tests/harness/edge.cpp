// A server with the module in front of a scripted origin.
#include "harness.h"

#include <cstdio>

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

static const std::string kChunkLine = "Response Chunk Size ";

Edge::Traces Edge::traces() const
{
    Traces t;
    for (const auto &line : module_lines())
        (line.compare(0, kChunkLine.size(), kChunkLine) == 0 ? t.chunks : t.relay).push_back(line);
    return t;
}

std::vector<std::string> Edge::chunk_lines(const Response &res)
{
    std::vector<std::string> out;
    for (size_t size : res.chunk_sizes) {
        char hex[32];
        snprintf(hex, sizeof hex, "%zx", size);
        out.push_back(kChunkLine + hex);
    }
    out.push_back(kChunkLine + "0");
    return out;
}

}  // namespace orv
