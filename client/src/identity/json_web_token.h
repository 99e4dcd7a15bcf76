// A JSON Web Token in the compact form of JSON Web Signature: three
// base64url parts, header, payload and signature, joined by ".". Loading
// checks the form only; nothing here trusts the token until
// JSONWebKey::VerifyWithKeySet has checked it.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "identity/json_web_key.h"

namespace halcyx {

namespace json {

// asVector returns the elements of a JSON array as texts, in order: strings
// as they are, numbers and booleans in their JSON text, null as "". Throws
// JSONGetValueException (code 2) "json::asVector: can't convert non-array
// JSON" for a value that is not an array, and "json::asVector: can't convert
// <type> element" for an element that is an array or object.
std::vector<std::string> asVector(const Json::Value& value);

}  // namespace json

// JSONWebToken is a parsed token. It owns its members; copies are
// independent.
class JSONWebToken {
 public:
  // A token longer than this is refused before it is split: providers'
  // tokens are a few kilobytes.
  static constexpr size_t kMaxTokenBytes = 64 * 1024;

  // A default-made token has empty texts, algorithm 0 and a null payload;
  // it verifies with no key.
  JSONWebToken() = default;

  // LoadJWT parses the compact form `text` (not trimmed). Throws
  // JWTLoadingError (code 2, reason 59) when the text is longer than
  // kMaxTokenBytes ("invalid token format: token too long"), has not exactly
  // three parts ("invalid token format: does not consist of 3 parts"), a
  // decoded header or payload is not well-formed UTF-8 ("invalid token
  // format: non-utf8 decoded") or nests deeper than jose::kMaxJSONDepth
  // ("invalid token format: nested too deeply"), "alg" is not one of the nine
  // names ("Unknown JWT algorithm: " + the name), or "crit" breaks its rules
  // ("crit cannot be present but empty", "Unsupported header name in crit: ",
  // "Header name in crit but not in token: ", "Duplicate header name in
  // crit: ", each + the name); a "crit" that is not an array of texts fails
  // in json::asVector. Bad base64url, a header or payload that is no JSON
  // object, and "alg", "typ" or "kid" of a type other than string fail with
  // the decoder's and the JSON helpers' errors. Names quoted in messages are
  // cut to 256 bytes.
  static JSONWebToken LoadJWT(const std::string& text);

  // The header's "typ" and "kid", empty when absent.
  const std::string& Type() const { return typ_; }
  JSONWebKey::KeyAlgorithm Algorithm() const { return alg_; }
  const std::string& KeyID() const { return kid_; }
  // Signature is the decoded third part.
  const std::string& Signature() const { return signature_; }
  // SigningInput is the first part, "." and the second part, as they stand
  // in the token text.
  const std::string& SigningInput() const { return signing_input_; }
  // Payload is the decoded second part, a JSON object. It is not trusted
  // before verification.
  const Json::Value& Payload() const { return payload_; }
  // TakePayload moves the payload out, leaving null in its place.
  Json::Value TakePayload() { return std::move(payload_); }

 private:
  void parseJWT(const std::string& text);
  void parseJOSE(const Json::Value& header);

  std::string typ_;
  JSONWebKey::KeyAlgorithm alg_ = JSONWebKey::KeyAlgorithm::kNone;
  std::string kid_;
  std::string signature_;
  std::string signing_input_;
  Json::Value payload_;
};

}  // namespace halcyx
