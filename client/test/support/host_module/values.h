// Small values the module-level tests build again and again: host texts made
// of exact bytes, library errors, and the journal's one-line form of a call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "host_module/host_records.h"

namespace halcyx {
namespace test {

// Bytes is `bytes` as a host text, zero bytes included.
inline VxObCryptoNS::CString Bytes(const std::string& bytes) {
  return VxObCryptoNS::CString(bytes.data(), bytes.size());
}

// Error is a library error with `code` and `message`.
inline ErrorDesc Error(int32_t code, const std::string& message) {
  ErrorDesc error;
  error.code = code;
  error.message = message;
  return error;
}

// CallLine is a call as a journal line shows it: "name(arg,arg,...)".
inline std::string CallLine(const std::string& name, const std::vector<std::string>& args) {
  std::string out = name + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i != 0) out += ",";
    out += args[i];
  }
  return out + ")";
}

}  // namespace test
}  // namespace halcyx
