// SPDX-License-Identifier: Apache-2.0
#include "msg/msg_fixture.h"

#include <cstdlib>
#include <cstring>

#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/pss.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "qorm_sdb/internal_calls.h"

// Builds the state and messages that the message-path tests start from: a subscriber VDC, filed
// SDB records and opcode handlers, and a publisher and subscriber queue pair. Messages either are
// made directly with make_msg or travel through the queues, which open_queues must have opened
// first. The remaining helpers copy out payloads, contexts and stored tokens as plain bytes, so
// that tests can compare them after the source has changed or gone.
Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

mts_msg_t fresh_handle() {
    mts_msg_t msg{};
    msg.magic = MTS_MSG_MAGIC;
    return msg;
}

// Copies the payload, so the result outlives the message. A message without a payload gives an
// empty vector.
Bytes payload_of(const mts_msg_t &msg) {
    const auto *p = static_cast<const uint8_t *>(mts_payload_get(&msg));
    return p != nullptr ? Bytes(p, p + mts_payload_size(&msg)) : Bytes();
}

void MsgTest::SetUp() {
    pf_set_srv_type(3);  // names of other VDCs' SDBs: volatile:/dev/shm/<vdc>/<uri>
    pf_set_vdc(kVdc);
}

// Zero means the queue was never opened, as in tests that do not call open_queues.
void MsgTest::TearDown() {
    if (pub_q_ != 0) mts_queue_close(pub_q_);
    if (sub_q_ != 0) mts_queue_close(sub_q_);
}

// Writes straight into the VDC's entry, so `vdc` must be a valid index of qorm_global_info. A
// failed ASSERT leaves only this function; the calling test carries on.
void MsgTest::make_subscriber(uint16_t vdc, uint32_t flags) {
    qorm_vdc_info_t &info = qorm_global_info[vdc];
    info.flags = flags;
    info.uuid = fu_global.uuid;
    info.is_subscriber_init_done = 1;
    ASSERT_EQ(create_pss2save_sdb_token(vdc, 0), 0u);
    if ((flags & QORM_SBCR_READ_TOKENS) != 0) {
        ASSERT_NE(info.tokens_pss, 0u);
    }
}

// The descriptor points into `uri` and into this function's own copy of up_opc, both of which last
// only until the return. A failed constructor is reported, and the caller may then get a null
// record.
qorm_sdb_info_t *MsgTest::file_record(const std::string &uri, std::vector<uint32_t> up_opc, uint32_t cr_del_opc,
                                      uint32_t query_opc, uint16_t vdc) {
    qorm_sdb_desc_t desc{};
    desc.uri = const_cast<char *>(uri.c_str());
    desc.num_up_opc = static_cast<uint32_t>(up_opc.size());
    desc.up_opc = up_opc.data();
    desc.cr_del_opc = cr_del_opc;
    desc.vdc_id = vdc;
    desc.query_opc = query_opc;
    qorm_sdb_info_t *record = nullptr;
    EXPECT_EQ(qorm_sdb_info_constructor(&desc, &record), 0u);
    return record;
}

void MsgTest::file_handler(uint32_t opc, uint32_t msg_type, qorm_msg_handler_fn handler) {
    qorm_sdb_mts_msg_info_t *info = qorm_sdb_mts_msg_info_new();
    ASSERT_NE(info, nullptr);
    info->msg_type = msg_type;
    info->mts_opc = opc;
    info->handler = handler;
    // Once inserted, the entry stays in the database and is not freed here; a test that replaces
    // it must remove and destroy it first.
    ASSERT_EQ(qorm_sdb_mts_msg_db_insert(qorm_msg_info_db, opc, info), 0u);
}

void MsgTest::file_update_handler(uint32_t opc) {
    file_handler(opc, QORM_MSG_TYPE_UPDATE, qorm_sdb_sharedb_update_msg_handler);
}

void MsgTest::file_create_del_handler(uint32_t opc) {
    file_handler(opc, QORM_MSG_TYPE_CREATE_DEL, qorm_sdb_sharedb_create_del_msg_handler);
}

