// Known-answer vectors for the client message schema: the wire bytes and the
// exact canonical encodings (and their digests) of the records of the leader
// participant list, the meeting lock, the meeting seeds and key packs, the
// per-packet key seeds and the local records, as the records' definitions
// give them. Hex in the tables is grouped by field.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "protocol/client/client-types.pb.h"
#include "types_test_util.h"

namespace {

using types_test::Compact;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::Hex;
using types_test::Unhex;
using types_test::Wire;

// A case builds one record and names its wire form ("-" when the record is
// never serialised in the system and its wire form is not the point) and its
// canonical encoding.
struct Case {
  const char* name;
  // Hides the message type, so one table can mix different records.
  std::function<void(std::string* wire, std::string* dizu)> run;
  std::string wire;
  std::string dizu;
};

// The message type must be named at the call, because it cannot be deduced from a lambda. Each run
// fills a fresh message, so cases share no state.
template <typename T>
std::function<void(std::string*, std::string*)> Build(std::function<void(T*)> fill) {
  // Takes fill by value, as the returned function is called after Build has returned.
  return [fill](std::string* wire, std::string* dizu) {
    T m;
    fill(&m);
    *wire = Wire(m);
    *dizu = Encoding(m);
    // The digest is SHA-256 of exactly the captured bytes.
    EXPECT_EQ(types_test::DigestHex(m), types_test::Sha256Hex(Unhex(*dizu)));
  };
}

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire, dizu;
    c.run(&wire, &dizu);
    // A dash skips only the wire comparison; the canonical encoding is still checked. An empty
    // string is a real expectation, that the record serialises to no bytes.
    if (c.wire != "-") {
      EXPECT_EQ(wire, Compact(c.wire));
    }
    EXPECT_EQ(dizu, Compact(c.dizu));
  }
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }
// At 64 bytes it needs a length byte in the canonical form: 58 40, where 40 is hex for 64.
const std::string kHashText = Repeat('a', 64);  // 64 hex characters
const std::string kHash32 = Repeat('\x11', 32);
// The length is passed explicitly for the two-byte prefix; with the 32 bytes after it the key is
// 34 bytes long, which gives the byte-string head 58 22.
const std::string kKey34 = std::string("\x01\x01", 2) + Repeat('\x22', 32);
// Differs from kKey34 in its second prefix byte and its filling, so swapping the two keys in a
// record would show.
const std::string kEncKey34 = std::string("\x01\x03", 2) + Repeat('\x33', 32);

// Scalars at their default drop out of the canonical map even when set, while an empty submessage
// normally stays as a0 under its key. The state's annex is the exception: it is on the wire as 32
// 00 but leaves the encoding at a0.
TEST(ClientTypesExamples, LeaderParticipantListStates) {
  using namespace client;
  RunCases({
      {"empty state", Build<LPLState>([](LPLState*) {}), "", "a0"},
      {"state with an empty annex and nothing else",
       Build<LPLState>([](LPLState* s) { s->mutable_annex_1(); }), "3200", "a0"},
      {"explicit v 0 is written, not hashed", Build<LPLState>([](LPLState* s) { s->set_v(0); }),
       "2000", "a0"},
      {"explicit uqid 0", Build<LPLPastMember>([](LPLPastMember* m) { m->set_uqid(0); }), "2000",
       "a0"},
      {"profile ab, opt 0", Build<LPLMemberProfile>([](LPLMemberProfile* p) {
         p->set_user_name("ab");
         // Setting the zero puts 10 00 on the wire, but the canonical map still counts one entry
         // (a1), the name.
         p->set_opt(0);
       }),
       "0a026162 1000", "a1 01 626162"},
      {"profile ab, opt 24", Build<LPLMemberProfile>([](LPLMemberProfile* p) {
         p->set_user_name("ab");
         // 23 is the largest value that fits in the head byte itself. 24 takes an extra byte, 18
         // 18, while the wire varint is still the single byte 18.
         p->set_opt(24);
       }),
       "0a026162 1018", "a2 01 626162 02 1818"},
      {"profile opt 2^64-1",
       Build<LPLMemberProfile>([](LPLMemberProfile* p) { p->set_opt(~0ull); }), "-",
       "a1 02 1bffffffffffffffff"},
      {"member with an empty profile", Build<LPLMember>([](LPLMember* m) { m->mutable_profile(); }),
       "1200", "a1 02 a0"},
      {"member without profile", Build<LPLMember>([](LPLMember*) {}), "", "a0"},
      {"past member without device key", Build<LPLPastMember>([](LPLPastMember* m) {
         m->set_uid("u");
         m->set_hwid("h");
         // A byte string in the canonical form (head 41), whereas uid and hwid are text (head 61).
         // The wire form does not show this difference.
         m->set_meeting_user_id("m");
         m->set_uqid(1);
         // Counts as the fifth entry of the map (a5) although it is empty.
         m->mutable_profile();
       }),
       "0a0175 120168 1a016d 2001 3200", "a5 01 6175 02 6168 03 416d 04 01 06 a0"},
      {"past member with device key",
       Build<LPLPastMember>([](LPLPastMember* m) { m->set_device_public_key(kKey34); }),
       "2a22 0101" + Hex(Repeat('\x22', 32)), "a1 05 5822 0101" + Hex(Repeat('\x22', 32))},
  });
}

