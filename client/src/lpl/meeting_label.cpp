/*
 * Builds the label by plain concatenation, storing nothing and escaping nothing.
 */
#include "lpl/meeting_label.h"

namespace halcyx {

std::string MeetingLoggerLabel(const MeetingDesc& meeting, const MeetingParticipant& me) {
  return meeting.printf_short() + "," + me.printf_short() + ")";
}

}  // namespace halcyx
