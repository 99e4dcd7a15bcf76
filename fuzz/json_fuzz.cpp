// JSON documents of the key server and the identity providers (discovery
// documents, key sets, token parts): the strict object parser, the string
// member reader with both options, and the writers, whose output must read
// back as the same document.

#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "fuzz_support.h"

namespace {

namespace json = halcyx::json;

// Member names the library reads from such documents, so that the string
// reader also meets absent members and members of other types.
const char* const kNames[] = {"kid", "kty",    "alg",      "n",    "e",   "x",     "y", "crv",
                              "use", "issuer", "jwks_uri", "keys", "sub", "email", ""};

// WellFormed tells whether every string and member name in `value` is
// well-formed UTF-8 (any code point).
bool WellFormedText(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t len = b < 0x80             ? 1
                 : (b & 0xE0) == 0xC0 ? 2
                 : (b & 0xF0) == 0xE0 ? 3
                 : (b & 0xF8) == 0xF0 ? 4
                                      : 0;
    if (len == 0 || s.size() - i < len) return false;
    uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool WellFormed(const Json::Value& value) {
  if (value.isString()) return WellFormedText(value.asString());
  if (value.isArray()) {
    for (const Json::Value& e : value) {
      if (!WellFormed(e)) return false;
    }
  }
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      if (!WellFormedText(name) || !WellFormed(value[name])) return false;
    }
  }
  return true;
}

void CheckMember(const Json::Value& object, const char* name) {
  const bool present = object.isMember(name);
  const Json::Value* member = present ? &object[name] : nullptr;
  for (const auto option : {json::RequireNonEmpty, json::AllowEmpty}) {
    try {
      const std::string text = json::getStringFromObject(object, name, option);
      FUZZ_CHECK(member != nullptr && member->isString() && member->asString() == text,
                 "getStringFromObject returned no such string");
      FUZZ_CHECK(option == json::AllowEmpty || !text.empty(),
                 "getStringFromObject returned an empty string it must refuse");
    } catch (const halcyx::JSONGetValueException& e) {
      FUZZ_CHECK(e.code() == 2, "getStringFromObject: unexpected code");
      FUZZ_CHECK(member == nullptr || !member->isString() ||
                     (option == json::RequireNonEmpty && member->asString().empty()),
                 "getStringFromObject refused a string member");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value root;
  try {
    root = json::parseStringAsObject(text);
  } catch (const halcyx::JSONParseException& e) {
    FUZZ_CHECK(e.code() == 1, "parseStringAsObject: unexpected code");
    return 0;
  }
  FUZZ_CHECK(root.isObject(), "parseStringAsObject returned no object");

  for (const char* name : kNames) CheckMember(root, name);
  size_t seen = 0;
  for (const std::string& name : root.getMemberNames()) {
    if (++seen > 16) break;
    // The reader takes C strings; a name with a NUL in it cannot be asked for.
    if (name.find('\0') == std::string::npos) CheckMember(root, name.c_str());
  }
  const std::string names = json::format_key_names(root);
  FUZZ_CHECK(root.empty() == names.empty(), "format_key_names: wrong emptiness");
  (void)json::valueTypeToString(root.type());

  // What the writers make of a parsed document with well-formed texts reads
  // back as that document. Malformed UTF-8 is rewritten by jsoncpp's writer
  // (as U+FFFD), so distinct member names can become one and the strict
  // reader then refuses the duplicate: nothing is asked of such documents.
  if (WellFormed(root)) {
    for (const std::string& written : {json::to_string(root), json::to_indented_string(root)}) {
      Json::Value again;
      try {
        again = json::parseStringAsObject(written);
      } catch (const halcyx::JSONParseException&) {
        FUZZ_CHECK(false, "a written document does not parse");
      }
      FUZZ_CHECK(again == root, "a written document reads back differently");
    }
  } else {
    (void)json::to_string(root);
  }

  Json::Value merged = json::makeObject({{"base", Json::Value(1)}});
  json::update(merged, root);
  FUZZ_CHECK(merged.size() == root.size() + (root.isMember("base") ? 0 : 1),
             "update: wrong member count");
  const Json::Value array = json::makeArray({root, merged});
  FUZZ_CHECK(array.size() == 2 && array[0] == root, "makeArray: wrong elements");
  return 0;
}
