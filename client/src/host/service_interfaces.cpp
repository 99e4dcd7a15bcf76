/*
 * Turns group members into log text and into map keys that can be read back.
 */
#include "host/service_interfaces.h"

namespace halcyx {

std::string GroupMember::printf() const { return to_string(type) + "(" + id + ")"; }

std::string GroupMember::ToMapKey() const {
  return std::to_string(static_cast<int64_t>(type)) + ":" + id;
}

GroupMember GroupMember::FromMapKey(const std::string& key) {
  // Splitting at the first colon lets an id hold colons itself: "1:a:b" reads back as id "a:b",
  // since the type's digits contain none.
  const size_t colon = key.find(':');
  if (colon == std::string::npos) {
    throw ClientException(8004, "FromMapKey: Invalid GroupMember key", error_reason::kNone);
  }
  GroupMember member;
  member.type = parse_group_member_type(std::stoll(key.substr(0, colon)));
  member.id = key.substr(colon + 1);
  return member;
}

std::string GroupMemberWithCapabilities::printf() const {
  return GroupMember::printf() + " [" + joinStrings(capabilities, ", ") + "]";
}

}  // namespace halcyx
