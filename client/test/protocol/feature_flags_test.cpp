// The "ff" meeting value: the bytes of the record this build writes, the
// parsing rules of map entries, import of known flags only, and the refusals.

#include "protocol/feature_flags/feature_flags_record.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/types_test_util.h"

namespace halcyx {
namespace {

using types_test::Hex;
using types_test::Unhex;
using Flags = std::map<std::string, bool>;
using Updates = std::vector<std::pair<std::string, bool>>;

// Passes only if the parser throws with this code and message. Without the explicit failure after
// the call, bytes that parse by mistake would go unnoticed.
void ExpectParseError(const std::string& bytes) {
  try {
    feature_flags::ParseFeatureFlags(bytes);
    ADD_FAILURE() << "parsed";
  } catch (const ProtobufParseException& e) {
    EXPECT_EQ(e.code(), 6001);
    EXPECT_EQ(e.message(), "parsing message error: client.FeatureFlags");
  }
}

TEST(FeatureFlagsRecord, TheRecordThisBuildWrites) {
  // One entry: 0A, its length, then key "ratchet" (0A 07 ...) and value (10 0x).
  EXPECT_EQ(Hex(feature_flags::ExportFeatureFlags({{"ratchet", true}})),
            "0a0b0a0772617463686574"
            "1001");
  // False is written out as 10 00, not dropped, so a reader can tell a flag that is off from a
  // flag that is not named. The entry length 0b is 2 + 7 for the key and 2 for the value.
  EXPECT_EQ(Hex(feature_flags::ExportFeatureFlags({{"ratchet", false}})),
            "0a0b0a0772617463686574"
            "1000");
  EXPECT_EQ(feature_flags::ExportFeatureFlags({}), "");
  // Of two entries under one name the later is written.
  EXPECT_EQ(Hex(feature_flags::ExportFeatureFlags({{"ratchet", true}, {"ratchet", false}})),
            "0a0b0a0772617463686574"
            "1000");
}

TEST(FeatureFlagsRecord, ExportParsesBackWhateverTheEntryOrder) {
  // The empty name must survive the round trip, and the 200-byte name pushes both its own length
  // and its entry's length past 127, where a length takes two bytes.
  const Flags flags = {{"ratchet", true}, {"b", false}, {"", true}, {std::string(200, 'n'), true}};
  const std::string bytes = feature_flags::ExportFeatureFlags(Updates(flags.begin(), flags.end()));
  EXPECT_EQ(feature_flags::ParseFeatureFlags(bytes), flags);
}

// A missing half of an entry takes its default, the empty name or false. The comparison is on
// whole maps, so a stray extra entry fails a case as surely as a wrong value.
TEST(FeatureFlagsRecord, EntryParsingRules) {
  struct Case {
    const char* name;
    const char* hex;
    Flags flags;
  } cases[] = {
      {"no bytes", "", {}},
      {"value only: the empty name", "0a 02 10 01", {{"", true}}},
      {"key only: false", "0a 03 0a 01 61", {{"a", false}}},
      {"empty entry", "0a 00", {{"", false}}},
      {"later entry wins", "0a 05 0a 01 61 10 01  0a 05 0a 01 61 10 00", {{"a", false}}},
      {"any non-zero value is true", "0a 05 0a 01 61 10 07", {{"a", true}}},
      {"other fields inside an entry are skipped", "0a 07 0a 01 61 18 05 10 01", {{"a", true}}},
      {"top-level field 2 is not an entry", "0a 03 0a 01 61 12 02 0a 00", {{"a", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feature_flags::ParseFeatureFlags(Unhex(c.hex)), c.flags);
  }
}

// Field 2 comes first in the input and last in the output: unknown fields are kept but written
// after the known ones.
TEST(FeatureFlagsRecord, UndefinedTopLevelFieldsSurviveReserialising) {
  client::FeatureFlags record;
  ASSERT_TRUE(record.ParseFromString(Unhex("10 01 0a 05 0a 01 61 10 01")));
  EXPECT_EQ(record.flags().size(), 1u);
  EXPECT_EQ(Hex(record.SerializeAsString()),
            "0a050a01611001"
            "1001");
}

TEST(FeatureFlagsRecord, MalformedBytesAreRefused) {
  // In order: a tag with no length, an entry longer than the input, field number zero, a key
  // longer than its entry, a group that is never closed, and a varint whose continuation bit
  // promises a byte that is not there.
  for (const char* hex : {"0a", "0a 05 0a 01", "00", "0a 02 0a 05", "0b", "0a 01 80"}) {
    SCOPED_TRACE(hex);
    ExpectParseError(Unhex(hex));
  }
}

// Map iteration order is not defined in protobuf, so stable bytes need the deterministic switch.
// The names go in as b, a and must come out as a, b.
TEST(FeatureFlagsRecord, DeterministicSerialisationSortsByName) {
  client::FeatureFlags record;
  (*record.mutable_flags())["b"] = true;
  (*record.mutable_flags())["a"] = false;
  std::string out;
  {
    // Both streams live in an inner scope because the coded stream returns its unused buffer space
    // when destroyed. Reading the string earlier could show trailing bytes that were never
    // written.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    ASSERT_TRUE(record.SerializeToCodedStream(&coded));
  }
  EXPECT_EQ(Hex(out),
            "0a050a01611000"
            "0a050a01621001");
}

TEST(FeatureFlagsImport, OnlyKnownFlagsNamedInTheRecord) {
  // The record also names a flag that is in none of the known lists below, so each case shows as
  // well that such a name is not passed on.
  const std::string record =
      feature_flags::ExportFeatureFlags({{"ratchet", true}, {"unknown", false}});
  struct Case {
    const char* name;
    std::vector<std::string> known;
    Updates updates;
  } cases[] = {
      {"the one flag", {"ratchet"}, {{"ratchet", true}}},
      // A flag the record does not name keeps its value: nothing is returned.
      {"a flag the record lacks", {"other", "ratchet"}, {{"ratchet", true}}},
      {"no known flags", {}, {}},
      {"names match whole", {"ratche", "Ratchet", "ratchet_"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feature_flags::ImportFeatureFlags(record, c.known), c.updates);
  }
  // An empty record is valid and yields no updates, while a truncated one throws, so a caller can
  // tell the two apart.
  EXPECT_EQ(feature_flags::ImportFeatureFlags("", {"ratchet"}), Updates{});
  EXPECT_THROW(feature_flags::ImportFeatureFlags(Unhex("0a"), {"ratchet"}), ProtobufParseException);
}

TEST(FeatureFlagsRecord, RefusesToBeHashed) {
  for (const std::string& bytes :
       {std::string(), feature_flags::ExportFeatureFlags({{"a", true}})}) {
    client::FeatureFlags record;
    ASSERT_TRUE(record.ParseFromString(bytes));
    std::string fed;
    // The capturing hasher shows what was fed before the throw. It must be nothing, both for an
    // empty record and for one with an entry.
    dizu::DizuHasher h;
    h.CaptureInto(&fed);
    try {
      record.DizuHashInner(h);
      ADD_FAILURE() << "hashed";
    } catch (const dizu::DizuDisabledException& e) {
      EXPECT_EQ(std::string(e.what()), "DIZU disabled for message: client.FeatureFlags");
    }
    h.Final();  // flushes anything buffered into `fed`
    EXPECT_EQ(fed, "");
  }
}

}  // namespace
}  // namespace halcyx
