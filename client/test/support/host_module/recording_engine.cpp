/*
 * Turns the calls an adapter makes on a meeting engine into text lines in a shared record and
 * answers them from a fixed script. Apart from IsInited, which leaves no line, the overrides build
 * a line and pass it to call, which stores it before throwing whatever the script holds for that
 * operation. Scripted answers are returned after call, so they are reached only when nothing was
 * thrown. The factory functions and the engines share ownership of the record, so its lines can
 * still be read after an engine has been deleted.
 */
#include "support/host_module/recording_engine.h"

#include <utility>

#include "foundation/hex.h"

namespace halcyx {
namespace test {

namespace {

// Spells a bool as a word, because std::to_string would show it as 1 or 0 and make it look like a
// number in the line.
std::string flag(bool b) { return b ? "true" : "false"; }

// Shows a sensitive value by its size alone: a token of five bytes becomes "<5 bytes>" and an
// empty one "<0 bytes>", so a test can still see whether a value was passed on.
std::string lengthOf(const std::string& secret) {
  return "<" + std::to_string(secret.size()) + " bytes>";
}

}  // namespace

// --- EngineRecord ----------------------------------------------------------------------

void EngineRecord::Add(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(line);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on adding
// lines.
std::vector<std::string> EngineRecord::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// The "(" is part of the match so that one name cannot count another that begins with it:
// Count("Init") counts "Init(app,secrets,null)" but not "InitUserPersistentAuth(...)".
size_t EngineRecord::Count(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& line : lines_) {
    // The equality covers lines without arguments, such as "Heartbeat" or "Create". Starting rfind
    // at 0 lets it match only at the front of the line, so a name that appears among the arguments
    // is not counted.
    if (line == name || line.rfind(name + "(", 0) == 0) ++n;
  }
  return n;
}

// Drops the lines only. Engines that share the record keep their state, and later counts cover
// just the calls made from here on.
void EngineRecord::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

// --- RecordingEngine ----------------------------------------------------------------

RecordingEngine::RecordingEngine(EngineScript script, std::shared_ptr<EngineRecord> record)
    : script_(std::move(script)), record_(std::move(record)) {}

// The name is the bare key into the script's throws, while the line also carries the arguments.
void RecordingEngine::call(const std::string& name, const std::string& line) {
  // Adding comes before throwing, so a call that fails by script is still in the record.
  record_->Add(line);
  maybeThrow(name);
}

void RecordingEngine::maybeThrow(const std::string& name) const {
  const auto it = script_.throws.find(name);
  // A null exception_ptr counts as no exception, since std::rethrow_exception must not be given
  // null. The entry is not used up, so the same exception comes again at each call of that name.
  if (it != script_.throws.end() && it->second) std::rethrow_exception(it->second);
}

// The answer goes in as hex, so commas, brackets or unprintable bytes in it cannot blur the line.
void RecordingEngine::WebServiceResponse(const std::string& answer) {
  call("WebServiceResponse", "WebServiceResponse(" + hexEncode(answer) + ")");
}

void RecordingEngine::Uninit() {
  // Cleared before call, so IsInited answers false afterwards even when Uninit is scripted to
  // throw.
  inited_ = false;
  call("Uninit", "Uninit");
}

void RecordingEngine::InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                                             const std::string& access_token,
                                             const std::string& address,
                                             const InitUserPersistentAuthOptions& options) {
  // Kept before call, so a test can look at the options even when this operation is scripted to
  // throw.
  last_options = options;
  call("InitUserPersistentAuth",
       "InitUserPersistentAuth(" + uid + "," + hardware_id + "," + lengthOf(access_token) + "," +
           address + "," + flag(options.is_ephemeral) + "," + flag(options.is_anonymous) + "," +
           flag(options.is_guest_retry) + "," + flag(options.hide_email) + "," +
           lengthOf(options.login_email) + "," + options.idp_domain + "," + options.adn + "," +
           lengthOf(options.idp_extra) + "," + options.extra_text + "," + options.email_opts + "," +
           options.device_name + "," + std::to_string(static_cast<int64_t>(options.device_type)) +
           ")");
}

void RecordingEngine::IncomingIPCMessage(const std::string& message) {
  call("IncomingIPCMessage", "IncomingIPCMessage(" + hexEncode(message) + ")");
}

void RecordingEngine::Heartbeat() { call("Heartbeat", "Heartbeat"); }

// The result is 0 whatever the script holds; a test that needs this call to fail has to script an
// exception for its name.
int RecordingEngine::OnBulletinBoardPost(const MeetingDesc& desc, const BulletinBoardItem& item) {
  call("OnBulletinBoardPost", "OnBulletinBoardPost(" + desc.mid + "," + item.sender.hwid + "," +
                                  item.category + "," + hexEncode(item.payload) + "," +
                                  std::to_string(item.reserved) + ")");
  return 0;
}

void RecordingEngine::OnBulletinBoardItemsReady(const MeetingDesc& desc, const std::string& text) {
  call("OnBulletinBoardItemsReady", "OnBulletinBoardItemsReady(" + desc.mid + "," + text + ")");
}

void RecordingEngine::OnMeetingValueChanged(const MeetingDesc& desc, const std::string& key,
                                            const std::vector<uint8_t>& value) {
  call("OnMeetingValueChanged",
       "OnMeetingValueChanged(" + desc.mid + "," + hexEncode(key) + "," + hexEncode(value) + ")");
}

void RecordingEngine::OnMeetingValueDeleted(const MeetingDesc& desc, const std::string& key) {
  call("OnMeetingValueDeleted", "OnMeetingValueDeleted(" + desc.mid + "," + hexEncode(key) + ")");
}

bool RecordingEngine::Init(IVexoApp* app, ISecretStore* secret_store, IMemoryStore* memory_store) {
  // Stored before call, so App() gives this pointer even if Init throws.
  app_ = app;
  // Shows only which objects were given: with an app and a secret store but no memory store the
  // line is "Init(app,secrets,null)". The std::string around the first literal is needed, as two
  // plain literals cannot be joined with +.
  call("Init", std::string("Init(") + (app != nullptr ? "app" : "null") + "," +
                   (secret_store != nullptr ? "secrets" : "null") + "," +
                   (memory_store != nullptr ? "memory" : "null") + ")");
  // Reached only if call did not throw; after a scripted exception inited_ keeps its earlier
  // value, which is false on a fresh engine.
  inited_ = script_.inits;
  // The answer is the opposite of what IsInited will say, so that a caller
  // that trusted it would be caught.
  return !inited_;
}

// Leaves no line, so Count("IsInited") stays 0 however often the adapter asks. The script can
// still make it throw.
bool RecordingEngine::IsInited() {
  maybeThrow("IsInited");
  return inited_;
}

bool RecordingEngine::GetHasDeviceKeyInSecretStore(const UserID& uid,
                                                   const std::string& hardware_id) {
  call("GetHasDeviceKeyInSecretStore",
       "GetHasDeviceKeyInSecretStore(" + uid + "," + hardware_id + ")");
  return script_.has_device_key;
}

void RecordingEngine::JoinMeeting(const UserID& uid, const std::string& text,
                                  const MeetingDesc& desc, const MeetingParticipant& participant) {
  call("JoinMeeting", "JoinMeeting(" + uid + "," + text + "," + desc.meeting_number + "," +
                          desc.mid + "," + std::to_string(static_cast<int32_t>(desc.type)) + "," +
                          participant.hwid + "," + hexEncode(participant.u) + "," +
                          std::to_string(participant.uqid) + "," + participant.profile.un + "," +
                          std::to_string(participant.profile.opt) + ")");
}

void RecordingEngine::LeaveMeeting(const MeetingDesc& desc) {
  call("LeaveMeeting", "LeaveMeeting(" + desc.mid + ")");
}

void RecordingEngine::SyncMeetingLockServerState(const MeetingDesc& desc, bool locked) {
  call("SyncMeetingLockServerState",
       "SyncMeetingLockServerState(" + desc.mid + "," + flag(locked) + ")");
}

void RecordingEngine::SetMeetingLock(const MeetingDesc& desc, bool locked) {
  call("SetMeetingLock", "SetMeetingLock(" + desc.mid + "," + flag(locked) + ")");
}

void RecordingEngine::OnParticipantJoin(const MeetingDesc& desc,
                                        const MeetingParticipant& participant) {
  call("OnParticipantJoin", "OnParticipantJoin(" + desc.mid + "," + participant.hwid + ")");
}

void RecordingEngine::OnParticipantLeave(const MeetingDesc& desc,
                                         const MeetingParticipant& participant,
                                         const ParticipantLeftReason& reason) {
  call("OnParticipantLeave", "OnParticipantLeave(" + desc.mid + "," + participant.hwid + "," +
                                 std::to_string(static_cast<int32_t>(reason)) + ")");
}

void RecordingEngine::OnParticipantProfileUpdate(const MeetingDesc& desc,
                                                 const MeetingParticipant& participant) {
  call("OnParticipantProfileUpdate", "OnParticipantProfileUpdate(" + desc.mid + "," +
                                         participant.hwid + "," + participant.profile.un + ")");
}

void RecordingEngine::SetLeader(const MeetingDesc& desc, const MeetingParticipant& participant) {
  call("SetLeader", "SetLeader(" + desc.mid + "," + participant.hwid + ")");
}

// Hands back a copy of the scripted info, the same for every meeting.
ParticipantInfo RecordingEngine::GetParticipantInfo(const MeetingDesc& desc) {
  call("GetParticipantInfo", "GetParticipantInfo(" + desc.mid + ")");
  return script_.info;
}

ErrorOrResult<std::string, ErrorDesc> RecordingEngine::GetMeetingLeaderSecurityCode(
    const MeetingDesc& desc) {
  call("GetMeetingLeaderSecurityCode", "GetMeetingLeaderSecurityCode(" + desc.mid + ")");
  return script_.security_code;
}

ErrorOrResult<uint32_t, ErrorDesc> RecordingEngine::GetLatestMeetingKeyGeneration(
    const MeetingDesc& desc) {
  call("GetLatestMeetingKeyGeneration", "GetLatestMeetingKeyGeneration(" + desc.mid + ")");
  return script_.generation;
}

// The generation is recorded but does not choose the key: asking for 6 and then for 7 gives the
// same scripted answer.
ErrorOrResult<std::vector<uint8_t>, ErrorDesc> RecordingEngine::GetMeetingKey(
    const MeetingDesc& desc, const unsigned int& generation) {
  call("GetMeetingKey", "GetMeetingKey(" + desc.mid + "," + std::to_string(generation) + ")");
  return script_.meeting_key;
}

// The default script fills this key with 0x22 and the meeting key with 0x11, so a test can tell
// which of the two reached the adapter.
ErrorOrResult<std::vector<uint8_t>, ErrorDesc> RecordingEngine::GetPairwiseMeetingKey(
    const MeetingDesc& desc, const MeetingParticipant& participant) {
  call("GetPairwiseMeetingKey", "GetPairwiseMeetingKey(" + desc.mid + "," + participant.hwid + ")");
  return script_.pairwise_key;
}

void RecordingEngine::OnUserCompletedInputAuthInfo(const VxObProxyServer& server, bool completed) {
  call("OnUserCompletedInputAuthInfo",
       "OnUserCompletedInputAuthInfo(" + std::to_string(static_cast<int32_t>(server.type)) + "," +
           server.host + "," + std::to_string(server.port) + "," + flag(completed) + ")");
}

// Only recorded: inited_ stays as it is, so IsInited does not change on logout.
void RecordingEngine::Logout(const UserID& uid, const std::string& hardware_id) {
  call("Logout", "Logout(" + uid + "," + hardware_id + ")");
}

ErrorOrResult<std::nullptr_t, ErrorDesc> RecordingEngine::ShareIDPAttestation(
    const MeetingDesc& desc, bool show_name, bool show_email, const std::string& idp_access_token,
    const std::string& idp_id_token) {
  call("ShareIDPAttestation", "ShareIDPAttestation(" + desc.mid + "," + flag(show_name) + "," +
                                  flag(show_email) + "," + lengthOf(idp_access_token) + "," +
                                  lengthOf(idp_id_token) + ")");
  // UnshareIDPAttestation returns this same field, so an error scripted here answers both
  // operations.
  return script_.sharing;
}

ErrorOrResult<std::nullptr_t, ErrorDesc> RecordingEngine::UnshareIDPAttestation(
    const MeetingDesc& desc) {
  call("UnshareIDPAttestation", "UnshareIDPAttestation(" + desc.mid + ")");
  return script_.sharing;
}

// Both functions capture by value, so later changes to the caller's script have no effect, and the
// record lives at least as long as the factory does.
VxObCryptoNS::test_hooks::MeetingEngineFactory RecordingEngines(
    EngineScript script, std::shared_ptr<EngineRecord> record) {
  VxObCryptoNS::test_hooks::MeetingEngineFactory factory;
  factory.create = [script, record]() -> IHalcyx* {
    // Added before the engine is built, so "Create" stands ahead of that engine's own lines.
    record->Add("Create");
    // Each engine gets its own copy of the script but writes to the one record. The raw pointer
    // belongs to the caller until it is handed to destroy.
    return new RecordingEngine(script, record);
  };
  factory.destroy = [record](IHalcyx* engine) {
    // An adapter that shuts its engine down first leaves "Uninit" before this line.
    record->Add("Destroy");
    delete engine;
  };
  return factory;
}

}  // namespace test
}  // namespace halcyx
