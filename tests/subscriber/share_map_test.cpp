// SPDX-License-Identifier: Apache-2.0
// The VDC share map the VDC manager keeps: read once per process at the
// first initialisation, and the VDCs it lists shared with this one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mts_service.h"
#include "platform/sdb.h"
#include "platform/testkit.h"
#include "subscriber/subscriber_fixture.h"
#include "support/testkit_helpers.h"

namespace sub {
namespace {

// Runs subscriber initialisation against a share map written to the VDC manager's SDB and checks
// which VDCs get copies of the filed record. A test usually writes a map through manager(), calls
// init(), then reads the outcome from the error history and looks alpha up under other VDC ids.
// The map is tried once per process, so the order of these calls matters: a map written after the
// first attempt is not picked up. Missing and malformed maps share nothing, yet initialisation
// still succeeds.
constexpr uint16_t kOwnVdc = 1;
constexpr uint32_t kManagerSap = 900;

class ShareMap : public SubscriberTest {
  protected:
    // Replaces the base SetUp instead of extending it, since the queue has to belong to kOwnVdc.
    // The same queue serves as the SDB queue and as the first entry of the queue array.
    void SetUp() override {
        pf_set_srv_type(3);
        pf_set_vdc(kOwnVdc);
        sdbq_ = mts_queue_open(kSap, kOwnVdc, 0);
        mts_q_[0] = sdbq_;
        file({{"alpha", 1001, 0, kQueryOpc, kOwnVdc}});
        qt::capture_debug();
    }
    void TearDown() override {
        sdb_vdcmgr_free(manager_);
        SubscriberTest::TearDown();
    }

    // Created on first use, so a test can initialise while no VDC manager SDB exists.
    sdb_vdcmgr_t *manager() {
        if (manager_ == nullptr) manager_ = sdb_vdcmgr_new(kManagerSap, kOwnVdc);
        EXPECT_NE(manager_, nullptr);
        return manager_;
    }

    uint32_t init(uint32_t uuid = kUuid) {
        qorm_sdb_sbcr_init_arg_t a = arg(QORM_SBCR_READ_LATEST);
        a.uuid = uuid;
        uint32_t rc = 0;
        qt::capture_stdout([&] { rc = qorm_sdb_subscriber_init(&a); });
        return rc;
    }

    // Counts logged sdb_open calls whose text starts with the map's URI; the comma in the prefix
    // keeps a longer URI from matching. Tests turn on recording with pf_record_calls(1) before the
    // calls they want counted.
    static size_t map_opens() {
        const std::string prefix = std::string("sdb_open(uri=") + SDB_VDCMGR_URI + ",";
        size_t n = 0;
        for (size_t i = 0; i < pf_call_log_count(); ++i)
            if (std::string(pf_call_log_at(i)).rfind(prefix, 0) == 0) ++n;
        return n;
    }

    static std::vector<std::string> errors(const std::string &needle) {
        return qt::hist_matching(QORM_EVENT_CODE(QORM_ERROR_EVENT), needle);
    }

    // A copy is a separate record filed under the name that alpha has in that VDC, so finding that
    // name is enough.
    bool has_copy_for(uint16_t vdc) { return record(full("alpha", vdc)) != nullptr; }

