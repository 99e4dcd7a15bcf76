/*
 * Passes the host's meeting events and questions on to the crypto library, for the one meeting its
 * host object names. Each operation puts its library work in a lambda and hands it to withMeeting,
 * which gets a descriptor from meeting(), runs the lambda only if there is one, and turns a throw
 * into an error report. Host records are converted inside the lambdas, so a failed conversion is
 * caught as well. Operations that handle keys or tokens keep their buffers under ScopeExit guards,
 * which wipe them on every way out. The session's own state is just its two pointers, so no
 * descriptor carries over between calls.
 */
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
  // ReportCurrent works on the exception in flight, so this may run only inside a catch block, as
  // it does in both forms of withMeeting.
  if (owner != nullptr) owner->ReportCurrent(operation);
}

}  // namespace

VxObConfSession::~VxObConfSession() = default;

halcyx::ParticipantLeftReason VxObConfSession::hostLeftReason(uint32_t reason) {
  // Host reason 7 gives the same library value as 3. The host's number itself is never cast, so an
  // unknown code cannot reach the library as it stands.
  if (reason <= 1) return halcyx::ParticipantLeftReasonLeft;
  if (reason == 2) return halcyx::ParticipantLeftReasonKicked;
  return static_cast<halcyx::ParticipantLeftReason>(2);
}

bool VxObConfSession::meeting(MeetingDesc* desc) {
  // The pointers are tested before they are used, and Available() is what lets the bodies call
  // owner_->Library() without a null test of their own. A body run without passing this check
  // could dereference a null library.
  if (meeting_ == nullptr || owner_ == nullptr || !owner_->Available()) return false;
  const HostMeetingKey key = meeting_->GetMeetingKey();
  // Both parts are required: a number without a mid is refused just like an empty key. The second
  // test further down runs after `*desc` is filled, so callers must go by the return value, not by
  // the contents of `*desc`.
  if (key.meeting_number.empty() || key.mid.empty()) return false;
  *desc = fromHostMeetingKey(key);
  // A text that converts to nothing (a leading zero byte) names no meeting
  // either.
  return !desc->meeting_number.empty() && !desc->mid.empty();
}

// R is taken from the fallback, and the body's answer is converted to it. meeting() runs inside
// the try, so a throw while the host is asked for its key is reported and answered like a throw
// from the body.
template <typename R, typename Body>
R VxObConfSession::withMeeting(const char* operation, R fallback, Body&& body) {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return fallback;
    return body(desc);
  } catch (...) {
    reportTo(owner_, operation);
    return fallback;
  }
}

// Two arguments select this form, three the one above. The caller gets no sign of whether the body
// ran, so a report for a missing meeting is dropped silently.
template <typename Body>
void VxObConfSession::withMeeting(const char* operation, Body&& body) {
  try {
    MeetingDesc desc;
    if (!meeting(&desc)) return;
    body(desc);
  } catch (...) {
    reportTo(owner_, operation);
  }
}

void VxObConfSession::OnGlobalStoreChanged(const CString& key, uint32_t kind,
                                           const CString& value) {
  withMeeting("OnGlobalStoreChanged", [&](const MeetingDesc& desc) {
    // Only kind 2 is a deletion, and `value` is then ignored. Every other kind, 0 and 3 alike, is
    // passed on as a change carrying the new bytes.
    if (kind == 2) {
      owner_->Library()->OnMeetingValueDeleted(desc, fromHostBytes(key));
    } else {
      owner_->Library()->OnMeetingValueChanged(desc, fromHostBytes(key), fromHostByteVector(value));
    }
  });
}

void VxObConfSession::JoinMeeting(const HostUserRecord& user, const HostParticipant& self) {
  withMeeting("JoinMeeting", [&](const MeetingDesc& desc) {
    owner_->Library()->JoinMeeting(halcyx::UserID(toLibraryText(user.uid)),
                                   toLibraryText(user.text_1), desc, fromHostParticipant(self));
  });
}

void VxObConfSession::LeaveMeeting() {
  withMeeting("LeaveMeeting",
              [&](const MeetingDesc& desc) { owner_->Library()->LeaveMeeting(desc); });
}

void VxObConfSession::OnParticipantJoin(const HostParticipant& participant) {
  withMeeting("OnParticipantJoin", [&](const MeetingDesc& desc) {
    owner_->Library()->OnParticipantJoin(desc, fromHostParticipant(participant));
  });
}

