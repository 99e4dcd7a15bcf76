// What the meeting and the phone-call bindings have alike, tested once over
// both kinds: the signing request's version, the key server's reply, the
// participant's signature over the request and the server's signature over
// the binding. Each kind's own byte layouts are in meeting_binding_test.cpp
// and phone_binding_test.cpp.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/meeting_binding/meeting_binding.h"
#include "protocol/phone_binding/phone_binding.h"
#include "protocol/types_test_util.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace {

using types_test::CryptoCode;
using types_test::FixedKey;
using types_test::SigBytes;
using types_test::SigOf;
using types_test::Unhex;
using types_test::Wire;
namespace signing = tarnik::signing;
using server_keys::VerifiedServerKey;

// MeetingKind and PhoneKind give the tests one vocabulary over the two
// kinds' message types and functions.
struct MeetingKind {
  using Request = halcyxd::v1::MeetingBindingRequestDIZU;
  using SignRequest = halcyxd::v1::SignKeyForMeetingRequest;
  using Response = halcyxd::v1::SignKeyForMeetingResponse;
  // Full protobuf message name, spelled out because the tests build the exact text of the parse
  // error and of the refused-hash error from it.
  static constexpr const char* kResponseName = "halcyxd.v1.SignKeyForMeetingResponse";
  // Label the participant's signature is made under. RequestSignatureRoundTripAndRefusals passes
  // it to the library and to libcrypto directly, so it has to be the one that Sign uses.
  static const char* RequestLabel() {
    return constants::kLabel1SharedServerSigMeetingBindingRequest;
  }
  static const char* BindingLabel() { return constants::kLabel1SharedServerSigMeetingBinding; }
  // Deliberately the phone kind's label. OnlyTheKindsBindingLabelPasses signs with it to show that
  // a signature meant for one kind is refused by the other.
  static const char* OtherKindsBindingLabel() {
    return constants::kLabel1SharedServerSigPhoneCallBinding;
  }

  // The fields are positional and mostly plain strings, so two swapped ones would still compile.
  // All but the key are fixed: requests made with the same device key are equal, and so are their
  // hashes.
  static Request MakeRequest(const signing::PublicKey& device_key) {
    return meeting_binding::MakeBindingRequest({"u", "d", device_key, "m", "x", "\x07"});
  }
  // Binds the same party to another meeting.
  static void ChangeSession(Request& request) { request.mutable_meeting_uuid()->set_value("y"); }
  // Points into `request` itself, so a test can replace or shorten the bound key in place, after
  // the request was made and signed.
  static std::string* MutableDeviceKey(Request& request) {
    return request.mutable_device_key()->mutable_value();
  }
  static signing::DetachedSig Sign(const signing::KeyPair& device, const Request& request) {
    return meeting_binding::SignBindingRequest(device, request);
  }
  // Returns nothing: a refusal is an exception, which is why the tests wrap the call in
  // EXPECT_NO_THROW or CryptoCode.
  static void Verify(const Request& request, const std::string& signature) {
    meeting_binding::VerifyBindingRequest(request, signature);
  }
  static Response Parse(const std::string& body) {
    return meeting_binding::ParseSignKeyForMeetingResponse(body);
  }
  // Populate sets a field that only this kind's reply has.
  static void Populate(Response& response) {
    response.add_cached_idp_attestation_types(halcyxd::v1::EMAIL_T_NAME_T);
  }
  // Builds the binding from the request, the participant's signature, the lifespan and the server
  // key, then hashes it. ServerSign signs this hash, so a verifier given another lifespan or user
  // signature arrives at a different hash and must refuse.
  static tarnik::Hash32 BindingHash(const Request& request, const signing::DetachedSig& user_sig,
                                    const types::LifespanBounds& span,
                                    const signing::PublicKey& server_key) {
    return dizu::DizuHash(meeting_binding::MakeBinding(request, user_sig, span, server_key));
  }
  static const VerifiedServerKey& VerifyServer(const std::vector<VerifiedServerKey>& candidates,
                                               const Request& request,
                                               const signing::DetachedSig& user_sig,
                                               const types::LifespanBounds& span,
                                               const std::string& server_sig) {
    return meeting_binding::VerifyServerSignature(candidates, request, user_sig, span, server_sig);
  }
};

