// The store of verified server signing keys: which chains yield certificate
// keys, which server keys are kept, in which order, and how a server
// signature is checked against them.
#include "keyserver/server_keys.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/manager.h"
#include "foundation/errors.h"
#include "foundation/hex.h"
#include "keyserver/key_server_world.h"
#include "keyserver/telemetry.h"
#include "protocol/meeting_binding/meeting_binding.h"
#include "protocol/types/lifespan.h"
#include "support/core/test_main_thread.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/sha256.h"

namespace halcyx {
namespace {

namespace ks = halcyxd::v1;
using test::FakeKeyServer;
using test::KeyServerWorld;
using test::TestCert;
using test::TestPki;
using Keys = google::protobuf::RepeatedPtrField<ks::ServerKey>;
using PublicKeys = std::vector<tarnik::signing::PublicKey>;

// Times and lifespans here are in nanoseconds and fit an int64_t; kDay is 86,400,000,000,000. The
// OCSP options further down take plain seconds instead, so a day is written there as 86400 without
// kSecond.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kDay = 86400 * kSecond;
constexpr char kLabel[] = "Halcyx-1-SharedServer-Sig-MeetingBinding";

// The same fixed hash goes to the signer and comes back from the verifier's callback, so a refusal
// in Verifies comes from the key, its lifespan or the store's state and not from differing
// content.
tarnik::Hash32 TheHash() {
  tarnik::Hash32 h{};
  h.fill(0x42);
  return h;
}

// Sign is the key server's signature with `key` over `hash` under `label`.
tarnik::signing::DetachedSig Sign(const FakeKeyServer::SigningKey& key, const std::string& label,
                                  const tarnik::Hash32& hash) {
  // The signed message is 64 bytes long: SHA-256 of the label in bytes 0 to 31, the content hash
  // in bytes 32 to 63. Hashing the label gives it a fixed width, so the content hash starts at
  // offset 32 whatever the label's length.
  const tarnik::Hash32 label_hash = tarnik::sha256::sha256(label);
  uint8_t m[64];
  std::copy(label_hash.begin(), label_hash.end(), m);
  std::copy(hash.begin(), hash.end(), m + 32);
  tarnik::signing::DetachedSig sig{};
  // The length output may be null because a detached Ed25519 signature has a fixed size of 64
  // bytes, which sig must be able to hold.
  crypto_sign_detached(sig.data(), nullptr, m, sizeof m, key.secret.data());
  return sig;
}

// Keeps the store's own order, so comparing two results also checks which key stands at the front.
PublicKeys Listed(const IServerKeys& keys) {
  PublicKeys out;
  for (const auto& k : keys.GetVerifiedServerSigningKeys()) out.push_back(k.PublicKey());
  return out;
}

// Builds one key server world per test with three signing keys. Member order matters: app_ comes
// before manager_, which is constructed with pointers to it, and both outlive world_, since
// members are destroyed in reverse order.
class ServerKeysThreadsTest : public ::testing::Test {
 protected:
  ServerKeysThreadsTest() : manager_(&app_, &app_) {
    world_.gctx.setManager(&manager_);
    world_.gctx.setTelemetry(ctx(), std::make_unique<Telemetry>(&world_.gctx));
    const int64_t now = world_.clock.UTCnow();
    // All three keys are valid from a day before to a day after the present, so a signature
    // checked at the current time falls well inside their lifespans.
    s_ = FakeKeyServer::MakeSigningKey(10, now - kDay, now + kDay);
    a_ = FakeKeyServer::MakeSigningKey(11, now - kDay, now + kDay);
    b_ = FakeKeyServer::MakeSigningKey(12, now - kDay, now + kDay);
    good_chains_[FakeKeyServer::kFingerprint] = FakeKeyServer::GoodChain();
  }
  // The destructor body runs before any member is destroyed, so the global context shuts down
  // while the manager it was given still exists.
  ~ServerKeysThreadsTest() override { world_.gctx.Shutdown(ctx()); }

  static std::shared_ptr<Context> ctx() { return KeyServerWorld::Worker(); }

  static Keys KeysOf(const std::vector<ks::ServerKey>& records) {
    Keys out;
    for (const auto& r : records) *out.Add() = r;
    return out;
  }

