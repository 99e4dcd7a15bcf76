/*
 * Plays the key server inside a test: a request is parsed strictly, its device token is checked,
 * it is recorded, and then a scripted step or a working handler answers it. The handlers verify
 * Ed25519 signatures and sign with test keys, so a client's own cryptography can run against them.
 * They share tokens, devices, attestations and signing keys under mutex_, which is not recursive:
 * functions ending in Locked expect it held, while violate and signBinding take it themselves. A
 * test has to register an access token before the handlers that ask for one succeed, and a device
 * before its signed requests pass.
 */
#include "support/core/fake_key_server.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "foundation/ascii.h"
#include "foundation/base64.h"
#include "protocol/dizu/dizu.h"
#include "protocol/halcyxd/v1/idp.pb.h"
#include "protocol/halcyxd/v1/phone.pb.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace test {

namespace ks = halcyxd::v1;

// Endpoint is one known endpoint: its name, method and version, and whether
// its argument parses as its request message.
struct FakeKeyServer::Endpoint {
  // Not unique in the table: "attestation" has a GET row and a POST row, so a row is identified by
  // name and method together.
  const char* name;
  const char* method;
  const char* version;
  // read calls this before any handler runs, which is why the handlers parse the same bytes again
  // without looking at the result.
  bool (*parses)(const std::string& bytes);
  // Where this is false, read treats the header as a violation; where it is true, answer gives 401
  // unless checkAuth has accepted the token.
  bool device_auth;  // requests carry "x-halcyx-auth"
};

namespace {

constexpr char kAuthHeader[] = "x-halcyx-auth";
// Headers whose lower-cased name starts with this belong to the signed statement, except
// kAuthHeader itself: it carries the signature and so cannot be covered by it.
constexpr char kCoveredPrefix[] = "x-halcyx";
// In nanoseconds, the unit of the clock and of the lifespans: 3600 * 10^9 = 3.6 * 10^12, which
// needs the 64-bit LL.
constexpr int64_t kHour = 3600LL * 1'000'000'000;

// True means well-formed wire data, not that the fields are filled in. Unset fields read as empty
// or zero later, so a handler that needs one has to test for it.
template <typename Message>
bool parsesAs(const std::string& bytes) {
  Message m;
  return m.ParseFromString(bytes);
}

// Null has two causes, which name_known tells apart: no row has the name, or the name exists with
// other methods only. POST for "kwk" gives null with name_known true, and read reports a wrong
// method instead of an unknown endpoint. The result points into a static table and stays valid.
const FakeKeyServer::Endpoint* findEndpoint(const std::string& name, const std::string& method,
                                            bool* name_known) {
  static const FakeKeyServer::Endpoint kEndpoints[] = {
      {"revokeDeviceKey", "POST", "1.0", &parsesAs<ks::RevokeDeviceKeyRequest>, false},
      {"deviceKey", "POST", "1.0", &parsesAs<ks::PostDeviceKeyRequest>, false},
      {"kwk", "GET", "1.0", &parsesAs<ks::GetKeyWrappingKeyRequest>, false},
      {"serverKeys", "GET", "1.0", &parsesAs<ks::ServerKeysRequest>, false},
      {"signKeyForMeeting", "POST", "1.0", &parsesAs<ks::SignKeyForMeetingRequest>, false},
      {"signKeyForPhoneCall", "POST", "1.0", &parsesAs<ks::SignKeyForPhoneCallRequest>, false},
      {"attestation", "GET", "1.2", &parsesAs<ks::GetIDPAttestationRequest>, true},
      {"attestation", "POST", "1.2", &parsesAs<ks::PostIDPAttestationRequest>, true},
      {"event", "POST", "1.0", &parsesAs<ks::PostEventRequest>, false},
  };
  *name_known = false;
  for (const auto& e : kEndpoints) {
    if (name != e.name) continue;
    *name_known = true;
    // A row with the right name and the wrong method does not end the search: for POST
    // "attestation" the GET row is passed over and the next one is returned.
    if (method == e.method) return &e;
  }
  return nullptr;
}

// Keeps empty pieces and returns at least one, so callers may read element 0 unchecked.
// "/keyserver/1.0/kwk" at '/' gives "", "keyserver", "1.0", "kwk"; an empty text gives one empty
// piece.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    // With end at npos the count is far too large, and substr cuts it to the rest of the text.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

bool startsWith(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix compares as unequal, so no length check is needed first.
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The result is 32 raw bytes, not hex, and may contain zero bytes.
std::string sha256(const std::string& bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

template <typename Message>
std::string dizuHash(const Message& message) {
  const auto h = dizu::DizuHash(message);
  return std::string(h.begin(), h.end());
}

// labelled is what an Ed25519 signature under a label covers: SHA-256 of the
// label, then the 32-byte hash.
std::string labelled(const std::string& label, const std::string& hash) {
  // Hashing the label makes its part 32 bytes long whatever the label's length, so a signature
  // made under one label does not verify under another.
  return sha256(label) + hash;
}

// verifyEd25519 checks `sig` by the tagged key `key` (01 01 and 32 bytes)
// over labelled(label, hash).
bool verifyEd25519(const std::string& key, const std::string& label, const std::string& hash,
                   const std::string& sig) {
  // The lengths must be checked before the call, because libsodium gets bare pointers and reads 64
  // signature bytes and 32 key bytes. An unset protobuf field arrives here as an empty string and
  // is refused by this line.
  if (key.size() != 34 || key[0] != 1 || key[1] != 1 || sig.size() != 64) return false;
  const std::string m = labelled(label, hash);
  // The offset of 2 skips the tag, as libsodium takes the bare 32-byte key.
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                                     reinterpret_cast<const unsigned char*>(key.data()) + 2) == 0;
}

std::string signEd25519(const FakeKeyServer::SigningKey& key, const std::string& label,
                        const std::string& hash) {
  const std::string m = labelled(label, hash);
  unsigned char sig[crypto_sign_BYTES];
  // The length output may be null because a detached Ed25519 signature is always crypto_sign_BYTES
  // long.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                       key.secret.data());
  return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

// signP256 is the DER ECDSA P-256 signature with SHA-256 over `hash`, made
// with the certificate's key.
std::string signP256(const TestCert& cert, const std::string& hash) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t size = 0;
  // With a null buffer EVP_DigestSign only reports the largest size the signature can have. It
  // also hashes its input, so what ECDSA signs is SHA-256 of `hash`, and a verifier must pass
  // `hash` as the message, not as a finished digest.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, cert.key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(hash.data()),
                     hash.size()) != 1) {
    throw std::runtime_error("fake key server: P-256 signing failed");
  }
  std::string der(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&der[0]), &size,
                     reinterpret_cast<const unsigned char*>(hash.data()), hash.size()) != 1) {
    throw std::runtime_error("fake key server: P-256 signing failed");
  }
  // DER signatures vary in length and the second call has put the true one in size. Without the
  // cut, a shorter signature would keep trailing zero bytes.
  der.resize(size);
  return der;
}

