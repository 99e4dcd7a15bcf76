/*
 * Checks the event-posting messages in two forms side by side: the protobuf wire bytes, and the
 * DIZU encoding, a CBOR map keyed by field number that is the input to the hash. The forms differ
 * where a byte string is set but empty, which the wire shows and the hash leaves out. A request is
 * built with a version, filled with events, then copied with an access token for sending. A
 * response goes through a parser that throws on malformed bytes.
 */
#include "protocol/event_posting/event_posting.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/types_test_util.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::ExpectDizu;
using types_test::Unhex;
using types_test::Wire;
namespace ep = event_posting;
using halcyxd::v1::PostEventRequest;
using halcyxd::v1::PostEventResponse;

TEST(PostEventRequest, VersionOnlyKnownAnswer) {
  const PostEventRequest request = ep::NewPostEventRequest(SemVer{1, 2, 3});
  EXPECT_EQ(Wire(request), Compact("42 06 08 01 10 02 18 03"));
  // a1 opens a map of one pair. Key 08 is the version's field number (wire tag 42 is 8 * 8 + 2),
  // and a3 opens the inner map 1:1, 2:2, 3:3.
  ExpectDizu(request, "a1 08 a3 01 01 02 02 03 03");
  EXPECT_EQ(ep::EventCount(request), 0);

  const PostEventRequest library = ep::NewPostEventRequest();
  EXPECT_EQ(library.semver().major(), g_semversion.major);
  EXPECT_EQ(library.semver().minor(), g_semversion.minor);
  EXPECT_EQ(library.semver().patch(), g_semversion.patch);
  EXPECT_TRUE(library.IsInitialized());
  // A zero part is still written, as the required fields demand.
  EXPECT_EQ(Wire(ep::NewPostEventRequest(SemVer{0, 0, 0})), Compact("42 06 0800 1000 1800"));
}

TEST(PostEventRequest, IncompleteVersionFailsTheFullParse) {
  PostEventRequest none;
  // Initialised even with no version, because required parts are checked only inside a sub-message
  // that is present.
  EXPECT_TRUE(none.IsInitialized());
  PostEventRequest parsed;
  EXPECT_TRUE(parsed.ParseFromString(""));

  // semver 1.2 without its patch number.
  const std::string partial = Unhex("42 04 08 01 10 02");
  // The version is present here and lacks a required part, so the full parse fails on well-formed
  // bytes. The partial parse accepts the same bytes and leaves the gap for IsInitialized to
  // report.
  EXPECT_FALSE(parsed.ParseFromString(partial));
  EXPECT_TRUE(parsed.ParsePartialFromString(partial));
  EXPECT_FALSE(parsed.IsInitialized());
}

