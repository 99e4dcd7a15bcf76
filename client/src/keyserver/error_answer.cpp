#include "keyserver/error_answer.h"

#include <exception>
#include <memory>

#include <json/json.h>

#include "foundation/errors.h"

namespace halcyx {

namespace {

// Error bodies are flat objects; anything nested deeper is not one of them,
// and the reader's recursion stays shallow whatever the server sends.
constexpr int kMaxNesting = 16;

bool parseObject(const std::string& body, Json::Value* root) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["stackLimit"] = kMaxNesting;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // Past the stack limit the reader throws instead of returning false.
  try {
    if (!reader->parse(body.data(), body.data() + body.size(), root, &errors)) return false;
  } catch (const std::exception&) {
    return false;
  }
  return root->isObject();
}

}  // namespace

ServerError ReadServerError(const std::string& body) {
  ServerError out;
  out.message = body;
  Json::Value root;
  if (body.size() > kMaxErrorBodyBytes || !parseObject(body, &root)) return out;
  const Json::Value& code = root["code"];
  // 15.0 is a number but not an integer: only integer tokens count.
  const bool integer = code.type() == Json::intValue || code.type() == Json::uintValue;
  if (integer && code.isInt()) out.code = code.asInt();
  const Json::Value& message = root["message"];
  if (message.isString()) out.message = message.asString();
  return out;
}

void ThrowIfFinal(const ServerError& error) {
  const int32_t code = error.code;
  const bool final = code == 15 || code == 16 || (code >= 18 && code <= 28) || code == 35 ||
                     code == 41 || code == 58 || code == 56;
  if (!final) return;
  // The server's message may be as long as the body; the text keeps its
  // start.
  const std::string message = ServerTextForError(error.message);
  if (code == 15) throw VakExpiredException(message);
  if (code == 16) throw InvalidClientVersionException(message);
  if (code == 56) throw KeyserverRateLimitExceeded(message);
  throw SigchainServerError(code, message);
}

}  // namespace halcyx
