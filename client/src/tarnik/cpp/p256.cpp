/*
 * Signs and verifies 32-byte hashes with ECDSA and derives ECDH secrets on prime256v1 through
 * libcrypto's EVP interface. The tagged sign and verify calls check the key tags, then pass raw
 * bytes to the lowlevel forms, which do the work. Signing and verifying both go through digest_of,
 * so they agree on the bytes under the signature, and raw keys are rebuilt as libcrypto objects in
 * each call by load_pair or load_public. No key is kept between calls. The lowlevel functions run
 * init_libcrypto_once before they touch libcrypto, so a caller need not do it.
 */
#include "tarnik/cpp/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <ostream>

#include "tarnik/cpp/init.h"
#include "tarnik/cpp/internal/openssl_util.h"
#include "tarnik/cpp/sha256.h"

namespace halcyx {
namespace tarnik {
namespace signing {
namespace p256 {
namespace {

using ossl::EcdsaSig;
using ossl::SecretBignum;
using ossl::throw_error;

// An uncompressed point is a marker byte and two 32-byte coordinates: 1 + 32 + 32 = 65. The copies
// below rely on both sizes matching the arrays of lowlevel::KeyPair.
constexpr size_t kScalarSize = 32;
constexpr size_t kPointSize = 65;
// OSSL_PARAM takes a writable pointer but never writes through it.
char* group_name() { return const_cast<char*>("prime256v1"); }

// fromdata builds a libcrypto EC key from `params`; a refusal is `rejected`.
ossl::PKey fromdata(OSSL_PARAM* params, int selection, TarnikError rejected) {
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0)
    throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  // libcrypto allocates the key when raw comes in null and leaves it to the caller, so it goes
  // straight into an owning PKey.
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params) <= 0) throw_error(rejected);
  return ossl::PKey(raw);
}

// load_public loads an uncompressed point; libcrypto refuses one that is not
// on the curve.
ossl::PKey load_public(ByteSpan point) {
  // The length is checked here because libcrypto would also accept a 33-byte compressed point, a
  // form that this code does not admit.
  if (point.size() != kPointSize) throw CryptoException(TarnikError::P256_PUBLIC_POINT_REJECTED);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end(),
  };
  return fromdata(params, EVP_PKEY_PUBLIC_KEY, TarnikError::P256_PUBLIC_POINT_REJECTED);
}

// load_pair loads scalar and point together. libcrypto does not tie the two
// together, so a refusal is put down to the point when the point alone is
// refused, else to the scalar; a scalar outside [1, n-1] is refused as well.
ossl::PKey load_pair(const lowlevel::KeyPair& pair) {
  SecretBignum scalar(BN_bin2bn(pair.private_scalar.data(), kScalarSize, nullptr));
  if (!scalar) throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  // OSSL_PARAM integers are in native byte order.
  std::array<uint8_t, kScalarSize> native;
  // The scalar is big-endian in the pair, so it goes through a BIGNUM to be reordered: on a
  // little-endian machine 00..00 01 becomes 01 00..00. Padding keeps the full 32 bytes even when
  // the leading ones are zero.
  if (BN_bn2nativepad(scalar.get(), native.data(), native.size()) !=
      static_cast<int>(kScalarSize)) {
    throw_error(TarnikError::P256_PRIVATE_SCALAR_REJECTED);
  }
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<uint8_t*>(pair.public_point.data()), kPointSize),
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native.data(), native.size()),
      OSSL_PARAM_construct_end(),
  };
  ossl::PKey key;
  try {
    key = fromdata(params, EVP_PKEY_KEYPAIR, TarnikError::P256_PRIVATE_SCALAR_REJECTED);
  } catch (...) {
    // The wipe precedes load_public because that call may throw itself, which would leave this
    // copy of the scalar on the stack. If the point loads on its own, the original error is
    // rethrown.
    keyform::wipe(native.data(), native.size());
    load_public(pair.public_point);  // throws 14 when the point is the culprit
    throw;
  }
  // params only points at native, so the array has to stay intact until fromdata has returned.
  keyform::wipe(native.data(), native.size());
  ossl::PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check) throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  // This is the range check on the scalar. It reports the same error as a refusal in fromdata, so
  // callers see one code whichever step objects.
  if (EVP_PKEY_private_check(check.get()) <= 0) {
    throw_error(TarnikError::P256_PRIVATE_SCALAR_REJECTED);
  }
  return key;
}

