/*
 * Exercises the JSON helpers from text to value and back: strict parsing to an object, lookup of a
 * string member, building and merging values, and writing them out. Many tests parse a literal
 * first and hand the result to the helper under test, so a broken parser also shows up in the
 * lookup, merge and writer tests. Parse failures are expected with code 1 and reason 5, lookup
 * failures with code 2 and reason 6. The expected output relies on jsoncpp holding object members
 * sorted by name.
 */
#include "foundation/json.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/errors.h"

namespace halcyx {
namespace json {
namespace {

// ExpectError runs `fn` and checks that it throws exactly `Error` (an
// InternalError) with `code`, `reason` and `message`.
template <typename Error, typename Fn>
void ExpectError(Fn&& fn, int code, int reason, const std::string& message) {
  // An exception of another type is not caught here: it leaves the helper, and GoogleTest reports
  // it as a failure of the calling test. A plain return from fn is recorded by ADD_FAILURE, which
  // lets the test go on to its next check.
  try {
    fn();
    ADD_FAILURE() << "no exception; expected: " << message;
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.reason(), reason);
    EXPECT_EQ(e.source_kind(), 4);
    EXPECT_EQ(e.message(), message);
    // what() puts the code in front of the text, so code 1 gives "1: JSON parse error: ...", while
    // message() holds the text alone.
    EXPECT_EQ(std::string(e.what()), std::to_string(code) + ": " + message);
  }
}

TEST(JsonParse, ObjectsAreReturned) {
  const Json::Value empty = parseStringAsObject("{}");
  EXPECT_TRUE(empty.isObject());
  EXPECT_EQ(empty.size(), 0u);

  // Blanks before the object and a newline after it are accepted; it is other text after the
  // closing brace that strict mode refuses.
  const Json::Value v = parseStringAsObject(" {\"a\": 1, \"b\": {\"c\": \"x\"}}\n");
  EXPECT_EQ(v["a"].asInt(), 1);
  EXPECT_EQ(v["b"]["c"].asString(), "x");
}

TEST(JsonParse, StrictModeRefusesWhatALenientReaderTakes) {
  // Each text carries the strict reader's own error, never the text of the
  // not-an-object case.
  const struct {
    const char* name;
    const char* text;
    // A fragment of the message, not the whole: the reader puts the line and column in front of
    // it, so the check searches for it.
    const char* reader_error;
  } kCases[] = {
      {"empty text", "", "Syntax error: value, object or array expected."},
      {"characters after the object", "{} x", "Extra non-whitespace after JSON value."},
      {"two objects", "{}{}", "Extra non-whitespace after JSON value."},
      {"duplicate member", "{\"a\":1,\"a\":2}", "Duplicate key: 'a'"},
      {"single quotes", "{'a':1}", "Missing '}' or object member name"},
      {"unquoted name", "{a:1}", "Missing '}' or object member name"},
      {"trailing comma", "{\"a\":1,}", "Missing '}' or object member name"},
      {"NaN", "{\"a\":NaN}", "Syntax error: value, object or array expected."},
      {"number at the root", "1", "A valid JSON document must be either an array or an object"},
      {"string at the root", "\"s\"", "A valid JSON document must be either an array or an object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      parseStringAsObject(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const JSONParseException& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), 5);
      // rfind with position 0 can match at the start alone, which makes this a starts-with check.
      // The prefix stops before the column number because that differs from case to case.
      EXPECT_EQ(e.message().rfind("JSON parse error: * Line 1, Column ", 0), 0u) << e.message();
      EXPECT_NE(e.message().find(c.reader_error), std::string::npos) << e.message();
    }
  }
}

TEST(JsonParse, EachParseStartsAfresh) {
  // The reader is kept from one parse to the next; nothing of an earlier
  // document, failed or not, is left in a later result or error.
  EXPECT_THROW(parseStringAsObject("{\"a\":1,\"a\":2}"), JSONParseException);
  // The two texts differ only in blanks, so their values must be equal. This parse comes right
  // after a failed one, which makes it the check that the failure left nothing behind.
  EXPECT_EQ(parseStringAsObject("{\"b\":2}"), parseStringAsObject(" {\"b\" : 2} "));
  try {
    // The text ends where a value is due, so this parse fails with an error of its own. Finding
    // "Duplicate" in it would mean that the first parse's error list had survived.
    parseStringAsObject("{\"c\":");
    ADD_FAILURE() << "parsed";
  } catch (const JSONParseException& e) {
    EXPECT_EQ(e.message().find("Duplicate"), std::string::npos) << e.message();
  }
  EXPECT_EQ(parseStringAsObject("{\"a\":1}").size(), 1u);
}

TEST(JsonParseThreads, ThreadsParseAtOnce) {
  std::vector<std::thread> threads;
  // One counter per thread. The vector gets its full size before any thread starts and is never
  // resized, so the threads can increment their own elements without a lock.
  std::vector<int> parsed(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&parsed, t] {
      const std::string text = "{\"t\":" + std::to_string(t) + "}";
      for (int i = 0; i < 200; ++i) {
        // Each thread parses its own number, so a result mixed up between threads is not counted.
        // Thread 2, for example, reaches 200 only if all of its parses give 2.
        if (parseStringAsObject(text)["t"].asInt() == t) ++parsed[static_cast<size_t>(t)];
        try {
          // A failing parse follows each good one, so that error state is also produced while
          // other threads are parsing. An exception of another type would escape the thread
          // function and terminate the program.
          parseStringAsObject("{");
        } catch (const JSONParseException&) {
        }
      }
    });
  }
  // The joins must come before the comparison: they make the threads' increments visible here and
  // end all access to the vector.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(parsed, std::vector<int>(4, 200));
}

