#include "protocol/request_auth/device_key_auth.h"

#include <algorithm>

#include "foundation/ascii.h"
#include "foundation/base64.h"
#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "protocol/dizu/dizu.h"
#include "protocol/pkps/signature_field.h"
#include "protocol/proto_field.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/sha256.h"

namespace halcyx {
namespace request_auth {

namespace {

using proto_field::AsString;

void SetArgumentHash(const Request& request, ArgumentHash rule,
                     halcyxd::v1::DeviceKeyAuthDIZU* record) {
  if (request.argument == nullptr) return;
  const std::string bytes = protoSerializeToString(*request.argument);
  if (bytes.empty() && rule == ArgumentHash::kWhenNotEmpty) return;
  record->mutable_arg_hash()->set_value(AsString(tarnik::sha256::sha256(bytes)));
}

}  // namespace

std::vector<halcyxd::v1::HTTPHeader> CoveredHeaders(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<halcyxd::v1::HTTPHeader> out;
  for (const auto& header : headers) {
    std::string name = ascii::to_lower(header.first);
    if (!HasPrefixString(name, kCoveredHeaderPrefix) || name == kAuthHeaderName) continue;
    halcyxd::v1::HTTPHeader covered;
    covered.set_name(std::move(name));
    covered.set_value(header.second);
    out.push_back(std::move(covered));
  }
  // std::string compares bytes as unsigned values, as the order requires.
  std::stable_sort(out.begin(), out.end(),
                   [](const halcyxd::v1::HTTPHeader& a, const halcyxd::v1::HTTPHeader& b) {
                     return a.name() > b.name();
                   });
  return out;
}

halcyxd::v1::DeviceKeyAuthDIZU DescribeRequest(const Request& request, ArgumentHash rule,
                                               int64_t utc_nanos, const std::string& user_id) {
  halcyxd::v1::DeviceKeyAuthDIZU record;
  record.set_method(request.method);
  record.set_path(request.path);
  for (auto& header : CoveredHeaders(request.headers)) *record.add_headers() = std::move(header);
  SetArgumentHash(request, rule, &record);
  record.mutable_time()->set_unix_nanos(utc_nanos);
  record.mutable_user_id()->set_value(user_id);
  return record;
}

std::string MakeToken(const halcyxd::v1::DeviceKeyAuthDIZU& record,
                      const tarnik::signing::KeyPair& device_key) {
  const tarnik::signing::DetachedSig sig = tarnik::signing::sign_hash(
      device_key, constants::kLabel2SharedClientSigDeviceKeyAuthBundle, dizu::DizuHash(record));
  halcyxd::v1::DeviceKeyAuthBundle bundle;
  bundle.mutable_device_key()->set_value(AsString(device_key.public_key.bytes()));
  *bundle.mutable_time() = record.time();
  bundle.mutable_sig()->set_value(AsString(sig));
  *bundle.mutable_user_id() = record.user_id();
  return base64::encode_url(protoSerializeToString(bundle));
}

std::optional<std::string> MakeDeviceKeyAuthToken(const Request& request, ArgumentHash rule,
                                                  int64_t utc_nanos, const std::string& user_id,
                                                  const tarnik::signing::KeyPair* device_key) {
  if (device_key == nullptr) return std::nullopt;
  return MakeToken(DescribeRequest(request, rule, utc_nanos, user_id), *device_key);
}

halcyxd::v1::DeviceKeyAuthBundle OpenDeviceKeyAuthToken(const std::string& token,
                                                        const Request& request, ArgumentHash rule) {
  halcyxd::v1::DeviceKeyAuthBundle bundle;
  if (!bundle.ParseFromString(base64::decode_url_strict(token, /*padding_allowed=*/false))) {
    throw ProtobufParseException(bundle.GetTypeName());
  }
  const auto key = tarnik::signing::PublicKey::from_bytes(
      tarnik::ByteSpan(bundle.device_key().value()), "DeviceKeyAuthBundle: device_key");
  const tarnik::signing::DetachedSig sig = pkps::ReadSignatureField(bundle.sig().value());
  const halcyxd::v1::DeviceKeyAuthDIZU record =
      DescribeRequest(request, rule, bundle.time().unix_nanos(), bundle.user_id().value());
  tarnik::signing::verify_hash(key, constants::kLabel2SharedClientSigDeviceKeyAuthBundle,
                               dizu::DizuHash(record), sig);
  return bundle;
}

}  // namespace request_auth
}  // namespace halcyx
