// Meeting-lock requests bound to the chain tail, and lock rejections: signed
// on one side, rebuilt and verified on the other after the wire.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "foundation/errors.h"
#include "protocol/meeting_lock/lock_rejection.h"
#include "protocol/meeting_lock/lock_request.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"
#include "types_test_util.h"

namespace {

using halcyx::tarnik::CryptoException;
using halcyx::tarnik::signing::KeyPair;
using types_test::Compact;
using types_test::ExpectCryptoError;
using types_test::ExpectParseError;
using types_test::FixedKey;
using types_test::Hex;
using types_test::Sha256Hex;
using types_test::Unhex;

namespace ml = halcyx::meeting_lock;

// Messages are built and signed with fixed key pairs, serialized, parsed again and handed to the
// verifier, so each check sees what a receiver would see. Refusal tables start from a valid
// message, alter one thing per case and name the expected result. Hashes are compared with SHA-256
// over hand-written map encodings, which pins the signed bytes independently of the signer.
// Parsing, signature verification and the author or sender checks are separate calls, and each is
// tested on its own. The verifiers report refusal by throwing; the value returned for a request is
// the requested state.
const std::string kTail(64, 'd');

class MeetingLockTest : public ::testing::Test {
 protected:
  KeyPair requester_ = FixedKey(3);
  KeyPair leader_ = FixedKey(4);
};

TEST_F(MeetingLockTest, RequestSignedAgainstTheTailVerifiesAtTheLeader) {
  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked);
    const client::MeetingLockRequest request = ml::SignLockRequest(requester_, locked, kTail);
    // The signature comes first on the wire: two header bytes and 64 signature bytes make 66
    // bytes, or 132 hex digits. The next line cuts there and sees only the transport, where 1202
    // opens a two-byte field 2 and 0801 or 0800 is the state.
    EXPECT_EQ(request.signature().size(), 64u);
    // The requested state is always written, false included.
    EXPECT_EQ(Hex(request.SerializeAsString()).substr(132), locked ? "12020801" : "12020800");
    const client::MeetingLockRequest received = ml::ParseLockRequest(request.SerializeAsString());
    EXPECT_EQ(ml::VerifyLockRequest(received, requester_.public_key, kTail), locked);
  }
  // The signed hash: transport and tail, nothing else.
  client::MeetingLockRequestSigMaterialTransport lock;
  lock.set_is_locked(true);
  // Key 1 holds the transport map, with f5 for true. Key 2 holds a map whose field 1 is a byte
  // string with head 5840, meaning length 64. The tail enters as its 64 characters, not as 32
  // bytes decoded from hex.
  EXPECT_EQ(Hex(std::string(
                reinterpret_cast<const char*>(ml::LockRequestSigHash(lock, kTail).data()), 32)),
            Sha256Hex(Unhex("a2 01 a101f5 02 a1015840" + Hex(kTail))));
  client::MeetingLockRequestSigMaterialTransport unlock;
  // A false state and an empty tail both drop out of the encoding, yet keys 1 and 2 stay, each
  // holding the empty map a0. An unlock therefore hashes the same whether false is set or absent.
  unlock.set_is_locked(false);
  EXPECT_EQ(Hex(std::string(
                reinterpret_cast<const char*>(ml::LockRequestSigHash(unlock, "").data()), 32)),
            Sha256Hex(Unhex("a2 01 a0 02 a0")));
}