TEST(JsonParse, ArrayRootIsNotAnObject) {
  // The strict reader accepts an array at the root, unlike a number or a string, so this refusal
  // comes from the check made after reading. Its message therefore has no line or column.
  ExpectError<JSONParseException>([] { parseStringAsObject("[1, 2]"); }, 1, 5,
                                  "JSON parse error: input json is not an object");
  ExpectError<JSONParseException>([] { parseStringAsObject("[]"); }, 1, 5,
                                  "JSON parse error: input json is not an object");
}

TEST(JsonGetString, ReturnsTheMember) {
  const Json::Value v = parseStringAsObject(R"({"iss": "https://idp", "empty": ""})");
  EXPECT_EQ(getStringFromObject(v, "iss", RequireNonEmpty), "https://idp");
  EXPECT_EQ(getStringFromObject(v, "iss", AllowEmpty), "https://idp");
  EXPECT_EQ(getStringFromObject(v, "empty", AllowEmpty), "");
}

TEST(JsonGetString, FailuresNameTheMemberAndTheType) {
  // The numbers are chosen for the type jsoncpp gives them: -1 is stored as int,
  // 18446744073709551615 is 2^64 - 1 and fits only the unsigned type, and 1.5 is real.
  const Json::Value v = parseStringAsObject(
      R"({"empty": "", "t": true, "i": -1, "u": 18446744073709551615, "r": 1.5,
          "n": null, "a": [], "o": {}})");
  const struct {
    const char* name;
    Json::Value object;
    const char* member;
    GetStringFromObjectOpt option;
    const char* message;
  } kCases[] = {
      {"array instead of object", Json::Value(Json::arrayValue), "x", RequireNonEmpty,
       "JSON error: expected a JSON object, got array"},
      {"null instead of object", Json::Value(), "x", AllowEmpty,
       "JSON error: expected a JSON object, got null"},
      {"string instead of object", Json::Value("s"), "x", RequireNonEmpty,
       "JSON error: expected a JSON object, got string"},
      {"missing member", v, "absent", RequireNonEmpty, "JSON error: \"absent\" field is required"},
      {"missing member, empty allowed", v, "absent", AllowEmpty,
       "JSON error: \"absent\" field is required"},
      {"empty string", v, "empty", RequireNonEmpty,
       "JSON error: \"empty\" field must not be an empty string"},
      {"boolean", v, "t", AllowEmpty, "JSON error: expected \"t\" to be a string, got boolean"},
      {"int", v, "i", RequireNonEmpty, "JSON error: expected \"i\" to be a string, got int"},
      {"uint", v, "u", RequireNonEmpty, "JSON error: expected \"u\" to be a string, got uint"},
      {"real", v, "r", RequireNonEmpty, "JSON error: expected \"r\" to be a string, got real"},
      {"null member", v, "n", AllowEmpty, "JSON error: expected \"n\" to be a string, got null"},
      {"array member", v, "a", RequireNonEmpty,
       "JSON error: expected \"a\" to be a string, got array"},
      {"object member", v, "o", RequireNonEmpty,
       "JSON error: expected \"o\" to be a string, got object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // AllowEmpty relaxes nothing but the check for an empty string. A missing member, a null
    // member or a value of another type fails under either option.
    ExpectError<JSONGetValueException>([&] { getStringFromObject(c.object, c.member, c.option); },
                                       2, 6, c.message);
  }
}

TEST(JsonValueTypes, Names) {
  // The first element is a plain int so that 8 and -1, which lie outside jsoncpp's value types 0
  // to 7, can stand in the same table.
  const std::pair<int, const char*> kCases[] = {
      {Json::nullValue, "null"},
      {Json::intValue, "int"},
      {Json::uintValue, "uint"},
      {Json::realValue, "real"},
      {Json::stringValue, "string"},
      {Json::booleanValue, "boolean"},
      {Json::arrayValue, "array"},
      {Json::objectValue, "object"},
      {8, "unknown"},
      {-1, "unknown"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.second);
    EXPECT_EQ(valueTypeToString(static_cast<Json::ValueType>(c.first)), c.second);
  }
}

TEST(JsonBuild, ArraysAndObjectsKeepOrderAndLastName) {
  // An empty list must give an empty array, not a null value, which would be written as "null".
  const Json::Value empty_array = makeArray({});
  EXPECT_TRUE(empty_array.isArray());
  EXPECT_EQ(to_string(empty_array), "[]");
  EXPECT_EQ(to_string(makeArray({Json::Value(2), Json::Value("a"), Json::Value(true)})),
            "[2,\"a\",true]");

  const Json::Value empty_object = makeObject({});
  EXPECT_TRUE(empty_object.isObject());
  EXPECT_EQ(to_string(empty_object), "{}");
  // The name "b" comes twice, first with 1 and then with 3. The later value replaces the earlier
  // one, and the output lists "a" first because members are sorted by name.
  const Json::Value o =
      makeObject({{"b", Json::Value(1)}, {"a", Json::Value(2)}, {"b", Json::Value(3)}});
  EXPECT_EQ(to_string(o), "{\"a\":2,\"b\":3}");
}

TEST(JsonBuild, UpdateReplacesMembersAndKeepsTheRest) {
  Json::Value dest =
      parseStringAsObject(R"({"keep": 1, "swap": "old", "nested": {"x": 1, "y": 2}})");
  const Json::Value src = parseStringAsObject(R"({"swap": "new", "nested": {"z": 3}, "add": []})");
  // The merge goes one level deep: "nested" is replaced as a whole, so its x and y are gone and
  // only z remains. "keep" is absent from the source and stays as it was.
  update(dest, src);
  EXPECT_EQ(to_string(dest), R"({"add":[],"keep":1,"nested":{"z":3},"swap":"new"})");

  // A null destination becomes an object; a null source adds nothing.
  Json::Value null_dest;
  update(null_dest, src);
  EXPECT_EQ(null_dest.size(), 3u);
  update(dest, Json::Value());
  EXPECT_EQ(dest.size(), 4u);

  // jsoncpp's own refusals pass through.
  Json::Value array_dest(Json::arrayValue);
  EXPECT_THROW(update(array_dest, src), Json::LogicError);
  // The source must be an object or null as well; an array is refused even though the destination
  // is a valid object.
  EXPECT_THROW(update(dest, makeArray({Json::Value(1)})), Json::LogicError);
}

TEST(JsonKeyNames, QuotedInNameOrder) {
  EXPECT_EQ(format_key_names(makeObject({{"b", Json::Value(1)}, {"a", Json::Value(2)}})),
            "\"a\", \"b\"");
  // Only the name counts, so a member whose value is null is still listed.
  EXPECT_EQ(format_key_names(makeObject({{"only", Json::Value()}})), "\"only\"");
  EXPECT_EQ(format_key_names(makeObject({})), "");
  // Arrays, strings and null have no member names and give an empty text instead of jsoncpp's type
  // error.
  EXPECT_EQ(format_key_names(makeArray({Json::Value("a")})), "");
  EXPECT_EQ(format_key_names(Json::Value("a")), "");
  EXPECT_EQ(format_key_names(Json::Value()), "");
}

TEST(JsonWrite, CompactAndIndented) {
  const Json::Value v =
      parseStringAsObject("{\"d\": 1.5, \"c\": {\"x\": true}, \"b\": [1, 2], \"a\": \"\xc3\xa9\"}");
  // Members come out in name order; non-ASCII text is escaped, as jsoncpp
  // writes by default.
  EXPECT_EQ(to_string(v), R"({"a":"\u00e9","b":[1,2],"c":{"x":true},"d":1.5})");
  // A non-empty array or object starts on a line of its own, which leaves a blank after the colon.
  // No newline follows the last brace.
  EXPECT_EQ(to_indented_string(v),
            "{\n"
            "  \"a\" : \"\\u00e9\",\n"
            "  \"b\" : \n"
            "  [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\" : \n"
            "  {\n"
            "    \"x\" : true\n"
            "  },\n"
            "  \"d\" : 1.5\n"
            "}");
  // The writer takes any value at the root, including null and strings, which parseStringAsObject
  // would refuse.
  EXPECT_EQ(to_string(Json::Value()), "null");
  EXPECT_EQ(to_string(Json::Value("q\"")), "\"q\\\"\"");
}

}  // namespace
}  // namespace json
}  // namespace halcyx
