// Runs orvane-clean as the tests' subject: its arguments, its exit status,
// what it wrote, and the files it leaves in a mirror folder.
#ifndef ORVANE_TEST_CLEANER_H
#define ORVANE_TEST_CLEANER_H

#include "harness.h"

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace orv::clean {

// The cleaner as built by CMake.
const char *program();

// Starts the cleaner with args; its standard output and error go to the
// given files. uid >= 0: it runs as that user (and that user's group).
pid_t spawn(const std::vector<std::string> &args, const std::string &out_path,
            const std::string &err_path, int uid = -1);

struct Run {
    int status = -1; // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
};
// Runs the cleaner to its end.
Run run(const std::vector<std::string> &args, int uid = -1);
// The exit status of a spawned cleaner, waiting for it.
int wait_exit(pid_t pid);

// Every name under root, relative, folders with a trailing "/".
std::set<std::string> tree(const std::string &root);
// Bytes of the regular files under root.
int64_t tree_bytes(const std::string &root);

// A file of size bytes whose modification time is age_seconds ago.
void put(const std::string &path, size_t size, int age_seconds);

// The summary lines' kept bytes, in order.
std::vector<int64_t> kept_bytes(const std::string &log);

using orv::slurp;

} // namespace orv::clean

#endif
