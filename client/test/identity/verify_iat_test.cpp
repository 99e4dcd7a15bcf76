// VerifyIAT over attestations made the way the own road makes them: the
// fake provider's token for the device's snapshot, signed with the device
// key over the account domain, and checked through the real provider
// client, transport and scripted DNS.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/proto_bytes.h"
#include "identity/idp_manager.h"
#include "identity/idp_manager_access.h"
#include "identity/idp_world.h"
#include "identity/thrown.h"
#include "identity/user_for_idp_verification.h"
#include "protocol/idp/attestation.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace {

using test::IdpWorld;
using test::kAdn;
using test::kEmail;

// Nanoseconds in a second. The clock and the verified data count in nanoseconds, the token's
// claims in whole seconds. A signed 64-bit count of nanoseconds ends near 9,223,372,036 seconds,
// which is why 9,000,000,000 is used below as a time that fits and 9,300,000,000 as one that does
// not.
constexpr int64_t kSecond = 1'000'000'000;
constexpr char kDiscovery[] = "/.well-known/openid-configuration";
// The text is the same whichever signed part was changed, so a row that expects it proves the
// refusal came from the signature check but not which part differed.
constexpr char kBadSignature[] =
    "VerifyAttestationSignature: attestation signature verification failed: Signature "
    "verification failed. The message might be corrupted, or we might be using the wrong "
    "key.(8 TarnikError::VERIFICATION_FAILED)";

// The record by which an account domain names its provider: for "idp.example.test" it is
// "v=vexoadn net.vexo.id.commercial=idp.example.test".
std::string delegation(const std::string& domain) {
  return "v=vexoadn net.vexo.id.commercial=" + domain;
}

// The key's raw 34 bytes, tag included, so its hex form has 68 digits.
std::string keyBytes(const tarnik::signing::PublicKey& key) {
  return std::string(reinterpret_cast<const char*>(key.bytes().data()), key.bytes().size());
}