// The phone-call counterpart. The typed tests reach both kinds through TypeParam, so a member used
// there needs the same name and a compatible signature in both structs, or the tests stop
// compiling for one kind.
struct PhoneKind {
  using Request = halcyxd::v1::PhoneCallBindingRequestDIZU;
  using SignRequest = halcyxd::v1::SignKeyForPhoneCallRequest;
  using Response = halcyxd::v1::SignKeyForPhoneCallResponse;
  static constexpr const char* kResponseName = "halcyxd.v1.SignKeyForPhoneCallResponse";
  static const char* RequestLabel() {
    return constants::kLabel1SharedServerSigPhoneCallBindingRequest;
  }
  static const char* BindingLabel() { return constants::kLabel1SharedServerSigPhoneCallBinding; }
  // The mirror of MeetingKind's choice: here the other kind's label is the meeting's.
  static const char* OtherKindsBindingLabel() {
    return constants::kLabel1SharedServerSigMeetingBinding;
  }

  static Request MakeRequest(const signing::PublicKey& device_key) {
    return phone_binding::MakeBindingRequest({device_key, "u", "h", "c"});
  }
  // Binds the same device to another call.
  static void ChangeSession(Request& request) { request.mutable_call_session_id()->set_value("d"); }
  // The phone request keeps its device key one level deeper than the meeting's, inside the
  // transport sub-message.
  static std::string* MutableDeviceKey(Request& request) {
    return request.mutable_transport()->mutable_device_public_key()->mutable_value();
  }
  static signing::DetachedSig Sign(const signing::KeyPair& device, const Request& request) {
    return phone_binding::SignBindingRequest(device, request);
  }
  static void Verify(const Request& request, const std::string& signature) {
    phone_binding::VerifyBindingRequest(request, signature);
  }
  static Response Parse(const std::string& body) {
    return phone_binding::ParseSignKeyForPhoneCallResponse(body);
  }
  // Nothing is added for this kind, so in ReplyHashingIsRefused the phone's `full` reply differs
  // from `complete` only by its certificate-chain entry.
  static void Populate(Response&) {}
  static tarnik::Hash32 BindingHash(const Request& request, const signing::DetachedSig& user_sig,
                                    const types::LifespanBounds& span,
                                    const signing::PublicKey& server_key) {
    return dizu::DizuHash(phone_binding::MakeBinding(request, user_sig, span, server_key));
  }
  static const VerifiedServerKey& VerifyServer(const std::vector<VerifiedServerKey>& candidates,
                                               const Request& request,
                                               const signing::DetachedSig& user_sig,
                                               const types::LifespanBounds& span,
                                               const std::string& server_sig) {
    return phone_binding::VerifyServerSignature(candidates, request, user_sig, span, server_sig);
  }
};

using Kinds = ::testing::Types<MeetingKind, PhoneKind>;

