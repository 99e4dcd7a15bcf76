// The web-service envelopes as the host decodes and encodes them: exact
// bytes, presence of set-but-empty fields, undeclared fields, maps.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "protocol/client/halcyx-web-service.pb.h"
#include "support/tarnik/independent_crypto.h"
#include "types_test_util.h"

namespace {

using namespace halcyx_web_service;
using halcyx::test::Base64Standard;
using types_test::Compact;
using types_test::Parse;
using types_test::Unhex;
using types_test::Wire;

// The outer message adds a tag and a length around the inner one: 0a 05 encloses the five bytes of
// req_id "abc". The seven bytes in total leave one over after two groups of three, hence the == at
// the end of the Base64 text.
TEST(WebServiceSchema, TheTwoWorkedEncodings) {
  Request cancel;
  cancel.mutable_cancel_request()->set_req_id("abc");
  EXPECT_EQ(Wire(cancel), "0a050a03616263");
  EXPECT_EQ(Base64Standard(cancel.SerializeAsString()), "CgUKA2FiYw==");

  Response answer;
  HTTPResponse* http = answer.mutable_http_response();
  http->set_req_id("abc");
  http->set_status(200);
  http->set_body("ok");
  // 12 0c is field 2 with twelve bytes: five for req_id, three for status (200 is c8 01) and four
  // for body.
  EXPECT_EQ(Wire(answer), Compact("12 0c 0a03616263 18c801 2a026f6b"));
}

TEST(WebServiceSchema, SetFieldsAreWrittenEvenWhenEmptyUnsetOnesNever) {
  struct Case {
    const char* name;
    std::string wire;
    const char* hex;
  };
  CancelRequest empty_id;
  empty_id.set_req_id("");
  HTTPRequest privacy_false;
  privacy_false.set_privacy_mode(false);
  // An empty payload still leaves 42 00 on the wire, so a request with an empty body differs from
  // plain_get, which has no payload field.
  HTTPRequest empty_post;
  empty_post.set_method("POST");
  empty_post.set_payload("");
  HTTPRequest plain_get;
  plain_get.set_req_id("i");
  plain_get.set_method("GET");
  plain_get.set_url("u");
  HTTPResponse zero_status;
  zero_status.set_status(0);
  HTTPResponse status_200;
  status_200.set_status(200);
  // A repeated field has no has-bit: without elements nothing of it is written. An element that is
  // itself empty does count, and gives 1a 00 in the next message.
  DNSTXTLookupResponse no_records;
  no_records.set_req_id("i");
  DNSTXTLookupResponse records;
  records.add_records("b");
  records.add_records("");
  records.add_records("a");
  // Inside a map entry both key and value are written, even when empty: 22 05 holds 0a 01 61 for
  // the key and 12 00 for the value.
  HTTPRequest empty_header;
  (*empty_header.mutable_request_headers())["a"] = "";
  // Calling mutable_ is enough to make the sub-message present, so it is written with length 0
  // although none of its fields is set.
  Request empty_envelope_field;
  empty_envelope_field.mutable_dns_txt_lookup_request();

  const Case cases[] = {
      {"empty req_id", Wire(empty_id), "0a00"},
      {"privacy_mode false", Wire(privacy_false), "2800"},
      {"POST with an empty body", Wire(empty_post), "1204504f5354 4200"},
      {"GET: no field 5 to 8", Wire(plain_get), "0a0169 1203474554 1a0175"},
      {"status 0", Wire(zero_status), "1800"},
      {"status 200", Wire(status_200), "18c801"},
      {"no records: no field 3", Wire(no_records), "0a0169"},
      {"records in order, an empty one too", Wire(records), "1a0162 1a00 1a0161"},
      {"map entry with an empty value", Wire(empty_header), "2205 0a0161 1200"},
      {"empty sub-message", Wire(empty_envelope_field), "1a00"},
      {"nothing set", Wire(HTTPRequest()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.wire, Compact(c.hex));
  }
}

// Fields 5 to 8 follow field 4, the request headers, in number order: the flag (28), the tunnel
// (32), its headers (3a) and the payload (42). Each map has a single entry, which keeps the exact
// bytes predictable; with more entries the order would be open.
TEST(WebServiceSchema, PrivacyFieldsFollowTheRequestHeaders) {
  HTTPRequest r;
  r.set_req_id("i");
  (*r.mutable_request_headers())["h"] = "v";
  r.set_privacy_mode(true);
  r.set_additional_proxy_tunnel("p");
  (*r.mutable_additional_proxy_tunnel_headers())["t"] = "w";
  r.set_payload("b");
  EXPECT_EQ(Wire(r), Compact("0a0169 2206 0a0168 120176 2801 320170 3a06 0a0174 120177 420162"));
}

// The getters return 0, "" or false for an absent field, so a caller needs the has_ functions to
// tell a missing status from status 0. Empty input is a valid message with nothing set.
TEST(WebServiceSchema, AbsentFieldsReadAsEmpty) {
  const HTTPResponse r = Parse<HTTPResponse>("0a0169");
  EXPECT_FALSE(r.has_status());
  EXPECT_EQ(r.status(), 0u);
  EXPECT_FALSE(r.has_error());
  EXPECT_EQ(r.error(), "");
  const HTTPRequest q = Parse<HTTPRequest>("");
  EXPECT_FALSE(q.has_privacy_mode());
  EXPECT_FALSE(q.privacy_mode());
}

TEST(WebServiceSchema, UndeclaredFieldOneOfResponseComesBackLast) {
  // Field 1 (a string "x") before the declared field 2.
  const Response r = Parse<Response>("0a0178 12050a03616263");
  // The undeclared field does not disturb the declared one. On writing, known fields come first
  // and the kept bytes follow, so the output differs in order from the input.
  EXPECT_EQ(r.http_response().req_id(), "abc");
  EXPECT_EQ(Wire(r), Compact("12050a03616263 0a0178"));

  // A declared number with another wire type (status as fixed32) is kept
  // the same way.
  const HTTPResponse wrong = Parse<HTTPResponse>("1d01020304 0a0169");
  // 1d is field 3 with wire type 5, while status is a varint. The four bytes are not converted,
  // and status remains unset.
  EXPECT_FALSE(wrong.has_status());
  EXPECT_EQ(Wire(wrong), Compact("0a0169 1d01020304"));
}

// The two answers are separate optional fields, not a oneof, where the later one would clear the
// earlier. Code that expects a single answer has to check for both, since parsing accepts a
// message with two.
TEST(WebServiceSchema, BothAnswersParseAndStay) {
  const Response r = Parse<Response>("12030a0161 1a030a0162");
  EXPECT_TRUE(r.has_http_response());
  EXPECT_TRUE(r.has_dns_txt_lookup_response());
  EXPECT_EQ(r.dns_txt_lookup_response().req_id(), "b");
  EXPECT_EQ(Wire(r), Compact("12030a0161 1a030a0162"));

  // A Request may hold all three; each keeps its own presence.
  const Request q = Parse<Request>("0a00 1200 1a00");
  EXPECT_TRUE(q.has_cancel_request() && q.has_http_request() && q.has_dns_txt_lookup_request());
}

// A repeated occurrence replaces the earlier one without an error, for a plain field as for a map
// key: header "k" ends as "2" in a map of one entry, and req_id as "b".
TEST(WebServiceSchema, RepeatedFieldsAndMapKeysKeepTheLastOccurrence) {
  // headers {"k": "1"}, then {"k": "2"}; req_id "a" then "b".
  const HTTPResponse r = Parse<HTTPResponse>("0a0161 2206 0a016b 120131 2206 0a016b 120132 0a0162");
  EXPECT_EQ(r.headers().size(), 1u);
  EXPECT_EQ(r.headers().at("k"), "2");
  EXPECT_EQ(r.req_id(), "b");
  // A map entry without key or value gives empty ones.
  const HTTPResponse bare = Parse<HTTPResponse>("2200");
  // The size check comes first and ends the test if the map is empty, before at() asks for a key.
  ASSERT_EQ(bare.headers().size(), 1u);
  EXPECT_EQ(bare.headers().at(""), "");
}

TEST(WebServiceSchema, HeaderMapsRoundTripAsSets) {
  HTTPRequest r;
  // The value of "z" is a lone ff byte, which is not valid UTF-8, so the round trip also shows
  // that header values pass through unchecked.
  const std::map<std::string, std::string> headers = {
      {"authorization", "x"}, {"content-type", "application/x-protobuf"}, {"a", ""}, {"z", "\xff"}};
  for (const auto& h : headers) (*r.mutable_request_headers())[h.first] = h.second;
  // The order on the wire is the runtime's, so only the decoded maps compare.
  HTTPRequest back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  // Copying into a std::map sorts the entries, which makes the comparison independent of the order
  // in which the protobuf map yields them.
  const std::map<std::string, std::string> decoded(back.request_headers().begin(),
                                                   back.request_headers().end());
  EXPECT_EQ(decoded, headers);
}

TEST(WebServiceSchema, BytesTravelUnchangedAndTruncatedInputFails) {
  HTTPResponse r;
  // The explicit length matters: the first byte is zero, and without the length the string would
  // end up empty.
  r.set_body(std::string("\x00\xff\xc3(", 4));  // not UTF-8
  HTTPResponse back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(back.body(), r.body());

  // Response declares fields 2 and 3 as sub-messages, so the inputs starting with 0a or 18 are
  // skipped as unknown and must fail there: a missing length, a length of 5 with three bytes left,
  // a missing varint and an unfinished one. The last input cuts a declared field after its tag.
  for (const char* hex : {"0a", "0a05616263", "18", "18ff", "12"}) {
    SCOPED_TRACE(hex);
    Response m;
    EXPECT_FALSE(m.ParseFromString(Unhex(hex)));
  }
}

// The type names are not part of the bytes checked above, so a renamed package or message would
// show up here and leave those tests passing.
TEST(WebServiceSchema, TypeNames) {
  EXPECT_EQ(CancelRequest().GetTypeName(), "halcyx_web_service.CancelRequest");
  EXPECT_EQ(HTTPRequest().GetTypeName(), "halcyx_web_service.HTTPRequest");
  EXPECT_EQ(DNSTXTLookupRequest().GetTypeName(), "halcyx_web_service.DNSTXTLookupRequest");
  EXPECT_EQ(Request().GetTypeName(), "halcyx_web_service.Request");
  EXPECT_EQ(HTTPResponse().GetTypeName(), "halcyx_web_service.HTTPResponse");
  EXPECT_EQ(DNSTXTLookupResponse().GetTypeName(), "halcyx_web_service.DNSTXTLookupResponse");
  EXPECT_EQ(Response().GetTypeName(), "halcyx_web_service.Response");
}

}  // namespace
