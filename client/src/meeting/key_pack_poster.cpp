/*
 * Publishes the own participant key pack from a worker thread, with retries, and hands the outcome
 * back through a shared asynchronous value. Control runs from Post to postTask, which repeats post
 * until it succeeds, is cancelled or fails for good. One attempt gathers the annex, the device-key
 * announcement confirmed by the key server and the signed encryption-key announcement, in that
 * order, then stores the pack and queues its mapping. Meeting, participant and encryption key are
 * fixed at construction, and an attempt carries no part of a pack over from the one before. The
 * type of the exception that reaches postTask decides whether another attempt follows.
 */
#include "meeting/key_pack_poster.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/board_tasks.h"
#include "core/manager.h"
#include "core/vexo_app_adapter.h"
#include "foundation/call_wrappers.h"
#include "foundation/errors.h"
#include "keys/device_key.h"
#include "meeting/meeting_value_setter.h"
#include "protocol/dizu/dizu.h"
#include "protocol/key_pack_p2/key_pack_p2.h"
#include "protocol/meeting_binding/meeting_binding.h"
#include "protocol/meeting_seed/key_pack.h"
#include "protocol/pkps/announcements.h"
#include "protocol/pkps/signature_field.h"
#include "protocol/signed_material/signed_material.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {

namespace {

constexpr char kSignFailure[] = "unable to SignKeyForMeeting: ";
constexpr char kAbortReason[] = "failed to post pkp: ";

// Copies by length rather than up to a terminator, because the serialized messages passed in can
// contain zero bytes.
std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

// Meeting, participant and encryption key are copied into const members, so every attempt signs
// for the same ones. `gctx` and `setter` stay plain pointers and must be valid as long as a post
// can run. The pauses use the user's clock until SetClockForTesting replaces it.
ParticipantKeyPackPoster::ParticipantKeyPackPoster(
    GlobalContext* gctx, IMeetingValueSetter* setter, const MeetingDesc& meeting,
    const MeetingParticipant& me, const tarnik::encryption::asymmetric::PublicKey& encryption_key)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "ParticipantKeyPackPoster"),
      setter_(setter),
      meeting_(meeting),
      me_(me),
      encryption_key_(encryption_key),
      pause_clock_(gctx->GetClock()) {}

ParticipantKeyPackPoster::~ParticipantKeyPackPoster() = default;

// The task captures a plain `this`, so the poster must outlive it as well. A rejected value does
// not show that the task is done: except on cancellation, postTask rejects first and then still
// uses the poster to report.
std::shared_ptr<AsyncValueReader<ParticipantKeyPackPoster::PostResult>>
ParticipantKeyPackPoster::Post(const std::shared_ptr<Context>& ctx, WorkerThread& worker,
                               ParticipantKeyPacks* key_packs, bool is_leader) {
  // Owned jointly by the caller and the task, so the task can settle the value even after the
  // caller has dropped its reader.
  auto result = std::make_shared<AsyncValue<PostResult>>(gctx_->GetClock());
  worker.PushTask(ctx, [this, result, key_packs, is_leader](const std::shared_ptr<Context>& task) {
    postTask(task, key_packs, is_leader, *result);
  });
  return result;
}