// The sender is kVdc's node even when vdc_byte names another VDC, so the two can be varied apart.
// The caller frees the message.
mts_msg_t MsgTest::make_msg(uint32_t opc, const Bytes &payload, uint8_t vdc_byte) {
    mts_msg_t msg = fresh_handle();
    EXPECT_EQ(pf_msg_make(&msg, opc, payload.empty() ? nullptr : payload.data(),
                          static_cast<uint32_t>(payload.size()), mts_node_for_vdc(kVdc, 0), kPubSap, vdc_byte),
              0u);
    return msg;
}

void MsgTest::open_queues(const std::vector<uint32_t> &opcodes) {
    pub_q_ = mts_queue_open(kPubSap, kVdc, 0);
    sub_q_ = mts_queue_open(kSubSap, kVdc, 0);
    ASSERT_NE(pub_q_, 0u);
    ASSERT_NE(sub_q_, 0u);
    // Registration has to come before publishing: the receive helpers expect exactly one receiver,
    // and this queue is the one.
    for (uint32_t opc : opcodes) {
        ASSERT_EQ(mts_options_set(sub_q_, opc, MTS_OPT_REGISTERED | MTS_OPT_PERSISTENT), 0);
    }
}

mts_msg_t MsgTest::publish_and_receive(uint32_t opc, const std::string &uri, const Bytes &data) {
    int32_t receivers = 0;
    EXPECT_EQ(sdb_pub_publish(pub_q_, opc, uri.c_str(), data.empty() ? nullptr : data.data(),
                              static_cast<uint32_t>(data.size()), &receivers),
              0u);
    EXPECT_EQ(receivers, 1);
    mts_msg_t msg = fresh_handle();
    EXPECT_EQ(fu_mts_recv(sub_q_, &msg, nullptr), 0u);
    return msg;
}

// The create/delete record travels as the TLV payload, while the uri is also passed separately to
// the publisher.
mts_msg_t MsgTest::announce_and_receive(uint32_t opc, uint32_t action, const std::string &uri) {
    const Bytes tlv = create_del_tlv(action, uri);
    int32_t receivers = 0;
    EXPECT_EQ(sdb_pub_announce(pub_q_, opc, uri.c_str(), tlv.data(), static_cast<uint32_t>(tlv.size()), &receivers),
              0u);
    EXPECT_EQ(receivers, 1);
    mts_msg_t msg = fresh_handle();
    EXPECT_EQ(fu_mts_recv(sub_q_, &msg, nullptr), 0u);
    return msg;
}

Bytes MsgTest::pub_context(const std::string &uri) {
    // The buffer starts at the full token length and is cut down to the length reported.
    Bytes token(SDB_TOKEN_LEN);
    uint32_t len = 0;
    EXPECT_EQ(sdb_pub_context(uri.c_str(), token.data(), static_cast<uint32_t>(token.size()), &len), 0u);
    token.resize(len);
    return token;
}

Bytes MsgTest::context_of(const qorm_sdb_info_t *record) {
    return record->context != nullptr ? Bytes(record->context, record->context + record->context_len) : Bytes();
}

namespace {
// Gives null for a VDC without a store, for a failed fetch and for a missing value alike. The key
// borrows the record's own key bytes.
const pss2_datum_t *fetch_token(const qorm_sdb_info_t *record) {
    const uint32_t store = qorm_global_info[record->vdc_id].tokens_pss;
    if (store == 0) return nullptr;
    const pss2_datum_t key{record->pss_key, record->pss_key_size};
    uint32_t error = 0;
    const pss2_datum_t *value = pss2_fetch(store, &key, &error);
    return error == 0 ? value : nullptr;
}
}  // namespace

Bytes MsgTest::stored_token(const qorm_sdb_info_t *record) {
    const pss2_datum_t *value = fetch_token(record);
    if (value == nullptr) return {};
    const auto *p = static_cast<const uint8_t *>(value->data);
    return Bytes(p, p + value->length);
}

// Tells a missing token from one of zero length, both of which stored_token returns as empty.
bool MsgTest::has_stored_token(const qorm_sdb_info_t *record) { return fetch_token(record) != nullptr; }