TEST_F(MeetingLockTest, RequestRefusals) {
  enum Outcome { kLock, kUnlock, kRefused };
  struct Case {
    const char* name;
    // Each change may touch the message, the tail the leader compares against, or the key used to
    // verify. A case can thus alter the receiver's view while the signed message stays intact.
    std::function<void(client::MeetingLockRequest*, std::string* leader_tail,
                       halcyx::tarnik::signing::PublicKey* key)>
        change;
    Outcome outcome;
  } cases[] = {
      {"unchanged", [](auto*, auto*, auto*) {}, kLock},
      {"unknown field in the transport",
       [](client::MeetingLockRequest* r, auto*, auto*) {
         // The bytes 1001 are field 2 as a varint of 1, which the transport does not define.
         // Undefined fields are carried along but not hashed, so the signature still holds.
         r->mutable_sigmat_transport()->mutable_unknown_fields()->append(Unhex("1001"));
       },
       kLock},
      {"leader holds a newer tail",
       [](auto*, std::string* tail, auto*) { *tail = std::string(64, 'e'); }, kRefused},
      {"leader holds no tail yet", [](auto*, std::string* tail, auto*) { tail->clear(); },
       kRefused},
      {"signed by someone else",
       [this](auto*, auto*, halcyx::tarnik::signing::PublicKey* k) { *k = leader_.public_key; },
       kRefused},
      {"requested state flipped",
       [](client::MeetingLockRequest* r, auto*, auto*) {
         // With false the transport hashes as a0 instead of a101f5, so the signature made for a
         // lock no longer matches. Dropping the transport in the next case gives the same a0.
         r->mutable_sigmat_transport()->set_is_locked(false);
       },
       kRefused},
      {"transport dropped",
       [](client::MeetingLockRequest* r, auto*, auto*) { r->clear_sigmat_transport(); }, kRefused},
      {"spare bytes added to the transport",
       [](client::MeetingLockRequest* r, auto*, auto*) {
         // Spare bytes are a defined field, so unlike the undefined field above they enter the
         // hash and break the signature.
         r->mutable_sigmat_transport()->set_spare_bytes("x");
       },
       kRefused},
      {"signature 63 bytes",
       [](client::MeetingLockRequest* r, auto*, auto*) { r->mutable_signature()->pop_back(); },
       kRefused},
      {"signature 65 bytes, first 64 valid",
       [](client::MeetingLockRequest* r, auto*, auto*) { r->mutable_signature()->push_back('\0'); },
       kRefused},
      {"flipped signature byte",
       [](client::MeetingLockRequest* r, auto*, auto*) { (*r->mutable_signature())[0] ^= 0x80; },
       kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signed afresh for each case because the change edits the request in place; the tail and key
    // below are copies for the same reason.
    client::MeetingLockRequest request = ml::SignLockRequest(requester_, true, kTail);
    std::string leader_tail = kTail;
    halcyx::tarnik::signing::PublicKey key = requester_.public_key;
    c.change(&request, &leader_tail, &key);
    // This stands outside the refusal check, so parsing has to accept even the 63- and 65-byte
    // signatures. Their length is refused only by the verifier.
    const client::MeetingLockRequest received = ml::ParseLockRequest(request.SerializeAsString());
    if (c.outcome == kRefused) {
      // All refusals expect the same error value, 8, whether the tail, the key, the length or the
      // content is wrong.
      ExpectCryptoError([&] { ml::VerifyLockRequest(received, key, leader_tail); }, 8);
    } else {
      EXPECT_EQ(ml::VerifyLockRequest(received, key, leader_tail), c.outcome == kLock);
    }
  }
  // An unlock request whose transport is dropped still verifies: the absent
  // transport and the unlock transport both hash as the empty map.
  client::MeetingLockRequest unlock = ml::SignLockRequest(requester_, false, kTail);
  unlock.clear_sigmat_transport();
  // False here is the requested unlock state, not a failed verification, which would throw.
  EXPECT_FALSE(ml::VerifyLockRequest(unlock, requester_.public_key, kTail));
}

TEST(MeetingLockRequest, AuthorMustBeAKeyedHostOrCohost) {
  struct Case {
    // All four combinations are listed; only a host or co-host that is also keyed passes. The
    // trace prints the two flags as digits, so "10" is a host without a key.
    bool host, keyed, accepted;
  } cases[] = {
      {true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.host) + std::to_string(c.keyed));
    if (c.accepted) {
      EXPECT_NO_THROW(ml::CheckLockRequestAuthor(c.host, c.keyed, "P"));
      continue;
    }
    try {
      ml::CheckLockRequestAuthor(c.host, c.keyed, "P(uid:bob)");
      // This records a failure without throwing, so the handler below does not swallow it. An
      // exception of another type escapes the handler and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const halcyx::InternalError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), 82);
      EXPECT_EQ(e.message(), "rejecting request, author is not a co-host P(uid:bob)");
    }
  }
}

TEST_F(MeetingLockTest, RejectionIs68BytesAndVerifies) {
  const client::MeetingLockRejection rejection = ml::SignLockRejection(leader_);
  const std::string wire = rejection.SerializeAsString();
  // Two header bytes, 64 signature bytes and the two bytes 1200 make 68. The empty transport is
  // written as a present field of length zero.
  EXPECT_EQ(wire.size(), 68u);
  EXPECT_EQ(Hex(wire), Compact("0a40") + Hex(rejection.sig()) + "1200");
  ml::VerifyLockRejection(ml::ParseLockRejection(wire), leader_.public_key);
  // Key 1 is the empty transport map and key 2 the value true, so this hash differs from the
  // unlock hash above, whose key 2 holds a0.
  const auto hash = ml::LockRejectionSigHash(client::MeetingLockRejectionSigMaterialTransport());
  EXPECT_EQ(Hex(std::string(hash.begin(), hash.end())), Sha256Hex(Unhex("a2 01 a0 02 f5")));
}

