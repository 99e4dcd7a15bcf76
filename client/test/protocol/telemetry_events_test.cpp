/*
 * Pins telemetry events at three levels: the serialized bytes, the canonical encoding that is
 * hashed, and the builders that fill events from plain values. Wire and Encoding give hex without
 * spaces, so expected values written with spaces go through Compact first. Most tests walk a table
 * whose lambdas build the message, and SCOPED_TRACE names the failing row. Three events have an
 * encoding, while the other five message types refuse to hash. The builder tests rest on the byte
 * forms pinned by the schema tests before them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/halcyxd/v1/events.pb.h"
#include "protocol/telemetry/events.h"
#include "protocol/types_test_util.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::Muid;
using types_test::Parse;
using types_test::Rep;
using types_test::Unhex;
using types_test::Wire;
namespace v1 = halcyxd::v1;

// ---------------------------------------------------------------------------
// Wire form and canonical hash of the three hashed events.

TEST(TelemetryEventSchema, HashedEventsWireAndEncoding) {
  // In the wire column a tag is the field number times 8 plus the wire type, so 08 is field 1 as a
  // varint. The encoding has the form of CBOR: a map keyed by field number. Reasons 4 and 23 give
  // a1 (one entry), 01 (the key), 82 (array of two), 04 and 17.
  struct Case {
    const char* name;
    std::function<std::string(std::string*)> build;  // returns the encoding, fills the wire
    std::string wire;
    std::string encoding;
  } cases[] = {
      {"heartbeat failure, reasons 4 and 23",
       [](std::string* wire) {
         v1::HeartbeatFailureEvent e;
         e.add_reasons(4);
         e.add_reasons(23);
         *wire = Wire(e);
         return Encoding(e);
       },
       "08 04 08 17", "a1 01 82 04 17"},
      {"a reason of 300 takes two varint bytes and a 19 head",
       [](std::string* wire) {
         v1::HeartbeatFailureEvent e;
         // 300 is 2 * 128 + 44. The varint puts the low seven bits first, ac being 44 with the
         // continuation bit, then 02. The encoding writes 19 and the big-endian value 01 2c.
         e.add_reasons(300);
         *wire = Wire(e);
         return Encoding(e);
       },
       "08 ac02", "a1 01 81 19012c"},
      {"a reason of 0 is an element like any other",
       [](std::string* wire) {
         v1::HeartbeatFailureEvent e;
         e.add_reasons(0);
         *wire = Wire(e);
         return Encoding(e);
       },
       "08 00", "a1 01 81 00"},
      {"24 reasons take the one-byte array count",
       [](std::string* wire) {
         v1::HeartbeatFailureEvent e;
         // A count up to 23 fits into the array's head byte, so 24 is the first to need 98
         // followed by the count, hex 18.
         for (int i = 0; i < 24; ++i) e.add_reasons(1);
         *wire = Wire(e);
         return Encoding(e);
       },
       Rep("0801", 24), "a1 01 9818 " + Rep("01", 24)},
      {"empty heartbeat failure",
       [](std::string* wire) {
         // An empty reason list adds no key to the map, which leaves a0, the map of no entries.
         v1::HeartbeatFailureEvent e;
         *wire = Wire(e);
         return Encoding(e);
       },
       "", "a0"},
      {"heartbeat failure with every field",
       [](std::string* wire) {
         v1::HeartbeatFailureEvent e;
         e.add_reasons(1);
         e.mutable_meeting_uuid()->set_value("u");
         e.mutable_meeting_userid()->set_value(Unhex("01"));
         e.mutable_uid()->set_value("a");
         // Calling the mutable accessor alone marks the record as present. It is written as 72 00,
         // and the encoding keeps it as key 0e with an empty map.
         e.mutable_spare_fields();
         e.set_spare_bytes("x");
         *wire = Wire(e);
         return Encoding(e);
       },
       "0801 1203 0a0175 1a03 0a0101 2203 0a0161 7200 7a0178",
       "a6 01 8101 02 a1016175 03 a1014101 04 a1016161 0e a0 0f 4178"},
      {"empty spare bytes are written but not hashed",
       [](std::string* wire) {
         v1::HeartbeatFailureEvent e;
         // Presence decides what goes on the wire, but empty bytes add no key to the hash. An
         // empty nested record differs: it still gets its key with a0.
         e.set_spare_bytes("");
         *wire = Wire(e);
         return Encoding(e);
       },
       "7a00", "a0"},
      {"leader change, only the new leader AB",
       [](std::string* wire) {
         v1::LeaderChangeEvent e;
         // A member id is bytes and gets a 41 head for length one, while text such as the UUID
         // gets 61. The same content under the other type would hash differently.
         e.mutable_new_leader_userid()->set_value(Unhex("ab"));
         *wire = Wire(e);
         return Encoding(e);
       },
       "0a03 0a01ab", "a1 01 a10141ab"},
      {"leader change with the poster's user, keys 1 to 4",
       [](std::string* wire) {
         v1::LeaderChangeEvent e;
         // Set without a value, so the record is present but empty: 0a00 on the wire and 01 a0 in
         // the encoding.
         e.mutable_new_leader_userid();
         e.mutable_meeting_uuid()->set_value("m");
         e.mutable_poster_uid()->set_value("p");
         e.mutable_poster_meeting_userid()->set_value(Unhex("02"));
         *wire = Wire(e);
         return Encoding(e);
       },
       "0a00 1203 0a016d 1a03 0a0170 2203 0a0102", "a4 01 a0 02 a101616d 03 a1016170 04 a1014102"},
      {"slow join, UUID set but empty",
       [](std::string* wire) {
         v1::SlowJoinEvent e;
         // The map starts at key 2 because unset fields leave no placeholder behind.
         e.mutable_meeting_uuid();
         *wire = Wire(e);
         return Encoding(e);
       },
       "1200", "a1 02 a0"},
      {"slow join with every field",
       [](std::string* wire) {
         v1::SlowJoinEvent e;
         // Field numbers differ between events: the sender's own id is field 1 here but field 3 in
         // the heartbeat failure.
         e.mutable_meeting_userid()->set_value(Unhex("ff"));
         e.mutable_meeting_uuid()->set_value("m");
         e.mutable_poster_uid()->set_value("p");
         // A true bool is 01 on the wire but f5 in the encoding, inside an array of one.
         e.mutable_spare_fields()->add_bool_values(true);
         // 24 bytes are one more than the head byte can count, so the encoding uses 58 18. The
         // wire needs only the length byte 18.
         e.set_spare_bytes(std::string(24, '\x05'));
         *wire = Wire(e);
         return Encoding(e);
       },
       "0a03 0a01ff 1203 0a016d 1a03 0a0170 7202 0801 7a18 " + Rep("05", 24),
       "a5 01 a10141ff 02 a101616d 03 a1016170 0e a10181f5 0f 5818 " + Rep("05", 24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire;
    // Both forms come from the same message object, so a mismatch in just one column points at
    // that form and not at how the message was filled.
    const std::string encoding = c.build(&wire);
    EXPECT_EQ(wire, Compact(c.wire));
    EXPECT_EQ(encoding, Compact(c.encoding));
  }
}

TEST(TelemetryEventSchema, DigestIsSha256OfTheEncoding) {
  v1::HeartbeatFailureEvent e;
  e.add_reasons(4);
  e.add_reasons(23);
  ExpectDizu(e, "a1 01 82 04 17");
  // An event with nothing set can still be hashed; its input is the single byte of the empty map.
  ExpectDizu(v1::SlowJoinEvent(), "a0");
  v1::LeaderChangeEvent l;
  l.mutable_new_leader_userid()->set_value(Unhex("ab"));
  ExpectDizu(l, "a1 01 a10141ab");
}

TEST(TelemetryEventSchema, ReasonsReadPackedAndUnpacked) {
  // Tag 08 carries one reason as a varint, while 0a carries a run of them behind a byte length. A
  // reader has to accept both forms, even mixed within one message.
  struct Case {
    const char* name;
    const char* input;
    std::vector<uint32_t> reasons;
  } cases[] = {
      {"unpacked", "08 04 08 17", {4, 23}},
      {"packed", "0a02 04 17", {4, 23}},
      {"packed then unpacked append in order", "0a02 0417 08 ac02", {4, 23, 300}},
      {"two packed runs", "0a01 04 0a01 17", {4, 23}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = Parse<v1::HeartbeatFailureEvent>(c.input);
    EXPECT_EQ(std::vector<uint32_t>(e.reasons().begin(), e.reasons().end()), c.reasons);
    std::string expected;
    // Knows only the three values used in the table; a new reason there needs its own branch here.
    for (uint32_t r : c.reasons) expected += r == 300 ? "08ac02" : (r == 4 ? "0804" : "0817");
    // Always written back unpacked, one tag per element.
    EXPECT_EQ(Wire(e), expected);
  }
}

TEST(TelemetryEventSchema, UnknownFieldsAreKeptAndNotHashed) {
  // Field 5 is not defined; field 2 arriving as a varint is not the schema's
  // wire type. Both are kept and written after the known fields.
  const auto e = Parse<v1::HeartbeatFailureEvent>("2807 08 04 1005 1a00");
  EXPECT_FALSE(e.has_meeting_uuid());
  EXPECT_TRUE(e.has_meeting_userid());
  // The known fields 1 and 3 come first in field order. The kept ones, 2807 (field 5, value 7) and
  // 1005 (field 2 as a varint), follow in the order they arrived.
  EXPECT_EQ(Wire(e), Compact("0804 1a00 2807 1005"));
  // Holds just the known part of the input. Equal encodings show that a field unknown to this
  // schema cannot change the digest.
  v1::HeartbeatFailureEvent plain;
  plain.add_reasons(4);
  plain.mutable_meeting_userid();
  EXPECT_EQ(Encoding(e), Encoding(plain));
  EXPECT_EQ(Encoding(e), Compact("a2 01 8104 03 a0"));
}

TEST(TelemetryEventSchema, MalformedInputFailsToParse) {
  const char* const inputs[] = {
      "08",          // varint cut off
      "12 05 0a01",  // length beyond the end
      "00",          // zero tag
      "0c",          // end of group
      "0a03 0417",   // packed run shorter than its length
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    v1::HeartbeatFailureEvent e;
    // Bad input is reported through the return value, so callers have to check it before they use
    // the event.
    EXPECT_FALSE(e.ParseFromString(Unhex(input)));
  }
}

TEST(TelemetryEventSchema, LockAndExceptionScalars) {
  struct Case {
    const char* name;
    std::function<std::string()> wire;
    const char* expected;
  } cases[] = {
      {"lock false is written",
       [] {
         v1::LockMeetingEvent e;
         // A set field is written even when its value is zero or false, which lets a reader tell
         // an unlock from a missing field.
         e.set_lock(false);
         return Wire(e);
       },
       "2000"},
      {"lock true",
       [] {
         v1::LockMeetingEvent e;
         e.set_lock(true);
         return Wire(e);
       },
       "2001"},
      {"crypto exception with code 41",
       [] {
         v1::Exception e;
         e.set_typ(v1::EX_CRYPTO);
         e.set_code(41);
         return Wire(e);
       },
       "0802 1029"},
      {"negative code sign-extended to ten bytes",
       [] {
         v1::Exception e;
         // Negative values are widened to 64 bits before they are written. Seven bits per byte
         // then take ten bytes: nine of ff and a last 01.
         e.set_code(-1);
         return Wire(e);
       },
       "10 ffffffffffffffffff01"},
      {"negative reason too",
       [] {
         v1::Exception e;
         e.set_reason(-2);
         // The low seven bits of -2 are 7e, and the continuation bit makes that fe; the remaining
         // bytes match those of -1.
         return Wire(e);
       },
       "18 feffffffffffffffff01"},
      {"an unset kind reads as the default but is not written",
       [] { return Wire(v1::Exception()) + Wire(v1::UnexpectedErrorEvent()); }, ""},
      {"the default kind is written once set",
       [] {
         v1::Exception e;
         e.set_typ(v1::EX_INTERNAL);
         v1::UnexpectedErrorEvent u;
         u.set_typ(v1::UE_PKPVERIFY);
         return Wire(e) + Wire(u);
       },
       "0801 3001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.wire(), Compact(c.expected));
  }
  // Neither enum has a zero value, so an unset kind reads as the first one, number 1. Only has_typ
  // tells an unset kind from a real EX_INTERNAL or UE_PKPVERIFY.
  EXPECT_EQ(v1::Exception().typ(), v1::EX_INTERNAL);
  EXPECT_EQ(v1::UnexpectedErrorEvent().typ(), v1::UE_PKPVERIFY);
}

TEST(TelemetryEventSchema, EnumValueOutsideTheEnumStaysUnknown) {
  // A number outside the enum is set aside with the unknown fields, not stored as the kind. The
  // message still parses, and writing it again keeps the number for a reader that knows it.
  struct Case {
    const char* name;
    const char* input;
    // Returns void because a failing ASSERT_TRUE leaves the lambda through a bare return.
    std::function<void(const std::string&)> check;
  } cases[] = {
      {"exception kind 4", "0804",
       [](const std::string& in) {
         v1::Exception e;
         ASSERT_TRUE(e.ParseFromString(in));
         EXPECT_FALSE(e.has_typ());
         EXPECT_EQ(e.typ(), v1::EX_INTERNAL);
         EXPECT_EQ(Wire(e), "0804");
       }},
      {"exception kind 0", "0800",
       [](const std::string& in) {
         v1::Exception e;
         ASSERT_TRUE(e.ParseFromString(in));
         // Zero gets no special treatment: it is as foreign to this enum as 4 and does not count
         // as a default.
         EXPECT_FALSE(e.has_typ());
         EXPECT_EQ(Wire(e), "0800");
       }},
      {"exception kind -1, ten bytes, kept as it came", "08 ffffffffffffffffff01",
       [](const std::string& in) {
         v1::Exception e;
         ASSERT_TRUE(e.ParseFromString(in));
         EXPECT_FALSE(e.has_typ());
         EXPECT_EQ(Wire(e), Compact("08 ffffffffffffffffff01"));
       }},
      {"unknown kind before a known field is written after it", "0804 1005",
       [](const std::string& in) {
         v1::Exception e;
         ASSERT_TRUE(e.ParseFromString(in));
         EXPECT_FALSE(e.has_typ());
         // The known code 5 is read although a foreign kind came before it. Output starts with
         // known fields, so the two swap places.
         EXPECT_EQ(e.code(), 5);
         EXPECT_EQ(Wire(e), "10050804");
       }},
      {"a valid kind after an unknown one is taken", "0804 0803",
       [](const std::string& in) {
         v1::Exception e;
         ASSERT_TRUE(e.ParseFromString(in));
         // The foreign 4 does not block the later 3, and it is not dropped either: the output
         // holds the kind first and the kept value after it.
         EXPECT_EQ(e.typ(), v1::EX_MISC);
         EXPECT_EQ(Wire(e), "08030804");
       }},
      {"unexpected-error kind 0", "3000",
       [](const std::string& in) {
         v1::UnexpectedErrorEvent e;
         ASSERT_TRUE(e.ParseFromString(in));
         EXPECT_FALSE(e.has_typ());
         EXPECT_EQ(e.typ(), v1::UE_PKPVERIFY);
         EXPECT_EQ(Wire(e), "3000");
       }},
      {"unexpected-error kind 8", "3008",
       [](const std::string& in) {
         v1::UnexpectedErrorEvent e;
         ASSERT_TRUE(e.ParseFromString(in));
         EXPECT_FALSE(e.has_typ());
         EXPECT_EQ(Wire(e), "3008");
       }},
      {"unexpected-error kind 7", "3007",
       [](const std::string& in) {
         v1::UnexpectedErrorEvent e;
         ASSERT_TRUE(e.ParseFromString(in));
         // 7 is the highest number in this enum, which makes the 8 of the row before it the first
         // one refused.
         EXPECT_EQ(e.typ(), v1::UE_UPDATESERVERKEYS);
       }},
      {"an invalid kind inside the nested exception", "3a02 0809",
       [](const std::string& in) {
         v1::UnexpectedErrorEvent e;
         ASSERT_TRUE(e.ParseFromString(in));
         ASSERT_TRUE(e.has_exception());
         // The foreign value is kept inside the nested message, not lifted to the outer one, so
         // the nested length stays 02 and the bytes come back unchanged.
         EXPECT_FALSE(e.exception().has_typ());
         EXPECT_EQ(Wire(e), "3a020809");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Unhex(c.input));
  }
}

TEST(TelemetryEventSchema, EnumFunctions) {
  // Runs past both ends of each enum, so -1, 0 and the first number above the range are tried as
  // well.
  for (int v = -1; v <= 9; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(v1::ExceptionTyp_IsValid(v), v >= 1 && v <= 3);
    EXPECT_EQ(v1::UnexpectedErrrorTyp_IsValid(v), v >= 1 && v <= 7);
  }
  // A number without a name gives an empty string instead of an error, so an empty result has to
  // be read as an unknown value.
  EXPECT_EQ(v1::ExceptionTyp_Name(0), "");
  EXPECT_EQ(v1::ExceptionTyp_Name(4), "");
  EXPECT_EQ(v1::UnexpectedErrrorTyp_Name(8), "");
  const char* const exception_names[] = {"EX_INTERNAL", "EX_CRYPTO", "EX_MISC"};
  for (int v = 1; v <= 3; ++v) {
    // The array starts at index 0 and the enum at 1, hence v - 1. Name and parse are checked as
    // inverses of each other.
    EXPECT_EQ(v1::ExceptionTyp_Name(v), exception_names[v - 1]);
    v1::ExceptionTyp parsed;
    ASSERT_TRUE(v1::ExceptionTyp_Parse(exception_names[v - 1], &parsed));
    EXPECT_EQ(parsed, v);
  }
  const char* const error_names[] = {"UE_PKPVERIFY",       "UE_REJECTMK",   "UE_SKIPBOXMK_REKEY",
                                     "UE_SKIPBOXMK_JOIN",  "UE_BBMSG_MISC", "UE_LTM",
                                     "UE_UPDATESERVERKEYS"};
  for (int v = 1; v <= 7; ++v) {
    SCOPED_TRACE(error_names[v - 1]);
    EXPECT_EQ(v1::UnexpectedErrrorTyp_Name(v), error_names[v - 1]);
    v1::UnexpectedErrrorTyp parsed;
    ASSERT_TRUE(v1::UnexpectedErrrorTyp_Parse(error_names[v - 1], &parsed));
    EXPECT_EQ(parsed, v);
  }
  v1::UnexpectedErrrorTyp ltm;
  ASSERT_TRUE(v1::UnexpectedErrrorTyp_Parse("UE_LTM", &ltm));
  // The number goes on the wire, so renumbering the enum would change what stored or sent events
  // mean.
  EXPECT_EQ(ltm, 6);
  v1::ExceptionTyp none;
  EXPECT_FALSE(v1::ExceptionTyp_Parse("EX_NONE", &none));
  // Names match by exact case, so a lower-case spelling is refused like an unknown name.
  EXPECT_FALSE(v1::ExceptionTyp_Parse("ex_misc", &none));
  v1::UnexpectedErrrorTyp none2;
  EXPECT_FALSE(v1::UnexpectedErrrorTyp_Parse("", &none2));
}

TEST(TelemetryEventSchema, TypeNamesAndInitialization) {
  // Each function creates its message afresh, so a row checks an event with nothing filled in
  // unless it sets something itself.
  struct Case {
    std::function<std::string()> name;
    std::function<bool()> initialized;
    const char* expected;
  } cases[] = {
      {[] { return v1::HeartbeatFailureEvent().GetTypeName(); },
       [] { return v1::HeartbeatFailureEvent().IsInitialized(); },
       "halcyxd.v1.HeartbeatFailureEvent"},
      {[] { return v1::LeaderChangeEvent().GetTypeName(); },
       [] { return v1::LeaderChangeEvent().IsInitialized(); }, "halcyxd.v1.LeaderChangeEvent"},
      {[] { return v1::SlowJoinEvent().GetTypeName(); },
       [] { return v1::SlowJoinEvent().IsInitialized(); }, "halcyxd.v1.SlowJoinEvent"},
      {[] { return v1::RejectParticipantEvent().GetTypeName(); },
       [] { return v1::RejectParticipantEvent().IsInitialized(); },
       "halcyxd.v1.RejectParticipantEvent"},
      {[] { return v1::LockMeetingEvent().GetTypeName(); },
       [] { return v1::LockMeetingEvent().IsInitialized(); }, "halcyxd.v1.LockMeetingEvent"},
      {[] { return v1::GuestRetrySuccessEvent().GetTypeName(); },
       [] { return v1::GuestRetrySuccessEvent().IsInitialized(); },
       "halcyxd.v1.GuestRetrySuccessEvent"},
      {[] { return v1::Exception().GetTypeName(); }, [] { return v1::Exception().IsInitialized(); },
       "halcyxd.v1.Exception"},
      {[] { return v1::UnexpectedErrorEvent().GetTypeName(); },
       [] {
         v1::UnexpectedErrorEvent e;
         // Makes the nested message present, so the check also covers an exception record that has
         // no kind set.
         e.mutable_exception();
         return e.IsInitialized();
       },
       "halcyxd.v1.UnexpectedErrorEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.name(), c.expected);
    EXPECT_TRUE(c.initialized());
  }
}

TEST(TelemetryEventSchema, DisabledEventsRefuseToHashWhateverTheyHold) {
  struct Case {
    std::function<void(dizu::DizuHasher&)> hash;
    const char* type;
  } cases[] = {
      {[](dizu::DizuHasher& h) { v1::RejectParticipantEvent().DizuHashInner(h); },
       "halcyxd.v1.RejectParticipantEvent"},
      {[](dizu::DizuHasher& h) {
         // Pairs with the row before it, which hashes an empty event; together they show that the
         // refusal depends on the type and not on its contents.
         v1::RejectParticipantEvent e;
         e.mutable_uid()->set_value("u");
         e.DizuHashInner(h);
       },
       "halcyxd.v1.RejectParticipantEvent"},
      {[](dizu::DizuHasher& h) { v1::LockMeetingEvent().DizuHashInner(h); },
       "halcyxd.v1.LockMeetingEvent"},
      {[](dizu::DizuHasher& h) {
         v1::LockMeetingEvent e;
         e.set_lock(true);
         e.DizuHashInner(h);
       },
       "halcyxd.v1.LockMeetingEvent"},
      {[](dizu::DizuHasher& h) { v1::GuestRetrySuccessEvent().DizuHashInner(h); },
       "halcyxd.v1.GuestRetrySuccessEvent"},
      {[](dizu::DizuHasher& h) { v1::Exception().DizuHashInner(h); }, "halcyxd.v1.Exception"},
      {[](dizu::DizuHasher& h) {
         v1::Exception e;
         e.set_typ(v1::EX_CRYPTO);
         e.set_code(8);
         e.DizuHashInner(h);
       },
       "halcyxd.v1.Exception"},
      {[](dizu::DizuHasher& h) { v1::UnexpectedErrorEvent().DizuHashInner(h); },
       "halcyxd.v1.UnexpectedErrorEvent"},
      {[](dizu::DizuHasher& h) {
         v1::UnexpectedErrorEvent e;
         e.set_typ(v1::UE_LTM);
         e.mutable_exception();
         e.DizuHashInner(h);
       },
       "halcyxd.v1.UnexpectedErrorEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::string captured;
    dizu::DizuHasher h;
    // Has to be attached before the message is hashed, since it collects the bytes fed to the
    // hasher from here on.
    h.CaptureInto(&captured);
    try {
      c.hash(h);
      ADD_FAILURE() << "hashing did not throw";
    } catch (const dizu::DizuDisabledException& e) {
      // The text ends in the full type name, so the log shows which message was hashed by mistake.
      EXPECT_EQ(std::string(e.what()), std::string("DIZU disabled for message: ") + c.type);
    }
    // Finishes the hash before the capture is read, so bytes held back until the end would show up
    // too.
    h.Final();
    EXPECT_EQ(captured, "") << "nothing is fed before the refusal";
  }
  // The free function lets the refusal through, so a caller gets an exception and no digest.
  EXPECT_THROW(dizu::DizuHash(v1::Exception()), dizu::DizuDisabledException);
}

// ---------------------------------------------------------------------------
// Builders.

TEST(TelemetryEventBuilders, HeartbeatFailure) {
  // Arguments run user, own id, UUID, reasons, which is not the field order. The two ids have
  // distinct types, UserID and MeetingUserID.
  const v1::HeartbeatFailureEvent e = telemetry::MakeHeartbeatFailureEvent(
      UserID("u"), Muid("00ff"), "m-1", std::vector<uint32_t>{4, 300, 4});
  // Reasons in the given order (repeats kept), then UUID, own id, user.
  EXPECT_EQ(Wire(e), Compact("0804 08ac02 0804 1205 0a036d2d31 1a04 0a0200ff 2203 0a0175"));
  // Four entries: reasons 4, 300 and 4 as an array of three, the UUID as text, the own id as two
  // raw bytes (42 00ff) and the user as text.
  ExpectDizu(e, "a4 01 83 04 19012c 04 02 a101636d2d31 03 a1014200ff 04 a1016175");
  // The builder leaves both spare fields unset, so they add nothing to the digest.
  EXPECT_FALSE(e.has_spare_fields());
  EXPECT_FALSE(e.has_spare_bytes());
}

TEST(TelemetryEventBuilders, EmptyValuesStillMarkTheirRecordsPresent) {
  // An empty argument is still stored as a value, giving 02 0a00: a nested record that holds an
  // empty field. That differs from a record marked present without a value, which is just 00. An
  // empty reason list writes nothing at all.
  struct Case {
    const char* name;
    std::function<std::string()> wire;
    const char* expected;
  } cases[] = {
      {"heartbeat failure",
       [] { return Wire(telemetry::MakeHeartbeatFailureEvent(UserID(), MeetingUserID(), "", {})); },
       "1202 0a00 1a02 0a00 2202 0a00"},
      {"leader change, poster's user absent",
       [] { return Wire(telemetry::MakeLeaderChangeEvent(MeetingUserID(), MeetingUserID(), "")); },
       "0a02 0a00 1202 0a00 2202 0a00"},
      {"reject participant",
       [] {
         return Wire(
             telemetry::MakeRejectParticipantEvent(UserID(), MeetingUserID(), "", MeetingUserID()));
       },
       "0a02 0a00 1202 0a00 1a02 0a00 2202 0a00"},
      {"lock meeting, unlock written",
       [] { return Wire(telemetry::MakeLockMeetingEvent(UserID(), MeetingUserID(), "", false)); },
       "0a02 0a00 1202 0a00 1a02 0a00 2000"},
      {"guest retry", [] { return Wire(telemetry::MakeGuestRetrySuccessEvent(UserID())); },
       "0a02 0a00"},
      {"unexpected error",
       [] {
         // The thrown int is no known error type, so the nested exception is kind 3 alone, written
         // as 3a02 0803.
         return Wire(telemetry::MakeUnexpectedErrorEvent(UserID(), MeetingUserID(), UserID(),
                                                         MeetingUserID(), "", v1::UE_PKPVERIFY,
                                                         std::make_exception_ptr(1)));
       },
       "0a02 0a00 1202 0a00 1a02 0a00 2202 0a00 2a02 0a00 3001 3a02 0803"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.wire(), Compact(c.expected));
  }
}

TEST(TelemetryEventBuilders, LeaderChange) {
  // The new leader comes first and the poster second. Both are member ids, so swapped arguments
  // would compile and name the wrong leader.
  const v1::LeaderChangeEvent e = telemetry::MakeLeaderChangeEvent(Muid("ab"), Muid("01"), "m");
  EXPECT_FALSE(e.has_poster_uid());
  EXPECT_EQ(Wire(e), Compact("0a03 0a01ab 1203 0a016d 2203 0a0101"));
  // The poster's user stays unset, so the keys jump from 02 to 04 and the map counts three
  // entries.
  ExpectDizu(e, "a3 01 a10141ab 02 a101616d 04 a1014101");
}

TEST(TelemetryEventBuilders, RejectParticipantPutsTheRejectedBytesInTheUuidField) {
  const v1::RejectParticipantEvent e =
      telemetry::MakeRejectParticipantEvent(UserID("u"), Muid("01"), "m", Muid("ff00"));
  EXPECT_EQ(e.meeting_userid().value(), Unhex("01"));
  // ff cannot occur in UTF-8 text, so this value shows that the id's bytes pass through unchanged.
  EXPECT_EQ(e.reject_meeting_uuid().value(), Unhex("ff00"));
  EXPECT_EQ(Wire(e), Compact("0a03 0a0101 1203 0a016d 1a03 0a0175 2204 0a02ff00"));
}

TEST(TelemetryEventBuilders, LockMeetingAndGuestRetry) {
  EXPECT_EQ(Wire(telemetry::MakeLockMeetingEvent(UserID("u"), Muid("01"), "m", true)),
            Compact("0a03 0a0101 1203 0a016d 1a03 0a0175 2001"));
  // Differs from the locked event only in the last byte; the unlock is written as 2000 and not
  // left out.
  EXPECT_EQ(Wire(telemetry::MakeLockMeetingEvent(UserID("u"), Muid("01"), "m", false)),
            Compact("0a03 0a0101 1203 0a016d 1a03 0a0175 2000"));
  EXPECT_EQ(Wire(telemetry::MakeGuestRetrySuccessEvent(UserID("u"))), Compact("0a03 0a0175"));
}

TEST(TelemetryEventBuilders, UnexpectedErrorCarriesTheAssociatedUserTextAsBytes) {
  // Fields 1 to 7 hold the user, own id, associated user, associated id, UUID, kind and exception.
  // The associated id is empty here but still present as 2202 0a00.
  const v1::UnexpectedErrorEvent e = telemetry::MakeUnexpectedErrorEvent(
      UserID("u"), Muid("01"), UserID("v"), MeetingUserID(), "m", v1::UE_LTM,
      std::make_exception_ptr(std::runtime_error("lock failed")));
  EXPECT_EQ(e.associated_uid().value(), "v");
  EXPECT_EQ(e.typ(), v1::UE_LTM);
  // The exception travels as its kind only (0803); its text "lock failed" does not appear in the
  // bytes.
  EXPECT_EQ(Wire(e),
            Compact("0a03 0a0175 1203 0a0101 1a03 0a0176 2202 0a00 2a03 0a016d 3006 3a02 0803"));
}

TEST(TelemetryEventBuilders, SerializeExceptionByKind) {
  // Has no base class, so only a catch-all handler can take it.
  struct Hidden {};  // neither an InternalError nor a standard exception
  // The first three rows are internal errors with kind, code and reason. As varints, f12e is 6001,
  // b4ea01 is 30004 and d936 is 7001. A crypto error keeps its code but has no reason, and the
  // remaining rows are reduced to the kind.
  struct Case {
    const char* name;
    std::exception_ptr error;
    const char* wire;
  } cases[] = {
      {"protobuf parse error: internal, code 6001, reason 2",
       std::make_exception_ptr(ProtobufParseException("halcyxd.v1.X")), "0801 10f12e 1802"},
      {"client error with reason 0 still writes the reason",
       std::make_exception_ptr(VakInfoError("empty adn")), "0801 10b4ea01 1800"},
      {"heartbeat error keeps the telemetry reason, not its failure reason",
       std::make_exception_ptr(HeartbeatException(12, "x")), "0801 10d936 1807"},
      {"crypto error: code only",
       std::make_exception_ptr(tarnik::CryptoException(tarnik::TarnikError::VERIFICATION_FAILED)),
       "0802 1008"},
      {"standard exception: kind only", std::make_exception_ptr(std::logic_error("x")), "0803"},
      {"a thrown int: kind only", std::make_exception_ptr(42), "0803"},
      {"another thrown object: kind only", std::make_exception_ptr(Hidden{}), "0803"},
      {"no exception at all: kind only", std::exception_ptr(), "0803"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Exception out;
    // Runs in error handling, so it must not throw itself. The null pointer needs care because
    // std::rethrow_exception may not be given one.
    ASSERT_NO_THROW(out = telemetry::SerializeException(c.error));
    // An unset kind would read as EX_INTERNAL, so presence is checked separately from the bytes.
    EXPECT_TRUE(out.has_typ());
    EXPECT_EQ(Wire(out), Compact(c.wire));
  }
}

}  // namespace
}  // namespace halcyx
