// Heartbeats: the binding each side builds for itself, the annex bound by
// its hash, the leader's signature over binding and data, the
// previous-heartbeat check, and the elapsed-time check.

#include "protocol/lpl/heartbeat.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "foundation/errors.h"
#include "protocol/lpl/elapsed_time.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"
#include "types_test_util.h"

namespace {

using halcyx::HeartbeatException;
using halcyx::lpl::LeaderRecord;
using halcyx::tarnik::CryptoException;
using halcyx::tarnik::Hash32;
using halcyx::tarnik::signing::KeyPair;
using halcyx::tarnik::signing::PublicKey;
using types_test::Compact;
using types_test::Encoding;
using types_test::ExpectCryptoError;
using types_test::ExpectHeartbeatError;
using types_test::FixedKey;
using types_test::Hex;
using types_test::Sha256Hex;
using types_test::Unhex;

// Builds heartbeats from a fixed meeting and leader, changes one thing at a time, and checks which
// rule refuses the result. The fixture's path is MakeBinding, MakeHeartbeatAnnex,
// MakeHeartbeatData and SignHeartbeat, followed in most tests by serializing, parsing and checking
// as a follower would. Hashes are layered: the data holds the annex's hash, the signature covers
// binding and data, and the heartbeat's own hash covers signature and pack hash as well. An edit
// must therefore come before the layer above it is computed, unless the mismatch is the point of
// the case. The elapsed-time tests stand apart and need no keys, only pairs of remote and local
// readings.
std::string Str(halcyx::tarnik::ByteSpan b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

Hash32 Filled(uint8_t fill) {
  Hash32 h;
  h.fill(fill);
  return h;
}

class LplHeartbeatTest : public ::testing::Test {
 protected:
  // Both key pairs come from fixed seeds, so a run is repeatable. The encryption key is just 32
  // bytes of 0x33; these tests put it into the binding and never encrypt with it.
  LplHeartbeatTest() : leader_key_(FixedKey(1)), other_key_(FixedKey(2)) {
    meeting_.meeting_number = "123";
    meeting_.mid = "uuid-1";
    leader_.uid = halcyx::UserID("lea");
    leader_.participant.u = halcyx::MeetingUserID({0x0a, 0x0b});
    leader_.participant.uqid = 7;
    leader_.participant.hwid = "hw";
    leader_.device_key = leader_key_.public_key;
    std::array<uint8_t, 32> raw;
    raw.fill(0x33);
    leader_.encryption_key = halcyx::tarnik::encryption::asymmetric::PublicKey::from_raw(raw);
  }

  // With no held hash the annex is marked as a first heartbeat; with one it names that heartbeat
  // instead. The timestamp 1 << 33 does not fit in 32 bits.
  client::LPLHeartbeatData Data(const std::optional<Hash32>& held = std::nullopt) const {
    return halcyx::lpl::MakeHeartbeatData(std::string(64, 'e'), 2, 9, 256,
                                          halcyx::lpl::MakeHeartbeatAnnex(1ll << 33, held));
  }

  // The binding is rebuilt from the fixture on each call, so a test that edits its own binding
  // afterwards doesn't alter what was signed. The 0x77 bytes become the pack hash.
  client::LPLHeartbeat Signed(const client::LPLHeartbeatData& data) const {
    return halcyx::lpl::SignHeartbeat(leader_key_, halcyx::lpl::MakeBinding(meeting_, leader_),
                                      data, Filled(0x77));
  }

  KeyPair leader_key_;
  // Stands for a leader key that did not sign, in the case where the verifier holds the wrong key.
  KeyPair other_key_;
  halcyx::MeetingDesc meeting_;
  LeaderRecord leader_;
};

// The encoding is a map whose head byte gives the entry count: a8 for eight. Each key is carried
// as a byte string with head 5822, which is 34 bytes, two more than the raw 32-byte key.
TEST_F(LplHeartbeatTest, BindingFromMeetingAndLeader) {
  const client::LPLBinding binding = halcyx::lpl::MakeBinding(meeting_, leader_);
  types_test::ExpectDizu(binding,
                         "a8 01 63313233 02 66757569642d31 03 636c6561 04 420a0b 05 07 "
                         "06 626877 07 5822" +
                             Hex(Str(leader_key_.public_key.bytes())) + " 08 5822" +
                             Hex(Str(leader_.encryption_key->bytes())));
  // A record without keys gives six entries, fields 7 and 8 unset on the wire
  // too.
  LeaderRecord bare = leader_;
  // Both optional keys are dropped, so the head byte falls from a8 to a6.
  bare.device_key.reset();
  bare.encryption_key.reset();
  const client::LPLBinding without = halcyx::lpl::MakeBinding(meeting_, bare);
  EXPECT_FALSE(without.has_leader_device_public_key());
  EXPECT_FALSE(without.has_leader_encryption_public_key());
  EXPECT_EQ(Encoding(without).substr(0, 2), "a6");
  // uqid 0 is set but drops out: five entries.
  bare.participant.uqid = 0;
  // Wire presence and canonical encoding differ here: the zero uqid has its has-bit, yet the
  // encoding leaves it out, taking the head from a6 to a5. A uqid of zero therefore hashes like an
  // absent one.
  const client::LPLBinding zero = halcyx::lpl::MakeBinding(meeting_, bare);
  EXPECT_TRUE(zero.has_leader_uqid());
  EXPECT_EQ(Encoding(zero).substr(0, 2), "a5");
}

TEST(LplHeartbeatAnnex, WrittenForFirstAndLaterHeartbeats) {
  const client::LPLHeartbeatDataAnnex1 first = halcyx::lpl::MakeHeartbeatAnnex(1ll << 32, {});
  // On the wire, 8080808010 is the varint for 1 << 32, and a001 is the tag of field 20, the
  // first-heartbeat mark. The canonical form writes the same number as 1b with eight bytes, then
  // key 20 (hex 14) with true (f5).
  EXPECT_EQ(types_test::Wire(first), Compact("08 8080808010 a00101"));
  types_test::ExpectDizu(first, "a2 01 1b0000000100000000 14 f5");

  const Hash32 held = Filled(0x5a);
  const std::string held_hex = Hex(std::string(held.begin(), held.end()));
  const client::LPLHeartbeatDataAnnex1 later = halcyx::lpl::MakeHeartbeatAnnex(1ll << 32, held);
  // The explicit false is written but not hashed.
  EXPECT_EQ(types_test::Wire(later), Compact("08 8080808010 a00100 820520") + held_hex);
  types_test::ExpectDizu(later, "a2 01 1b0000000100000000 1850 5820" + held_hex);

  // A negative timestamp is sign-extended to a ten-byte varint on the wire, while the canonical
  // form writes -1 as the single byte 20. The two encodings can't be swapped for each other when
  // hashing.
  const client::LPLHeartbeatDataAnnex1 negative = halcyx::lpl::MakeHeartbeatAnnex(-1, {});
  EXPECT_EQ(types_test::Wire(negative), Compact("08 ffffffffffffffffff01 a00101"));
  types_test::ExpectDizu(negative, "a2 01 20 14 f5");
}

TEST(LplHeartbeatAnnex, BindingCheck) {
  // a0 is the encoding of an empty map, so this is the hash an annex with no fields would have. A
  // missing annex counts as that empty annex once a hash is present.
  const std::string empty_annex_hash = Unhex(Sha256Hex(Unhex("a0")));
  struct Case {
    const char* name;
    std::function<void(client::LPLHeartbeatData*)> make;
    bool accepted;
  } cases[] = {
      {"neither annex nor hash", [](client::LPLHeartbeatData*) {}, true},
      {"as the leader writes it",
       [](client::LPLHeartbeatData* d) {
         *d = halcyx::lpl::MakeHeartbeatData("", 1, 1, 1, halcyx::lpl::MakeHeartbeatAnnex(5, {}));
       },
       true},
      {"no annex, hash of the empty annex",
       [&](client::LPLHeartbeatData* d) { d->set_annex_1_hash(empty_annex_hash); }, true},
      {"no annex, another hash",
       [&](client::LPLHeartbeatData* d) { d->set_annex_1_hash(std::string(32, '\0')); }, false},
      {"annex without hash", [](client::LPLHeartbeatData* d) { d->mutable_annex_1(); }, false},
      {"timestamp changed after hashing",
       [](client::LPLHeartbeatData* d) {
         *d = halcyx::lpl::MakeHeartbeatData("", 1, 1, 1, halcyx::lpl::MakeHeartbeatAnnex(5, {}));
         // MakeHeartbeatData stored the hash of an annex with timestamp 5. Moving it to 6 leaves
         // that hash stale.
         d->mutable_annex_1()->set_monotonic_timestamp(6);
       },
       false},
      {"hash cut to 31 bytes",
       [](client::LPLHeartbeatData* d) {
         *d = halcyx::lpl::MakeHeartbeatData("", 1, 1, 1, halcyx::lpl::MakeHeartbeatAnnex(5, {}));
         // The remaining 31 bytes are all correct, so this shows that the whole length is compared
         // and not a common prefix.
         d->mutable_annex_1_hash()->pop_back();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client::LPLHeartbeatData data;
    c.make(&data);
    if (c.accepted) {
      EXPECT_NO_THROW(halcyx::lpl::CheckHeartbeatAnnex(data));
    } else {
      ExpectHeartbeatError([&] { halcyx::lpl::CheckHeartbeatAnnex(data); }, 6,
                           "hash mismatch on V1 annex of LPLHeartbeatData");
    }
  }
}

// Pins the exact bytes at each layer. The signed material is a map of two entries (a2), the
// binding under key 1 and the data under key 2. The whole heartbeat is a map of three (a3): a
// 64-byte signature (5840), the data, and the 32-byte pack hash (5820).
TEST_F(LplHeartbeatTest, SignedHeartbeatVerifiesAfterTheWire) {
  const client::LPLHeartbeatData data = Data();
  const client::LPLBinding binding = halcyx::lpl::MakeBinding(meeting_, leader_);
  const client::LPLHeartbeat written = Signed(data);

  // The payload as the leader writes it: keys 1, 2, 3, 4 and 15.
  EXPECT_EQ(Encoding(written.data()).substr(0, 2), "a5");
  // The signed hash is the material of binding and data, nothing else.
  EXPECT_EQ(Hex(Str(halcyx::lpl::HeartbeatSigHash(binding, data))),
            Sha256Hex(Unhex("a201" + Encoding(binding) + "02" + Encoding(data))));
  // The whole heartbeat: signature, data, pack hash.
  EXPECT_EQ(Encoding(written), Compact("a3 01 5840") + Hex(written.signature()) + "02" +
                                   Encoding(data) + Compact("03 5820") +
                                   Hex(std::string(32, '\x77')));
  // The signature is the device key's under the heartbeat label.
  halcyx::tarnik::signing::verify_hash(
      leader_key_.public_key, halcyx::constants::kLabel1ClientOnlySigLeaderParticipantList,
      halcyx::lpl::HeartbeatSigHash(binding, data), written.signature());

  const client::LPLHeartbeat received = halcyx::lpl::ParseHeartbeat(written.SerializeAsString());
  // The follower builds its own binding from its own record of the leader.
  halcyx::lpl::VerifyHeartbeat(received, halcyx::lpl::MakeBinding(meeting_, leader_),
                               leader_.device_key);
  // Equal hashes before and after the wire matter because the next heartbeat names its predecessor
  // by this hash, and the leader and a follower compute it separately.
  EXPECT_EQ(halcyx::lpl::HeartbeatHash(received), halcyx::lpl::HeartbeatHash(written));
}

// The outcomes show the order inside VerifyHeartbeat: the annex against its hash, then whether a
// leader key is known, then the signature. Differences in the binding aren't reported by
// themselves; they change the signed hash and so appear as a bad signature.
TEST_F(LplHeartbeatTest, VerificationRefusals) {
  enum Outcome { kAccepted, kBadSignature, kBadAnnex, kNoKey };
  struct Case {
    const char* name;
    // A case may alter the received heartbeat, the verifier's own binding, or the key the verifier
    // holds for the leader, and leaves the rest as it was.
    std::function<void(client::LPLHeartbeat*, client::LPLBinding*, std::optional<PublicKey>*)>
        change;
    Outcome outcome;
  } cases[] = {
      {"unchanged", [](auto*, auto*, auto*) {}, kAccepted},
      {"pack hash outside the signature",
       [](client::LPLHeartbeat* h, auto*, auto*) { h->set_leader_pkp_hash("other"); }, kAccepted},
      {"unknown field in the data",
       [](client::LPLHeartbeat* h, auto*, auto*) {
         // The bytes are field 5 with value 1. The canonical encoding skips unknown fields, so the
         // signed hash stays the same and the heartbeat is still accepted.
         h->mutable_data()->mutable_unknown_fields()->append(Unhex("2801"));
       },
       kAccepted},
      {"verifier in another meeting",
       [](auto*, client::LPLBinding* b, auto*) { b->set_meeting_uuid("uuid-2"); }, kBadSignature},
      {"verifier knows another leader uqid",
       [](auto*, client::LPLBinding* b, auto*) { b->set_leader_uqid(8); }, kBadSignature},
      {"verifier lacks the encryption key",
       [](auto*, client::LPLBinding* b, auto*) { b->clear_leader_encryption_public_key(); },
       kBadSignature},
      {"another leader key",
       [this](auto*, auto*, std::optional<PublicKey>* k) { *k = other_key_.public_key; },
       kBadSignature},
      {"counter changed",
       [](client::LPLHeartbeat* h, auto*, auto*) { h->mutable_data()->set_t(10); }, kBadSignature},
      {"tail changed",
       [](client::LPLHeartbeat* h, auto*, auto*) {
         h->mutable_data()->mutable_tail()->set_hash(std::string(64, 'f'));
       },
       kBadSignature},
      {"annex changed with its hash",
       [](client::LPLHeartbeat* h, auto*, auto*) {
         auto* d = h->mutable_data();
         d->mutable_annex_1()->set_monotonic_timestamp(1);
         // With the hash recomputed the annex check passes. The data's encoding contains that
         // hash, though, so the signed hash changes and the signature no longer fits.
         d->set_annex_1_hash(Str(dizu::DizuHash(d->annex_1())));
       },
       kBadSignature},
      {"annex changed without its hash",
       [](client::LPLHeartbeat* h, auto*, auto*) {
         // Here the stored hash is left alone, so the annex check refuses before the signature is
         // looked at.
         h->mutable_data()->mutable_annex_1()->set_monotonic_timestamp(1);
       },
       kBadAnnex},
      {"flipped signature byte",
       [](client::LPLHeartbeat* h, auto*, auto*) { (*h->mutable_signature())[10] ^= 1; },
       kBadSignature},
      {"signature 63 bytes",
       [](client::LPLHeartbeat* h, auto*, auto*) { h->mutable_signature()->pop_back(); },
       kBadSignature},
      {"signature 65 bytes, first 64 valid",
       [](client::LPLHeartbeat* h, auto*, auto*) { h->mutable_signature()->push_back('\0'); },
       kBadSignature},
      {"signature absent", [](client::LPLHeartbeat* h, auto*, auto*) { h->clear_signature(); },
       kBadSignature},
      {"no key known for the leader", [](auto*, auto*, std::optional<PublicKey>* k) { k->reset(); },
       kNoKey},
      {"no key and a bad annex: the annex is checked first",
       [](client::LPLHeartbeat* h, auto*, std::optional<PublicKey>* k) {
         // Both the missing key and the stale annex would be refused; error 6 instead of 22 proves
         // which check runs first.
         k->reset();
         h->mutable_data()->mutable_annex_1()->set_monotonic_timestamp(1);
       },
       kBadAnnex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly signed heartbeat, an unedited binding and the right key, so
    // one change can't leak into the next.
    client::LPLHeartbeat heartbeat = Signed(Data());
    client::LPLBinding binding = halcyx::lpl::MakeBinding(meeting_, leader_);
    std::optional<PublicKey> key = leader_.device_key;
    c.change(&heartbeat, &binding, &key);
    const client::LPLHeartbeat received =
        halcyx::lpl::ParseHeartbeat(heartbeat.SerializeAsString());
    auto verify = [&] { halcyx::lpl::VerifyHeartbeat(received, binding, key); };
    switch (c.outcome) {
      case kAccepted:
        EXPECT_NO_THROW(verify());
        break;
      case kBadSignature:
        // Wrong contents, a wrong length and an absent signature all end in the same crypto error
        // code, 8. A caller can't tell these apart from the code.
        ExpectCryptoError(verify, 8);
        break;
      case kBadAnnex:
        ExpectHeartbeatError(verify, 6, "hash mismatch on V1 annex of LPLHeartbeatData");
        break;
      case kNoKey:
        ExpectHeartbeatError(verify, 22, "no leader signing key");
        break;
    }
  }
}

TEST(LplHeartbeat, ParseRefusesMalformedBytes) {
  // In turn: a tag without its length, field 2 claiming five bytes with one left, a zero tag, and
  // field 3 claiming 64 bytes with none left.
  for (const char* hex : {"0a", "1205 0a", "00", "1a40"}) {
    SCOPED_TRACE(hex);
    try {
      halcyx::lpl::ParseHeartbeat(Unhex(hex));
      ADD_FAILURE() << "parsed";
    } catch (const halcyx::ProtobufParseException& e) {
      EXPECT_EQ(e.code(), 6001);
      EXPECT_EQ(e.message(), "parsing message error: client.LPLHeartbeat");
    }
  }
}

// The hash that names a heartbeat covers signature and pack hash; the hash
// that is signed covers neither.
TEST_F(LplHeartbeatTest, HeartbeatNameCoversWhatTheSignatureDoesNot) {
  const client::LPLHeartbeat written = Signed(Data());
  const Hash32 name = halcyx::lpl::HeartbeatHash(written);
  const Hash32 signed_hash =
      halcyx::lpl::HeartbeatSigHash(halcyx::lpl::MakeBinding(meeting_, leader_), written.data());
  client::LPLHeartbeat other = written;
  // Changing the last byte alone would do; here all 32 bytes go from 0x77 to 0x78 while signature
  // and data stay untouched, so any difference in the name comes from the pack hash.
  other.set_leader_pkp_hash(std::string(32, '\x78'));
  EXPECT_NE(halcyx::lpl::HeartbeatHash(other), name);
  EXPECT_EQ(
      halcyx::lpl::HeartbeatSigHash(halcyx::lpl::MakeBinding(meeting_, leader_), other.data()),
      signed_hash);
}

// The cases fix the order of the rules. With nothing held, or when the received heartbeat is the
// held one, it passes. Otherwise a first-heartbeat mark is refused, and after that a hash that is
// present must equal the held one exactly. Both refusals use code 23, so the message is what
// separates them.
TEST_F(LplHeartbeatTest, PreviousHeartbeatCheck) {
  const client::LPLHeartbeat held = Signed(Data());
  const Hash32 held_hash = halcyx::lpl::HeartbeatHash(held);
  const std::string held_bytes(held_hash.begin(), held_hash.end());

  // The edit runs before MakeHeartbeatData hashes the annex and before signing, so each variant
  // carries a matching annex hash and a valid signature. What is left to refuse it is the
  // previous-heartbeat rule.
  auto with_annex = [&](std::function<void(client::LPLHeartbeatDataAnnex1*)> edit) {
    client::LPLHeartbeatDataAnnex1 annex = halcyx::lpl::MakeHeartbeatAnnex(1ll << 34, held_hash);
    edit(&annex);
    return Signed(halcyx::lpl::MakeHeartbeatData("", 2, 10, 256, annex));
  };
  enum Outcome { kPass, kFirst, kInvalid };
  struct Case {
    const char* name;
    client::LPLHeartbeat received;
    std::optional<Hash32> held;
    Outcome outcome;
  } cases[] = {
      {"nothing held, marked first", Signed(Data()), std::nullopt, kPass},
      {"nothing held, naming something", with_annex([](auto*) {}), std::nullopt, kPass},
      {"the held heartbeat itself, marked first", held, held_hash, kPass},
      {"follows the held one", with_annex([](auto*) {}), held_hash, kPass},
      {"no annex at all",
       [&] {
         client::LPLHeartbeat h = held;
         // Annex and hash are cleared together, which keeps this a form that the annex check
         // accepts too.
         h.mutable_data()->clear_annex_1();
         h.mutable_data()->clear_annex_1_hash();
         return h;
       }(),
       held_hash, kPass},
      {"no data at all",
       [&] {
         client::LPLHeartbeat h = held;
         h.clear_data();
         return h;
       }(),
       held_hash, kPass},
      {"another heartbeat marked first",
       Signed(halcyx::lpl::MakeHeartbeatData("", 3, 11, 256,
                                             halcyx::lpl::MakeHeartbeatAnnex(5, std::nullopt))),
       held_hash, kFirst},
      {"marked first and naming the held one: refused as first",
       with_annex([](client::LPLHeartbeatDataAnnex1* a) { a->set_is_first_heartbeat(true); }),
       held_hash, kFirst},
      {"names another heartbeat", with_annex([](client::LPLHeartbeatDataAnnex1* a) {
         // The hash has the right length of 32 bytes but other contents.
         a->set_prev_heartbeat_hash(std::string(32, '\x01'));
       }),
       held_hash, kInvalid},
      {"hash one byte short", with_annex([&](client::LPLHeartbeatDataAnnex1* a) {
         a->set_prev_heartbeat_hash(held_bytes.substr(0, 31));
       }),
       held_hash, kInvalid},
      {"hash one byte long", with_annex([&](client::LPLHeartbeatDataAnnex1* a) {
         a->set_prev_heartbeat_hash(held_bytes + "x");
       }),
       held_hash, kInvalid},
      {"hash as hex text", with_annex([&](client::LPLHeartbeatDataAnnex1* a) {
         // The field holds raw bytes. The same hash as text is 64 characters and doesn't compare
         // equal.
         a->set_prev_heartbeat_hash(Hex(held_bytes));
       }),
       held_hash, kInvalid},
      {"no mark and no hash",
       with_annex([](client::LPLHeartbeatDataAnnex1* a) { a->clear_prev_heartbeat_hash(); }),
       held_hash, kPass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = [&] { return halcyx::lpl::CheckPreviousHeartbeat(c.received, c.held); };
    switch (c.outcome) {
      case kPass:
        // A passing check returns the received heartbeat's own hash, the value to hold when the
        // next one is checked.
        EXPECT_EQ(check(), halcyx::lpl::HeartbeatHash(c.received));
        break;
      case kFirst:
        ExpectHeartbeatError(check, 23, "first heartbeat received after other heartbeats");
        break;
      case kInvalid:
        ExpectHeartbeatError(check, 23, "invalid previous heartbeat hash");
        break;
    }
  }
}

// The checker compares how far the remote and local clocks have each moved since the recorded
// pair, not the readings themselves, so the clocks may start anywhere. A difference of exactly 15
// s passes and one nanosecond more is refused, in either direction.
TEST(LplElapsedTimeChecker, ComparesElapsedTimesSinceReset) {
  constexpr int64_t kMax = halcyx::lpl::ElapsedTimeChecker::kMaxElapsedTimeDiffNs;
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  struct Step {
    int64_t remote, local;
    bool accepted;
  };
  // In the drift case the pair stays (1000, 5). The second step is 20 s against 5 s, a difference
  // of 15 s; the third is 1 s against 16 s, or -15 s. Measured from the second step instead, the
  // third would be -19 s against 11 s and would fail. In the range case the remote clock moves by
  // 2^64 - 1, which would wrap to -1 in 64 bits and wrongly look like almost no drift.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"first reading only records", {{kMin64, kMax64, true}}},
      {"drift of exactly 15 s either way",
       {{1000, 5, true},
        {1000 + 20 * 1000000000ll, 5 + 5 * 1000000000ll, true},
        {1000 + 1000000000ll, 5 + 16 * 1000000000ll, true}}},
      {"leader ahead by one nanosecond more", {{0, 0, true}, {kMax + 1, 0, false}}},
      {"leader behind by one nanosecond more", {{0, 0, true}, {0, kMax + 1, false}}},
      {"a refusal keeps the recorded pair", {{0, 0, true}, {kMax + 1, 0, false}, {kMax, 0, true}}},
      {"readings at the ends of the range", {{kMin64, kMin64, true}, {kMax64, kMin64, false}}},
      {"opposite ends", {{kMax64, kMin64, true}, {kMin64, kMax64, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps of a case share one checker, because later steps depend on the pair recorded by
    // the first.
    halcyx::lpl::ElapsedTimeChecker checker;
    for (const Step& s : c.steps) {
      if (s.accepted) {
        EXPECT_NO_THROW(checker.Check(s.remote, s.local));
      } else {
        try {
          checker.Check(s.remote, s.local);
          ADD_FAILURE() << "accepted";
        } catch (const halcyx::ElapsedTimeException& e) {
          // Searching backwards from position 0 can match only at the start, so this is a prefix
          // test that leaves the figures after the bracket open.
          EXPECT_EQ(e.message().rfind(
                        "monotonic duration diff is larger than max_elapsed_time_diff (", 0),
                    0u)
              << e.message();
          EXPECT_EQ(e.max_diff_ns(), kMax);
        }
      }
    }
  }
  // After a reset (a change of leader) the next reading starts afresh.
  halcyx::lpl::ElapsedTimeChecker checker;
  checker.Check(0, 0);
  // Without the reset, 1 << 50 ns against 0 is about 13 days of drift from the pair (0, 0) and
  // would be refused.
  checker.Reset();
  EXPECT_NO_THROW(checker.Check(1ll << 50, 0));
  // Both clocks move on by one nanosecond, a difference of zero. It passes because the reading
  // after the reset became the new pair.
  EXPECT_NO_THROW(checker.Check((1ll << 50) + 1, 1));
}

// Verify judges as Check does but never records: a reading that is only
// verified leaves the checker as it was, and Record keeps the first pair.
TEST(LplElapsedTimeChecker, VerifyRecordsNothingAndRecordKeepsTheFirstPair) {
  constexpr int64_t kMax = halcyx::lpl::ElapsedTimeChecker::kMaxElapsedTimeDiffNs;
  halcyx::lpl::ElapsedTimeChecker checker;
  EXPECT_NO_THROW(checker.Verify(0, 0));
  // Nothing recorded: any reading passes and may still become the pair.
  EXPECT_NO_THROW(checker.Verify(5 * kMax, 0));
  // Record stores a pair when none is held, and the second call changes nothing. The pair stays (5
  // * kMax, 0).
  checker.Record(5 * kMax, 0);
  checker.Record(0, 0);
  // Both clocks have moved by kMax, a difference of zero. Against the pair (0, 0) it would be 6 *
  // kMax - kMax = 5 * kMax and would be refused.
  EXPECT_NO_THROW(checker.Verify(6 * kMax, kMax));
  // Seen from the kept pair, the remote clock has gone back by 5 * kMax while the local one stood
  // still. Had the second Record replaced the pair, this reading would pass.
  EXPECT_THROW(checker.Verify(0, 0), halcyx::ElapsedTimeException);
  // The remote clock is kMax + 1 ahead of the kept pair with no local time passed, one nanosecond
  // over the limit.
  EXPECT_THROW(checker.Verify(6 * kMax + 1, 0), halcyx::ElapsedTimeException);
}

}  // namespace
