/*
 * Seals and opens byte strings with XChaCha20-Poly1305, binding each to a context and a 32-byte
 * associated value. The plain and bound forms both build their 64-byte associated data here and
 * end in the two lowlevel functions, which alone call the cipher. The bound form first appends a
 * random R to the plaintext and uses a commitment keyed by R as the associated value, so opening
 * takes two checks: the tag, then the commitment. SealRun makes plain seals but draws nonces in
 * batches, which must never hand out one twice.
 */
#include "tarnik/cpp/sealing.h"

#include <sodium.h>

#include <cstring>
#include <limits>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/init.h"
#include "tarnik/cpp/random.h"
#include "tarnik/cpp/sha256.h"

namespace halcyx {
namespace tarnik {
namespace encryption {
namespace symmetric {
namespace {

using AssociatedData = std::array<uint8_t, 64>;

// Wipes a buffer that holds plaintext unless the operation got through and
// hands it on.
class WipeUnlessKept {
 public:
  // The guard keeps a reference, so it must be declared after the buffer: it is then destroyed
  // first, while the buffer still exists. It wipes the size the buffer has at that moment, so a
  // buffer must not be shrunk over secrets before they are cleared.
  explicit WipeUnlessKept(std::vector<uint8_t>& buffer) : buffer_(buffer) {}
  WipeUnlessKept(const WipeUnlessKept&) = delete;
  WipeUnlessKept& operator=(const WipeUnlessKept&) = delete;
  ~WipeUnlessKept() {
    if (!kept_) sodium_memzero(buffer_.data(), buffer_.size());
  }
  void keep() { kept_ = true; }