TEST(ClientTypesExamples, RepeatedMembersUseArrayHeads) {
  // The counts sit at the edges of the array head: 23 still fits in one byte (80 + 17 = 97), 24
  // needs a count byte (98 18) and 256 needs two (99 01 00).
  struct Row {
    int count;
    const char* head;
  } rows[] = {{1, "81"}, {23, "97"}, {24, "9818"}, {256, "990100"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.count);
    client::LPLState state;
    // Empty members keep every element at the single byte a0. Array elements are never dropped,
    // even when they hold nothing.
    for (int i = 0; i < r.count; ++i) state.add_kicked();
    // The list is the only field set, so the encoding is a one-entry map (a1) with key 03,
    // followed by the array head and the elements.
    std::string expected =
        "a1"
        "03" +
        std::string(r.head);
    for (int i = 0; i < r.count; ++i) expected += "a0";
    ExpectDizu(state, expected);
    // Written one element per tag (1A 00 each), never packed.
    EXPECT_EQ(Wire(state), [&] {
      std::string w;
      for (int i = 0; i < r.count; ++i) w += "1a00";
      return w;
    }());
  }
}

// Integers differ between the two forms. 300 is the varint ac 02 on the wire but 19 01 2c in the
// canonical form, high byte first. -1 takes ten varint bytes but is the single byte 20. Field
// numbers from 24 up need the extra byte as map keys too, so 30 becomes 18 1e.
TEST(ClientTypesExamples, StateAnnex) {
  using client::LPLStateAnnex1;
  RunCases({
      {"as written with zeros and unlocked", Build<LPLStateAnnex1>([](LPLStateAnnex1* a) {
         a->set_total_left(0);
         a->set_total_kicked(0);
         a->set_is_locked(false);
       }),
       "0800 1000 1800", "a0"},
      {"left 3", Build<LPLStateAnnex1>([](LPLStateAnnex1* a) {
         a->set_total_left(3);
         a->set_total_kicked(0);
         // False is treated like zero: written as 18 00 but left out of the hash, so only
         // total_left remains in the map.
         a->set_is_locked(false);
       }),
       "0803 1000 1800", "a1 01 03"},
      {"left 3, locked", Build<LPLStateAnnex1>([](LPLStateAnnex1* a) {
         a->set_total_left(3);
         // True is the single byte f5. total_kicked is not set in this case, so it is missing from
         // the wire as well.
         a->set_is_locked(true);
       }),
       "0803 1801", "a2 01 03 03 f5"},
      {"left 300", Build<LPLStateAnnex1>([](LPLStateAnnex1* a) { a->set_total_left(300); }),
       "08ac02", "a1 01 19012c"},
      {"spare_int32_30 = -1",
       Build<LPLStateAnnex1>([](LPLStateAnnex1* a) { a->set_spare_int32_30(-1); }),
       "f001 ffffffffffffffffff01", "a1 181e 20"},
      {"spare_uint64_60 = 2^32",
       Build<LPLStateAnnex1>([](LPLStateAnnex1* a) { a->set_spare_uint64_60(1ull << 32); }),
       "e003 8080808010", "a1 183c 1b0000000100000000"},
      {"spare_string_70 = ab",
       Build<LPLStateAnnex1>([](LPLStateAnnex1* a) { a->set_spare_string_70("ab"); }),
       "b204 02 6162", "a1 1846 626162"},
      {"spare_bytes_80 = ab",
       Build<LPLStateAnnex1>([](LPLStateAnnex1* a) { a->set_spare_bytes_80("ab"); }),
       "8205 02 6162", "a1 1850 426162"},
      {"tags of the run ends", Build<LPLStateAnnex1>([](LPLStateAnnex1* a) {
         // Fields 20, 69 and 89 all take two-byte tags on the wire, for example 20 * 8 + 0 = 160,
         // written a0 01. As map keys 20 still fits in one byte (14), while 69 and 89 become 18 45
         // and 18 59.
         a->set_spare_bool_20(true);
         a->set_spare_uint64_69(1);
         a->set_spare_bytes_89("z");
       }),
       "a00101 a80401 ca05017a", "a3 14 f5 1845 01 1859 417a"},
  });
  // The leader's annex of a quiet, unlocked meeting hashes like the empty
  // annex, and so like the annex a reader assumes for a state without one.
  LPLStateAnnex1 zeros;
  zeros.set_total_left(0);
  zeros.set_total_kicked(0);
  zeros.set_is_locked(false);
  EXPECT_EQ(types_test::DigestHex(zeros), types_test::Sha256Hex(Unhex("a0")));
}

