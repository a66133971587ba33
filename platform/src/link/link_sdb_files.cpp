// SPDX-License-Identifier: Apache-2.0
// The SDBs of a platform root (link_sdb_files.h).
#include "link/link_sdb_files.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/sdb_publisher.h"

namespace pf::link {

// Finds the SDBs under a root by walking its directories, and prints the state of each. sdb_files
// keeps an explicit stack of directories, each with its path relative to <root>/sdb, and builds a
// URI from that relative path and the file name. positions sorts those URIs, because readdir
// promises no order, and asks the publisher about them one by one.
std::vector<std::string> sdb_files(const std::string &root) {
    std::vector<std::string> uris;
    std::vector<std::pair<std::string, std::string>> stack{{root + "/sdb", ""}};
    while (!stack.empty()) {
        auto [path, rel] = stack.back();
        stack.pop_back();
        DIR *d = opendir(path.c_str());
        // A directory that cannot be opened is passed over, so a root without sdb gives an empty
        // list.
        if (d == nullptr) continue;
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            if (e->d_type == DT_DIR) {
                stack.emplace_back(path + "/" + n, rel.empty() ? n : rel + "/" + n);
            } else if (e->d_type == DT_REG && n.size() > 4 && n.compare(n.size() - 4, 4, ".mdb") == 0 &&
                       !rel.empty()) {
                // For conf/x/y.mdb, rel is "conf/x": area "conf", below "x/", leaf "y", giving
                // "conf:/x/y". Under plain the same file gives "x/y". With no slash in rel, below
                // stays empty.
                const size_t slash = rel.find('/');
                const std::string area = rel.substr(0, slash);
                const std::string below = slash == std::string::npos ? "" : rel.substr(slash + 1) + "/";
                const std::string leaf = n.substr(0, n.size() - 4);
                uris.push_back(area == "plain" ? below + leaf : area + ":/" + below + leaf);
            }
        }
        closedir(d);
    }
    return uris;
}

// Where each SDB of the root stands, one line each, sorted (tests and the demo compare two hosts).
int positions() {
    const char *r = getenv("PLATFORM_ROOT");
    if (r == nullptr) return 2;
    std::vector<std::string> uris = sdb_files(r);
    std::sort(uris.begin(), uris.end());
    for (const std::string &u : uris) {
        sdb_pub_info_t info;
        // An SDB whose info cannot be had gets no line, and the result is still 0.
        if (sdb_pub_get_info(u.c_str(), &info) != 0) continue;
        printf("%s state %u instance %016llx seq %llu floor %llu log %llu\n", u.c_str(), info.state,
               static_cast<unsigned long long>(info.instance), static_cast<unsigned long long>(info.seq),
               static_cast<unsigned long long>(info.floor), static_cast<unsigned long long>(info.log_count));
    }
    return 0;
}

}  // namespace pf::link