TEST(PostEventRequest, HashableEventsAndEdges) {
  struct Case {
    const char* name;
    std::function<void(PostEventRequest&)> fill;
    const char* wire;
    const char* encoding;
  } cases[] = {
      {"empty", [](PostEventRequest&) {}, "", "a0"},
      {"empty heartbeat failure", [](PostEventRequest& r) { r.mutable_heartbeat_failure(); },
       "0a00", "a1 01 a0"},
      {"leader change and slow join",
       [](PostEventRequest& r) {
         // Three nested messages give three nested maps: 02, then 01, then 01 with the one-byte
         // string 41 ab. The slow join has no content but is present, so it still adds 03 a0.
         r.mutable_leader_change()->mutable_new_leader_userid()->set_value("\xab");
         r.mutable_slow_join();
       },
       "1205 0a03 0a01ab 1a00", "a2 02 a1 01 a1 01 41ab 03 a0"},
      {"empty token", [](PostEventRequest& r) { r.mutable_access_token()->set_value(""); },
       "2202 0a00", "a1 04 a0"},
      {"spare fields and empty spare bytes",
       [](PostEventRequest& r) {
         r.mutable_spare_fields();
         r.set_spare_bytes("");
       },
       "7200 7a00", "a1 0e a0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PostEventRequest r;
    c.fill(r);
    EXPECT_EQ(Wire(r), Compact(c.wire));
    ExpectDizu(r, c.encoding);
  }
}

TEST(PostEventRequest, UnhashableEventsMakeTheRequestUnhashable) {
  struct Case {
    const char* type;
    std::function<void(PostEventRequest&)> set;
  } cases[] = {
      {"halcyxd.v1.UnexpectedErrorEvent",
       [](PostEventRequest& r) { r.mutable_unexpected_error_event(); }},
      {"halcyxd.v1.LockMeetingEvent", [](PostEventRequest& r) { r.mutable_lock_meeting(); }},
      {"halcyxd.v1.RejectParticipantEvent",
       [](PostEventRequest& r) { r.mutable_reject_participant(); }},
      {"halcyxd.v1.GuestRetrySuccessEvent",
       [](PostEventRequest& r) { r.mutable_guest_retry_success(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    PostEventRequest r = ep::NewPostEventRequest();
    // This event can be hashed and is set first, so the name in the error must come from the event
    // added next, not from the request or from this one.
    r.mutable_heartbeat_failure();
    c.set(r);
    try {
      dizu::DizuHash(r);
      ADD_FAILURE() << "hashed";
    } catch (const dizu::DizuDisabledException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("DIZU disabled for message: ") + c.type);
    }
  }
}

TEST(PostEventRequest, TwoEventsParseAndSerialiseBoth) {
  PostEventRequest r;
  r.mutable_heartbeat_failure()->add_reasons(4);
  // False is written as 20 00 because the field was set explicitly. The events are separate
  // fields, not a oneof, so setting this one does not clear the heartbeat failure.
  r.mutable_lock_meeting()->set_lock(false);
  EXPECT_EQ(ep::EventCount(r), 2);
  const std::string wire = Compact("0a02 0804 3202 2000");
  EXPECT_EQ(Wire(r), wire);
  PostEventRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(Unhex(wire)));
  EXPECT_EQ(ep::EventCount(parsed), 2);
  EXPECT_EQ(Wire(parsed), wire);
}

TEST(PostEventRequest, TheSentCopyCarriesTheClientsToken) {
  PostEventRequest built = ep::NewPostEventRequest(SemVer{1, 2, 3});
  built.mutable_guest_retry_success()->mutable_uid()->set_value("u");

  // An empty token is still attached: 22 02 0a 00 is field 4 holding an empty value. It precedes
  // the version (field 8) and the event (field 9) because fields are written in number order.
  const PostEventRequest empty_token = ep::WithAccessToken(built, "");
  EXPECT_EQ(Wire(empty_token), Compact("2202 0a00 42 06 080110021803 4a05 0a03 0a0175"));

  PostEventRequest with_old = built;
  with_old.mutable_access_token()->set_value("old");
  const PostEventRequest sent = ep::WithAccessToken(with_old, "new");
  EXPECT_EQ(sent.access_token().value(), "new");
  EXPECT_EQ(with_old.access_token().value(), "old");  // the caller's request is left alone
  EXPECT_FALSE(built.has_access_token());
  EXPECT_EQ(sent.guest_retry_success().uid().value(), "u");
}

TEST(PostEventResponse, ReaderKeepsWhatItDoesNotKnow) {
  ExpectDizu(PostEventResponse(), "a0");
  EXPECT_EQ(Wire(PostEventResponse()), "");

  const PostEventResponse r = ep::ParsePostEventResponse(Unhex("0801 7200 7a01 61"));
  EXPECT_TRUE(r.has_spare_fields());
  EXPECT_EQ(r.spare_bytes(), "a");
  // Field 1 is unknown: kept, written after the known fields, never hashed.
  EXPECT_EQ(Wire(r), Compact("7200 7a01 61 0801"));
  ExpectDizu(r, "a2 0e a0 0f 4161");

  try {
    // The length byte claims five bytes and only one follows.
    ep::ParsePostEventResponse(Unhex("7a05 61"));
    ADD_FAILURE() << "parsed";
  } catch (const ProtobufParseException& e) {
    EXPECT_EQ(e.code(), 6001);
    EXPECT_EQ(e.message(), "parsing message error: halcyxd.v1.PostEventResponse");
  }
}

}  // namespace
}  // namespace halcyx
