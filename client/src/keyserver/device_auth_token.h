// The device authentication token: the user's device key signs a statement
// of one request (method, path, the library's own headers, the argument's
// hash, the time and the user), so that the receiver knows which device
// sent it. The statement is not sent; the receiver rebuilds it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/message_lite.h>

#include "core/global_context.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "host/curly_request.h"
#include "protocol/request_auth/device_key_auth.h"

namespace halcyx {

// deviceAuthToken returns the token for a request of `method` to `path`
// (the path and query as sent, without the address) with `headers`, signed
// at the user's clock's UTC now for the context's user, or nullopt when the
// user has no device key (nothing is signed then). `rule` says when the
// argument's hash enters the statement; a null `argument` leaves it out.
// The token vouches for the device: keep it out of log lines and error
// texts. Throws what the context's getters throw (no clock), and
// ClientException "SerializeToString failed" for an argument that does not
// serialise.
std::optional<std::string> deviceAuthToken(GlobalContext* gctx, const std::string& method,
                                           const std::string& path, const HTTPHeaders& headers,
                                           const google::protobuf::MessageLite* argument,
                                           request_auth::ArgumentHash rule);

// make_device_auth_token is deviceAuthToken with the method text unchanged
// (a proxy tunnel passes "CONNECT" and "host:port" as path) and the hash of
// any given argument, also of one that serialises to nothing. `logger` and
// `ctx` take no part in the token.
std::optional<std::string> make_device_auth_token(const LabelingLogger& logger, GlobalContext* gctx,
                                                  const std::shared_ptr<Context>& ctx,
                                                  const std::string& method,
                                                  const std::string& path,
                                                  const HTTPHeaders& headers,
                                                  const google::protobuf::MessageLite* argument);

}  // namespace halcyx
