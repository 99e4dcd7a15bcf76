#include "protocol/meeting_binding/meeting_binding.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/types_test_util.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::CryptoCode;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::FixedKey;
using types_test::Hex;
using types_test::KeyOf;
using types_test::Rep;
using types_test::SigBytes;
using types_test::SigOf;
using types_test::Unhex;
using types_test::Wire;
namespace mb = meeting_binding;
namespace signing = tarnik::signing;
using halcyxd::v1::MeetingBindingRequestDIZU;
using halcyxd::v1::SignKeyForMeetingRequest;
using halcyxd::v1::SignKeyForMeetingResponse;

// IndependentVerify checks an Ed25519 signature with libcrypto over the
// message the library signs: SHA-256 of the label, then the 32-byte hash.
bool IndependentVerify(const signing::PublicKey& key, const std::string& label,
                       const tarnik::Hash32& hash, const signing::DetachedSig& sig) {
  std::string message(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(label.data()), label.size(),
         reinterpret_cast<unsigned char*>(&message[0]));
  message.append(hash.begin(), hash.end());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw().data(), 32), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The party of the known-answer vectors: one-character texts and a fixed key.
mb::BindingParty SmallParty() { return {"u", "d", KeyOf("11"), "m", "x", "\x07"}; }

// {1: {1: "u"}, 2: {1: "d"}, 3: {1: bytes(34)}, 4: {1: "m"}, 5: {1: "x"},
//  6: {1: h'07'}}
const std::string kRequestMap = "a6 01 a1016175 02 a1016164 03 a101 5822 0101" + Rep("11", 32) +
                                " 04 a101616d 05 a1016178 06 a1014107";
const std::string kRequestWire = "0a03 0a0175 1203 0a0164 1a24 0a22 0101" + Rep("11", 32) +
                                 " 2203 0a016d 2a03 0a0178 3203 0a0107";

TEST(MeetingBindingRequest, KnownAnswer) {
  const MeetingBindingRequestDIZU request = mb::MakeBindingRequest(SmallParty());
  ExpectDizu(request, kRequestMap);
  EXPECT_EQ(Wire(request), Compact(kRequestWire));
}

TEST(MeetingBindingRequest, EmptyValuesStayPresentAsEmptyMaps) {
  mb::BindingParty party;  // empty texts; the all-zero key still has 34 bytes
  const MeetingBindingRequestDIZU request = mb::MakeBindingRequest(party);
  ExpectDizu(request, "a6 01 a0 02 a0 03 a101 5822" + Rep("00", 34) + " 04 a0 05 a0 06 a0");
  // On the wire each wrapper holds its empty value, written because it is set.
  EXPECT_EQ(Wire(request), Compact("0a02 0a00 1202 0a00 1a24 0a22" + Rep("00", 34) +
                                   " 2202 0a00 2a02 0a00 3202 0a00"));
}

TEST(SignKeyForMeetingRequest, LibraryRequestKnownAnswer) {
  const SignKeyForMeetingRequest request = mb::MakeSignKeyForMeetingRequest(
      mb::MakeBindingRequest(SmallParty()), SigOf(0x5a), /*is_leader=*/false, SemVer{1, 2, 3});
  // Field 4 false is written (20 00) but not hashed; field 8 true is both.
  EXPECT_EQ(Wire(request), Compact("0a3f " + kRequestWire + " 1242 0a40" + Rep("5a", 64) +
                                   " 1a06 080110021803 2000 4001"));
  ExpectDizu(request, "a4 01 " + kRequestMap + " 02 a101 5840" + Rep("5a", 64) +
                          " 03 a3 0101 0202 0303 08 f5");

  const SignKeyForMeetingRequest leader = mb::MakeSignKeyForMeetingRequest(
      mb::MakeBindingRequest(SmallParty()), SigOf(0x5a), /*is_leader=*/true);
  EXPECT_TRUE(leader.is_leader());
  EXPECT_EQ(leader.semver().major(), g_semversion.major);
  EXPECT_EQ(leader.semver().minor(), g_semversion.minor);
  EXPECT_EQ(leader.semver().patch(), g_semversion.patch);
  EXPECT_EQ(Encoding(leader).substr(0, 2), "a5");  // key 4 joins the map
  EXPECT_EQ(leader.strings_6_size(), 0);
  EXPECT_FALSE(leader.has_spare_fields());
  EXPECT_FALSE(leader.has_spare_bytes());
}

