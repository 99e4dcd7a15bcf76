// Keys as they arrive from other clients, the key server, identity providers
// and the secret store: the tagged key forms of every kind, public keys read
// from hex, the key-identifier bytes of a verifying key, stored device keys,
// peer keys handed to key agreement, P-256 points and DER signatures, and the
// numbers of JSON Web Keys.
//
// Input: one selector byte, then the bytes for that reader.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "foundation/ascii.h"
#include "foundation/errors.h"
#include "foundation/hex.h"
#include "fuzz_support.h"
#include "keys/device_key.h"
#include "keys/key_pair.h"
#include "keys/public_key_hex.h"
#include "keys/verifying_key.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/jwk.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/p256.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/symmetric.h"

namespace {

using halcyx::tarnik::ByteSpan;
using halcyx::tarnik::CryptoException;
using halcyx::tarnik::Hash32;
using halcyx::tarnik::TarnikError;
using halcyx::tarnik::encryption::symmetric::SecretKey;
namespace keyform = halcyx::tarnik::keyform;
namespace signing = halcyx::tarnik::signing;
namespace asymmetric = halcyx::tarnik::encryption::asymmetric;
namespace hilev = halcyx::tarnik::signing::hilev;

int Code(TarnikError e) { return static_cast<int>(e); }

// Runs `f`; returns 0, or the code of the CryptoException it threw, which
// must be one of `allowed`. Any other exception escapes as a crash.
template <typename F>
int Expect(std::initializer_list<TarnikError> allowed, const char* what, F&& f) {
  try {
    f();
    return 0;
  } catch (const CryptoException& e) {
    bool ok = false;
    for (TarnikError a : allowed) ok = ok || e.code() == Code(a);
    FUZZ_CHECK(ok, what);
    return e.code();
  }
}

template <typename T>
std::string Print(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

std::string Hex(ByteSpan b) { return halcyx::hexEncode(b.to_vector()); }

// A tagged key of any kind takes exactly its size, keeps the bytes as they
// are and checks the tag only on use; a secret kind never prints its bytes.
template <typename Key>
void CheckTaggedKind(const std::vector<uint8_t>& bytes) {
  const int code = Expect({TarnikError::INCORRECT_LENGTH}, "from_bytes: unexpected code",
                          [&] { (void)Key::from_bytes(ByteSpan(bytes)); });
  FUZZ_CHECK((code == 0) == (bytes.size() == Key::kSize), "from_bytes: wrong length verdict");
  if (code != 0) return;
  const Key key = Key::from_bytes(ByteSpan(bytes));
  FUZZ_CHECK(Hex(key.bytes()) == Hex(ByteSpan(bytes)), "from_bytes changed the bytes");
  const int tag_code = Expect({TarnikError::BAD_KEY_VERSION, TarnikError::BAD_KEY_TYPE},
                              "checked_raw: unexpected code", [&] { (void)key.checked_raw(); });
  const bool tag_ok = bytes[0] == keyform::kVersion && bytes[1] == Key::kType;
  FUZZ_CHECK((tag_code == 0) == tag_ok, "checked_raw: wrong tag verdict");
  if (!tag_ok) {
    FUZZ_CHECK(tag_code == Code(bytes[0] != keyform::kVersion ? TarnikError::BAD_KEY_VERSION
                                                              : TarnikError::BAD_KEY_TYPE),
               "checked_raw: version checked after type");
  }
  const std::string printed = Print(key);
  if (Key::kSecret) {
    FUZZ_CHECK(printed.find("(redacted)") != std::string::npos &&
                   printed.find(Hex(key.raw())) == std::string::npos,
               "a secret key printed its bytes");
  } else {
    FUZZ_CHECK(printed.find(Hex(key.bytes())) != std::string::npos, "a public key printed badly");
  }
  FUZZ_CHECK(key == Key::from_bytes(ByteSpan(bytes)), "equal keys compare unequal");
}

void TaggedKinds(const std::vector<uint8_t>& bytes) {
  CheckTaggedKind<signing::PublicKey>(bytes);
  CheckTaggedKind<signing::PrivateKey>(bytes);
  CheckTaggedKind<asymmetric::PublicKey>(bytes);
  CheckTaggedKind<asymmetric::PrivateKey>(bytes);
  CheckTaggedKind<signing::p256::PublicKey>(bytes);
  CheckTaggedKind<signing::p256::PrivateKey>(bytes);
}

// check_header with a type and whole size from the input: never reads past
// the value, and on success gives exactly the bytes after the tag.
void CheckHeader(halcyx_fuzz::Input& in) {
  const uint8_t type = in.Byte();
  const size_t whole = in.Byte();
  const std::vector<uint8_t> value = in.Rest();
  ByteSpan raw;
  const int code = Expect(
      {TarnikError::BAD_KEY_VERSION, TarnikError::BAD_KEY_TYPE, TarnikError::INCORRECT_LENGTH},
      "check_header: unexpected code",
      [&] { raw = keyform::check_header(ByteSpan(value), type, whole, "k"); });
  if (code != 0) return;
  FUZZ_CHECK(value.size() == whole && whole >= 2 && value[0] == 1 && value[1] == type,
             "check_header accepted a bad value");
  FUZZ_CHECK(raw.data() == value.data() + 2 && raw.size() == whole - 2,
             "check_header returned the wrong bytes");
}

// The hex readers are strict: a key read back prints as the text, lower case.
void HexKeys(const std::string& text) {
  const auto check = [&](auto read, const char* what) {
    try {
      const auto key = read(text);
      FUZZ_CHECK(halcyx::PublicKeyToHex(key.bytes()) == halcyx::ascii::to_lower(text), what);
    } catch (const CryptoException& e) {
      // The length is checked first, so a text of 68 characters never gets 31.
      FUZZ_CHECK(e.code() == Code(TarnikError::INCORRECT_LENGTH)
                     ? text.size() != 68
                     : text.size() == 68 && (e.code() == Code(TarnikError::BAD_KEY_VERSION) ||
                                             e.code() == Code(TarnikError::BAD_KEY_TYPE)),
                 "hex key: unexpected code");
    } catch (const std::runtime_error& e) {
      FUZZ_CHECK(typeid(e) == typeid(std::runtime_error), "hex key: unexpected exception");
      FUZZ_CHECK(text.size() == 68, "hex key: decoded a text of the wrong length");
    }
  };
  check([](const std::string& t) { return halcyx::EdDSAPublicKeyFromHex(t); },
        "EdDSAPublicKeyFromHex: not the text read");
  check([](const std::string& t) { return halcyx::Curve25519PublicKeyFromHex(t); },
        "Curve25519PublicKeyFromHex: not the text read");
}

// A peer's key-identifier bytes, then a context, hash and signature to check
// under it, and its conversion to an encryption key.
void VerifyingKey(halcyx_fuzz::Input& in) {
  const std::string kid = in.SizedString();
  const std::string context = in.SizedString();
  Hash32 hash{};
  const std::vector<uint8_t> h = in.Bytes(hash.size());
  std::copy(h.begin(), h.end(), hash.begin());
  signing::DetachedSig sig{};
  const std::vector<uint8_t> s = in.Bytes(sig.size());
  std::copy(s.begin(), s.end(), sig.begin());

  std::optional<halcyx::SigningKeyVerifyingOnly> key;
  const int code = Expect({TarnikError::INCORRECT_LENGTH}, "FromKeyBytes: unexpected code",
                          [&] { key.emplace(halcyx::SigningKeyVerifyingOnly::FromKeyBytes(kid)); });
  FUZZ_CHECK((code == 0) == (kid.size() == signing::PublicKey::kSize),
             "FromKeyBytes: wrong length verdict");
  if (!key) return;
  Expect(
      {TarnikError::VERIFICATION_FAILED, TarnikError::BAD_KEY_VERSION, TarnikError::BAD_KEY_TYPE},
      "Verify: unexpected code", [&] { key->Verify(context, hash, sig); });
  Expect({TarnikError::VERIFICATION_FAILED, TarnikError::BAD_KEY_VERSION, TarnikError::BAD_KEY_TYPE,
          TarnikError::WRONG_SIZE},
         "verify_hash: unexpected code",
         [&] { signing::verify_hash(key->PublicKey(), context, hash, ByteSpan(s)); });
  Expect({TarnikError::KEYGEN_FAILED}, "ConvertToEncryptionPublicKey: unexpected code",
         [&] { (void)key->ConvertToEncryptionPublicKey(); });
}

// A fixed own X25519 pair against a peer key from the input.
void KeyAgreement(const std::vector<uint8_t>& peer_bytes) {
  static const asymmetric::KeyPair own = [] {
    std::array<uint8_t, 32> seed{};
    seed.fill(0x42);
    return asymmetric::generate_keypair_from_seed(SecretKey(seed));
  }();
  if (peer_bytes.size() != asymmetric::PublicKey::kSize) return;
  const asymmetric::PublicKey peer = asymmetric::PublicKey::from_bytes(ByteSpan(peer_bytes));
  Expect({TarnikError::X25519_FAILED, TarnikError::BAD_KEY_VERSION, TarnikError::BAD_KEY_TYPE},
         "shared_secret: unexpected code", [&] { (void)asymmetric::shared_secret(own, peer); });
}

// A P-256 key (tagged, 67 bytes), an optional context and a DER signature;
// and the same point as an ECDH peer of a fixed own pair.
void P256(halcyx_fuzz::Input& in) {
  const std::vector<uint8_t> key_bytes = in.Bytes(signing::p256::PublicKey::kSize);
  const uint8_t flags = in.Byte();
  const std::string context = in.SizedString();
  const std::vector<uint8_t> signature = in.Rest();
  if (key_bytes.size() != signing::p256::PublicKey::kSize) return;
  const auto key = signing::p256::PublicKey::from_bytes(ByteSpan(key_bytes));
  Hash32 hash{};
  hash.fill(flags);
  const std::optional<std::string_view> ctx =
      (flags & 1) != 0 ? std::optional<std::string_view>(context) : std::nullopt;
  Expect({TarnikError::VERIFICATION_FAILED, TarnikError::P256_PUBLIC_POINT_REJECTED,
          TarnikError::LIBCRYPTO_OBJECT_FAILED, TarnikError::BAD_KEY_VERSION,
          TarnikError::BAD_KEY_TYPE},
         "p256 verify_hash: unexpected code",
         [&] { signing::p256::verify_hash(key, ctx, hash, ByteSpan(signature)); });

  static const signing::p256::lowlevel::KeyPair own = [] {
    return signing::p256::tarnik_lowlevel_p256_generate_keypair();
  }();
  Expect({TarnikError::P256_PUBLIC_POINT_REJECTED, TarnikError::P256_ECDH_FAILED,
          TarnikError::LIBCRYPTO_OBJECT_FAILED},
         "p256 shared secret: unexpected code",
         [&] { (void)signing::p256::tarnik_lowlevel_p256_shared_secret(own, key.raw()); });
}

// A stored device key: what parses serialises back to a record that parses
// to the same keys, and prints without its private halves.
void StoredDeviceKey(const std::vector<uint8_t>& bytes) {
  std::optional<halcyx::DeviceKey> key;
  try {
    key.emplace(halcyx::DeviceKey::Parse(ByteSpan(bytes)));
  } catch (const halcyx::ProtobufParseException&) {
    return;
  } catch (const halcyx::OldDeviceKeyException&) {
    return;
  } catch (const CryptoException& e) {
    FUZZ_CHECK(e.code() == Code(TarnikError::INCORRECT_LENGTH) ||
                   e.code() == Code(TarnikError::BAD_KEY_VERSION) ||
                   e.code() == Code(TarnikError::BAD_KEY_TYPE) ||
                   e.code() == Code(TarnikError::INVALID_ARGUMENT),
               "DeviceKey::Parse: unexpected code");
    return;
  }
  const std::vector<uint8_t> stored = key->Serialize();
  const halcyx::DeviceKey again = halcyx::DeviceKey::Parse(ByteSpan(stored));
  FUZZ_CHECK(
      again.PublicSigningKey() == key->PublicSigningKey() &&
          again.PublicEncryptionKey() == key->PublicEncryptionKey() &&
          again.GetSigningKeyPair().GetKeyPair() == key->GetSigningKeyPair().GetKeyPair() &&
          again.GetEncryptionKeyPair().GetKeyPair() == key->GetEncryptionKeyPair().GetKeyPair(),
      "a stored device key does not read back the same");
  FUZZ_CHECK(again.Serialize() == stored, "a stored device key serialises differently");
  const std::string printed = Print(*key);
  const ByteSpan seed = key->GetSigningKeyPair().GetKeyPair().private_key.raw().subspan(0, 32);
  const ByteSpan x_secret = key->GetEncryptionKeyPair().GetKeyPair().private_key.raw();
  FUZZ_CHECK(printed.find(Hex(seed)) == std::string::npos &&
                 printed.find(Hex(x_secret)) == std::string::npos,
             "a device key printed a private half");
}

// The numbers of a JSON Web Key, then a message and signature to verify.
void WebKey(halcyx_fuzz::Input& in) {
  const uint8_t choice = in.Byte();
  const std::vector<uint8_t> a = in.Sized();
  const std::vector<uint8_t> b = in.Sized();
  const std::vector<uint8_t> message = in.Sized();
  const std::vector<uint8_t> signature = in.Rest();
  if ((choice & 1) == 0) {
    std::optional<hilev::PublicKeyRSA> key;
    const int code = Expect({TarnikError::BIGNUM_FAILED, TarnikError::RSA_SET_KEY_FAILED,
                             TarnikError::LIBCRYPTO_OBJECT_FAILED},
                            "PublicKeyRSA::Load: unexpected code", [&] {
                              key.emplace(hilev::PublicKeyRSA::Load(ByteSpan(a), ByteSpan(b)));
                            });
    if (code != 0) return;
    const auto digest = static_cast<hilev::PublicKeyRSA::Digest>((choice >> 1) % 7);
    Expect({TarnikError::VERIFICATION_FAILED, TarnikError::INVALID_ARGUMENT,
            TarnikError::PSS_PARAMS_FAILED, TarnikError::LIBCRYPTO_OBJECT_FAILED},
           "VerifyRSA: unexpected code",
           [&] { key->VerifyRSA(ByteSpan(message), digest, ByteSpan(signature)); });
    return;
  }
  const auto curve = static_cast<hilev::PublicKeyEC::Curve>((choice >> 1) % 4);
  std::optional<hilev::PublicKeyEC> key;
  const int code = Expect({TarnikError::BIGNUM_FAILED, TarnikError::UNSUPPORTED_CURVE,
                           TarnikError::CURVE_LENGTH_MISMATCH, TarnikError::POINT_NOT_ON_CURVE,
                           TarnikError::PKEY_WRAP_FAILED, TarnikError::LIBCRYPTO_OBJECT_FAILED},
                          "PublicKeyEC::Load: unexpected code", [&] {
                            key.emplace(hilev::PublicKeyEC::Load(curve, ByteSpan(a), ByteSpan(b)));
                          });
  if (code != 0) return;
  const auto digest = static_cast<hilev::PublicKeyEC::Digest>((choice >> 3) % 4);
  Expect({TarnikError::VERIFICATION_FAILED, TarnikError::CURVE_LENGTH_MISMATCH,
          TarnikError::INVALID_ARGUMENT, TarnikError::ECDSA_DER_FAILED,
          TarnikError::LIBCRYPTO_OBJECT_FAILED},
         "VerifyEC: unexpected code",
         [&] { key->VerifyEC(ByteSpan(message), digest, ByteSpan(signature)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halcyx_fuzz::Input in(data, size);
  switch (in.Byte() % 8) {
    case 0:
      TaggedKinds(in.Rest());
      break;
    case 1:
      CheckHeader(in);
      break;
    case 2:
      HexKeys(in.RestString());
      break;
    case 3:
      VerifyingKey(in);
      break;
    case 4:
      KeyAgreement(in.Rest());
      break;
    case 5:
      P256(in);
      break;
    case 6:
      StoredDeviceKey(in.Rest());
      break;
    default:
      WebKey(in);
      break;
  }
  return 0;
}
