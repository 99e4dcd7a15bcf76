// Base64 in the two RFC 4648 alphabets: standard ("+/", padded) for the
// key-server payloads, URL-safe ("-_", unpadded) for the web-service
// transport, JSON Web Keys and Tokens and log trace identifiers.
#pragma once

#include <string>

namespace halcyx {
namespace base64 {

// encode_standard gives the standard-alphabet text of `bytes`, padded with
// "=" to a multiple of four characters.
std::string encode_standard(const std::string& bytes);

// encode_url gives the URL-safe-alphabet text of `bytes`, without padding.
std::string encode_url(const std::string& bytes);

// decode_url decodes up to the first character outside the URL-safe
// alphabet and ignores the rest, including any spare bits. Never fails.
std::string decode_url(const std::string& text);

// decode_url_strict decodes URL-safe text and refuses anything that is not
// exactly an encoding: a character outside the alphabet that is not valid
// padding, padding when `padding_allowed` is false, nonzero spare bits, or a
// lone final character. Throws Base64DecodeException naming the rule; no
// partial result is returned.
std::string decode_url_strict(const std::string& text, bool padding_allowed);

// decode_standard_strict is decode_url_strict over the standard alphabet,
// padding allowed.
std::string decode_standard_strict(const std::string& text);

}  // namespace base64
}  // namespace halcyx