// The message is inserted as it stands, so it must contain no quote, backslash or control
// character. Code 401 with "no" gives {"code":401,"message":"no"}.
std::string jsonError(int32_t code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}";
}

// Builds the 34-byte form that verifyEd25519 accepts: the two tag bytes, then the 32 raw ones.
std::string taggedKey(const std::array<uint8_t, 32>& raw) {
  std::string out("\x01\x01", 2);
  out.append(reinterpret_cast<const char*>(raw.data()), raw.size());
  return out;
}

void setLifespan(ks::Lifespan* lifespan, int64_t start, int64_t end) {
  lifespan->mutable_start()->set_unix_nanos(start);
  lifespan->mutable_end()->set_unix_nanos(end);
}

// hmacSha256Hex is the lower-case hex of HMAC-SHA256 of `message` keyed by
// `key`.
std::string hmacSha256Hex(const std::string& key, const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &size) == nullptr) {
    throw std::runtime_error("fake key server: HMAC failed");
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0x3a becomes "3a". The 32-byte MAC gives 64 characters, and the
    // lower case matters because getAttestation compares the text exactly.
    out.push_back(kDigits[mac[i] >> 4]);
    out.push_back(kDigits[mac[i] & 0x0f]);
  }
  return out;
}

bool sameText(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ. It reads a.size() bytes of both
  // texts, so the sizes must be found equal first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// envelopeDeviceKey: the device key of a serialised SignedIDPAttestation,
// empty when the bytes are no such record.
std::string envelopeDeviceKey(const std::string& envelope) {
  // Unreadable bytes and a record without a device key both give an empty string, so in
  // getAttestation either one matches only a request that names no device key.
  ks::SignedIDPAttestation signed_attestation;
  if (!signed_attestation.ParseFromString(envelope)) return std::string();
  return signed_attestation.device_key().value();
}

// alteredEnvelope is `envelope` with the first byte of its device signature
// flipped, or its last byte when it holds no signed attestation with one.
std::string alteredEnvelope(const std::string& envelope) {
  ks::SignedIDPAttestation signed_attestation;
  if (signed_attestation.ParseFromString(envelope) && !signed_attestation.sig().value().empty()) {
    std::string sig = signed_attestation.sig().value();
    // Flipping one bit always changes the byte, and the record is serialised again around it. The
    // result still parses, so a client gets as far as checking the signature.
    sig[0] = static_cast<char>(sig[0] ^ 0x01);
    signed_attestation.mutable_sig()->set_value(sig);
    return signed_attestation.SerializeAsString();
  }
  std::string out = envelope;
  // An empty envelope has no byte to flip and is returned unchanged.
  if (!out.empty()) out.back() = static_cast<char>(out.back() ^ 0x01);
  return out;
}

// hostOf is the host part of a URL ("https://idp.example/x" -> "idp.example");
// a text without a scheme is taken as starting with the host.
std::string hostOf(const std::string& url) {
  const size_t scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  return rest.substr(0, rest.find(':'));
}

// accountOfEnvelope reads the account details from the token of a serialised
// SignedIDPAttestation, as a server that trusts its own earlier check of the
// token would: the payload of the compact token is decoded and its claims
// read, nothing is verified. Whatever cannot be read stays empty.
ks::VakInfo accountOfEnvelope(const std::string& envelope) {
  ks::VakInfo out;
  ks::SignedIDPAttestation signed_attestation;
  if (!signed_attestation.ParseFromString(envelope)) return out;
  const std::vector<std::string> parts = split(signed_attestation.attestation().jwt(), '.');
  // A compact token is header.payload.signature. Two parts are enough here because the signature
  // is not looked at.
  if (parts.size() < 2) return out;
  std::string payload;
  try {
    payload = base64::decode_url_strict(parts[1], /*padding_allowed=*/true);
  } catch (const std::exception&) {
    return out;
  }
  Json::CharReaderBuilder builder;
  // Strict mode refuses comments, duplicate keys and text after the value, so such a payload
  // leaves the account empty.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value claims;
  std::string errors;
  // The object test has to come before the lookups below: JsonCpp's operator[] with a name is not
  // allowed on an array, a string or a number.
  if (!reader->parse(payload.data(), payload.data() + payload.size(), &claims, &errors) ||
      !claims.isObject()) {
    return out;
  }
  if (claims["email"].isString()) {
    const std::string email = claims["email"].asString();
    out.set_email(email);
    const size_t at = email.find('@');
    out.set_adn(at == std::string::npos ? std::string() : email.substr(at + 1));
  }
  if (claims["iss"].isString()) out.set_idp_domain(hostOf(claims["iss"].asString()));
  return out;
}

}  // namespace

// --- Step ------------------------------------------------------------------------

FakeKeyServer::Step FakeKeyServer::Step::Error(uint64_t status, int32_t code,
                                               const std::string& message) {
  return Raw(status, jsonError(code, message));
}

FakeKeyServer::Step FakeKeyServer::Step::Raw(uint64_t status, std::string body) {
  Step s;
  s.status = status;
  s.body = std::move(body);
  return s;
}

