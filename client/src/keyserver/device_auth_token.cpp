/*
 * Gathers what identifies one request and has the user's device key sign it. deviceAuthToken
 * collects method, path, headers, argument, time and user, then hands the statement and the key
 * pair to request_auth. make_device_auth_token takes the same path with a fixed argument rule.
 */
#include "keyserver/device_auth_token.h"

#include <utility>
#include <vector>

namespace halcyx {

std::optional<std::string> deviceAuthToken(GlobalContext* gctx, const std::string& method,
                                           const std::string& path, const HTTPHeaders& headers,
                                           const google::protobuf::MessageLite* argument,
                                           request_auth::ArgumentHash rule) {
  request_auth::Request request;
  request.method = method;
  request.path = path;
  request.headers.assign(headers.GetAll().begin(), headers.GetAll().end());
  request.argument = argument;
  const int64_t now = gctx->GetClock()->UTCnow();
  const UserID uid = gctx->GetUID();
  // One copy of the key signs and names itself in the bundle.
  const std::optional<DeviceKey> device_key = gctx->GetDeviceKeyAllowNone();
  // The clock and the user are read before this test, so a context without a clock fails even for
  // a user who has no device key.
  if (!device_key) return std::nullopt;
  return request_auth::MakeToken(request_auth::DescribeRequest(request, rule, now, uid),
                                 device_key->GetSigningKeyPair().GetKeyPair());
}

std::optional<std::string> make_device_auth_token(const LabelingLogger&, GlobalContext* gctx,
                                                  const std::shared_ptr<Context>&,
                                                  const std::string& method,
                                                  const std::string& path,
                                                  const HTTPHeaders& headers,
                                                  const google::protobuf::MessageLite* argument) {
  // kWhenGiven keeps the hash of an argument that serialises to zero bytes, where kWhenNotEmpty
  // would leave it out.
  return deviceAuthToken(gctx, method, path, headers, argument,
                         request_auth::ArgumentHash::kWhenGiven);
}

}  // namespace halcyx
