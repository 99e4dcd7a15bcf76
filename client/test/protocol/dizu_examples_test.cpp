// The canonical hash on messages of the shared value schema: the worked
// examples with their exact SHA-256 input and digest, head sizes, presence
// rules and the disabled type.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "protocol/dizu/dizu.h"
#include "protocol/halcyxd/v1/types.pb.h"
#include "types_test_util.h"

namespace {

using namespace halcyxd::v1;
using types_test::Compact;
using types_test::DigestHex;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::Unhex;

// The cases compare both the hash input and the digest. If the encoding is right and the digest
// isn't, the error lies in the hashing; if both are wrong, it lies in the encoding.
TEST(DizuExamples, WorkedExamplesWithDigests) {
  EdDSAPublicKey key;
  key.set_value(Unhex("010203"));

  UserID fresh;

  Lifespan lifespan;
  // The nested result reads from the outside in: a1 01 is field 1 of the lifespan, a1 01 field 1
  // of the time wrapper, and 1a3b9aca00 the value 1,000,000,000. The end was not set and leaves no
  // trace.
  lifespan.mutable_start()->set_unix_nanos(1000000000);

  UserID ab;
  ab.set_value("ab");

  // Three fields are touched but the map has two entries, a2 02 f5 04 a0: the true flag under key
  // 2 and the present but empty identifier under key 4. The flag under key 3 was explicitly set to
  // false and is dropped.
  IdentityVisibility visibility;
  visibility.set_share_attestation(true);
  visibility.set_flag_3(false);
  visibility.mutable_identifier();

  // Digests computed independently of this library's hasher.
  struct Case {
    const char* name;
    std::string encoding;
    std::string digest;
    const char* expected_encoding;
    const char* expected_digest;
  } cases[] = {
      {"EdDSAPublicKey 01 02 03", Encoding(key), DigestHex(key), "a10143010203",
       "c3c9b4e6a42a2345531028acdf71d957649576e102f674f3ba92f47e7f32b090"},
      {"new UserID", Encoding(fresh), DigestHex(fresh), "a0",
       "c19a797fa1fd590cd2e5b42d1cf5f246e29b91684e2f87404b81dc345c7a56a0"},
      {"Lifespan start only", Encoding(lifespan), DigestHex(lifespan), "a101a1011a3b9aca00",
       "4285f9c637ec6e7440b3d69c5cae0a4cecdfa98af95008ca37f676b7de463252"},
      {"UserID ab", Encoding(ab), DigestHex(ab), "a101626162",
       "69a4d9a52a802c1eabbcefb51bb6c54a8114877a6d3c0b5441efee4c4d65e15a"},
      {"IdentityVisibility", Encoding(visibility), DigestHex(visibility), "a202f504a0",
       "292c02faebcca6c9ade940ee15b917c20ca3f570a2baa76c2e9396c328322098"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoding, c.expected_encoding);
    EXPECT_EQ(c.digest, c.expected_digest);
  }
}

TEST(DizuExamples, StringAndBytesHeadSizes) {
  // A string wrapper gets a text-string head, a bytes wrapper a byte-string
  // head, both in the shortest form for the length.
  struct Case {
    size_t length;
    const char* text_head;
    const char* bytes_head;
  } cases[] = {
      {1, "61", "41"},
      {23, "77", "57"},
      {24, "7818", "5818"},
      {255, "78ff", "58ff"},
      {256, "790100", "590100"},
      {65535, "79ffff", "59ffff"},
      {65536, "7a00010000", "5a00010000"},
  };
  // The lengths sit on both sides of each change in head width: 23 and 24, 255 and 256, 65535 and
  // 65536. Up to 23 the length is part of the head byte, so 23 gives 0x60 + 23 = 77 for text and
  // 0x40 + 23 = 57 for bytes. Beyond that, 1, 2 or 4 length bytes follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string value(c.length, 'v');
    UserID text;
    text.set_value(value);
    Hash bytes;
    bytes.set_value(value);
    const std::string payload = types_test::Hex(value);
    ExpectDizu(text, std::string("a101") + c.text_head + payload);
    ExpectDizu(bytes, std::string("a101") + c.bytes_head + payload);
  }
  // Length 0 isn't in the table because it gets no head at all: the field is dropped, and the
  // result is a0 and not a10160.
  UserID empty_text;
  empty_text.set_value("");
  EXPECT_EQ(Encoding(empty_text), "a0");
}