void ParticipantKeyPackPoster::postTask(const std::shared_ptr<Context>& ctx,
                                        ParticipantKeyPacks* key_packs, bool is_leader,
                                        AsyncValueWriter<PostResult>& result) {
  // Eight attempts leave room for seven pauses: 100, 200, 400, 800, 1600, 3200 and 3200 ms, 9.5 s
  // in all besides the attempts themselves.
  std::chrono::milliseconds pause = kFirstRetryPause;
  for (int attempt = 1;; ++attempt) {
    try {
      // pauseBeforeRetry returns the same way whether the time ran out or the context was
      // cancelled; this check is what turns a cancellation during the pause into the end of the
      // post.
      ctx->ThrowOnCanceled();
      PostResult posted = post(ctx, is_leader);
      // Part of the attempt: an InternalError from this check discards the pack and the next
      // attempt builds, signs and stores a new one. The value resolves only after the check has
      // passed.
      if (key_packs != nullptr) {
        // The own pack is read back and checked as every peer checks it.
        key_packs->IncomingPKPHash(ctx, ParticipantKeyPacks::MakeHash(posted.pack),
                                   PKPVerifyMode_Full);
      }
      result.Resolve(posted);
      return;
    } catch (const ContextCanceledException& e) {
      report(ctx, 1, e.what());
      result.Reject(std::current_exception());
      return;
    } catch (const ProxyException& e) {
      // The library's proxy failures carry no description of the proxy.
      try {
        gctx_->GetVa()->OnProxyAuthFailed(ctx, VxObProxyServer());
      } catch (const std::exception&) {
        // An adapter that is gone has no host to tell.
      }
      result.Reject(std::current_exception());
      report(ctx, e.code(), e.message());
      return;
    } catch (const InternalError& e) {
      // Attempts count from 1, so the eighth failure ends the post here, without a further pause.
      if (attempt >= kAttempts) {
        result.Reject(std::current_exception());
        report(ctx, e.code(), e.message());
        return;
      }
      // The code only: a message may quote what the server answered.
      HX_LOG(ctx, "attempt " + std::to_string(attempt) + " failed with code " +
                      std::to_string(e.code()) + ", retrying");
    } catch (const std::exception& e) {
      report(ctx, 1, e.what());
      result.Reject(std::current_exception());
      return;
    }
    // Reached only after an InternalError with attempts left; the other handlers return.
    pauseBeforeRetry(ctx, pause);
    pause = std::min(pause * 2, kLongestRetryPause);
  }
}

void ParticipantKeyPackPoster::pauseBeforeRetry(const std::shared_ptr<Context>& ctx,
                                                std::chrono::milliseconds pause) {
  // A zero delay skips the wait, and the next attempt starts at once.
  const std::chrono::milliseconds delay = retryTimeOrZeroDuringTests(pause);
  if (delay.count() <= 0) return;
  // Declared ahead of `wakeup`, which is given their addresses, so that they are destroyed after
  // it.
  std::mutex mutex;
  std::condition_variable cv;
  // Made before the lock and disarmed after it is released, so that a
  // cancellation between the check and the block still ends the wait.
  CancelWakeup wakeup(ctx, &mutex, &cv);
  std::unique_lock<std::mutex> lock(mutex);
  pause_clock_->cond_wait_for(&cv, lock, MillisToNanos(delay.count()),
                              [&ctx] { return ctx->IsCanceled(); });
}

// The two notices have separate try blocks so that a manager which refuses the error does not keep
// the adapter from hearing of the abort.
void ParticipantKeyPackPoster::report(const std::shared_ptr<Context>& ctx, int32_t code,
                                      const std::string& message) {
  ErrorDesc error;
  error.code = code;
  error.message = message;
  try {
    reportErrorOnMainThread(gctx_->GetManager(), ctx, error);
  } catch (const std::exception&) {
    // A manager that has shut down takes no more errors.
  }
  try {
    gctx_->GetVa()->OnMeetingAborted(ctx, meeting_, kAbortReason + error.printf());
  } catch (const std::exception&) {
    // Nor does an adapter that is gone.
  }
}