// Unlike the other steps, this one does not replace the answer: handle still runs the normal
// handler, with its changes of state, and only puts the delay on the reply.
FakeKeyServer::Step FakeKeyServer::Step::Slow(std::chrono::microseconds delay) {
  Step s;
  s.kind = Kind::kSlow;
  s.delay = delay;
  return s;
}

// The request is still recorded, but its handler does not run, so a dropped deviceKey post
// registers nothing.
FakeKeyServer::Step FakeKeyServer::Step::Drop() {
  Step s;
  s.kind = Kind::kDrop;
  return s;
}

FakeKeyServer::Step FakeKeyServer::Step::TransportError(std::string text) {
  Step s;
  s.kind = Kind::kTransportError;
  s.error = std::move(text);
  return s;
}

// --- keys and chains ---------------------------------------------------------------

tarnik::signing::PublicKey FakeKeyServer::SigningKey::PublicKey() const {
  const std::string tagged = taggedKey(raw_public);
  return tarnik::signing::PublicKey::from_bytes(
      tarnik::ByteSpan(reinterpret_cast<const uint8_t*>(tagged.data()), tagged.size()));
}

FakeKeyServer::SigningKey FakeKeyServer::MakeSigningKey(uint8_t seed, int64_t start, int64_t end,
                                                        std::string fingerprint) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("fake key server: libsodium");
  SigningKey key;
  std::array<uint8_t, crypto_sign_SEEDBYTES> bytes;
  // The whole seed is one repeated byte, so the same number gives the same key pair in every run,
  // and a test that wants distinct keys must pass distinct numbers.
  bytes.fill(seed);
  crypto_sign_seed_keypair(key.raw_public.data(), key.secret.data(), bytes.data());
  key.start = start;
  key.end = end;
  key.fingerprint = std::move(fingerprint);
  return key;
}

// A null signer means the shared leaf certificate, and a null self_signer means the key itself.
// Passing another key as self_signer gives a record whose own signature does not verify under the
// key it publishes.
ks::ServerKey FakeKeyServer::SignedRecord(const SigningKey& key, const TestCert* signer,
                                          const SigningKey* self_signer) {
  ks::ServerKey out;
  out.mutable_key()->mutable_key()->set_value(taggedKey(key.raw_public));
  setLifespan(out.mutable_key()->mutable_lifespan(), key.start, key.end);
  // Both signatures cover this hash, and it is taken over the key message alone, so the key and
  // its lifespan must be set before this line. The fingerprint is outside it.
  const std::string h = dizuHash(out.key());
  out.mutable_sig()->set_value(signEd25519(self_signer != nullptr ? *self_signer : key,
                                           constants::kLabel1SharedServerSigServerKey, h));
  out.set_fingerprint(key.fingerprint);
  out.mutable_keyserver_binding_bundle()->mutable_sig()->set_value(
      signP256(signer != nullptr ? *signer : TestPki::Shared().leaf(), h));
  return out;
}

// The certificates go out in the order given, and the pointers must not be null.
ks::StapledX509CertificateChain FakeKeyServer::Chain(const std::vector<const TestCert*>& certs,
                                                     const std::vector<uint8_t>& ocsp) {
  ks::StapledX509CertificateChain out;
  for (const TestCert* cert : certs) out.add_certificates()->set_pem(cert->Pem());
  out.mutable_ocsp_staple()->set_value(std::string(ocsp.begin(), ocsp.end()));
  return out;
}

// The leaf comes first, then the intermediates. The root is left out; TrustingSettings hands it to
// the client as its trust anchor.
ks::StapledX509CertificateChain FakeKeyServer::GoodChain() {
  const TestPki& pki = TestPki::Shared();
  return Chain({&pki.leaf(), &pki.intermediate1(), &pki.intermediate2()}, pki.MakeOcspResponse());
}

// --- set-up ------------------------------------------------------------------------

FakeKeyServer::FakeKeyServer(const IClock* clock, std::string address)
    : clock_(clock),
      address_(std::move(address)),
      max_skew_ns_(300LL * 1'000'000'000),
      reporter_([](const std::string& text) { ADD_FAILURE() << "key server: " << text; }) {
  // The clock is read already here, so it must not be null. The first key is valid from one hour
  // before this moment to 30 days after it; a test that moves its clock further needs
  // SetSigningKeys.
  const int64_t now = clock_->UTCnow();
  signing_keys_.push_back(MakeSigningKey(1, now - kHour, now + 30 * 24 * kHour));
}

void FakeKeyServer::Install(WebRoutes* routes) { routes->AddHttp(address_ + "/", Backend()); }

// The function holds a bare `this`, so the server must outlive whatever keeps the back end.
HttpBackend FakeKeyServer::Backend() {
  return [this](const halcyx_web_service::HTTPRequest& request) { return handle(request); };
}

KeyServerSettings FakeKeyServer::TrustingSettings() const {
  KeyServerSettings settings;
  settings.trust_anchor_pem = TestPki::Shared().RootPem();
  // The address must contain "://". "keys.example.test" after it gives the production domain
  // "example.test", while a host without a dot is used whole.
  const std::string host = address_.substr(address_.find("://") + 3);
  const size_t dot = host.find('.');
  settings.production_domain = dot == std::string::npos ? host : host.substr(dot + 1);
  settings.production_pki_name = TestPki::kLeafHost;
  return settings;
}

namespace {
// The user a token of AddAnonymousUser stands for.
constexpr char kAnyAnonymousUser[] = "anon_*";
}  // namespace

// Stores a marker in place of a user ID; tokenFitsLocked recognises it. Where a handler takes the
// user straight from the token, as postAttestation does, the user is the marker text itself.
void FakeKeyServer::AddAnonymousUser(const std::string& access_token) {
  AddUser(kAnyAnonymousUser, access_token);
}

// An ordinary token fits its own uid only. An anonymous one fits any uid that begins with "anon_":
// "anon_7" passes, "alice" does not. An unknown token fits nothing. The caller holds mutex_.
bool FakeKeyServer::tokenFitsLocked(const std::string& token, const std::string& uid) const {
  const auto user = userOfTokenLocked(token);
  if (!user) return false;
  if (*user == kAnyAnonymousUser) return uid.rfind("anon_", 0) == 0;
  return *user == uid;
}

void FakeKeyServer::AddUser(const std::string& uid, const std::string& access_token) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Adding a token again moves it to the new uid, and several tokens may stand for one uid.
  users_by_token_[access_token] = uid;
}