TEST(DizuExamples, IntegerWrappers) {
  struct Case {
    const char* name;
    std::string encoding;
    const char* expected;
  };
  // The largest unsigned value must come out as 1b with eight ff bytes; treated as signed, it
  // would be -1 and encode as 20.
  Seqno max_seqno;
  max_seqno.set_value(std::numeric_limits<uint64_t>::max());
  Seqno seqno_300;
  seqno_300.set_value(300);
  VTTType minus_one;
  minus_one.set_value(-1);
  // The lowest int64 is encoded as -1 - v = 2^63 - 1, which gives 3b 7fffffffffffffff. Negating
  // the value first would overflow.
  UTCTime min_time;
  min_time.set_unix_nanos(std::numeric_limits<int64_t>::min());
  Version max_version;
  max_version.set_value(std::numeric_limits<uint32_t>::max());
  CloudID gov;
  gov.set_value(2);
  const Case cases[] = {
      {"Seqno max", Encoding(max_seqno), "a1011bffffffffffffffff"},
      {"Seqno 300", Encoding(seqno_300), "a10119012c"},
      {"VTTType -1", Encoding(minus_one), "a10120"},
      {"UTCTime min", Encoding(min_time), "a1013b7fffffffffffffff"},
      {"Version max", Encoding(max_version), "a1011affffffff"},
      {"CloudID 2", Encoding(gov), "a10102"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoding, c.expected);
  }
}

TEST(DizuExamples, ExplicitZeroOrEmptyHashesLikeUnset) {
  // Each of these is written to the wire, yet hashes as the empty message.
  UserID user;
  user.set_value("");
  Hash hash;
  hash.set_value("");
  CloudID cloud;
  cloud.set_value(0);
  Seqno seqno;
  seqno.set_value(0);
  VTTType vtt;
  vtt.set_value(0);
  UTCTime time;
  time.set_unix_nanos(0);
  IdentifierVisibility flags;
  flags.set_show_email(false);
  flags.set_attestation_flag_4(false);
  ServerStatsKeyCounts counts;
  counts.set_count_1(0);
  counts.set_count_2(0);
  Participant participant;
  participant.set_text_1("");
  participant.set_spare_bytes("");
  // The wire size is recorded next to the encoding so that the loop can check both halves of the
  // rule for each type.
  struct Case {
    const char* name;
    std::string encoding;
    size_t wire_size;
  } cases[] = {
      {"UserID", Encoding(user), user.ByteSizeLong()},
      {"Hash", Encoding(hash), hash.ByteSizeLong()},
      {"CloudID", Encoding(cloud), cloud.ByteSizeLong()},
      {"Seqno", Encoding(seqno), seqno.ByteSizeLong()},
      {"VTTType", Encoding(vtt), vtt.ByteSizeLong()},
      {"UTCTime", Encoding(time), time.ByteSizeLong()},
      {"IdentifierVisibility", Encoding(flags), flags.ByteSizeLong()},
      {"ServerStatsKeyCounts", Encoding(counts), counts.ByteSizeLong()},
      {"Participant", Encoding(participant), participant.ByteSizeLong()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoding, "a0");
    // Without this check a setter that did nothing would pass as well, because an untouched
    // message also encodes as a0.
    EXPECT_GT(c.wire_size, 0u);
  }
}

TEST(DizuExamples, PresentEmptySubMessageAddsKeyAndEmptyMap) {
  Lifespan unset;
  Lifespan empty_start;
  empty_start.mutable_start();
  EXPECT_EQ(Encoding(unset), "a0");
  ExpectDizu(empty_start, "a101a0");
  // An absent start and a present start without a value must not share a digest, so presence of a
  // sub-message is part of what is hashed.
  EXPECT_NE(DigestHex(unset), DigestHex(empty_start));

  // A present sub-message holding 0 is still present.
  AuditableEvent event;
  // The 0 itself is dropped, as in any time wrapper, which leaves the empty map a0 under key 1.
  event.mutable_time()->set_unix_nanos(0);
  ExpectDizu(event, "a101a0");

  // Spare fields: present but empty adds 0E A0; empty spare bytes add nothing.
  Lifespan spare;
  spare.mutable_spare_fields_broken_do_not_use();
  spare.set_spare_bytes("");
  ExpectDizu(spare, "a10ea0");
}

