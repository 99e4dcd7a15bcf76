// How the meetings of one engine find each other.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/records.h"

namespace halcyx {

// The meeting object lives in the meeting area above this one; the finder
// only hands out shared references to it.
class Meeting;

// IMeetingFinder looks up the joined meetings of the engine. A breakout
// room's participant list finds its master meeting this way.
class IMeetingFinder {
 public:
  virtual ~IMeetingFinder();
  // GetMeeting returns the meeting whose id is desc.mid; throws
  // ClientException code 1002 when none is joined.
  virtual std::shared_ptr<Meeting> GetMeeting(const MeetingDesc& desc) = 0;
  // GetMeeting returns the first joined meeting whose meeting number is `id`
  // and whose type is `type`; throws ClientException code 1002 when none is.
  virtual std::shared_ptr<Meeting> GetMeeting(const std::string& id, const MeetingType& type) = 0;
  // GetKeyedParticipants returns the keyed participants of the meeting that
  // GetMeeting(id, type) finds, read from its list now; throws as that
  // GetMeeting does when none is joined, and as the meeting's query does.
  // The meeting type stays incomplete below the meeting area, so the areas
  // there ask through this.
  virtual std::vector<ParticipantInfoUser> GetKeyedParticipants(const std::string& id,
                                                                const MeetingType& type) = 0;
};

}  // namespace halcyx
