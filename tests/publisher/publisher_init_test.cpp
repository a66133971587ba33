// SPDX-License-Identifier: Apache-2.0
// Publisher initialisation: records filed, opcodes registered and SDBs
// opened according to the state of the VDC's subscriber.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/mts_service.h"
#include "platform/sdb.h"
#include "platform/testkit.h"
#include "qorm/qorm_msg_db.h"
#include "qorm/qorm_publisher.h"
#include "subscriber/subscriber_fixture.h"

namespace {

using sub::kCrDelOpc;
using sub::kQueryOpc;
using sub::kVdc;
using sub::SdbEntry;

// Put in `arg.rcode` before a call, so that an rcode of 0 written by the library differs from one
// it never wrote.
constexpr uint32_t kUntouched = 0x5555;

// The find's own result is ignored: `r` starts as nullptr, and that is what a caller gets if no
// record is stored in it.
const qorm_sdb_mts_msg_info_t *handler_record(uint32_t opcode) {
    qorm_sdb_mts_msg_info_t *r = nullptr;
    qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, opcode, &r);
    return r;
}

// A publisher's argument with the descriptors it points at.
struct Publication {
    // `descs` points into `uris` and `opcodes`, and `arg` into `descs`. A copied Publication would
    // still point at the vectors of the one it was copied from, so build each in place.
    std::vector<std::string> uris;
    std::vector<uint32_t> opcodes;
    std::vector<qorm_sdb_desc_t> descs;
    qorm_sdb_pblr_init_arg_t arg{};

    Publication(std::initializer_list<SdbEntry> sdbs, uint32_t flags = 0, uint32_t pblr_q = 0) {
        // Both vectors are filled before any address is taken, because a push_back that
        // reallocates would leave earlier descriptors pointing at freed storage.
        for (const SdbEntry &s : sdbs) {
            uris.push_back(s.uri);
            opcodes.push_back(s.up_opc);
        }
        descs.resize(uris.size());
        size_t i = 0;
        for (const SdbEntry &s : sdbs) {
            qorm_sdb_desc_t &d = descs[i];
            d.uri = uris[i].data();
            // An `up_opc` of 0 makes a descriptor without update opcodes, the way a test asks for
            // a record that can't be built.
            d.num_up_opc = s.up_opc != 0 ? 1 : 0;
            d.up_opc = &opcodes[i];
            d.cr_del_opc = kCrDelOpc;
            d.flags = s.flags;
            d.vdc_id = s.vdc;
            d.query_opc = s.query_opc;
            ++i;
        }
        arg.num_db = static_cast<uint32_t>(descs.size());
        arg.flags = flags;
        arg.pblr_q = pblr_q;
        arg.rcode = kUntouched;
        arg.sdb_desc = descs.data();
    }
    // Returns the library's result; the rcode of the opens is read separately from `arg.rcode`.
    // What the call prints is kept out of the test's output.
    uint32_t run() {
        uint32_t rc = 0;
        qt::capture_stdout([&] { rc = qorm_sdb_publisher_lib_init(&arg); });
        return rc;
    }
};

class PublisherInit : public sub::SubscriberTest {
  protected:
    void subscribe_latest() {
        qorm_sdb_sbcr_init_arg_t a = arg(QORM_SBCR_READ_LATEST);
        ASSERT_EQ(qorm_sdb_subscriber_init(&a), 0u);
    }
    // False both for a record that isn't open and for no record at all, so a test that needs the
    // record filed checks record() as well.
    bool opened(const std::string &partial) {
        const qorm_sdb_info_t *r = record(full(partial));
        return r != nullptr && (r->db_flags & QORM_SDB_FLAG_OPENED) != 0;
    }
    static std::vector<std::string> errors(const std::string &needle) {
        return qt::hist_matching(QORM_EVENT_CODE(QORM_ERROR_EVENT), needle);
    }
};