// Gives the form the provider puts in the "identity_snapshot" claim: the serialized message as hex
// text, not raw bytes.
std::string snapshotHex(const halcyxd::v1::IdentitySnapshot& snapshot) {
  return hexEncode(protoSerializeToString(snapshot));
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

using test::Thrown;
using test::thrown;

// Recipe is one attestation as the own road makes it, and the view a
// verifier builds of its user. Every part defaults to the sound one; a row
// of the tamper table changes one.
struct Recipe {
  // Claims laid over the provider's usual ones ("iss", "iat", "exp"); a null
  // claim leaves that member out.
  Json::Value claims = Json::Value(Json::objectValue);
  // Claims set from the world's time, in whole seconds, after `claims`.
  std::function<void(int64_t now, Json::Value&)> timed;
  // The snapshot's hex the provider attests; by default the device's key.
  std::function<std::string(const IdpWorld&)> snapshot_hex;
  // The account domain the device signs over, and the one the view holds.
  std::string signed_adn = kAdn;
  // The scripted DNS holds records for kAdn whatever this says, so a changed view_adn has no
  // delegation of its own. Such a row has to fail at the signature, before any look-up.
  std::string view_adn = kAdn;
  // Changes to the envelope after it is signed.
  std::function<void(halcyxd::v1::SignedIDPAttestation&)> envelope;
  // The view's device key; by default the signer's.
  std::optional<tarnik::signing::PublicKey> view_key;
  // Compared with the token's e-mail only when the token claims a non-empty one; an absent or
  // empty claim passes even though the view has an address.
  std::string view_email = kEmail;
  // The delegation records of the account domain.
  std::vector<std::string> records;
  // The provider's domain.
  std::string idp_domain = test::FakeIdentityProvider::kDefaultDomain;
};

// Attested is a recipe carried out in a world of its own.
class Attested {
 public:
  // Follows the order of the real steps: DNS records, snapshot, token, signature, then the view.
  // Nothing is verified here, so a recipe that is bound to be refused still builds, and the
  // refusal shows up in Verify or Outcome. Each instance has its own world, hence its own device
  // key, caches and hit counters.
  explicit Attested(const Recipe& recipe)
      : world_(std::make_unique<IdpWorld>(test::kProxy, recipe.idp_domain)) {
    // An empty list means the default delegation, not a domain without records. A row that wants
    // the delegation gone therefore has to give some unrelated record instead.
    world_->dns.SetRecords(kAdn, recipe.records.empty()
                                     ? std::vector<std::string>{delegation(recipe.idp_domain)}
                                     : recipe.records);
    const DeviceKey& device = world_->gctx.GetDeviceKey();
    const std::string hex = recipe.snapshot_hex
                                ? recipe.snapshot_hex(*world_)
                                : snapshotHex(idp::MakeIdentitySnapshot(device.PublicSigningKey()));
    // A copy, since the recipe is const and `timed` may still add to the claims. It runs after the
    // fixed claims and so wins over them for the same name.
    Json::Value claims = recipe.claims;
    if (recipe.timed) recipe.timed(world_->clock.UTCnow() / kSecond, claims);
    token_ = world_->provider.Attestation(hex, claims);
    halcyxd::v1::IDPAttestation attestation;
    attestation.set_jwt(token_);
    // The signature covers the attestation together with signed_adn. The view gets view_adn
    // separately, so the two agree only while the recipe leaves both at the same value.
    envelope_ = idp::MakeSignedAttestation(device.GetSigningKeyPair().GetKeyPair(), attestation,
                                           recipe.signed_adn);
    // Runs after signing, so the signature no longer matches what it changes, and before the view
    // is built, so the view receives the changed envelope.
    if (recipe.envelope) recipe.envelope(envelope_);
    user_ = std::make_unique<UserForIdpVerificationWithoutSigchains>(
        envelope_, UserID(test::kIdpUid), recipe.view_key.value_or(device.PublicSigningKey()),
        FQDN(recipe.idp_domain), FQDN(recipe.view_adn), recipe.view_email, 0);
    // Registered before any Verify, so the LeakFindings counts in the tests take in both the token
    // and the private key.
    world_->canary.Register("attestation token", token_);
    const auto& secret = device.GetSigningKeyPair().GetKeyPair().private_key.bytes();
    world_->canary.Register("device signing key",
                            std::vector<uint8_t>(secret.begin(), secret.end()));
  }

  // Calls on one instance go to the same manager, so a later call can use what an earlier one
  // fetched. The tests that count look-ups rely on this.
  IdentityAttestationData Verify() const {
    return world_->manager->VerifyIAT(IdpWorld::Worker(), *user_);
  }
  // Drops the verified data and keeps just how the call ended; a success gives kind "ok" with zero
  // code and reason.
  Thrown Outcome() const {
    return thrown([this] { Verify(); });
  }

  IdpWorld& world() const { return *world_; }
  const UserForIdpVerification& user() const { return *user_; }

 private:
  // Declared first, so it is destroyed last, after the view that was built from its device key.
  std::unique_ptr<IdpWorld> world_;
  std::string token_;
  halcyxd::v1::SignedIDPAttestation envelope_;
  std::unique_ptr<UserForIdpVerificationWithoutSigchains> user_;
};

// The tests read this after the token was made and compare it with the token's times exactly, so
// the world's clock must not reach another second in between.
int64_t nowSeconds(const IdpWorld& world) { return world.clock.UTCnow() / kSecond; }

// Starts from an empty JSON object, so an empty list still gives an object rather than null. A
// name given twice keeps the later value.
Json::Value claimsWith(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value out(Json::objectValue);
  for (const auto& m : members) out[m.first] = m.second;
  return out;
}

TEST(VerifyIatTest, AnAttestationMadeAsTheOwnRoadMakesItPassesAndSaysWhatItClaims) {
  Recipe recipe;
  recipe.claims = claimsWith({{"email", kEmail}, {"name", "Alice Canary"}});
  const Attested a(recipe);
  const int64_t now = nowSeconds(a.world());
  const IdentityAttestationData data = a.Verify();
  // Compared inside EXPECT_TRUE, which on failure reports the expression and not the two values,
  // so the address stays out of the test log.
  EXPECT_TRUE(data.email == kEmail);
  EXPECT_EQ(data.name, "Alice Canary");
  EXPECT_EQ(data.iss, "https://idp.example.test");
  EXPECT_EQ(data.iat, now * kSecond);
  // The provider's usual token lives for an hour: without an "exp" of its own the recipe gets 3600
  // seconds after "iat".
  EXPECT_EQ(data.exp, (now + 3600) * kSecond);
  EXPECT_EQ(data.idp_type, "idp.example.test");

  // The delegation and the provider's client are made once and kept.
  const IdentityAttestationData again = a.Verify();
  EXPECT_EQ(again.exp, data.exp);
  // The counters run over both calls. If the second Verify had gone back to DNS or to the
  // provider, they would show 2.
  EXPECT_EQ(a.world().dns.Hits(kAdn), 1u);
  EXPECT_EQ(a.world().provider.Hits(kDiscovery), 1u);
  EXPECT_EQ(a.world().provider.Hits("/keys"), 1u);
  EXPECT_EQ(a.world().LeakFindings(), 0u);
}

TEST(VerifyIatTest, TheClaimedTimesBecomeNanoseconds) {
  Recipe recipe;
  // The offsets differ in size and sign, so swapping the two claims or dropping one could not give
  // the expected values by chance.
  recipe.timed = [](int64_t now, Json::Value& claims) {
    claims["iat"] = Json::Int64(now - 7);
    claims["exp"] = Json::Int64(now + 61);
  };
  const Attested a(recipe);
  const int64_t now = nowSeconds(a.world());
  const IdentityAttestationData data = a.Verify();
  EXPECT_EQ(data.iat, (now - 7) * kSecond);
  EXPECT_EQ(data.exp, (now + 61) * kSecond);
  EXPECT_EQ(data.email, "") << "no e-mail claim";
  EXPECT_EQ(data.name, "");
}

TEST(VerifyIatTest, AProviderOfTheHostedVendorIsNamedByItsType) {
  // Exactly one label before the hosted domain gives the vendor's type. With two labels, as in
  // "a.acme.vexoidp.net", the type is the whole domain, the same as for a provider hosted
  // elsewhere.
  const struct {
    const char* domain;
    const char* type;
  } cases[] = {
      {"acme.vexoidp.net", "Okta"},
      {"a.acme.vexoidp.net", "a.acme.vexoidp.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    Recipe recipe;
    recipe.idp_domain = c.domain;
    const Attested a(recipe);
    // The expectation runs inside `thrown`, so a refusal in one case is reported with its text and
    // the loop goes on to the next domain.
    const Thrown t = thrown([&] { EXPECT_EQ(a.Verify().idp_type, c.type); });
    EXPECT_EQ(t.kind, "ok") << t.message;
  }
  // Calls the naming rule directly with the default setting. This adds the bare hosted domain,
  // which has no label before it and so is named by itself.
  const std::string hosted = IdpSettings().hosted_provider_domain;
  EXPECT_EQ(hosted, "vexoidp.net");
  EXPECT_EQ(IdpManager::GetIdpTypeFromDomain(FQDN("acme.vexoidp.net"), hosted), "Okta");
  EXPECT_EQ(IdpManager::GetIdpTypeFromDomain(FQDN("vexoidp.net"), hosted), "vexoidp.net");
  EXPECT_EQ(IdpManager::GetIdpTypeFromDomain(FQDN("a.acme.vexoidp.net"), hosted),
            "a.acme.vexoidp.net");
}

// The labels of a provider domain whose https URL is exactly 128 characters.
const std::string kLongDomain = repeat('a', 53) + "." + repeat('b', 53) + ".example.test";

// One line of the tamper table. `change` is applied to a default Recipe, so whatever it leaves
// alone stays sound and the outcome can be put down to that change. The expected message is a
// function of the finished Attested because some texts contain the device key, which is generated
// with the world.
struct Row {
  const char* name;
  std::function<void(Recipe&)> change;
  // "ok", or the exception's class.
  const char* kind;
  int32_t code;
  int32_t reason;
  // The exact text; a row for which only class and code are fixed leaves it
  // null.
  std::function<std::string(const Attested&)> message;
};

// For messages that do not depend on the world; the string is held by value, since the argument is
// gone by the time the row is checked.
std::function<std::string(const Attested&)> text(std::string m) {
  return [m](const Attested&) { return m; };
}

// Can be computed only once the world exists, as each world has its own device key.
std::string ownKeyHex(const IdpWorld& world) {
  return hexEncode(keyBytes(world.gctx.GetDeviceKey().PublicSigningKey()));
}

// Just the pointer to the name is kept, so the name must outlive the row; the callers pass string
// literals. A null value takes the claim out of the token instead of setting it.
std::function<void(Recipe&)> claim(const char* name, Json::Value value) {
  return [name, value](Recipe& r) { r.claims[name] = value; };
}

std::function<void(Recipe&)> issuer(const std::string& iss) { return claim("iss", iss); }

// Texts with this prefix come from the claim checks. Times and issuers refused earlier by the
// provider client come without it, which lets a row tell the two apart.
const std::string kClaimsOp = "checkAndGetIdentityAttestationData: ";

// Each row gets a fresh world, so no cached delegation or provider client from an earlier row can
// hide a check. The rows are grouped by check: device signature, delegation, token times,
// snapshot, issuer, then e-mail and name. The "ok" rows mark the near side of a limit whose far
// side is refused.
TEST(VerifyIatTest, EveryTamperingIsRefusedAtItsOwnCheck) {
  // Some rows capture this key by reference, so it must be declared before the table and live as
  // long as it.
  const tarnik::signing::PublicKey other = DeviceKey::KeyGen().PublicSigningKey();
  const Row rows[] = {
      // --- the device's signature
      {"the view's ADN is not the signed one", [](Recipe& r) { r.view_adn = "other.test"; },
       "ClientException", 30003, 0, text(kBadSignature)},
      {"signed over another ADN", [](Recipe& r) { r.signed_adn = "other.test"; }, "ClientException",
       30003, 0, text(kBadSignature)},
      {"another attestation in the envelope",
       [](Recipe& r) {
         // The token itself is now broken too, but the expected error is the signature's: the
         // envelope is judged before its token is.
         r.envelope = [](halcyxd::v1::SignedIDPAttestation& e) {
           e.mutable_attestation()->set_jwt(e.attestation().jwt() + "x");
         };
       },
       "ClientException", 30003, 0, text(kBadSignature)},
      {"spare bytes added after signing",
       [](Recipe& r) {
         // Shows that the spare bytes are under the signature as well: the JWT, the key and the
         // signature are untouched, yet verification fails.
         r.envelope = [](halcyxd::v1::SignedIDPAttestation& e) { e.set_spare_bytes("x"); };
       },
       "ClientException", 30003, 0, text(kBadSignature)},
      {"a signature bit flipped",
       [](Recipe& r) {
         r.envelope = [](halcyxd::v1::SignedIDPAttestation& e) {
           std::string sig = e.sig().value();
           // Flips one bit and keeps the length at 64, so the signature gets past the size check
           // and fails in the verification itself.
           sig[10] = static_cast<char>(sig[10] ^ 0x01);
           e.mutable_sig()->set_value(sig);
         };
       },
       "ClientException", 30003, 0, text(kBadSignature)},
      {"the view holds another device key",
       [](Recipe& r) { r.view_key = DeviceKey::KeyGen().PublicSigningKey(); }, "ClientException", 1,
       116,
       text("VerifyAttestationPubKey: attestation signature verification failed: invalid pub "
            "key")},
      {"a device key of 33 bytes",
       [](Recipe& r) {
         r.envelope = [](halcyxd::v1::SignedIDPAttestation& e) {
           // A wrong length is refused while the key is being read, with a CryptoException, so
           // this never gets as far as the comparison with the view's key. The rows with 35 bytes
           // and with no key fail the same way and differ just in the size they report.
           e.mutable_device_key()->set_value(e.device_key().value().substr(0, 33));
         };
       },
       "CryptoException", 31, 0,
       text("from_string: PublicKey k size is 33, should be equal to 34")},
      {"a device key of 35 bytes",
       [](Recipe& r) {
         r.envelope = [](halcyxd::v1::SignedIDPAttestation& e) {
           e.mutable_device_key()->set_value(e.device_key().value() + "k");
         };
       },
       "CryptoException", 31, 0,
       text("from_string: PublicKey k size is 35, should be equal to 34")},
      {"no device key",
       [](Recipe& r) {
         r.envelope = [](halcyxd::v1::SignedIDPAttestation& e) { e.clear_device_key(); };
       },
       "CryptoException", 31, 0, text("from_string: PublicKey k size is 0, should be equal to 34")},
      {"a signature of 63 bytes",
       [](Recipe& r) {
         r.envelope = [](halcyxd::v1::SignedIDPAttestation& e) {
           // The same size rule for signatures: 63 and 65 bytes are refused on reading, where 64
           // altered bytes would give kBadSignature.
           e.mutable_sig()->set_value(e.sig().value().substr(0, 63));
         };
       },
       "CryptoException", 31, 0,
       text("from_string: DetachedSig k size is 63, should be equal to 64")},
      {"a signature of 65 bytes",
       [](Recipe& r) {
         r.envelope = [](halcyxd::v1::SignedIDPAttestation& e) {
           e.mutable_sig()->set_value(e.sig().value() + "s");
         };
       },
       "CryptoException", 31, 0,
       text("from_string: DetachedSig k size is 65, should be equal to 64")},

      // --- the delegation, before the provider is asked
      {"the delegation record removed",
       [](Recipe& r) { r.records = {"google-site-verification=abc"}; }, "ClientException", 30005, 0,
       text("checkValidDelegation: couldn't validate IDP delegation DNS record")},
      {"the delegation names another provider",
       [](Recipe& r) { r.records = {delegation("other.example.test")}; }, "ClientException", 30005,
       0, text("checkValidDelegation: couldn't validate IDP delegation DNS record")},

      // --- the provider's token
      // The provider client judges the times, with its leeway of a day.
      {"expired beyond the leeway",
       [](Recipe& r) {
         // The leeway is 86,400 seconds. An expiry 86,401 seconds ago is one second past it and is
         // refused, while the next row's expiry, 3600 seconds ago, still passes.
         r.timed = [](int64_t now, Json::Value& c) { c["exp"] = Json::Int64(now - 86'400 - 1); };
       },
       "JWKVerificationError", 2, 53, nullptr},
      {"expired within the leeway",
       [](Recipe& r) {
         r.timed = [](int64_t now, Json::Value& c) { c["exp"] = Json::Int64(now - 3600); };
       },
       "ok", 0, 0, nullptr},
      {"no exp", claim("exp", Json::Value()), "JWKVerificationError", 2, 53,
       text("invalid attestation expiration time")},
      {"exp a string", claim("exp", "4000000000"), "JWKVerificationError", 2, 53,
       text("invalid attestation expiration time")},
      {"exp a fraction", claim("exp", 4000000000.5), "JWKVerificationError", 2, 53,
       text("invalid attestation expiration time")},
      // The token's own time checks read the times this way too.
      {"exp a whole number written as a fraction", claim("exp", 4000000000.0), "ok", 0, 0, nullptr},
      {"exp beyond what nanoseconds hold", claim("exp", Json::Int64(9'300'000'000)),
       "JWKVerificationError", 2, 53, text("invalid attestation expiration time")},
      // The provider client itself asks for "iat", so the claim checks never
      // see an attestation without one.
      {"no iat", claim("iat", Json::Value()), "JWKVerificationError", 2, 53,
       text("invalid attestation issued-at time")},
      {"iat a whole number written as a fraction", claim("iat", 1000000000.0), "ok", 0, 0, nullptr},
      {"iat a fraction", claim("iat", 1000000000.5), "JWKVerificationError", 2, 53,
       text("invalid attestation issued-at time")},
      {"iat before what nanoseconds hold", claim("iat", Json::Int64(-9'300'000'000)),
       "JWKVerificationError", 2, 53, text("invalid attestation issued-at time")},

      // --- the snapshot
      {"the snapshot names another key",
       [&other](Recipe& r) {
         r.snapshot_hex = [&other](const IdpWorld&) {
           // The snapshot is well formed and the envelope is properly signed; the attested key is
           // simply not the one that signed. The comparison of the two keys is what refuses it.
           return snapshotHex(idp::MakeIdentitySnapshot(other));
         };
       },
       "ClientException", 30003, 0,
       [&other](const Attested& a) {
         // Expected is the device's own key and got is the attested one, each as 68 hex digits.
         return "VerifyIAT: unexpected public key in identity snapshot: expected: " +
                ownKeyHex(a.world()) + ", got: " + hexEncode(keyBytes(other));
       }},
      {"a snapshot with neither key nor tail",
       [](Recipe& r) {
         r.snapshot_hex = [](const IdpWorld&) {
           halcyxd::v1::IdentitySnapshot s;
           // These calls make both submessages present but leave them empty. The refusal shows
           // that presence is not enough: they need content to count.
           s.mutable_device_key();
           s.mutable_user_sigchain_tail();
           return snapshotHex(s);
         };
       },
       "ClientException", 30003, 0,
       text("checkAndGetSnapshot: identity snapshot has no device key nor sigchain tail")},
      {"a snapshot with only a tail",
       [](Recipe& r) {
         r.snapshot_hex = [](const IdpWorld&) {
           halcyxd::v1::IdentitySnapshot s;
           // A tail with a 32-byte hash satisfies the rule that the snapshot holds something, so
           // this gets past checkAndGetSnapshot. It is refused in VerifyIAT, because the view has
           // no sigchain and needs a device key.
           s.mutable_user_sigchain_tail()->set_hash(repeat('t', 32));
           return snapshotHex(s);
         };
       },
       "ClientException", 30003, 0,
       text("VerifyIAT: user has no sigchains (or we are a phase 1.2 client), but identity "
            "snapshot does not have a device key")},
      {"snapshot bytes that do not parse",
       [](Recipe& r) { r.snapshot_hex = [](const IdpWorld&) { return std::string("ff"); }; },
       "ProtobufParseException", 6001, 2,
       text("parsing message error: halcyxd.v1.IdentitySnapshot")},
      {"an empty snapshot text",
       [](Recipe& r) { r.snapshot_hex = [](const IdpWorld&) { return std::string(); }; },
       "JSONGetValueException", 2, 6,
       text("JSON error: \"identity_snapshot\" field must not be an empty string")},
      {"no snapshot", claim("identity_snapshot", Json::Value()), "JSONGetValueException", 2, 6,
       text("JSON error: \"identity_snapshot\" field is required")},

      // --- the issuer
      {"the issuer with a trailing slash", issuer("https://idp.example.test/"), "ok", 0, 0,
       nullptr},
      {"the issuer with a path", issuer("https://idp.example.test/tenant"), "ClientException",
       30003, 0, text(kClaimsOp + "invalid issuer")},
      {"the issuer with the default port", issuer("https://idp.example.test:443"),
       "ClientException", 30003, 0, text(kClaimsOp + "invalid issuer")},
      {"the issuer with another port", issuer("https://idp.example.test:8443"), "ClientException",
       30003, 0, text(kClaimsOp + "invalid issuer")},
      {"the issuer with a query", issuer("https://idp.example.test/?t=1"), "ClientException", 30003,
       0, text(kClaimsOp + "invalid issuer")},
      {"the issuer over http", issuer("http://idp.example.test"), "ClientException", 30003, 0,
       text(kClaimsOp + "invalid issuer")},
      {"the issuer another host", issuer("https://other.example.test"), "ClientException", 30003, 0,
       text(kClaimsOp + "invalid issuer")},
      {"the issuer a parent domain", issuer("https://example.test"), "ClientException", 30003, 0,
       text(kClaimsOp + "invalid issuer")},
      {"the issuer not a URL", issuer(""), "ClientException", 1, 157, text("URL is empty")},
      // As with "iat", the provider client asks for an "iss" first.
      {"no issuer", claim("iss", Json::Value()), "JWKVerificationError", 2, 53,
       text("no issuer base url provided")},
      {"an issuer URL of 128 characters",
       [](Recipe& r) {
         r.idp_domain = kLongDomain;
         r.claims["iss"] = "https://" + kLongDomain;
       },
       "ok", 0, 0, nullptr},
      {"the same issuer with a slash, 129 characters",
       [](Recipe& r) {
         r.idp_domain = kLongDomain;
         // A trailing slash is accepted for a short issuer, so here it is the length of 129 that
         // refuses it.
         r.claims["iss"] = "https://" + kLongDomain + "/";
       },
       "ClientException", 30003, 0, text(kClaimsOp + "attestation value <iss> is too long")},

      // --- e-mail and name
      {"the user's e-mail", claim("email", kEmail), "ok", 0, 0, nullptr},
      {"an empty e-mail", claim("email", ""), "ok", 0, 0, nullptr},
      {"an empty e-mail, the user has none",
       [](Recipe& r) {
         r.claims["email"] = "";
         r.view_email = "";
       },
       "ok", 0, 0, nullptr},
      {"another e-mail", claim("email", "mallory.canary@example.test"), "ClientException", 30003, 0,
       text(kClaimsOp +
            "can't validate iat delegation, email doesn't match: iat has <<redacted>> but user "
            "has <<redacted>>")},
      {"the e-mail in other case", claim("email", "Alice.Canary@example.test"), "ClientException",
       30003, 0,
       text(kClaimsOp +
            "can't validate iat delegation, email doesn't match: iat has <<redacted>> but user "
            "has <<redacted>>")},
      {"an e-mail of 128 characters",
       [](Recipe& r) {
         // 115 letters and the 13 characters of "@example.test" make 128, the limit. The view
         // holds the same address, so the match cannot fail and just the length is tested; 116
         // letters in the next row make 129 and are refused.
         r.view_email = repeat('e', 115) + "@example.test";
         r.claims["email"] = r.view_email;
       },
       "ok", 0, 0, nullptr},
      {"an e-mail of 129 characters",
       [](Recipe& r) {
         r.view_email = repeat('e', 116) + "@example.test";
         r.claims["email"] = r.view_email;
       },
       "ClientException", 30003, 0, text(kClaimsOp + "attestation value <email> is too long")},
      {"a name of 128 characters", claim("name", repeat('n', 128)), "ok", 0, 0, nullptr},
      {"a name of 129 characters", claim("name", repeat('n', 129)), "ClientException", 30003, 0,
       text(kClaimsOp + "attestation value <name> is too long")},
      {"a name that is not a string", claim("name", 7), "JSONGetValueException", 2, 6,
       text("JSON error: expected \"name\" to be a string, got int")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Recipe recipe;
    // Must come before Attested is built, since the constructor carries the recipe out at once and
    // later changes would have no effect.
    row.change(recipe);
    const Attested a(recipe);
    const Thrown t = a.Outcome();
    EXPECT_EQ(t.kind, row.kind) << t.message;
    EXPECT_EQ(t.code, row.code);
    EXPECT_EQ(t.reason, row.reason);
    // A refusal without a fixed text must still say something. An "ok" row without one has nothing
    // more to check.
    if (row.message) {
      EXPECT_EQ(t.message, row.message(a));
    } else if (std::string(row.kind) != "ok") {
      EXPECT_FALSE(t.message.empty());
    }
    // The error text is passed in to be searched too, so a message that quoted the token or the
    // private key would fail its row. The public keys in the snapshot message are not registered
    // here.
    EXPECT_EQ(a.world().LeakFindings({t.message}), 0u);
  }
}

TEST(VerifyIatTest, TheUnexpectedKeyNamesTheExpectedOneInFullLowerCaseHex) {
  Recipe recipe;
  const tarnik::signing::PublicKey other = DeviceKey::KeyGen().PublicSigningKey();
  recipe.snapshot_hex = [other](const IdpWorld&) {
    return snapshotHex(idp::MakeIdentitySnapshot(other));
  };
  const Attested a(recipe);
  const Thrown t = a.Outcome();
  const std::string prefix = "VerifyIAT: unexpected public key in identity snapshot: expected: ";
  // An ASSERT, because the cuts below count from the end of this prefix and would mean nothing if
  // the text began otherwise.
  ASSERT_EQ(t.message.substr(0, prefix.size()), prefix);
  // 68 is two hex digits for each of the key's 34 bytes. Cutting by position shows that the key is
  // given in full; a shortened one would pull ", got: " into the cut.
  const std::string expected = t.message.substr(prefix.size(), 68);
  EXPECT_EQ(expected, ownKeyHex(a.world()));
  EXPECT_EQ(expected.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(t.message.substr(prefix.size() + 68), ", got: " + hexEncode(keyBytes(other)));
}

TEST(VerifyIatTest, NoProviderIsAskedBeforeTheDeviceSignatureAndTheDelegationHold) {
  {
    Recipe recipe;
    // The signature check fails first, so not even the account domain is looked up.
    recipe.view_adn = "other.test";
    const Attested a(recipe);
    EXPECT_EQ(a.Outcome().code, 30003);
    EXPECT_EQ(a.world().dns.Hits(kAdn), 0u);
    EXPECT_TRUE(a.world().provider.Requests().empty());
  }
  {
    Recipe recipe;
    // The signature holds here, so the one DNS look-up happens. Its record names another provider,
    // and verification ends before any request is sent.
    recipe.records = {delegation("other.example.test")};
    const Attested a(recipe);
    EXPECT_EQ(a.Outcome().code, 30005);
    EXPECT_EQ(a.world().dns.Hits(kAdn), 1u);
    EXPECT_TRUE(a.world().provider.Requests().empty());
  }
}

// The claim checks on their own, for payloads the provider client never lets
// through: without "iat" or "iss", and times in any JSON form.
TEST(VerifyIatTest, TheClaimChecksStandOnTheirOwn) {
  // Braces are needed: with parentheses, `a(Recipe())` would declare a function. The sound recipe
  // supplies a manager and a view; its token is not used in this test.
  const Attested a{Recipe()};
  const auto check = [&](const Json::Value& claims) {
    // Hands the payload straight to the claim checks. No token is made from it, so neither the
    // provider client nor the signature check sees it.
    return IdpManagerTestAccess::Claims(*a.world().manager, a.user(), claims);
  };
  // An expiry two seconds after the epoch is long past yet accepted: these checks convert the time
  // and leave judging it to the provider client. A missing "iat" becomes 0 instead of an error.
  Json::Value claims = claimsWith({{"iss", "https://idp.example.test"}, {"exp", 2}});
  const IdentityAttestationData data = check(claims);
  EXPECT_EQ(data.iat, 0) << "no iat";
  EXPECT_EQ(data.exp, 2 * kSecond);

  claims["iat"] = Json::UInt64(5);
  // In nanoseconds this is 9.0e18, just under the signed 64-bit limit of about 9.22e18.
  claims["exp"] = Json::UInt64(9'000'000'000);
  EXPECT_EQ(check(claims).iat, 5 * kSecond);
  EXPECT_EQ(check(claims).exp, 9'000'000'000 * kSecond);
  claims["iat"] = 5.0;
  claims["exp"] = 9'000'000'000.0;
  EXPECT_EQ(check(claims).iat, 5 * kSecond) << "a whole number written as a fraction";
  EXPECT_EQ(check(claims).exp, 9'000'000'000 * kSecond);
  // A string is refused even when it spells a whole number, and so is a number with a real
  // fraction, though 5.0 was accepted above.
  for (const Json::Value& bad : {Json::Value("5"), Json::Value(5.5)}) {
    claims["iat"] = bad;
    const Thrown t = thrown([&] { check(claims); });
    EXPECT_EQ(t.kind, "JWKVerificationError");
    EXPECT_EQ(t.message, "invalid attestation issued-at time");
  }
  // Puts back a sound "iat", so that the error can only be about the expiry.
  claims["iat"] = Json::UInt64(5);
  claims["exp"] = 5.5;
  Thrown t = thrown([&] { check(claims); });
  EXPECT_EQ(t.kind, "JWKVerificationError");
  EXPECT_EQ(t.message, "invalid attestation expiration time");

  // Refused by the claim checks themselves, with code 30003 and their prefix. In the table, the
  // provider client refuses the same gap with its own exception class.
  const Json::Value no_issuer = claimsWith({{"exp", 2}});
  t = thrown([&] { check(no_issuer); });
  EXPECT_EQ(t.kind, "ClientException");
  EXPECT_EQ(t.code, 30003);
  EXPECT_EQ(t.message, kClaimsOp + "no issuer base url provided");
  // The issuer is looked at before the expiry.
  t = thrown([&] { check(Json::Value(Json::objectValue)); });
  EXPECT_EQ(t.message, kClaimsOp + "no issuer base url provided");
}

// Holds no state; it gives the threaded test a suite name of its own, by which it can be selected.
class VerifyIatThreadsTest : public ::testing::Test {};

// The four threads share one Attested, and so one manager with nothing fetched yet. The counts at
// the end show that simultaneous first calls do not each do their own look-up or discovery.
TEST_F(VerifyIatThreadsTest, FourThreadsVerifyingAtOnceShareOneLookUpAndOneDiscovery) {
  Recipe recipe;
  recipe.claims = claimsWith({{"email", kEmail}});
  const Attested a(recipe);
  std::vector<std::future<Thrown>> verifiers;
  // Holds the threads back until all four are launched, so that their calls overlap. Without it
  // the first could finish and fill the caches before the last began, and the test would prove
  // less.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  for (int i = 0; i < 4; ++i) {
    // Each thread gets its own copy of the shared_future, as waiting on one object from several
    // threads is not synchronised. `a` is captured by reference and outlives them: every future is
    // waited for before the test ends.
    verifiers.push_back(std::async(std::launch::async, [&a, start] {
      start.wait();
      return thrown([&a] {
        const IdentityAttestationData data = a.Verify();
        if (!(data.email == kEmail) || data.iss != "https://idp.example.test") {
          // Turns a wrong result into an exception, so that it reaches the main thread as a Thrown
          // of kind "std::exception" and is reported there with its thread's outcome.
          throw std::runtime_error("another result");
        }
      });
    }));
  }
  go.set_value();
  for (auto& v : verifiers) {
    // Waits for the thread to finish, so the counters below are read after all four calls are
    // done.
    const Thrown t = v.get();
    EXPECT_EQ(t.kind, "ok") << t.message;
  }
  EXPECT_EQ(a.world().dns.Hits(kAdn), 1u);
  EXPECT_EQ(a.world().provider.Hits(kDiscovery), 1u);
  EXPECT_EQ(a.world().provider.Hits("/keys"), 1u);
  EXPECT_EQ(a.world().LeakFindings(), 0u);
}

}  // namespace
}  // namespace halcyx