// Changes the code in the JSON body only; the HTTP status of these answers stays 401.
void FakeKeyServer::SetUnknownTokenCode(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  unknown_token_code_ = code;
}

// The limit applies to times before and after the server's clock alike. It starts at 300 * 10^9
// ns, five minutes; 0 accepts only a time equal to the clock's.
void FakeKeyServer::SetMaxSkew(int64_t ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_skew_ns_ = ns;
}

// Returns a copy, so the caller can read it after the lock is gone while requests go on changing
// the original. Revoked devices are returned too.
std::optional<FakeKeyServer::DeviceRecord> FakeKeyServer::Device(
    const std::string& uid, const std::string& device_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = devices_.find({uid, device_id});
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeKeyServer::DeviceRecord> FakeKeyServer::DevicesOf(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DeviceRecord> out;
  // The map is ordered by uid, then device ID, and the empty string sorts before any other ID. The
  // search therefore lands on the user's first device, and the loop ends at the next uid.
  for (auto it = devices_.lower_bound({uid, std::string()});
       it != devices_.end() && it->first.first == uid; ++it) {
    out.push_back(it->second);
  }
  return out;
}

// Stores the record without the token and signature checks of deviceKey, and replaces one already
// held for the same uid and device ID.
void FakeKeyServer::PutDevice(const std::string& uid, const std::string& device_id,
                              DeviceRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[{uid, device_id}] = std::move(record);
}

// The first key signs bindings and all of them are published. With an empty list signBinding
// answers 500.
void FakeKeyServer::SetSigningKeys(std::vector<SigningKey> keys) {
  std::lock_guard<std::mutex> lock(mutex_);
  signing_keys_ = std::move(keys);
}

std::vector<FakeKeyServer::SigningKey> FakeKeyServer::SigningKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signing_keys_;
}

// A set answer goes out as it is, and its keys and chains also go into binding answers. The key
// that signs a binding still comes from SetSigningKeys. An empty optional returns to the built
// answer.
void FakeKeyServer::SetServerKeysAnswer(std::optional<ks::ServerKeysResponse> answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_keys_answer_ = std::move(answer);
}

// Steps are added behind those still waiting and each is used once, in order. The queue goes by
// endpoint name alone, so a GET and a POST of "attestation" draw from the same one.
void FakeKeyServer::Script(const std::string& endpoint, std::vector<Step> steps) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& queue = scripts_[endpoint];
  for (auto& s : steps) queue.push_back(std::move(s));
}

std::vector<FakeKeyServer::Received> FakeKeyServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<FakeKeyServer::Received> FakeKeyServer::RequestsTo(const std::string& endpoint) const {
  std::vector<Received> out;
  for (auto& r : Requests()) {
    // Requests returned a copy, which lives as long as the loop, so moving out of it leaves the
    // server's own record intact.
    if (r.endpoint == endpoint) out.push_back(std::move(r));
  }
  return out;
}

std::vector<ks::PostEventRequest> FakeKeyServer::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

// The count runs from the server's creation, not from this call, so events that came earlier
// satisfy it at once. False means the guard time ran out first.
bool FakeKeyServer::WaitForEvents(size_t n, std::chrono::milliseconds guard) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, guard, [&] { return events_.size() >= n; });
}

// Requests are counted when they arrive, malformed ones included, and before their handler runs.
// True therefore does not mean that the handler's effects can be seen yet.
bool FakeKeyServer::WaitForRequests(size_t n, std::chrono::milliseconds guard) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, guard, [&] { return requests_.size() >= n; });
}

std::vector<std::string> FakeKeyServer::Violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

void FakeKeyServer::SetViolationReporter(std::function<void(const std::string&)> reporter) {
  std::lock_guard<std::mutex> lock(mutex_);
  reporter_ = std::move(reporter);
}

// The caller must not hold mutex_. The reporter is copied under the lock and called after it is
// released, so it may itself call Violations or Requests without a deadlock. An empty reporter
// leaves only the record.
void FakeKeyServer::violate(const std::string& text) {
  std::function<void(const std::string&)> reporter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    violations_.push_back(text);
    reporter = reporter_;
  }
  if (reporter) reporter(text);
}

// --- reading a request -------------------------------------------------------------