// The SDB is live from the start, so the missing open comes from the missing subscriber and not
// from a failing sdb_open. The subscriber's init then opens the record and files the handler for
// 1001, without a second publisher call.
TEST_F(PublisherInit, BeforeTheSubscriberRecordsAreFiledAndOpenedByItsInitLater) {
    make_live(full("alpha"));
    Publication p({{"alpha", 1001}});
    EXPECT_EQ(p.run(), 0u);
    const qorm_sdb_info_t *r = record(full("alpha"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->vdc_id, kVdc);
    EXPECT_FALSE(opened("alpha"));
    EXPECT_EQ(pf_calls("sdb_open"), 0u);
    EXPECT_EQ(handler_record(kCrDelOpc), nullptr);
    EXPECT_EQ(p.arg.rcode, kUntouched);

    subscribe_latest();
    EXPECT_TRUE(opened("alpha"));
    EXPECT_NE(handler_record(1001), nullptr);
}

// `with_queue` says whether the queue is passed in the argument; `registered` is the outcome
// expected from it and `flags` together.
struct RegOpcCase {
    const char *name;
    uint32_t flags;
    bool with_queue;
    bool registered;
};

class PublisherOwnQueue : public PublisherInit, public testing::WithParamInterface<RegOpcCase> {};

// The queue is opened in each case, even when it isn't passed, so the check can show that nothing
// was set on it. Recording starts after the open, just before the call under test.
TEST_P(PublisherOwnQueue, OpcodesGoOnThePublishersQueueOnlyWhenAskedAndGiven) {
    const RegOpcCase &c = GetParam();
    const uint32_t pblr_q = mts_queue_open(sub::kPeerSap, kVdc, 0);
    pf_record_calls(1);
    Publication p({{"alpha", 1001}}, c.flags, c.with_queue ? pblr_q : 0);
    EXPECT_EQ(p.run(), 0u);

    // No subscriber in the VDC: its all-zero record gives options 0 and no answer opcode.
    const std::vector<int> expected = c.registered ? std::vector<int>{0} : std::vector<int>{};
    EXPECT_EQ(options_set(pblr_q, kCrDelOpc), expected);
    EXPECT_EQ(options_set(pblr_q, 1001), expected);
    EXPECT_EQ(handler_record(kCrDelOpc) != nullptr, c.registered);
    EXPECT_EQ(handler_record(kQueryOpc), nullptr);
    EXPECT_FALSE(opened("alpha"));
}

INSTANTIATE_TEST_SUITE_P(Flags, PublisherOwnQueue,
                         testing::Values(RegOpcCase{"AskedWithQueue", QORM_PBLR_REG_OPC, true, true},
                                         RegOpcCase{"AskedWithoutQueue", QORM_PBLR_REG_OPC, false, false},
                                         RegOpcCase{"QueueNotAsked", 0, true, false}),
                         [](const testing::TestParamInfo<RegOpcCase> &i) { return i.param.name; });

// Flag and queue are both given, as in the AskedWithQueue case, but with a subscriber present the
// opcode goes on the subscriber's `sdbq_` with options 0x11 and the publisher's queue gets
// nothing.
TEST_F(PublisherInit, AfterTheSubscriberRecordsAreRegisteredOnItsQueuesAndOpened) {
    subscribe_latest();
    make_live(full("alpha"));
    const uint32_t pblr_q = mts_queue_open(sub::kPeerSap, kVdc, 0);
    pf_record_calls(1);
    Publication p({{"alpha", 1001}}, QORM_PBLR_REG_OPC, pblr_q);
    EXPECT_EQ(p.run(), 0u);
    EXPECT_TRUE(opened("alpha"));
    EXPECT_EQ(p.arg.rcode, 0u);
    EXPECT_EQ(options_set(sdbq_, kCrDelOpc), std::vector<int>{0x11});
    EXPECT_TRUE(options_set(pblr_q, kCrDelOpc).empty());
}

// "gamma" is live and new, so its missing record shows that the second call ended at "alpha". The
// call still returns 0; the logged error is what tells of the stop.
TEST_F(PublisherInit, PublishingAgainAfterTheSubscriberStopsAtTheFirstOpenSdb) {
    subscribe_latest();
    for (const char *u : {"alpha", "beta", "gamma"}) make_live(full(u));
    Publication first({{"alpha", 1001}, {"beta", 1002}});
    ASSERT_EQ(first.run(), 0u);
    Publication again({{"alpha", 1001}, {"gamma", 1003}});
    EXPECT_EQ(again.run(), 0u);
    EXPECT_EQ(errors("): db[" + full("alpha") + "] already present").size(), 1u);
    EXPECT_EQ(record(full("gamma")), nullptr);
}

// Each run sets the opcode's options once, so two runs record {0, 0}. The "already present" error
// doesn't appear here because the SDB was filed but not opened.
TEST_F(PublisherInit, PublishingAgainBeforeTheSubscriberRegistersAgainWithoutComplaint) {
    const uint32_t pblr_q = mts_queue_open(sub::kPeerSap, kVdc, 0);
    pf_record_calls(1);
    for (int i = 0; i < 2; ++i) {
        Publication p({{"alpha", 1001}}, QORM_PBLR_REG_OPC, pblr_q);
        EXPECT_EQ(p.run(), 0u);
    }
    EXPECT_EQ(options_set(pblr_q, kCrDelOpc), (std::vector<int>{0, 0}));
    EXPECT_TRUE(errors("already present").empty());
    EXPECT_FALSE(opened("alpha"));
}

// `rcode` is the value expected in `arg.rcode`, not the function's result, which is 0 in each of
// these cases.
struct RcodeCase {
    const char *name;
    std::vector<bool> live;  // per descriptor: the SDB exists, so its open works
    uint32_t rcode;
};

class PublisherRcode : public PublisherInit, public testing::WithParamInterface<RcodeCase> {};

// Each open overwrites the rcode of the one before. With {false, true}, "alpha" leaves
// SDB_ERR_NOT_EXIST and "beta" then replaces it with 0, so an rcode of 0 doesn't mean that all
// opens worked.
TEST_P(PublisherRcode, RcodeHoldsTheLastOpenAndTheResultStaysZero) {
    const RcodeCase &c = GetParam();
    subscribe_latest();
    const char *names[] = {"alpha", "beta"};
    for (size_t i = 0; i < c.live.size(); ++i)
        if (c.live[i]) make_live(full(names[i]));
    // `names` has two entries and this choice builds one or two descriptors, so a case with a
    // longer `live` needs both extended.
    Publication p = c.live.size() == 1 ? Publication({{"alpha", 1001}})
                                       : Publication({{"alpha", 1001}, {"beta", 1002}});
    EXPECT_EQ(p.run(), 0u);
    EXPECT_EQ(p.arg.rcode, c.rcode);
}

INSTANTIATE_TEST_SUITE_P(Opens, PublisherRcode,
                         testing::Values(RcodeCase{"OneFails", {false}, SDB_ERR_NOT_EXIST},
                                         RcodeCase{"FirstFailsSecondOpens", {false, true}, 0},
                                         RcodeCase{"SecondFails", {true, false}, SDB_ERR_NOT_EXIST},
                                         RcodeCase{"AllOpen", {true, true}, 0}),
                         [](const testing::TestParamInfo<RcodeCase> &i) { return i.param.name; });

// A `desc_vdc` of 0 stands for the current VDC; another value takes precedence over it.
struct GgsdbCase {
    const char *name;
    uint16_t current_vdc;
    uint16_t desc_vdc;
    bool filed;
};

class PublisherGgsdb : public PublisherInit, public testing::WithParamInterface<GgsdbCase> {};

// The VDC that counts is the descriptor's if set, else the current one. Current 2 with descriptor
// 1 gives 1 and is filed; current 2 with descriptor 0 gives 2 and is skipped with a debug line.
// The newline in the needle keeps VDC 2 from matching 20.
TEST_P(PublisherGgsdb, KeptOnlyInTheDefaultVdc) {
    const GgsdbCase &c = GetParam();
    pf_set_vdc(c.current_vdc);
    qt::capture_debug();
    Publication p({{"gg", 1001, QORM_SDB_FLAG_GGSDB, kQueryOpc, c.desc_vdc}});
    EXPECT_EQ(p.run(), 0u);
    const uint16_t vdc = c.desc_vdc != 0 ? c.desc_vdc : c.current_vdc;
    EXPECT_EQ(record(full("gg", vdc)) != nullptr, c.filed);
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "Skip GGSDB(gg) for VDC =" + std::to_string(vdc) + "\n").size(),
              c.filed ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Vdcs, PublisherGgsdb,
                         testing::Values(GgsdbCase{"CurrentDefault", 1, 0, true},
                                         GgsdbCase{"ExplicitDefault", 2, 1, true},
                                         GgsdbCase{"CurrentOther", 2, 0, false},
                                         GgsdbCase{"ExplicitOther", 1, 3, false}),
                         [](const testing::TestParamInfo<GgsdbCase> &i) { return i.param.name; });