// The annex comes first because it can fail on local state alone, before the key server is asked
// for a binding.
ParticipantKeyPackPoster::PostResult ParticipantKeyPackPoster::post(
    const std::shared_ptr<Context>& ctx, bool is_leader) {
  const std::optional<client::ParticipantKeyPackAnnex1> annex = fillAnnex1(ctx);
  client::DeviceKeyAnnouncement device_key_announcement;
  const MeetingBindingExtras extras =
      makeDeviceKeyAnnouncement(ctx, &device_key_announcement, is_leader);
  PostResult result;
  result.identity_sharing_key = extras.identity_sharing_key;
  result.cached_types = extras.cached_types;
  client::EncryptionKeyAnnouncement encryption_key_announcement;
  makeEncryptionKeyAnnouncement(ctx, &encryption_key_announcement);
  result.pack = key_pack_p2::MakeParticipantKeyPack(device_key_announcement,
                                                    encryption_key_announcement, me_, annex);

  // One hash serves both publications: it gives the key the value is stored under and goes into
  // the mapping, which is how a reader gets from the mapping to the value.
  const tarnik::Hash32 hash = ParticipantKeyPacks::MakeHash(result.pack);
  try {
    setter_->SetMeetingValue(ctx, meeting_, pkpHashToMeetingValueKey(hash),
                             bytesOf(result.pack.SerializeAsString()));
  } catch (const SetterShutdownError&) {
    // The leave shut the setter down under the write, which waited for its
    // echo: the post ends as a leave during a pause ends it.
    throw ContextCanceledException();
  }
  // Only after the acknowledgement: a reader of the mapping must find the
  // value stored.
  gctx_->GetManager()->PushTask(
      ctx, std::make_unique<PostPKPTask>(
               meeting_, me_, bytesOf(meeting_seed::MakeKeyPackMapping(hash).SerializeAsString())));
  // At this point the pack is stored, but the mapping is only queued; the result does not wait for
  // the board task.
  return result;
}

// Rethrowing keeps what postTask and the host's report rely on: an HTTP failure keeps its status
// and server code, an InternalError its code and reason. Another standard exception becomes a
// runtime_error, which postTask does not retry. The HTTP handler stands first so that its details
// are not lost to a more general one.
halcyxd::v1::SignKeyForMeetingResponse ParticipantKeyPackPoster::signKeyForMeeting(
    const std::shared_ptr<Context>& ctx, const halcyxd::v1::MeetingBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& sig, bool is_leader) {
  try {
    return gctx_->GetHXClient()->SignKeyForMeeting(ctx, request, sig, is_leader);
  } catch (const HTTPResponseException& e) {
    const auto info = e.http_info();
    throw HTTPResponseException(info->http_status, info->server_code, kSignFailure + e.message());
  } catch (const InternalError& e) {
    throw InternalError(e.code(), kSignFailure + e.message(), e.reason());
  } catch (const std::exception& e) {
    throw std::runtime_error(kSignFailure + std::string(e.what()));
  }
}

// `announcement` is written last, so an exception at an earlier step leaves it untouched.
ParticipantKeyPackPoster::MeetingBindingExtras ParticipantKeyPackPoster::makeDeviceKeyAnnouncement(
    const std::shared_ptr<Context>& ctx, client::DeviceKeyAnnouncement* announcement,
    bool is_leader) {
  const UserID uid = gctx_->GetUID();
  const DeviceKey device_key = gctx_->GetDeviceKey();
  const tarnik::signing::PublicKey public_key = device_key.PublicSigningKey();

  // The same request is signed by the device, sent to the server and hashed again into the binding
  // below. It must not change in between, or the server's signature would no longer match.
  const halcyxd::v1::MeetingBindingRequestDIZU request =
      meetingBindingRequestDizu(uid, me_, public_key, meeting_);
  const tarnik::signing::DetachedSig user_sig = device_key.Sign(
      constants::kLabel1SharedServerSigMeetingBindingRequest, dizu::DizuHash(request));
  const halcyxd::v1::SignKeyForMeetingResponse response =
      signKeyForMeeting(ctx, request, user_sig, is_leader);

  MeetingBindingExtras extras;
  extras.lifespan = response.lifespan();
  extras.server_sig = response.sig();
  extras.server_key = response.server_key();
  extras.other_server_keys = response.other_server_keys();
  extras.chains = response.x509_certificate_chains();
  extras.identity_sharing_key = response.identity_sharing_key();
  extras.cached_types = meeting_binding::CachedAttestationTypes(response);

  // Runs before the verification because the signature may come from a key that arrived with this
  // very answer.
  gctx_->GetServerKeys()->UpdateServerKeys(ctx, extras.other_server_keys.keys(), &extras.server_key,
                                           extras.chains, meeting_);
  // Exactly 64 bytes: a longer or shorter signature is refused, never cut or
  // padded into one that might pass.
  const tarnik::signing::DetachedSig server_sig =
      pkps::ReadSignatureField(extras.server_sig.value());
  // Both times are part of the signed binding and are repeated in the announcement, so they are
  // passed on exactly as the server gave them.
  const int64_t start = extras.lifespan.start().unix_nanos();
  const int64_t end = extras.lifespan.end().unix_nanos();
  // The server key is itself part of the hashed binding, so the verifier receives a function that
  // computes the hash for a given key instead of one finished hash.
  gctx_->GetServerKeys()->VerifyServerSignature(
      ctx, constants::kLabel1SharedServerSigMeetingBinding,
      [&](const tarnik::signing::PublicKey& server_key) {
        return dizu::DizuHash(meetingBindingDizu(request, user_sig, start, end, server_key));
      },
      server_sig, start);

  *announcement =
      pkps::MakeDeviceKeyAnnouncement(uid, public_key, user_sig, server_sig, start, end);
  return extras;
}

