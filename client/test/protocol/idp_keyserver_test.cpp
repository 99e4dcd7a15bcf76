/*
 * Pins the exact bytes of the protobuf messages that post an identity attestation to a key server
 * and fetch it back, and the behaviour of the helpers that build them. The schema tests fill
 * messages by hand and compare their hex with literals, so a renumbered or retyped field shows up
 * as a byte difference. The request tests do the same with messages from the idp builders, and
 * check that an empty key or an expiry that doesn't fit is refused. The round trips take an
 * attestation through signing, wrapping, serialising, parsing, unwrapping and verifying, in that
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/halcyxd/v1/halcyxd_idp.pb.h"
#include "protocol/idp/attestation.h"
#include "protocol/idp/attestation_requests.h"
#include "protocol/types/identity_visibility.h"
#include "protocol/types/sigchain_token.h"
#include "protocol/types_test_util.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::Hex;
using types_test::Muid;
using types_test::PairOfSeed;
using types_test::Unhex;
using types_test::Wire;
namespace v1 = halcyxd::v1;
namespace signing = tarnik::signing;

// RFC 8032 section 7.1, TEST 1.
constexpr char kSeed[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public half of kSeed. The tests derive their key from the seed while expected bytes use this
// literal, so a wrong derivation can't cancel itself out.
constexpr char kPublic[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The serialised key is 34 bytes: two of prefix and 32 of key. That explains the lengths in the
// get requests: 0A 22 for the 34 bytes (0x22), and 12 24 for the 36 bytes (0x24) of the message
// around them.
const std::string kKeyHex = std::string("0101") + kPublic;

// Fallback, picked when the specialisation below can't be formed for T.
template <typename T, typename = void>
struct HasDizuMember : std::false_type {};
// If DizuHashInner can be called on a const T with a hasher, void_t yields void and this more
// specialised form wins. A member callable only on a non-const object would count as missing.
template <typename T>
struct HasDizuMember<T, std::void_t<decltype(std::declval<const T&>().DizuHashInner(
                            std::declval<dizu::DizuHasher&>()))>> : std::true_type {};

// None of the key server's attestation messages is ever hashed: they have no
// hashing member at all, not even a refusing one.
static_assert(!HasDizuMember<v1::PostIDPAttestationRequest>::value, "");
static_assert(!HasDizuMember<v1::PostIDPAttestationResponse>::value, "");
static_assert(!HasDizuMember<v1::PostSigchainIDPAttestationRequest>::value, "");
static_assert(!HasDizuMember<v1::PostSigchainIDPAttestationResponse>::value, "");
static_assert(!HasDizuMember<v1::GetIDPAttestationRequest>::value, "");
static_assert(!HasDizuMember<v1::GetIDPAttestationResponse>::value, "");
// Guards the negative checks above. If the member were renamed or its parameters changed, the
// trait would be false for every type and those asserts would pass without testing anything.
static_assert(HasDizuMember<v1::SerializedSignedIDPAttestation>::value, "the check itself works");

// ---------------------------------------------------------------------------
// Schema.

template <typename Message>
void ExpectEmptyRoundTrip(const char* type_name) {
  SCOPED_TRACE(type_name);
  Message m;
  EXPECT_EQ(m.GetTypeName(), type_name);
  EXPECT_EQ(Wire(m), "");
  Message back;
  // Protobuf refuses to parse a message that lacks a required field, so success on zero bytes
  // shows that an empty message is a complete one.
  EXPECT_TRUE(back.ParseFromString(""));
  EXPECT_TRUE(back.IsInitialized());
  EXPECT_EQ(back.ByteSizeLong(), 0u);
}

TEST(IdpKeyserverSchema, EmptyMessagesOfEveryType) {
  ExpectEmptyRoundTrip<v1::PostIDPAttestationRequest>("halcyxd.v1.PostIDPAttestationRequest");
  ExpectEmptyRoundTrip<v1::PostIDPAttestationResponse>("halcyxd.v1.PostIDPAttestationResponse");
  ExpectEmptyRoundTrip<v1::PostSigchainIDPAttestationRequest>(
      "halcyxd.v1.PostSigchainIDPAttestationRequest");
  ExpectEmptyRoundTrip<v1::PostSigchainIDPAttestationResponse>(
      "halcyxd.v1.PostSigchainIDPAttestationResponse");
  ExpectEmptyRoundTrip<v1::GetIDPAttestationRequest>("halcyxd.v1.GetIDPAttestationRequest");
  ExpectEmptyRoundTrip<v1::GetIDPAttestationResponse>("halcyxd.v1.GetIDPAttestationResponse");
}

TEST(IdpKeyserverSchema, FieldNumbersOfEachMessage) {
  struct Case {
    const char* name;
    std::function<std::string()> wire;
    std::string expected;
  } cases[] = {
      {"sigchain post uses its own numbers",
       [] {
         // The setters run out of field order and the output still comes in ascending field
         // numbers: the sequence number, set near the end, is field 1 and opens the bytes with 0A
         // 02 08 05. A tag is the number times 8 plus the wire type, so 42 is field 8 with a
         // length.
         v1::PostSigchainIDPAttestationRequest r;
         r.mutable_meeting_user_id()->set_value(Unhex("aa"));
         *r.mutable_sigchain_token() =
             sigchain_utils::make_sigchain_token(v1::SigchainToken_TokenType_VAK, "t");
         r.mutable_isk()->set_value(Unhex("01"));
         // A string set to empty is still present, so the envelope holds 0A 00 and field 6 comes
         // out as 32 02 0A 00.
         r.mutable_signed_attestation()->set_attestation_bytes("");
         *r.mutable_id_visibility() = types::AttestationPostVisibility(false, false);
         r.mutable_attestation_exp()->set_unix_nanos(0);
         r.set_flag_2(true);
         r.mutable_user_chain_seqno()->set_value(5);
         // Asking for the mutable submessage is enough to mark it present, which writes 72 00.
         r.mutable_spare_fields();
         r.set_spare_bytes("");
         return Wire(r);
       },
       "0a02 0805 1001 1a02 0800 2206 22040800 1000 3202 0a00 3a03 0a0101 4205 0a0174 1000 "
       "4a03 0a01aa 7200 7a00"},
      {"post response: info is field 1",
       [] {
         v1::PostIDPAttestationResponse r;
         // The three response cases set different members of info, so together they also pin email
         // as its field 1, adn as 2 and idp_domain as 3.
         r.mutable_info()->set_email("e");
         return Wire(r);
       },
       "0a03 0a0165"},
      {"sigchain post response: info is field 1",
       [] {
         v1::PostSigchainIDPAttestationResponse r;
         r.mutable_info()->set_idp_domain("i");
         return Wire(r);
       },
       "0a03 1a0169"},
      {"get response: attestation 1, info 2",
       [] {
         v1::GetIDPAttestationResponse r;
         r.mutable_info()->set_adn("a");
         r.mutable_signed_attestation()->set_attestation_bytes("");
         return Wire(r);
       },
       "0a02 0a00 1203 120161"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.wire(), Compact(c.expected));
  }
}

// The parser doesn't reject a field without a definition, or one whose wire type differs from the
// schema. It sets the raw bytes aside, and the serialiser appends them after the known fields. In
// 10 05 the tag says field 2 as a varint where the schema wants a length, so attestation_exp stays
// unset and both bytes survive.
TEST(IdpKeyserverSchema, UndefinedOrMistypedFieldsAreKeptAfterTheSchemasFields) {
  struct Case {
    const char* name;
    const char* input;
    const char* output;
    std::function<void(const v1::PostIDPAttestationRequest&)> check;
  } cases[] = {
      {"field 1 is not defined", "0a00 1202 0800", "1202 0800 0a00",
       [](const v1::PostIDPAttestationRequest& r) {
         EXPECT_TRUE(r.has_attestation_exp());
         EXPECT_EQ(r.attestation_exp().unix_nanos(), 0);
       }},
      {"field 4 is not defined", "2203 0a0174 1202 0801", "1202 0801 2203 0a0174",
       [](const v1::PostIDPAttestationRequest& r) {
         EXPECT_EQ(r.attestation_exp().unix_nanos(), 1);
       }},
      {"field 2 as a varint", "1005", "1005",
       [](const v1::PostIDPAttestationRequest& r) { EXPECT_FALSE(r.has_attestation_exp()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::PostIDPAttestationRequest r;
    ASSERT_TRUE(r.ParseFromString(Unhex(c.input)));
    c.check(r);
    EXPECT_EQ(Wire(r), Compact(c.output));
  }

  v1::PostSigchainIDPAttestationRequest s;
  // Field 2 is a bool in this message, so tag 10 is a known field here. A non-zero varint reads as
  // true and is written back as 1, which turns 10 02 into 10 01.
  ASSERT_TRUE(s.ParseFromString(Unhex("1002")));
  EXPECT_TRUE(s.flag_2());
  EXPECT_EQ(Wire(s), "1001");

  // Broken in four ways: a tag with no length after it, a length of 5 with two bytes left, a tag
  // of zero, and a field 8 of the right size whose own field 1 claims 5 bytes with none left. The
  // last shows that an error inside a submessage fails the whole parse.
  const char* const malformed[] = {"12", "1205 0800", "00", "4202 0a05"};
  for (const char* input : malformed) {
    SCOPED_TRACE(input);
    v1::PostIDPAttestationRequest bad;
    EXPECT_FALSE(bad.ParseFromString(Unhex(input)));
  }
}

TEST(IdpKeyserverSchema, ResponseWithAnEmptyAttestationParses) {
  v1::GetIDPAttestationResponse r;
  ASSERT_TRUE(r.ParseFromString(Unhex("0a02 0a00")));
  EXPECT_TRUE(r.has_signed_attestation());
  EXPECT_FALSE(r.has_info());
  // It is the reader that finds nothing in it.
  EXPECT_FALSE(idp::UnwrapSignedAttestation(r.signed_attestation()).has_value());
  // The getter of an unset submessage returns the default instance, so an absent attestation and
  // an empty one give the same result. A caller that must tell them apart has to ask
  // has_signed_attestation.
  v1::GetIDPAttestationResponse absent;
  EXPECT_FALSE(idp::UnwrapSignedAttestation(absent.signed_attestation()).has_value());
}

// ---------------------------------------------------------------------------
// Post request.

TEST(IdpPostRequest, ReuseOfTheKeyServersAttestation) {
  const v1::PostIDPAttestationRequest r =
      idp::MakePostIDPAttestationRequest(Muid("aa"), Unhex("0102"), 0, false, false, "tok", "");
  // Expiry 0 present; visibility with both flags written false; VAK written;
  // the key; the participant; an empty but present attestation.
  EXPECT_EQ(Wire(r), Compact("1202 0800 1a06 22040800 1000 2a07 0a03746f6b 1000 3204 0a020102 "
                             "3a03 0a01aa 4202 0a00"));
  EXPECT_FALSE(r.has_spare_fields());
  EXPECT_FALSE(r.has_spare_bytes());
  // Members of the visibility that the builder takes no argument for stay unset instead of being
  // written as false.
  EXPECT_FALSE(r.id_visibility().has_share_attestation());
  EXPECT_FALSE(r.id_visibility().has_flag_3());
}

TEST(IdpPostRequest, FreshAttestation) {
  const signing::KeyPair pair = PairOfSeed(kSeed);
  v1::IDPAttestation attestation;
  attestation.set_jwt("h.p.s");
  const std::string envelope_bytes =
      idp::WrapSignedAttestation(idp::MakeSignedAttestation(pair, attestation, "example.com"))
          .attestation_bytes();
  const int64_t exp = idp::AttestationExpiryNanos(1'700'000'000);
  const v1::PostIDPAttestationRequest r = idp::MakePostIDPAttestationRequest(
      Muid("0102"), Unhex("ff"), exp, true, true, "", envelope_bytes);
  EXPECT_EQ(r.attestation_exp().unix_nanos(), 1'700'000'000'000'000'000);
  // The 0A in the expected 12 0A counts the tag 08 and nine varint bytes: 1.7 * 10^18 needs 61
  // bits, and a varint byte carries seven.
  const std::string wire = Wire(r);
  // The time as a varint, both flags true, an empty token still with its
  // kind, the key, the participant, then the envelope's bytes.
  const std::string head = Compact(
      "120a 08 8080a8b1e39fe7cb17 1a06 22040801 1001 2a04 0a00 1000 3203 0a01ff 3a04 0a020102 42");
  // The comparison ends at tag 42. The envelope's length and bytes come after it and are compared
  // through attestation_bytes instead of being spelled out.
  EXPECT_EQ(wire.substr(0, head.size()), head);
  EXPECT_EQ(r.signed_attestation().attestation_bytes(), envelope_bytes);

  // What the key server stores comes back verifiable.
  v1::PostIDPAttestationRequest received;
  ASSERT_TRUE(received.ParseFromString(Unhex(wire)));
  const auto parsed = idp::UnwrapSignedAttestation(received.signed_attestation());
  ASSERT_TRUE(parsed.has_value());
  // VerifySignedAttestation is given no key, so the one it returns has to come out of the
  // envelope. Success alone wouldn't say who signed; comparing the key does.
  EXPECT_EQ(idp::VerifySignedAttestation(*parsed, "example.com"), pair.public_key);
}

TEST(IdpPostRequest, EmptySharingKeyIsRefusedWithoutTheToken) {
  try {
    idp::MakePostIDPAttestationRequest(Muid("aa"), "", 0, false, false, "secret-access-token", "");
    ADD_FAILURE() << "built";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.message(), "passed empty ISK");
    // Exception text tends to end up in logs, so the token passed in the same call must not be
    // quoted in it.
    EXPECT_EQ(std::string(e.what()).find("secret-access-token"), std::string::npos);
  }
}

TEST(IdpPostRequest, ExpiryClaimToNanoseconds) {
  // The limits decide the edge rows. kMax / 10^9 is 9223372036, which still fits once multiplied
  // back, while 9223372037 seconds would exceed the 64-bit range. Division truncates toward zero,
  // so the negative side mirrors this: -9223372036 converts and -9223372037 is refused.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t seconds;
    bool ok;
    int64_t nanos;
  } cases[] = {
      {0, true, 0},
      {1, true, 1'000'000'000},
      {-1, true, -1'000'000'000},
      {1'700'000'000, true, 1'700'000'000'000'000'000},
      {kMax / 1'000'000'000, true, (kMax / 1'000'000'000) * 1'000'000'000},
      {kMax / 1'000'000'000 + 1, false, 0},
      {kMin / 1'000'000'000, true, (kMin / 1'000'000'000) * 1'000'000'000},
      {kMin / 1'000'000'000 - 1, false, 0},
      {kMax, false, 0},
      {kMin, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    if (c.ok) {
      EXPECT_EQ(idp::AttestationExpiryNanos(c.seconds), c.nanos);
      continue;
    }
    // Caught by hand because code, reason and message are checked too. The nanos column isn't read
    // for these rows.
    try {
      idp::AttestationExpiryNanos(c.seconds);
      ADD_FAILURE() << "converted";
    } catch (const JWKVerificationError& e) {
      EXPECT_EQ(e.code(), 2);
      EXPECT_EQ(e.reason(), error_reason::kJWKVerification);
      EXPECT_EQ(e.message(), "invalid attestation expiration time");
    }
  }
}

// ---------------------------------------------------------------------------
// Get request.

std::string LowerHexText(const std::string& bytes) {
  std::string out;
  // Two digits and the terminating null that snprintf writes.
  char buf[3];
  // The bytes must be read as unsigned. Where char is signed, FE would be promoted to -2, printed
  // as fffffffe and cut to ff by the buffer size.
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof(buf), "%02x", b);
    out += buf;
  }
  return out;
}

TEST(IdpGetRequest, NamesTheParticipantAndPresentsItsToken) {
  std::string code;
  // The bytes 00 to 1E followed by FE: the leading zero would end a C string at once, and the last
  // byte has its high bit set, so both kinds have to survive the conversion to digits.
  for (int i = 0; i < 32; ++i) code.push_back(static_cast<char>(i == 31 ? 0xfe : i));
  client::IdentitySharingToken token;
  *token.mutable_id_visibility() = types::SharedIdentityVisibility(true, true, false);
  token.set_visibility_hmac(code);

  const v1::GetIDPAttestationRequest r = idp::MakeGetIDPAttestationRequest(
      UserID("u"), PairOfSeed(kSeed).public_key, token, Muid("aa"));
  // The token travels as text, so the expectation below encodes it a second time with Hex: the
  // byte 00 becomes the digits 00, which are 30 30 on the wire.
  const std::string digits = LowerHexText(code);
  ASSERT_EQ(digits.size(), 64u);
  EXPECT_EQ(r.meeting_token().token(), digits);
  // Field 3: 1A 44, then 0A 40 and the 64 digits, then the kind 10 01.
  EXPECT_EQ(Wire(r), Compact("0a03 0a0175 1224 0a22" + kKeyHex + " 1a44 0a40" + Hex(digits) +
                             " 1001 220a 1001 2206 080118012001 2a03 0a01aa"));
  EXPECT_FALSE(r.has_spare_fields());
  EXPECT_FALSE(r.has_spare_bytes());
}

TEST(IdpGetRequest, TokenWithoutVisibilitySendsAnEmptyOne) {
  client::IdentitySharingToken token;
  // Two bytes, AB and CD, go out as the four characters abcd. In the expectation Hex encodes those
  // characters as 61 62 63 64, so with the tags, the length and the kind the token message is 8
  // bytes long.
  token.set_visibility_hmac(Unhex("abcd"));
  const v1::GetIDPAttestationRequest r = idp::MakeGetIDPAttestationRequest(
      UserID(""), PairOfSeed(kSeed).public_key, token, MeetingUserID());
  EXPECT_TRUE(r.has_id_visibility());
  EXPECT_TRUE(r.has_uid());
  EXPECT_TRUE(r.has_meeting_user_id());
  // Empty identifiers are present with their empty value written.
  EXPECT_EQ(Wire(r), Compact("0a02 0a00 1224 0a22" + kKeyHex + " 1a08 0a04" + Hex("abcd") +
                             " 1001 2200 2a02 0a00"));
}

TEST(IdpGetRequest, ResponseRoundTripVerifies) {
  // The key server hands back the bytes it was given, with the identity it
  // holds; the reader unwraps them and checks them under the reported ADN.
  const signing::KeyPair pair = PairOfSeed(kSeed);
  v1::IDPAttestation attestation;
  attestation.set_jwt("h.p.s");
  v1::GetIDPAttestationResponse response;
  *response.mutable_signed_attestation() =
      idp::WrapSignedAttestation(idp::MakeSignedAttestation(pair, attestation, "example.com"));
  response.mutable_info()->set_adn("example.com");
  response.mutable_info()->set_email("a@example.com");

  v1::GetIDPAttestationResponse received;
  ASSERT_TRUE(received.ParseFromString(response.SerializeAsString()));
  const auto envelope = idp::UnwrapSignedAttestation(received.signed_attestation());
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(idp::VerifySignedAttestation(*envelope, received.info().adn()), pair.public_key);
  // An envelope is bound to the ADN it was signed for: the same bytes that pass under that name
  // throw under another. A wrong ADN in the response is therefore enough to make verification
  // fail.
  EXPECT_THROW(idp::VerifySignedAttestation(*envelope, "example.org"), tarnik::CryptoException);
}

}  // namespace
}  // namespace halcyx