// The digest that is signed: SHA-256 of the hash alone, or of the context's
// hash followed by the hash. No context and an empty one thus differ.
Hash32 digest_of(std::optional<std::string_view> context, const Hash32& hash) {
  // The hashed message is 32 bytes without a context and 64 with one. Hashing the context first
  // gives it a fixed width, so no choice of context can shift the boundary between it and the
  // hash.
  if (!context) return sha256::internal_tarnik_only::sha256(ByteSpan(hash));
  std::array<uint8_t, 64> m;
  const Hash32 label = sha256::internal_tarnik_only::sha256(
      ByteSpan(reinterpret_cast<const uint8_t*>(context->data()), context->size()));
  std::memcpy(m.data(), label.data(), label.size());
  std::memcpy(m.data() + label.size(), hash.data(), hash.size());
  return sha256::internal_tarnik_only::sha256(ByteSpan(m));
}

// Both tags are checked before anything is copied, the private key's first, so its error wins when
// both are wrong. The result holds the bare scalar and wipes it when it goes out of scope.
lowlevel::KeyPair untagged(const KeyPair& pair) {
  ByteSpan scalar = pair.private_key.checked_raw();
  ByteSpan point = pair.public_key.checked_raw();
  lowlevel::KeyPair out;
  std::memcpy(out.private_scalar.data(), scalar.data(), kScalarSize);
  std::memcpy(out.public_point.data(), point.data(), kPointSize);
  return out;
}

}  // namespace

namespace lowlevel {

KeyPair::~KeyPair() { keyform::wipe(private_scalar.data(), private_scalar.size()); }

std::ostream& operator<<(std::ostream& os, const KeyPair& pair) {
  os << "p256::lowlevel::KeyPair(redacted, ";
  keyform::print_key(os, "point", ByteSpan(pair.public_point), false);
  return os << ')';
}

}  // namespace lowlevel

lowlevel::KeyPair tarnik_lowlevel_p256_generate_keypair() {
  init::init_libcrypto_once();
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx) throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  EVP_PKEY* raw = nullptr;
  // The group can be set only after keygen_init has put the context into key generation mode, and
  // generate needs the group, so this order is fixed.
  if (EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), group_name()) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &raw) <= 0) {
    throw_error(TarnikError::KEYGEN_FAILED);
  }
  ossl::PKey key(raw);

  lowlevel::KeyPair out;
  BIGNUM* scalar_raw = nullptr;
  // With scalar_raw null, libcrypto allocates the BIGNUM and the caller must free it; SecretBignum
  // takes it over below.
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar_raw) <= 0) {
    throw_error(TarnikError::P256_PRIVATE_KEY_ENCODING);
  }
  SecretBignum scalar(scalar_raw);
  // Fixed width: a scalar that happens to start with a zero byte is still a
  // valid 32-byte key.
  if (BN_bn2binpad(scalar.get(), out.private_scalar.data(), kScalarSize) !=
      static_cast<int>(kScalarSize)) {
    throw_error(TarnikError::P256_PRIVATE_KEY_ENCODING);
  }
  size_t point_size = 0;
  // The reported size is compared as well, since a shorter encoding would fit the buffer and leave
  // its tail at zero.
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, out.public_point.data(),
                                      out.public_point.size(), &point_size) <= 0 ||
      point_size != kPointSize) {
    throw_error(TarnikError::P256_PUBLIC_KEY_ENCODING);
  }
  return out;
}

// The untagged pair is only a stepping stone: its destructor wipes the scalar once the tagged keys
// have been built.
KeyPair tarnik_generate_p256_signing_keypair() {
  const lowlevel::KeyPair raw = tarnik_lowlevel_p256_generate_keypair();
  return KeyPair{PrivateKey::from_raw(ByteSpan(raw.private_scalar)),
                 PublicKey::from_raw(ByteSpan(raw.public_point))};
}

