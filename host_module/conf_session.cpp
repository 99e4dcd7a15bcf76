#include "host_module/conf_session.h"

#include <string>
#include <vector>

#include "foundation/scope_exit.h"
#include "host_module/conf_crypto.h"
#include "host_module/exports.h"
#include "host_module/type_bridge.h"
#include "tarnik/cpp/secret_buffer.h"

namespace VxObCryptoNS {

using halcyx::ErrorDesc;
using halcyx::ErrorOrResult;
using halcyx::MeetingDesc;
using halcyx::MeetingUserID;

namespace {

// reportTo hands the exception being handled to the owner's error report.
void reportTo(VxObConfCrypto* owner, const char* operation) {
  if (owner != nullptr) owner->ReportCurrent(operation);
}

}  // namespace

VxObConfSession::~VxObConfSession() = default;

halcyx::ParticipantLeftReason VxObConfSession::hostLeftReason(uint32_t reason) {
  if (reason <= 1) return halcyx::ParticipantLeftReasonLeft;
  if (reason == 2) return halcyx::ParticipantLeftReasonKicked;
  return static_cast<halcyx::ParticipantLeftReason>(2);
}

bool VxObConfSession::meeting(MeetingDesc* desc) {
  if (meeting_ == nullptr || owner_ == nullptr || !owner_->Available()) return false;
  const HostMeetingKey key = meeting_->GetMeetingKey();
  if (key.meeting_number.empty() || key.mid.empty()) return false;
  *desc = fromHostMeetingKey(key);
  // A text that converts to nothing (a leading zero byte) names no meeting
  // either.
  return !desc->meeting_number.empty() && !desc->mid.empty();
}

void VxObConfSession::OnGlobalStoreChanged(const CString& key, uint32_t kind,
                                           const CString& value) {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return;
    if (kind == 2) {
      owner_->Library()->OnMeetingValueDeleted(desc, fromHostBytes(key));
    } else {
      owner_->Library()->OnMeetingValueChanged(desc, fromHostBytes(key), fromHostByteVector(value));
    }
  } catch (...) {
    reportTo(owner_, "OnGlobalStoreChanged");
  }
}

void VxObConfSession::JoinMeeting(const HostUserRecord& user, const HostParticipant& self) {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return;
    owner_->Library()->JoinMeeting(halcyx::UserID(toLibraryText(user.uid)),
                                   toLibraryText(user.text_1), desc, fromHostParticipant(self));
  } catch (...) {
    reportTo(owner_, "JoinMeeting");
  }
}

void VxObConfSession::LeaveMeeting() {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return;
    owner_->Library()->LeaveMeeting(desc);
  } catch (...) {
    reportTo(owner_, "LeaveMeeting");
  }
}

void VxObConfSession::OnParticipantJoin(const HostParticipant& participant) {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return;
    owner_->Library()->OnParticipantJoin(desc, fromHostParticipant(participant));
  } catch (...) {
    reportTo(owner_, "OnParticipantJoin");
  }
}

void VxObConfSession::OnParticipantLeave(const HostParticipant& participant, uint32_t reason) {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return;
    owner_->Library()->OnParticipantLeave(desc, fromHostParticipant(participant),
                                          hostLeftReason(reason));
  } catch (...) {
    reportTo(owner_, "OnParticipantLeave");
  }
}

void VxObConfSession::OnParticipantProfileUpdate(const HostParticipant& participant) {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return;
    owner_->Library()->OnParticipantProfileUpdate(desc, fromHostParticipant(participant));
  } catch (...) {
    reportTo(owner_, "OnParticipantProfileUpdate");
  }
}

void VxObConfSession::SetLeader(const HostParticipant& leader) {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return;
    owner_->Library()->SetLeader(desc, fromHostParticipant(leader));
  } catch (...) {
    reportTo(owner_, "SetLeader");
  }
}

void VxObConfSession::GetParticipantInfo(HostParticipantList* list) {
  try {
    if (list == nullptr) return;
    MeetingDesc desc;
    if (!meeting(&desc)) return;
    // Converted whole before the caller's record is touched, so a failure
    // leaves it as it was.
    HostParticipantList converted =
        toHostParticipantList(owner_->Library()->GetParticipantInfo(desc));
    *list = std::move(converted);
  } catch (...) {
    reportTo(owner_, "GetParticipantInfo");
  }
}

void VxObConfSession::SetMeetingLock(bool locked) {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return;
    owner_->Library()->SetMeetingLock(desc, locked);
  } catch (...) {
    reportTo(owner_, "SetMeetingLock");
  }
}

void VxObConfSession::SyncMeetingLockServerState(bool locked) {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return;
    owner_->Library()->SyncMeetingLockServerState(desc, locked);
  } catch (...) {
    reportTo(owner_, "SyncMeetingLockServerState");
  }
}