// 24 present fields: the first annex map head that needs a count byte.
TEST(ClientTypesExamples, AnnexWith24FieldsUsesMapHeadB8) {
  client::LPLStateAnnex1 state_annex;
  client::LPLHeartbeatDataAnnex1 hb_annex;
  // The tails hold the expected entries without the map head, so the same text can be checked
  // behind b7 and then behind b8 18.
  std::string state_tail, hb_tail;
  state_annex.set_total_left(1);
  state_tail += "0101";
  hb_annex.set_monotonic_timestamp(1);
  hb_tail += "0101";
  // Bool slots 21 to 29 and uint32 slots 40 to 49 in both, plus the heartbeat
  // annex's own field 20 or the state annex's slot 20, then three int64 slots.
  state_annex.set_spare_bool_20(true);
  hb_annex.set_is_first_heartbeat(true);
  state_tail += "14f5";
  hb_tail += "14f5";
  // Applies one setter to both annexes. They are different types, so the setter has to be a
  // generic lambda itself.
  auto both = [&](auto set, const std::string& enc) {
    set(&state_annex);
    set(&hb_annex);
    // Entries are appended in call order, but the canonical map is sorted by field number. The
    // calls below must therefore stay in ascending order.
    state_tail += enc;
    hb_tail += enc;
  };
  both([](auto* a) { a->set_spare_bool_21(true); }, "15f5");
  both([](auto* a) { a->set_spare_bool_22(true); }, "16f5");
  // Field 23 is the last whose key fits in one byte (17); from the next line on each key starts
  // with 18.
  both([](auto* a) { a->set_spare_bool_23(true); }, "17f5");
  both([](auto* a) { a->set_spare_bool_24(true); }, "1818f5");
  both([](auto* a) { a->set_spare_bool_25(true); }, "1819f5");
  both([](auto* a) { a->set_spare_bool_26(true); }, "181af5");
  both([](auto* a) { a->set_spare_bool_27(true); }, "181bf5");
  both([](auto* a) { a->set_spare_bool_28(true); }, "181cf5");
  both([](auto* a) { a->set_spare_bool_29(true); }, "181df5");
  both([](auto* a) { a->set_spare_uint32_40(1); }, "182801");
  both([](auto* a) { a->set_spare_uint32_41(1); }, "182901");
  both([](auto* a) { a->set_spare_uint32_42(1); }, "182a01");
  both([](auto* a) { a->set_spare_uint32_43(1); }, "182b01");
  both([](auto* a) { a->set_spare_uint32_44(1); }, "182c01");
  both([](auto* a) { a->set_spare_uint32_45(1); }, "182d01");
  both([](auto* a) { a->set_spare_uint32_46(1); }, "182e01");
  both([](auto* a) { a->set_spare_uint32_47(1); }, "182f01");
  both([](auto* a) { a->set_spare_uint32_48(1); }, "183001");
  both([](auto* a) { a->set_spare_uint32_49(1); }, "183101");
  // Negative values take another head: -1 is 20, so the entry is 18 32 for key 50, then 20.
  both([](auto* a) { a->set_spare_int64_50(-1); }, "183220");
  both([](auto* a) { a->set_spare_int64_51(-1); }, "183320");
  // 23 so far: one byte head.
  EXPECT_EQ(Encoding(state_annex), "b7" + state_tail);
  // The count is 1 for field 1, 1 for field 20, 9 for 21 to 29, 10 for 40 to 49 and 2 for 50 and
  // 51, which makes 23 and the head a0 + 17 = b7.
  EXPECT_EQ(Encoding(hb_annex), "b7" + hb_tail);
  // The 24th field moves the count out of the head byte: b8, then 18 for 24.
  both([](auto* a) { a->set_spare_int64_52(-1); }, "183420");
  ExpectDizu(state_annex, "b818" + state_tail);
  ExpectDizu(hb_annex, "b818" + hb_tail);
}

