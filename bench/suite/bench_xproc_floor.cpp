// SPDX-License-Identifier: Apache-2.0
// The floor of the cross-process run: two processes doing only the work
// no transport and no SDB library can avoid for one update. The writer
// makes one LMDB put (the change), copies the frame into a ring both map
// and wakes the reader only when it sleeps (a futex); the reader copies
// the frame out and makes one LMDB put (the token). The frame has the
// size of the library's notification; the updates go round robin over the
// same number of SDB keys as the run they stand beside. Both children are
// this executable started again (roles "floorpub" and "floorsub"), on the
// same CPUs as the run of the library, and answer the same commands.
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "suite.h"

namespace suite {
namespace {

constexpr uint32_t kRingSlots = 4096;  // the transport's default queue depth
constexpr uint32_t kFrameBytes = 192;  // a notification: context area, flag field, route-sized data
constexpr uint32_t kTokenBytes = 16;
constexpr int kSpinsBeforeSleep = 2000;

struct Slot {
    uint32_t len;
    uint32_t key;
    uint8_t bytes[kFrameBytes];
};

// One writer (head) and one reader (tail). The reader announces that it
// sleeps; the writer wakes it only then.
struct Ring {
    alignas(64) std::atomic<uint32_t> head;
    alignas(64) std::atomic<uint32_t> tail;
    alignas(64) std::atomic<uint32_t> sleeping;
    alignas(64) Slot slots[kRingSlots];
};

long futex(std::atomic<uint32_t> *word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, nullptr, nullptr, 0);
}

Ring *map_ring(const std::string &path, bool create) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return nullptr;
    if (create && ftruncate(fd, sizeof(Ring)) != 0) {
        close(fd);
        return nullptr;
    }
    void *p = mmap(nullptr, sizeof(Ring), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<Ring *>(p);
}

bool floor_args(const std::vector<std::string> &args, std::string *dir, size_t *keys) {
    if (args.size() != 2) return false;
    *dir = args[0];
    *keys = strtoull(args[1].c_str(), nullptr, 10);
    return *keys != 0;
}

std::string key_of(size_t k, const char *what) {
    char key[64];
    snprintf(key, sizeof key, "%s:volatile:/dev/shm/2/xproc_routes_%05zu", what, k);
    return key;
}

}  // namespace

int floor_pub_main(const std::vector<std::string> &args) {
    std::string dir;
    size_t keys = 0;
    if (!floor_args(args, &dir, &keys)) return 2;
    Ring *ring = map_ring(dir + "/floor_ring", true);
    LmdbStore store(dir + "/floor_pub.mdb");
    if (ring == nullptr || !store.ok()) {
        say("error setup");
        return 1;
    }
    std::vector<std::string> names;
    for (size_t k = 0; k < keys; ++k) names.push_back(key_of(k, "e"));
    uint8_t frame[kFrameBytes];
    memset(frame, 0x5A, sizeof frame);
    say("ready");
    std::string cmd;
    uint64_t sequence = 0;
    while (read_line(kCmdFd, &cmd)) {
        if (cmd.rfind("run ", 0) != 0) break;
        const uint64_t want = strtoull(cmd.c_str() + 4, nullptr, 10);
        const uint64_t cpu0 = thread_cpu_ns();
        uint64_t sent = 0, full = 0;
        while (sent < want) {
            const uint32_t k = static_cast<uint32_t>(sent % keys);
            const uint32_t head = ring->head.load(std::memory_order_relaxed);
            if (head - ring->tail.load(std::memory_order_acquire) == kRingSlots) {
                ++full;
                sched_yield();
                continue;
            }
            // The change, stored before it is announced.
            ++sequence;
            memcpy(frame, &sequence, sizeof sequence);
            if (!store.put(names[k].data(), static_cast<uint32_t>(names[k].size()), frame + 64, 64)) {
                say("error put");
                return 1;
            }
            Slot &slot = ring->slots[head % kRingSlots];
            slot.len = kFrameBytes;
            slot.key = k;
            memcpy(slot.bytes, frame, kFrameBytes);
            ring->head.store(head + 1, std::memory_order_seq_cst);
            if (ring->sleeping.load(std::memory_order_seq_cst) != 0) futex(&ring->head, FUTEX_WAKE, 1);
            ++sent;
        }
        say("done " + std::to_string(sent) + " " + std::to_string(full) + " " +
            std::to_string(thread_cpu_ns() - cpu0));
    }
    return 0;
}

int floor_sub_main(const std::vector<std::string> &args) {
    std::string dir;
    size_t keys = 0;
    if (!floor_args(args, &dir, &keys)) return 2;
    Ring *ring = nullptr;
    // The writer creates the ring; it is started first.
    for (int i = 0; i < 200 && ring == nullptr; ++i) {
        ring = map_ring(dir + "/floor_ring", false);
        if (ring == nullptr) usleep(10000);
    }
    LmdbStore store(dir + "/floor_sub.mdb");
    if (ring == nullptr || !store.ok()) {
        say("error setup");
        return 1;
    }
    std::vector<std::string> names;
    for (size_t k = 0; k < keys; ++k) names.push_back(key_of(k, "e"));
    uint8_t frame[kFrameBytes];
    say("ready");
    std::string cmd;
    while (read_line(kCmdFd, &cmd)) {
        if (cmd.rfind("run ", 0) != 0) break;
        const uint64_t want = strtoull(cmd.c_str() + 4, nullptr, 10);
        const uint64_t cpu0 = thread_cpu_ns();
        const auto start = std::chrono::steady_clock::now();
        uint64_t done = 0, stored = 0;
        while (done < want) {
            const uint32_t tail = ring->tail.load(std::memory_order_relaxed);
            int spins = 0;
            while (ring->head.load(std::memory_order_acquire) == tail) {
                if (++spins < kSpinsBeforeSleep) {
                    __builtin_ia32_pause();
                    continue;
                }
                ring->sleeping.store(1, std::memory_order_seq_cst);
                if (ring->head.load(std::memory_order_seq_cst) == tail) {
                    timespec slice{0, 100000000};
                    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&ring->head), FUTEX_WAIT, tail, &slice, nullptr,
                            0);
                }
                ring->sleeping.store(0, std::memory_order_relaxed);
                spins = 0;
                if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) break;
            }
            if (ring->head.load(std::memory_order_acquire) == tail) break;
            const Slot &slot = ring->slots[tail % kRingSlots];
            const uint32_t k = slot.key;
            memcpy(frame, slot.bytes, slot.len <= kFrameBytes ? slot.len : kFrameBytes);
            ring->tail.store(tail + 1, std::memory_order_release);
            // The token: the update's context, copied out of the frame.
            if (k < keys && store.put(names[k].data(), static_cast<uint32_t>(names[k].size()), frame, kTokenBytes))
                ++stored;
            ++done;
        }
        say((done == 0 ? "none " : "done ") + std::to_string(done) + " " + std::to_string(stored) + " " +
            std::to_string(thread_cpu_ns() - cpu0));
    }
    return 0;
}

}  // namespace suite
