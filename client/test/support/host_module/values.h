// Small values the module-level tests build again and again: host texts made
// of exact bytes, library errors, and the journal's one-line form of a call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/records.h"
#include "host_module/host_records.h"
#include "host_module/type_bridge.h"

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

// LibraryError is the library's error record of a host error: its library
// code and its message.
inline ErrorDesc LibraryError(const VxObCryptoNS::HostError& error) {
  return Error(static_cast<int32_t>(error.library_code),
               VxObCryptoNS::toLibraryText(error.message));
}

// BytesShown is how a journal line shows `n` bytes it does not show: "N bytes".
inline std::string BytesShown(size_t n) { return std::to_string(n) + " bytes"; }

// CallLine is a call as a journal line shows it: "name(arg,arg,...)".
inline std::string CallLine(const std::string& name, const std::vector<std::string>& args) {
  return name + "(" + joinStrings(args, ",") + ")";
}

}  // namespace test
}  // namespace halcyx
