// A thin layer over jsoncpp for the documents of the key server and the
// identity providers: parse a text that must be an object, read required
// string members with uniform error texts, build arrays and objects, print.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

namespace halcyx {
namespace json {

// Option of getStringFromObject.
enum GetStringFromObjectOpt : int {
  RequireNonEmpty = 0,  // the member must be a non-empty string
  AllowEmpty = 1,       // an empty string is accepted
};

// parseStringAsObject parses `text` with jsoncpp's strict reader (no comments,
// no trailing characters, no duplicate names, an object or array at the root)
// and returns the root. Throws JSONParseException "JSON parse error: " + the
// reader's error text when parsing fails, or + "input json is not an object"
// when the root is an array.
Json::Value parseStringAsObject(const std::string& text);

// makeArray returns an array holding copies of `values` in order.
Json::Value makeArray(const std::vector<Json::Value>& values);

// makeObject returns an object with object[name] = value for each pair in
// order: a later pair with the same name replaces an earlier one. No pairs
// give an empty object.
Json::Value makeObject(const std::vector<std::pair<std::string, Json::Value>>& members);

// update copies each member of `source` into `destination` by name; members
// that `source` lacks stay, nested objects are replaced, not merged. jsoncpp
// throws Json::LogicError for a `source` that is neither null nor an object,
// and when a member is to be written into a `destination` that is neither.
void update(Json::Value& destination, const Json::Value& source);

// format_key_names returns the member names of an object, each in double
// quotes, joined with ", " in jsoncpp's member order (by name); "" for an
// empty object or a value that is not an object.
std::string format_key_names(const Json::Value& value);

// to_string writes `value` on one line; to_indented_string indents nested
// values by two blanks per level. Both use jsoncpp's writer defaults
// otherwise.
std::string to_string(const Json::Value& value);
std::string to_indented_string(const Json::Value& value);

// valueTypeToString names a jsoncpp value type: "null", "int", "uint",
// "real", "string", "boolean", "array", "object", or "unknown".
std::string valueTypeToString(Json::ValueType type);

// getStringFromObject returns the string member `name` of `object`. Throws
// JSONGetValueException "JSON error: " + the detail when `object` is not an
// object ("expected a JSON object, got <type>"), has no such member
// ("\"name\" field is required"), the member is not a string ("expected
// \"name\" to be a string, got <type>"), or, with RequireNonEmpty, the string
// is empty ("\"name\" field must not be an empty string").
std::string getStringFromObject(const Json::Value& object, const char* name,
                                GetStringFromObjectOpt option = RequireNonEmpty);

}  // namespace json
}  // namespace halcyx
