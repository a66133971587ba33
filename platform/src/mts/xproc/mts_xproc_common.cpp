// SPDX-License-Identifier: Apache-2.0
// What the cross-process transport's clients and broker both need: the
// private directory, datagrams with a descriptor, peer checks.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "mts/xproc/mts_xproc.h"

namespace pf::mts::xproc {

namespace {

// A directory of this user that nobody else can enter or change.
int check_private(const char *path) noexcept {
    struct stat st;
    // lstat does not follow links, so a symbolic link at this path fails the directory test even
    // when it leads to a private directory. Any group or other bit refuses it: 0700 passes, 0710
    // gives EACCES.
    if (lstat(path, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return EACCES;
    return 0;
}

}  // namespace

// Returns 0 or an errno value. Roots "/run/x" and "/run/x/" both give "/run/x/mts". *dir is filled
// before the checks, so it means something only when 0 comes back. mkdir makes one level, so a
// root whose parent is absent fails with ENOENT.
int prepare_dir(const char *root, std::string *dir) noexcept {
    try {
        *dir = root;
        if (dir->empty()) return ENOENT;
        if (dir->back() != '/') dir->push_back('/');
        dir->append("mts");
    } catch (...) {
        return ENOMEM;
    }
    // The root holds every stand-in service's files: ours, and writable by
    // nobody else (a configured root may be reached through a link); mts/
    // is private to us.
    if (mkdir(root, 0700) != 0 && errno != EEXIST) return errno;
    struct stat st;
    if (stat(root, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) return EACCES;
    // A directory that already exists keeps its old owner and mode, which is why check_private
    // looks at it even after EEXIST.
    if (mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return check_private(dir->c_str());
}

// The path must fit with its terminating NUL, which *len counts too: with Linux's 108-byte
// sun_path, 107 characters is the longest. On false *len is left unset.
bool unix_address(const std::string &path, struct sockaddr_un *addr, socklen_t *len) noexcept {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    *len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// An address made through dirfd is resolved when it is used, in the calling process, so dirfd must
// stay open until the bind or connect is done.
int socket_address(const std::string &dir, int dirfd, const char *leaf, struct sockaddr_un *addr,
                   socklen_t *len) noexcept {
    try {
        if (unix_address(dir + "/" + leaf, addr, len)) return 0;
    } catch (...) {
        return ENOMEM;
    }
    // Too long for a socket address: the same file through the descriptor of its directory.
    char via[64];
    snprintf(via, sizeof via, "/proc/self/fd/%d", dirfd);
    struct stat a, b;
    // Equal device and inode numbers show that the /proc path really reaches the directory behind
    // dirfd; without /proc mounted the stat fails and the name stays too long.
    if (dirfd < 0 || stat(via, &a) != 0 || fstat(dirfd, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
        return ENAMETOOLONG;
    try {
        return unix_address(std::string(via) + "/" + leaf, addr, len) ? 0 : ENAMETOOLONG;
    } catch (...) {
        return ENOMEM;
    }
}

bool send_packet(int sock, const void *data, size_t size, int fd) noexcept {
    return send_packet(sock, data, size, &fd, fd >= 0 ? 1 : 0);
}

bool send_packet(int sock, const void *data, size_t size, const int *fds, int n) noexcept {
    if (n < 0 || n > kMaxFds) return false;
    struct iovec iov;
    iov.iov_base = const_cast<void *>(data);
    iov.iov_len = size;
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    if (n > 0) {
        memset(control, 0, sizeof control);
        msg.msg_control = control;
        // The space includes the padding after the data, while cmsg_len below does not: for one
        // descriptor on 64-bit Linux, 24 against 20.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(n));
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(n));
        memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<size_t>(n));
    }
    for (;;) {
        // With MSG_NOSIGNAL a vanished peer gives an error here instead of a SIGPIPE that could
        // end the process. This n is the byte count and hides the descriptor count.
        const ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(size)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

int recv_packet(int sock, void *data, size_t size, int *fd) noexcept { return recv_packet(sock, data, size, fd, 1); }

int recv_packet(int sock, void *data, size_t size, int *fds, int want) noexcept {
    for (int i = 0; i < want; ++i) fds[i] = -1;
    struct iovec iov;
    iov.iov_base = data;
    iov.iov_len = size;
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for a few more descriptors than wanted, so a peer sending more is seen and they are closed.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kMaxFds + 4))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    if (n == 0) return EPIPE;
    int got = 0, came = 0;
    bool extra = false;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int f;
            memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
            ++came;
            if (got < want) {
                fds[got++] = f;
            } else {
                extra = true;
                close(f);
            }
        }
    }
    if (extra || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || static_cast<size_t>(n) != size) {
        for (int i = 0; i < want; ++i) {
            if (fds[i] >= 0) close(fds[i]);
            fds[i] = -1;
        }
        // The datagram came whole, and its descriptors, fewer than our
        // buffer holds, were cut short: the kernel had no descriptor of
        // this process left for the rest. The link is still in step.
        if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == MSG_CTRUNC && static_cast<size_t>(n) == size &&
            came < kMaxFds + 4)
            return EMFILE;
        return EPROTO;
    }
    return 0;
}

// The kernel recorded these credentials when the sockets were connected, so the peer cannot choose
// them in a message. A failed query counts as a stranger.
bool peer_is_us(int sock) noexcept {
    struct ucred cred;
    socklen_t len = sizeof cred;
    return getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == geteuid();
}

}  // namespace pf::mts::xproc
