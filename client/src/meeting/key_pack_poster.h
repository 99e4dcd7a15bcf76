// The own key pack of one meeting: bound to the meeting by the key server,
// published as a meeting value, announced on the board and fed into the
// meeting's key-pack store, once per meeting.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/global_context.h"
#include "core/user_services.h"
#include "foundation/async_value.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "foundation/worker_pool.h"
#include "lpl/participant_key_packs.h"
#include "meeting/meeting_value_setter.h"
#include "protocol/client/client-types-p2.pb.h"
#include "protocol/halcyxd/v1/halcyxd.pb.h"
#include "protocol/halcyxd/v1/types.pb.h"
#include "protocol/types/cached_idp_attestation_types.h"
#include "tarnik/cpp/key_agreement.h"

namespace halcyx {

// ParticipantKeyPackPoster posts the own key pack of one meeting: the device
// key bound to the meeting by the key server, the meeting's encryption key
// signed by the device key and, when the user has an identity provider, an
// annex that names the user's cloud. The pack goes to the host as an
// acknowledged meeting value under the first 20 hex digits of its hash; only
// then is the "pkp" mapping that names the hash queued for the board, so a
// reader of the mapping finds the value stored.
//
// A post makes at most eight attempts, each with a new binding and new
// signatures; the pauses between them start at 100 ms and double up to
// 3.2 s, and end at once when the post's context is cancelled (the meeting's
// worker stops when the meeting is left). A post that fails for good is
// reported to the host's error callback and aborts the meeting with "failed
// to post pkp: " and the printed error.
class ParticipantKeyPackPoster : public Contextified, public LabelingLogger {
 public:
  // PostResult is what the post gives the meeting.
  struct PostResult {
    client::ParticipantKeyPackP2 pack;
    halcyxd::v1::IdentitySharingKey identity_sharing_key;
    CachedIDPAttestationTypes cached_types;
  };

  // MeetingBindingExtras is what the key server's binding answer gives
  // besides the signed device-key announcement.
  struct MeetingBindingExtras {
    halcyxd::v1::Lifespan lifespan;
    halcyxd::v1::EdDSASignature server_sig;
    halcyxd::v1::ServerKey server_key;
    halcyxd::v1::ServerKeys other_server_keys;
    CertificateChainMap chains;
    halcyxd::v1::IdentitySharingKey identity_sharing_key;
    CachedIDPAttestationTypes cached_types;
  };

  static constexpr int kAttempts = 8;
  static constexpr std::chrono::milliseconds kFirstRetryPause{100};
  static constexpr std::chrono::milliseconds kLongestRetryPause{3200};

  // `setter` (not owned) is the meeting's acknowledged setter.
  ParticipantKeyPackPoster(GlobalContext* gctx, IMeetingValueSetter* setter,
                           const MeetingDesc& meeting, const MeetingParticipant& me,
                           const tarnik::encryption::asymmetric::PublicKey& encryption_key);
  ~ParticipantKeyPackPoster() override;
  ParticipantKeyPackPoster(const ParticipantKeyPackPoster&) = delete;
  ParticipantKeyPackPoster& operator=(const ParticipantKeyPackPoster&) = delete;

  // Post pushes the post onto `worker` and returns its value at once. The
  // value resolves with the posted pack once the pack is acknowledged and,
  // with a store, verified back from the host in full; it is rejected with
  // the last failure after the attempts are spent, or at once on a
  // cancellation, a proxy failure or a failure that is no library error.
  // `key_packs` (may be null) is the store the pack is fed into; `is_leader`
  // tells whether the own participant is the leader just named. The worker
  // and the store must outlive the post.
  std::shared_ptr<AsyncValueReader<PostResult>> Post(const std::shared_ptr<Context>& ctx,
                                                     WorkerThread& worker,
                                                     ParticipantKeyPacks* key_packs,
                                                     bool is_leader);

  // SetClockForTesting replaces the clock of the pauses between attempts
  // (not the user's clock); call it before Post.
  void SetClockForTesting(IClock* clock) { pause_clock_ = clock; }

 private:
  // postTask makes the attempts and settles `result`.
  void postTask(const std::shared_ptr<Context>& ctx, ParticipantKeyPacks* key_packs, bool is_leader,
                AsyncValueWriter<PostResult>& result);
  // post makes, signs and publishes one pack; throws on any failure.
  PostResult post(const std::shared_ptr<Context>& ctx, bool is_leader);
  // makeDeviceKeyAnnouncement has the key server bind the device key to the
  // meeting, checks the server's signature and fills `announcement`.
  MeetingBindingExtras makeDeviceKeyAnnouncement(const std::shared_ptr<Context>& ctx,
                                                 client::DeviceKeyAnnouncement* announcement,
                                                 bool is_leader);
  // makeEncryptionKeyAnnouncement fills `announcement` with the encryption
  // key and the device key's signature over it.
  void makeEncryptionKeyAnnouncement(const std::shared_ptr<Context>& ctx,
                                     client::EncryptionKeyAnnouncement* announcement);
  // fillAnnex1 returns the signed identity annex, or none when the user has
  // no identity provider. Throws ClientException code 1 for a user with an
  // HX device id.
  std::optional<client::ParticipantKeyPackAnnex1> fillAnnex1(const std::shared_ptr<Context>& ctx);
  // tryFillAnnex1WithoutSigchains names the user's cloud in `annex` and
  // returns true when the user has an identity-provider manager and options;
  // otherwise leaves it untouched and returns false.
  bool tryFillAnnex1WithoutSigchains(const std::shared_ptr<Context>& ctx,
                                     client::ParticipantKeyPackAnnex1* annex);
  // signKeyForMeeting is the key server's binding, its failures re-thrown
  // with "unable to SignKeyForMeeting: " in front of their message.
  halcyxd::v1::SignKeyForMeetingResponse signKeyForMeeting(
      const std::shared_ptr<Context>& ctx, const halcyxd::v1::MeetingBindingRequestDIZU& request,
      const tarnik::signing::DetachedSig& sig, bool is_leader);
  // pauseBeforeRetry waits `pause` on the pause clock, or until `ctx` is
  // cancelled.
  void pauseBeforeRetry(const std::shared_ptr<Context>& ctx, std::chrono::milliseconds pause);
  // report hands the error to the host's error callback and aborts the
  // meeting; a refusal on the way is dropped, since nobody is left to tell.
  void report(const std::shared_ptr<Context>& ctx, int32_t code, const std::string& message);

  IMeetingValueSetter* const setter_;
  const MeetingDesc meeting_;
  const MeetingParticipant me_;
  const tarnik::encryption::asymmetric::PublicKey encryption_key_;
  IClock* pause_clock_;
};

}  // namespace halcyx
