// SPDX-License-Identifier: Apache-2.0
// The supervisor link's keys and small files (link_keys.h).
#include "link/link_keys.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <cstdio>
#include <cstring>

namespace pf::link {

// Makes, stores and reads back the link's CURVE keys as small text files. keygen gets a pair from
// libzmq and hands the texts to write_whole, which fills a hidden temporary file and renames it
// over the target only once every byte went out. On the reading side, read_file yields a file's
// text and key_from picks one key out of such text by line prefix.
bool write_whole(const std::string &dir, const std::string &name, const std::string &text, mode_t mode) {
    const std::string tmp = dir + "/." + name + ".tmp", path = dir + "/" + name;
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

bool read_file(const std::string &path, std::string *out, bool must_be_private) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // The checks go through the open descriptor, so they hold for the very file that is read, even
    // if the path is replaced meanwhile.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (must_be_private && ((st.st_mode & 077) != 0 || st.st_uid != geteuid()))) {
        close(fd);
        return false;
    }
    char buf[512];
    // One read takes at most 512 bytes; curve.key needs 96, two lines of 7 + 40 + 1. An empty file
    // counts as failure.
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

bool key_from(const std::string &text, const char *tag, char key[41]) {
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(at, eol - at);
        at = eol + 1;
        if (tag != nullptr) {
            if (line.rfind(tag, 0) != 0) continue;
            line = line.substr(strlen(tag));
        }
        // The first matching line decides: a wrong length fails at once, and no later line is
        // tried.
        if (line.size() != 40) return false;
        memcpy(key, line.data(), 40);
        key[40] = '\0';
        return true;
    }
    return false;
}

int keygen(const char *dir) {
    char pub[41], sec[41];
    if (zmq_curve_keypair(pub, sec) != 0) {
        fprintf(stderr, "qorm_supervisor_link: no CURVE in this libzmq: %s\n", zmq_strerror(errno));
        return 1;
    }
    // The result is not checked, since the directory may already exist; if it is missing, the
    // writes below fail.
    mkdir(dir, 0700);
    const std::string d = dir;
    // The secret half stays private to this supervisor's user.
    if (!write_whole(d, "curve.key", std::string("public ") + pub + "\nsecret " + sec + "\n", 0600) ||
        chmod((d + "/curve.key").c_str(), 0600) != 0 || !write_whole(d, "curve.pub", std::string(pub) + "\n", 0644)) {
        fprintf(stderr, "qorm_supervisor_link: cannot write the keys in %s: %s\n", dir, strerror(errno));
        return 1;
    }
    return 0;
}

// The SDB files of a root: <root>/sdb/<area>/<dirs...>/<name>.mdb is the URI <area>:/<dirs...>/<name>.
}  // namespace pf::link
