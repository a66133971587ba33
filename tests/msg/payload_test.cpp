// SPDX-License-Identifier: Apache-2.0
// qorm_sdb_msg_payload_get: where the service's data begins behind the
// context area and the optional update header, and payloads whose bytes
// would lead a reader outside them.
#include <gtest/gtest.h>

#include <string>

#include "msg/msg_fixture.h"
#include "platform/testkit.h"
#include "support/testkit_helpers.h"

namespace {

// Builds payloads from encoded pieces, hands each to the accessor through one helper and compares
// the returned pointer, as an offset from the payload's start, with a computed position or -1.
// Where data is found, the tests also check the global qorm_sdb_context_length_returned, which
// then holds the context area's length. The rejection table wants an assert line on standard
// output along with each null, and the last test wants the global left as the previous call set
// it.
const Bytes kToken(SDB_TOKEN_LEN, 0x5C);

class Payload : public MsgTest {
  protected:
    // The offset of the returned pointer in the payload, or -1 for null.
    long data_offset(const Bytes &payload, std::string *printed = nullptr) {
        mts_msg_t msg = make_msg(600, payload);
        const auto *start = static_cast<const uint8_t *>(mts_payload_get(&msg));
        const uint8_t *data = nullptr;
        // Assert lines go to standard output, hence the capture; the result leaves the lambda by
        // reference and starts as null.
        const std::string out = qt::capture_stdout([&] { data = qorm_sdb_msg_payload_get(&msg); });
        if (printed != nullptr) *printed = out;
        pf_msg_free(&msg);
        return data != nullptr ? static_cast<long>(data - start) : -1;
    }
};

struct LayoutCase {
    const char *name;
    Bytes payload;
    long expected;  // -1: null
};

TEST_F(Payload, DataBeginsBehindTheContextAreaOrAtFsmOffset) {
    const Bytes ctx = area({{"volatile:/dev/shm/2/routes", kToken}});
    const long ctx_len = static_cast<long>(ctx.size());
    // fsm_offset counts from the start of the payload, so the header's own size must be known
    // before the offset can be written. Measuring a header built with 0 works only while the
    // encoded size does not depend on the value.
    const uint32_t header_size = static_cast<uint32_t>(update_header(0).size());
    const Bytes header = update_header(static_cast<uint32_t>(ctx.size()) + header_size + 12);
    const Bytes data = text_bytes("service data");

    // In the first row the 0xFF bytes behind the clear flag must not be taken for a header, and
    // the flag's four bytes are part of the data returned. The last row gives a pointer to the
    // payload's end, not null.
    const LayoutCase cases[] = {
        {"bit clear: data right behind the area", ctx + Bytes{0x00, 0xFF, 0xFF, 0xFF} + data, ctx_len},
        {"only the area", ctx, ctx_len},
        {"header: data at fsm_offset", ctx + header + Bytes(12, 0xEE) + data, ctx_len + header_size + 12},
        {"fsm_offset exactly the payload size", ctx + update_header(static_cast<uint32_t>(ctx.size()) + header_size),
         ctx_len + header_size},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(data_offset(c.payload), c.expected);
        EXPECT_EQ(qorm_sdb_context_length_returned, ctx.size());
    }
}

TEST_F(Payload, EmptyContextAreaLeavesTheDataAtItsEnd) {
    const Bytes ctx = area({});
    // 0x02 leaves the lowest bit clear, so the three-byte tail is plain data; a tail of the same
    // length starting with 0x01 gives null in the next test.
    EXPECT_EQ(data_offset(ctx + Bytes{0x02, 9, 9}), static_cast<long>(ctx.size()));
    EXPECT_EQ(qorm_sdb_context_length_returned, ctx.size());
}

TEST_F(Payload, BytesPointingOutsideThePayloadGiveNull) {
    const Bytes ctx = area({{"volatile:/dev/shm/2/routes", kToken}});
    Bytes area_too_long = ctx;
    area_too_long[7] += 10;  // stated area length beyond the payload
    const uint32_t ctx_len = static_cast<uint32_t>(ctx.size());
    const uint32_t header_size = static_cast<uint32_t>(update_header(0).size());
    const Bytes data = text_bytes("service data");
    Bytes garbled_header = update_header(ctx_len + header_size);
    garbled_header[4 + 3] = 0x7;  // header record type word no longer 0
    Bytes cut_header = update_header(ctx_len + 8);
    cut_header.resize(cut_header.size() - 6);  // its last field runs past the payload

    const LayoutCase cases[] = {
        {"flag bit set, fewer than 4 bytes left", ctx + Bytes{0x01, 0x00, 0x00}, -1},
        {"fsm_offset beyond the payload", ctx + update_header(100000), -1},
        {"context length beyond the payload", area_too_long + Bytes(4, 0), -1},
        {"no context area", text_bytes("just data"), -1},
        {"header the decoder cannot read", ctx + garbled_header + data, -1},
        {"header cut short", ctx + cut_header, -1},
        {"fsm_offset 0: the context area", ctx + update_header(0) + data, -1},
        {"fsm_offset at the flag field", ctx + update_header(ctx_len) + data, -1},
        {"fsm_offset inside the header", ctx + update_header(ctx_len + header_size - 1) + data, -1},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        qorm_sdb_context_length_returned = 0xDEAD;
        std::string printed;
        EXPECT_EQ(data_offset(c.payload, &printed), c.expected);
        EXPECT_NE(printed.find("Func name: qorm_sdb_msg_payload_get Assert line: "), std::string::npos);
        EXPECT_EQ(qorm_sdb_context_length_returned, 0xDEADu) << "the length is set only when the data is found";
    }
}

// The header's line reads rcode[0] whatever the decoder answered, with the
// opcode, the context length and the offset the header gave (0 when it
// did not decode).
TEST_F(Payload, TheHeaderLinePrintsRcodeZero) {
    const Bytes ctx = area({{"volatile:/dev/shm/2/routes", kToken}});
    const uint32_t ctx_len = static_cast<uint32_t>(ctx.size());
    const uint32_t header_size = static_cast<uint32_t>(update_header(0).size());
    Bytes garbled = update_header(ctx_len + header_size);
    garbled[4 + 3] = 0x7;
    struct Case {
        const char *name;
        Bytes payload;
        uint32_t fsm_offset;
    };
    const Case cases[] = {
        {"a header that decodes", ctx + update_header(ctx_len + header_size) + text_bytes("data"), ctx_len + header_size},
        {"a header the decoder refuses", ctx + garbled + text_bytes("data"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qt::capture_debug();
        data_offset(c.payload);
        const std::string line = "): rcode[0] mts_opc[600][" + std::string(mts_opc_name_get(600)) + "] ctx_len[" +
                                 std::to_string(ctx_len) + "] fsm_offset[" + std::to_string(c.fsm_offset) + "]\n";
        const auto lines = qt::dbg_matching(QORM_DBG_DEBUG, line);
        ASSERT_EQ(lines.size(), 1u) << line;
        EXPECT_EQ(qt::named_operation(lines[0]), "qorm_sdb_msg_payload_get") << lines[0];
    }
}

TEST_F(Payload, MessageWithoutPayloadKeepsTheLastContextLength) {
    EXPECT_EQ(data_offset(area({}) + Bytes{0}), static_cast<long>(SDB_AREA_HEADER));
    std::string printed;
    EXPECT_EQ(data_offset({}, &printed), -1);
    EXPECT_NE(printed.find("Func name: qorm_sdb_msg_payload_get Assert line: "), std::string::npos);
    EXPECT_EQ(qorm_sdb_context_length_returned, SDB_AREA_HEADER);
    // The one call belongs to the first message; without a payload the accessor returns before
    // asking the SDB library.
    EXPECT_EQ(pf_calls("sdb_get_context"), 1u);
}

}  // namespace
