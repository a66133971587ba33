// SPDX-License-Identifier: Apache-2.0
// Opcode options as other processes see them: many on one queue, blocks
// of neighbouring opcodes filling their page and running over into the
// next, opcodes sharing a bit of a queue's opcode filter, and what a
// queue leaves for the next one opened on its record.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "mts/mts_backend.h"
#include "mts/xproc/mts_xproc.h"
#include "platform/pss_testkit.h"
#include "xproc_fixture.h"

namespace {

using xt::Child;
namespace xp = pf::mts::xproc;

constexpr uint32_t kBase = 700416;  // a multiple of 512: the start of a block
constexpr uint32_t kRun = 1300;     // more than two blocks of one queue, so pages run over
constexpr int16_t kOpt = 0x10 | 0x01;  // registered, and something to tell it by
constexpr int16_t kChanged = 0x0F11;
constexpr uint32_t kFresh = kBase + kRun + 200000;
constexpr int16_t options_for(uint32_t i) { return static_cast<int16_t>(kOpt | (i % 7) << 8); }

// `n` opcodes past the run with the filter bit of `opcode`.
std::vector<uint32_t> sharing_bit_with(uint32_t opcode, size_t n) {
    std::vector<uint32_t> out;
    for (uint32_t o = kBase + kRun; out.size() < n; ++o)
        if (xp::opt_filter_bit(o) == xp::opt_filter_bit(opcode)) out.push_back(o);
    return out;
}

std::vector<uint32_t> numbers(const std::string &line) {
    std::istringstream in(line);
    std::vector<uint32_t> out;
    for (uint32_t v; in >> v;) out.push_back(v);
    return out;
}

using Options = xt::Domain;

TEST_F(Options, ManyOptionsOfOneQueueAreEachSeenSetAndClearedAloneByOtherProcesses) {
    static_assert(kBase % 512 == 0);
    const std::vector<uint32_t> with_kept = sharing_bit_with(kBase + 3, 2);
    const std::vector<uint32_t> with_cleared = sharing_bit_with(kBase + 4, 2);
    Child owner([&](Child &c) -> int {
        // `many` has the whole run; `few` every fifth opcode of it, in the same blocks.
        const uint32_t many = mts_queue_open(20, 1, 0), few = mts_queue_open(21, 1, 0);
        XCHECK(many != 0 && few != 0);
        for (uint32_t i = 0; i < kRun; ++i) {
            XCHECK(mts_options_set(many, kBase + i, options_for(i)) == 0);
            if (i % 5 == 0) XCHECK(mts_options_set(few, kBase + i, kOpt) == 0);
        }
        for (uint32_t o : with_kept) XCHECK(mts_options_set(many, o, kOpt) == 0);
        for (uint32_t o : with_cleared) XCHECK(mts_options_set(many, o, kOpt) == 0);
        c.tell(std::to_string(many) + " " + std::to_string(few));
        XCHECK(c.listen() == "clear");
        // Every even opcode of the run off `many`, and one of two opcodes sharing a bit.
        for (uint32_t i = 0; i < kRun; i += 2) XCHECK(mts_options_set(many, kBase + i, -1) == 0);
        XCHECK(mts_options_set(many, with_kept[0], -1) == 0);
        c.tell("cleared");
        XCHECK(c.listen() == "refill");
        // Words freed by the clears taken again; options changed where they stand.
        XCHECK(mts_options_set(many, kBase, kChanged) == 0);
        XCHECK(mts_options_set(many, kFresh, kOpt) == 0);
        XCHECK(mts_options_set(many, kBase + 1, kChanged) == 0);
        XCHECK(mts_options_set(many, kBase + 1001, kChanged) == 0);
        XCHECK(mts_options_set(many, kBase + 3, 0x01) == 0);  // no longer registered
        c.tell("refilled");
        XCHECK(c.listen() == "reopen");
        mts_queue_close(many);
        const uint32_t next = mts_queue_open(22, 1, 0);  // takes the record `many` had
        XCHECK(next != 0);
        c.tell(std::to_string(next));
        XCHECK(c.listen() == "end");
        return 0;
    });
    const uint32_t sender = mts_queue_open(30, 1, 0);
    ASSERT_NE(sender, 0u);
    const std::vector<uint32_t> h = numbers(owner.hear());
    ASSERT_EQ(h.size(), 2u);
    const uint32_t many = h[0], few = h[1];
    for (uint32_t i = 0; i < kRun; ++i) {
        ASSERT_EQ(mts_options_get(many, kBase + i), options_for(i)) << i;
        ASSERT_EQ(mts_options_get(few, kBase + i), i % 5 == 0 ? kOpt : -1) << i;
    }
    EXPECT_EQ(mts_options_get(many, kBase + kRun + 100000), -1);
    // Who a send reaches, on opcodes across the run: one in each block's start, middle and end.
    for (uint32_t i : {0u, 1u, 5u, 510u, 511u, 512u, 515u, 1023u, 1024u, 1025u, kRun - 1})
        EXPECT_EQ(xt::send(sender, "x", kBase + i), 1 + (i % 5 == 0 ? 1 : 0)) << i;

    owner.say("clear");
    ASSERT_EQ(owner.hear(), "cleared");
    for (uint32_t i = 0; i < kRun; ++i) {
        ASSERT_EQ(mts_options_get(many, kBase + i), i % 2 == 0 ? -1 : options_for(i)) << i;
        ASSERT_EQ(mts_options_get(few, kBase + i), i % 5 == 0 ? kOpt : -1) << i;
    }
    // An opcode whose filter bit another opcode of the queue still has stays found, and the cleared one is gone.
    EXPECT_EQ(mts_options_get(many, with_kept[0]), -1);
    EXPECT_EQ(mts_options_get(many, with_kept[1]), kOpt);
    EXPECT_EQ(mts_options_get(many, with_cleared[0]), kOpt);
    EXPECT_EQ(mts_options_get(many, with_cleared[1]), kOpt);
    EXPECT_EQ(xt::send(sender, "x", with_kept[0]), 0);
    EXPECT_EQ(xt::send(sender, "x", with_kept[1]), 1);
    for (uint32_t i : {0u, 1u, 4u, 5u, 10u, 511u, 512u, 1024u, 1025u})
        EXPECT_EQ(xt::send(sender, "x", kBase + i), (i % 2 == 1 ? 1 : 0) + (i % 5 == 0 ? 1 : 0)) << i;

    owner.say("refill");
    ASSERT_EQ(owner.hear(), "refilled");
    struct Case {
        uint32_t opcode;
        int16_t options;
        int32_t reached;  // by a send on the opcode: `many`, and `few` on every fifth of the run
    };
    const Case cases[] = {
        {kBase, kChanged, 2},        {kFresh, kOpt, 1},        {kBase + 1, kChanged, 1},
        {kBase + 1001, kChanged, 1}, {kBase + 3, 0x01, 0},     {kBase + 2, -1, 0},
        {kBase + 5, options_for(5), 2}, {kBase + 1003, options_for(1003), 1}, {with_cleared[0], kOpt, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mts_options_get(many, c.opcode), c.options) << c.opcode - kBase;
        EXPECT_EQ(xt::send(sender, "x", c.opcode), c.reached) << c.opcode - kBase;
    }
    for (uint32_t i = 7; i < kRun; i += 2) {
        if (i == 1001) continue;
        ASSERT_EQ(mts_options_get(many, kBase + i), options_for(i)) << i;
    }

    // A queue opened on a closed queue's record starts with no options.
    owner.say("reopen");
    const std::vector<uint32_t> n = numbers(owner.hear());
    ASSERT_EQ(n.size(), 1u);
    for (uint32_t i = 1; i < kRun; i += 2) ASSERT_EQ(mts_options_get(n[0], kBase + i), -1) << i;
    EXPECT_EQ(mts_options_get(n[0], with_kept[1]), -1);
    EXPECT_EQ(mts_options_get(n[0], kFresh), -1);
    EXPECT_EQ(mts_options_get(n[0], kBase), -1);
    EXPECT_EQ(xt::send(sender, "x", kBase + 1), 0);
    EXPECT_EQ(xt::send(sender, "x", kBase + 5), 1);
    owner.say("end");
    EXPECT_EQ(owner.wait(), 0);
    mts_queue_close(sender);
}

TEST_F(Options, ManyOpcodesOnOneFilterBitAreFoundAndClearedExactly) {
    // More options on one bit than its count holds, then all cleared but one, then that one.
    std::vector<uint32_t> same;
    for (uint32_t o = kBase; same.size() < 300; ++o)
        if (xp::opt_filter_bit(o) == xp::opt_filter_bit(kBase)) same.push_back(o);
    const uint32_t q = mts_queue_open(40, 1, 0), sender = mts_queue_open(41, 1, 0);
    ASSERT_NE(q, 0u);
    ASSERT_NE(sender, 0u);
    for (uint32_t o : same) ASSERT_EQ(mts_options_set(q, o, kOpt), 0) << o;
    for (uint32_t o : same) ASSERT_EQ(mts_options_get(q, o), kOpt) << o;
    for (size_t i = 1; i < same.size(); ++i) ASSERT_EQ(mts_options_set(q, same[i], -1), 0) << same[i];
    EXPECT_EQ(mts_options_get(q, same[0]), kOpt);
    EXPECT_EQ(mts_options_get(q, same[1]), -1);
    EXPECT_EQ(mts_options_get(q, same.back()), -1);
    EXPECT_EQ(xt::send(sender, "x", same[0]), 1);
    EXPECT_EQ(xt::send(sender, "x", same[1]), 0);
    ASSERT_EQ(mts_options_set(q, same[0], -1), 0);
    EXPECT_EQ(mts_options_get(q, same[0]), -1);
    EXPECT_EQ(xt::send(sender, "x", same[0]), 0);
    EXPECT_EQ(xt::take(q), "x");
    mts_queue_close(sender);
    mts_queue_close(q);
}

// The root's broker, read from its lock file; 0 when none.
long broker_pid() {
    std::ifstream in(std::string(pf_root()) + "/mts/broker.lock");
    long pid = 0;
    in >> pid;
    return pid;
}

// An option set is answered by the broker however long it takes to get
// to it, and is seen by another process as soon as the call returns;
// a refusal comes back the same way. The broker is stopped past the
// setter's look for its answer, so the answer also comes the slow way.
TEST_F(Options, AnOptionSetIsSeenByOthersOnceItReturnsHoweverLateTheBrokerAnswers) {
    Child owner([](Child &c) -> int {
        const uint32_t q = mts_queue_open(60, 1, 0), full = mts_queue_open(61, 1, 0);
        XCHECK(q != 0 && full != 0);
        for (uint32_t i = 0; i < pf::mts::kMaxOptions; ++i) XCHECK(mts_options_set(full, kBase + i, kOpt) == 0);
        c.tell(std::to_string(q) + " " + std::to_string(full));
        for (std::string what; (what = c.listen()) != "end";) {
            const uint32_t queue = what == "full" || what == "full again" ? full : q;
            const uint32_t opcode = what == "full again" ? kFresh + 1 : what == "full" ? kFresh : kFresh + 100 + what.size();
            const int32_t rc = mts_options_set(queue, opcode, kOpt);
            c.tell(std::to_string(rc) + " " + std::to_string(rc == 0 ? 0 : mts_errno_get(queue)));
        }
        return 0;
    });
    const uint32_t sender = mts_queue_open(62, 1, 0);
    ASSERT_NE(sender, 0u);
    const std::vector<uint32_t> h = numbers(owner.hear());
    ASSERT_EQ(h.size(), 2u);
    const uint32_t q = h[0];
    const long broker = broker_pid();
    ASSERT_GT(broker, 0);
    struct Case {
        std::string what;  // the owner's line: which queue and opcode
        bool stopped;      // the broker stopped until the owner must be waiting for it
        std::vector<uint32_t> answer;
    };
    const Case cases[] = {
        {"a", false, {0, 0}},
        {"bb", true, {0, 0}},
        {"full", false, {static_cast<uint32_t>(-1), ENOSPC}},
        {"full again", true, {static_cast<uint32_t>(-1), ENOSPC}},
    };
    for (const Case &c : cases) {
        if (c.stopped) {
            ASSERT_EQ(kill(static_cast<pid_t>(broker), SIGSTOP), 0);
        }
        owner.say(c.what);
        if (c.stopped) {
            EXPECT_EQ(owner.hear(100), "") << c.what << ": answered while the broker was stopped";
            ASSERT_EQ(kill(static_cast<pid_t>(broker), SIGCONT), 0);
        }
        EXPECT_EQ(numbers(owner.hear()), c.answer) << c.what;
        if (c.what.rfind("full", 0) == 0) continue;
        const uint32_t opcode = kFresh + 100 + static_cast<uint32_t>(c.what.size());
        EXPECT_EQ(mts_options_get(q, opcode), kOpt) << c.what;
        EXPECT_EQ(xt::send(sender, "x", opcode), 1) << c.what;
    }
    EXPECT_EQ(mts_options_get(h[1], kFresh), -1);
    owner.say("end");
    EXPECT_EQ(owner.wait(), 0);
    mts_queue_close(sender);
}

}  // namespace
