// What a call of the identity code ended with, for tables of outcomes: the
// exception's class as the tests name it, its code, reason and text.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "foundation/errors.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace test {

struct Thrown {
  std::string kind = "ok";
  int32_t code = 0;
  int32_t reason = 0;
  std::string message;
};

// thrown names the most derived of the classes the identity code throws;
// any other library error is "InternalError" (a ClientException of a
// class not named here is "ClientException").
inline Thrown thrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const tarnik::CryptoException& e) {
    return Thrown{"CryptoException", e.code(), 0, e.what()};
  } catch (const CurlError& e) {
    return Thrown{"CurlError", e.code(), e.reason(), e.message()};
  } catch (const AsyncValueTimeoutError& e) {
    return Thrown{"AsyncValueTimeoutError", e.code(), e.reason(), e.message()};
  } catch (const ContextCanceledException& e) {
    return Thrown{"ContextCanceledException", e.code(), e.reason(), e.message()};
  } catch (const VakInfoError& e) {
    return Thrown{"VakInfoError", e.code(), e.reason(), e.message()};
  } catch (const JWKVerificationError& e) {
    return Thrown{"JWKVerificationError", e.code(), e.reason(), e.message()};
  } catch (const JSONGetValueException& e) {
    return Thrown{"JSONGetValueException", e.code(), e.reason(), e.message()};
  } catch (const ProtobufParseException& e) {
    return Thrown{"ProtobufParseException", e.code(), e.reason(), e.message()};
  } catch (const ClientException& e) {
    return Thrown{"ClientException", e.code(), e.reason(), e.message()};
  } catch (const InternalError& e) {
    return Thrown{"InternalError", e.code(), e.reason(), e.message()};
  } catch (const std::exception& e) {
    return Thrown{"std::exception", 0, 0, e.what()};
  }
  return Thrown{};
}

// WhatOf runs `f` and gives "ok" or the what() text of the library error
// it threw; any other exception is named as such, so that a table shows it.
inline std::string WhatOf(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const InternalError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("foreign exception: ") + e.what();
  }
}

}  // namespace test
}  // namespace halcyx
