// Participant rejections ("mr"): the signed material's exact encoding, the
// signature over it checked independently of the library, the notice's wire
// form, and the refusals of a reader.

#include "protocol/rejection/meeting_rejection.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <functional>
#include <string>

#include "foundation/errors.h"
#include "protocol/meeting_lock/lock_rejection.h"
#include "protocol/types_test_util.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace {

using types_test::ExpectDizu;
using types_test::Hex;
using types_test::SeededKey;
using types_test::Unhex;
using types_test::VerifiesIndependently;
using types_test::Wire;
namespace signing = tarnik::signing;

// Passes only if `f` throws a CryptoException with exactly this error. ADD_FAILURE records the
// failure without throwing, so the catch below cannot hide it, and an exception of another type
// leaves the helper and fails the test. A parse error therefore cannot pass for a refused
// signature.
void ExpectVerificationFailure(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "verified";
  } catch (const tarnik::CryptoException& e) {
    EXPECT_EQ(e.error(), tarnik::TarnikError::VERIFICATION_FAILED);
  }
}

TEST(MeetingRejectionMaterial, EncodingsAndDigest) {
  const client::MeetingRejectionSigMaterialTransport empty;
  // Key 1 with the empty nested map, key 2 with true: the same five bytes as
  // the lock rejection's material.
  ExpectDizu(rejection::MakeMeetingRejectionSigMaterial(empty), "a2 01 a0 02 f5");
  // The hash function must give plain SHA-256 over those five bytes, with no label mixed in; the
  // label comes in only when the hash is signed.
  const auto digest = rejection::MeetingRejectionSigHash(empty);
  EXPECT_EQ(Hex(std::string(digest.begin(), digest.end())),
            types_test::Sha256Hex(Unhex("a201a002f5")));

  // `rejected` false is absent like unset; an unset transport adds no key.
  client::MeetingRejectionSigMaterial material = rejection::MakeMeetingRejectionSigMaterial(empty);
  material.set_rejected(false);
  ExpectDizu(material, "a1 01 a0");
  material.clear_transport();
  material.set_rejected(true);
  ExpectDizu(material, "a1 02 f5");

  // Spare values carried by a transport do enter the material.
  client::MeetingRejectionSigMaterialTransport spare;
  // The explicit length passes exactly one byte. It is encoded as 41 01 under key 15, so key 1
  // holds a1 0f 41 01 in place of a0.
  spare.set_spare_bytes("\x01", 1);
  ExpectDizu(rejection::MakeMeetingRejectionSigMaterial(spare), "a2 01 a1 0f 41 01 02 f5");
}

TEST(MeetingRejection, SignedNoticeWireFormAndSignature) {
  const signing::KeyPair leader = SeededKey(1);
  const client::MeetingRejectionRequest notice = rejection::SignMeetingRejection(leader);

  // The 68 bytes are 2 for tag and length, 64 for the signature and 2 for the transport, which is
  // sent as 1200: present but empty.
  const std::string wire = Unhex(Wire(notice));
  ASSERT_EQ(wire.size(), 68u);
  EXPECT_EQ(Hex(wire.substr(0, 2)), "0a40");
  EXPECT_EQ(wire.substr(2, 64), notice.sig());
  EXPECT_EQ(Hex(wire.substr(66)), "1200");

  // Built from the literal bytes and not from the library's material, so an encoding mistake made
  // by both signer and verifier would still show here.
  const std::string material_hash = Unhex(types_test::Sha256Hex(Unhex("a201a002f5")));
  EXPECT_TRUE(VerifiesIndependently(notice.sig(), leader.public_key,
                                    constants::kLabel1ClientOnlySigMeetingRejection,
                                    material_hash));
  // A lock rejection signs the same material hash, so the label alone keeps one kind of signature
  // from passing as the other.
  EXPECT_FALSE(VerifiesIndependently(notice.sig(), leader.public_key,
                                     constants::kLabel1ClientOnlySigMeetingLockRejection,
                                     material_hash));
  EXPECT_NO_THROW(rejection::VerifyMeetingRejection(notice, leader.public_key));
}

