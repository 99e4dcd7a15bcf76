// Participant records for the list's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/records.h"

namespace halcyx {
namespace lpl {
namespace test {

// Record makes a participant of user `uid` joined as (u = {u}, uqid) on
// device `hwid`, with the device key text `key` and the display name
// `name`, and no key-pack hash.
inline ParticipantInfoUser Record(const std::string& uid, uint8_t u, uint64_t uqid,
                                  const std::string& key = "", const std::string& hwid = "hw",
                                  const std::string& name = "") {
  MeetingParticipant p;
  p.u = MeetingUserID(std::vector<uint8_t>{u});
  p.uqid = uqid;
  p.hwid = hwid;
  p.profile.un = name;
  return ParticipantInfoUser(UserID(uid), p, "", key, false, HXDeviceID(),
                             ParticipantInfoUserIdentity());
}

}  // namespace test
}  // namespace lpl
}  // namespace halcyx
