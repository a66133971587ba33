/* SPDX-License-Identifier: Apache-2.0 */
// A subscriber VDC set up the way subscriber initialisation leaves it, a
// publisher of the stand-in's SDB library in the same VDC, and the small
// builders the message-path tests share.
#ifndef QORM_TESTS_MSG_FIXTURE_H
#define QORM_TESTS_MSG_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mts.h"
#include "qorm/qorm.h"
#include "support/payloads.h"
#include "support/testkit_helpers.h"

Bytes text_bytes(const std::string &s);  // without a terminator

// A prepared handle for receiving.
mts_msg_t fresh_handle();
// The payload of a held message.
Bytes payload_of(const mts_msg_t &msg);

class MsgTest : public testing::Test {
  protected:
    static constexpr uint16_t kVdc = 2;
    static constexpr uint32_t kPubSap = 300;
    static constexpr uint32_t kSubSap = 400;
    static constexpr uint32_t kQueryOpc = 77;

    void SetUp() override;
    void TearDown() override;

    // Subscriber state of `vdc` as initialisation leaves it; TOKEN mode
    // opens the VDC's tokens store.
    void make_subscriber(uint16_t vdc, uint32_t flags);

    // A filed record with these opcodes (query opcode 0: not read with tokens).
    qorm_sdb_info_t *file_record(const std::string &uri, std::vector<uint32_t> up_opc, uint32_t cr_del_opc = 0,
                                 uint32_t query_opc = kQueryOpc, uint16_t vdc = kVdc);

    // File a handler for an opcode, as opcode registration does.
    void file_handler(uint32_t opc, uint32_t msg_type, qorm_msg_handler_fn handler);
    void file_update_handler(uint32_t opc);     // the library's update handler
    void file_create_del_handler(uint32_t opc); // the library's create/delete handler

    // A message as if received from the publisher's node in kVdc.
    mts_msg_t make_msg(uint32_t opc, const Bytes &payload, uint8_t vdc_byte = kVdc - 1);

    // Queues: the publisher's, and the subscriber's with `opcodes` registered.
    void open_queues(const std::vector<uint32_t> &opcodes);
    // Publish an update of `uri` with `data` behind the area and receive it on the subscriber queue.
    mts_msg_t publish_and_receive(uint32_t opc, const std::string &uri, const Bytes &data = {});
    // Announce a create (after sdb_pub_create) or delete and receive it.
    mts_msg_t announce_and_receive(uint32_t opc, uint32_t action, const std::string &uri);

    // The publisher's current context of `uri`.
    static Bytes pub_context(const std::string &uri);
    // The record's in-memory context.
    static Bytes context_of(const qorm_sdb_info_t *record);
    // What the record's VDC store holds under its key; empty when nothing.
    static Bytes stored_token(const qorm_sdb_info_t *record);
    static bool has_stored_token(const qorm_sdb_info_t *record);

    uint32_t pub_q_ = 0;
    uint32_t sub_q_ = 0;
    qt::TempRoot root_;
};

#endif