TEST(MeetingRejection, ReaderAcceptsOnlyTheLeadersNoticeAsSent) {
  const signing::KeyPair leader = SeededKey(1);
  const signing::KeyPair other = SeededKey(101);
  const client::MeetingRejectionRequest sent = rejection::SignMeetingRejection(leader);

  struct Case {
    const char* name;
    std::function<void(client::MeetingRejectionRequest*)> change;
    bool verifies;
  } cases[] = {
      {"as sent", [](client::MeetingRejectionRequest*) {}, true},
      // The rebuilt material sets the transport either way.
      {"without transport", [](client::MeetingRejectionRequest* r) { r->clear_sigmat_transport(); },
       true},
      {"transport with an undefined field",
       [](client::MeetingRejectionRequest* r) {
         // 2805 is field 5 holding the varint 5. The transport does not define that field, so it
         // stays among the unknown fields and never reaches the hashed material.
         ASSERT_TRUE(r->mutable_sigmat_transport()->ParseFromString(Unhex("2805")));
       },
       true},
      {"transport with spare bytes",
       [](client::MeetingRejectionRequest* r) {
         // Key 1 of the rebuilt material becomes a map with key 15 instead of a0, so its hash is
         // no longer the signed one.
         r->mutable_sigmat_transport()->set_spare_bytes("x");
       },
       false},
      {"transport with spare fields",
       [](client::MeetingRejectionRequest* r) {
         // An empty spare message is enough: its presence adds key 14 with a0 and changes the
         // hash.
         r->mutable_sigmat_transport()->mutable_spare_fields_broken_do_not_use();
       },
       false},
      {"signature flipped",
       [](client::MeetingRejectionRequest* r) { (*r->mutable_sig())[10] ^= 1; }, false},
      {"signature 63 bytes",
       [](client::MeetingRejectionRequest* r) { r->mutable_sig()->pop_back(); }, false},
      // A valid signature with one byte more is refused, not cut back.
      {"signature 65 bytes",
       [](client::MeetingRejectionRequest* r) { r->mutable_sig()->push_back(0); }, false},
      {"no signature", [](client::MeetingRejectionRequest* r) { r->clear_sig(); }, false},
      {"signed by another key",
       [&](client::MeetingRejectionRequest* r) { *r = rejection::SignMeetingRejection(other); },
       false},
      {"lock rejection's signature",
       [&](client::MeetingRejectionRequest* r) {
         // The leader's own key signs the same five bytes here, so nothing but the label is left
         // to make verification fail.
         r->set_sig(meeting_lock::SignLockRejection(leader).sig());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every notice crosses the wire before it is checked.
    client::MeetingRejectionRequest changed = sent;
    // Each case alters its own copy of `sent`, so changes do not add up from one case to the next.
    c.change(&changed);
    const client::MeetingRejectionRequest received =
        rejection::ParseMeetingRejection(changed.SerializeAsString());
    if (c.verifies) {
      EXPECT_NO_THROW(rejection::VerifyMeetingRejection(received, leader.public_key));
    } else {
      ExpectVerificationFailure(
          [&] { rejection::VerifyMeetingRejection(received, leader.public_key); });
    }
  }

  // Nor does a participant rejection pass for a lock rejection.
  client::MeetingLockRejection as_lock;
  as_lock.set_sig(sent.sig());
  // The empty transport gives the notice the same shape as a real lock rejection, leaving the
  // signature as the one thing that differs.
  as_lock.mutable_sigmat_transport();
  ExpectVerificationFailure([&] { meeting_lock::VerifyLockRejection(as_lock, leader.public_key); });
}

TEST(MeetingRejection, ParseKeepsUndefinedFieldsAndRefusesMalformedBytes) {
  // The notice has no field 14 or 15: a received one travels on unchanged.
  const std::string with_extra = Unhex("0a 01 aa 12 00 7a 01 ff");
  // 7a 01 ff is field 15, length-delimited, with one byte. Unknown bytes are written after the
  // known fields, which is where they already stood, so serialising again gives the input back.
  const client::MeetingRejectionRequest parsed = rejection::ParseMeetingRejection(with_extra);
  EXPECT_EQ(Hex(parsed.sig()), "aa");
  EXPECT_TRUE(parsed.has_sigmat_transport());
  EXPECT_EQ(Hex(parsed.unknown_fields()), "7a01ff");
  EXPECT_EQ(Hex(parsed.SerializeAsString()), Hex(with_extra));

  // Zero bytes are a valid message with no field set. Parsing accepts it, and the missing
  // signature is refused only on verification, as in the "no signature" case above.
  EXPECT_EQ(rejection::ParseMeetingRejection("").ByteSizeLong(), 0u);

  // In order: a tag with no length, a length of 5 with one byte behind it, field number 0, a
  // transport said to be 2 bytes long with only one left, and an end-group tag that no group
  // opened.
  for (const char* hex : {"0a", "0a 05 aa", "00", "12 02 78", "0c"}) {
    SCOPED_TRACE(hex);
    try {
      rejection::ParseMeetingRejection(Unhex(hex));
      ADD_FAILURE() << "parsed";
    } catch (const ProtobufParseException& e) {
      EXPECT_EQ(e.code(), 6001);
      EXPECT_EQ(e.message(), "parsing message error: client.MeetingRejectionRequest");
    }
  }
}

// Neither rejection notice is ever hashed; trying throws before anything is
// fed to the hasher.
TEST(MeetingRejection, NoticesRefuseToBeHashed) {
  // Both notices are fully signed, so the refusal comes from their type and not from a field that
  // is missing.
  client::MeetingRejectionRequest request = rejection::SignMeetingRejection(SeededKey(1));
  client::MeetingLockRejection lock = meeting_lock::SignLockRejection(SeededKey(1));
  struct Case {
    const char* type;
    std::function<void(dizu::DizuHasher&)> feed;
  } cases[] = {
      {"client.MeetingRejectionRequest", [&](dizu::DizuHasher& h) { request.DizuHashInner(h); }},
      {"client.MeetingLockRejection", [&](dizu::DizuHasher& h) { lock.DizuHashInner(h); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Every case gets a new string and hasher, so bytes captured for one type cannot be blamed on
    // the other.
    std::string fed;
    dizu::DizuHasher h;
    h.CaptureInto(&fed);
    try {
      c.feed(h);
      ADD_FAILURE() << "hashed";
    } catch (const dizu::DizuDisabledException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("DIZU disabled for message: ") + c.type);
    }
    h.Final();  // flushes anything buffered into `fed`
    EXPECT_EQ(fed, "");
  }
}

}  // namespace
}  // namespace halcyx