 private:
  std::vector<uint8_t>& buffer_;
  bool kept_ = false;
};

// libsodium takes a pointer even for zero bytes.
const uint8_t* nonnull(const uint8_t* p) {
  // Static, so that the returned pointer stays valid after the function has returned.
  static const uint8_t kNothing = 0;
  return p != nullptr ? p : &kNothing;
}
uint8_t* nonnull(uint8_t* p, uint8_t* fallback) { return p != nullptr ? p : fallback; }

Hash32 context_hash(std::string_view context) {
  return sha256::internal_tarnik_only::sha256(
      ByteSpan(reinterpret_cast<const uint8_t*>(context.data()), context.size()));
}

// The label fills bytes 0 to 31 and the value bytes 32 to 63. The copy trusts the span's length,
// so callers must pass 32 bytes at most; tarnik_decrypt_in_place, which takes a span from outside,
// checks this first.
AssociatedData associated_data(const Hash32& label, ByteSpan associated) {
  AssociatedData ad;
  std::memcpy(ad.data(), label.data(), label.size());
  std::memcpy(ad.data() + label.size(), associated.data(), associated.size());
  return ad;
}

AssociatedData associated_data(std::string_view context, ByteSpan associated) {
  return associated_data(context_hash(context), associated);
}

// seal_in_place encrypts `data` in place under `nonce` (24 bytes) and
// returns the seal header, tag then nonce: the one seal every plain form
// makes.
SealHeader seal_in_place(MutableByteSpan data, const AssociatedData& ad, ByteSpan key,
                         ByteSpan nonce) {
  SealHeader header{};
  const auto tag = lowlevel::xchacha20poly1305_encrypt_in_place(data, ByteSpan(ad), key, nonce);
  std::memcpy(header.data(), tag.data(), kTagSize);
  std::memcpy(header.data() + kTagSize, nonce.data(), kNonceSize);
  return header;
}

// seal_plain lays out tag | nonce | ciphertext of `plaintext` sealed under
// `nonce`, the layout encrypt and SealRun::encrypt share.
std::vector<uint8_t> seal_plain(const AssociatedData& ad, ByteSpan key, ByteSpan nonce,
                                ByteSpan plaintext) {
  // The plaintext is copied to its final place and encrypted there. For 5 bytes the result has 45:
  // tag in 0 to 15, nonce in 16 to 39, ciphertext in 40 to 44.
  std::vector<uint8_t> out(kPlainOverhead + plaintext.size());
  WipeUnlessKept guard(out);
  if (!plaintext.empty())
    std::memcpy(out.data() + kPlainOverhead, plaintext.data(), plaintext.size());
  const SealHeader header =
      seal_in_place(MutableByteSpan(out.data() + kPlainOverhead, plaintext.size()), ad, key, nonce);
  // The header goes in last because the tag exists only after encryption.
  std::memcpy(out.data(), header.data(), header.size());
  guard.keep();
  return out;
}

// commitment is B = HMAC-SHA256(key R, associated || SHA-256(plaintext)).
Hash32 commitment(ByteSpan r, const AssociatedValue& associated, ByteSpan plaintext) {
  // Hashing the plaintext first makes the HMAC message 64 bytes whatever the plaintext's length,
  // so the two halves cannot run into each other.
  std::array<uint8_t, 64> message;
  Hash32 digest = sha256::internal_tarnik_only::sha256(plaintext);
  std::memcpy(message.data(), associated.data(), associated.size());
  std::memcpy(message.data() + associated.size(), digest.data(), digest.size());
  const Hash32 b = sha256::internal_tarnik_only::hmac_sha256(r, ByteSpan(message));
  // A digest of the plaintext would let a guess at it be confirmed, so both buffers that held it
  // are cleared.
  sodium_memzero(digest.data(), digest.size());
  sodium_memzero(message.data(), message.size());
  return b;
}

}  // namespace

namespace lowlevel {

std::array<uint8_t, kTagSize> xchacha20poly1305_encrypt_in_place(MutableByteSpan data,
                                                                 ByteSpan associated_data,
                                                                 ByteSpan key, ByteSpan nonce) {
  // libsodium gets bare pointers for key and nonce and reads fixed lengths from them, so a short
  // span has to be refused before the call.
  util::check_size(key.size(), crypto_aead_xchacha20poly1305_ietf_KEYBYTES,
                   "xchacha20poly1305: key", util::ThrowIf::NotEqual);
  util::check_size(nonce.size(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                   "xchacha20poly1305: nonce", util::ThrowIf::NotEqual);
  init::init_sodium_once();
  std::array<uint8_t, kTagSize> tag{};
  uint8_t scratch = 0;
  uint8_t* p = nonnull(data.data(), &scratch);
  // p is both input and output, which libsodium allows; the ciphertext has the plaintext's length
  // and the tag goes to its own array.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
          p, tag.data(), nullptr, p, data.size(), nonnull(associated_data.data()),
          associated_data.size(), nullptr, nonce.data(), key.data()) != 0) {
    throw CryptoException(TarnikError::ENCRYPTION_FAILED);
  }
  return tag;
}

void xchacha20poly1305_decrypt_in_place(MutableByteSpan data, ByteSpan associated_data,
                                        ByteSpan key, ByteSpan nonce, ByteSpan tag) {
  util::check_size(key.size(), crypto_aead_xchacha20poly1305_ietf_KEYBYTES,
                   "xchacha20poly1305: key", util::ThrowIf::NotEqual);
  util::check_size(nonce.size(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                   "xchacha20poly1305: nonce", util::ThrowIf::NotEqual);
  // The tag is passed as a bare pointer too, so its length is checked along with those of key and
  // nonce.
  util::check_size(tag.size(), crypto_aead_xchacha20poly1305_ietf_ABYTES, "xchacha20poly1305: tag",
                   util::ThrowIf::NotEqual);
  init::init_sodium_once();
  uint8_t scratch = 0;
  uint8_t* p = nonnull(data.data(), &scratch);
  // libsodium checks the tag before it decrypts and zeroes the output when the
  // tag is wrong, so no unauthenticated plaintext is left in `data`.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
          p, nullptr, p, data.size(), tag.data(), nonnull(associated_data.data()),
          associated_data.size(), nonce.data(), key.data()) != 0) {
    throw CryptoException(TarnikError::DECRYPTION_FAILED);
  }
}

}  // namespace lowlevel

SealHeader tarnik_encrypt_in_place(MutableByteSpan data, const AssociatedValue& associated,
                                   std::string_view context, ByteSpan key) {
  util::check_size(key.size(), SecretKey::kSize, "tarnik_encrypt_in_place: key",
                   util::ThrowIf::NotEqual);
  uint8_t nonce[kNonceSize];
  // The nonce is drawn at random for each call, with no counter to store; at 24 bytes a repeat
  // under one key is negligibly unlikely.
  random::random_bytes(nonce, kNonceSize);
  return seal_in_place(data, associated_data(context, ByteSpan(associated)), key,
                       ByteSpan(nonce, kNonceSize));
}

void tarnik_decrypt_in_place(MutableByteSpan data, ByteSpan associated, std::string_view context,
                             ByteSpan key, ByteSpan header) {
  // This check protects the copy in associated_data, which has room for 32 bytes; the header check
  // further down does the same for the two subspans.
  util::check_size(associated.size(), AssociatedValue().size(),
                   "tarnik_decrypt_in_place: associated value", util::ThrowIf::NotEqual);
  util::check_size(key.size(), SecretKey::kSize, "tarnik_decrypt_in_place: key",
                   util::ThrowIf::NotEqual);
  util::check_size(header.size(), kSealHeaderSize, "tarnik_decrypt_in_place: header",
                   util::ThrowIf::NotEqual);
  const AssociatedData ad = associated_data(context, associated);
  // The header holds the tag in bytes 0 to 15 and the nonce in 16 to 39, while the call takes the
  // nonce first.
  lowlevel::xchacha20poly1305_decrypt_in_place(
      data, ByteSpan(ad), key, header.subspan(kTagSize, kNonceSize), header.subspan(0, kTagSize));
}

std::vector<uint8_t> encrypt(const SecretKey& key, std::string_view context,
                             const AssociatedValue& associated, ByteSpan plaintext) {
  uint8_t nonce[kNonceSize];
  random::random_bytes(nonce, kNonceSize);
  return seal_plain(associated_data(context, ByteSpan(associated)), key.span(),
                    ByteSpan(nonce, kNonceSize), plaintext);
}

// The first batch follows the estimate within 1 to 64: 0 gives 1, 10 gives 10 and 200 gives 64. A
// wrong estimate costs only extra or unused draws, since encrypt refills when it runs out.
SealRun::SealRun(std::string_view context, size_t expected)
    : context_hash_(context_hash(context)),
      batch_(expected == 0 ? 1 : (expected < kMaxBatch ? expected : kMaxBatch)) {}

SealRun::~SealRun() { sodium_memzero(nonces_.data(), nonces_.size()); }

void SealRun::refill() {
  // What is left is wiped first: a nonce is handed out once at most.
  sodium_memzero(nonces_.data(), nonces_.size());
  // Both counters are reset before the draw, which may throw. They are then equal, so the next
  // encrypt draws again instead of sealing under the zeroed bytes.
  next_ = 0;
  drawn_ = 0;
  random::random_bytes(nonces_.data(), batch_ * kNonceSize);
  drawn_ = batch_;
  // Later draws take whole batches: a run that outgrew its estimate goes on.
  batch_ = kMaxBatch;
}

std::vector<uint8_t> SealRun::encrypt(const SecretKey& key, const AssociatedValue& associated,
                                      ByteSpan plaintext) {
  // Equal counters mean that no drawn nonce is left, which is also the state of a new run. With an
  // estimate of 10, the 11th seal draws 64 more.
  if (next_ == drawn_) refill();
  uint8_t* nonce = nonces_.data() + next_ * kNonceSize;
  // The counter moves before the seal is attempted, so an exception below cannot bring the same
  // nonce back for another plaintext.
  ++next_;
  const AssociatedData ad = associated_data(context_hash_, ByteSpan(associated));
  std::vector<uint8_t> out = seal_plain(ad, key.span(), ByteSpan(nonce, kNonceSize), plaintext);
  // The sealed output carries its own copy of the nonce. One left behind by a failed seal is
  // cleared by the next refill or the destructor.
  sodium_memzero(nonce, kNonceSize);
  return out;
}

std::vector<uint8_t> decrypt(const SecretKey& key, std::string_view context,
                             const AssociatedValue& associated, ByteSpan sealed) {
  // A value of exactly 40 bytes is valid and opens to an empty plaintext.
  if (sealed.size() < kPlainOverhead) throw CryptoException(TarnikError::WRONG_SIZE);
  // Only the ciphertext is copied, and it is opened in that copy, so the caller's sealed bytes
  // stay unchanged.
  std::vector<uint8_t> out(sealed.begin() + kPlainOverhead, sealed.end());
  WipeUnlessKept guard(out);
  tarnik_decrypt_in_place(MutableByteSpan(out), ByteSpan(associated), context, key.span(),
                          sealed.subspan(0, kSealHeaderSize));
  guard.keep();
  return out;
}

std::vector<uint8_t> tarnik_encrypt_with_bound_key(const SecretKey& key, std::string_view context,
                                                   const AssociatedValue& associated,
                                                   ByteSpan plaintext) {
  const size_t n = plaintext.size();
  // The comparison is arranged as a subtraction from the maximum because n + 104 could itself wrap
  // round and yield too small a buffer.
  if (n > std::numeric_limits<size_t>::max() - kBoundOverhead) {
    throw CryptoException(TarnikError::WRONG_SIZE);
  }
  std::vector<uint8_t> out(n + kBoundOverhead);
  WipeUnlessKept guard(out);
  if (n != 0) std::memcpy(out.data(), plaintext.data(), n);
  // R is drawn straight into its place behind the plaintext, so it is
  // encrypted where it lies and no copy of it is left elsewhere.
  uint8_t* r = out.data() + n;
  random::random_bytes(r, kBindingSize);
  // The commitment has to be computed before the encryption, which overwrites R where it lies.
  const Hash32 b = commitment(ByteSpan(r, kBindingSize), associated, plaintext);
  const SealHeader header = tarnik_encrypt_in_place(MutableByteSpan(out.data(), n + kBindingSize),
                                                    b, context, key.span());
  // For a 5-byte plaintext the ciphertext fills bytes 0 to 36, the tag 37 to 52, the nonce 53 to
  // 76 and B 77 to 108, 109 in all.
  std::memcpy(out.data() + n + kBindingSize, header.data(), header.size());
  std::memcpy(out.data() + n + kBindingSize + kSealHeaderSize, b.data(), b.size());
  guard.keep();
  return out;
}

std::vector<uint8_t> tarnik_decrypt_with_bound_key(const SecretKey& key, std::string_view context,
                                                   const AssociatedValue& associated,
                                                   ByteSpan sealed) {
  if (sealed.size() < kBoundOverhead) throw CryptoException(TarnikError::WRONG_SIZE);
  // The sizes are worked back from the end: 109 sealed bytes give 109 - 40 - 32 = 37 of ciphertext
  // and n = 37 - 32 = 5. The minimum of 104 gives n = 0, and the length check keeps both
  // subtractions from wrapping.
  const size_t sealed_size = sealed.size() - kSealHeaderSize - kBindingSize;  // n + 32
  const size_t n = sealed_size - kBindingSize;
  ByteSpan header = sealed.subspan(sealed_size, kSealHeaderSize);
  ByteSpan b = sealed.subspan(sealed_size + kSealHeaderSize, kBindingSize);

  std::vector<uint8_t> out(sealed.begin(), sealed.begin() + sealed_size);
  WipeUnlessKept guard(out);
  // B is part of the associated data, so a swapped commitment fails here.
  tarnik_decrypt_in_place(MutableByteSpan(out), b, context, key.span(), header);

  // The associated value enters only through B: recomputing B from the
  // opened plaintext is what ties it in.
  ByteSpan r(out.data() + n, kBindingSize);
  const Hash32 expected = commitment(r, associated, ByteSpan(out.data(), n));
  // The comparison takes the same time wherever the bytes differ. A wrong associated value gets
  // this far, since the tag does not cover it, and the guard then wipes the opened bytes.
  if (sodium_memcmp(expected.data(), b.data(), kBindingSize) != 0) {
    throw CryptoException(TarnikError::BOUND_SEAL_COMMITMENT_MISMATCH);
  }
  // R is cleared before the resize because shrinking a vector leaves the old bytes in its storage,
  // where the guard would no longer reach them.
  sodium_memzero(out.data() + n, kBindingSize);
  out.resize(n);
  guard.keep();
  return out;
}

std::vector<uint8_t> encrypt_with_bound_key(const SecretKey& key, std::string_view context,
                                            const AssociatedValue& associated, ByteSpan plaintext) {
  return tarnik_encrypt_with_bound_key(key, context, associated, plaintext);
}

std::vector<uint8_t> decrypt_with_bound_key(const SecretKey& key, std::string_view context,
                                            const AssociatedValue& associated, ByteSpan sealed) {
  return tarnik_decrypt_with_bound_key(key, context, associated, sealed);
}

}  // namespace symmetric
}  // namespace encryption
}  // namespace tarnik
}  // namespace halcyx