// The summary shows the argument before any filtering: "gg" is listed with its VDC 3, though a
// GGSDB outside VDC 1 isn't filed, and the extra flag 0x40 is printed along with the 0x1 of
// QORM_PBLR_REG_OPC.
TEST_F(PublisherInit, SummaryLineListsEveryDescriptorAsGiven) {
    Publication p({{"alpha", 1001, 0, kQueryOpc, 0}, {"gg", 1002, QORM_SDB_FLAG_GGSDB, kQueryOpc, 3}},
                  QORM_PBLR_REG_OPC | 0x40);
    EXPECT_EQ(p.run(), 0u);
    const auto infos = qt::hist_matching(QORM_EVENT_CODE(QORM_INFO_EVENT), "qorm_sdb_publisher_lib_internal_init(");
    ASSERT_EQ(infos.size(), 1u);
    const std::string &text = infos[0];
    // Compared from "): " on, so the text in front of it doesn't matter.
    EXPECT_EQ(text.substr(text.find("): ")), "): 2 0x41\n\t[alpha 0x0 0]\n\t[gg 0x4 3]");
    EXPECT_NE(record(full("alpha")), nullptr);  // vdc_id 0: the current VDC
}

// The entries alone need 10 * 15 + 90 * 16 + 100 * 17 = 3290 characters, well over the 1023 kept.
// The record of the last descriptor shows that the cut shortens the text and not the work.
TEST_F(PublisherInit, LongSummaryIsCutToTheBuffer) {
    std::vector<std::string> uris;
    std::vector<qorm_sdb_desc_t> descs(200);
    uint32_t opc = 1001;
    for (size_t i = 0; i < descs.size(); ++i) uris.push_back("sdb_" + std::to_string(i));
    // A loop of its own, since a growing `uris` may move its strings and with them the characters
    // `uri` points at.
    for (size_t i = 0; i < descs.size(); ++i) {
        descs[i].uri = uris[i].data();
        descs[i].num_up_opc = 1;
        descs[i].up_opc = &opc;
        descs[i].vdc_id = kVdc;
    }
    qorm_sdb_pblr_init_arg_t a{static_cast<uint32_t>(descs.size()), 0, 0, 0, descs.data()};
    EXPECT_EQ(qorm_sdb_publisher_lib_init(&a), 0u);
    const auto infos = qt::hist_matching(QORM_EVENT_CODE(QORM_INFO_EVENT), "): 200 0x0\n\t[sdb_0 0x0 2]");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].size(), 1023u);
    EXPECT_NE(record(full("sdb_199")), nullptr);
}