TEST(ClientTypesExamples, HeartbeatAnnex) {
  using client::LPLHeartbeatDataAnnex1;
  const std::string prev = Hex(kHash32);
  RunCases({
      {"first heartbeat at 2^32 ns", Build<LPLHeartbeatDataAnnex1>([](LPLHeartbeatDataAnnex1* a) {
         // The shift needs a 64-bit operand. 2^32 is the first value that needs the eight-byte
         // canonical form, head 1b.
         a->set_monotonic_timestamp(1ll << 32);
         a->set_is_first_heartbeat(true);
       }),
       "08 8080808010 a00101", "a2 01 1b0000000100000000 14 f5"},
      {"later heartbeat", Build<LPLHeartbeatDataAnnex1>([](LPLHeartbeatDataAnnex1* a) {
         a->set_monotonic_timestamp(1ll << 32);
         // Written on the wire as a0 01 00 but absent from the canonical map, so a later heartbeat
         // has no entry 14 at all instead of a false one.
         a->set_is_first_heartbeat(false);
         // Field 80 has the wire tag 82 05 and the canonical key 18 50; the 32 bytes then take the
         // head 58 20.
         a->set_prev_heartbeat_hash(kHash32);
       }),
       "08 8080808010 a00100 820520" + prev, "a2 01 1b0000000100000000 1850 5820" + prev},
      {"timestamp -1", Build<LPLHeartbeatDataAnnex1>([](LPLHeartbeatDataAnnex1* a) {
         // The field is signed, so -1 takes ten varint bytes on the wire and the one byte 20 in
         // the canonical form.
         a->set_monotonic_timestamp(-1);
       }),
       "08 ffffffffffffffffff01", "a1 01 20"},
      {"timestamp 0 is written, not hashed",
       Build<LPLHeartbeatDataAnnex1>(
           [](LPLHeartbeatDataAnnex1* a) { a->set_monotonic_timestamp(0); }),
       "0800", "a0"},
  });
}

// An empty hash leaves the link record itself at a0. Inside heartbeat data the same empty link
// still counts as a present submessage, so the data encodes as a1 01 a0.
TEST(ClientTypesExamples, HeartbeatsAndLinks) {
  using namespace client;
  RunCases({
      {"link hash empty", Build<LPLLinkHash>([](LPLLinkHash* h) { h->set_hash(""); }), "0a00",
       "a0"},
      {"link hash of 64 characters",
       Build<LPLLinkHash>([](LPLLinkHash* h) { h->set_hash(kHashText); }), "0a40" + Hex(kHashText),
       "a1 01 5840" + Hex(kHashText)},
      {"heartbeat data before any link",
       Build<LPLHeartbeatData>([](LPLHeartbeatData* d) { d->mutable_tail()->set_hash(""); }),
       "0a02 0a00", "a1 01 a0"},
      {"explicit zero counters drop out of the map",
       Build<LPLHeartbeatData>([](LPLHeartbeatData* d) {
         // Only touched, never filled: present on the wire as 0a 00 and in the map as 01 a0.
         d->mutable_tail();
         d->set_v(0);
         // The only counter that is not zero, so with the tail it makes a map of two entries; v
         // and mk_seqno leave no trace.
         d->set_t(5);
         d->set_mk_seqno(0);
       }),
       "0a00 1000 1805 2000", "a2 01 a0 03 05"},
      {"data as the leader writes it", Build<LPLHeartbeatData>([](LPLHeartbeatData* d) {
         d->mutable_tail()->set_hash(kHashText);
         d->set_v(1);
         d->set_t(2);
         d->set_mk_seqno(3);
         // The annex itself does not enter the encoding: the 7 appears nowhere in the expected
         // bytes, and the map has five entries, not six.
         d->mutable_annex_1()->set_monotonic_timestamp(7);
         // The annex is covered through this hash, under key 0f. The value here is not the digest
         // of the annex set above, so the encoding takes the field as given and does not compare
         // the two.
         d->set_annex_1_hash(kHash32);
       }),
       "-", "a5 01 a1015840" + Hex(kHashText) + " 02 01 03 02 04 03 0f 5820" + Hex(kHash32)},
      {"binding, uqid 2^32",
       Build<LPLBinding>([](LPLBinding* b) { b->set_leader_uqid(1ull << 32); }), "-",
       "a1 05 1b0000000100000000"},
      {"binding, uqid 200", Build<LPLBinding>([](LPLBinding* b) { b->set_leader_uqid(200); }), "-",
       "a1 05 18c8"},
      {"binding with both keys", Build<LPLBinding>([](LPLBinding* b) {
         b->set_meeting_id("1");
         b->set_meeting_uuid("u");
         b->set_leader_uid("l");
         // A byte string (41 6d), unlike the text fields around it.
         b->set_leader_meeting_user_id("m");
         b->set_leader_uqid(9);
         b->set_leader_device_id("d");
         // Both keys are 34 bytes and take the head 58 22; they sit under keys 07 and 08 and are
         // told apart by that position.
         b->set_leader_device_public_key(kKey34);
         b->set_leader_encryption_public_key(kEncKey34);
       }),
       "-",
       "a8 01 6131 02 6175 03 616c 04 416d 05 09 06 6164 07 5822" + Hex(kKey34) + " 08 5822" +
           Hex(kEncKey34)},
      {"heartbeat as the leader writes it", Build<LPLHeartbeat>([](LPLHeartbeat* h) {
         h->set_signature(Repeat('\x44', 64));
         // Empty data is still part of the heartbeat: 12 00 on the wire, 02 a0 in the map.
         h->mutable_data();
         h->set_leader_pkp_hash(kHash32);
       }),
       "0a40" + Hex(Repeat('\x44', 64)) + " 1200 1a20" + Hex(kHash32),
       "a3 01 5840" + Hex(Repeat('\x44', 64)) + " 02 a0 03 5820" + Hex(kHash32)},
      {"signature material", Build<LPLHeartbeatSigMaterial>([](LPLHeartbeatSigMaterial* m) {
         // Each part is encoded as its own nested map: the binding as a1 01 61 31 and the data as
         // a1 03 01.
         m->mutable_binding()->set_meeting_id("1");
         m->mutable_data()->set_t(1);
       }),
       "-", "a2 01 a1016131 02 a10301"},
      {"chain link", Build<LPLChainLink>([](LPLChainLink* l) {
         l->mutable_state();
         l->mutable_prev();
       }),
       "0a00 1200", "a2 01 a0 02 a0"},
  });
}

