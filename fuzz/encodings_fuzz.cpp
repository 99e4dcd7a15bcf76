// The text and byte encodings that read what other clients, the key server
// and the host send: the strict base64 decoders (both alphabets), hex, the
// format-version byte, the 32-byte hash field, UTF-8 validation and the
// normalised form of user-entered texts. Every decoder sees the whole input.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "foundation/ascii.h"
#include "foundation/base64.h"
#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/proto_bytes.h"
#include "foundation/utf8.h"
#include "foundation/version_byte.h"
#include "fuzz_support.h"

namespace {

// Feeds the whole input to each codec and judges the outcome by encoding it again, by a sibling
// function that must agree, or by a rule restated here. The entry point holds the input as text
// and as bytes and runs the checks in turn; they share no state, so their order is free. Decoding
// arbitrary text shows what is wrongly accepted, and decoding freshly encoded bytes shows what is
// wrongly refused. Trailing '=' is stripped where padded and bare texts must compare equal.
std::string StripPadding(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// A strict decode that succeeds read an exact encoding: encoding its result
// again gives the text back (padding aside, which a padded text may carry).
void CheckBase64(const std::string& text) {
  for (const bool padding_allowed : {false, true}) {
    std::string bytes;
    bool ok = true;
    try {
      bytes = halcyx::base64::decode_url_strict(text, padding_allowed);
    } catch (const halcyx::Base64DecodeException&) {
      ok = false;
    }
    // A refusal proves nothing here; CheckBase64RoundTrip covers texts that must be accepted.
    if (!ok) continue;
    // Four characters carry three bytes, so six characters hold at most four.
    FUZZ_CHECK(bytes.size() <= text.size() * 3 / 4, "url: more bytes than the text holds");
    // Leftover bits must be zero: "YQ" is 'a', while "YR" differs only in bits that a lax decoder
    // drops, and would come back as "YQ".
    FUZZ_CHECK(halcyx::base64::encode_url(bytes) == StripPadding(text),
               "url: strict decode accepted a text that is no exact encoding");
    // The comparison above ignores '=', so the mode without padding needs its own test.
    if (!padding_allowed) FUZZ_CHECK(text.find('=') == std::string::npos, "url: padding accepted");
    FUZZ_CHECK(halcyx::base64::decode_url(text) == bytes, "url: lenient decode disagrees");
  }
  std::string bytes;
  try {
    bytes = halcyx::base64::decode_standard_strict(text);
  } catch (const halcyx::Base64DecodeException&) {
    return;
  }
  const std::string again = halcyx::base64::encode_standard(bytes);
  // Padding may be complete or absent, but not partial: "YQ==" and "YQ" pass, "YQ=" matches
  // neither side.
  FUZZ_CHECK(again == text || StripPadding(again) == text,
             "standard: strict decode accepted a text that is no exact encoding");
}

void CheckBase64RoundTrip(const std::string& bytes) {
  FUZZ_CHECK(
      halcyx::base64::decode_standard_strict(halcyx::base64::encode_standard(bytes)) == bytes,
      "standard: round trip");
  const std::string url = halcyx::base64::encode_url(bytes);
  // Passing false also proves that the encoder writes no padding.
  FUZZ_CHECK(halcyx::base64::decode_url_strict(url, false) == bytes, "url: round trip");
  FUZZ_CHECK(halcyx::base64::decode_url(url) == bytes, "url: lenient round trip");
}

void CheckHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  try {
    bytes = halcyx::hexDecode(text);
  } catch (const std::runtime_error& e) {
    // The documented failure is a plain runtime error, nothing derived.
    FUZZ_CHECK(typeid(e) == typeid(std::runtime_error), "hexDecode: unexpected exception type");
    // Only an odd length or a foreign character justifies a refusal, so the empty text has to
    // decode.
    const bool all_digits = std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    FUZZ_CHECK(text.size() % 2 != 0 || !all_digits, "hexDecode refused hex digits");
    return;
  }
  // The encoder writes lower case, so "0aFF" must return as "0aff". A dropped odd digit would show
  // up here as a shorter text.
  FUZZ_CHECK(halcyx::hexEncode(bytes) == halcyx::ascii::to_lower(text), "hex: decode/encode");
  FUZZ_CHECK(halcyx::hexDecodeToString(text) == std::string(bytes.begin(), bytes.end()),
             "hexDecodeToString differs from hexDecode");
}

void CheckVersionByte(const std::vector<uint8_t>& blob) {
  std::vector<uint8_t> stripped;
  bool ok = true;
  try {
    stripped = halcyx::checkAndStripVersion(blob);
  } catch (const halcyx::ProtoMessageVersionException& e) {
    ok = false;
    // An empty blob has no version byte and must be reported as version 0.
    FUZZ_CHECK(e.version() == (blob.empty() ? 0u : blob[0]), "version: wrong version reported");
  }
  FUZZ_CHECK(ok == (!blob.empty() && blob[0] == halcyx::kLatestVersion), "version: wrong verdict");
  if (ok) {
    FUZZ_CHECK(std::equal(stripped.begin(), stripped.end(), blob.begin() + 1) &&
                   stripped.size() + 1 == blob.size(),
               "version: strip changed the payload");
    FUZZ_CHECK(halcyx::prependLatestVersion(stripped) == blob, "version: prepend undoes strip");
  }

  // The in-place variant gets a copy, so that a failed strip can be compared with the untouched
  // blob.
  std::vector<uint8_t> in_place = blob;
  try {
    FUZZ_CHECK(halcyx::getAndStripVersion(&in_place) == halcyx::kLatestVersion,
               "version: returned version");
    // Requiring ok here, and its opposite in the handler, forces both variants to the same
    // verdict.
    FUZZ_CHECK(ok && in_place == stripped, "version: in-place strip differs");
  } catch (const halcyx::ProtoMessageVersionException&) {
    FUZZ_CHECK(!ok && in_place == blob, "version: failed strip changed the blob");
  }

  try {
    const std::vector<uint8_t> allow_empty = halcyx::checkAndStripVersionAllowEmpty(blob);
    // Only the empty blob is treated differently: it yields an empty payload instead of an
    // exception.
    FUZZ_CHECK(blob.empty() ? allow_empty.empty() : ok && allow_empty == stripped,
               "version: allow-empty differs");
  } catch (const halcyx::ProtoMessageVersionException&) {
    FUZZ_CHECK(!blob.empty() && !ok, "version: allow-empty refused an empty blob");
  }
}

void CheckHashField(const std::string& bytes) {
  try {
    const auto hash = halcyx::protoBytesToHash(bytes);
    // The length comes first so that the comparison cannot run past a short input. The cast
    // matters where char is signed: 0xFF would otherwise compare as -1 against 255.
    FUZZ_CHECK(bytes.size() == 32 &&
                   std::equal(hash.begin(), hash.end(), bytes.begin(),
                              [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }),
               "protoBytesToHash: wrong bytes");
    FUZZ_CHECK(halcyx::hashToProtoBytes(hash) == bytes, "hashToProtoBytes round trip");
  } catch (const halcyx::InternalError& e) {
    FUZZ_CHECK(bytes.size() != 32 && e.code() == 1, "protoBytesToHash: refused 32 bytes");
  }
}

// A separate reading of well-formed printable UTF-8, code point by code
// point, to compare the validator with.
bool ReferenceUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    size_t len;
    uint32_t cp;
    // The lead byte gives the length and the top bits. For C3 A9 that is two bytes and 3, and the
    // loop below makes it 0xE9.
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      // A continuation byte in lead position, or 0xF8 and above, ends up here.
      return false;
    }
    // Must precede the loop, which reads len - 1 bytes further on. Subtracting cannot wrap, since
    // i is below the size.
    if (text.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const uint8_t c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Indexed by length, kMin rejects overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80
    // gives 0xD800, a surrogate, and F4 90 80 80 gives 0x110000, past the last code point.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Tab, line feed and carriage return are the only controls below 0x20 let through, so an
    // embedded NUL fails.
    if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return false;
    if (cp == 0x7F) return false;
    i += len;
  }
  return true;
}

void CheckNormalString(const std::string& text) {
  const std::string normal = halcyx::NormalString(text).ToString();
  FUZZ_CHECK(halcyx::NormalString(normal).ToString() == normal, "NormalString is not idempotent");
  FUZZ_CHECK(normal.size() <= text.size(), "NormalString grew");
  // Raising and lowering again changes a text only if it held a capital: "aB" comes back as "ab".
  FUZZ_CHECK(halcyx::ascii::to_lower(halcyx::ascii::to_upper(normal)) == normal,
             "NormalString left capitals");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built with an explicit size, so NUL bytes inside the input are kept.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<uint8_t> bytes(data, data + size);
  CheckBase64(text);
  CheckBase64RoundTrip(text);
  CheckHex(text);
  FUZZ_CHECK(halcyx::hexDecode(halcyx::hexEncode(bytes)) == bytes, "hex: round trip");
  CheckVersionByte(bytes);
  CheckHashField(text);
  // Equality tests both directions: neither wrongly accepted nor wrongly refused text gets by.
  FUZZ_CHECK(halcyx::is_utf8(text) == ReferenceUtf8(text), "is_utf8 disagrees with the reference");
  CheckNormalString(text);
  return 0;
}
