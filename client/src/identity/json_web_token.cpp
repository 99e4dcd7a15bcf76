#include "identity/json_web_token.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "foundation/base64.h"
#include "foundation/errors.h"
#include "foundation/json.h"
#include "identity/jose_text.h"

namespace halcyx {

namespace json {

std::vector<std::string> asVector(const Json::Value& value) {
  if (!value.isArray()) {
    throw JSONGetValueException("json::asVector: can't convert non-array JSON");
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json::Value& element : value) {
    // jsoncpp would throw its own logic error for these; the callers expect
    // the library's errors only.
    if (element.isArray() || element.isObject()) {
      throw JSONGetValueException("json::asVector: can't convert " +
                                  valueTypeToString(element.type()) + " element");
    }
    out.push_back(element.asString());
  }
  return out;
}

}  // namespace json

namespace {

[[noreturn]] void ThrowLoading(const std::string& message) { throw JWTLoadingError(message); }

// DecodeJSONPart decodes one of the first two parts and parses it as a JSON
// object, after the checks that bound what the parser is given.
Json::Value DecodeJSONPart(const std::string& part) {
  const std::string text = base64::decode_url_strict(part, true);
  if (!jose::IsWellFormedUTF8(text)) ThrowLoading("invalid token format: non-utf8 decoded");
  if (!jose::NestingWithin(text, jose::kMaxJSONDepth)) {
    ThrowLoading("invalid token format: nested too deeply");
  }
  if (std::optional<Json::Value> plain = jose::ReadPlainJSONObject(text)) return std::move(*plain);
  return json::parseStringAsObject(text);
}

// A provider signs its tokens under one header per key, and a meeting
// verifies many tokens of few providers: each thread keeps what the last
// header it read gave, and reads the same header text again only once. Only
// a header that loaded is kept, so a failure is always met afresh; headers
// longer than this are not kept.
constexpr size_t kMaxKeptHeader = 1024;

struct KeptHeader {
  std::string part;  // the header part as it stood in the token
  std::string typ;
  JSONWebKey::KeyAlgorithm alg = JSONWebKey::KeyAlgorithm::kNone;
  std::string kid;
};

KeptHeader& LastHeader() {
  thread_local KeptHeader kept;
  return kept;
}

}  // namespace

JSONWebToken JSONWebToken::LoadJWT(const std::string& text) {
  JSONWebToken token;
  token.parseJWT(text);
  return token;
}

void JSONWebToken::parseJWT(const std::string& text) {
  if (text.size() > kMaxTokenBytes) ThrowLoading("invalid token format: token too long");
  const size_t first = text.find('.');
  const size_t second = first == std::string::npos ? first : text.find('.', first + 1);
  if (second == std::string::npos || text.find('.', second + 1) != std::string::npos) {
    ThrowLoading("invalid token format: does not consist of 3 parts");
  }
  const std::string header_part = text.substr(0, first);
  const std::string payload_part = text.substr(first + 1, second - first - 1);

  KeptHeader& kept = LastHeader();
  if (kept.alg != JSONWebKey::KeyAlgorithm::kNone && kept.part == header_part) {
    typ_ = kept.typ;
    alg_ = kept.alg;
    kid_ = kept.kid;
  } else {
    parseJOSE(DecodeJSONPart(header_part));
    if (header_part.size() <= kMaxKeptHeader) kept = KeptHeader{header_part, typ_, alg_, kid_};
  }
  payload_ = DecodeJSONPart(payload_part);
  signing_input_ = text.substr(0, second);
  signature_ = base64::decode_url_strict(text.substr(second + 1), true);
}

void JSONWebToken::parseJOSE(const Json::Value& header) {
  const std::string alg = json::getStringFromObject(header, "alg", json::AllowEmpty);
  const std::optional<JSONWebKey::KeyAlgorithm> known = JSONWebKey::GetAlgFromString(alg);
  if (!known) ThrowLoading("Unknown JWT algorithm: " + jose::ForMessage(alg));
  alg_ = *known;
  if (header.isMember("typ")) typ_ = json::getStringFromObject(header, "typ", json::AllowEmpty);
  if (header.isMember("kid")) kid_ = json::getStringFromObject(header, "kid", json::AllowEmpty);

  if (!header.isMember("crit")) return;
  const std::vector<std::string> names = json::asVector(header["crit"]);
  if (names.empty()) ThrowLoading("crit cannot be present but empty");
  std::vector<std::string> seen;
  for (const std::string& name : names) {
    if (name != "alg" && name != "typ" && name != "kid") {
      ThrowLoading("Unsupported header name in crit: " + jose::ForMessage(name));
    }
    if (!header.isMember(name)) ThrowLoading("Header name in crit but not in token: " + name);
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      ThrowLoading("Duplicate header name in crit: " + name);
    }
    seen.push_back(name);
  }
}

}  // namespace halcyx