// Whether the transport submessage is present changes the signed bytes, even when it holds
// nothing. Its false lock flag does not, so an unlock transport encodes like an empty one.
TEST(ClientTypesExamples, LockAndRejectionMaterials) {
  using namespace client;
  RunCases({
      {"unlock transport",
       Build<MeetingLockRequestSigMaterialTransport>(
           [](MeetingLockRequestSigMaterialTransport* t) { t->set_is_locked(false); }),
       "0800", "a0"},
      {"lock transport",
       Build<MeetingLockRequestSigMaterialTransport>(
           [](MeetingLockRequestSigMaterialTransport* t) { t->set_is_locked(true); }),
       "0801", "a1 01 f5"},
      {"lock-request material with an empty tail",
       Build<MeetingLockRequestSigMaterial>([](MeetingLockRequestSigMaterial* m) {
         // The transport collapses to a0 because false is dropped, yet key 01 stays since the
         // submessage was set.
         m->mutable_transport()->set_is_locked(false);
         m->mutable_tail()->set_hash("");
       }),
       "-", "a2 01 a0 02 a0"},
      {"lock-rejection material, transport unset",
       Build<MeetingLockRejectionSigMaterial>(
           [](MeetingLockRejectionSigMaterial* m) { m->set_rejected(true); }),
       "-", "a1 02 f5"},
      {"lock-rejection material, transport set and empty",
       Build<MeetingLockRejectionSigMaterial>([](MeetingLockRejectionSigMaterial* m) {
         // Adds the entry 01 a0 compared with the case before it, where the transport is unset and
         // only 02 f5 is left.
         m->mutable_transport();
         m->set_rejected(true);
       }),
       "-", "a2 01 a0 02 f5"},
      {"rejection material, rejected false is like unset",
       Build<MeetingRejectionSigMaterial>([](MeetingRejectionSigMaterial* m) {
         m->mutable_transport();
         // Drops out, so the map has one entry, the empty transport.
         m->set_rejected(false);
       }),
       "-", "a1 01 a0"},
      {"rejection material as signed",
       Build<MeetingRejectionSigMaterial>([](MeetingRejectionSigMaterial* m) {
         m->mutable_transport();
         // Gives the same bytes as the lock-rejection material above, as the encoding holds only
         // field numbers and values and no record name.
         m->set_rejected(true);
       }),
       "-", "a2 01 a0 02 f5"},
      {"lock request", Build<MeetingLockRequest>([](MeetingLockRequest* r) {
         r->set_signature("s");
         // Nested on the wire with its length, 12 02 08 01, and in the canonical form as the map
         // a1 01 f5 under key 02.
         r->mutable_sigmat_transport()->set_is_locked(true);
       }),
       "0a0173 12020801", "a2 01 4173 02 a101f5"},
  });
}