void VxObConfSession::OnParticipantLeave(const HostParticipant& participant, uint32_t reason) {
  withMeeting("OnParticipantLeave", [&](const MeetingDesc& desc) {
    owner_->Library()->OnParticipantLeave(desc, fromHostParticipant(participant),
                                          hostLeftReason(reason));
  });
}

void VxObConfSession::OnParticipantProfileUpdate(const HostParticipant& participant) {
  withMeeting("OnParticipantProfileUpdate", [&](const MeetingDesc& desc) {
    owner_->Library()->OnParticipantProfileUpdate(desc, fromHostParticipant(participant));
  });
}

void VxObConfSession::SetLeader(const HostParticipant& leader) {
  withMeeting("SetLeader", [&](const MeetingDesc& desc) {
    owner_->Library()->SetLeader(desc, fromHostParticipant(leader));
  });
}

void VxObConfSession::GetParticipantInfo(HostParticipantList* list) {
  // Tested before the host is asked for anything. With a valid list but no meeting, the list keeps
  // its old contents.
  if (list == nullptr) return;
  withMeeting("GetParticipantInfo", [&](const MeetingDesc& desc) {
    // Converted whole before the caller's record is touched, so a failure
    // leaves it as it was.
    HostParticipantList converted =
        toHostParticipantList(owner_->Library()->GetParticipantInfo(desc));
    *list = std::move(converted);
  });
}

void VxObConfSession::SetMeetingLock(bool locked) {
  withMeeting("SetMeetingLock",
              [&](const MeetingDesc& desc) { owner_->Library()->SetMeetingLock(desc, locked); });
}

void VxObConfSession::SyncMeetingLockServerState(bool locked) {
  withMeeting("SyncMeetingLockServerState", [&](const MeetingDesc& desc) {
    owner_->Library()->SyncMeetingLockServerState(desc, locked);
  });
}

// Three outcomes reach the host: the unavailable result when there is no meeting or something
// throws, a failed result carrying the library's own error, or the converted code. GetResult is
// read only after HasResult has said yes.
HostResult<CString> VxObConfSession::GetMeetingLeaderSecurityCode() {
  return withMeeting("GetMeetingLeaderSecurityCode", unavailable<CString>(),
                     [&](const MeetingDesc& desc) -> HostResult<CString> {
                       const ErrorOrResult<std::string, ErrorDesc> code =
                           owner_->Library()->GetMeetingLeaderSecurityCode(desc);
                       if (!code.HasResult()) return failed<CString>(code.GetError());
                       return succeeded(toHostText(code.GetResult()));
                     });
}

HostResult<uint32_t> VxObConfSession::GetLatestMeetingKeyGeneration() {
  return withMeeting("GetLatestMeetingKeyGeneration", unavailable<uint32_t>(),
                     [&](const MeetingDesc& desc) -> HostResult<uint32_t> {
                       const ErrorOrResult<uint32_t, ErrorDesc> generation =
                           owner_->Library()->GetLatestMeetingKeyGeneration(desc);
                       if (!generation.HasResult()) return failed<uint32_t>(generation.GetError());
                       return succeeded(generation.GetResult());
                     });
}

HostResult<CString> VxObConfSession::GetMeetingKey(uint32_t generation) {
  return withMeeting(
      "GetMeetingKey", unavailable<CString>(), [&](const MeetingDesc& desc) -> HostResult<CString> {
        ErrorOrResult<std::vector<uint8_t>, ErrorDesc> key =
            owner_->Library()->GetMeetingKey(desc, generation);
        if (!key.HasResult()) return failed<CString>(key.GetError());
        // The host gets a copy of its own: the key the library handed over
        // is wiped here.
        std::vector<uint8_t>& key_bytes = key.GetResult();
        // The guard is declared after `key`, so it runs while the vector it refers to still
        // exists. The returned copy is built before the guard fires; wiping any earlier would hand
        // the host cleared bytes.
        const halcyx::ScopeExit wipe_key([&key_bytes] { halcyx::tarnik::wipe_bytes(&key_bytes); });
        return succeeded(toHostBytes(key_bytes));
      });
}

