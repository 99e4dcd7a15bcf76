// Cloud registry records and the chain-tail link hash.

#include <gtest/gtest.h>

#include <string>

#include "protocol/halcyxd/v1/types.pb.h"
#include "protocol/types/enums.h"
#include "types_test_util.h"

namespace {

using namespace halcyxd::v1;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::Hex;
using types_test::Unhex;
using types_test::Wire;

// Builds cloud registry records and pins two byte forms of each: the protobuf wire bytes and the
// canonical encoding, a CBOR map keyed by field number. The forms treat presence differently. A
// scalar that was set goes on the wire even when it is zero, but the encoding drops zero and empty
// scalars, while a sub-message that is present stays as an empty map (a0). List entries keep their
// order in both.
TEST(TypesCloudRegistry, LinkHashAndCloudNameHashAsBytesAndText) {
  std::string hash32;
  for (int i = 0; i < 32; ++i) hash32.push_back(static_cast<char>(i));
  LinkHash link;
  link.set_hash(hash32);
  // 58 20 is a CBOR byte string whose length, 32, sits in a byte of its own, because the head byte
  // alone holds lengths only up to 23.
  ExpectDizu(link, "a1 01 58 20" + Hex(hash32));
  EXPECT_EQ(Wire(link), "0a20" + Hex(hash32));

  LinkHash empty_set;
  // Setting an empty hash counts for nothing in the encoding: the result is the same empty map as
  // for a hash never set.
  empty_set.set_hash("");
  EXPECT_EQ(Encoding(empty_set), "a0");
  EXPECT_EQ(Encoding(LinkHash()), "a0");

  // The same three bytes: a text string in a name, a byte string in a hash.
  CloudName name;
  name.set_name("gov");
  ExpectDizu(name, "a1 01 63 676f76");
  LinkHash three;
  three.set_hash("gov");
  ExpectDizu(three, "a1 01 43 676f76");
}

TEST(TypesCloudRegistry, EntryPresenceByHasBit) {
  CloudRegistryEntry gov;
  gov.mutable_cloud_id()->set_value(halcyx::kGovernmentCloudID);
  ExpectDizu(gov, "a1 01 a1 01 02");
  EXPECT_EQ(Wire(gov), "0a020802");

  CloudRegistryEntry commercial;
  // The zero goes on the wire as 08 00 yet vanishes from the encoding; only the enclosing cloud_id
  // remains, as key 1 with an empty map.
  commercial.mutable_cloud_id()->set_value(halcyx::kCommercialCloudID);
  ExpectDizu(commercial, "a1 01 a0");
  EXPECT_EQ(Wire(commercial), "0a020800");

  CloudRegistryEntry full;
  full.mutable_cloud_id()->set_value(2);
  full.mutable_cloud_name()->set_name("g");
  // Asking for the mutable sub-message is enough to make it present, giving 72 00 on the wire and
  // key 0e with a0 in the encoding.
  full.mutable_spare_fields();
  full.set_spare_bytes("s");
  ExpectDizu(full, "a4 01 a10102 02 a1016167 0e a0 0f 4173");
  EXPECT_EQ(Wire(full),
            "0a020802"
            "12030a0167"
            "7200"
            "7a0173");
}

TEST(TypesCloudRegistry, RegistryEntriesKeepTheirOrder) {
  CloudRegistry r;
  EXPECT_EQ(Encoding(r), "a0");
  EXPECT_EQ(Wire(r), "");

  // An entry without content still counts as an element, so the list becomes 81 a0, whereas an
  // empty list leaves key 1 out.
  r.add_entries();
  ExpectDizu(r, "a1 01 81 a0");

  CloudRegistry two;
  two.add_entries()->mutable_cloud_id()->set_value(0);
  two.add_entries()->mutable_cloud_id()->set_value(2);
  // One field-1 record per entry, each with its own length.
  EXPECT_EQ(Wire(two),
            "0a040a020800"
            "0a040a020802");
  CloudRegistry back;
  // The ids arrive as 2, then 0, so sorting by id anywhere on the way would show.
  ASSERT_TRUE(back.ParseFromString(Unhex("0a 04 0a 02 08 02 0a 04 0a 02 08 00")));
  ASSERT_EQ(back.entries_size(), 2);
  EXPECT_EQ(back.entries(0).cloud_id().value(), 2u);
  EXPECT_EQ(back.entries(1).cloud_id().value(), 0u);
  ExpectDizu(back, "a1 01 82 a101a10102 a101a0");

  CloudRegistry many;
  // 24 is the first count that no longer fits in the array's head byte, hence 98 18 instead of 80
  // plus the count.
  for (int i = 0; i < 24; ++i) many.add_entries();
  std::string expected = "a1 01 98 18";
  for (int i = 0; i < 24; ++i) expected += " a0";
  ExpectDizu(many, expected);
}

}  // namespace