    sdb_vdcmgr_t *manager_ = nullptr;
};

TEST_F(ShareMap, ListedVdcsGetTheirOwnCopiesOfTheRecords) {
    const uint16_t ids[] = {2, 5};
    ASSERT_EQ(sdb_vdcmgr_set_share_map(manager(), 0x01020304, 7, ids, 2), 0u);

    EXPECT_EQ(init(), 0u);

    const auto lines = errors("): Num share vdc: 2 FCOE VDC: 7");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(qt::named_operation(lines[0]), "qorm_process_shared_intf_state") << lines[0];
    EXPECT_TRUE(has_copy_for(2));
    EXPECT_TRUE(has_copy_for(5));
    EXPECT_FALSE(has_copy_for(3));
}

// A map naming a VDC many times shares it once: its cost does not grow
// with the repeats.
TEST_F(ShareMap, RepeatedIdsInTheMapAreSharedOnce) {
    std::vector<uint16_t> ids;
    // 2000 rounds of {2, 5} make 4000 ids. The log line still reports all 4000, while each VDC is
    // initialised once.
    for (int i = 0; i < 2000; ++i) ids.insert(ids.end(), {2, 5});
    ASSERT_EQ(sdb_vdcmgr_set_share_map(manager(), 0, 7, ids.data(), static_cast<uint32_t>(ids.size())), 0u);

    EXPECT_EQ(init(), 0u);

    EXPECT_EQ(errors("): Num share vdc: 4000 FCOE VDC: 7").size(), 1u);
    for (uint16_t vdc : {2, 5}) {
        EXPECT_EQ(qt::hist_matching(QORM_EVENT_CODE(QORM_INFO_EVENT),
                                    "): Init SDB for VDC = " + std::to_string(vdc) + " rcode[")
                      .size(),
                  1u)
            << vdc;
        EXPECT_TRUE(has_copy_for(vdc)) << vdc;
    }
}

TEST_F(ShareMap, AnEmptyMapIsLoggedAndSharesNothing) {
    ASSERT_EQ(sdb_vdcmgr_set_share_map(manager(), 0, 3, nullptr, 0), 0u);
    EXPECT_EQ(init(), 0u);
    EXPECT_EQ(errors("): Num share vdc: 0 FCOE VDC: 3").size(), 1u);
    // Starts at 2 because VDC 1 is the service's own, where alpha is filed from the start.
    for (uint16_t vdc = 2; vdc <= 8; ++vdc) EXPECT_FALSE(has_copy_for(vdc)) << vdc;
}

TEST_F(ShareMap, MapIsTriedOncePerProcessEvenWhenItFailed) {
    pf_record_calls(1);
    EXPECT_EQ(init(), 0u);  // no VDC manager SDB yet
    EXPECT_EQ(errors("): No share map rcode[411a0000]").size(), 1u);

    // The map appears only after the failed attempt. The second init must not open it, so the
    // count of opens stays at 1 and VDC 2 gets no copy.
    const uint16_t ids[] = {2};
    ASSERT_EQ(sdb_vdcmgr_set_share_map(manager(), 0, 0, ids, 1), 0u);
    EXPECT_EQ(init(), 0u);
    EXPECT_EQ(map_opens(), 1u);
    EXPECT_FALSE(has_copy_for(2));
}

TEST_F(ShareMap, ServiceWithoutUuidDoesNotReadItAndAFirstOneWithUuidDoes) {
    const uint16_t ids[] = {2};
    ASSERT_EQ(sdb_vdcmgr_set_share_map(manager(), 0, 0, ids, 1), 0u);
    pf_record_calls(1);
    // An init with uuid 0 must not use up the single attempt: the count of opens stays 0 here, and
    // the next init, which has a uuid, still reads the map.
    EXPECT_EQ(init(0), 0u);
    EXPECT_EQ(map_opens(), 0u);
    EXPECT_EQ(init(), 0u);
    EXPECT_EQ(map_opens(), 1u);
    EXPECT_TRUE(has_copy_for(2));
}

TEST_F(ShareMap, MapAlreadyOpenInThisProcessIsStillRead) {
    const uint16_t ids[] = {4};
    ASSERT_EQ(sdb_vdcmgr_set_share_map(manager(), 0, 0, ids, 1), 0u);
    // Init now finds the SDB already open, which must not be taken for a missing map.
    ASSERT_EQ(sdb_open(SDB_VDCMGR_URI, SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    EXPECT_EQ(init(), 0u);
    EXPECT_TRUE(has_copy_for(4));
}

// Records another service wrote: they must hold what they claim.
struct MapCase {
    const char *what;
    std::vector<uint8_t> record;
};

// Builds a raw record with a big-endian count in bytes 522 to 525 and two-byte ids from byte 526
// on. The count is independent of the ids stored, so a record can claim more than it holds:
// map_record(2, 1) claims two ids and carries one.
std::vector<uint8_t> map_record(uint32_t count, size_t ids_present) {
    std::vector<uint8_t> r(SDB_VDCMGR_SHARE_MAP_HEAD + 2 * ids_present, 0);
    r[522] = static_cast<uint8_t>(count >> 24);
    r[523] = static_cast<uint8_t>(count >> 16);
    r[524] = static_cast<uint8_t>(count >> 8);
    r[525] = static_cast<uint8_t>(count);
    for (size_t i = 0; i < ids_present; ++i) r[527 + 2 * i] = 2;  // VDC 2, big-endian
    return r;
}

class MalformedShareMap : public ShareMap, public testing::WithParamInterface<MapCase> {};

TEST_P(MalformedShareMap, TakesTheNoShareMapPath) {
    const std::vector<uint8_t> &rec = GetParam().record;
    ASSERT_EQ(sdb_vdcmgr_set_raw(manager(), rec.data(), static_cast<uint32_t>(rec.size())), 0u);
    EXPECT_EQ(init(), 0u);
    // The message is the one a missing SDB gives; only the code differs. An id that is present, as
    // in CountAboveIds, must not be shared either.
    EXPECT_EQ(errors("): No share map rcode[41270009]").size(), 1u);
    EXPECT_TRUE(errors("Num share vdc").empty());
    EXPECT_FALSE(has_copy_for(2));
    EXPECT_TRUE(qorm_global_info[kOwnVdc].is_subscriber_init_done);
}

// The first two records are shorter than the fixed head. The others have a whole head but a count
// above the ids present; for 0xFFFFFFFF the size of the ids in bytes, twice the count, no longer
// fits in 32 bits.
INSTANTIATE_TEST_SUITE_P(Records, MalformedShareMap,
                         testing::Values(MapCase{"Short", std::vector<uint8_t>(100, 0)},
                                         MapCase{"HeadOnlyOneByteShort", std::vector<uint8_t>(525, 0)},
                                         MapCase{"CountWithoutIds", map_record(3, 0)},
                                         MapCase{"CountAboveIds", map_record(2, 1)},
                                         MapCase{"HugeCount", map_record(0xFFFFFFFFu, 1)}),
                         [](const testing::TestParamInfo<MapCase> &i) { return i.param.what; });

}  // namespace
}  // namespace sub
