/*
 * Seals a plaintext into a self-describing AES-GCM package and opens or inspects such packages.
 * The writers end in write_package, which lays out the header, encrypts in place behind it and
 * fills in the length field last. The decrypting forms end in read_package, which checks all
 * lengths against the package before it calls the cipher. The getters read header fields without a
 * key, so what they return is unauthenticated until a decryption succeeds. The overloads differ in
 * whether the output's capacity is known and in what is wiped or resized.
 */
#include "tarnik/cpp/media_package.h"

#include <openssl/crypto.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/init.h"

namespace halcyx {
namespace tarnik {
namespace encryption {
namespace symmetric {
namespace aesgcm {

namespace {

constexpr size_t kIvSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kGenerationSize = 4;
// The additional-data length is stored in one byte, hence the limit.
constexpr size_t kMaxAad = 255;
// H + kFixedOverhead + A + n is the whole package: IV length byte, IV, A byte, tag.
constexpr size_t kFixedOverhead = 1 + kIvSize + 1 + kTagSize;
// The estimates leave one tag's worth of room beyond the exact size.
constexpr size_t kEstimateSlack = 16;
// Capacity of a pointer-form buffer, which the caller vouches for.
constexpr size_t kUnknownCapacity = std::numeric_limits<size_t>::max();

// The other helpers take H as already checked here: it sets how many bytes are read or written,
// and fits_length_field treats whatever is not 1 or 2 as 4.
void check_length_field_size(size_t h) {
  if (h != 1 && h != 2 && h != 4) throw CryptoException(TarnikError::PACKAGE_BAD_LENGTH_WIDTH);
}

[[noreturn]] void malformed() { throw CryptoException(TarnikError::PACKAGE_MALFORMED); }

[[noreturn]] void invalid_argument() { throw CryptoException(TarnikError::INVALID_ARGUMENT); }

// Compares before adding, since an unsigned sum would wrap to a small size and a buffer made from
// it would be too short.
size_t checked_add(size_t a, size_t b) {
  if (a > std::numeric_limits<size_t>::max() - b) invalid_argument();
  return a + b;
}

// Shifts in one byte at a time, most significant first: 01 02 with width 2 gives 1 * 256 + 2 =
// 258. The width must not exceed 8, or the leading bytes would be shifted out.
uint64_t read_big_endian(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// Fills from the last byte backwards and silently drops bits above the width, so a caller must
// know that the value fits; write_package asks fits_length_field first.
void write_big_endian(uint8_t* p, size_t width, uint64_t v) {
  for (size_t i = width; i > 0; --i) {
    p[i - 1] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

bool fits_length_field(size_t h, size_t n) {
  switch (h) {
    case 1:
      return n <= 0xFF;
    case 2:
      return n <= 0xFFFF;
    default:
      // Widened to 64 bits so that the comparison also holds where size_t has 32 bits.
      return static_cast<uint64_t>(n) <= 0xFFFFFFFFull;
  }
}

// The additional-data field as the IV-length and A bytes place it. The IV
// length byte is trusted only for locating, never compared with 12.
struct AadField {
  size_t offset;  // first byte of the additional data
  size_t size;    // A
};

// locate_aad finds the additional data; the package must be longer than H
// and the A byte must lie within it. How much must follow the field is the
// caller's check, because readers differ in it.
AadField locate_aad(size_t h, ByteSpan package) {
  if (package.size() <= h) malformed();
  // With H = 2 and an IV length byte of 12, the A byte is at 2 + 1 + 12 = 15 and the additional
  // data starts at 16. The offset returned may equal the package size when A is the last byte, so
  // callers can subtract it from the size without underflow.
  const size_t aad_len_pos = h + 1 + package.data()[h];
  if (aad_len_pos >= package.size()) malformed();
  return AadField{aad_len_pos + 1, package.data()[aad_len_pos]};
}

// locate_aad_with_more locates the additional data for the readers that run
// before decryption: at least one byte must follow the field.
AadField locate_aad_with_more(size_t h, ByteSpan package) {
  const AadField aad = locate_aad(h, package);
  // For additional data at offset 16 with A = 4, a package of 20 bytes is refused and one of 21 is
  // accepted.
  if (aad.size >= package.size() - aad.offset) malformed();
  return aad;
}

void write_package(size_t h, uint8_t* out, size_t capacity, size_t* out_len, ByteSpan plaintext,
                   const SecretKey& key, const InitializationVector& iv, ByteSpan aad) {
  check_length_field_size(h);
  if (out_len == nullptr) throw std::logic_error("encrypt_and_package: out_len is null");
  if (aad.size() > kMaxAad) invalid_argument();
  // Counts the trailing tag too, so this is everything but the ciphertext: 2 + 30 + 4 = 36 for H =
  // 2 and A = 4.
  const size_t header = h + kFixedOverhead + aad.size();
  // The plaintext size is compared first so that the subtraction cannot underflow. With a header
  // of 36, a 100-byte plaintext needs a capacity of 136; at 135 the remaining 35 is too little.
  if (capacity != kUnknownCapacity &&
      (plaintext.size() > capacity || capacity - plaintext.size() < header)) {
    invalid_argument();
  }
  if (out == nullptr) throw std::logic_error("encrypt_and_package: out is null");
  init::init_libcrypto_once();

  // Writing starts behind the length field, which stays unset until the cipher has reported n.
  uint8_t* p = out + h;
  *p++ = static_cast<uint8_t>(kIvSize);
  std::memcpy(p, iv.data(), kIvSize);
  p += kIvSize;
  *p++ = static_cast<uint8_t>(aad.size());
  if (!aad.empty()) std::memcpy(p, aad.data(), aad.size());
  // The cipher authenticates the additional data as it stands in the package,
  // which is what a reader will hand it.
  const ByteSpan packaged_aad(p, aad.size());
  p += aad.size();

  size_t n = 0;
  const Tag tag = lowlevel::encrypt(p, &n, plaintext, packaged_aad, key, iv);
  // Without this check write_big_endian would cut off the high bytes: for H = 1 and n = 256 it
  // would store 0, and the package could not be opened.
  if (!fits_length_field(h, n)) malformed();
  write_big_endian(out, h, n);
  std::memcpy(p + n, tag.data(), kTagSize);
  *out_len = h + kFixedOverhead + aad.size() + n;
}

void write_e2ee_package(size_t h, uint8_t* out, size_t capacity, size_t* out_len,
                        ByteSpan plaintext, const SecretKey& key, const InitializationVector& iv,
                        uint32_t generation) {
  uint8_t aad[kGenerationSize];
  write_big_endian(aad, kGenerationSize, generation);
  // The generation bytes live on this function's stack; write_package copies them into the package
  // before the cipher uses them.
  write_package(h, out, capacity, out_len, plaintext, key, iv, ByteSpan(aad, sizeof aad));
}

void read_package(size_t h, uint8_t* out, size_t capacity, size_t* out_len, ByteSpan package,
                  const SecretKey& key) {
  check_length_field_size(h);
  if (out_len == nullptr) throw std::logic_error("decrypt_package: out_len is null");
  // Must come before the length field is read, since a shorter package would be read past its end.
  if (package.size() < h + 1) malformed();
  const uint64_t n = read_big_endian(package.data(), h);
  const AadField aad = locate_aad(h, package);
  if (aad.size > package.size() - aad.offset) malformed();
  const size_t ciphertext_offset = aad.offset + aad.size;
  const size_t rest = package.size() - ciphertext_offset;
  // Ciphertext and tag must end exactly with the package: no trailing bytes.
  if (rest < kTagSize || static_cast<uint64_t>(rest - kTagSize) != n) malformed();
  const size_t ciphertext_len = rest - kTagSize;
  if (capacity != kUnknownCapacity && ciphertext_len > capacity) invalid_argument();
  init::init_libcrypto_once();

  // The package is at least H + 18 bytes here, so the 12 bytes from the start
  // of the IV field lie within it whatever the IV length byte says.
  size_t written = 0;
  // The length goes to a local first, so a throwing decryption leaves the caller's *out_len as it
  // was.
  lowlevel::decrypt(out, &written, package.subspan(ciphertext_offset, ciphertext_len),
                    package.subspan(h + 1, kIvSize), package.subspan(aad.offset, aad.size), key,
                    package.data() + ciphertext_offset + ciphertext_len);
  *out_len = written;
}

// wipe_on_failure runs `body`; should it throw, the whole of `out` is wiped
// before the exception goes on.
template <typename Body>
void wipe_on_failure(MutableByteSpan out, Body&& body) {
  try {
    body();
  } catch (...) {
    // Wipes by the size of the span rather than by what was written, so earlier contents go as
    // well, even when the package is refused before decryption.
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    throw;
  }
}

}  // namespace

size_t ciphertext_size_estimate_e2ee(size_t length_field_size, size_t plaintext_len) {
  return ciphertext_size_estimate_for_non_e2ee(length_field_size, plaintext_len, kGenerationSize);
}

size_t ciphertext_size_estimate_for_non_e2ee(size_t length_field_size, size_t plaintext_len,
                                             uint8_t aad_len) {
  // With H at most 4, the fixed part is at most 4 + 30 + 16 + 255 = 305, so adding the plaintext
  // length is the one sum that can overflow.
  check_length_field_size(length_field_size);
  return checked_add(plaintext_len,
                     length_field_size + kFixedOverhead + kEstimateSlack + size_t{aad_len});
}

size_t plaintext_size_estimate(size_t length_field_size, const uint8_t* package,
                               size_t package_len) {
  check_length_field_size(length_field_size);
  const ByteSpan bytes(package, package_len);
  const AadField aad = locate_aad(length_field_size, bytes);
  // Each comparison makes the next subtraction valid. The length field is not consulted here;
  // read_package later requires it to agree with this result.
  if (aad.size > bytes.size() - aad.offset || kTagSize > bytes.size() - aad.offset - aad.size) {
    malformed();
  }
  return bytes.size() - aad.offset - aad.size - kTagSize;
}

void encrypt_and_package_e2ee(size_t length_field_size, uint8_t* out, size_t* out_len,
                              const uint8_t* plaintext, size_t plaintext_len, const SecretKey& key,
                              const InitializationVector& iv, uint32_t generation) {
  write_e2ee_package(length_field_size, out, kUnknownCapacity, out_len,
                     ByteSpan(plaintext, plaintext_len), key, iv, generation);
}

void encrypt_and_package_e2ee(size_t length_field_size, MutableByteSpan out, size_t* out_len,
                              ByteSpan plaintext, const SecretKey& key,
                              const InitializationVector& iv, uint32_t generation) {
  write_e2ee_package(length_field_size, out.data(), out.size(), out_len, plaintext, key, iv,
                     generation);
}

void encrypt_and_package_e2ee(size_t length_field_size, std::vector<uint8_t>& out,
                              const std::vector<uint8_t>& plaintext, const SecretKey& key,
                              const InitializationVector& iv, uint32_t generation) {
  // Sized by the estimate, then cut to the real length: for H = 2 and 100 plaintext bytes, 152
  // shrinks to 136.
  out.resize(ciphertext_size_estimate_e2ee(length_field_size, plaintext.size()));
  size_t len = 0;
  write_e2ee_package(length_field_size, out.data(), out.size(), &len, plaintext, key, iv,
                     generation);
  out.resize(len);
}

void encrypt_and_package_with_aad(size_t length_field_size, uint8_t* out, size_t* out_len,
                                  const uint8_t* plaintext, size_t plaintext_len,
                                  const SecretKey& key, const InitializationVector& iv,
                                  ByteSpan aad) {
  write_package(length_field_size, out, kUnknownCapacity, out_len,
                ByteSpan(plaintext, plaintext_len), key, iv, aad);
}

void encrypt_and_package_with_aad(size_t length_field_size, MutableByteSpan out, size_t* out_len,
                                  ByteSpan plaintext, const SecretKey& key,
                                  const InitializationVector& iv, ByteSpan aad) {
  write_package(length_field_size, out.data(), out.size(), out_len, plaintext, key, iv, aad);
}

uint32_t get_generation(size_t length_field_size, const uint8_t* package, size_t package_len) {
  check_length_field_size(length_field_size);
  const ByteSpan bytes(package, package_len);
  const AadField aad = locate_aad_with_more(length_field_size, bytes);
  // Longer additional data is accepted, and its first 4 bytes are taken as the generation.
  if (aad.size < kGenerationSize) malformed();
  return static_cast<uint32_t>(read_big_endian(bytes.data() + aad.offset, kGenerationSize));
}

uint32_t get_generation(size_t length_field_size, const std::vector<uint8_t>& package) {
  return get_generation(length_field_size, package.data(), package.size());
}

std::vector<uint8_t> get_iv(size_t length_field_size, const uint8_t* package, size_t package_len) {
  check_length_field_size(length_field_size);
  const ByteSpan bytes(package, package_len);
  if (bytes.size() <= length_field_size) malformed();
  const size_t iv_len = bytes.data()[length_field_size];
  // An IV field that reaches exactly to the package's end is accepted, and a length byte of 0
  // gives an empty vector.
  if (iv_len > bytes.size() - length_field_size - 1) malformed();
  return bytes.subspan(length_field_size + 1, iv_len).to_vector();
}

ByteSpan get_aad_non_e2ee(size_t length_field_size, const uint8_t* package, size_t package_len,
                          AADHeader type) {
  check_length_field_size(length_field_size);
  const ByteSpan bytes(package, package_len);
  const AadField aad = locate_aad_with_more(length_field_size, bytes);
  const ByteSpan field = bytes.subspan(aad.offset, aad.size);
  size_t i = 0;
  // Walks the entries by the body length their type implies. For 00 02 and 32 more bytes, a search
  // for Body32 steps over the empty entry at 0, matches at 1 and returns the 32 bytes from 2.
  // Entries behind the match are not checked.
  while (i < field.size()) {
    const uint8_t entry_type = field.data()[i];
    size_t body;
    switch (entry_type) {
      case static_cast<uint8_t>(AADHeader::NoBody):
        body = 0;
        break;
      case static_cast<uint8_t>(AADHeader::Body64):
        body = 64;
        break;
      case static_cast<uint8_t>(AADHeader::Body32):
        body = 32;
        break;
      default:
        malformed();
    }
    // i is below the field size here, so the subtraction cannot underflow; a body that ends
    // exactly with the field is allowed.
    if (body > field.size() - i - 1) malformed();
    // A NoBody match is as empty as the result for no match, so the size does not tell them apart.
    // The view points into the caller's package and must not outlive it.
    if (entry_type == static_cast<uint8_t>(type)) return field.subspan(i + 1, body);
    i += 1 + body;
  }
  return ByteSpan();
}

void decrypt_package(size_t length_field_size, uint8_t* out, size_t* out_len,
                     const uint8_t* package, size_t package_len, const SecretKey& key) {
  // The size of the output is not known in this form, so wipe_on_failure has no range to work on.
  read_package(length_field_size, out, kUnknownCapacity, out_len, ByteSpan(package, package_len),
               key);
}

void decrypt_package(size_t length_field_size, MutableByteSpan out, size_t* out_len,
                     ByteSpan package, const SecretKey& key) {
  wipe_on_failure(
      out, [&] { read_package(length_field_size, out.data(), out.size(), out_len, package, key); });
}

void decrypt_package(size_t length_field_size, std::vector<uint8_t>& out,
                     const std::vector<uint8_t>& package, const SecretKey& key) {
  try {
    // Inside the try because a malformed package throws here already, while the vector still holds
    // its old contents; those are then wiped and cleared too.
    out.resize(plaintext_size_estimate(length_field_size, package.data(), package.size()));
    size_t len = 0;
    read_package(length_field_size, out.data(), out.size(), &len, package, key);
    out.resize(len);
  } catch (...) {
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    throw;
  }
}

}  // namespace aesgcm
}  // namespace symmetric
}  // namespace encryption
}  // namespace tarnik
}  // namespace halcyx
