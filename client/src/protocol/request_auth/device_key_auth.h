#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "protocol/halcyxd/v1/types.pb.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace request_auth {

// The request header that carries the token to the key server, and the
// prefix of the header names an authentication covers.
inline constexpr char kAuthHeaderName[] = "x-halcyx-auth";
inline constexpr char kCoveredHeaderPrefix[] = "x-halcyx";

// When the argument's hash enters the description.
enum class ArgumentHash {
  // The key-server client: only when the argument serialises to some bytes.
  kWhenNotEmpty,
  // The general maker: whenever an argument is given, also when it
  // serialises to nothing (the hash of zero bytes).
  kWhenGiven,
};

// Request is what a device-key authentication describes.
struct Request {
  // "GET" or "POST" for key-server requests, "CONNECT" for a proxy tunnel.
  std::string method;
  // The path and query exactly as sent, without scheme and host; for a
  // proxy tunnel the target's host, ":" and port.
  std::string path;
  // The request's headers before the token is added.
  std::vector<std::pair<std::string, std::string>> headers;
  // The request's argument message; null when the request has none.
  const google::protobuf::MessageLite* argument = nullptr;
};

// CoveredHeaders returns the headers an authentication covers: each header
// whose name, ASCII lower-cased, begins with "x-halcyx" and is not exactly
// "x-halcyx-auth", under that lower-cased name with its value unchanged,
// sorted by name in descending byte order (a name that continues another
// comes first). Names arrive lower-cased from the request's header set; they
// are lower-cased here as well so that no spelling of a covered name slips
// past the signature.
std::vector<halcyxd::v1::HTTPHeader> CoveredHeaders(
    const std::vector<std::pair<std::string, std::string>>& headers);

// DescribeRequest returns the record the device key signs for `request`:
// method, path, the covered headers, the argument's SHA-256 as `rule` says,
// `utc_nanos` (the clock's UTC now) and `user_id`. The record is never sent.
// Throws ClientException 1 "SerializeToString failed" when the argument does
// not serialise.
halcyxd::v1::DeviceKeyAuthDIZU DescribeRequest(const Request& request, ArgumentHash rule,
                                               int64_t utc_nanos, const std::string& user_id);

// MakeToken signs the canonical hash of `record` with `device_key` under
// "Halcyx-2-SharedClient-Sig-DeviceKeyAuthBundle" and returns the token: the
// serialised DeviceKeyAuthBundle (public key, the record's time, signature,
// the record's user id) in URL-safe base64 without "=". The token grants the
// key server's trust in this device for the request: callers keep it out of
// log lines. Throws CryptoException as tarnik::signing::sign_hash does.
std::string MakeToken(const halcyxd::v1::DeviceKeyAuthDIZU& record,
                      const tarnik::signing::KeyPair& device_key);

// MakeDeviceKeyAuthToken is DescribeRequest and MakeToken in one, with no
// token (nullopt) when the user has no device key: then nothing is signed.
std::optional<std::string> MakeDeviceKeyAuthToken(const Request& request, ArgumentHash rule,
                                                  int64_t utc_nanos, const std::string& user_id,
                                                  const tarnik::signing::KeyPair* device_key);

// OpenDeviceKeyAuthToken is the check a receiver of `token` makes: it reads
// the bundle, rebuilds the description of `request` with the bundle's time
// and user id, and verifies the signature with the bundle's key. Returns the
// bundle; whether its key belongs to its user, and whether its time is recent
// enough, is the receiver's business. Throws Base64DecodeException when the
// token is not unpadded URL-safe base64, ProtobufParseException when it is not
// a bundle, CryptoException 31 when the key is not 34 bytes, 8 when the
// signature is not exactly 64 bytes or does not verify, 23 or 24 when the key
// is not a tagged Ed25519 public key.
halcyxd::v1::DeviceKeyAuthBundle OpenDeviceKeyAuthToken(const std::string& token,
                                                        const Request& request, ArgumentHash rule);

}  // namespace request_auth
}  // namespace halcyx
