/*
 * Exercises the server-key request and reply API: exact wire and hash encodings, the reader's
 * refusals, the choice of the candidate that proves a signature, and the verification of offered
 * keys against certificate chains. The plain tests at the top work on hand-written bytes and bare
 * key pairs. The fixture below them builds signed ServerKey messages and stapled chains from a
 * shared test PKI and feeds them to VerifyReplyKeys or to the meeting and phone wrappers. Refused
 * keys reach the fixture's failures list through a callback, so a test that verifies repeatedly
 * has to clear it between runs. The last test plays both sides of a binding exchange over
 * serialized bytes.
 */
#include "protocol/server_keys_api/server_keys_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/meeting_binding/meeting_binding.h"
#include "protocol/phone_binding/phone_binding.h"
#include "protocol/types_test_util.h"
#include "support/tarnik/test_pki.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/p256.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::CryptoCode;
using types_test::ExpectDizu;
using types_test::FixedKey;
using types_test::Unhex;
using types_test::Wire;
namespace api = server_keys_api;
namespace signing = tarnik::signing;
using halcyxd::v1::ServerKey;
using halcyxd::v1::ServerKeysRequest;
using halcyxd::v1::ServerKeysResponse;
using server_keys::VerifiedServerKey;
using Chain = halcyxd::v1::StapledX509CertificateChain;

// Copies by pointer and length, so zero bytes inside a key or signature survive on the way into a
// protobuf bytes field.
std::string Bytes(tarnik::ByteSpan span) {
  return std::string(reinterpret_cast<const char*>(span.data()), span.size());
}