bool FakeKeyServer::read(const halcyx_web_service::HTTPRequest& request, Received* out,
                         const Endpoint** endpoint, std::string* violation) const {
  // The fields are filled in as the checks pass, so a refused request is recorded with whatever
  // was read up to that point. On true, *endpoint is not null.
  out->method = request.method();
  out->req_id = request.req_id();
  for (const auto& h : request.request_headers()) out->headers[h.first] = h.second;
  const std::string& url = request.url();
  if (!startsWith(url, address_ + "/")) {
    *violation = "a request outside the key server's address";
    return false;
  }
  // Starts with '/' and keeps the query. checkAuth puts this whole text into the signed statement,
  // while the routing below works on a copy without the query.
  out->path = url.substr(address_.size());
  const size_t q = out->path.find('?');
  const std::string path = out->path.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : out->path.substr(q + 1);
  // The split keeps empty pieces, so a trailing slash makes a fifth segment and is refused.
  const std::vector<std::string> segments = split(path, '/');
  // "", "keyserver", version, name
  if (segments.size() != 4 || !segments[0].empty() || segments[1] != "keyserver") {
    *violation = "path " + path + " is not /keyserver/<version>/<name>";
    return false;
  }
  out->version = segments[2];
  out->endpoint = segments[3];
  bool name_known = false;
  *endpoint = findEndpoint(out->endpoint, out->method, &name_known);
  if (!name_known) {
    *violation = "unknown endpoint " + out->endpoint;
    return false;
  }
  if (*endpoint == nullptr) {
    *violation = "method " + out->method + " for " + out->endpoint;
    return false;
  }
  if (out->version != (*endpoint)->version) {
    *violation = "version " + out->version + " for " + out->endpoint;
    return false;
  }

  // The query: [arg=<a>&]client_trace=<t>[&retry=1], the argument only on GET.
  std::vector<std::string> parts = split(query, '&');
  // Index of the first query part not yet accounted for. "arg=QQ&client_trace=t1&retry=1" moves it
  // from 0 to 1, 2 and 3, which equals the number of parts. Parts in another order stop at one of
  // the checks below.
  size_t next = 0;
  std::string encoded;
  const bool get = out->method == "GET";
  if (get && startsWith(parts[0], "arg=")) {
    encoded = parts[0].substr(4);
    out->arg_in_query = true;
    ++next;
    // A GET without an argument leaves "arg=" out altogether, and `encoded` then keeps its initial
    // empty value.
    if (encoded.empty()) {
      *violation = "an empty arg= in the query";
      return false;
    }
  }
  // The bounds test comes before parts[next] is read: a query of "arg=QQ" alone has moved next to
  // 1, past its only part.
  if (q == std::string::npos || next >= parts.size() || !startsWith(parts[next], "client_trace=") ||
      parts[next].size() == std::string("client_trace=").size()) {
    *violation = "query of " + out->endpoint + " lacks client_trace";
    return false;
  }
  out->client_trace = parts[next].substr(std::string("client_trace=").size());
  ++next;
  if (next < parts.size() && parts[next] == "retry=1") {
    out->retry = true;
    ++next;
  }
  if (next != parts.size()) {
    *violation = "unexpected query part " + parts[next] + " of " + out->endpoint;
    return false;
  }

  // The body: nothing on GET, "arg=<a>" on POST.
  if (get) {
    if (request.has_payload()) {
      *violation = "a GET with a body";
      return false;
    }
  } else {
    if (!startsWith(request.payload(), "arg=")) {
      *violation = "a POST body that is not arg=<argument>";
      return false;
    }
    encoded = request.payload().substr(4);
    out->arg_in_body = true;
  }
  try {
    out->arg = base64::decode_url_strict(encoded, /*padding_allowed=*/false);
  } catch (const std::exception&) {
    *violation = "an argument that is not unpadded URL-safe base64";
    return false;
  }
  if (!(*endpoint)->parses(out->arg)) {
    *violation = "an argument that is no request of " + out->endpoint;
    return false;
  }

  // Names are compared exactly, in lower case. A missing token is no violation here, even where
  // the endpoint needs one: answer refuses that request with 401, so tests can provoke it without
  // a report.
  for (const auto& h : out->headers) {
    if (h.first != kAuthHeader) {
      *violation = "header " + h.first + " on " + out->endpoint;
      return false;
    }
    if (!(*endpoint)->device_auth) {
      *violation = "a device token on " + out->endpoint + ", which takes none";
      return false;
    }
  }
  return true;
}

// Rebuilds the signed statement from the request as it arrived, so a changed method, path, query
// or argument makes the signature fail. has_auth is set once the header is there, auth_ok and
// `user` only after all checks have passed. It locks mutex_ itself, after the signature check.
bool FakeKeyServer::checkAuth(Received* received, std::string* user) {
  const auto header = received->headers.find(kAuthHeader);
  if (header == received->headers.end()) return false;
  received->has_auth = true;
  ks::DeviceKeyAuthBundle bundle;
  try {
    if (!bundle.ParseFromString(base64::decode_url_strict(header->second, false))) return false;
  } catch (const std::exception&) {
    return false;
  }
  // The statement as this request makes it.
  ks::DeviceKeyAuthDIZU statement;
  statement.set_method(received->method);
  statement.set_path(received->path);
  std::vector<std::pair<std::string, std::string>> covered;
  for (const auto& h : received->headers) {
    const std::string name = ascii::to_lower(h.first);
    if (startsWith(name, kCoveredPrefix) && name != kAuthHeader)
      covered.emplace_back(name, h.second);
  }
  // Fixes the order of the headers in the statement: descending by lower-cased name, so
  // "x-halcyx-b" comes before "x-halcyx-a".
  std::sort(covered.begin(), covered.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& h : covered) {
    ks::HTTPHeader* added = statement.add_headers();
    added->set_name(h.first);
    added->set_value(h.second);
  }
  // An empty argument leaves the hash unset instead of hashing an empty string, and the client's
  // statement must do the same.
  if (!received->arg.empty()) statement.mutable_arg_hash()->set_value(sha256(received->arg));
  *statement.mutable_time() = bundle.time();
  *statement.mutable_user_id() = bundle.user_id();
  if (!verifyEd25519(bundle.device_key().value(),
                     constants::kLabel2SharedClientSigDeviceKeyAuthBundle, dizuHash(statement),
                     bundle.sig().value())) {
    return false;
  }
  const std::string& uid = bundle.user_id().value();
  std::lock_guard<std::mutex> lock(mutex_);
  // Positive when the token is older than the clock, negative when it is ahead. With the limit at
  // 300 s, 299 s either way passes and 301 s does not.
  const int64_t skew = clock_->UTCnow() - bundle.time().unix_nanos();
  if (skew > max_skew_ns_ || -skew > max_skew_ns_) return false;
  // The signature only proves possession of the key named in the bundle. This search ties that key
  // to the claimed user: it must be registered under the same uid and not be revoked. The map is
  // keyed by uid and device ID, hence the walk through it.
  for (const auto& d : devices_) {
    if (d.first.first == uid && !d.second.revoked &&
        d.second.device_key == bundle.device_key().value()) {
      *user = uid;
      received->auth_ok = true;
      received->auth_user = uid;
      return true;
    }
  }
  return false;
}

// --- answering ---------------------------------------------------------------------