// Works in two steps: the library supplies the pairwise key shared with `participant`, and the key
// returned is derived from it together with the meeting number, the mid, the sender's id and
// `value`. A change in any of these inputs goes into the derivation, so both ends must use the
// same ones. The pairwise key itself is never returned.
HostResult<CString> VxObConfSession::GetPairwiseEncryptionKey(const CString& sender_meeting_user_id,
                                                              const HostParticipant& participant,
                                                              uint32_t value) {
  return withMeeting(
      "GetPairwiseEncryptionKey", unavailable<CString>(),
      [&](const MeetingDesc& desc) -> HostResult<CString> {
        const MeetingUserID sender(fromHostByteVector(sender_meeting_user_id));
        ErrorOrResult<std::vector<uint8_t>, ErrorDesc> pairwise =
            owner_->Library()->GetPairwiseMeetingKey(desc, fromHostParticipant(participant));
        if (!pairwise.HasResult()) return failed<CString>(pairwise.GetError());
        std::vector<uint8_t>& pairwise_key = pairwise.GetResult();
        // Set up before the derivation, so the pairwise key is wiped even if DeriveEncryptionKey
        // throws.
        const halcyx::ScopeExit wipe_pairwise(
            [&pairwise_key] { halcyx::tarnik::wipe_bytes(&pairwise_key); });
        halcyx::DerivedEncryptionKey derived =
            halcyx::DeriveEncryptionKey(pairwise_key, desc.meeting_number, desc.mid, sender, value);
        // Guards run in reverse order: the derived key is wiped first, then the pairwise key, both
        // after the host's copy exists.
        const halcyx::ScopeExit wipe_derived(
            [&derived] { halcyx::tarnik::wipe_bytes(&derived.key); });
        return succeeded(toHostBytes(derived.key));
      });
}

// Takes the seed from the host instead of asking the library for a pairwise key, then derives in
// the same way. The plain CString has no room for an error: an empty answer covers both a missing
// meeting and a failure, and the details of a failure go only to the error report.
CString VxObConfSession::DeriveEncryptionKey(const CString& seed, const CString& meeting_user_id,
                                             uint32_t value) {
  // A seed of the wrong size fails in the library, whose error names only
  // the size, never the seed.
  return withMeeting("DeriveEncryptionKey", CString(), [&](const MeetingDesc& desc) {
    std::vector<uint8_t> seed_bytes = fromHostByteVector(seed);
    // This local copy of the seed is wiped here; the caller's own `seed` is left alone and stays
    // the caller's to clear.
    const halcyx::ScopeExit wipe_seed([&seed_bytes] { halcyx::tarnik::wipe_bytes(&seed_bytes); });
    halcyx::DerivedEncryptionKey derived =
        halcyx::DeriveEncryptionKey(seed_bytes, desc.meeting_number, desc.mid,
                                    MeetingUserID(fromHostByteVector(meeting_user_id)), value);
    const halcyx::ScopeExit wipe_derived([&derived] { halcyx::tarnik::wipe_bytes(&derived.key); });
    return toHostBytes(derived.key);
  });
}

HostResult<uint32_t> VxObConfSession::ShareIDPAttestation(const CString& access_token,
                                                          const CString& id_token, uint32_t flags) {
  return withMeeting("ShareIDPAttestation", unavailable<uint32_t>(), [&](const MeetingDesc& desc) {
    // Bit 0 shows the name and bit 1 the email, and higher bits are ignored. So 1 shows the name,
    // 3 shows both, and 0 or 4 shows neither and takes the unshare branch.
    const bool show_name = (flags & 1u) != 0;
    const bool show_email = (flags & 2u) != 0;
    // Kept as a lambda so that the tokens are copied only when something is shared; the unshare
    // branch never touches them. The copies are wiped as soon as the library call returns.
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
  });
}

void VxObConfSession::OnBulletinBoardPost(const HostBoardItem& item) {
  withMeeting("OnBulletinBoardPost", [&](const MeetingDesc& desc) {
    owner_->Library()->OnBulletinBoardPost(desc, fromHostBoardItem(item));
  });
}

void VxObConfSession::OnBulletinBoardItemsReady(const CString& kind) {
  withMeeting("OnBulletinBoardItemsReady", [&](const MeetingDesc& desc) {
    owner_->Library()->OnBulletinBoardItemsReady(desc, toLibraryText(kind));
  });
}

}  // namespace VxObCryptoNS
