#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/halcyxd/v1/halcyxd.pb.h"
#include "protocol/server_keys/cert_chain.h"
#include "protocol/server_keys/server_key.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace server_keys_api {

// The key server's endpoint for its signing keys, fetched with GET.
inline constexpr char kServerKeysEndpoint[] = "serverKeys";

// MakeServerKeysRequest returns the request the library sends: field 2 true
// and nothing else, so it serialises to 10 01.
halcyxd::v1::ServerKeysRequest MakeServerKeysRequest();

// ParseServerKeysResponse reads a reply body. Bytes that do not parse throw
// ProtobufParseException 6001 "parsing message error:
// halcyxd.v1.ServerKeysResponse"; a reply without any key throws
// ProtobufMissingFieldException 6002 "keys is empty", whatever chains it
// holds.
halcyxd::v1::ServerKeysResponse ParseServerKeysResponse(const std::string& body);

// KeyFailure is told of every offered key that is left out, with the error
// that refused it, so that the caller can log it. It must not throw.
using KeyFailure =
    std::function<void(const halcyxd::v1::ServerKey& key, const std::exception& error)>;

// VerifyOfferedKeys checks the signing keys of one reply against the
// certificate keys extracted from the same reply. Each key of `keys` is
// verified in order as server_keys::VerifyServerKey says; a key that fails
// (any std::exception) is only left out and `on_failure`, when set, is told.
// `server_key`, when not null, is verified the same way and put first. The
// result may be empty: whether that is an error is the caller's choice.
std::vector<server_keys::VerifiedServerKey> VerifyOfferedKeys(
    const google::protobuf::RepeatedPtrField<halcyxd::v1::ServerKey>& keys,
    const halcyxd::v1::ServerKey* server_key, const server_keys::CertificateKeys& certificate_keys,
    const KeyFailure& on_failure = KeyFailure());

// VerifyReplyKeys is ExtractCertificateKeys over a reply's certificate-chain
// map (`ChainMap` iterates as pairs of fingerprint and chain) followed by
// VerifyOfferedKeys. A chain without certificate or staple fails the whole
// reply as server_keys::ReadCertificateChain says, before any key is looked
// at; a chain that does not verify only loses its own keys.
template <typename ChainMap>
std::vector<server_keys::VerifiedServerKey> VerifyReplyKeys(
    const google::protobuf::RepeatedPtrField<halcyxd::v1::ServerKey>& keys,
    const halcyxd::v1::ServerKey* server_key, const ChainMap& chains,
    const server_keys::ChainTrust& trust, const KeyFailure& on_key_failure = KeyFailure(),
    const server_keys::ChainFailure& on_chain_failure = server_keys::ChainFailure()) {
  return VerifyOfferedKeys(keys, server_key,
                           server_keys::ExtractCertificateKeys(chains, trust, on_chain_failure),
                           on_key_failure);
}

// HashForKey gives the hash the key server signed when `server_key` signed.
using HashForKey = std::function<tarnik::Hash32(const tarnik::signing::PublicKey& server_key)>;

// VerifyServerSignature returns the first of `candidates` that covers
// `time_point` and under which `signature` verifies over hash_for(its key)
// with `label`. The signature comes from the key server and must be exactly
// 64 bytes; any other length throws CryptoException 8 before any key is
// tried, since cutting or padding it would only let a malformed reply pass
// for a well-formed one. A candidate whose hash or check throws is passed
// over; when none verifies (also when there is none) CryptoException 8.
const server_keys::VerifiedServerKey& VerifyServerSignature(
    const std::vector<server_keys::VerifiedServerKey>& candidates, std::string_view label,
    const HashForKey& hash_for, const std::string& signature, int64_t time_point);

}  // namespace server_keys_api
}  // namespace halcyx