TEST(ClientTypesExamples, SeedsAndKeyPacks) {
  using namespace client;
  // Captured by reference in the cases below, which is fine because RunCases finishes before the
  // test returns.
  const std::string seed = Repeat('\x55', 32);
  RunCases({
      {"empty pack", Build<ParticipantKeyPack>([](ParticipantKeyPack*) {}), "", "a0"},
      {"empty mapping", Build<ParticipantKeyPackMapping>([](ParticipantKeyPackMapping*) {}), "",
       "a0"},
      {"empty meta material", Build<MeetingSeedMetaMaterial>([](MeetingSeedMetaMaterial*) {}), "",
       "a0"},
      {"empty seed", Build<MeetingSeed>([](MeetingSeed*) {}), "", "a0"},
      {"empty metadata", Build<MeetingSeedMetadata>([](MeetingSeedMetadata*) {}), "", "a0"},
      {"empty tagged ciphertext", Build<CiphertextWithGeneration>([](CiphertextWithGeneration*) {}),
       "", "a0"},
      {"metadata, generation 256",
       Build<MeetingSeedMetadata>([](MeetingSeedMetadata* m) { m->set_generation(256); }), "088002",
       "a1 01 190100"},
      {"metadata, explicit generation 0",
       Build<MeetingSeedMetadata>([](MeetingSeedMetadata* m) { m->set_generation(0); }), "0800",
       "a0"},
      {"metadata, empty spare fields", Build<MeetingSeedMetadata>([](MeetingSeedMetadata* m) {
         // This spare field is a submessage, so even when empty it is hashed, as 0e a0. An empty
         // spare scalar would drop out.
         m->mutable_spare_fields_broken_do_not_use();
       }),
       "7200", "a1 0e a0"},
      {"seed, generation 256, switch at once", Build<MeetingSeed>([&](MeetingSeed* m) {
         m->set_seed(seed);
         // 256 no longer fits in one byte: 19 01 00 in the canonical form, the varint 80 02 on the
         // wire.
         m->set_generation(256);
         m->set_switch_immediately(true);
       }),
       "0a20" + Hex(seed) + " 108002 1801", "a3 01 5820" + Hex(seed) + " 02 190100 03 f5"},
      {"seed, switch false is written, not hashed", Build<MeetingSeed>([&](MeetingSeed* m) {
         m->set_generation(1);
         // On the wire as 18 00, but the map keeps only the generation, so setting false hashes
         // like never setting the switch.
         m->set_switch_immediately(false);
       }),
       "1001 1800", "a1 02 01"},
      {"meta material, empty recipient",
       Build<MeetingSeedMetaMaterial>([](MeetingSeedMetaMaterial* m) {
         m->set_meeting_id("1");
         m->set_meeting_uuid("u");
         // A byte string, head 41, so a value that is not valid UTF-8 fits its type.
         m->set_sender_meeting_user_id("\xff");
         // Leaves no entry, so the map ends after the sender with three entries. An empty
         // recipient cannot be told from an unset one in the hash.
         m->set_recipient_meeting_user_id("");
       }),
       "-", "a3 01 6131 02 6175 03 41ff"},
      {"pack, uqid 2^32",
       Build<ParticipantKeyPack>([](ParticipantKeyPack* p) { p->set_uqid(1ull << 32); }), "-",
       "a1 05 1b0000000100000000"},
      {"pack with empty announcements", Build<ParticipantKeyPack>([](ParticipantKeyPack* p) {
         // Both announcements are submessages and keep their keys while empty, so the pack has
         // three entries although only hwid holds a value.
         p->mutable_device_key_announcement();
         p->mutable_encryption_key_announcement();
         p->set_hwid("h");
       }),
       "0a00 1200 1a0168", "a3 01 a0 02 a0 03 6168"},
      {"tagged ciphertext", Build<CiphertextWithGeneration>([](CiphertextWithGeneration* c) {
         c->set_label("l");
         c->set_generation(2);
         // The label is text (61 6c) and the ciphertext is bytes (41 63), though both are
         // length-prefixed in the same way on the wire.
         c->set_ciphertext("c");
       }),
       "0a016c 1002 1a0163", "a3 01 616c 02 02 03 4163"},
  });
}