TEST_F(MeetingLockTest, RejectionRefusals) {
  struct Case {
    const char* name;
    std::string wire;  // built from the leader's rejection
    bool leader_key;   // verify with the leader's key, else the requester's
    bool accepted;
  };
  const client::MeetingLockRejection good = ml::SignLockRejection(leader_);
  const std::string sig = good.sig();
  // The transport is appended as raw bytes after the serialized signature, which allows contents
  // that the generated class has no setter for. The signature field is set even when empty, so "no
  // signature" sends 0a00.
  auto with_sig = [](const std::string& s, const std::string& rest) {
    client::MeetingLockRejection r;
    r.set_sig(s);
    return r.SerializeAsString() + Unhex(rest);
  };
  // The same material under the participant-rejection label.
  const auto other_label_sig = halcyx::tarnik::signing::sign_hash(
      leader_, halcyx::constants::kLabel1ClientOnlySigMeetingRejection,
      ml::LockRejectionSigHash(client::MeetingLockRejectionSigMaterialTransport()));
  // The signed transport hashed as a0, and a case passes when its transport still does. Undefined
  // field 1 (0801) is ignored and empty spare bytes (7a00) drop out. Spare bytes "x" (7a0178) are
  // hashed, and an empty spare-fields message (7200) counts as a present map, so both change the
  // hash and are refused.
  const Case cases[] = {
      {"as posted", good.SerializeAsString(), true, true},
      {"without field 2", with_sig(sig, ""), true, true},
      {"transport with an undefined field", with_sig(sig, "12020801"), true, true},
      {"transport with spare bytes", with_sig(sig, "12037a0178"), true, false},
      {"transport with empty spare bytes", with_sig(sig, "12027a00"), true, true},
      {"transport with empty spare fields", with_sig(sig, "12027200"), true, false},
      {"another key", good.SerializeAsString(), false, false},
      {"signature 63 bytes", with_sig(sig.substr(0, 63), "1200"), true, false},
      {"signature 65 bytes", with_sig(sig + "x", "1200"), true, false},
      {"no signature", with_sig("", "1200"), true, false},
      {"signed under the participant-rejection label",
       with_sig(std::string(other_label_sig.begin(), other_label_sig.end()), "1200"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const client::MeetingLockRejection received = ml::ParseLockRejection(c.wire);
    const auto& key = c.leader_key ? leader_.public_key : requester_.public_key;
    if (c.accepted) {
      EXPECT_NO_THROW(ml::VerifyLockRejection(received, key));
    } else {
      ExpectCryptoError([&] { ml::VerifyLockRejection(received, key); }, 8);
    }
  }
}

TEST(MeetingLockRejection, OnlyTheLeaderMayReject) {
  const halcyx::MeetingUserID a({1}), b({2}), c({3});
  struct Case {
    const char* name;
    // Acceptance needs a known leader, a sender equal to it and a receiver that is not the leader.
    // The third case fails on the last condition alone, since there the sender does match.
    std::optional<halcyx::MeetingUserID> leader;
    halcyx::MeetingUserID self, sender;
    bool accepted;
  } cases[] = {
      {"from the leader", a, b, a, true},
      {"no leader known", std::nullopt, b, a, false},
      {"received by the leader itself", a, a, a, false},
      {"from another participant", a, b, c, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.accepted) {
      EXPECT_NO_THROW(ml::CheckLockRejectionSender(k.leader, k.self, k.sender));
      continue;
    }
    try {
      ml::CheckLockRejectionSender(k.leader, k.self, k.sender);
      ADD_FAILURE() << "accepted";
    } catch (const halcyx::InternalError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), 95);
      EXPECT_EQ(e.message(), "rejection message not from leader");
    }
  }
}

TEST(MeetingLockMessages, ParsingKeepsUndefinedFieldsAndRefusesMalformedBytes) {
  // A rejection has no field 14 or 15: one that arrives is kept and sent on.
  const std::string with_spare = Unhex("0a0173 1200 7200");
  const client::MeetingLockRejection r = ml::ParseLockRejection(with_spare);
  // The unknown fields are held as raw bytes and written after the known ones. The input already
  // has field 14 last, so the round trip can be compared byte for byte. The one-byte signature
  // also shows that parsing checks no lengths.
  EXPECT_EQ(Hex(r.unknown_fields()), "7200");
  EXPECT_EQ(r.SerializeAsString(), with_spare);

  // In turn: a tag without a length, a length of 65 with one byte following, and a length of 2
  // with one byte following. Both messages have length-delimited fields 1 and 2, so one list
  // serves both parsers.
  for (const char* hex : {"0a", "0a41 00", "1202 08"}) {
    SCOPED_TRACE(hex);
    ExpectParseError([&] { ml::ParseLockRequest(Unhex(hex)); }, "client.MeetingLockRequest");
    ExpectParseError([&] { ml::ParseLockRejection(Unhex(hex)); }, "client.MeetingLockRejection");
  }
}

}  // namespace
