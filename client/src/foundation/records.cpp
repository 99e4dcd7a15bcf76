#include "foundation/records.h"

namespace halcyx {

std::string meetingTypToStr(const MeetingType& type) {
  switch (type) {
    case MeetingTypeMaster:
      return "master";
    case MeetingTypeBreakoutRoom:
      return "boroom";
    case MeetingTypeGreenRoom:
      return "greenroom";
  }
  return "???";
}

std::string MeetingDesc::printf_short() const {
  return "mid:" + mid.substr(0, 5) + " typ: " + meetingTypToStr(type);
}

std::string joinStrings(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace halcyx