TEST(ClientTypesExamples, PerPacketAndBackupKeyRecords) {
  using namespace client;
  RunCases({
      {"backup-key data 1, abc, cloud 7",
       Build<BackupKeyAssociatedData>([](BackupKeyAssociatedData* d) {
         d->set_version(1);
         // A byte string in this record (43 for three bytes), while the uid of a past member is
         // encoded as text.
         d->set_uid("abc");
         // The cloud id sits in a wrapper message, so it appears as a nested map: a1 01 07 under
         // key 03.
         d->mutable_cloud_id()->set_value(7);
       }),
       "0801 1203616263 1a020807", "a3 01 01 02 43616263 03 a10107"},
      {"backup-key data 1, u, cloud 1",
       Build<BackupKeyAssociatedData>([](BackupKeyAssociatedData* d) {
         d->set_version(1);
         d->set_uid("u");
         d->mutable_cloud_id()->set_value(1);
       }),
       "-", "a3 01 01 02 4175 03 a10101"},
      {"backup-key data, cloud set to 0",
       Build<BackupKeyAssociatedData>([](BackupKeyAssociatedData* d) {
         d->set_version(1);
         d->set_uid("u");
         // The zero drops out of the wrapper but the wrapper stays, giving 03 a0. A cloud id of 0
         // therefore hashes differently from no cloud id, which the next case covers.
         d->mutable_cloud_id()->set_value(0);
       }),
       "0801 120175 1a020800", "a3 01 01 02 4175 03 a0"},
      {"backup-key data, no cloud, explicit version 0",
       Build<BackupKeyAssociatedData>([](BackupKeyAssociatedData* d) {
         // Dropped from the map, which leaves uid as its only entry.
         d->set_version(0);
         d->set_uid("u");
       }),
       "0800 120175", "a1 02 4175"},
      {"per-packet material 1, u, FF",
       Build<PerPacketKeySeedMetaMaterial>([](PerPacketKeySeedMetaMaterial* m) {
         m->set_meeting_id("1");
         m->set_meeting_uuid("u");
         // Encoded with a text head (61 ff) although the byte is not valid UTF-8. The sender id in
         // the seed's meta material holds the same byte under a byte-string head.
         m->set_meeting_user_id("\xff");
       }),
       "-", "a3 01 6131 02 6175 03 61ff"},
      {"per-packet material, all empty",
       Build<PerPacketKeySeedMetaMaterial>([](PerPacketKeySeedMetaMaterial* m) {
         // Three empty strings still write their tags and zero lengths on the wire, but the
         // canonical map is empty.
         m->set_meeting_id("");
         m->set_meeting_uuid("");
         m->set_meeting_user_id("");
       }),
       "0a00 1200 1a00", "a0"},
      {"per-packet material, FF 00 under a text head",
       Build<PerPacketKeySeedMetaMaterial>([](PerPacketKeySeedMetaMaterial* m) {
         // The length is given because the value contains a zero byte, at which a plain literal
         // would end. Both bytes must come through unchanged, after the head 62.
         m->set_meeting_user_id(std::string("\xff\x00", 2));
       }),
       "1a02ff00", "a1 03 62ff00"},
      {"per-packet material m",
       Build<PerPacketKeySeedMetaMaterial>(
           [](PerPacketKeySeedMetaMaterial* m) { m->set_meeting_id("m"); }),
       "0a016d", "a1 01 616d"},
      {"per-packet box, explicit 0",
       Build<PerPacketKeySeedBox>([](PerPacketKeySeedBox* b) { b->set_value_2(0); }), "1000", "a0"},
      {"per-packet box, 300",
       Build<PerPacketKeySeedBox>([](PerPacketKeySeedBox* b) { b->set_value_2(300); }), "10ac02",
       "a1 02 19012c"},
  });
}

