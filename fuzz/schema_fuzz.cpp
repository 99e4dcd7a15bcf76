// Every message type of the schemas as it arrives from peers, the key server
// or the host's stores: parsed, hashed canonically, serialised and parsed
// again (schema_check.h). The list of types is generated from the schema
// files at build time, so new types are fuzzed as they are added.
//
// Input: one byte L, then the type's full name in L bytes, then the message.
// Names keep the committed seeds meaning the same type however the list
// grows. L = 0 instead takes the next byte as an index into the list (modulo
// its length), a shortcut for the fuzzer that seeds do not use.

#include <cstdint>
#include <string_view>

#include "schema_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using halcyx_fuzz::kSchemaTypeCount;
  using halcyx_fuzz::kSchemaTypes;
  if (size < 2 || kSchemaTypeCount == 0) return 0;
  const size_t name_len = data[0];
  const halcyx_fuzz::SchemaType* type = nullptr;
  size_t offset;
  if (name_len == 0) {
    type = &kSchemaTypes[data[1] % kSchemaTypeCount];
    offset = 2;
  } else {
    if (size < 1 + name_len) return 0;
    const std::string_view name(reinterpret_cast<const char*>(data + 1), name_len);
    size_t lo = 0;
    size_t hi = kSchemaTypeCount;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const int c = std::string_view(kSchemaTypes[mid].name).compare(name);
      if (c == 0) {
        type = &kSchemaTypes[mid];
        break;
      }
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (type == nullptr) return 0;
    offset = 1 + name_len;
  }
  type->check(data + offset, size - offset);
  return 0;
}