HostResult<CString> VxObConfSession::GetMeetingLeaderSecurityCode() {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return unavailable<CString>();
    const ErrorOrResult<std::string, ErrorDesc> code =
        owner_->Library()->GetMeetingLeaderSecurityCode(desc);
    if (!code.HasResult()) return failed<CString>(code.GetError());
    return succeeded(toHostText(code.GetResult()));
  } catch (...) {
    reportTo(owner_, "GetMeetingLeaderSecurityCode");
    return unavailable<CString>();
  }
}

HostResult<uint32_t> VxObConfSession::GetLatestMeetingKeyGeneration() {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return unavailable<uint32_t>();
    const ErrorOrResult<uint32_t, ErrorDesc> generation =
        owner_->Library()->GetLatestMeetingKeyGeneration(desc);
    if (!generation.HasResult()) return failed<uint32_t>(generation.GetError());
    return succeeded(generation.GetResult());
  } catch (...) {
    reportTo(owner_, "GetLatestMeetingKeyGeneration");
    return unavailable<uint32_t>();
  }
}

HostResult<CString> VxObConfSession::GetMeetingKey(uint32_t generation) {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return unavailable<CString>();
    const ErrorOrResult<std::vector<uint8_t>, ErrorDesc> key =
        owner_->Library()->GetMeetingKey(desc, generation);
    if (!key.HasResult()) return failed<CString>(key.GetError());
    return succeeded(toHostBytes(key.GetResult()));
  } catch (...) {
    reportTo(owner_, "GetMeetingKey");
    return unavailable<CString>();
  }
}

HostResult<CString> VxObConfSession::GetPairwiseEncryptionKey(const CString& sender_meeting_user_id,
                                                              const HostParticipant& participant,
                                                              uint32_t value) {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return unavailable<CString>();
    const MeetingUserID sender(fromHostByteVector(sender_meeting_user_id));
    const ErrorOrResult<std::vector<uint8_t>, ErrorDesc> pairwise =
        owner_->Library()->GetPairwiseMeetingKey(desc, fromHostParticipant(participant));
    if (!pairwise.HasResult()) return failed<CString>(pairwise.GetError());
    const halcyx::DerivedEncryptionKey derived = halcyx::DeriveEncryptionKey(
        pairwise.GetResult(), desc.meeting_number, desc.mid, sender, value);
    return succeeded(toHostBytes(derived.key));
  } catch (...) {
    reportTo(owner_, "GetPairwiseEncryptionKey");
    return unavailable<CString>();
  }
}

CString VxObConfSession::DeriveEncryptionKey(const CString& seed, const CString& meeting_user_id,
                                             uint32_t value) {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return CString();
    const halcyx::DerivedEncryptionKey derived =
        halcyx::DeriveEncryptionKey(fromHostByteVector(seed), desc.meeting_number, desc.mid,
                                    MeetingUserID(fromHostByteVector(meeting_user_id)), value);
    return toHostBytes(derived.key);
  } catch (...) {
    // A seed of the wrong size lands here: the library's error names only
    // the size, never the seed.
    reportTo(owner_, "DeriveEncryptionKey");
    return CString();
  }
}

HostResult<uint32_t> VxObConfSession::ShareIDPAttestation(const CString& access_token,
                                                          const CString& id_token, uint32_t flags) {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return unavailable<uint32_t>();
    const bool show_name = (flags & 1u) != 0;
    const bool show_email = (flags & 2u) != 0;
    const auto share = [&] {
      std::string idp_access_token = cutAtZero(access_token);
      const halcyx::ScopeExit wipe_access_token(
          [&idp_access_token] { halcyx::tarnik::wipe_string(&idp_access_token); });
      std::string idp_id_token = cutAtZero(id_token);
      const halcyx::ScopeExit wipe_id_token(
          [&idp_id_token] { halcyx::tarnik::wipe_string(&idp_id_token); });
      return owner_->Library()->ShareIDPAttestation(desc, show_name, show_email, idp_access_token,
                                                    idp_id_token);
    };
    // Showing nothing is the host's way of ending the sharing: sharing an
    // attestation that shows nothing would leave the old one standing.
    const ErrorOrResult<std::nullptr_t, ErrorDesc> shared =
        !show_name && !show_email ? owner_->Library()->UnshareIDPAttestation(desc) : share();
    // The host hears only whether it worked, never the library's details.
    return succeeded<uint32_t>(shared.HasResult() ? 1 : 0);
  } catch (...) {
    reportTo(owner_, "ShareIDPAttestation");
    return unavailable<uint32_t>();
  }
}

void VxObConfSession::OnBulletinBoardPost(const HostBoardItem& item) {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return;
    owner_->Library()->OnBulletinBoardPost(desc, fromHostBoardItem(item));
  } catch (...) {
    reportTo(owner_, "OnBulletinBoardPost");
  }
}

void VxObConfSession::OnBulletinBoardItemsReady(const CString& kind) {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return;
    owner_->Library()->OnBulletinBoardItemsReady(desc, toLibraryText(kind));
  } catch (...) {
    reportTo(owner_, "OnBulletinBoardItemsReady");
  }
}

}  // namespace VxObCryptoNS
