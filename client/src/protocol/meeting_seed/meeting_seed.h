// The seed of one meeting-key generation as it travels sealed to one
// participant ("mk" posts), and the meeting value "mkg" that records the
// generation the leader picked last.
//
// Sealing itself is the meeting core's: these helpers only give the bytes to
// seal and read the bytes that were opened. Those bytes hold the seed, so they
// live in a type that wipes itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarnik/cpp/secret_buffer.h"
#include "tarnik/cpp/span.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace meeting_seed {

// SeedPlaintext is a serialised MeetingSeed: secret bytes in the library's
// wiping buffer.
using SeedPlaintext = tarnik::SecretBuffer;

// SerializeMeetingSeed returns the bytes the leader seals for one
// participant: the seed, its generation and `switch_immediately`, all three
// marked set (false and 0 included, which the hash then leaves out). Throws
// ClientException 1 "SerializeToString failed" if the runtime fails.
SeedPlaintext SerializeMeetingSeed(const tarnik::encryption::symmetric::SecretKey& seed,
                                   uint32_t generation, bool switch_immediately);

// OpenedSeed is a seed as a recipient reads it.
struct OpenedSeed {
  tarnik::encryption::symmetric::SecretKey seed;
  uint32_t generation = 0;
  bool switch_immediately = false;
};

// ReadMeetingSeed parses opened seal bytes. Malformed bytes throw
// ProtobufParseException 6001 "parsing message error: client.MeetingSeed"; a
// seed that is not exactly 32 bytes throws CryptoException 31 naming
// "MeetingSeed.seed" and the sizes, never the bytes. The parsed copy of the
// seed is wiped either way.
OpenedSeed ReadMeetingSeed(tarnik::ByteSpan plaintext);

// SerializeSeedMetadata returns the "mkg" value for `generation` (marked set
// also when 0).
std::string SerializeSeedMetadata(uint32_t generation);

// ReadSeedGeneration returns the generation of an "mkg" value; an absent
// value or one that does not parse counts as generation 0.
uint32_t ReadSeedGeneration(const std::optional<std::string>& value);

}  // namespace meeting_seed
}  // namespace halcyx
