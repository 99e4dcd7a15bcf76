// Value records that cross the boundary between the host and the library.
//
// These are plain copyable values with no invariants beyond their field
// types; the library uses them as its own vocabulary for users, meetings,
// participants and bulletin-board posts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halcyx {

// UserID is the identifier of a user account. It is a text in all but name,
// so it compares, hashes and prints as its text.
class UserID : public std::string {
 public:
  UserID() = default;
  explicit UserID(std::string text) : std::string(std::move(text)) {}
};

// MeetingType is the kind of meeting a MeetingDesc names.
enum MeetingType : int32_t {
  MeetingTypeMaster = 0,
  MeetingTypeBreakoutRoom = 1,
  MeetingTypeGreenRoom = 2,
};

// meetingTypToStr names a meeting type: "master", "boroom", "greenroom", and
// "???" for a value the host may send that the library does not know.
std::string meetingTypToStr(const MeetingType& type);

// MeetingDesc addresses a meeting. `meeting_number` is the meeting's number;
// `mid` identifies this meeting instance (its UUID) and is the key under which
// the library keeps the meeting.
struct MeetingDesc {
  std::string meeting_number;
  std::string mid;
  MeetingType type = MeetingTypeMaster;

  // printf_short is "mid:" + the first five characters of `mid` + " typ: " +
  // the type's name; the meeting number is left out of log lines.
  std::string printf_short() const;
};

// MeetingUserID is a participant's identifier within one meeting.
struct MeetingUserID : public std::vector<uint8_t> {
  MeetingUserID() = default;
  explicit MeetingUserID(std::vector<uint8_t> bytes) : std::vector<uint8_t>(std::move(bytes)) {}

  // toString gives the raw bytes as a text of the same length.
  std::string toString() const { return std::string(begin(), end()); }
};

// ParticipantProfile is the host's profile of a participant: the user name
// and a value the library carries without interpreting it.
struct ParticipantProfile {
  std::string un;
  uint64_t opt = 0;
};

// MeetingParticipant is one participant as the host names it.
struct MeetingParticipant {
  MeetingUserID u;
  uint64_t uqid = 0;
  std::string hwid;  // device identifier of the participant's device
  ParticipantProfile profile;
};

// BulletinBoardItem is one post on a meeting's bulletin board. The trailing
// field belongs to the host; the library sets it to 0 and never reads it.
struct BulletinBoardItem {
  BulletinBoardItem() = default;
  BulletinBoardItem(const MeetingParticipant& sender_in, const std::string& category_in,
                    const std::vector<uint8_t>& payload_in)
      : sender(sender_in), category(category_in), payload(payload_in) {}

  MeetingParticipant sender;
  std::string category;
  std::vector<uint8_t> payload;
  uint64_t reserved = 0;
};

// DeviceType is the kind of a user's device.
enum DeviceType : int64_t {
  DeviceTypeNone = 0,
  DeviceTypeDesktop = 1,
  DeviceTypePhone = 2,
  DeviceTypeTablet = 3,
  DeviceTypePersonalRoom = 4,
  DeviceTypeBackupKey = 5,
};

// InitUserPersistentAuthOptions are the options of a user's set-up.
struct InitUserPersistentAuthOptions {
  bool is_ephemeral = false;
  bool is_anonymous = false;
  bool is_guest_retry = false;
  bool hide_email = false;
  std::string login_email;
  std::string idp_domain;
  std::string adn;
  std::string idp_extra;
  std::string extra_text;
  std::string email_opts;
  std::string device_name;
  DeviceType device_type = DeviceTypeNone;
};

// DeviceInfo is a device's text and a 64-bit value; the library only copies it.
struct DeviceInfo {
  std::string text;
  uint64_t value = 0;
};

// BasicUserDeviceInfo is one device of a user as it is shown to the user.
struct BasicUserDeviceInfo {
  std::string name;
  DeviceType type = DeviceTypeNone;
};

// joinStrings gives the elements of `parts` in order with `separator` between
// each two; an empty vector gives the empty text.
std::string joinStrings(const std::vector<std::string>& parts, const char* separator);

}  // namespace halcyx
