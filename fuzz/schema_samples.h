// Sample messages of every schema type, every field set, for the seeds of the
// schema fuzz target. Filled by the generated schema_samples.cc.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstddef>
#include <string>

namespace halcyx_fuzz {

struct SchemaSample {
  const char* name;          // full name, as in the fuzz target's list
  std::string (*make)(int);  // the serialised sample, sub-messages to the given depth
};

extern const SchemaSample kSchemaSamples[];
extern const size_t kSchemaSampleCount;

// SampleBytes is shaped like a tagged public key (01 01 and 32 bytes), which
// most bytes fields of the schemas hold; `n` varies the last byte.
inline std::string SampleBytes(int n) {
  std::string out = {'\x01', '\x01'};
  for (int i = 0; i < 32; ++i) out.push_back(static_cast<char>(i));
  out.back() = static_cast<char>(n);
  return out;
}

template <typename T, void (*Fill)(T*, int)>
std::string Sample(int depth) {
  T message;
  Fill(&message, depth);
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializePartialToCodedStream(&coded);
  }
  return out;
}

}  // namespace halcyx_fuzz