TEST(DizuExamples, KeysAscendWhereFieldOneIsMissing) {
  KeyserverBindingBundle bundle;
  // The spare bytes are set before the signature, yet key 2 comes before key 15 in the map: the
  // order follows field numbers, not the order of the calls.
  bundle.set_spare_bytes("z");
  bundle.mutable_sig()->set_value(Unhex("aabbcc"));
  ExpectDizu(bundle, "a2 02 a1 01 43 aabbcc 0f 41 7a");

  // A field 1 arriving from the wire stays unknown: written back, not hashed.
  KeyserverBindingBundle received;
  ASSERT_TRUE(received.ParseFromString(Unhex("0a 01 ff 12 05 0a 03 aa bb cc 7a 01 7a")));
  EXPECT_EQ(Encoding(received), Encoding(bundle));
  // The parsed bytes began with field 1 (0a 01 ff); written back, it stands last because unknown
  // fields follow the known ones.
  EXPECT_EQ(types_test::Wire(received), Compact("12 05 0a 03 aa bb cc 7a 01 7a 0a 01 ff"));

  IdentityVisibility visibility;
  visibility.set_flag_3(true);
  ExpectDizu(visibility, "a1 03 f5");
}

TEST(DizuExamples, WireOrderPackingAndUnknownFieldsDoNotChangeTheHash) {
  Participant built;
  built.set_text_1("a");
  built.set_text_2("b");
  built.mutable_spare_fields()->add_uint32_values(5);
  built.mutable_spare_fields()->add_uint32_values(6);

  Participant reordered;
  // Field 14 packed, then field 2, an unknown field 9, field 1.
  ASSERT_TRUE(reordered.ParseFromString(Unhex("72 04 1a 02 05 06 12 01 62 48 05 0a 01 61")));
  EXPECT_EQ(Encoding(reordered), Encoding(built));
  EXPECT_EQ(DigestHex(reordered), DigestHex(built));
  // The spare message is the map a1 03 82 05 06: key 3 with an array of two elements. The unknown
  // field 9 has no entry, so the head is a3.
  ExpectDizu(built, "a3 01 6161 02 6162 0e a1 03 82 05 06");
}

TEST(DizuExamples, RepeatedFieldPresenceAndArrayHeads) {
  CloudRegistry r;
  // An empty list leaves out its key altogether; no empty array (80) is written.
  EXPECT_EQ(Encoding(r), "a0");
  r.add_entries();
  // One default element still counts: the array has length 1 and holds an empty map, so elements
  // aren't skipped the way unset fields are.
  ExpectDizu(r, "a1 01 81 a0");
  // Starts at 1 because one entry exists already, giving 24 in total. That is the first count that
  // doesn't fit into the head byte, so the array head becomes 98 18.
  for (int i = 1; i < 24; ++i) r.add_entries();
  EXPECT_EQ(Encoding(r).substr(0, 8), "a1019818");
}

TEST(DizuExamples, DisabledTypeThrowsBeforeWritingAnything) {
  SigchainToken token;
  token.set_token("t");
  token.set_token_type(SigchainToken::VAK);
  std::string captured;
  dizu::DizuHasher h;
  h.CaptureInto(&captured);
  try {
    // Calls the inner step directly with a capturing hasher, because DizuHash would give no view
    // of whether bytes were written before the exception.
    token.DizuHashInner(h);
    FAIL() << "hashing a SigchainToken must throw";
  } catch (const dizu::DizuDisabledException& e) {
    EXPECT_STREQ(e.what(), "DIZU disabled for message: halcyxd.v1.SigchainToken");
  }
  EXPECT_TRUE(captured.empty());
  // A message with nothing set throws too, so the refusal depends on the type and not on its
  // contents.
  EXPECT_THROW(dizu::DizuHash(SigchainToken()), dizu::DizuDisabledException);
}

}  // namespace
