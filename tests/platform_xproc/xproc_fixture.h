/* SPDX-License-Identifier: Apache-2.0 */
// Several processes on one cross-process transport: forked children
// that talk to the test over pipes, one line at a time, and the steps
// every case repeats.
#ifndef QORM_TESTS_PLATFORM_XPROC_FIXTURE_H
#define QORM_TESTS_PLATFORM_XPROC_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "platform/fu.h"
#include "platform/mts.h"
#include "platform/mts_service.h"
#include "platform/testkit.h"

namespace xt {

constexpr uint32_t kOpc = 4100;
constexpr int16_t kRegistered = 0x11;
constexpr int kWaitMs = 20000;  // a bound for things that should take milliseconds

// PLATFORM_MTS=xproc and one fresh platform root for this test process,
// set before the first transport call; the root goes at exit.
const std::string &use_xproc();

// A forked process with a transport of its own running `body`; its
// result is the exit status. Killed at destruction if still running.
class Child {
public:
    using Body = std::function<int(Child &)>;
    explicit Child(const Body &body);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }

    // The test's side.
    void say(const std::string &line);
    std::string hear(int timeout_ms = kWaitMs);  // "" at timeout or end
    int wait(int timeout_ms = kWaitMs);          // exit status, 128 + signal, -1 (killed) at timeout
    void kill_now();                             // SIGKILL, reaped

    // The child's side, inside `body`.
    void tell(const std::string &line) { say(line); }
    std::string listen(int timeout_ms = kWaitMs) { return hear(timeout_ms); }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;  // read and write ends for whichever side this is
    std::string buffer_;
    int status_ = -1;
};

// In a child, a failed check reports itself and ends the body with 1.
#define XCHECK(cond)                                                                       \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "child %d: %s:%d: %s\n", getpid(), __FILE__, __LINE__, #cond); \
            return 1;                                                                      \
        }                                                                                  \
    } while (0)

inline mts_msg_t prepared() {
    mts_msg_t m;
    memset(&m, 0, sizeof m);
    m.magic = MTS_MSG_MAGIC;
    return m;
}

inline fu_mts_recv_sel_t response_to(uint32_t token) {
    fu_mts_recv_sel_t sel{};
    sel.w[0] = FU_MTS_SEL_SELECTIVE;
    sel.w[2] = FU_MTS_SEL_RESPONSE;
    sel.w[3] = token;
    return sel;
}

inline std::string payload_of(const mts_msg_t &m) {
    const void *p = mts_payload_get(&m);
    return p != nullptr ? std::string(static_cast<const char *>(p), mts_payload_size(&m)) : std::string();
}

inline uint32_t open_registered(uint32_t sap, uint16_t vdc = 1, uint32_t opcode = kOpc) {
    const uint32_t q = mts_queue_open(sap, vdc, 0);
    if (q != 0 && mts_options_set(q, opcode, kRegistered) != 0) return 0;
    return q;
}

inline int32_t send(uint32_t from, const std::string &text, uint32_t opcode = kOpc, mts_msg_t *sent = nullptr) {
    mts_msg_t local = prepared();
    return fu_mts_send_notify(from, opcode, text.data(), static_cast<uint32_t>(text.size()),
                              sent != nullptr ? sent : &local);
}

// Receive and drop one message; its payload, or "<errno N>".
inline std::string take(uint32_t q, const fu_mts_recv_sel_t *sel = nullptr) {
    mts_msg_t m = prepared();
    const uint32_t rc = fu_mts_recv(q, &m, sel);
    if (rc != 0) return "<errno " + std::to_string(rc) + ">";
    std::string text = payload_of(m);
    fu_mts_drop(q, &m);
    return text;
}

// This process as the device's VDC manager: the configuration names SAP
// `sap` so, and a queue of ours holds it. The queue (0 on failure).
constexpr uint32_t kManagerSap = 0x5400;
inline uint32_t be_vdc_manager(uint32_t sap = kManagerSap) {
    const std::string conf = "vdc-manager " + std::to_string(sap) + "\n";
    if (pf_device_config(conf.c_str()) != 0) return 0;
    return mts_queue_open(sap, 1, 0);
}

// Until `f` holds, at most `ms`; whether it did.
bool eventually(const std::function<bool()> &f, int ms = kWaitMs);

class Domain : public ::testing::Test {
protected:
    void SetUp() override {
        use_xproc();
        pf_reset();
        pf_set_setting(nullptr, "mts_recv_timeout_ms", 5000);
    }
    void TearDown() override { pf_reset(); }
};

}  // namespace xt

#endif