// IndependentVerify checks an Ed25519 signature with libcrypto over the
// message the library signs: SHA-256 of the label, then the 32-byte hash.
bool IndependentVerify(const signing::PublicKey& key, const std::string& label,
                       const tarnik::Hash32& hash, const signing::DetachedSig& sig) {
  // Sized to the digest first so that SHA256 can write straight into it. Appending the 32-byte
  // hash then makes a message of 64 bytes.
  std::string message(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(label.data()), label.size(),
         reinterpret_cast<unsigned char*>(&message[0]));
  message.append(hash.begin(), hash.end());
  // libcrypto takes the bare 32 key bytes, hence raw(); the data() form used for the bound device
  // key further down is 34 bytes long. The unique_ptrs free the key and the context on every
  // return path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw().data(), 32), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The null checks come first, so initialisation never sees a failed allocation or a rejected
  // key. The digest argument is null because Ed25519 does its own hashing, and OpenSSL refuses an
  // explicit digest for it.
  if (!pkey || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Ed25519 works only through the one-shot call, not through update and final. The result is
  // compared with 1 because errors may be negative, and a negative number would count as true.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// CompleteResponse holds the four fields a reply needs, each empty.
template <typename Response>
Response CompleteResponse() {
  // Calling a mutable_ accessor is enough to mark a sub-message as present, even if nothing is set
  // in it. Tests start from this reply and clear or fill single fields.
  Response r;
  r.mutable_lifespan();
  r.mutable_sig();
  r.mutable_server_key();
  r.mutable_other_server_keys();
  return r;
}

// An empty fixture that only carries the kind: each TYPED_TEST on it is built and run once for
// MeetingKind and once for PhoneKind.
template <typename Kind>
class BindingKinds : public ::testing::Test {};
TYPED_TEST_SUITE(BindingKinds, Kinds);

TYPED_TEST(BindingKinds, SignRequestWithIncompleteVersionIsNotInitialised) {
  // A minor version of 0 counts as set as much as any other.
  for (uint32_t minor : {0u, 2u}) {
    SCOPED_TRACE(minor);
    typename TypeParam::SignRequest request;
    // Required fields inside a sub-message are checked only once that sub-message exists. A
    // request without any version is therefore complete, while one with a partly filled version is
    // not.
    EXPECT_TRUE(request.IsInitialized());
    request.mutable_semver()->set_major(1);
    request.mutable_semver()->set_minor(minor);
    EXPECT_FALSE(request.IsInitialized());
    std::string partial;
    // The partial variant skips the check for required fields, which is the way to get bytes for a
    // message that is knowingly incomplete.
    ASSERT_TRUE(request.SerializePartialToString(&partial));
    typename TypeParam::SignRequest parsed;
    // The same bytes are parsed both ways: the strict parse fails only for the missing patch
    // number, since the partial parse shows that the encoding itself is sound.
    EXPECT_FALSE(parsed.ParseFromString(partial));
    EXPECT_TRUE(parsed.ParsePartialFromString(partial));
    // Setting the patch to 0 is enough, because a required field is judged by its presence and not
    // by its value.
    request.mutable_semver()->set_patch(0);
    EXPECT_TRUE(request.IsInitialized());
  }
}

TYPED_TEST(BindingKinds, ReaderRequiresTheFirstFourFields) {
  using Response = typename TypeParam::Response;
  // Listed in field-number order, so that index i drops field i + 1, the number the trace prints.
  const std::function<void(Response&)> drops[] = {
      [](Response& r) { r.clear_lifespan(); },
      [](Response& r) { r.clear_sig(); },
      [](Response& r) { r.clear_server_key(); },
      [](Response& r) { r.clear_other_server_keys(); },
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("without field " + std::to_string(i + 1));
    Response r = CompleteResponse<Response>();
    drops[i](r);
    try {
      // Goes through the encoded bytes rather than the message object, so the reader decides
      // presence from what was really sent.
      TypeParam::Parse(Unhex(Wire(r)));
      // Reached only if nothing was thrown. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const ProtobufMissingFieldException& e) {
      EXPECT_EQ(e.code(), 6002);
      EXPECT_EQ(e.message(), "some field(s) in protobuf message are empty");
    }
  }

  // Empty sub-messages count as present; no certificate-chain map is needed.
  EXPECT_EQ(Wire(CompleteResponse<Response>()), "0a0012001a002200");
  // The bytes are pairs of a tag and a zero length. A tag is the field number times 8 plus wire
  // type 2, so 0x0a is field 1, and 0x12, 0x1a and 0x22 are fields 2, 3 and 4.
  EXPECT_TRUE(TypeParam::Parse(Unhex("0a00 1200 1a00 2200")).x509_certificate_chains().empty());

  // Each input breaks off early: a tag without its length, a length of 5 with one byte behind it,
  // an unfinished tag, and a field 11 (0x5a is 11 * 8 + 2) that is also four bytes short.
  for (const char* garbage : {"0a", "0a05 00", "ff", "5a05 01"}) {
    SCOPED_TRACE(garbage);
    try {
      TypeParam::Parse(Unhex(garbage));
      ADD_FAILURE() << "parsed";
    } catch (const ProtobufParseException& e) {
      // These inputs lack the needed fields too, yet must report 6001 and not 6002: undecodable
      // bytes are told apart from a readable reply with something missing.
      EXPECT_EQ(e.code(), 6001);
      EXPECT_EQ(e.message(), std::string("parsing message error: ") + TypeParam::kResponseName);
    }
  }
}

TYPED_TEST(BindingKinds, ReplyHashingIsRefused) {
  using Response = typename TypeParam::Response;
  const Response empty;
  const Response complete = CompleteResponse<Response>();
  // Indexing the map on the next line inserts an entry with an empty value under "fp", which is
  // enough to make the map non-empty.
  Response full = CompleteResponse<Response>();
  (*full.mutable_x509_certificate_chains())["fp"];
  TypeParam::Populate(full);
  // The refusal must depend on the message type alone, so it is tried on a reply with nothing set,
  // one with the needed fields and one with more.
  for (const Response* r : std::vector<const Response*>{&empty, &complete, &full}) {
    try {
      dizu::DizuHash(*r);
      ADD_FAILURE() << "hashed";
    } catch (const dizu::DizuDisabledException& e) {
      EXPECT_EQ(e.what(), std::string("DIZU disabled for message: ") + TypeParam::kResponseName);
    }
  }
}

TYPED_TEST(BindingKinds, RequestSignatureRoundTripAndRefusals) {
  using Request = typename TypeParam::Request;
  const signing::KeyPair device = FixedKey(0x21);
  const Request request = TypeParam::MakeRequest(device.public_key);
  const signing::DetachedSig sig = TypeParam::Sign(device, request);
  EXPECT_EQ(sig, TypeParam::Sign(device, request));  // Ed25519 is deterministic
  EXPECT_NO_THROW(TypeParam::Verify(request, SigBytes(sig)));
  // Checks the label and the hash separately from the binding functions; otherwise Sign and Verify
  // could share a wrong label and still agree. The libcrypto check after it does the same for the
  // library's own signing and verifying.
  EXPECT_NO_THROW(signing::verify_hash(device.public_key, TypeParam::RequestLabel(),
                                       dizu::DizuHash(request), sig));
  EXPECT_TRUE(IndependentVerify(device.public_key, TypeParam::RequestLabel(),
                                dizu::DizuHash(request), sig));

  // An Ed25519 signature is 32 bytes of R followed by 32 bytes of S. Byte 10 lies in R, and byte
  // 63 is the top byte of S, where flipping the highest bit pushes S out of its valid range.
  std::string flipped_early = SigBytes(sig);
  flipped_early[10] ^= 0x01;
  std::string flipped_last = SigBytes(sig);
  flipped_last[63] ^= 0x80;
  // The signature stays the one made over `request`; only the request shown to the verifier
  // changes, so its hash no longer matches.
  Request other_session = request;
  TypeParam::ChangeSession(other_session);
  Request other_key = request;
  *TypeParam::MutableDeviceKey(other_key) =
      std::string(reinterpret_cast<const char*>(FixedKey(0x22).public_key.data()), 34);
  // Leaves 33 of the key's 34 bytes. This case expects code 31 and not 8, since the bound key is
  // unusable before any signature can be compared, while a well-formed but different key is an
  // ordinary signature failure.
  Request short_key = request;
  TypeParam::MutableDeviceKey(short_key)->pop_back();
  struct Case {
    const char* name;
    const Request* request;
    std::string sig;
    int code;
  } cases[] = {
      {"empty signature", &request, "", 8},
      {"last byte missing", &request, SigBytes(sig).substr(0, 63), 8},
      {"first byte missing", &request, SigBytes(sig).substr(1), 8},
      {"one byte long", &request, SigBytes(sig) + "x", 8},
      {"flipped early byte", &request, flipped_early, 8},
      {"flipped last byte", &request, flipped_last, 8},
      {"other session", &other_session, SigBytes(sig), 8},
      {"other key bound", &other_key, SigBytes(sig), 8},
      {"key one byte short", &short_key, SigBytes(sig), 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CryptoCode([&] { TypeParam::Verify(*c.request, c.sig); }), c.code);
  }
}

// Server-key candidates with their validity periods, as a verified store
// holds them.
template <typename Kind>
class BindingServerSignature : public ::testing::Test {
 protected:
  // Fixed keys keep the signatures repeatable. The participant and the two servers each have their
  // own, so a signature by one server cannot pass under the other's key.
  const signing::KeyPair device = FixedKey(0x31);
  const signing::KeyPair server_a = FixedKey(0x41);
  const signing::KeyPair server_b = FixedKey(0x42);
  // Nanoseconds, as the half-second and one-second offsets in the tests show: the binding is valid
  // from 5 s to 9 s.
  const types::LifespanBounds lifespan{5'000'000'000, 9'000'000'000};
  typename Kind::Request request;
  signing::DetachedSig user_sig{};

  // The order matters: the signature covers the request, so the request must be filled first. Each
  // test gets a new fixture and may change either without affecting others.
  void SetUp() override {
    request = Kind::MakeRequest(device.public_key);
    user_sig = Kind::Sign(device, request);
  }

  // ServerSign signs as the key server does, the binding naming the signer,
  // under `label` (the kind's binding label unless given).
  std::string ServerSign(const signing::KeyPair& server, const types::LifespanBounds& span,
                         const char* label = Kind::BindingLabel()) const {
    // The hash takes in the signer's own public key, so the signature can match a candidate only
    // when the binding is rebuilt with that candidate's key.
    return SigBytes(signing::sign_hash(
        server, label, Kind::BindingHash(request, user_sig, span, server.public_key)));
  }

  // `start` and `end` are in the same nanoseconds as the lifespan. The usual range of 0 to
  // 100'000'000'000 is 100 s and covers the 5 s to 9 s binding amply.
  static VerifiedServerKey Candidate(const signing::KeyPair& key, int64_t start, int64_t end) {
    return {key.public_key, {start, end}};
  }
};
TYPED_TEST_SUITE(BindingServerSignature, Kinds);

TYPED_TEST(BindingServerSignature, AnyCoveringCandidateMayVerify) {
  // Signed by the second candidate on purpose. The first covers the lifespan as well but did not
  // sign, so the search has to go on past a candidate whose signature check fails.
  const std::string sig = this->ServerSign(this->server_b, this->lifespan);
  const std::vector<VerifiedServerKey> candidates = {
      this->Candidate(this->server_a, 0, 100'000'000'000),
      this->Candidate(this->server_b, 0, 100'000'000'000)};
  const VerifiedServerKey& found =
      TypeParam::VerifyServer(candidates, this->request, this->user_sig, this->lifespan, sig);
  EXPECT_EQ(found.key, this->server_b.public_key);
  // Compares addresses, not just keys: the result refers into the caller's vector, so it may be
  // used only while that vector lives and is not reallocated.
  EXPECT_EQ(&found, &candidates[1]);

  // Half a second before a key's start still counts as covered.
  const std::vector<VerifiedServerKey> late_start = {
      this->Candidate(this->server_b, this->lifespan.start + 500'000'000, 100'000'000'000)};
  // The key starts at 5.5 s and the binding at 5 s. Refusals moves the key's start to 6 s and
  // expects a failure, so the tolerated gap is at least half a second but less than a full one.
  EXPECT_NO_THROW(
      TypeParam::VerifyServer(late_start, this->request, this->user_sig, this->lifespan, sig));
}

TYPED_TEST(BindingServerSignature, Refusals) {
  // Members of a fixture template must be reached through this->, as the base class depends on the
  // kind. The local copies keep the table below short.
  const types::LifespanBounds lifespan = this->lifespan;
  const signing::DetachedSig user_sig = this->user_sig;
  // A signature that `good` accepts with the unchanged inputs. Each case alters one input only, so
  // its refusal can be put down to that input.
  const std::string sig = this->ServerSign(this->server_a, lifespan);
  const std::vector<VerifiedServerKey> good = {this->Candidate(this->server_a, 0, 100'000'000'000)};
  std::string flipped = sig;
  flipped[0] ^= 0x40;
  // One nanosecond longer and still well inside the key's period, so the refusal comes from the
  // changed binding hash and not from the key's validity.
  const types::LifespanBounds other_span{lifespan.start, lifespan.end + 1};
  // In the expiry case the key ends at exactly 5 s, when the binding starts. That must fail, so
  // the end of a key's period does not itself count as covered.
  struct Case {
    const char* name;
    std::vector<VerifiedServerKey> candidates;
    signing::DetachedSig user_sig;
    types::LifespanBounds span;
    std::string server_sig;
  } cases[] = {
      {"no candidate", {}, user_sig, lifespan, sig},
      {"only another key",
       {this->Candidate(this->server_b, 0, 100'000'000'000)},
       user_sig,
       lifespan,
       sig},
      {"key expired at the start",
       {this->Candidate(this->server_a, 0, lifespan.start)},
       user_sig,
       lifespan,
       sig},
      {"key starts a second later",
       {this->Candidate(this->server_a, lifespan.start + 1'000'000'000, 100'000'000'000)},
       user_sig,
       lifespan,
       sig},
      {"other lifespan", good, user_sig, other_span, sig},
      {"other user signature", good, SigOf(1), lifespan, sig},
      {"flipped byte", good, user_sig, lifespan, flipped},
      {"one byte short", good, user_sig, lifespan, sig.substr(0, 63)},
      {"half the bytes", good, user_sig, lifespan, sig.substr(0, 32)},
      {"one byte long", good, user_sig, lifespan, sig + std::string(1, '\0')},
      {"empty", good, user_sig, lifespan, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases give the same code 8, so the code does not tell a caller whether the key, its
    // period or the signature was at fault.
    EXPECT_EQ(CryptoCode([&] {
                TypeParam::VerifyServer(c.candidates, this->request, c.user_sig, c.span,
                                        c.server_sig);
              }),
              8);
  }
}

TYPED_TEST(BindingServerSignature, OnlyTheKindsBindingLabelPasses) {
  // Signatures over the same binding hash under the request label or the
  // other kind's binding label are other statements: the labels separate
  // them.
  const std::vector<VerifiedServerKey> candidates = {
      this->Candidate(this->server_a, 0, 100'000'000'000)};
  for (const char* label : {TypeParam::RequestLabel(), TypeParam::OtherKindsBindingLabel()}) {
    SCOPED_TRACE(label);
    // The signer, the hash and the key's period are all right here. Only the label differs, so
    // nothing else can cause the refusal.
    const std::string sig = this->ServerSign(this->server_a, this->lifespan, label);
    EXPECT_EQ(CryptoCode([&] {
                TypeParam::VerifyServer(candidates, this->request, this->user_sig, this->lifespan,
                                        sig);
              }),
              8);
  }
}

// The meeting kind alone reads the lifespan and the signature out of the reply.
using MeetingServerSignature = BindingServerSignature<MeetingKind>;

// This fixture is one concrete instantiation, so its members can be named without this->.
TEST_F(MeetingServerSignature, ResponseCarriesLifespanAndSignature) {
  const std::vector<VerifiedServerKey> candidates = {Candidate(server_a, 0, 100'000'000'000),
                                                     Candidate(server_b, 0, 100'000'000'000)};
  // The reply's own server key stays empty, yet verification must succeed: the trusted key comes
  // from the candidates, not from the reply.
  halcyxd::v1::SignKeyForMeetingResponse response =
      CompleteResponse<halcyxd::v1::SignKeyForMeetingResponse>();
  *response.mutable_lifespan() = types::MakeLifespan(lifespan.start, lifespan.end);
  response.mutable_sig()->set_value(ServerSign(server_b, lifespan));
  // Neither the lifespan nor the server's signature is passed in, so both must come from
  // `response`. Finding server_b, the second candidate, shows that the signature was really
  // matched against the keys.
  EXPECT_EQ(meeting_binding::VerifyResponse(candidates, request, user_sig, response).key,
            server_b.public_key);
}

}  // namespace
}  // namespace halcyx
