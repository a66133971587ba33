// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpora of the fuzz targets, each seed a valid encoding
// in the input layout its target documents:
//   qorm_seed_corpora <fuzz/corpus directory>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sdb.h"
#include "platform/sdb_publisher.h"
#include "qorm/qorm.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds well-formed inputs for the fuzz targets and writes each to a file of its own. Small
// builders return the bytes of one message part, some through the library's encoders and some laid
// out by hand; main joins the parts behind the selector bytes of a target's layout and hands the
// result to seed. g_dir must be set before the first seed. A failing encoder or a file that can't
// be opened aborts the run.
const std::string kAlpha = "volatile:/dev/shm/2/alpha";
const std::string kBeta = "volatile:/dev/shm/2/beta";
const std::string kEpsilon = "volatile:/dev/shm/2/epsilon";

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes token(uint8_t seq) {
    // Round brackets give SDB_TOKEN_LEN zero bytes; braces would give a two-byte vector. The
    // indexes below need a length of at least 16.
    Bytes t(SDB_TOKEN_LEN, 0);
    t[7] = 1;     // instance 1
    t[15] = seq;  // sequence
    return t;
}

Bytes area(const std::vector<std::pair<std::string, Bytes>> &entries) {
    std::vector<sdb_area_item_t> items;
    // Each item points into entries, not into a copy, so the loop must bind by reference and
    // entries must outlive both build calls.
    for (const auto &[uri, tok] : entries) items.push_back({uri.c_str(), tok.data(), static_cast<uint32_t>(tok.size())});
    uint32_t len = 0;
    sdb_area_build(items.data(), static_cast<uint32_t>(items.size()), nullptr, 0, &len);
    Bytes out(len);
    if (sdb_area_build(items.data(), static_cast<uint32_t>(items.size()), out.data(), len, &len) != 0) abort();
    return out;
}

// The seeds use action 1 for create and 2 for delete. The encoder allocates the buffer, so it is
// copied out and freed here.
Bytes create_del(uint32_t action, const std::string &uri) {
    fu_sdb_create_del_msg_t rec{action, const_cast<char *>(uri.c_str())};
    void *tlv = nullptr;
    uint32_t len = 0;
    if (fu_sdb_create_del_msg_to_tlv(&rec, &tlv, 0, &len, nullptr, TLVU_OPT_ALLOC) != 0) abort();
    Bytes out(static_cast<uint8_t *>(tlv), static_cast<uint8_t *>(tlv) + len);
    free(tlv);
    return out;
}

Bytes update_header(uint32_t fsm_offset) {
    fu_sdb_update_msg_hdr_t h{0, fsm_offset, 0};
    void *tlv = nullptr;
    uint32_t len = 0;
    if (fu_sdb_update_msg_hdr_to_tlv(&h, &tlv, 0, &len, nullptr, TLVU_OPT_ALLOC) != 0) abort();
    // Four bytes of flag, 1 in little-endian, go before the TLV; the tlv_decoders seed in main
    // strips exactly these four.
    Bytes out = {0x01, 0, 0, 0};
    out.insert(out.end(), static_cast<uint8_t *>(tlv), static_cast<uint8_t *>(tlv) + len);
    free(tlv);
    return out;
}

Bytes share(uint32_t oper, const std::vector<uint16_t> &ids) {
    // Two 32-bit words, then 16-bit ids, in host byte order: share(1, {3}) gives 10 bytes, 01 00
    // 00 00 01 00 00 00 03 00 on a little-endian machine.
    Bytes p(8 + 2 * ids.size());
    const auto n = static_cast<uint32_t>(ids.size());
    memcpy(p.data(), &oper, 4);
    memcpy(p.data() + 4, &n, 4);
    if (!ids.empty()) memcpy(p.data() + 8, ids.data(), 2 * ids.size());
    return p;
}

