// The session of one meeting: it turns the host's reports of the meeting
// into calls of the library's main object for the meeting that its host
// meeting object names, and answers the host's questions about the meeting's
// keys. The meeting is not stored: every operation asks the host object for
// it. The session owns nothing and never calls the host from its
// destructor.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "host/host_interfaces.h"
#include "host_module/conf_api.h"

namespace VxObCryptoNS {

class VxObConfCrypto;

class VxObConfSession : public IVxObConfSession {
 public:
  // Neither pointer is owned; `meeting` is never null for a session the
  // adapter made.
  VxObConfSession(VxObConfCrypto* owner, IVxObHostSession* meeting)
      : owner_(owner), meeting_(meeting) {}
  ~VxObConfSession() override;

  IVxObHostSession* HostMeeting() const { return meeting_; }

  void OnGlobalStoreChanged(const CString& key, uint32_t kind, const CString& value) override;
  void JoinMeeting(const HostUserRecord& user, const HostParticipant& self) override;
  void LeaveMeeting() override;
  void OnParticipantJoin(const HostParticipant& participant) override;
  void OnParticipantLeave(const HostParticipant& participant, uint32_t reason) override;
  void OnParticipantProfileUpdate(const HostParticipant& participant) override;
  void SetLeader(const HostParticipant& leader) override;
  void GetParticipantInfo(HostParticipantList* list) override;
  void SetMeetingLock(bool locked) override;
  void SyncMeetingLockServerState(bool locked) override;
  HostResult<CString> GetMeetingLeaderSecurityCode() override;
  HostResult<uint32_t> GetLatestMeetingKeyGeneration() override;
  HostResult<CString> GetMeetingKey(uint32_t generation) override;
  HostResult<CString> GetPairwiseEncryptionKey(const CString& sender_meeting_user_id,
                                               const HostParticipant& participant,
                                               uint32_t value) override;
  CString DeriveEncryptionKey(const CString& seed, const CString& meeting_user_id,
                              uint32_t value) override;
  HostResult<uint32_t> ShareIDPAttestation(const CString& access_token, const CString& id_token,
                                           uint32_t flags) override;
  void OnBulletinBoardPost(const HostBoardItem& item) override;
  void OnBulletinBoardItemsReady(const CString& kind) override;

  // hostLeftReason maps the host's leave reason to the library's: 0 and 1
  // left, 2 kicked, anything larger 2.
  static halcyx::ParticipantLeftReason hostLeftReason(uint32_t reason);

 private:
  // meeting establishes the meeting: true, with `*desc` filled, when the host
  // object names one and the library is initialised.
  bool meeting(halcyx::MeetingDesc* desc);

  // withMeeting is what `body` answers for the meeting when there is one,
  // and `fallback` when there is none or anything throws; what is thrown
  // goes to the owner's error report as the failure of `operation`. The
  // second form is the same for operations without an answer.
  template <typename R, typename Body>
  R withMeeting(const char* operation, R fallback, Body&& body);
  template <typename Body>
  void withMeeting(const char* operation, Body&& body);

  VxObConfCrypto* owner_;
  IVxObHostSession* meeting_;
};

}  // namespace VxObCryptoNS
