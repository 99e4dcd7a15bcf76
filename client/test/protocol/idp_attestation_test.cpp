/*
 * Checks how an identity-provider token is bound to a device key and a domain name (ADN). The
 * signer puts all three in a record, hashes its DIZU encoding and signs that hash under a context
 * label; the envelope it returns carries the token, signature and key but not the ADN. The
 * verifier therefore takes the ADN from its caller, rebuilds the record from the envelope and
 * checks the signature over the new hash. The tests go from canonical encodings through snapshots
 * to signing, tampering, and wrapping the envelope as bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/halcyxd/v1/idp.pb.h"
#include "protocol/idp/attestation.h"
#include "protocol/types_test_util.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::Hex;
using types_test::PairOfSeed;
using types_test::Rep;
using types_test::Sha256Hex;
using types_test::Unhex;
using types_test::Wire;
namespace v1 = halcyxd::v1;
namespace signing = tarnik::signing;

// The attestation signatures' context text.
constexpr char kLabel[] = "Zqeyxh-3-QfkirwGira-Dmu-AhziwrrsWjhfyyrymrx";

// RFC 8032 section 7.1, TEST 1 and TEST 2 seeds and public keys.
constexpr char kSeed1[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key that belongs to kSeed1; the expected encodings below depend on the two matching.
constexpr char kPublic1[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr char kSeed2[] = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

// Two tag bytes precede the 32 key bytes: first a version, then a key type. The tampering cases
// change each of them in turn.
const std::string kKeyHex = std::string("0101") + kPublic1;  // 34-byte tagged form

v1::IDPAttestation Attestation(const std::string& jwt) {
  v1::IDPAttestation a;
  a.set_jwt(jwt);
  return a;
}

// Returns the code of a CryptoException, or 0 if nothing was thrown, in which case the text is
// left untouched. Other exception types pass through and fail the test, so a parse error cannot be
// mistaken for a crypto error.
int32_t CryptoCode(const std::function<void()>& f, std::string* what = nullptr) {
  try {
    f();
  } catch (const tarnik::CryptoException& e) {
    if (what) *what = e.what();
    return e.code();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Canonical encodings.

TEST(IdpAttestationSchema, TokenEncodings) {
  // The lengths sit on both sides of each point where the CBOR head grows: 23 fits in the head
  // byte (57), 24 needs one more byte (58 18), 256 needs two (59 0100) and 65536 needs four (5a
  // 00010000). A wrong head would change the hash, and with it the signatures.
  struct Case {
    const char* name;
    std::string jwt;
    std::string encoding;
  } cases[] = {
      {"abc", "abc", "a1 01 43 616263"},
      {"empty token", "", "a0"},
      {"23 bytes, short head", std::string(23, 'a'), "a1 01 57 " + Rep("61", 23)},
      {"24 bytes, one-byte length", std::string(24, 'a'), "a1 01 5818 " + Rep("61", 24)},
      {"255 bytes", std::string(255, 'a'), "a1 01 58ff " + Rep("61", 255)},
      {"256 bytes, two-byte length", std::string(256, 'a'), "a1 01 590100 " + Rep("61", 256)},
      {"65535 bytes", std::string(65535, 'a'), "a1 01 59ffff " + Rep("61", 65535)},
      {"65536 bytes, four-byte length", std::string(65536, 'a'),
       "a1 01 5a00010000 " + Rep("61", 65536)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectDizu(Attestation(c.jwt), c.encoding);
  }
  // Set to empty and never set hash alike.
  EXPECT_EQ(Encoding(v1::IDPAttestation()), "a0");
}

// The token is encoded as a byte string (43 for three bytes) but the ADN as text (6b for the 11
// characters of example.com). The key is its 34-byte tagged form, hence the length 58 22, inside a
// map of its own.
TEST(IdpAttestationSchema, RecordEncodings) {
  const signing::KeyPair pair = PairOfSeed(kSeed1);
  struct Case {
    const char* name;
    std::function<void(v1::IDPAttestationDataDizu&)> build;
    std::string encoding;
  } cases[] = {
      {"as the signer builds it",
       [&](v1::IDPAttestationDataDizu& r) {
         r = idp::MakeAttestationRecord(Attestation("abc"), "example.com", pair.public_key);
       },
       "a3 01 a1014361626302 6b 6578616d706c652e636f6d 03 a1 01 5822 " + kKeyHex},
      {"present attestation with an empty token still counts",
       [](v1::IDPAttestationDataDizu& r) { r.mutable_attestation(); }, "a1 01 a0"},
      {"an explicitly empty ADN is not hashed",
       [](v1::IDPAttestationDataDizu& r) { r.set_adn(""); }, "a0"},
      {"all five fields",
       [&](v1::IDPAttestationDataDizu& r) {
         r = idp::MakeAttestationRecord(Attestation("abc"), "a", pair.public_key);
         r.mutable_spare_fields();
         r.set_spare_bytes("z");
       },
       "a5 01 a10143616263 02 6161 03 a1015822" + kKeyHex + " 0e a0 0f 417a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::IDPAttestationDataDizu r;
    c.build(r);
    ExpectDizu(r, c.encoding);
  }
  // The wire keeps the empty ADN as 12 00 although the hash ignores it, so two records with
  // different bytes can share one hash.
  v1::IDPAttestationDataDizu empty_adn;
  empty_adn.set_adn("");
  EXPECT_EQ(Wire(empty_adn), "1200");
}

// Signature and key are each wrapped in a one-field message, so each shows up as a nested map a1
// 01. The 64 signature bytes need the head 58 40.
TEST(IdpAttestationSchema, EnvelopeAndWrapperEncodings) {
  v1::SignedIDPAttestation envelope;
  *envelope.mutable_attestation() = Attestation("abc");
  envelope.mutable_sig()->set_value(Unhex(Rep("07", 64)));
  envelope.mutable_device_key()->set_value(Unhex(kKeyHex));
  ExpectDizu(envelope, "a3 01 a10143616263 02 a1015840" + Rep("07", 64) + " 03 a1015822" + kKeyHex);

  v1::SerializedSignedIDPAttestation wrapped;
  ExpectDizu(wrapped, "a0");
  // Setting the bytes to empty must hash like never setting them, so the encoding stays a0.
  wrapped.set_attestation_bytes("");
  ExpectDizu(wrapped, "a0");
  wrapped.set_attestation_bytes(Unhex("0102"));
  ExpectDizu(wrapped, "a1 01 42 0102");
}

TEST(IdpAttestationSchema, SnapshotIsNeverHashed) {
  const signing::KeyPair pair = PairOfSeed(kSeed1);
  // Both an empty and a filled snapshot are tried, since the refusal belongs to the type and must
  // not depend on its content.
  for (const v1::IdentitySnapshot& s :
       {v1::IdentitySnapshot(), idp::MakeIdentitySnapshot(pair.public_key)}) {
    std::string captured;
    dizu::DizuHasher h;
    h.CaptureInto(&captured);
    try {
      s.DizuHashInner(h);
      ADD_FAILURE() << "hashing did not throw";
    } catch (const dizu::DizuDisabledException& e) {
      EXPECT_STREQ(e.what(), "DIZU disabled for message: halcyxd.v1.IdentitySnapshot");
    }
    // Final pushes out anything buffered, so an empty capture means that nothing was fed before
    // the exception.
    h.Final();
    EXPECT_EQ(captured, "");
  }
}

TEST(IdpAttestationSchema, TypeNamesAndInitialization) {
  // These exact names also appear in the parse and hash error texts checked in this suite, so
  // renaming a message changes those texts as well.
  EXPECT_EQ(v1::IdentitySnapshot().GetTypeName(), "halcyxd.v1.IdentitySnapshot");
  EXPECT_EQ(v1::IDPAttestation().GetTypeName(), "halcyxd.v1.IDPAttestation");
  EXPECT_EQ(v1::IDPAttestationDataDizu().GetTypeName(), "halcyxd.v1.IDPAttestationDataDizu");
  EXPECT_EQ(v1::SignedIDPAttestation().GetTypeName(), "halcyxd.v1.SignedIDPAttestation");
  EXPECT_EQ(v1::SerializedSignedIDPAttestation().GetTypeName(),
            "halcyxd.v1.SerializedSignedIDPAttestation");
  v1::SignedIDPAttestation envelope;
  // Sub-messages that are present but empty do not make the envelope uninitialised: neither they
  // nor the envelope has a required part left unset.
  envelope.mutable_attestation();
  envelope.mutable_spare_fields();
  EXPECT_TRUE(envelope.IsInitialized());
}

TEST(IdpAttestationSchema, WireFieldNumbers) {
  v1::SignedIDPAttestation envelope;
  envelope.set_spare_bytes("s");
  envelope.mutable_spare_fields();
  envelope.mutable_device_key()->set_value("k");
  envelope.mutable_sig()->set_value("g");
  envelope.mutable_attestation()->set_jwt("j");
  // Written in field-number order whatever the order of setting.
  EXPECT_EQ(Wire(envelope), Compact("0a03 0a016a 1203 0a0167 1a03 0a016b 7200 7a0173"));

  // The tail is set first but is field 2, so the device key, field 1, still leads the bytes.
  v1::IdentitySnapshot snapshot;
  snapshot.mutable_user_sigchain_tail()->set_hash("h");
  snapshot.mutable_device_key()->set_value("k");
  EXPECT_EQ(Wire(snapshot), Compact("0a03 0a016b 1203 0a0168"));
}

// ---------------------------------------------------------------------------
// Snapshots.

TEST(IdpSnapshot, CarriesOnlyTheDeviceKey) {
  const signing::KeyPair pair = PairOfSeed(kSeed1);
  const v1::IdentitySnapshot s = idp::MakeIdentitySnapshot(pair.public_key);
  EXPECT_FALSE(s.has_user_sigchain_tail());
  // The lengths nest: the key value is 0x22 = 34 bytes, and its tag and length bring the outer
  // message to 0x24 = 36. The tail adds nothing because it was never set.
  EXPECT_EQ(Wire(s), Compact("0a24 0a22" + kKeyHex));

  const v1::IdentitySnapshot back = idp::ParseIdentitySnapshot(Unhex("0a24 0a22" + kKeyHex));
  EXPECT_EQ(back.device_key().value(), Unhex(kKeyHex));
  // Content is the reader's business: an empty snapshot parses.
  EXPECT_FALSE(idp::ParseIdentitySnapshot("").has_device_key());
}

TEST(IdpSnapshot, UnparsableBytesNameTheType) {
  // A tag without a length, field number zero, a length that runs past the end, and an end-group
  // tag with no group open. Each must give the same code and name the type being parsed.
  const char* const inputs[] = {"0a", "00", "0a05 0a03", "0c"};
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    try {
      idp::ParseIdentitySnapshot(Unhex(input));
      ADD_FAILURE() << "parsed";
    } catch (const ProtobufParseException& e) {
      EXPECT_EQ(e.code(), 6001);
      EXPECT_EQ(e.message(), "parsing message error: halcyxd.v1.IdentitySnapshot");
    }
  }
}

// ---------------------------------------------------------------------------
// Signing and verifying.

class IdpSignedAttestation : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so the key pair must stay above the
  // envelope that is signed with it.
  const signing::KeyPair pair_ = PairOfSeed(kSeed1);
  const signing::KeyPair other_ = PairOfSeed(kSeed2);
  const v1::SignedIDPAttestation envelope_ =
      idp::MakeSignedAttestation(pair_, Attestation("abc"), "example.com");
};

// Pins what is signed and not just that signing and verifying agree: if both sides changed the
// record in the same way, a round trip would still pass while older signatures stopped verifying.
TEST_F(IdpSignedAttestation, SignsTheLabelledHashOfTheRecord) {
  EXPECT_EQ(envelope_.attestation().jwt(), "abc");
  EXPECT_EQ(envelope_.device_key().value(), Unhex(kKeyHex));
  EXPECT_FALSE(envelope_.has_spare_fields());
  EXPECT_FALSE(envelope_.has_spare_bytes());
  ASSERT_EQ(envelope_.sig().value().size(), 64u);

  // Check independently of the library's hashing: the signed message is
  // SHA-256(label) followed by SHA-256 of the record's known encoding.
  const std::string encoding =
      Unhex("a3 01 a10143616263 02 6b 6578616d706c652e636f6d 03 a1015822" + kKeyHex);
  // The message has a fixed 64 bytes, two SHA-256 digests end to end. Hashing the label first ties
  // the signature to this one use.
  const std::string message = Unhex(Sha256Hex(kLabel)) + Unhex(Sha256Hex(encoding));
  EXPECT_NO_THROW(signing::lowlevel::verify_detached(pair_.public_key, tarnik::ByteSpan(message),
                                                     tarnik::ByteSpan(envelope_.sig().value())));

  // The verifier returns the device key it read from the envelope, so a caller gets the key only
  // when the signature holds.
  const signing::PublicKey key = idp::VerifySignedAttestation(envelope_, "example.com");
  EXPECT_EQ(key, pair_.public_key);
}

// Each case changes one thing in a valid envelope or in the ADN passed to the verifier. Code 8 is
// expected where key and signature are well formed but the signature does not match the rebuilt
// record. Code 31 comes with a wrong length, and 24 and 23 with a wrong type or version byte in
// the key. Additions to the spare fields give 8 as well, because the rebuilt record takes them in
// and its hash changes.
TEST_F(IdpSignedAttestation, RefusesWhatWasNotSigned) {
  struct Case {
    const char* name;
    std::function<void(v1::SignedIDPAttestation&)> change;
    std::string adn;
    int32_t code;
    const char* text;  // part of the error text, or null
  } cases[] = {
      {"another ADN", [](v1::SignedIDPAttestation&) {}, "example.org", 8, nullptr},
      {"empty ADN", [](v1::SignedIDPAttestation&) {}, "", 8, nullptr},
      {"another token",
       [](v1::SignedIDPAttestation& e) { e.mutable_attestation()->set_jwt("abd"); }, "example.com",
       8, nullptr},
      {"attestation removed", [](v1::SignedIDPAttestation& e) { e.clear_attestation(); },
       "example.com", 8, nullptr},
      {"another key",
       [&](v1::SignedIDPAttestation& e) {
         // A real key in the right format, so it gets past the length and tag checks and fails
         // only at the signature.
         e.mutable_device_key()->set_value(std::string(
             reinterpret_cast<const char*>(other_.public_key.data()), other_.public_key.size()));
       },
       "example.com", 8, nullptr},
      {"flipped signature byte",
       [](v1::SignedIDPAttestation& e) { (*e.mutable_sig()->mutable_value())[10] ^= 0x01; },
       "example.com", 8, nullptr},
      {"spare bytes added", [](v1::SignedIDPAttestation& e) { e.set_spare_bytes("x"); },
       "example.com", 8, nullptr},
      {"empty spare fields added", [](v1::SignedIDPAttestation& e) { e.mutable_spare_fields(); },
       "example.com", 8, nullptr},
      {"signature of 63 bytes",
       [](v1::SignedIDPAttestation& e) { e.mutable_sig()->mutable_value()->pop_back(); },
       "example.com", 31, "from_string: DetachedSig k"},
      {"signature of 65 bytes",
       [](v1::SignedIDPAttestation& e) { e.mutable_sig()->mutable_value()->push_back('\0'); },
       "example.com", 31, "from_string: DetachedSig k"},
      {"no signature", [](v1::SignedIDPAttestation& e) { e.clear_sig(); }, "example.com", 31,
       "from_string: DetachedSig k"},
      {"key of 33 bytes",
       [](v1::SignedIDPAttestation& e) { e.mutable_device_key()->mutable_value()->pop_back(); },
       "example.com", 31, "from_string: PublicKey k"},
      {"key of 35 bytes",
       [](v1::SignedIDPAttestation& e) {
         e.mutable_device_key()->mutable_value()->push_back('\0');
       },
       "example.com", 31, "from_string: PublicKey k"},
      {"no key", [](v1::SignedIDPAttestation& e) { e.clear_device_key(); }, "example.com", 31,
       "from_string: PublicKey k"},
      {"key checked before signature",
       [](v1::SignedIDPAttestation& e) {
         // Both fields are a byte short, which alone would give the same code for either. The text
         // must name the key, which shows that it is read first.
         e.mutable_device_key()->mutable_value()->pop_back();
         e.mutable_sig()->mutable_value()->pop_back();
       },
       "example.com", 31, "from_string: PublicKey k"},
      {"key with a secret-key type byte",
       [](v1::SignedIDPAttestation& e) { (*e.mutable_device_key()->mutable_value())[1] = 2; },
       "example.com", 24, nullptr},
      {"key with version 2",
       [](v1::SignedIDPAttestation& e) { (*e.mutable_device_key()->mutable_value())[0] = 2; },
       "example.com", 23, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so the damage done by one case does not reach the next.
    v1::SignedIDPAttestation e = envelope_;
    c.change(e);
    std::string what;
    EXPECT_EQ(CryptoCode([&] { idp::VerifySignedAttestation(e, c.adn); }, &what), c.code);
    if (c.text) {
      EXPECT_NE(what.find(c.text), std::string::npos) << what;
    }
  }
}

TEST_F(IdpSignedAttestation, VerifiesWhatTheSignerCovered) {
  // A writer that sets the spare fields in the envelope signs a record that
  // holds the same values.
  // The record always holds the attestation (an empty one when `attestation`
  // is null); the envelope only when it is given.
  auto signed_with = [&](const std::function<void(v1::IDPAttestationDataDizu&)>& extra,
                         const v1::IDPAttestation* attestation) {
    v1::IDPAttestationDataDizu record = idp::MakeAttestationRecord(
        attestation ? *attestation : v1::IDPAttestation(), "example.com", pair_.public_key);
    extra(record);
    // Signs the record directly rather than through MakeSignedAttestation, which is given no spare
    // fields to cover.
    const signing::DetachedSig sig = signing::sign_hash(pair_, kLabel, dizu::DizuHash(record));
    v1::SignedIDPAttestation e;
    // With no attestation the record still holds an empty one, hashed as 01 a0. The envelope
    // leaves the field out, so verification succeeds only if the rebuilt record puts the empty
    // message back.
    if (attestation) *e.mutable_attestation() = *attestation;
    e.mutable_sig()->set_value(std::string(sig.begin(), sig.end()));
    e.mutable_device_key()->set_value(Unhex(kKeyHex));
    // Copied only if present: a sub-message that is present but empty adds 0e a0 to the hash, so
    // creating one here would break the match with the signed record.
    if (record.has_spare_fields()) *e.mutable_spare_fields() = record.spare_fields();
    if (record.has_spare_bytes()) e.set_spare_bytes(record.spare_bytes());
    return e;
  };
  const v1::IDPAttestation abc = Attestation("abc");
  struct Case {
    const char* name;
    v1::SignedIDPAttestation envelope;
  } cases[] = {
      {"spare bytes signed",
       signed_with([](v1::IDPAttestationDataDizu& r) { r.set_spare_bytes("x"); }, &abc)},
      {"spare fields signed", signed_with(
                                  [](v1::IDPAttestationDataDizu& r) {
                                    r.mutable_spare_fields()->add_string_values("later");
                                  },
                                  &abc)},
      {"empty spare bytes are no signed data",
       [&] {
         // Reuses the original signature. Empty spare bytes are left out of the hash, so the
         // rebuilt record still hashes to what was signed.
         v1::SignedIDPAttestation e = envelope_;
         e.set_spare_bytes("");
         return e;
       }()},
      {"absent attestation verifies as an empty one",
       signed_with([](v1::IDPAttestationDataDizu&) {}, nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NO_THROW(idp::VerifySignedAttestation(c.envelope, "example.com"));
  }
  // Confirms that the last case really lacks the attestation. The index follows the order of the
  // table, so a case inserted before it must move this number.
  EXPECT_FALSE(cases[3].envelope.has_attestation());
}

// The rebuilt record takes the ADN and key from the arguments and the rest from the envelope. A
// missing spare message must stay missing, as an empty one would add a pair to the hash.
TEST_F(IdpSignedAttestation, RebuiltRecordCopiesSpareFieldsOnlyWhenPresent) {
  v1::SignedIDPAttestation e = envelope_;
  v1::IDPAttestationDataDizu r = idp::RebuildAttestationRecord(e, "d", pair_.public_key);
  EXPECT_FALSE(r.has_spare_fields());
  EXPECT_TRUE(r.has_attestation());
  e.mutable_spare_fields()->add_uint64_values(5);
  e.set_spare_bytes("b");
  r = idp::RebuildAttestationRecord(e, "d", pair_.public_key);
  // Five pairs, a5. The spare message encodes as a1 05 81 05: its field 5 holds an array of one
  // element, the number 5. The one-letter ADN is 61 64 and the spare byte string is 41 62.
  ExpectDizu(r, "a5 01 a10143616263 02 6164 03 a1015822" + kKeyHex + " 0e a1058105 0f 4162");
}

// The wrapper holds the serialised envelope as plain bytes. Equal bytes after the round trip show
// that no field was lost, and the last check shows that the signature survives too.
TEST_F(IdpSignedAttestation, WrapAndUnwrapKeepEveryField) {
  v1::SignedIDPAttestation e = envelope_;
  const v1::SerializedSignedIDPAttestation wrapped = idp::WrapSignedAttestation(e);
  EXPECT_EQ(wrapped.attestation_bytes(), e.SerializeAsString());
  const auto back = idp::UnwrapSignedAttestation(wrapped);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->SerializeAsString(), e.SerializeAsString());
  EXPECT_EQ(idp::VerifySignedAttestation(*back, "example.com"), pair_.public_key);
}

TEST_F(IdpSignedAttestation, HashDoesNotDependOnTheEnvelopesByteForm) {
  // The same envelope with its fields in reverse order, a field 1 sent in two
  // parts that merge, and an unknown field.
  v1::SignedIDPAttestation only_key, only_sig;
  *only_key.mutable_device_key() = envelope_.device_key();
  *only_sig.mutable_sig() = envelope_.sig();
  // Key (field 3) comes before signature (field 2), then the attestation arrives as an empty
  // message followed by one with the token, which protobuf merges into a single field 1. 28 01 is
  // field 5, which the envelope does not define.
  const std::string reordered = only_key.SerializeAsString() + only_sig.SerializeAsString() +
                                Unhex("0a00") + Unhex("0a05 0a03616263") + Unhex("2801");
  v1::SerializedSignedIDPAttestation wrapped;
  wrapped.set_attestation_bytes(reordered);
  const auto parsed = idp::UnwrapSignedAttestation(wrapped);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_NE(parsed->SerializeAsString(), envelope_.SerializeAsString());  // unknown field kept
  // The hash is taken over the rebuilt record, not over the received bytes, so order, split fields
  // and the unknown field have no effect on it.
  EXPECT_EQ(
      dizu::DizuHash(idp::RebuildAttestationRecord(*parsed, "example.com", pair_.public_key)),
      dizu::DizuHash(idp::RebuildAttestationRecord(envelope_, "example.com", pair_.public_key)));
  EXPECT_NO_THROW(idp::VerifySignedAttestation(*parsed, "example.com"));
}

TEST(IdpUnwrap, EmptyMeansNoneAndGarbageNamesTheType) {
  EXPECT_FALSE(idp::UnwrapSignedAttestation(v1::SerializedSignedIDPAttestation()).has_value());
  // An explicitly empty value is treated like an absent one: both mean that there is no
  // attestation, and neither is an error.
  v1::SerializedSignedIDPAttestation present_empty;
  present_empty.set_attestation_bytes("");
  EXPECT_FALSE(idp::UnwrapSignedAttestation(present_empty).has_value());

  // A varint tag that never ends, a length that runs past the input, field number zero, and a key
  // field that promises a byte that is missing. None is empty, so each must throw rather than give
  // an empty result.
  const char* const inputs[] = {"ff", "0a05 0a03", "00", "1a01"};
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    v1::SerializedSignedIDPAttestation w;
    w.set_attestation_bytes(Unhex(input));
    try {
      idp::UnwrapSignedAttestation(w);
      ADD_FAILURE() << "parsed";
    } catch (const ProtobufParseException& e) {
      EXPECT_EQ(e.code(), 6001);
      EXPECT_EQ(e.message(), "parsing message error: halcyxd.v1.SignedIDPAttestation");
    }
  }
}

TEST(IdpKeyAndSignatureFields, ExactSizesOnly) {
  v1::SignedIDPAttestation e;
  e.mutable_device_key()->set_value(Unhex(kKeyHex));
  e.mutable_sig()->set_value(Unhex(Rep("ab", 64)));
  // The key object's bytes include the two tag bytes, so the full 34-byte form comes back and not
  // just the 32 key bytes.
  EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(idp::AttestationDeviceKey(e).data()),
                            signing::PublicKey::kSize)),
            kKeyHex);
  const signing::DetachedSig sig = idp::AttestationSignature(e);
  EXPECT_EQ(Hex(std::string(sig.begin(), sig.end())), Rep("ab", 64));
  // The sizes surround the valid 34. Filling with 01 gives correct version and type bytes wherever
  // there is room for them, so the length is what gets refused.
  for (size_t n : {0u, 1u, 33u, 35u, 66u}) {
    SCOPED_TRACE(n);
    e.mutable_device_key()->set_value(std::string(n, '\x01'));
    EXPECT_EQ(CryptoCode([&] { idp::AttestationDeviceKey(e); }), 31);
  }
  // The same for the valid 64, with half and double the size as well as one byte either way. The
  // key set by the loop above is still invalid, which does not matter because this reader looks
  // only at the signature.
  for (size_t n : {0u, 32u, 63u, 65u, 128u}) {
    SCOPED_TRACE(n);
    e.mutable_sig()->set_value(std::string(n, '\x01'));
    EXPECT_EQ(CryptoCode([&] { idp::AttestationSignature(e); }), 31);
  }
}

}  // namespace
}  // namespace halcyx