  // Verifies tells whether the store takes `key`'s signature at `time`.
  bool Verifies(ServerKeys& store, const FakeKeyServer::SigningKey& key, int64_t time) {
    // Only a ClientException counts as a refusal, and its code must be 1003; another code fails
    // the test but still returns false. Any other exception type escapes, which on a plain
    // std::thread would end the process.
    try {
      store.VerifyServerSignature(
          ctx(), kLabel, [](const tarnik::signing::PublicKey&) { return TheHash(); },
          Sign(key, kLabel, TheHash()), time);
      return true;
    } catch (const ClientException& e) {
      EXPECT_EQ(e.code(), 1003);
      return false;
    }
  }

  // Returns an empty string on success, otherwise the reason and message joined, as in "103:
  // ServerKeys: ...". A null server_key means the update carries no separate key beside the list.
  // Exceptions other than InternalError pass through to the test.
  std::string UpdateFailure(ServerKeys& store, const Keys& keys, const ks::ServerKey* server_key,
                            const CertificateChainMap& chains, const MeetingDesc& desc = {}) {
    try {
      store.UpdateServerKeys(ctx(), keys, server_key, chains, desc);
      return "";
    } catch (const InternalError& e) {
      return std::to_string(e.reason()) + ": " + e.message();
    }
  }