TEST(ServerKeysRequest, KnownAnswers) {
  // wire is the protobuf serialization and encoding the CBOR form that gets hashed, both as spaced
  // hex. They differ in what they keep: 1001 is tag 10 (field 2, varint) with value 1, and a1 02
  // f5 is a map of one entry, key 2, true.
  struct Case {
    const char* name;
    std::function<ServerKeysRequest()> make;
    const char* wire;
    const char* encoding;
  } cases[] = {
      {"the library's request", [] { return api::MakeServerKeysRequest(); }, "1001", "a1 02 f5"},
      {"flag 2 set false",
       [] {
         ServerKeysRequest r;
         // An explicitly set false is still written to the wire as 10 00 but drops out of the
         // hashed map, so this request hashes like the empty one, a0.
         r.set_flag_2(false);
         return r;
       },
       "1000", "a0"},
      {"two strings",
       [] {
         ServerKeysRequest r;
         // Repeated strings become one array under key 1: 82 opens an array of two, then 61 61 is
         // "a" and 62 62 63 is "bc", in the order of adding.
         r.add_strings_1("a");
         r.add_strings_1("bc");
         return r;
       },
       "0a0161 0a026263", "a1 01 82 6161 626263"},
      {"empty", [] { return ServerKeysRequest(); }, "", "a0"},
      {"spare fields and bytes",
       [] {
         ServerKeysRequest r = api::MakeServerKeysRequest();
         // Field 14 has tag 72 (14 * 8 + 2 = 114) and field 15 has tag 7a (122). A false inside a
         // list is kept as f4, unlike the single false flag above.
         r.mutable_spare_fields()->add_bool_values(false);
         r.set_spare_bytes("b");
         return r;
       },
       "1001 7202 0800 7a01 62", "a3 02 f5 0e a1 01 81 f4 0f 4162"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerKeysRequest r = c.make();
    EXPECT_EQ(Wire(r), Compact(c.wire));
    ExpectDizu(r, c.encoding);
  }
}

TEST(ServerKeysResponse, ReaderAndWireForm) {
  // A chain map without keys is still a reply without keys.
  try {
    // 12 05 is a five-byte map entry: key "k" (0a 01 6b) and an empty chain (12 00). Field 1, the
    // key list, is absent.
    api::ParseServerKeysResponse(Unhex("1205 0a016b 1200"));
    // Reached when nothing was thrown. An exception of another type passes the catch below and
    // fails the test by itself.
    ADD_FAILURE() << "accepted";
  } catch (const ProtobufMissingFieldException& e) {
    EXPECT_EQ(e.code(), 6002);
    EXPECT_EQ(e.message(), "keys is empty");
  }
  try {
    // 0a opens field 1 but no length follows, so parsing itself fails. That gives 6001, apart from
    // the 6002 of a reply that parses and lacks keys.
    api::ParseServerKeysResponse(Unhex("0a"));
    ADD_FAILURE() << "parsed";
  } catch (const ProtobufParseException& e) {
    EXPECT_EQ(e.code(), 6001);
    EXPECT_EQ(e.message(), "parsing message error: halcyxd.v1.ServerKeysResponse");
  }

  // One empty key is enough for the reader; the keys' checks come later.
  const ServerKeysResponse one = api::ParseServerKeysResponse(Unhex("0a00"));
  // 0a 00 is a ServerKey of length zero; it counts as an element although none of its fields is
  // set.
  EXPECT_EQ(one.keys_size(), 1);

  // The later of two entries under one key wins.
  ServerKeysResponse twice;
  // Map entries travel as repeated records, here ten bytes long (12 0a): the key, then a chain
  // whose field 2 wraps a one-byte staple. The second chain replaces the first one and is not
  // merged with it.
  ASSERT_TRUE(
      twice.ParseFromString(Unhex("120a 0a0161 1205 1203 0a0101"      // "a" -> staple 01
                                  "120a 0a0161 1205 1203 0a0102")));  // "a" -> staple 02
  ASSERT_EQ(twice.x509_certificate_chains().size(), 1u);
  EXPECT_EQ(twice.x509_certificate_chains().at("a").ocsp_staple().value(), "\x02");

  // The reply has no fields 14 and 15: they stay unknown and go back out.
  ServerKeysResponse spare;
  ASSERT_TRUE(spare.ParseFromString(Unhex("0a00 7200 7a01 61")));
  EXPECT_EQ(spare.keys_size(), 1);
  // The bytes match because protobuf writes unknown fields after the known ones, and the input
  // already has them in that order.
  EXPECT_EQ(Wire(spare), Compact("0a00 7200 7a01 61"));

  // One plain reply and one with unknown fields: hashing is refused for the message type, whatever
  // the reply holds.
  const ServerKeysResponse* const replies[] = {&one, &spare};
  for (const ServerKeysResponse* r : replies) {
    try {
      dizu::DizuHash(*r);
      ADD_FAILURE() << "hashed";
    } catch (const dizu::DizuDisabledException& e) {
      EXPECT_STREQ(e.what(), "DIZU disabled for message: halcyxd.v1.ServerKeysResponse");
    }
  }
}

TEST(VerifyServerSignature, TriesCoveringCandidatesInOrder) {
  const signing::KeyPair a = FixedKey(0x71);
  const signing::KeyPair b = FixedKey(0x72);
  tarnik::Hash32 hash{};
  hash.fill(0x09);
  // Signed by b, so a candidate carrying a's key could not verify it even if a hash were found for
  // that key.
  const std::string sig = Bytes(tarnik::ByteSpan(signing::sign_hash(b, "label", hash)));
  const std::vector<VerifiedServerKey> candidates = {
      {a.public_key, {0, 1000}},  // does not cover 2000
      {a.public_key, {0, 5000}},  // covers, hash throws
      {b.public_key, {0, 5000}},  // verifies
  };
  int calls = 0;
  const api::HashForKey hash_for = [&](const signing::PublicKey& key) {
    // Counted before the throw, so a lookup that fails is counted too.
    ++calls;
    // An exception from the hash function rules out this one candidate; the search goes on with
    // the next.
    if (key == a.public_key) throw std::runtime_error("no record for this key");
    return hash;
  };
  // Compares addresses: the result is a reference into the caller's vector, not a copy, and is
  // valid only as long as that vector is.
  EXPECT_EQ(&api::VerifyServerSignature(candidates, "label", hash_for, sig, 2000), &candidates[2]);
  EXPECT_EQ(calls, 2);  // the candidate that does not cover the time is not asked

  // A signature of the wrong length is refused before any candidate is tried.
  calls = 0;
  // The code is 8, the same as when no candidate matches, so a caller cannot tell the two apart by
  // code.
  EXPECT_EQ(CryptoCode([&] {
              api::VerifyServerSignature(candidates, "label", hash_for, sig.substr(0, 63), 2000);
            }),
            8);
  EXPECT_EQ(calls, 0);

  // The label is part of what is signed, so the right key and the right hash still fail under
  // another label.
  EXPECT_EQ(CryptoCode([&] {
              api::VerifyServerSignature(candidates, "other label", hash_for, sig, 2000);
            }),
            8);
  // With nothing to refer to, an empty candidate list throws as well.
  EXPECT_EQ(CryptoCode([&] { api::VerifyServerSignature({}, "label", hash_for, sig, 2000); }), 8);
  // An empty hash function counts as one that throws.
  EXPECT_EQ(CryptoCode([&] {
              // Calling an empty std::function throws std::bad_function_call; the caller sees code
              // 8 and not that exception.
              api::VerifyServerSignature(candidates, "label", api::HashForKey(), sig, 2000);
            }),
            8);
}

// Replies whose keys are certified by the shared test PKI.
class ReplyKeysTest : public ::testing::Test {
 protected:
  // Has to stay above trust, whose initializer calls pki.RootPem(): members are initialized in
  // order of declaration.
  const test::TestPki& pki = test::TestPki::Shared();
  // Trusts the PKI's root and a single host name. ChainProblems depends on a leaf for another host
  // being refused under it.
  const server_keys::ChainTrust trust{pki.RootPem(), {test::TestPki::kLeafHost}};
  const signing::KeyPair key_s = FixedKey(0x81);
  const signing::KeyPair key_a = FixedKey(0x82);
  const signing::KeyPair key_b = FixedKey(0x83);
  const signing::KeyPair key_c = FixedKey(0x84);
  // Filled through Recorder(). A new fixture object per test starts it empty, but a loop inside a
  // test has to clear it.
  std::vector<std::string> failures;

  // Rebuilds the key pair of the PKI's leaf certificate from its raw scalar and point, so that a
  // binding signed with it verifies against the key extracted from GoodChain().
  signing::p256::KeyPair LeafKey() const {
    const auto scalar = pki.LeafPrivateScalar();
    const auto point = pki.LeafPublicPoint();
    return {signing::p256::PrivateKey::from_raw(tarnik::ByteSpan(scalar)),
            signing::p256::PublicKey::from_raw(tarnik::ByteSpan(point))};
  }

  // The leaf goes first, then the intermediates; the root is left out because it comes from trust.
  // ChainProblems replaces certificate 0 and counts on that being the leaf.
  Chain GoodChain() const {
    Chain chain;
    for (const test::TestCert* cert : {&pki.leaf(), &pki.intermediate1(), &pki.intermediate2()}) {
      chain.add_certificates()->set_pem(cert->Pem());
    }
    const std::vector<uint8_t> ocsp = pki.MakeOcspResponse();
    chain.mutable_ocsp_staple()->set_value(std::string(ocsp.begin(), ocsp.end()));
    return chain;
  }

  // Signed as the key server signs its keys: by the key itself and by the
  // certificate key, both over the hash of the signed content.
  ServerKey MakeKey(const signing::KeyPair& key, const std::string& fingerprint,
                    bool good_self_signature = true) const {
    ServerKey out;
    out.mutable_key()->mutable_key()->set_value(Bytes(key.public_key.bytes()));
    *out.mutable_key()->mutable_lifespan() = types::MakeLifespan(0, 4'000'000'000'000'000'000);
    // Taken once key and lifespan are in place. Both signatures cover this hash, so a later change
    // to out.key() would break them; the fingerprint is not part of it.
    const tarnik::Hash32 h = dizu::DizuHash(out.key());
    // A bad self-signature is a well-formed one made by key_c. Calling this with key_c itself and
    // false would therefore still give a good signature.
    const signing::KeyPair& self = good_self_signature ? key : key_c;
    out.mutable_sig()->set_value(Bytes(
        tarnik::ByteSpan(signing::sign_hash(self, constants::kLabel1SharedServerSigServerKey, h))));
    out.set_fingerprint(fingerprint);
    // The binding is a DER-encoded ECDSA signature made without a label (nullopt), while the
    // self-signature above carries one.
    const signing::p256::DetachedSig der = signing::p256::sign_hash(LeafKey(), std::nullopt, h);
    out.mutable_keyserver_binding_bundle()->mutable_sig()->set_value(
        std::string(der.begin(), der.end()));
    return out;
  }

  // The callback captures this and must not outlive the fixture. It stores "fingerprint: message"
  // in the order of refusal, and the tests compare entries by position.
  api::KeyFailure Recorder() {
    return [this](const ServerKey& key, const std::exception& error) {
      failures.push_back(key.fingerprint() + ": " + error.what());
    };
  }

  // The offered keys of every reply below: A good, B with a wrong
  // self-signature, C naming no chain.
  template <typename Keys>
  void Offer(Keys* keys) const {
    *keys->Add() = MakeKey(key_a, "fp");
    *keys->Add() = MakeKey(key_b, "fp", /*good_self_signature=*/false);
    *keys->Add() = MakeKey(key_c, "nowhere");
  }

  // Keeps the order of the list, because the tests check position as well as membership.
  static std::vector<signing::PublicKey> KeysOf(const std::vector<VerifiedServerKey>& verified) {
    std::vector<signing::PublicKey> out;
    for (const auto& v : verified) out.push_back(v.key);
    return out;
  }
};

// The same three offered keys go into three kinds of reply. The two binding replies also carry the
// signing key in a field of its own, and it has to lead the result.
TEST_F(ReplyKeysTest, EveryReplyKindKeepsOnlyProvenKeysSigningKeyFirst) {
  ServerKeysResponse keys_reply;
  Offer(keys_reply.mutable_keys());
  (*keys_reply.mutable_x509_certificate_chains())["fp"] = GoodChain();

  halcyxd::v1::SignKeyForMeetingResponse meeting_reply;
  *meeting_reply.mutable_server_key() = MakeKey(key_s, "fp");
  Offer(meeting_reply.mutable_other_server_keys()->mutable_keys());
  (*meeting_reply.mutable_x509_certificate_chains())["fp"] = GoodChain();

  halcyxd::v1::SignKeyForPhoneCallResponse phone_reply;
  *phone_reply.mutable_server_key() = MakeKey(key_s, "fp");
  Offer(phone_reply.mutable_other_server_keys()->mutable_keys());
  (*phone_reply.mutable_x509_certificate_chains())["fp"] = GoodChain();

  struct Case {
    const char* name;
    std::function<std::vector<VerifiedServerKey>()> verify;
    std::vector<signing::PublicKey> expected;
  } cases[] = {
      {"server keys",
       [&] {
         // nullptr means that there is no separate signing key: this reply merely lists keys, so
         // key A is all that remains.
         return api::VerifyReplyKeys(keys_reply.keys(), nullptr,
                                     keys_reply.x509_certificate_chains(), trust, Recorder());
       },
       {key_a.public_key}},
      {"meeting binding",
       [&] { return meeting_binding::VerifyResponseKeys(meeting_reply, trust, Recorder()); },
       {key_s.public_key, key_a.public_key}},
      {"phone-call binding",
       [&] { return phone_binding::VerifyResponseKeys(phone_reply, trust, Recorder()); },
       {key_s.public_key, key_a.public_key}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would find four entries, two of them from the first.
    failures.clear();
    const std::vector<VerifiedServerKey> verified = c.verify();
    EXPECT_EQ(KeysOf(verified), c.expected);
    ASSERT_EQ(failures.size(), 2u);
    // Failures come in the order of the offer. B has its chain and falls on its self-signature; C
    // is signed correctly and falls on the fingerprint lookup.
    EXPECT_EQ(failures[0], "fp: " + tarnik::CryptoException::MessageFor(8));
    EXPECT_EQ(failures[1],
              "nowhere: 1: verifyAndGetServerSigningKey: Server key fingerprint not found in "
              "extracted keys");
    // The first key is S in the binding replies and A in the other; MakeKey gave both the same
    // end. At 4e18 nanoseconds it lies in the year 2096 and still fits int64_t, which reaches
    // about 9.22e18.
    EXPECT_EQ(verified[0].lifespan.end, 4'000'000'000'000'000'000);
  }
}

TEST_F(ReplyKeysTest, ChainProblems) {
  // Both the common name and the DNS name differ from the trusted host, while the issuing PKI
  // stays the same. The host name is thus the fault under test.
  test::LeafOptions elsewhere;
  elsewhere.common_name = "elsewhere.example.test";
  elsewhere.dns_names = {"elsewhere.example.test"};
  const test::TestCert other_leaf = pki.IssueLeaf(elsewhere);
  test::OcspOptions other_ocsp;
  // The staple has to speak for the new leaf; one made for the default leaf would give the chain a
  // second defect. The options hold pointers, so other_leaf must live until the response is made.
  other_ocsp.subject = &other_leaf;
  other_ocsp.issuer = &pki.intermediate2();
  Chain other_chain = GoodChain();
  other_chain.mutable_certificates(0)->set_pem(other_leaf.Pem());
  const std::vector<uint8_t> ocsp = pki.MakeOcspResponse(other_ocsp);
  other_chain.mutable_ocsp_staple()->set_value(std::string(ocsp.begin(), ocsp.end()));

  ServerKeysResponse reply;
  *reply.add_keys() = MakeKey(key_a, "fp");
  *reply.add_keys() = MakeKey(key_b, "other");
  (*reply.mutable_x509_certificate_chains())["fp"] = GoodChain();
  (*reply.mutable_x509_certificate_chains())["other"] = other_chain;

  // A chain for another host only loses the keys that name it.
  std::vector<std::string> chain_failures;
  // Captures chain_failures by reference, so the callback is usable while that vector is in scope.
  const server_keys::ChainFailure on_chain =
      [&](const std::string& fingerprint, const server_keys::ChainParts&, const std::exception&) {
        chain_failures.push_back(fingerprint);
      };
  EXPECT_EQ(KeysOf(api::VerifyReplyKeys(reply.keys(), nullptr, reply.x509_certificate_chains(),
                                        trust, Recorder(), on_chain)),
            std::vector<signing::PublicKey>{key_a.public_key});
  EXPECT_EQ(chain_failures, std::vector<std::string>{"other"});
  ASSERT_EQ(failures.size(), 1u);
  // A chain that fails verification contributes no certificate key, so the key naming it is
  // refused as if its fingerprint were unknown. One bad chain thus gives two reports, one to each
  // callback.
  EXPECT_NE(failures[0].find("Server key fingerprint not found"), std::string::npos);

  // A chain without a staple fails the whole reply before any key is read.
  (*reply.mutable_x509_certificate_chains())["other"].clear_ocsp_staple();
  try {
    // The missing staple is thrown to the caller, whereas the wrong host above was reported
    // through the callback and the other keys were still returned.
    api::VerifyReplyKeys(reply.keys(), nullptr, reply.x509_certificate_chains(), trust);
    ADD_FAILURE() << "accepted";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.reason(), 102);
  }
}

TEST_F(ReplyKeysTest, MeetingBindingFromRequestToVerifiedReply) {
  // The participant's side.
  const signing::KeyPair device = FixedKey(0x91);
  // The last value starts with a zero byte, so its length is given; built as a plain C string it
  // would be empty.
  const halcyxd::v1::MeetingBindingRequestDIZU request = meeting_binding::MakeBindingRequest(
      {"alice", "hw-1", device.public_key, "123456", "uuid-1", std::string("\x00\x01", 2)});
  const signing::DetachedSig user_sig = meeting_binding::SignBindingRequest(device, request);
  const halcyxd::v1::SignKeyForMeetingRequest sent =
      meeting_binding::MakeSignKeyForMeetingRequest(request, user_sig, false);

  // The key server's side: it checks the participant and signs with key S.
  halcyxd::v1::SignKeyForMeetingRequest received;
  // Reads the request back from its serialized form, so the server side works with what was sent
  // and not with the participant's objects.
  ASSERT_TRUE(received.ParseFromString(Unhex(Wire(sent))));
  ASSERT_NO_THROW(meeting_binding::VerifyBindingRequest(received.req(), received.sig().value()));
  // The two ends are 86,400 seconds apart, one day in nanoseconds.
  const types::LifespanBounds span{1'000'000'000'000'000'000, 1'000'086'400'000'000'000};
  signing::DetachedSig received_user_sig{};
  // Asserted before the copy, which writes as many bytes as the message holds into an array of
  // fixed size.
  ASSERT_EQ(received.sig().value().size(), received_user_sig.size());
  std::copy(received.sig().value().begin(), received.sig().value().end(),
            received_user_sig.begin());
  // Ties together the request, the participant's signature, the lifespan and the signer's public
  // key. The reply has to carry the same lifespan, since the participant rebuilds this hash from
  // it.
  const tarnik::Hash32 binding_hash =
      meeting_binding::BindingHash(received.req(), received_user_sig, span, key_s.public_key);
  halcyxd::v1::SignKeyForMeetingResponse reply;
  *reply.mutable_lifespan() = types::MakeLifespan(span.start, span.end);
  // Key S signs its own ServerKey too; the separate label keeps one signature from passing for the
  // other.
  reply.mutable_sig()->set_value(Bytes(tarnik::ByteSpan(
      signing::sign_hash(key_s, constants::kLabel1SharedServerSigMeetingBinding, binding_hash))));
  *reply.mutable_server_key() = MakeKey(key_s, "fp");
  *reply.mutable_other_server_keys()->add_keys() = MakeKey(key_a, "fp");
  (*reply.mutable_x509_certificate_chains())["fp"] = GoodChain();

  // Back at the participant.
  const halcyxd::v1::SignKeyForMeetingResponse parsed =
      meeting_binding::ParseSignKeyForMeetingResponse(Unhex(Wire(reply)));
  const std::vector<VerifiedServerKey> candidates =
      meeting_binding::VerifyResponseKeys(parsed, trust);
  ASSERT_EQ(candidates.size(), 2u);
  // The participant supplies its own request and signature, so a reply made for a different
  // request would lead to another hash.
  EXPECT_EQ(meeting_binding::VerifyResponse(candidates, request, user_sig, parsed).key,
            key_s.public_key);

  // Signed by A, the binding names A: S in the record would not verify.
  halcyxd::v1::SignKeyForMeetingResponse by_a = parsed;
  // Neither candidate fits: with S the signature comes from the wrong key, and with A the hash is
  // rebuilt around A's public key while the signed record holds S.
  by_a.mutable_sig()->set_value(Bytes(tarnik::ByteSpan(signing::sign_hash(
      key_a, constants::kLabel1SharedServerSigMeetingBinding,
      meeting_binding::BindingHash(request, user_sig, span, key_s.public_key)))));
  EXPECT_EQ(
      CryptoCode([&] { meeting_binding::VerifyResponse(candidates, request, user_sig, by_a); }), 8);
}

}  // namespace
}  // namespace halcyx
