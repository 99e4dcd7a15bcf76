// Media packages as other participants send them: every reader of the
// package layout, and decryption in its three output forms, under one fixed
// key so that packages made with it (the seeds) and their mutations reach the
// cipher and its tag check.
//
// Input: one byte choosing the length-field width H (mostly 1, 2 or 4, now
// and then an invalid width), then the package.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/media_package.h"

namespace {

using halcyx::tarnik::ByteSpan;
using halcyx::tarnik::CryptoException;
using halcyx::tarnik::MutableByteSpan;
using halcyx::tarnik::TarnikError;
using halcyx::tarnik::encryption::symmetric::SecretKey;
namespace aesgcm = halcyx::tarnik::encryption::symmetric::aesgcm;

constexpr int kMalformed = static_cast<int>(TarnikError::PACKAGE_MALFORMED);
constexpr int kBadWidth = static_cast<int>(TarnikError::PACKAGE_BAD_LENGTH_WIDTH);
constexpr int kBadArgument = static_cast<int>(TarnikError::INVALID_ARGUMENT);
constexpr int kDecryptionFailed = static_cast<int>(TarnikError::DECRYPTION_FAILED);
constexpr uint8_t kUntouched = 0xA5;

// The key of the seeds: bytes 00 to 1f.
const SecretKey& FixedKey() {
  static const SecretKey key = [] {
    std::array<uint8_t, 32> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    return SecretKey(bytes);
  }();
  return key;
}

// Outcome of one reader call: 0 on success, else the CryptoException code.
// Any other exception escapes and ends the run as a crash.
template <typename F>
int CodeOf(F&& f) {
  try {
    f();
  } catch (const CryptoException& e) {
    return e.code();
  }
  return 0;
}

// Every reader refuses a bad width with 41 and a bad package with 40, and
// only with those (43 and 6 belong to the decryption, which checks them
// itself).
void CheckReaderCode(int code, bool width_ok, const char* what) {
  if (!width_ok) {
    FUZZ_CHECK(code == kBadWidth, what);
  } else {
    FUZZ_CHECK(code == 0 || code == kMalformed, what);
  }
}

bool AllIn(const uint8_t* p, size_t n, uint8_t a, uint8_t b) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != a && p[i] != b) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const size_t kWidths[8] = {1, 2, 4, 1, 2, 4, 0, 3};
  const size_t h = kWidths[data[0] & 7];
  const bool width_ok = h == 1 || h == 2 || h == 4;
  const std::vector<uint8_t> package(data + 1, data + size);
  const SecretKey& key = FixedKey();

  // --- Readers that run before decryption.
  size_t estimate = 0;
  const int estimate_code = CodeOf(
      [&] { estimate = aesgcm::plaintext_size_estimate(h, package.data(), package.size()); });
  CheckReaderCode(estimate_code, width_ok, "plaintext_size_estimate: unexpected code");
  if (estimate_code == 0) FUZZ_CHECK(estimate + h + 16 <= package.size(), "estimate too large");

  std::vector<uint8_t> iv;
  const int iv_code = CodeOf([&] { iv = aesgcm::get_iv(h, package.data(), package.size()); });
  CheckReaderCode(iv_code, width_ok, "get_iv: unexpected code");
  if (iv_code == 0) {
    FUZZ_CHECK(iv.size() == package[h], "get_iv: length differs from its length byte");
    FUZZ_CHECK(std::equal(iv.begin(), iv.end(), package.begin() + static_cast<long>(h) + 1),
               "get_iv: bytes differ from the IV field");
  }

  uint32_t generation = 0;
  const int generation_code =
      CodeOf([&] { generation = aesgcm::get_generation(h, package.data(), package.size()); });
  CheckReaderCode(generation_code, width_ok, "get_generation: unexpected code");

  for (const auto type :
       {aesgcm::AADHeader::NoBody, aesgcm::AADHeader::Body64, aesgcm::AADHeader::Body32}) {
    ByteSpan body;
    const int code =
        CodeOf([&] { body = aesgcm::get_aad_non_e2ee(h, package.data(), package.size(), type); });
    CheckReaderCode(code, width_ok, "get_aad_non_e2ee: unexpected code");
    if (code != 0 || body.empty()) continue;
    FUZZ_CHECK(body.data() > package.data() &&
                   body.data() + body.size() <= package.data() + package.size(),
               "get_aad_non_e2ee: view outside the package");
    const size_t expected = type == aesgcm::AADHeader::Body64 ? 64 : 32;
    FUZZ_CHECK(type != aesgcm::AADHeader::NoBody && body.size() == expected,
               "get_aad_non_e2ee: body length differs from its type");
    FUZZ_CHECK(body.data()[-1] == static_cast<uint8_t>(type),
               "get_aad_non_e2ee: body does not follow its type byte");
  }

  // --- Decryption, pointer form, into exactly the estimated room (none when
  // the estimate failed): the sanitizer catches any write past it.
  const size_t room = estimate_code == 0 ? estimate : 0;
  std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
  std::memset(out.get(), kUntouched, room);
  size_t out_len = 0x5A5A;
  const int pointer_code = CodeOf([&] {
    aesgcm::decrypt_package(h, out.get(), &out_len, package.data(), package.size(), key);
  });
  if (!width_ok) {
    FUZZ_CHECK(pointer_code == kBadWidth, "decrypt_package: bad width not refused");
    return 0;
  }
  FUZZ_CHECK(pointer_code == 0 || pointer_code == kMalformed || pointer_code == kDecryptionFailed,
             "decrypt_package: unexpected code");
  if (pointer_code != 0) {
    FUZZ_CHECK(out_len == 0x5A5A, "decrypt_package: failure reported a length");
    FUZZ_CHECK(AllIn(out.get(), room, kUntouched, 0),
               "decrypt_package: unauthenticated plaintext left behind");
  } else {
    FUZZ_CHECK(estimate_code == 0 && out_len == estimate,
               "decrypt_package: length differs from the estimate");
  }

  // --- Span form: the estimated room gives the pointer form's outcome, one
  // byte less is refused before anything is written.
  {
    std::vector<uint8_t> span_out(room, kUntouched);
    size_t span_len = 0x5A5A;
    const int code = CodeOf([&] {
      aesgcm::decrypt_package(h, MutableByteSpan(span_out), &span_len, ByteSpan(package), key);
    });
    FUZZ_CHECK(code == pointer_code, "span form differs from the pointer form");
    if (code == 0) {
      FUZZ_CHECK(span_len == out_len && std::equal(span_out.begin(), span_out.end(), out.get()),
                 "span form plaintext differs");
    } else {
      FUZZ_CHECK(span_len == 0x5A5A, "span form failure reported a length");
      FUZZ_CHECK(std::all_of(span_out.begin(), span_out.end(), [](uint8_t b) { return b == 0; }),
                 "span form output not wiped");
    }
    if (pointer_code == 0 && room > 0) {
      std::vector<uint8_t> short_out(room - 1, kUntouched);
      size_t short_len = 0;
      const int short_code = CodeOf([&] {
        aesgcm::decrypt_package(h, MutableByteSpan(short_out), &short_len, ByteSpan(package), key);
      });
      FUZZ_CHECK(short_code == kBadArgument, "span form accepted too little room");
    }
  }

  // --- Vector form.
  {
    std::vector<uint8_t> vec_out = {1, 2, 3};
    const int code = CodeOf([&] { aesgcm::decrypt_package(h, vec_out, package, key); });
    FUZZ_CHECK(code == pointer_code, "vector form differs from the pointer form");
    if (code == 0) {
      FUZZ_CHECK(vec_out.size() == out_len && std::equal(vec_out.begin(), vec_out.end(), out.get()),
                 "vector form plaintext differs");
    } else {
      FUZZ_CHECK(vec_out.empty(), "vector form failure left output behind");
    }
  }
  if (pointer_code != 0) return 0;

  // --- An opened package is what the writers make of its plaintext, IV and
  // additional data, byte for byte.
  FUZZ_CHECK(iv_code == 0, "opened package has no readable IV");
  const size_t aad_len = package[h + 1 + package[h]];
  const uint8_t* aad = package.data() + h + 2 + package[h];
  FUZZ_CHECK((generation_code == 0) == (aad_len >= 4), "get_generation disagrees with A");
  if (package[h] != 12) return 0;
  aesgcm::InitializationVector nonce{};
  std::copy(iv.begin(), iv.end(), nonce.begin());
  const ByteSpan plaintext(out.get(), out_len);
  std::vector<uint8_t> again(
      aesgcm::ciphertext_size_estimate_for_non_e2ee(h, out_len, static_cast<uint8_t>(aad_len)));
  size_t again_len = 0;
  aesgcm::encrypt_and_package_with_aad(h, MutableByteSpan(again), &again_len, plaintext, key, nonce,
                                       ByteSpan(aad, aad_len));
  again.resize(again_len);
  FUZZ_CHECK(again == package, "re-packaging an opened package gives other bytes");
  if (aad_len == 4) {
    std::vector<uint8_t> e2ee;
    aesgcm::encrypt_and_package_e2ee(h, e2ee, std::vector<uint8_t>(out.get(), out.get() + out_len),
                                     key, nonce, generation);
    FUZZ_CHECK(e2ee == package, "re-packaging in the end-to-end form gives other bytes");
  }
  return 0;
}