DetachedSig tarnik_lowlevel_p256_sign_hash(const lowlevel::KeyPair& pair,
                                           std::optional<std::string_view> context,
                                           const Hash32& hash) {
  init::init_libcrypto_once();
  const Hash32 d = digest_of(context, hash);
  ossl::PKey key = load_pair(pair);
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx) throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  // The first sign call, with a null buffer, only reports the largest possible size; the second
  // takes size as the buffer's capacity and sets it to the length written.
  size_t size = 0;
  // No digest is set on the context: ECDSA signs the 32 bytes of D as they are.
  if (EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &size, d.data(), d.size()) <= 0) {
    throw_error(TarnikError::ECDSA_SIGN_FAILED);
  }
  DetachedSig sig(size);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &size, d.data(), d.size()) <= 0) {
    throw_error(TarnikError::ECDSA_SIGN_FAILED);
  }
  // DER drops leading zero bytes of r and s, so a signature is often shorter than the bound: with
  // 72 bytes reserved and 70 written, the last two are cut off here.
  sig.resize(size);
  return sig;
}

void tarnik_lowlevel_p256_verify_hash(ByteSpan public_point,
                                      std::optional<std::string_view> context, const Hash32& hash,
                                      ByteSpan signature) {
  init::init_libcrypto_once();
  const Hash32 d = digest_of(context, hash);
  ossl::PKey key = load_public(public_point);
  const unsigned char* p = signature.data();
  // The parsed signature is not used further. Parsing it first separates bytes that are no DER
  // signature, reported as LIBCRYPTO_OBJECT_FAILED, from a well-formed signature that does not
  // match.
  EcdsaSig decoded(d2i_ECDSA_SIG(nullptr, &p, checked_int(signature.size())));
  if (!decoded) throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) {
    throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  }
  // libcrypto also refuses a signature with bytes after its DER encoding.
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), d.data(), d.size()) != 1) {
    // libcrypto returns 0 for a mismatch and a negative value for an error; both end here, so
    // returning normally means the signature verified.
    throw_error(TarnikError::VERIFICATION_FAILED);
  }
}

KeyPair generate_keypair() { return tarnik_generate_p256_signing_keypair(); }

DetachedSig tarnik_p256_sign_hash(const KeyPair& pair, std::optional<std::string_view> context,
                                  const Hash32& hash) {
  // The temporary pair lives until the lowlevel call has returned, and its scalar is wiped then.
  return tarnik_lowlevel_p256_sign_hash(untagged(pair), context, hash);
}

DetachedSig sign_hash(const KeyPair& pair, std::optional<std::string_view> context,
                      const Hash32& hash) {
  return tarnik_p256_sign_hash(pair, context, hash);
}

void tarnik_p256_verify_hash(const PublicKey& key, std::optional<std::string_view> context,
                             const Hash32& hash, ByteSpan signature) {
  tarnik_lowlevel_p256_verify_hash(key.checked_raw(), context, hash, signature);
}

void verify_hash(const PublicKey& key, std::optional<std::string_view> context, const Hash32& hash,
                 ByteSpan signature) {
  tarnik_p256_verify_hash(key, context, hash, signature);
}

// Each side multiplies its own scalar by the other's point and reaches the same X coordinate, so
// both get the same key. The raw coordinate is hashed, not used as a key directly.
encryption::symmetric::SecretKey tarnik_lowlevel_p256_shared_secret(const lowlevel::KeyPair& own,
                                                                    ByteSpan peer_point) {
  init::init_libcrypto_once();
  ossl::PKey mine = load_pair(own);
  ossl::PKey peer = load_public(peer_point);
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  if (!ctx) throw_error(TarnikError::LIBCRYPTO_OBJECT_FAILED);
  size_t size = 0;
  // The size is queried and compared with 32 before the real derivation, so the fixed array x
  // cannot be overrun.
  if (EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &size) <= 0 || size != kScalarSize) {
    throw_error(TarnikError::P256_ECDH_FAILED);
  }
  std::array<uint8_t, kScalarSize> x;
  if (EVP_PKEY_derive(ctx.get(), x.data(), &size) <= 0 || size != kScalarSize) {
    keyform::wipe(x.data(), x.size());
    throw_error(TarnikError::P256_ECDH_FAILED);
  }
  Hash32 h = sha256::internal_tarnik_only::sha256(ByteSpan(x));
  // Both the coordinate and its hash are secret, so each local copy is cleared as soon as the next
  // value has been made from it.
  keyform::wipe(x.data(), x.size());
  encryption::symmetric::SecretKey shared(h);
  keyform::wipe(h.data(), h.size());
  return shared;
}

}  // namespace p256
}  // namespace signing
}  // namespace tarnik
}  // namespace halcyx