Reply FakeKeyServer::handle(const halcyx_web_service::HTTPRequest& request) {
  Received received;
  const Endpoint* endpoint = nullptr;
  std::string violation;
  if (!read(request, &received, &endpoint, &violation)) {
    {
      // The inner block ends the lock before violate below, which takes the same mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(received);
      changed_.notify_all();
    }
    violate(violation);
    return Reply::Ok(400, jsonError(400, "malformed request"));
  }
  std::string user;
  // Runs before the request is stored so that the record shows the outcome. The return value is
  // not needed, as answer reads auth_ok.
  checkAuth(&received, &user);
  std::optional<Step> step;
  {
    // Recording the request and taking its step happen under one lock, so concurrent requests to
    // an endpoint use up its steps in the order in which they are recorded.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(received);
    auto script = scripts_.find(received.endpoint);
    if (script != scripts_.end() && !script->second.empty()) {
      step = std::move(script->second.front());
      script->second.pop_front();
    }
    changed_.notify_all();
  }
  // A scripted answer comes before the handler and before the 401 for a missing device token, so
  // it is given whether or not the request was authenticated.
  if (step && step->kind == Step::Kind::kAnswer) return Reply::Ok(step->status, step->body);
  if (step && step->kind == Step::Kind::kDrop) return Reply::Drop();
  if (step && step->kind == Step::Kind::kTransportError) return Reply::Error(step->error);
  const Answer a = answer(*endpoint, &received);
  Reply reply = Reply::Ok(a.status, a.body);
  // Only a slow step gets this far; the other kinds have returned above.
  if (step) reply.delay = step->delay;
  return reply;
}

FakeKeyServer::Answer FakeKeyServer::answer(const Endpoint& endpoint, Received* received) {
  if (endpoint.device_auth && !received->auth_ok) {
    return Answer{401, jsonError(kAuthFailedCode, "device authentication failed")};
  }
  const std::string& name = received->endpoint;
  const std::string& arg = received->arg;
  if (name == "deviceKey") return deviceKey(arg);
  if (name == "kwk") return kwk(arg);
  if (name == "revokeDeviceKey") return revokeDeviceKey(arg);
  if (name == "serverKeys") return serverKeys();
  if (name == "signKeyForMeeting") return signKeyForMeeting(arg);
  if (name == "signKeyForPhoneCall") return signKeyForPhoneCall(arg);
  if (name == "event") return event(arg);
  // read has let through only names from the endpoint table, so what remains here is
  // "attestation", told apart by method.
  if (received->method == "GET") return getAttestation(arg);
  return postAttestation(arg);
}

std::optional<std::string> FakeKeyServer::userOfTokenLocked(const std::string& token) const {
  const auto it = users_by_token_.find(token);
  if (it == users_by_token_.end()) return std::nullopt;
  return it->second;
}

FakeKeyServer::Answer FakeKeyServer::deviceKey(const std::string& arg) {
  ks::PostDeviceKeyRequest r;
  r.ParseFromString(arg);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!r.has_access_token() || !tokenFitsLocked(r.access_token().value(), r.uid().value())) {
      return Answer{401, jsonError(unknown_token_code_, "unknown access token")};
    }
  }
  // The registration record from fields 1 to 4 as they stand.
  ks::PostDeviceKeyDIZU record;
  // Only fields that are present are copied, so an absent one stays absent in the record instead
  // of becoming present and empty before the hash is taken.
  if (r.has_uid()) *record.mutable_uid() = r.uid();
  if (r.has_device_id()) *record.mutable_device_id() = r.device_id();
  if (r.has_client_time()) *record.mutable_client_time() = r.client_time();
  if (r.has_device_key()) *record.mutable_device_key() = r.device_key();
  // The signature is checked with the very key being registered, which shows that the sender holds
  // its secret half.
  if (!verifyEd25519(r.device_key().value(), constants::kLabel1SharedClientSigPostDeviceKey,
                     dizuHash(record), r.sig().value())) {
    return Answer{400, jsonError(kBadSignatureCode, "bad device key signature")};
  }
  DeviceRecord stored{r.device_key().value(), r.kwk().value(), r.is_ephemeral(), r.is_anonymous(),
                      false};
  // The lock was released during the signature check and is taken again to store the record, which
  // replaces an earlier one for the same uid and device ID.
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[{r.uid().value(), r.device_id().value()}] = std::move(stored);
  return Answer{200, ks::PostDeviceKeyResponse().SerializeAsString()};
}

FakeKeyServer::Answer FakeKeyServer::kwk(const std::string& arg) {
  ks::GetKeyWrappingKeyRequest r;
  r.ParseFromString(arg);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!tokenFitsLocked(r.access_token().value(), r.uid().value())) {
    return Answer{401, jsonError(unknown_token_code_, "unknown access token")};
  }
  const auto it = devices_.find({r.uid().value(), r.device_id().value()});
  // An unknown device and a device registered without a wrapping key get the same 404.
  if (it == devices_.end() || it->second.kwk.empty()) {
    return Answer{404, jsonError(kNoKeyWrappingKeyCode, "no key-wrapping key for this device")};
  }
  ks::GetKeyWrappingKeyResponse out;
  out.mutable_kwk()->set_value(it->second.kwk);
  return Answer{200, out.SerializeAsString()};
}

FakeKeyServer::Answer FakeKeyServer::revokeDeviceKey(const std::string& arg) {
  ks::RevokeDeviceKeyRequest r;
  r.ParseFromString(arg);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!tokenFitsLocked(r.accesstoken().value(), r.uid().value())) {
    return Answer{401, jsonError(unknown_token_code_, "unknown access token")};
  }
  // Marks the device instead of erasing it, so Device still finds it while checkAuth refuses its
  // key. A key stored under several device IDs of the user is revoked in all of them, and a key
  // that matches none is still answered 200.
  for (auto& d : devices_) {
    if (d.first.first == r.uid().value() &&
        d.second.device_key == r.device_key_to_revoke().value()) {
      d.second.revoked = true;
    }
  }
  return Answer{200, ks::RevokeDeviceKeyResponse().SerializeAsString()};
}