// The descriptor without a URI is the second one, so the missing "alpha" record shows that the
// whole list is checked before the first is filed. The empty history means that a refused call
// doesn't even log its summary.
TEST_F(PublisherInit, MissingArgumentsAreRefusedBeforeAnythingIsFiled) {
    Publication no_uri({{"alpha", 1001}, {"beta", 1002}});
    no_uri.descs[1].uri = nullptr;
    Publication no_descs({{"alpha", 1001}});
    no_descs.arg.sdb_desc = nullptr;
    Publication none({{"alpha", 1001}});
    none.arg.num_db = 0;
    for (Publication *p : {&no_uri, &no_descs, &none}) EXPECT_EQ(p->run(), 15u);
    uint32_t rc = 0;
    // Called directly because run() passes the address of its own `arg`, which is never null.
    qt::capture_stdout([&] { rc = qorm_sdb_publisher_lib_init(nullptr); });
    EXPECT_EQ(rc, 15u);
    EXPECT_EQ(record(full("alpha")), nullptr);
    EXPECT_EQ(pf_hist_count(), 0u);
}

// Unlike a missing URI, this is found when the descriptor's turn comes: "alpha" before it stays
// filed, "gamma" after it is never reached, and the result is 1 instead of 15.
TEST_F(PublisherInit, RecordThatCannotBeBuiltEndsTheCall) {
    Publication p({{"alpha", 1001}, {"broken", 0}, {"gamma", 1003}});  // "broken" has no update opcode
    EXPECT_EQ(p.run(), 1u);
    EXPECT_NE(record(full("alpha")), nullptr);
    EXPECT_EQ(record(full("broken")), nullptr);
    EXPECT_EQ(record(full("gamma")), nullptr);
}

}  // namespace