  test::RecordingApp app_;
  Manager manager_;
  KeyServerWorld world_;
  FakeKeyServer::SigningKey s_, a_, b_;
  // Maps a fingerprint to its certificate chain. A key record names its chain by fingerprint, so
  // it can verify only if that fingerprint is present in the map passed with it.
  CertificateChainMap good_chains_;
};

// --- chains --------------------------------------------------------------------------

TEST_F(ServerKeysThreadsTest, OnlyChainsToTheAnchorWithTheNameAndAGoodFreshStapleCount) {
  const TestPki& pki = TestPki::Shared();
  test::LeafOptions other_name;
  other_name.common_name = "other.example.test";
  other_name.dns_names = {"other.example.test"};
  const TestCert wrong_name = pki.IssueLeaf(other_name);
  test::LeafOptions same_name;
  // Issued with default leaf options, so this leaf differs from the good one in the authority
  // above it rather than in the names asked for.
  const TestCert foreign = pki.IssueLeafUnder(pki.unrelated_root(), same_name);
  const auto ocsp = [&](test::OcspOptions o) { return pki.MakeOcspResponse(o); };
  test::OcspOptions days13;
  // Offsets in seconds: issued 13 days ago and due for renewal in one day. The 15-day variant
  // copies this and changes only the issue time, so the pair brackets the accepted age: 13 days
  // passes, 15 days does not, though neither has reached its next update.
  days13.this_update = -13 * 86400;
  days13.next_update = 86400;
  test::OcspOptions days15 = days13;
  days15.this_update = -15 * 86400;
  test::OcspOptions no_next_update;
  no_next_update.next_update = std::nullopt;
  test::OcspOptions revoked;
  revoked.status = test::OcspStatus::kRevoked;
  test::OcspOptions unknown;
  unknown.status = test::OcspStatus::kUnknown;
  test::OcspOptions foreign_signer;
  foreign_signer.signer = &pki.unrelated_root();
  test::OcspOptions for_wrong_name;
  // The staple has to speak about the wrongly named leaf and its issuer; otherwise the case could
  // fail for a mismatched staple and would prove nothing about the name check.
  for_wrong_name.subject = &wrong_name;
  for_wrong_name.issuer = &pki.intermediate2();
  const std::vector<const TestCert*> above = {&pki.intermediate1(), &pki.intermediate2()};
  const auto chain = [&](const TestCert& leaf, const std::vector<uint8_t>& staple,
                         bool intermediates = true) {
    std::vector<const TestCert*> certs = {&leaf};
    if (intermediates) certs.insert(certs.end(), above.begin(), above.end());
    return FakeKeyServer::Chain(certs, staple);
  };

  struct Case {
    const char* name;
    ks::StapledX509CertificateChain chain;
    // The certificate whose key signs the key record; null leaves the helper's default. Cases with
    // another leaf set it, so that the record matches the leaf in its chain and the chain itself
    // is what gets refused.
    const TestCert* signer;
    bool stored;
  };
  const Case cases[] = {
      {"good", chain(pki.leaf(), ocsp({})), nullptr, true},
      {"a name not expected", chain(wrong_name, ocsp(for_wrong_name)), &wrong_name, false},
      {"the leaf alone", chain(pki.leaf(), ocsp({}), false), nullptr, false},
      {"a staple of 13 days", chain(pki.leaf(), ocsp(days13)), nullptr, true},
      {"a staple of 15 days", chain(pki.leaf(), ocsp(days15)), nullptr, false},
      {"a staple without next-update", chain(pki.leaf(), ocsp(no_next_update)), nullptr, true},
      {"revoked", chain(pki.leaf(), ocsp(revoked)), nullptr, false},
      {"neither good nor revoked", chain(pki.leaf(), ocsp(unknown)), nullptr, false},
      {"a leaf of another authority", chain(foreign, ocsp({})), &foreign, false},
      {"a staple signed by another authority", chain(pki.leaf(), ocsp(foreign_signer)), nullptr,
       false},
  };
  const Keys keys = KeysOf({FakeKeyServer::SignedRecord(a_)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh store: an update in which nothing verifies throws only while the
    // store is empty, so keys left from an earlier case would hide the failure.
    ServerKeys store(&world_.gctx);
    CertificateChainMap chains;
    chains[FakeKeyServer::kFingerprint] = c.chain;
    const Keys signed_keys = KeysOf({FakeKeyServer::SignedRecord(a_, c.signer)});
    const std::string failure = UpdateFailure(store, signed_keys, nullptr, chains);
    EXPECT_EQ(failure.empty(), c.stored) << failure;
    if (!c.stored) {
      EXPECT_EQ(failure, "103: ServerKeys: failed to verify and store keys");
    }
    EXPECT_EQ(store.HasServerKey(a_.PublicKey()), c.stored);
  }

  // An empty trust anchor trusts nothing, not the system's store.
  KeyServerSettings settings = world_.gctx.GetKeyServerSettings();
  settings.trust_anchor_pem.clear();
  // The changed settings live in this test's own world_, so later tests are not affected. The
  // chain used next is the good one, which leaves the missing anchor as the only reason for the
  // refusal.
  world_.gctx.SetKeyServerSettings(settings);
  ServerKeys store(&world_.gctx);
  EXPECT_EQ(UpdateFailure(store, keys, nullptr, good_chains_),
            "103: ServerKeys: failed to verify and store keys");
}

TEST_F(ServerKeysThreadsTest, AFailedChainIsLoggedWithItsPublicParts) {
  test::OcspOptions revoked;
  revoked.status = test::OcspStatus::kRevoked;
  const TestPki& pki = TestPki::Shared();
  const std::vector<uint8_t> staple = pki.MakeOcspResponse(revoked);
  CertificateChainMap chains;
  chains["fp-good"] = FakeKeyServer::GoodChain();
  chains["fp-revoked"] =
      FakeKeyServer::Chain({&pki.leaf(), &pki.intermediate1(), &pki.intermediate2()}, staple);
  // Copies with fingerprints of their own tie each key to a different chain, so the list
  // afterwards shows which chain was accepted.
  FakeKeyServer::SigningKey a = a_, b = b_;
  a.fingerprint = "fp-good";
  b.fingerprint = "fp-revoked";
  ServerKeys store(&world_.gctx);
  store.UpdateServerKeys(ctx(),
                         KeysOf({FakeKeyServer::SignedRecord(a), FakeKeyServer::SignedRecord(b)}),
                         nullptr, chains, MeetingDesc());
  EXPECT_EQ(Listed(store), PublicKeys{a.PublicKey()}) << "two chains, one bad";

  // The text is pinned up to "Exception: "; what follows depends on the underlying error and is
  // left open.
  const std::string expected_start =
      "Failed to verify cert chain for domains: keys.example.test,pki.vexogov.net\nTarget cert: " +
      pki.LeafPem() + "\nIntermediates: " + pki.IntermediatesPem() +
      "\nOCSP: " + hexEncode(staple) + "\nException: ";
  // Exactly one match is expected: the accepted chain must not be logged as failed, and the
  // revoked one must be logged once.
  int found = 0;
  for (const auto& line : world_.log.Lines()) {
    if (line.find(expected_start) != std::string::npos) ++found;
  }
  EXPECT_EQ(found, 1);
}

// A chain with a missing part is treated more strictly than one that fails verification: it raises
// reason 102 and nothing is stored, whereas a revoked chain merely loses the keys that depend on
// it.
TEST_F(ServerKeysThreadsTest, AChainWithoutCertificateOrStapleFailsTheWholeUpdate) {
  ks::StapledX509CertificateChain no_staple = FakeKeyServer::GoodChain();
  no_staple.clear_ocsp_staple();
  ks::StapledX509CertificateChain no_certificate = FakeKeyServer::GoodChain();
  no_certificate.clear_certificates();
  for (const auto& bad : {no_staple, no_certificate}) {
    ServerKeys store(&world_.gctx);
    // The good chain stays in the map and the record for A refers to it. If the broken chain were
    // just skipped, A would be stored, so the empty list below shows that the whole update was
    // dropped.
    CertificateChainMap chains = good_chains_;
    chains["fp-broken"] = bad;
    MeetingDesc desc;
    desc.mid = "meeting-7";
    EXPECT_EQ(
        UpdateFailure(store, KeysOf({FakeKeyServer::SignedRecord(a_)}), nullptr, chains, desc),
        "102: verifyChainsWithOCSP: OCSP could not verify: chain or OCSP response was empty");
    EXPECT_TRUE(Listed(store).empty());
  }
  // Both failures reached the key server.
  ASSERT_TRUE(world_.server.WaitForEvents(2));
  // Each event carries the meeting id taken from the MeetingDesc and the reason of the thrown
  // error, so a report can be matched to the update that failed.
  for (const auto& event : world_.server.Events()) {
    const auto& e = event.unexpected_error_event();
    EXPECT_EQ(e.typ(), ks::UE_UPDATESERVERKEYS);
    EXPECT_EQ(e.meeting_uuid().value(), "meeting-7");
    EXPECT_EQ(e.exception().code(), 1);
    EXPECT_EQ(e.exception().reason(), 102);
  }
}

// --- keys ----------------------------------------------------------------------------

TEST_F(ServerKeysThreadsTest, AnUpdateReplacesTheListOnlyWithKeysThatVerify) {
  ServerKeys store(&world_.gctx);
  // This key is passed apart from the list and ends up ahead of it: S, then A and B in the order
  // given.
  const ks::ServerKey s = FakeKeyServer::SignedRecord(s_);
  store.UpdateServerKeys(ctx(),
                         KeysOf({FakeKeyServer::SignedRecord(a_), FakeKeyServer::SignedRecord(b_)}),
                         &s, good_chains_, MeetingDesc());
  EXPECT_EQ(Listed(store), (PublicKeys{s_.PublicKey(), a_.PublicKey(), b_.PublicKey()}));

  // Later only B verifies: A (wrong self-signature) goes, and so does S.
  store.UpdateServerKeys(
      ctx(),
      KeysOf({FakeKeyServer::SignedRecord(a_, nullptr, &b_), FakeKeyServer::SignedRecord(b_)}),
      nullptr, good_chains_, MeetingDesc());
  EXPECT_EQ(Listed(store), PublicKeys{b_.PublicKey()});

  // An update in which nothing verifies keeps what was stored, and succeeds.
  EXPECT_EQ(UpdateFailure(store, KeysOf({FakeKeyServer::SignedRecord(a_, nullptr, &b_)}), nullptr,
                          good_chains_),
            "");
  EXPECT_EQ(Listed(store), PublicKeys{b_.PublicKey()});
  EXPECT_TRUE(world_.server.Events().empty());

  // On an empty store the same update fails, and the failure reaches the
  // key server.
  ServerKeys empty(&world_.gctx);
  MeetingDesc desc;
  desc.mid = "meeting-1";
  EXPECT_EQ(UpdateFailure(empty, KeysOf({FakeKeyServer::SignedRecord(a_, nullptr, &b_)}), nullptr,
                          good_chains_, desc),
            "103: ServerKeys: failed to verify and store keys");
  ASSERT_TRUE(world_.server.WaitForEvents(1));
  const ks::UnexpectedErrorEvent e = world_.server.Events()[0].unexpected_error_event();
  EXPECT_EQ(e.typ(), ks::UE_UPDATESERVERKEYS);
  EXPECT_EQ(e.meeting_uuid().value(), "meeting-1");
  EXPECT_EQ(e.exception().reason(), 103);
}

TEST_F(ServerKeysThreadsTest, KeysThatFailTheirChecksAreSkipped) {
  // Each record below is a valid one for B with a single thing spoiled. The signature is 64 bytes,
  // so one byte more gives 65 and one less gives 63; both lengths must be refused, not cut or
  // padded.
  ks::ServerKey long_sig = FakeKeyServer::SignedRecord(b_);
  long_sig.mutable_sig()->mutable_value()->push_back('\0');
  ks::ServerKey short_sig = FakeKeyServer::SignedRecord(b_);
  short_sig.mutable_sig()->mutable_value()->pop_back();
  FakeKeyServer::SigningKey elsewhere = b_;
  elsewhere.fingerprint = "fp-nowhere";
  ks::ServerKey short_key = FakeKeyServer::SignedRecord(b_);
  short_key.mutable_key()->mutable_key()->mutable_value()->pop_back();
  // Signed with the intermediate's key, while the chain under this fingerprint ends in a different
  // leaf, so the certificate signature cannot match.
  ks::ServerKey bad_p256 = FakeKeyServer::SignedRecord(b_, &TestPki::Shared().intermediate2());
  struct Case {
    const char* name;
    ks::ServerKey key;
  };
  const Case cases[] = {
      {"a signature of 65 bytes", long_sig},
      {"a signature of 63 bytes", short_sig},
      {"a fingerprint naming no chain", FakeKeyServer::SignedRecord(elsewhere)},
      {"a key of 33 bytes", short_key},
      {"a certificate signature by another key", bad_p256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerKeys store(&world_.gctx);
    // The spoiled record comes first, so A being stored shows that the update carries on after a
    // bad record instead of stopping there.
    store.UpdateServerKeys(ctx(), KeysOf({c.key, FakeKeyServer::SignedRecord(a_)}), nullptr,
                           good_chains_, MeetingDesc());
    EXPECT_EQ(Listed(store), PublicKeys{a_.PublicKey()});
  }
}

TEST_F(ServerKeysThreadsTest, SignaturesVerifyWithinTheLifespanAndTheVerifierMovesToTheFront) {
  ServerKeys store(&world_.gctx);
  const int64_t now = world_.clock.UTCnow();
  EXPECT_FALSE(Verifies(store, a_, now)) << "no server keys known";

  // One lifespan lies wholly in the past and one wholly in the future, with A's around the present
  // between them, so each time tried below can pick out a particular key.
  FakeKeyServer::SigningKey expired = FakeKeyServer::MakeSigningKey(13, now - 2 * kDay, now - kDay);
  FakeKeyServer::SigningKey later = FakeKeyServer::MakeSigningKey(14, now + kDay, now + 2 * kDay);
  store.UpdateServerKeys(
      ctx(),
      KeysOf({FakeKeyServer::SignedRecord(expired), FakeKeyServer::SignedRecord(a_),
              FakeKeyServer::SignedRecord(later)}),
      nullptr, good_chains_, MeetingDesc());
  EXPECT_EQ(Listed(store), (PublicKeys{expired.PublicKey(), a_.PublicKey(), later.PublicKey()}))
      << "lifespans are stored unchecked";

  struct Case {
    const char* name;
    const FakeKeyServer::SigningKey* key;
    int64_t time;
    bool verifies;
  };
  // The end is exclusive: one nanosecond before it verifies, the end itself does not. The start
  // has a small allowance: for a start at now + kDay, half a second early is accepted and a full
  // second early is refused.
  const Case cases[] = {
      {"expired key after its end", &expired, now, false},
      {"expired key within", &expired, now - kDay - 1, true},
      {"at the end", &later, now + 2 * kDay, false},
      {"half a second before the start", &later, now + kDay - kSecond / 2, true},
      {"a second before the start", &later, now + kDay - kSecond, false},
      {"a key that is not stored", &b_, now, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verifies(store, *c.key, c.time), c.verifies);
  }
  // The order follows from the two successes above. The list began as expired, A, later; expired
  // verified first and was already in front, then later moved ahead of it. The refused attempts
  // changed nothing.
  EXPECT_EQ(Listed(store), (PublicKeys{later.PublicKey(), expired.PublicKey(), a_.PublicKey()}))
      << "each success moved its key to the front";
  EXPECT_TRUE(Verifies(store, a_, now));
  EXPECT_EQ(Listed(store).front(), a_.PublicKey());

  // A hash function that throws only passes that key over.
  int calls = 0;
  // The list is now A, later, expired. The callback throws for A, the store goes on to later,
  // whose signature matches, and it stops before reaching expired, hence two calls.
  store.VerifyServerSignature(
      ctx(), kLabel,
      [&](const tarnik::signing::PublicKey& key) {
        ++calls;
        if (key == a_.PublicKey()) throw std::runtime_error("no binding for this key");
        return TheHash();
      },
      Sign(later, kLabel, TheHash()), now + kDay);
  EXPECT_EQ(calls, 2) << "A, passed over, then the key that verifies";
  EXPECT_EQ(Listed(store).front(), later.PublicKey());
  EXPECT_TRUE(store.HasServerKey(expired.PublicKey()));
  EXPECT_FALSE(store.HasServerKey(b_.PublicKey()));
}

// The road of a key-pack post: the binding answer's keys are stored and its
// signature checked against them.
TEST_F(ServerKeysThreadsTest, ABindingAnswerVerifiesThroughTheStore) {
  const DeviceKey key = world_.gctx.GetDeviceKey();
  const ks::MeetingBindingRequestDIZU request = meeting_binding::MakeBindingRequest(
      {test::kUid, test::kHardwareId, key.PublicSigningKey(), "m1", "uuid", "\x05"});
  const auto user_sig =
      meeting_binding::SignBindingRequest(key.GetSigningKeyPair().GetKeyPair(), request);
  const ks::SignKeyForMeetingResponse answer =
      world_.client->SignKeyForMeeting(ctx(), request, user_sig, false);
  ServerKeys store(&world_.gctx);
  store.UpdateServerKeys(ctx(), answer.other_server_keys().keys(), &answer.server_key(),
                         answer.x509_certificate_chains(), MeetingDesc());
  const types::LifespanBounds lifespan = types::ReadLifespan(answer.lifespan());
  tarnik::signing::DetachedSig sig{};
  // Must stop the test on a mismatch, because the copy below writes as many bytes as the answer
  // holds into a fixed-size array.
  ASSERT_EQ(answer.sig().value().size(), sig.size());
  std::copy(answer.sig().value().begin(), answer.sig().value().end(), sig.begin());
  // Here the hash includes the server key being tried, which is why the store takes a function
  // instead of one finished hash. The check uses the start of the binding's lifespan as its time.
  EXPECT_NO_THROW(store.VerifyServerSignature(
      ctx(), constants::kLabel1SharedServerSigMeetingBinding,
      [&](const tarnik::signing::PublicKey& server_key) {
        return meeting_binding::BindingHash(request, user_sig, lifespan, server_key);
      },
      sig, lifespan.start));

  // The fetching update asks the key server itself.
  ServerKeys fetched(&world_.gctx);
  fetched.UpdateServerKeys(ctx());
  EXPECT_EQ(Listed(fetched), PublicKeys{world_.server.SigningKeys()[0].PublicKey()});
}

// Updates hold the lock across their checks; verifications that come
// meanwhile wait and see a whole list.
TEST_F(ServerKeysThreadsTest, UpdatesRaceVerifications) {
  ServerKeys store(&world_.gctx);
  const ks::ServerKey s = FakeKeyServer::SignedRecord(s_);
  const Keys ab = KeysOf({FakeKeyServer::SignedRecord(a_), FakeKeyServer::SignedRecord(b_)});
  const Keys ba = KeysOf({FakeKeyServer::SignedRecord(b_), FakeKeyServer::SignedRecord(a_)});
  // The store is filled before any thread starts; a verification against an empty list would be
  // refused and counted as a failure.
  store.UpdateServerKeys(ctx(), ab, &s, good_chains_, MeetingDesc());
  const int64_t now = world_.clock.UTCnow();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        // The two updaters alternate in opposite phase: the first sends ab, ba, ab and the second
        // ba, ab, ba. Both lists hold the same keys, so whichever update lands last, S, A and B
        // are stored and only their order varies.
        store.UpdateServerKeys(ctx(), (i + t) % 2 == 0 ? ab : ba, &s, good_chains_, MeetingDesc());
      }
    });
  }
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // A successful verification also reorders the list, so these threads write to the store as
        // well as read it. A and B alternate to keep the front key changing.
        if (!Verifies(store, (i + t) % 2 == 0 ? a_ : b_, now)) ++failures;
        // Seeing anything but three keys would mean that a list was visible while it was being
        // replaced or reordered.
        if (store.GetVerifiedServerSigningKeys().size() != 3) ++failures;
      }
    });
  }
  // All threads hold references to the store, the key lists and the counter on this stack frame,
  // so they must finish before the count is read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace halcyx
