// The label that names one meeting of one participant in log lines.
#pragma once

#include <string>

#include "foundation/records.h"

namespace halcyx {

// MeetingLoggerLabel is the meeting's short form, ",", the participant's
// short form and ")": the label of the meeting's per-meeting loggers.
std::string MeetingLoggerLabel(const MeetingDesc& meeting, const MeetingParticipant& me);

}  // namespace halcyx
