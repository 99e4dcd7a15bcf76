// The check the schema fuzz target runs on every message type of the
// generated list (schema_types.cc): parse, canonical hash, serialise, parse
// again. Included by the generated list only.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "fuzz_support.h"
#include "protocol/dizu/dizu.h"

namespace halcyx_fuzz {

// SchemaType is one entry of the generated list.
struct SchemaType {
  const char* name;  // full name, e.g. "client.LPLState"
  void (*check)(const uint8_t* data, size_t size);
};

extern const SchemaType kSchemaTypes[];
extern const size_t kSchemaTypeCount;

// Some types have no canonical hash at all (no DizuHashInner member).
template <typename T, typename = void>
struct HasDizu : std::false_type {};
template <typename T>
struct HasDizu<T, std::void_t<decltype(std::declval<const T&>().DizuHashInner(
                      std::declval<dizu::DizuHasher&>()))>> : std::true_type {};

// HashOutcome is a digest or the refusal of a disabled type.
struct HashOutcome {
  bool disabled = false;
  std::array<uint8_t, 32> digest{};

  bool operator==(const HashOutcome& o) const {
    return disabled == o.disabled && (disabled || digest == o.digest);
  }
};

template <typename T>
HashOutcome Hash(const T& message) {
  HashOutcome h;
  try {
    // Through a local: gcc may hand `h.digest` itself to the call as the
    // return slot and drop its zeroing, leaving it undefined when the call
    // throws.
    const std::array<uint8_t, 32> digest = dizu::DizuHash(message);
    h.digest = digest;
  } catch (const dizu::DizuDisabledException&) {
    h.disabled = true;
  }
  return h;
}

// IsDisabled tells whether the type's own hash is disabled: a disabled type
// refuses even its empty instance, an enabled one never refuses that.
template <typename T>
bool IsDisabled() {
  if constexpr (HasDizu<T>::value) {
    static const bool disabled = Hash(T()).disabled;
    return disabled;
  } else {
    return false;
  }
}

// Deterministic serialisation orders map entries by key, so that equal
// messages give equal bytes.
template <typename T>
std::string Serialize(const T& message) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    FUZZ_CHECK(message.SerializeToCodedStream(&coded), "serialising a parsed message failed");
  }
  return out;
}

// CheckMessage parses `data` as T. A message that parses must hash (or be
// refused only because it holds a disabled type), serialise to its own
// size, parse again from that, and then hash and serialise the same.
template <typename T, bool (*HoldsDisabled)(const T&)>
void CheckMessage(const uint8_t* data, size_t size) {
  T message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) return;

  HashOutcome first;
  if constexpr (HasDizu<T>::value) {
    first = Hash(message);
    if (first.disabled) {
      FUZZ_CHECK(HoldsDisabled(message), "hash refused a message that holds no disabled type");
    }
    FUZZ_CHECK(!IsDisabled<T>() || first.disabled, "a disabled type hashed");
  }

  const std::string bytes = Serialize(message);
  FUZZ_CHECK(bytes.size() == message.ByteSizeLong(), "serialised size differs from ByteSizeLong");

  T again;
  FUZZ_CHECK(again.ParseFromString(bytes), "a serialised message does not parse again");
  FUZZ_CHECK(Serialize(again) == bytes, "serialisation is not stable across a parse");

  T copy;
  copy.CopyFrom(again);
  FUZZ_CHECK(Serialize(copy) == bytes, "a copy serialises differently");

  if constexpr (HasDizu<T>::value) {
    FUZZ_CHECK(Hash(again) == first, "hash differs after a serialise-parse round");
    FUZZ_CHECK(Hash(copy) == first, "hash of a copy differs");
  }
}

}  // namespace halcyx_fuzz