// The records kept in stores and posted on the board are never hashed; their
// wire form is what the stores and other participants hold.
TEST(ClientTypesExamples, LocalRecordsWireForm) {
  struct Row {
    const char* name;
    // Returns the finished hex, so rows with different message types fit in one table.
    std::function<std::string()> wire;
    const char* hex;
  };
  const std::string hmac = Repeat('\x66', 32);
  const Row rows[] = {
      {"flags ratchet true",
       [] {
         // A map field is written as repeated entries, each with key 1 and value 2: here eleven
         // bytes, nine for the key and two for the value. The value is written even when it is
         // false, as the next row shows.
         client::FeatureFlags f;
         (*f.mutable_flags())["ratchet"] = true;
         return Wire(f);
       },
       "0a0b 0a07 72617463686574 1001"},
      {"flags ratchet false",
       [] {
         client::FeatureFlags f;
         (*f.mutable_flags())["ratchet"] = false;
         return Wire(f);
       },
       "0a0b 0a07 72617463686574 1000"},
      {"flags empty", [] { return Wire(client::FeatureFlags()); }, ""},
      {"saved keys a, bc",
       [] {
         client::SavedEphemeralDeviceKeys k;
         // Each string gets its own tag and length, in the order added.
         k.add_secret_store_keys("a");
         k.add_secret_store_keys("bc");
         return Wire(k);
       },
       "0a0161 0a026263"},
      {"saved keys empty", [] { return Wire(client::SavedEphemeralDeviceKeys()); }, ""},
      {"sharing token, empty visibility",
       [&] {
         client::IdentitySharingToken t;
         // Only makes the submessage present, which shows as 0a 00 before the tag of the 32-byte
         // HMAC.
         t.mutable_id_visibility();
         t.set_visibility_hmac(hmac);
         return Wire(t);
       },
       "0a00 1220"
       "6666666666666666666666666666666666666666666666666666666666666666"},
      {"device secrets, only the id",
       [] {
         client::DeviceSecretStorage s;
         // The one field set, so nothing is written for the others; its tag 12 makes it field 2.
         s.set_device_id("dev");
         return Wire(s);
       },
       "1203 646576"},
      {"idp details",
       [] {
         client::IdpDetailsInSecretStore d;
         d.set_email("e");
         d.set_adn("a");
         d.set_idp_domain("i");
         return Wire(d);
       },
       "0a0165 120161 1a0169"},
      {"lock rejection",
       [] {
         client::MeetingLockRejection r;
         r.set_sig("s");
         // Present but empty, so it adds 12 00 after the signature.
         r.mutable_sigmat_transport();
         return Wire(r);
       },
       "0a0173 1200"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.wire(), Compact(r.hex));
  }
}

// An entry that lacks its key or value is accepted with the default, an empty key or false. A
// repeated key overwrites the earlier entry, and any non-zero varint, such as 07, reads as true.
TEST(ClientTypesExamples, FeatureFlagsParsing) {
  struct Row {
    const char* name;
    const char* hex;
    std::map<std::string, bool> flags;
  } rows[] = {
      {"no bytes", "", {}},
      {"entry with only a value", "0a02 1001", {{"", true}}},
      {"entry with only a key", "0a03 0a0161", {{"a", false}}},
      {"later entry wins", "0a05 0a0161 1001 0a05 0a0161 1000", {{"a", false}}},
      {"non-zero value is true", "0a05 0a0161 1007", {{"a", true}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    client::FeatureFlags f;
    ASSERT_TRUE(f.ParseFromString(Unhex(r.hex)));
    // Copied into an ordered map because the iteration order of a protobuf map is not defined.
    const std::map<std::string, bool> parsed(f.flags().begin(), f.flags().end());
    EXPECT_EQ(parsed, r.flags);
  }
  // Deterministic serialisation sorts the entries by key.
  client::FeatureFlags f;
  (*f.mutable_flags())["b"] = true;
  (*f.mutable_flags())["a"] = false;
  std::string out;
  {
    // The inner scope matters: the coded stream hands back its unused buffer space when it is
    // destroyed, so out has its final length only after the block ends.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Without this the entries could come out in any order, and the comparison below could not
    // rely on a before b.
    coded.SetSerializationDeterministic(true);
    ASSERT_TRUE(f.SerializeToCodedStream(&coded));
  }
  EXPECT_EQ(Hex(out), Compact("0a05 0a0161 1000 0a05 0a0162 1001"));
}

// Unknown fields, the order of fields on the wire and explicit zeros never
// change a hash; only the values do.
TEST(ClientTypesExamples, HashDependsOnValuesOnly) {
  const std::string seed = Hex(Repeat('\x55', 32));
  client::MeetingSeed plain;
  plain.set_seed(Repeat('\x55', 32));
  plain.set_generation(3);
  const std::string reference = Encoding(plain);
  // Pins the reference itself, so the rows below are not merely equal to each other but to known
  // bytes.
  EXPECT_EQ(reference, Compact("a2 01 5820" + seed + " 02 03"));
  struct Row {
    const char* name;
    // Written by hand, since the generated serialiser would not produce unknown or reordered
    // fields from plain setters. The empty spare bytes (7a 00) drop out of the hash because they
    // are a scalar field and not a submessage.
    std::string wire;
  } rows[] = {
      {"as written", "0a20" + seed + "1003"},
      {"with an unknown field 9", "0a20" + seed + "1003 4801"},
      {"fields out of order", "1003 0a20" + seed},
      {"explicit switch false", "0a20" + seed + "1003 1800"},
      {"spare bytes set but empty", "0a20" + seed + "1003 7a00"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    client::MeetingSeed parsed;
    ASSERT_TRUE(parsed.ParseFromString(Unhex(r.wire)));
    // Parsing keeps what was on the wire, so equality here shows that the encoder sorts by field
    // number and leaves out defaults and unknown fields itself.
    EXPECT_EQ(Encoding(parsed), reference);
  }
}

}  // namespace
