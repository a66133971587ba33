/* SPDX-License-Identifier: Apache-2.0 */
/*
 * sdb_heads_file.h - the stand-in's own file of SDB heads, one file per
 * platform root: <root>/sdb/heads, private to the user (0600), mapped
 * shared by every process that opens an SDB below the root.
 *
 * An SDB's head is one word its writers store after each commit that
 * changes its meta: how far its context has come, and a count of the
 * changes of who it is (its instance, its state, its publisher). A
 * subscriber that read the meta once knows from this word alone whether a
 * context it is given was issued and by whom, without reading the SDB
 * file's pages, which its publisher has just written on another CPU.
 *
 * Layout, every word a native u64 stored whole:
 *
 *   header, bytes 0 to 4095:
 *     0   magic 0x3144454842445351 ("QSDBHED1" read as bytes)
 *     8   the stride from one head to the next (64)
 *     16  heads the file has room for: the file is 4096 + 64 * that
 *         many bytes, every one of them allocated on disk (raised only,
 *         under an exclusive flock of the file)
 *   head n at 4096 + 64 * n, a cache line of its own (its other 56 bytes
 *   0: a head written for every commit is not to share its line with
 *   another SDB's): the head of the SDB file whose block is block
 *   n of the subscriptions file (sdb_subs_file.h; blocks are never handed
 *   out twice, so neither are heads):
 *     bits 0-39   the sequence of the newest commit that stored it
 *     bit 40      set while a commit that changes who the SDB is may be
 *                 under way (set before it, under the SDB's write lock)
 *     bits 41-63  the identity count: moves on, after the commit, with
 *                 every change of the instance, the state or the
 *                 publisher; never 0 once written
 *     0           never written (an SDB no writer of this kind has changed)
 *
 * Writers store a head after their commit, from the value they left
 * under the lock, by compare-and-swap: a slower writer never puts back an
 * older head over a newer one. A head may lag the file (its writer was
 * killed between the commit and the store); it never runs ahead of it,
 * and it never shows an identity count again once that identity changed.
 * A reader takes a context on a head only when the head's count is the
 * one it saw around its own read of the meta, and the context's sequence
 * is at most the head's; anything else is read in the file.
 *
 * Not thread-safe: callers hold the SDB stand-in's mutex (sdb_proc.h).
 */
#ifndef PLATFORM_SRC_SDB_HEADS_FILE_H
#define PLATFORM_SRC_SDB_HEADS_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace pf::sdb {

class HeadsFile {
public:
    static constexpr size_t kHeader = 4096;
    static constexpr size_t kStride = 64;
    static constexpr uint64_t kSeqBits = 40;
    static constexpr uint64_t kSeqMask = (uint64_t{1} << kSeqBits) - 1;
    static constexpr uint64_t kChanging = uint64_t{1} << kSeqBits;
    static constexpr unsigned kCountShift = kSeqBits + 1;

    /*
     * The file of the platform root `root`, whose "sdb" directory the
     * caller holds open as `sdb_dir`: opened, made when missing, mapped
     * (kept for the process's life). Null when it cannot be (an SDB then
     * works without a head: every context is read in its file).
     */
    static HeadsFile *of(const std::string &root, int sdb_dir) noexcept;

    /* Head `index`, the file grown to hold it; null when it cannot be. */
    uint64_t *head(uint64_t index) noexcept;

private:
    HeadsFile() = default;
    uint64_t room() const noexcept;

    int fd_ = -1;
    uint8_t *map_ = nullptr;
};

}  // namespace pf::sdb

#endif
