/*
 * Wraps jsoncpp so that parse failures and bad string members come out as the library's own
 * exception types with uniform texts. Text goes through a strict reader kept per thread, then
 * through a check that the root is an object; required strings are then read from it by one
 * checking accessor. The building and printing functions work on the values passed to them and
 * share no state.
 */
#include "foundation/json.h"

#include <memory>
#include <sstream>

#include "foundation/errors.h"
#include "foundation/records.h"

namespace halcyx {
namespace json {
namespace {

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

std::string Write(const Json::Value& value, const char* indentation) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  return Json::writeString(builder, value);
}

// StrictReader is the calling thread's strict reader. Building one costs
// more than parsing a token's header, and tokens are parsed per attestation;
// a reader is not shared between threads, and it resets its state at every
// parse.
Json::CharReader& StrictReader() {
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // newCharReader hands over a raw pointer that the caller owns; the unique_ptr frees it when
    // the thread ends. The builder itself is needed only while the lambda runs.
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return *reader;
}

}  // namespace

Json::Value parseStringAsObject(const std::string& text) {
  Json::Value root;
  std::string errors;
  if (!StrictReader().parse(text.data(), text.data() + text.size(), &root, &errors)) {
    throw JSONParseException(errors);
  }
  // Strict mode also accepts an array at the root, so text such as [1] parses without error and is
  // turned away only here.
  if (!root.isObject()) throw JSONParseException("input json is not an object");
  return root;
}

Json::Value makeArray(const std::vector<Json::Value>& values) {
  Json::Value array(Json::arrayValue);
  for (const auto& v : values) array.append(v);
  return array;
}

Json::Value makeObject(const std::vector<std::pair<std::string, Json::Value>>& members) {
  // Starting from objectValue rather than a default null makes an empty list print as {} and not
  // as null.
  Json::Value object(Json::objectValue);
  for (const auto& m : members) object[m.first] = m.second;
  return object;
}

void update(Json::Value& destination, const Json::Value& source) {
  // getMemberNames throws for a source that is no object (null has none).
  for (const auto& name : source.getMemberNames()) destination[name] = source[name];
}

std::string format_key_names(const Json::Value& value) {
  // getMemberNames throws for a string, number or array, so those are answered before it is
  // called.
  if (!value.isObject()) return "";
  std::vector<std::string> names;
  for (const auto& name : value.getMemberNames()) names.push_back(Quoted(name));
  return joinStrings(names, ", ");
}

std::string to_string(const Json::Value& value) { return Write(value, ""); }

std::string to_indented_string(const Json::Value& value) { return Write(value, "  "); }

std::string valueTypeToString(Json::ValueType type) {
  switch (type) {
    case Json::nullValue:
      return "null";
    case Json::intValue:
      return "int";
    case Json::uintValue:
      return "uint";
    case Json::realValue:
      return "real";
    case Json::stringValue:
      return "string";
    case Json::booleanValue:
      return "boolean";
    case Json::arrayValue:
      return "array";
    case Json::objectValue:
      return "object";
  }
  return "unknown";
}

std::string getStringFromObject(const Json::Value& object, const char* name,
                                GetStringFromObjectOpt option) {
  // isMember throws jsoncpp's own error for a non-object such as an array; checking first keeps
  // the failure a JSONGetValueException.
  if (!object.isObject()) {
    throw JSONGetValueException("expected a JSON object, got " + valueTypeToString(object.type()));
  }
  if (!object.isMember(name)) throw JSONGetValueException(Quoted(name) + " field is required");
  const Json::Value& member = object[name];
  // A member that is present but null passes isMember and fails here, reported as "got null".
  if (!member.isString()) {
    throw JSONGetValueException("expected " + Quoted(name) + " to be a string, got " +
                                valueTypeToString(member.type()));
  }
  std::string text = member.asString();
  if (option != AllowEmpty && text.empty()) {
    throw JSONGetValueException(Quoted(name) + " field must not be an empty string");
  }
  return text;
}

}  // namespace json
}  // namespace halcyx
