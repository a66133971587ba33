// SPDX-License-Identifier: Apache-2.0
/*
 * transfer.h - files that cross the supervisor link (the gsync transfer
 * file): begin (name, size, CRC-32), chunks in order, end. The receiver
 * writes under a temporary name in its directory and renames to the
 * file's name only once the file is whole and its CRC matches, so a cut
 * transfer never replaces, nor is taken for, the file a reader uses.
 */
#ifndef PLATFORM_SRC_LINK_TRANSFER_H
#define PLATFORM_SRC_LINK_TRANSFER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pf::link {

constexpr uint64_t kMaxTransfer = uint64_t{256} << 20;
constexpr size_t kTransferChunk = 64 << 10;

/* A plain file name: no directory part, not "." or "..", at most 255 bytes. */
bool transfer_name_ok(const std::string &name) noexcept;

class TransferReceiver {
public:
    explicit TransferReceiver(std::string dir) : dir_(std::move(dir)) {}
    ~TransferReceiver() { abort(); }
    TransferReceiver(const TransferReceiver &) = delete;
    TransferReceiver &operator=(const TransferReceiver &) = delete;

    /* Each returns "" on success, else what went wrong (the transfer is then dropped). */
    std::string begin(const std::string &name, uint64_t size, uint32_t crc);
    std::string chunk(uint64_t offset, const uint8_t *data, size_t len);
    std::string end(const std::string &name);
    /* A cut transfer: its temporary file goes. */
    void abort() noexcept;
    bool busy() const noexcept { return fd_ >= 0; }

private:
    std::string dir_, name_, temp_;
    int fd_ = -1;
    uint64_t size_ = 0, written_ = 0;
    uint32_t crc_ = 0, running_ = 0;
};

/* A file of `dir` read whole for sending; "" or the error. */
std::string transfer_read(const std::string &dir, const std::string &name, std::vector<uint8_t> *out, uint32_t *crc);

}  // namespace pf::link

#endif
