// SPDX-License-Identifier: Apache-2.0
// Files across the supervisor link (transfer.h).
#include "link/transfer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

namespace pf::link {

namespace {

// Reads errno when called, so call it straight after the failing call, before any close or unlink
// that may change errno.
std::string err(const char *what) { return std::string(what) + ": " + strerror(errno); }

// The directory, made private (with its missing parents) when missing.
int open_dir(const std::string &dir) {
    // Makes each prefix that ends at a slash, then the whole path: "/a/b" gives "/a" at 2 and
    // "/a/b" at 4. Starting at 1 skips a leading slash. Results of mkdir are ignored, since a
    // directory that already exists is normal and the open below decides.
    for (size_t at = 1; at <= dir.size(); ++at)
        if (at == dir.size() || dir[at] == '/') mkdir(dir.substr(0, at).c_str(), 0700);
    return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

}  // namespace

bool transfer_name_ok(const std::string &name) noexcept {
    // Refusing a leading dot also keeps names apart from the receiver's own ".name.part" files, so
    // an unfinished transfer can be neither sent nor overwritten by name. An embedded NUL would
    // cut the name short at c_str().
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." && name[0] != '.' &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string TransferReceiver::begin(const std::string &name, uint64_t size, uint32_t crc) {
    abort();
    if (!transfer_name_ok(name)) return "bad file name";
    if (size > kMaxTransfer) return "file too large";
    const int d = open_dir(dir_);
    if (d < 0) return err(dir_.c_str());
    temp_ = "." + name + ".part";
    // A temporary file left by a process that died would make the O_EXCL create below fail.
    unlinkat(d, temp_.c_str(), 0);
    fd_ = openat(d, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Kept across close(d), which may change errno before err() reads it.
    const int e = errno;
    close(d);
    if (fd_ < 0) {
        errno = e;
        return err(temp_.c_str());
    }
    name_ = name;
    size_ = size;
    crc_ = crc;
    written_ = 0;
    running_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
    return "";
}

std::string TransferReceiver::chunk(uint64_t offset, const uint8_t *data, size_t len) {
    if (fd_ < 0) return "no transfer under way";
    // written_ never exceeds size_, so the subtraction cannot wrap, as offset + len could. With
    // size 100 and 60 written, a chunk of 50 is refused because only 40 remain.
    if (offset != written_ || len > size_ - written_) {
        abort();
        return "chunk out of order";
    }
    for (size_t at = 0; at < len;) {
        const ssize_t n = write(fd_, data + at, len - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The text is built before abort(), whose own calls may change errno.
            std::string e = err("write");
            abort();
            return e;
        }
        at += static_cast<size_t>(n);
    }
    running_ = static_cast<uint32_t>(crc32(running_, data, static_cast<uInt>(len)));
    written_ += len;
    return "";
}

std::string TransferReceiver::end(const std::string &name) {
    if (fd_ < 0) return "no transfer under way";
    if (name != name_ || written_ != size_) {
        abort();
        return "transfer cut short";
    }
    if (running_ != crc_) {
        abort();
        return "CRC mismatch";
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (fsync(fd_) != 0) {
        std::string e = err("fsync");
        abort();
        return e;
    }
    close(fd_);
    // From here abort() does nothing, so the failure path below removes the temporary file itself.
    fd_ = -1;
    const int d = open_dir(dir_);
    if (d < 0 || renameat(d, temp_.c_str(), d, name_.c_str()) != 0) {
        std::string e = err("rename");
        if (d >= 0) unlinkat(d, temp_.c_str(), 0), close(d);
        return e;
    }
    close(d);
    return "";
}

void TransferReceiver::abort() noexcept {
    // Without a transfer this is a no-op, which lets begin() and the destructor call it
    // unconditionally.
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
    const int d = open_dir(dir_);
    if (d >= 0) {
        unlinkat(d, temp_.c_str(), 0);
        close(d);
    }
}

std::string transfer_read(const std::string &dir, const std::string &name, std::vector<uint8_t> *out, uint32_t *crc) {
    out->clear();
    if (!transfer_name_ok(name)) return "bad file name";
    const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (d < 0) return err(dir.c_str());
    const int fd = openat(d, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(d);
    if (fd < 0) return err(name.c_str());
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxTransfer) {
        close(fd);
        return "not a regular file of a size that may cross";
    }
    out->resize(static_cast<size_t>(st.st_size));
    size_t at = 0;
    // A file that shrank since fstat gives an early end of file and fails the size check below.
    while (at < out->size()) {
        const ssize_t n = read(fd, out->data() + at, out->size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    close(fd);
    if (at != out->size()) return "file changed while read";
    *crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), out->data(), static_cast<uInt>(out->size())));
    return "";
}

}  // namespace pf::link
