/* SPDX-License-Identifier: Apache-2.0 */
// A TLV utility that, like some do, leaves a partly filled record behind
// when a conversion fails: armed by a test, every failing
// tlvu_table_convert_tlv_to_struct with TLVU_OPT_ALLOC hands back what
// `leftover` makes. Unarmed, the stand-in's utility answers alone.
#ifndef TESTS_MSG_TLVU_LEFTOVER_H
#define TESTS_MSG_TLVU_LEFTOVER_H

namespace qt {

using Leftover = void *(*)();
void leave_record_on_failed_decode(Leftover leftover);  // null: no longer

}  // namespace qt

#endif