ks::ServerKeysResponse FakeKeyServer::serverKeysLocked() const {
  if (server_keys_answer_) return *server_keys_answer_;
  ks::ServerKeysResponse out;
  // The chains are keyed by fingerprint, so keys that share a fingerprint share one entry.
  for (const SigningKey& key : signing_keys_) {
    *out.add_keys() = SignedRecord(key);
    (*out.mutable_x509_certificate_chains())[key.fingerprint] = GoodChain();
  }
  return out;
}

FakeKeyServer::Answer FakeKeyServer::serverKeys() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Answer{200, serverKeysLocked().SerializeAsString()};
}

// Common to meetings and phone calls: checks the user's signature over the request, then signs a
// Binding that repeats the request and adds that signature, a lifespan and the server key. It
// takes mutex_ itself, so callers must not hold it.
template <typename Binding, typename Response, typename Request>
FakeKeyServer::Answer FakeKeyServer::signBinding(const Request& request,
                                                 const std::string& user_sig,
                                                 const std::string& device_key,
                                                 const char* request_label,
                                                 const char* binding_label) {
  if (!verifyEd25519(device_key, request_label, dizuHash(request), user_sig)) {
    return Answer{400, jsonError(kBadSignatureCode, "bad binding request signature")};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (signing_keys_.empty()) return Answer{500, jsonError(500, "no signing key")};
  const SigningKey& signer = signing_keys_.front();
  // Read once and used in both the signed binding and the response. The binding itself is not
  // sent, so a client has to rebuild it from the response, and differing times would make the
  // signature fail.
  const int64_t start = clock_->UTCnow();
  const int64_t end = start + 24 * kHour;
  Binding binding;
  *binding.mutable_req() = request;
  binding.mutable_user_sig()->set_value(user_sig);
  setLifespan(binding.mutable_lifespan(), start, end);
  binding.mutable_server_key()->set_value(taggedKey(signer.raw_public));

  // The Locked form is needed because mutex_ is already held. Unless a test has set its own
  // answer, the list includes the signer as well.
  const ks::ServerKeysResponse keys = serverKeysLocked();
  Response out;
  setLifespan(out.mutable_lifespan(), start, end);
  out.mutable_sig()->set_value(signEd25519(signer, binding_label, dizuHash(binding)));
  *out.mutable_server_key() = SignedRecord(signer);
  *out.mutable_other_server_keys()->mutable_keys() = keys.keys();
  *out.mutable_x509_certificate_chains() = keys.x509_certificate_chains();
  return Answer{200, out.SerializeAsString()};
}

// Uses the same label and hash as the meeting endpoint, so a test can sign a binding it has put
// together itself.
std::string FakeKeyServer::SignMeetingBinding(const SigningKey& key,
                                              const ks::MeetingBindingDIZU& binding) {
  return signEd25519(key, constants::kLabel1SharedServerSigMeetingBinding, dizuHash(binding));
}

FakeKeyServer::Answer FakeKeyServer::signKeyForMeeting(const std::string& arg) {
  ks::SignKeyForMeetingRequest r;
  r.ParseFromString(arg);
  Answer answer = signBinding<ks::MeetingBindingDIZU, ks::SignKeyForMeetingResponse>(
      r.req(), r.sig().value(), r.req().device_key().value(),
      constants::kLabel1SharedServerSigMeetingBindingRequest,
      constants::kLabel1SharedServerSigMeetingBinding);
  // A refusal has a JSON body, not a response message, so it must leave before the parsing below.
  if (answer.status != 200) return answer;
  ks::SignKeyForMeetingResponse out;
  out.ParseFromString(answer.body);
  // signBinding has released mutex_ by the time it returns, so it can be taken again here.
  std::lock_guard<std::mutex> lock(mutex_);
  if (binding_sig_length_) {
    std::string sig = out.sig().value();
    // Cuts or pads the 64-byte signature: length 10 keeps the first 10 bytes, 70 adds six bytes of
    // 0xee, and 0 leaves it empty.
    sig.resize(*binding_sig_length_, '\xee');
    out.mutable_sig()->set_value(sig);
  }
  if (!identity_sharing_key_.empty()) {
    out.mutable_identity_sharing_key()->set_value(identity_sharing_key_);
  }
  answer.body = out.SerializeAsString();
  return answer;
}

// An empty optional leaves the signature as it was made.
void FakeKeyServer::SetBindingSignatureLength(std::optional<size_t> length) {
  std::lock_guard<std::mutex> lock(mutex_);
  binding_sig_length_ = length;
}

void FakeKeyServer::SetIdentitySharingKey(std::string key) {
  std::lock_guard<std::mutex> lock(mutex_);
  identity_sharing_key_ = std::move(key);
}

FakeKeyServer::Answer FakeKeyServer::signKeyForPhoneCall(const std::string& arg) {
  ks::SignKeyForPhoneCallRequest r;
  r.ParseFromString(arg);
  return signBinding<ks::PhoneCallBindingDIZU, ks::SignKeyForPhoneCallResponse>(
      r.req(), r.sig().value(), r.req().transport().device_public_key().value(),
      constants::kLabel1SharedServerSigPhoneCallBindingRequest,
      constants::kLabel1SharedServerSigPhoneCallBinding);
}

FakeKeyServer::Answer FakeKeyServer::event(const std::string& arg) {
  ks::PostEventRequest r;
  r.ParseFromString(arg);
  std::lock_guard<std::mutex> lock(mutex_);
  // Any registered token will do, an anonymous one included; there is no uid to compare it with.
  if (!r.has_access_token() || !userOfTokenLocked(r.access_token().value())) {
    return Answer{401, jsonError(unknown_token_code_, "unknown access token")};
  }
  events_.push_back(r);
  changed_.notify_all();
  return Answer{200, ks::PostEventResponse().SerializeAsString()};
}

FakeKeyServer::Answer FakeKeyServer::getAttestation(const std::string& arg) {
  ks::GetIDPAttestationRequest r;
  r.ParseFromString(arg);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = attestations_.find(r.meeting_user_id().value());
  if (it == attestations_.end()) return Answer{404, jsonError(kNotFoundCode, "no attestation")};
  const FiledAttestation& filed = it->second;
  // The visibility is the participant's own statement, authenticated by the
  // meeting's identity sharing key: only a member of the meeting can ask.
  const std::string expected = hmacSha256Hex(filed.isk, dizuHash(r.id_visibility()));
  // The token must be the 64 lower-case hex digits of the HMAC under the key that came with the
  // post. This is checked before the comparison below, so a caller without that key gets 403
  // whatever else it asks for.
  if (r.meeting_token().token_type() != ks::SigchainToken::MEETING_TOKEN ||
      !sameText(r.meeting_token().token(), expected)) {
    return Answer{403, jsonError(403, "meeting token does not verify")};
  }
  // Another user, device or visibility than the post's asks for an
  // attestation this server does not hold.
  const ks::IdentifierVisibility& asked = r.id_visibility().identifier();
  if (r.uid().value() != filed.user ||
      r.device_key().value() != envelopeDeviceKey(filed.envelope) ||
      asked.show_email() != filed.show_email || asked.show_name() != filed.show_name) {
    return Answer{404, jsonError(kNotFoundCode, "no attestation")};
  }
  ks::GetIDPAttestationResponse out;
  // The change is made on the way out and the filed envelope stays whole, so turning the
  // alteration off again restores the true answer.
  out.mutable_signed_attestation()->set_attestation_bytes(
      altered_.count(r.meeting_user_id().value()) != 0 ? alteredEnvelope(filed.envelope)
                                                       : filed.envelope);
  *out.mutable_info() = accountLocked(filed.user, filed.envelope);
  return Answer{200, out.SerializeAsString()};
}

FakeKeyServer::Answer FakeKeyServer::postAttestation(const std::string& arg) {
  ks::PostIDPAttestationRequest r;
  r.ParseFromString(arg);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto user = userOfTokenLocked(r.sigchain_token().token());
  if (!user) return Answer{401, jsonError(unknown_token_code_, "unknown access token")};
  PostedAttestation posted;
  posted.user = *user;
  posted.meeting_user_id = r.meeting_user_id().value();
  posted.show_email = r.id_visibility().identifier().show_email();
  posted.show_name = r.id_visibility().identifier().show_name();
  posted.expiry = r.attestation_exp().unix_nanos();
  posted.envelope = r.signed_attestation().attestation_bytes();
  // Reuse needs both signs: no expiry and no envelope. A post with an expiry but no envelope is
  // not a reuse and gets 400 below.
  posted.reuse = posted.expiry == 0 && posted.envelope.empty();
  // Every return from here on goes through this, so refused posts are listed with their status
  // too. A post with an unknown token has already left and is not listed. It runs with mutex_
  // held.
  const auto answer = [&](Answer a) {
    posted.status = a.status;
    posted_.push_back(posted);
    return a;
  };
  // getAttestation uses this key for its HMAC, so an attestation is not filed without one.
  if (r.isk().value().empty()) {
    return answer(Answer{400, jsonError(400, "empty identity sharing key")});
  }
  // Kept per user and visibility: an envelope posted with both email and name shown is not found
  // by a reuse that shows the email only.
  const std::pair<std::string, VisibilityPair> kept_key{*user,
                                                        {posted.show_email, posted.show_name}};
  std::string envelope = posted.envelope;
  if (posted.reuse) {
    const auto kept = kept_.find(kept_key);
    if (kept == kept_.end()) {
      return answer(Answer{404, jsonError(kNotFoundCode, "no attestation to reuse")});
    }
    // Only the local copy is filled in; posted.envelope stays empty, so the listed post shows what
    // the client really sent.
    envelope = kept->second.envelope;
  } else if (envelope.empty()) {
    // Only a reuse may leave the envelope out.
    return answer(Answer{400, jsonError(400, "an attestation post without an attestation")});
  } else {
    kept_[kept_key] = KeptEnvelope{envelope, posted.expiry};
  }
  // Also done for a reuse, which files the kept envelope under the new meeting user ID with the
  // new sharing key. A second post for the same ID replaces the first.
  attestations_[posted.meeting_user_id] =
      FiledAttestation{envelope, r.isk().value(), posted.show_email, posted.show_name, *user};

  ks::PostIDPAttestationResponse out;
  // AnswerNoInfo wins over SetVakInfoAnswer, which wins over SetAccount, and the token's own
  // claims come last. getAttestation uses only the last two.
  if (no_info_.count(*user) == 0) {
    const auto override_info = info_overrides_.find(*user);
    *out.mutable_info() = override_info != info_overrides_.end() ? override_info->second
                                                                 : accountLocked(*user, envelope);
  }
  return answer(Answer{200, out.SerializeAsString()});
}

ks::VakInfo FakeKeyServer::accountLocked(const std::string& user,
                                         const std::string& envelope) const {
  const auto it = accounts_.find(user);
  if (it != accounts_.end()) return it->second;
  return accountOfEnvelope(envelope);
}

void FakeKeyServer::SetAccount(const std::string& uid, ks::VakInfo info) {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_[uid] = std::move(info);
}

// Changes the answer to attestation posts only, whereas SetAccount is seen by getAttestation as
// well.
void FakeKeyServer::SetVakInfoAnswer(const std::string& uid, std::optional<ks::VakInfo> info) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (info) {
    info_overrides_[uid] = std::move(*info);
  } else {
    info_overrides_.erase(uid);
  }
}

void FakeKeyServer::AnswerNoInfo(const std::string& uid, bool none) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (none) {
    no_info_.insert(uid);
  } else {
    no_info_.erase(uid);
  }
}

// Only the ID is noted, so this may be called before anything is filed under it, and it stays in
// force for later posts.
void FakeKeyServer::AlterAttestation(const std::string& meeting_user_id, bool altered) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (altered) {
    altered_.insert(meeting_user_id);
  } else {
    altered_.erase(meeting_user_id);
  }
}

std::vector<FakeKeyServer::PostedAttestation> FakeKeyServer::PostedAttestations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return posted_;
}

}  // namespace test
}  // namespace halcyx