// The signature covers the meeting, the participant and the device's public key along with the
// encryption key, so it does not fit the same encryption key announced in another meeting.
void ParticipantKeyPackPoster::makeEncryptionKeyAnnouncement(
    const std::shared_ptr<Context>& /*ctx*/, client::EncryptionKeyAnnouncement* announcement) {
  const DeviceKey device_key = gctx_->GetDeviceKey();
  const tarnik::signing::DetachedSig sig = device_key.Sign(
      constants::kLabel1ClientOnlySigEncryptionKeyAnnouncement,
      encKeyAnnounceAssociatedHash(meeting_, me_, device_key.PublicSigningKey(), encryption_key_));
  *announcement = pkps::MakeEncryptionKeyAnnouncement(encryption_key_, sig);
}

std::optional<client::ParticipantKeyPackAnnex1> ParticipantKeyPackPoster::fillAnnex1(
    const std::shared_ptr<Context>& ctx) {
  client::ParticipantKeyPackAnnex1 annex;
  if (gctx_->HasHXDeviceID()) {
    throw ClientException(
        1, "fillAnnex1: user has HXDeviceID but this is not a BUILD_FF_PHASE_2_MEETINGS build", 0);
  }
  if (!tryFillAnnex1WithoutSigchains(ctx, &annex)) return std::nullopt;
  client::IdentityAnnouncement* announcement = annex.mutable_identity_announcement();
  // The hash is taken while the announcement's signature field is still unset; the signature is
  // filled in afterwards. Any other field must be set before this line.
  const tarnik::signing::DetachedSig sig =
      gctx_->GetDeviceKey().Sign(constants::kLabel1ClientOnlySigIdentityAnnouncement,
                                 key_pack_p2::IdentitySigHash(*announcement));
  announcement->set_sig(std::string(sig.begin(), sig.end()));
  return annex;
}

bool ParticipantKeyPackPoster::tryFillAnnex1WithoutSigchains(
    const std::shared_ptr<Context>& /*ctx*/, client::ParticipantKeyPackAnnex1* annex) {
  // Both the manager and its options are required. With only one of them the user counts as having
  // no identity provider, and the pack goes out without an annex.
  if (!gctx_->HasIdpManager() || !gctx_->HasIdpInitOptions()) return false;
  *annex->mutable_identity_announcement()->mutable_sig_material() =
      key_pack_p2::MakeIdentitySigMaterial(gctx_->GetHXClient()->GetCloudID());
  return true;
}

}  // namespace halcyx