Bytes query(const std::string &uri) {
    // Four bytes of id and a 256-byte name field. A name must stay within 255 bytes to keep a
    // closing zero; the 25 characters of kAlpha fill bytes 4 to 28.
    Bytes p(260, 0);
    const uint32_t uuid = 0x99;
    memcpy(p.data(), &uuid, 4);
    memcpy(p.data() + 4, uri.data(), uri.size());
    return p;
}

Bytes share_map(std::vector<uint16_t> ids) {
    Bytes rec(526 + 2 * ids.size(), 0);
    rec[521] = 7;  // FCoE VDC
    // Only one byte of the count is written, so a record can announce at most 255 ids.
    rec[525] = static_cast<uint8_t>(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        // Ids are big-endian here, unlike in share: {1, 3} gives 530 bytes ending in 00 01 00 03.
        rec[526 + 2 * i] = static_cast<uint8_t>(ids[i] >> 8);
        rec[527 + 2 * i] = static_cast<uint8_t>(ids[i]);
    }
    return rec;
}

std::string g_dir;

void seed(const std::string &target, const std::string &name, const Bytes &bytes) {
    const std::string dir = g_dir + "/" + target;
    // Makes one level only, so the corpus directory must exist already. The result is dropped
    // because a target's later seeds find the directory there; a real failure shows at fopen.
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("usage: qorm_seed_corpora <fuzz/corpus directory>\nWrites every target's seed inputs there.\n");
        return 0;
    }
    // An option is never taken for the directory to write into.
    if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
        fprintf(stderr, "qorm_seed_corpora: %s (--help for usage)\n",
                argc != 2 ? "wants one corpus directory" : "not a directory name");
        return 2;
    }
    g_dir = argv[1];
    const Bytes alpha_area = area({{kAlpha, token(2)}});
    const Bytes data = {'d', 'a', 't', 'a'};
    // Offset of the first byte after the header, counted from the start of the area.
    // update_header(0) is built only for its length, which works as long as the encoded length
    // doesn't depend on the offset's value.
    const auto header_end = static_cast<uint32_t>(alpha_area.size() + update_header(0).size());

    // [opcode choice] [VDC byte] [sender] [flags] payload
    const std::string sub = "process_msg_subscriber";
    seed(sub, "update_with_header", Bytes{0, 0, 0, 6} + alpha_area + update_header(header_end) + data);
    // Bytes{0} is one zero byte, not an empty vector; it stands where update_with_header has the
    // flag and the TLV header.
    seed(sub, "update_flag_clear", Bytes{1, 0, 0, 6} + area({{kBeta, token(3)}}) + Bytes{0} + data);
    seed(sub, "create_with_context", Bytes{3, 0, 0, 4} + create_del(1, kEpsilon) + area({{kEpsilon, token(1)}}));
    seed(sub, "delete", Bytes{3, 0, 0, 4} + create_del(2, kAlpha));
    seed(sub, "token_answer", Bytes{4, 0, 0, 0} + area({{kBeta, token(4)}}));
    seed(sub, "share", Bytes{5, 0, 0, 0} + share(1, {3}));
    seed(sub, "share_empty_vdc", Bytes{5, 0, 0, 0} + share(1, {1}));
    seed(sub, "unshare", Bytes{5, 0, 0, 0} + share(2, {3}));
    seed(sub, "gsync_share", Bytes{6, 0, 0, 1} + share(3, {3}));
    seed(sub, "resync_marker", Bytes{7, 0, 0, 0} + alpha_area);
    seed(sub, "other_vdc", Bytes{0, 0xFF, 0xFF, 6} + alpha_area);

    // [opcode choice] [VDC byte] [flags] payload
    const std::string pub = "process_msg_publisher";
    seed(pub, "token_query", Bytes{0, 0, 0} + query(kAlpha));
    seed(pub, "token_query_debug", Bytes{0, 0, 1} + query(kBeta));
    seed(pub, "update", Bytes{1, 0, 0} + alpha_area + data);
    seed(pub, "create", Bytes{2, 0, 0} + create_del(1, kAlpha));
    seed(pub, "share", Bytes{3, 0, 0} + share(1, {3}));
    seed(pub, "other_vdc", Bytes{0, 0xC8, 0} + query(kAlpha));

    const std::string get = "msg_payload_get";
    seed(get, "header", alpha_area + update_header(header_end) + data);
    seed(get, "flag_clear", alpha_area + Bytes{0} + data);
    seed(get, "area_only", alpha_area);

    // [parameter] encoding
    const std::string tlv = "tlv_decoders";
    const Bytes header = update_header(9);
    seed(tlv, "update_header", Bytes{0x02} + Bytes(header.begin() + 4, header.end()));  // without the flag field
    seed(tlv, "create", Bytes{0x15} + create_del(1, kAlpha));
    seed(tlv, "delete", Bytes{0x34} + create_del(2, kEpsilon));

    const std::string map = "share_map";
    seed(map, "two_vdcs", share_map({1, 3}));
    seed(map, "one_vdc", share_map({3}));
    seed(map, "no_vdc", share_map({}));

    const std::string ctx = "context_area";
    seed(ctx, "one_entry", alpha_area);
    seed(ctx, "two_entries", area({{kAlpha, token(5)}, {kBeta, token(6)}}));
    seed(ctx, "no_entry", area({}));

    const std::string tok = "tokens_store";
    seed(tok, "token", token(1));
    // Written in token's layout with the same sequence as token(1) but instance 9, so only the
    // instance sets it apart from the seed above.
    seed(tok, "other_instance", Bytes{0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1});
    seed(tok, "short", Bytes{1, 2, 3, 4, 5});

    // [root choice] name
    const std::string names = "pss_names";
    const auto name = [](uint8_t root, const std::string &text) { return Bytes{root} + Bytes(text.begin(), text.end()); };
    seed(names, "volatile", name(0, kAlpha));
    seed(names, "pss", name(1, "pss:/gsync/vdc2/active/sub_sdb_tokens"));
    seed(names, "plain", name(2, "/plain:colon/x"));
    seed(names, "dot_dot", name(3, "volatile:/a/../b"));

    // The broker's requests: records of a connection byte and six words.
    const auto request = [](uint8_t conn, uint32_t op, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        Bytes r(1 + 24);
        // Bits 2 and 4 are set on every record; callers pass the connection number and, in some
        // records, 8 as well. request(1 | 8, ...) thus starts with byte 15, and a record is 25
        // bytes long.
        r[0] = conn | 2 | 4;  // magic and version set
        const uint32_t w[6] = {0, op, a, b, c, d};
        memcpy(r.data() + 1, w, sizeof w);
        return r;
    };
    const auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const uint32_t node1 = 0x0A000000u;
    seed("broker_requests", "open_options_close",
         join({request(0, 1, 0, 0, 0, 0), request(0, 2, 40, 1, node1, 16), request(0 | 8, 4, 0, 4100, 0x11, 0),
               request(0 | 8, 3, 0, 0, 0, 0)}));
    // Records of two connections are interleaved, and the second one sends its own op 1 before its
    // other requests.
    seed("broker_requests", "two_clients_attach",
         join({request(0, 1, 0, 0, 0, 0), request(0, 2, 40, 1, node1, 16), request(1, 1, 0, 0, 0, 0),
               request(1 | 8, 5, 0, 0, 0, 0), request(0 | 8, 8, 0, 0, 0, 0), request(1 | 8, 7, 0, 0, 0, 0)}));
    // The two op 9 records differ only in their fifth word, 1 then 0, which turns the share into
    // an unshare.
    seed("broker_requests", "share_unshare",
         join({request(0, 1, 0, 0, 0, 0), request(0, 2, 0x5400, 1, node1, 16), request(0, 9, 1, 2, 1, 0),
               request(0, 9, 1, 2, 0, 0)}));

    // The receiver's source and VDC checks: a queue of VDC 1, VDC 2 shared with it, one source.
    Bytes sources = {1, 0, 0, 1, 1, 0, 2, 0};  // VDC 1, not every VDC, one share: 1 <- 2
    // The target reads exactly eight source records and gives up on a shorter input, so all eight
    // are written, alike, 12 bytes each. With the 8 bytes before them and the 40-byte frame the
    // seed is 144 bytes.
    for (int i = 0; i < 8; ++i) {
        const uint8_t rec[12] = {1, 0x00, 0x00, 0x01, 0x0A, 40, 0, 0, 0, 2, 0, 0};  // ours, node, SAP 40, VDC 2
        sources.insert(sources.end(), rec, rec + sizeof rec);
    }
    Bytes frame(40, 0);
    // Node 0x0A010000, SAP 40 and VDC 2 repeat the source records, because a frame whose stamp
    // differs from its source is passed over. Its VDC 2 reaches the queue of VDC 1 only through
    // the share 1 <- 2.
    const uint32_t f[10] = {0x51460001u, 48, 0, 1, 4100, 1, 0x0A010000u, 40, 8, 0x00020002u};
    memcpy(frame.data(), f, sizeof f);
    sources.insert(sources.end(), frame.begin(), frame.end());
    seed("xproc_sources", "shared_vdc", sources);

    // The receiver's response check: records of an op byte and its fields.
    const std::string answers = "xproc_answers";
    // Deliveries of tokens 7 and 8 to queues 3 and 4, answered, answered again, from the wrong queue.
    seed(answers, "answered_once", Bytes{0, 7, 3, 0, 8, 4, 1, 7, 3, 1, 7, 3, 1, 8, 3, 1, 8, 4});
    // A token sent to two queues, each answering once; token 0 never answered.
    seed(answers, "two_receivers", Bytes{0, 9, 3, 0, 9, 4, 0, 0, 5, 1, 9, 4, 1, 9, 3, 1, 0, 5});
    // 1,100 deliveries (tokens 1, 2, ...), then answers to the latest, to the last one
    // remembered (1,023 before it), to the first one forgotten (1,024 before) and from the next queue.
    seed(answers, "past_the_window",
         Bytes{2, 0x4B, 0x04, 1, 6, 1, 3, 0, 0, 3, 0xFF, 0x03, 3, 0, 0x04, 7, 1, 0});
    // Any 32-bit token and queue.
    seed(answers, "wide_words", Bytes{0, 0xFF, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE, 1, 0xFF, 0x78,
                                      0x56, 0x34, 0x12, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE});

    // Token-query answers: [world] [flags] [entries] then [SDB] [form] [delta] each.
    const std::string ctx_answers = "context_answers";
    // The third byte counts the three-byte entries after it and must match them: this seed has one
    // entry and 6 bytes, never_made_and_no_name has three and 12.
    seed(ctx_answers, "own_context", Bytes{0, 0, 1, 0, 0, 0});
    seed(ctx_answers, "ahead", Bytes{1, 2, 1, 0, 2, 0});
    seed(ctx_answers, "behind_and_other_instance", Bytes{0, 4, 2, 1, 1, 1, 2, 3, 0});
    seed(ctx_answers, "taken_down", Bytes{2, 1, 2, 0, 0, 0, 0, 2, 5});
    seed(ctx_answers, "made_again", Bytes{6, 0, 1, 1, 3, 0});
    seed(ctx_answers, "never_made_and_no_name", Bytes{0, 0, 3, 3, 2, 9, 5, 3, 1, 4, 6, 0});
    seed(ctx_answers, "other_forms", Bytes{0, 0, 3, 0, 4, 0, 1, 5, 16, 2, 6, 0});
    // The entry with form 7 is followed by 16 raw bytes in token's layout: instance 1, sequence 9.
    seed(ctx_answers, "raw_token",
         Bytes{0, 0, 1, 0, 7, 0} + Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9});
    return 0;
}