TEST(SignKeyForMeetingRequest, ScalarAndRepeatedEdges) {
  struct Case {
    const char* name;
    std::function<void(SignKeyForMeetingRequest&)> fill;
    const char* wire;
    const char* encoding;
  } cases[] = {
      {"empty", [](SignKeyForMeetingRequest&) {}, "", "a0"},
      {"one string in field 6", [](SignKeyForMeetingRequest& r) { r.add_strings_6("a"); },
       "3201 61", "a1 06 81 6161"},
      {"one empty string in field 6", [](SignKeyForMeetingRequest& r) { r.add_strings_6(""); },
       "3200", "a1 06 81 60"},
      {"leader false, flag 8 false",
       [](SignKeyForMeetingRequest& r) {
         r.set_is_leader(false);
         r.set_flag_8(false);
       },
       "2000 4000", "a0"},
      {"empty sub-messages",
       [](SignKeyForMeetingRequest& r) {
         r.mutable_req();
         r.mutable_sig();
       },
       "0a00 1200", "a2 01 a0 02 a0"},
      {"spare fields and bytes",
       [](SignKeyForMeetingRequest& r) {
         r.mutable_spare_fields();
         r.set_spare_bytes("\x01");
       },
       "7200 7a01 01", "a2 0e a0 0f 4101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignKeyForMeetingRequest r;
    c.fill(r);
    EXPECT_EQ(Wire(r), Compact(c.wire));
    ExpectDizu(r, c.encoding);
  }
}

TEST(SignKeyForMeetingRequest, IncompleteVersionIsNotInitialised) {
  SignKeyForMeetingRequest request;
  EXPECT_TRUE(request.IsInitialized());
  request.mutable_semver()->set_major(1);
  request.mutable_semver()->set_minor(2);
  EXPECT_FALSE(request.IsInitialized());
  std::string partial;
  ASSERT_TRUE(request.SerializePartialToString(&partial));
  SignKeyForMeetingRequest parsed;
  EXPECT_FALSE(parsed.ParseFromString(partial));
  EXPECT_TRUE(parsed.ParsePartialFromString(partial));
  request.mutable_semver()->set_patch(0);
  EXPECT_TRUE(request.IsInitialized());
}

TEST(MeetingBindingRecords, BindingKnownAnswers) {
  const MeetingBindingRequestDIZU request = mb::MakeBindingRequest(SmallParty());
  const halcyxd::v1::MeetingBindingDIZU binding =
      mb::MakeBinding(request, SigOf(0x5a), {1000, 2000}, KeyOf("22"));
  // {1: request, 2: {1: sig}, 3: {1: {1: 1000}, 2: {1: 2000}}, 4: {1: key}}
  const std::string tail = " 02 a101 5840" + Rep("5a", 64) +
                           " 03 a2 01 a10119 03e8 02 a10119 07d0" + " 04 a101 5822 0101" +
                           Rep("22", 32);
  ExpectDizu(binding, "a4 01 " + kRequestMap + tail);
  EXPECT_EQ(mb::BindingHash(request, SigOf(0x5a), {1000, 2000}, KeyOf("22")),
            dizu::DizuHash(binding));

  // A start of 0 still hashes the start entry, as the empty map.
  ExpectDizu(mb::MakeBinding(request, SigOf(0x5a), {0, 2000}, KeyOf("22")),
             "a4 01 " + kRequestMap + " 02 a101 5840" + Rep("5a", 64) +
                 " 03 a2 01 a0 02 a10119 07d0 04 a101 5822 0101" + Rep("22", 32));

  halcyxd::v1::MeetingBindingSigned empty_signed;
  ExpectDizu(empty_signed, "a0");
  EXPECT_EQ(types_test::DigestHex(empty_signed), types_test::Sha256Hex("\xa0"));
  halcyxd::v1::MeetingBindingSigned signed_binding;
  *signed_binding.mutable_binding() = binding;
  signed_binding.mutable_sig()->set_value("s");
  ExpectDizu(signed_binding, "a2 01 a4 01 " + kRequestMap + tail + " 02 a1014173");
}

TEST(SignKeyForMeetingResponse, HashingIsRefused) {
  SignKeyForMeetingResponse empty;
  SignKeyForMeetingResponse full;
  full.mutable_lifespan();
  full.add_cached_idp_attestation_types(halcyxd::v1::EMAIL_T_NAME_T);
  (*full.mutable_x509_certificate_chains())["fp"];
  for (const SignKeyForMeetingResponse* r : {&empty, &full}) {
    try {
      dizu::DizuHash(*r);
      ADD_FAILURE() << "hashed";
    } catch (const dizu::DizuDisabledException& e) {
      EXPECT_STREQ(e.what(), "DIZU disabled for message: halcyxd.v1.SignKeyForMeetingResponse");
    }
  }
}

TEST(SignKeyForMeetingResponse, AttestationTypesKeepOnlyEnumValues) {
  struct Case {
    const char* name;
    const char* input;
    std::vector<int> kept;
    const char* reserialised;  // known values first, then the unknown bytes
  } cases[] = {
      {"unpacked", "5801 5804 5803", {1, 3}, "5801 5803 5804"},
      {"packed", "5a03 010403", {1, 3}, "5801 5803 5804"},
      {"both forms append in order", "5802 5a02 0005", {2, 0}, "5802 5800 5805"},
      {"two-byte value", "5a02 8001", {}, "58 8001"},
      {"negative value", "58 ffffffffffffffffff01", {}, "58 ffffffffffffffffff01"},
      {"all four values", "5a04 00010203", {0, 1, 2, 3}, "5800 5801 5802 5803"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignKeyForMeetingResponse r;
    ASSERT_TRUE(r.ParseFromString(Unhex(c.input)));
    std::vector<int> kept(r.cached_idp_attestation_types().begin(),
                          r.cached_idp_attestation_types().end());
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(Wire(r), Compact(c.reserialised));
  }

  SignKeyForMeetingResponse r;
  ASSERT_TRUE(r.ParseFromString(Unhex("5a03 010403")));
  const CachedIDPAttestationTypes types = mb::CachedAttestationTypes(r);
  EXPECT_FALSE(types.IsCached(false, false));
  EXPECT_TRUE(types.IsCached(false, true));
  EXPECT_FALSE(types.IsCached(true, false));
  EXPECT_TRUE(types.IsCached(true, true));
}

TEST(SignKeyForMeetingResponse, ChainMapEntriesCarryKeyAndValue) {
  SignKeyForMeetingResponse r;
  (*r.mutable_x509_certificate_chains())[""];
  // Entry record 3A: key 0A 00 and value 12 00, written although both are empty.
  EXPECT_EQ(Wire(r), Compact("3a04 0a00 1200"));

  // Two entries under one key: the later wins.
  SignKeyForMeetingResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(
      Unhex("3a0b 0a026670 1205 0a03 0a0161"      // "fp" -> chain of certificate "a"
            "3a0b 0a026670 1205 0a03 0a0162")));  // "fp" -> chain of certificate "b"
  ASSERT_EQ(parsed.x509_certificate_chains().size(), 1u);
  EXPECT_EQ(parsed.x509_certificate_chains().at("fp").certificates(0).pem(), "b");
}

SignKeyForMeetingResponse CompleteResponse() {
  SignKeyForMeetingResponse r;
  r.mutable_lifespan();
  r.mutable_sig();
  r.mutable_server_key();
  r.mutable_other_server_keys();
  return r;
}

TEST(SignKeyForMeetingResponse, ReaderRequiresTheFirstFourFields) {
  const std::function<void(SignKeyForMeetingResponse&)> drops[] = {
      [](SignKeyForMeetingResponse& r) { r.clear_lifespan(); },
      [](SignKeyForMeetingResponse& r) { r.clear_sig(); },
      [](SignKeyForMeetingResponse& r) { r.clear_server_key(); },
      [](SignKeyForMeetingResponse& r) { r.clear_other_server_keys(); },
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("without field " + std::to_string(i + 1));
    SignKeyForMeetingResponse r = CompleteResponse();
    drops[i](r);
    try {
      mb::ParseSignKeyForMeetingResponse(Unhex(Wire(r)));
      ADD_FAILURE() << "accepted";
    } catch (const ProtobufMissingFieldException& e) {
      EXPECT_EQ(e.code(), 6002);
      EXPECT_EQ(e.message(), "some field(s) in protobuf message are empty");
    }
  }

  // Empty sub-messages count as present; no certificate-chain map is needed.
  const SignKeyForMeetingResponse read =
      mb::ParseSignKeyForMeetingResponse(Unhex("0a00 1200 1a00 2200"));
  EXPECT_TRUE(read.x509_certificate_chains().empty());

  for (const char* garbage : {"0a05 00", "ff", "5a05 01"}) {
    SCOPED_TRACE(garbage);
    try {
      mb::ParseSignKeyForMeetingResponse(Unhex(garbage));
      ADD_FAILURE() << "parsed";
    } catch (const ProtobufParseException& e) {
      EXPECT_EQ(e.code(), 6001);
      EXPECT_EQ(e.message(), "parsing message error: halcyxd.v1.SignKeyForMeetingResponse");
    }
  }
}

TEST(MeetingBindingSignatures, ParticipantSignatureRoundTrip) {
  const signing::KeyPair device = FixedKey(0x21);
  mb::BindingParty party = SmallParty();
  party.device_key = device.public_key;
  const MeetingBindingRequestDIZU request = mb::MakeBindingRequest(party);
  const signing::DetachedSig sig = mb::SignBindingRequest(device, request);
  EXPECT_EQ(sig, mb::SignBindingRequest(device, request));  // Ed25519 is deterministic
  EXPECT_NO_THROW(mb::VerifyBindingRequest(request, SigBytes(sig)));
  EXPECT_TRUE(IndependentVerify(device.public_key,
                                constants::kLabel1SharedServerSigMeetingBindingRequest,
                                dizu::DizuHash(request), sig));

  std::string flipped = SigBytes(sig);
  flipped[10] ^= 0x01;
  MeetingBindingRequestDIZU other_meeting = request;
  other_meeting.mutable_meeting_uuid()->set_value("y");
  MeetingBindingRequestDIZU other_key = request;
  other_key.mutable_device_key()->set_value(
      std::string(reinterpret_cast<const char*>(FixedKey(0x22).public_key.data()), 34));
  MeetingBindingRequestDIZU short_key = request;
  short_key.mutable_device_key()->mutable_value()->pop_back();
  struct Case {
    const char* name;
    const MeetingBindingRequestDIZU* request;
    std::string sig;
    int code;
  } cases[] = {
      {"empty signature", &request, "", 8},
      {"one byte short", &request, SigBytes(sig).substr(0, 63), 8},
      {"one byte long", &request, SigBytes(sig) + "x", 8},
      {"flipped byte", &request, flipped, 8},
      {"other meeting", &other_meeting, SigBytes(sig), 8},
      {"other key bound", &other_key, SigBytes(sig), 8},
      {"key one byte short", &short_key, SigBytes(sig), 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CryptoCode([&] { mb::VerifyBindingRequest(*c.request, c.sig); }), c.code);
  }
}

// Server-key candidates with their validity periods, as a verified store
// holds them.
class ServerSignatureTest : public ::testing::Test {
 protected:
  const signing::KeyPair device = FixedKey(0x31);
  const signing::KeyPair server_a = FixedKey(0x41);
  const signing::KeyPair server_b = FixedKey(0x42);
  const types::LifespanBounds lifespan{5'000'000'000, 9'000'000'000};
  MeetingBindingRequestDIZU request;
  signing::DetachedSig user_sig{};

  void SetUp() override {
    mb::BindingParty party = SmallParty();
    party.device_key = device.public_key;
    request = mb::MakeBindingRequest(party);
    user_sig = mb::SignBindingRequest(device, request);
  }

  // ServerSign signs as the key server does: the binding names the signer.
  std::string ServerSign(const signing::KeyPair& server, const types::LifespanBounds& span) const {
    const halcyxd::v1::MeetingBindingDIZU binding =
        mb::MakeBinding(request, user_sig, span, server.public_key);
    return SigBytes(signing::sign_hash(server, constants::kLabel1SharedServerSigMeetingBinding,
                                       dizu::DizuHash(binding)));
  }

  static server_keys::VerifiedServerKey Candidate(const signing::KeyPair& key, int64_t start,
                                                  int64_t end) {
    return {key.public_key, {start, end}};
  }
};

TEST_F(ServerSignatureTest, AnyCoveringCandidateMayVerify) {
  const std::string sig = ServerSign(server_b, lifespan);
  const std::vector<server_keys::VerifiedServerKey> candidates = {
      Candidate(server_a, 0, 100'000'000'000), Candidate(server_b, 0, 100'000'000'000)};
  const server_keys::VerifiedServerKey& found =
      mb::VerifyServerSignature(candidates, request, user_sig, lifespan, sig);
  EXPECT_EQ(found.key, server_b.public_key);
  EXPECT_EQ(&found, &candidates[1]);

  SignKeyForMeetingResponse response = CompleteResponse();
  *response.mutable_lifespan() = types::MakeLifespan(lifespan.start, lifespan.end);
  response.mutable_sig()->set_value(sig);
  EXPECT_EQ(mb::VerifyResponse(candidates, request, user_sig, response).key, server_b.public_key);

  // Half a second before a key's start still counts as covered.
  const std::vector<server_keys::VerifiedServerKey> late_start = {
      Candidate(server_b, lifespan.start + 500'000'000, 100'000'000'000)};
  EXPECT_NO_THROW(mb::VerifyServerSignature(late_start, request, user_sig, lifespan, sig));
}

TEST_F(ServerSignatureTest, Refusals) {
  const std::string sig = ServerSign(server_a, lifespan);
  const std::vector<server_keys::VerifiedServerKey> good = {
      Candidate(server_a, 0, 100'000'000'000)};
  std::string flipped = sig;
  flipped[0] ^= 0x40;
  const types::LifespanBounds other_span{lifespan.start, lifespan.end + 1};
  struct Case {
    const char* name;
    std::vector<server_keys::VerifiedServerKey> candidates;
    signing::DetachedSig user_sig;
    types::LifespanBounds span;
    std::string server_sig;
  } cases[] = {
      {"no candidate", {}, user_sig, lifespan, sig},
      {"only another key", {Candidate(server_b, 0, 100'000'000'000)}, user_sig, lifespan, sig},
      {"key expired at the start",
       {Candidate(server_a, 0, lifespan.start)},
       user_sig,
       lifespan,
       sig},
      {"key starts a second later",
       {Candidate(server_a, lifespan.start + 1'000'000'000, 100'000'000'000)},
       user_sig,
       lifespan,
       sig},
      {"other lifespan", good, user_sig, other_span, sig},
      {"other user signature", good, SigOf(1), lifespan, sig},
      {"flipped byte", good, user_sig, lifespan, flipped},
      {"one byte short", good, user_sig, lifespan, sig.substr(0, 63)},
      {"one byte long", good, user_sig, lifespan, sig + std::string(1, '\0')},
      {"empty", good, user_sig, lifespan, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CryptoCode([&] {
                mb::VerifyServerSignature(c.candidates, request, c.user_sig, c.span, c.server_sig);
              }),
              8);
  }
}

TEST_F(ServerSignatureTest, ParticipantLabelDoesNotPassForTheServerLabel) {
  // A signature over the same binding hash under the request label must not
  // verify as a server signature: the labels separate the two statements.
  const halcyxd::v1::MeetingBindingDIZU binding =
      mb::MakeBinding(request, user_sig, lifespan, server_a.public_key);
  const std::string wrong_label = SigBytes(signing::sign_hash(
      server_a, constants::kLabel1SharedServerSigMeetingBindingRequest, dizu::DizuHash(binding)));
  const std::vector<server_keys::VerifiedServerKey> candidates = {
      Candidate(server_a, 0, 100'000'000'000)};
  EXPECT_EQ(CryptoCode([&] {
              mb::VerifyServerSignature(candidates, request, user_sig, lifespan, wrong_label);
            }),
            8);
}

}  // namespace
}  // namespace halcyx
