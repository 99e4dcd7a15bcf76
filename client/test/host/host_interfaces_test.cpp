/*
 * Pins down what the host-side interfaces do when a host overrides little or nothing, and how the
 * group records turn into keys and text. Empty subclasses are called method by method: one set of
 * defaults must throw a std::runtime_error with an exact text, another must return quietly or
 * answer a fixed value. Small recording subclasses then show which defaults forward to another
 * virtual method, with what arguments and in what order. The last tests take GroupMember through
 * its map key, including malformed keys, and compare printed forms. The exact strings are part of
 * the contract here, so rewording a default body means changing its case too.
 */
#include "host/host_interfaces.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "host/service_interfaces.h"

namespace halcyx {
namespace {

// Hosts and engines that override nothing.
struct BareHalcyx : IHalcyx {};
// These empty structs also act as a compile-time check. Each is instantiated below, which C++
// allows only while its interface leaves no pure virtual method, so making one of those methods
// pure breaks the build here before any test runs.
struct BareBoard : IBulletinBoard {};
struct BareWeb : IWebService {};
struct BareCommon : IAppCommon {};
struct BareIPC : IAppIPC {};
struct BareProxy : IVxObCryptoProxy {};
struct BareSecrets : ISecretStore {};
struct BareMemory : IMemoryStore {};
struct BareApp : IVexoApp {};
struct BareService : IService {};
struct BareServiceApp : IVexoAppService {};
struct BareSessions : quillo::IDecrypterSessionProvider {};
struct BareQuillo : quillo::IQuillo {};
struct BareQuilloApp : quillo::IQuilloApp {};

// One expected throw: the exact what() text, and a call that should produce it. The text doubles
// as the trace label when a case fails.
struct DefaultCase {
  const char* text;
  // Returns void, so the lambdas drop whatever the method under test would return; only the
  // exception counts.
  std::function<void()> call;
};

// Runs each call and compares the text of what it throws. Failures are recorded without leaving
// the loop, so one wrong text does not hide the cases after it. An exception that is neither
// InternalError nor a std::runtime_error is not caught here and ends the test.
void ExpectDefaultTexts(const std::vector<DefaultCase>& cases) {
  for (const auto& c : cases) {
    // Some texts appear twice in a table, such as the one for RevokeDevice, which has two
    // overloads. For those the trace narrows a failure to the pair, not to the single call.
    SCOPED_TRACE(c.text);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const InternalError&) {
      // The InternalError handler stands before the std::runtime_error one because handlers are
      // tried in order. Placed second, it would be skipped for any InternalError that is also a
      // runtime_error, and a coded error with the right text would pass.
      ADD_FAILURE() << "a default body carries no error code";
    } catch (const std::runtime_error& e) {
      // Compares characters rather than pointers, and the whole text, so "not implemented" and "is
      // not implemented" count as different.
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// Shared by the meeting calls. Its mid is "m1", the value the posting test expects to see arrive
// at the board.
const MeetingDesc kDesc{"123", "m1", MeetingTypeMaster};

// A text names the body that finally threw, which need not be the method called. BareHalcyx
// therefore reports IWebServiceSink and IHxCommonHandler texts for methods it inherits, and
// GetMeetingValues with the single key "k" reports GetMeetingValue, the one-value form it forwards
// to.
TEST(HostInterfaceDefaults, MeetingInterfacesThrowTheirTexts) {
  BareHalcyx halcyx;
  BareBoard board;
  BareWeb web;
  BareCommon common;
  BareIPC ipc;
  BareProxy proxy;
  BareSecrets secrets;
  BareMemory memory;
  BareApp app;
  const MeetingParticipant p;
  std::vector<uint8_t> bytes;
  std::vector<VxObProxyServer> servers;
  std::string text_1;
  std::string text_2;
  unsigned long out_len = 0;
  aesgcm::IE2EEMeetingCrypto* crypto = nullptr;
  // The lambdas capture the locals above by reference. That holds because ExpectDefaultTexts runs
  // them before it returns; a table kept beyond this test would refer to dead objects.
  ExpectDefaultTexts({
      {"IWebServiceSink::WebServiceResponse not implemented",
       [&] { halcyx.WebServiceResponse("a"); }},
      {"IHxCommonHandler::Uninit not implemented", [&] { halcyx.Uninit(); }},
      {"IHxCommonHandler::InitUserPersistentAuth not implemented",
       [&] { halcyx.InitUserPersistentAuth(UserID("u"), "", "", "", {}); }},
      {"IHxCommonHandler::IncomingIPCMessage not implemented",
       [&] { halcyx.IncomingIPCMessage("m"); }},
      {"IHxCommonHandler::Heartbeat not implemented", [&] { halcyx.Heartbeat(); }},
      {"IBulletinBoard::OnBulletinBoardPost not implemented",
       [&] { halcyx.OnBulletinBoardPost(kDesc, BulletinBoardItem()); }},
      {"IHalcyx::Init not implemented", [&] { halcyx.Init(nullptr, nullptr, nullptr); }},
      {"IHalcyx::IsInited not implemented", [&] { halcyx.IsInited(); }},
      {"IHalcyx::GetHasDeviceKeyInSecretStore not implemented",
       [&] { halcyx.GetHasDeviceKeyInSecretStore(UserID("u"), "hw"); }},
      {"IHalcyx::JoinMeeting not implemented",
       [&] { halcyx.JoinMeeting(UserID("u"), "", kDesc, p); }},
      {"IHalcyx::LeaveMeeting not implemented", [&] { halcyx.LeaveMeeting(kDesc); }},
      {"IHalcyx::SyncMeetingLockServerState not implemented",
       [&] { halcyx.SyncMeetingLockServerState(kDesc, true); }},
      {"IHalcyx::SetMeetingLock not implemented", [&] { halcyx.SetMeetingLock(kDesc, true); }},
      {"IHalcyx::SetMeetingOption not implemented",
       [&] { halcyx.SetMeetingOption(kDesc, MeetingOptionType_RATCHET, true); }},
      {"IHalcyx::SetLeader not implemented", [&] { halcyx.SetLeader(kDesc, p); }},
      {"IHalcyx::GetParticipantInfo not implemented", [&] { halcyx.GetParticipantInfo(kDesc); }},
      {"IHalcyx::GetMeetingLeaderSecurityCode not implemented",
       [&] { halcyx.GetMeetingLeaderSecurityCode(kDesc); }},
      {"IHalcyx::GetLatestMeetingKeyGeneration not implemented",
       [&] { halcyx.GetLatestMeetingKeyGeneration(kDesc); }},
      {"IHalcyx::CreateE2EEMeetingCrypto is not implemented",
       [&] { halcyx.CreateE2EEMeetingCrypto(kDesc); }},
      {"IHalcyx::DestroyE2EEMeetingCrypto is not implemented",
       [&] { halcyx.DestroyE2EEMeetingCrypto(&crypto); }},
      {"IHalcyx::GetMeetingKey is not implemented", [&] { halcyx.GetMeetingKey(kDesc, 1); }},
      {"IHalcyx::GetPairwiseMeetingKey is not implemented",
       [&] { halcyx.GetPairwiseMeetingKey(kDesc, p); }},
      {"IHalcyx::Logout is not implemented", [&] { halcyx.Logout(UserID("u"), "hw"); }},
      {"IHalcyx::Encrypt not implemented",
       [&] { halcyx.Encrypt(nullptr, out_len, nullptr, 0, kDesc, MeetingUserID(), 1, 1); }},
      {"IHalcyx::Decrypt not implemented",
       [&] { halcyx.Decrypt(nullptr, out_len, nullptr, 0, kDesc, MeetingUserID(), 1, 1); }},
      {"IHalcyx::GetLegacyEncryptionGeneration not implemented",
       [&] { halcyx.GetLegacyEncryptionGeneration(kDesc); }},
      {"IHalcyx::GetLegacyDecryptionGeneration not implemented",
       [&] { halcyx.GetLegacyDecryptionGeneration(kDesc); }},
      {"IHalcyx::ShareIDPAttestation not implemented",
       [&] { halcyx.ShareIDPAttestation(kDesc, true, true, "", ""); }},
      {"IHalcyx::UnshareIDPAttestation not implemented",
       [&] { halcyx.UnshareIDPAttestation(kDesc); }},
      {"IBulletinBoard::PostToBoard not implemented",
       [&] { board.PostToBoard(kDesc, BulletinBoardItem()); }},
      {"PostToUser not implemented", [&] { board.PostToUser(kDesc, BulletinBoardItem(), p); }},
      {"IBulletinBoard::GetFromBoard not implemented",
       [&] { board.GetFromBoard(kDesc, BulletinBoardFilter()); }},
      {"IWebService::WebServiceRequest not implemented", [&] { web.WebServiceRequest("r"); }},
      {"IWebService::WebServiceRequest not implemented", [&] { app.WebServiceRequest("r"); }},
      {"IAppCommon::GetConfigStr not implemented",
       [&] { common.GetConfigStr(VexoAppConfigStrTyp_Default); }},
      {"IAppIPC::SendIPCMessage not implemented", [&] { ipc.SendIPCMessage("m"); }},
      {"IAppIPC::IPCSupported not implemented", [&] { ipc.IPCSupported(); }},
      {"IVxObCryptoProxy::GetProxiesForUrl not implemented",
       [&] { proxy.GetProxiesForUrl("u", servers); }},
      {"IVxObCryptoProxy::GetProxyAuthInfo not implemented",
       [&] { proxy.GetProxyAuthInfo(VxObProxyType_None, "h", 1, text_1, text_2); }},
      {"IVxObCryptoProxy::OnProxyAuthFailed not implemented",
       [&] { proxy.OnProxyAuthFailed(VxObProxyServer()); }},
      {"ISecretStore::Set not implemented", [&] { secrets.Set("k", bytes); }},
      {"ISecretStore::Get not implemented", [&] { secrets.Get("k", &bytes); }},
      {"ISecretStore::Delete not implemented", [&] { secrets.Delete("k"); }},
      {"SetMemoryKV not implemented", [&] { memory.SetMemoryKV("k", bytes); }},
      {"GetMemoryKV not implemented", [&] { memory.GetMemoryKV("k", &bytes); }},
      {"DeleteMemoryKV not implemented", [&] { memory.DeleteMemoryKV("k"); }},
      {"IVexoApp::SetMeetingValue not implemented",
       [&] { app.SetMeetingValue(kDesc, "k", bytes); }},
      {"IVexoApp::SetMeetingValue not implemented",
       [&] { app.SetMeetingValue(kDesc, "k", bytes, {0x01}); }},
      {"IVexoApp::GetMeetingValue not implemented", [&] { app.GetMeetingValue(kDesc, "k"); }},
      {"IVexoApp::GetMeetingValue not implemented", [&] { app.GetMeetingValues(kDesc, {"k"}); }},
      {"IVexoApp::GetParticipantRoles not implemented", [&] { app.GetParticipantRoles(kDesc, p); }},
      {"IAppCommon::GetConfigStr not implemented",
       [&] { app.GetConfigStr(VexoAppConfigStrTyp_Default); }},
  });
}

// The counterpart of the throwing table: notifications a host may ignore. A default listed here
// that starts to throw would break hosts that never override it.
TEST(HostInterfaceDefaults, QuietDefaultsDoNothingOrAnswerFixedValues) {
  BareHalcyx halcyx;
  BareApp app;
  const MeetingParticipant p;
  EXPECT_NO_THROW(halcyx.OnBulletinBoardItemsReady(kDesc, "pkp"));
  EXPECT_NO_THROW(halcyx.OnMeetingValueChanged(kDesc, "k", {0x01}));
  EXPECT_NO_THROW(halcyx.OnMeetingValueDeleted(kDesc, "k"));
  EXPECT_NO_THROW(halcyx.OnParticipantJoin(kDesc, p));
  EXPECT_NO_THROW(halcyx.OnParticipantLeave(kDesc, p, ParticipantLeftReasonKicked));
  EXPECT_NO_THROW(halcyx.OnParticipantProfileUpdate(kDesc, p));
  EXPECT_NO_THROW(halcyx.OnUserCompletedInputAuthInfo(VxObProxyServer(), true));

  // IVexoApp replaces the throwing IAppIPC defaults: it answers false here and ignores
  // SendIPCMessage, while BareIPC throws for both calls in the test above.
  EXPECT_FALSE(app.IPCSupported());
  EXPECT_NO_THROW(app.SendIPCMessage("m"));
  EXPECT_NO_THROW(app.OnHalcyxLog("line", LogLevel::kNormal));
  EXPECT_NO_THROW(app.OnHalcyxError(ErrorDesc{1, "e", nullptr}));
  EXPECT_NO_THROW(app.OnLogoutAndDeprovision(UserID("u")));
  EXPECT_NO_THROW(app.OnKeyRotation(kDesc, 1, 2));
  EXPECT_NO_THROW(app.OnLeaderSecurityCodeChanged(kDesc));
  EXPECT_NO_THROW(app.OnParticipantInfoChanged(kDesc, ParticipantInfo()));
  EXPECT_NO_THROW(app.OnMeetingLockChanged(kDesc, true));
  EXPECT_NO_THROW(app.OnMeetingAborted(kDesc, "r"));
  EXPECT_NO_THROW(app.OnParticipantRejected(kDesc, p));
  // Deleting is quiet although getting and setting a meeting value throw by default, so a host
  // without value storage gets no error from a delete.
  EXPECT_NO_THROW(app.DeleteMeetingValue(kDesc, "k"));
  EXPECT_NO_THROW(app.DeleteMeetingValues(kDesc, {"k"}));
  // GetMeetingValues makes one GetMeetingValue call per key. With no keys the throwing default is
  // not reached and the answer is an empty list; with {"k"} the same call throws.
  EXPECT_TRUE(app.GetMeetingValues(kDesc, {}).empty()) << "no keys, no call";
  // Holds a result rather than an error, and serves both the general callback and the one tied to
  // a meeting.
  const ErrorOrResult<IdentityAttestationPostResult, ErrorDesc> ok{IdentityAttestationPostResult()};
  EXPECT_NO_THROW(app.OnIdentityAttestationPostResult(ok));
  EXPECT_NO_THROW(app.OnIdentityAttestationPostResultForMeeting(kDesc, ok));
}

// The same check for the service, mail and voicemail side. Inherited defaults show up again:
// BareService reports the IHxCommonHandler text for Heartbeat, and BareQuillo reports the
// IDecrypterSessionProvider text for Size. IQuilloApp keeps the throwing IPCSupported, unlike
// IVexoApp, which answers false.
TEST(HostInterfaceDefaults, ServiceMailAndVoicemailInterfacesThrowTheirTexts) {
  BareService service;
  BareServiceApp service_app;
  BareSessions sessions;
  BareQuillo quillo;
  BareQuilloApp quillo_app;
  // Empty on purpose of brevity: the default bodies throw whatever list they are given.
  const std::vector<HXDeviceID> devices;
  ExpectDefaultTexts({
      {"IService::Init not implemented", [&] { service.Init(nullptr, nullptr); }},
      {"IService::CreateQuillo not implemented", [&] { service.CreateQuillo(); }},
      {"IService::CreateVoicemail not implemented", [&] { service.CreateVoicemail(); }},
      {"IService::UpdateAccessToken not implemented", [&] { service.UpdateAccessToken("t"); }},
      {"IService::DeviceIsProvisioned not implemented", [&] { service.DeviceIsProvisioned("r"); }},
      {"IService::GetProvisioningIdentityChanges not implemented",
       [&] { service.GetProvisioningIdentityChanges("r"); }},
      {"IService::ProvisioningReviewIdentityChanges not implemented",
       [&] { service.ProvisioningReviewIdentityChanges("r", DeviceInfo(), 1, devices, true); }},
      {"IService::GetIdentityChanges not implemented", [&] { service.GetIdentityChanges("r"); }},
      {"IService::ReviewIdentityChanges not implemented",
       [&] { service.ReviewIdentityChanges("r", 1, devices, true); }},
      {"IService::RevokeDevice not implemented", [&] { service.RevokeDevice("r", devices); }},
      {"IService::RevokeDevice not implemented",
       [&] { service.RevokeDevice("r", devices, 1, true); }},
      {"IService::RenameDevice not implemented", [&] { service.RenameDevice("r", "n"); }},
      {"IService::RotatePUK not implemented", [&] { service.RotatePUK("r"); }},
      {"IService::RotateDeviceKey not implemented", [&] { service.RotateDeviceKey("r"); }},
      {"IService::GetHXDeviceID not implemented", [&] { service.GetHXDeviceID(); }},
      {"IService::GenerateBackupKey not implemented", [&] { service.GenerateBackupKey("r"); }},
      {"IService::ApproveFromBackupKey not implemented",
       [&] { service.ApproveFromBackupKey("r", "k", 1, devices, true); }},
      {"IHxCommonHandler::Heartbeat not implemented", [&] { service.Heartbeat(); }},
      {"IVexoAppService::SendIPCMessage not implemented",
       [&] { service_app.SendIPCMessage(1, "m"); }},
      {"IDecrypterSessionProvider::Size not implemented", [&] { sessions.Size(1); }},
      {"IDecrypterSessionProvider::VerificationStatus not implemented",
       [&] { sessions.VerificationStatus(1); }},
      {"IDecrypterSessionProvider::GetManifestEntries not implemented",
       [&] { sessions.GetManifestEntries(1); }},
      {"IDecrypterSessionProvider::DecryptAndVerifyByIndex not implemented",
       [&] { sessions.DecryptAndVerifyByIndex(1, 0, "d"); }},
      {"IDecrypterSessionProvider::DecryptAndVerifyByHash not implemented",
       [&] { sessions.DecryptAndVerifyByHash(1, {}, "d"); }},
      {"IDecrypterSessionProvider::CloseDecrypterSession not implemented",
       [&] { sessions.CloseDecrypterSession(1); }},
      {"IHxCommonHandler::IncomingIPCMessage not implemented",
       [&] { quillo.IncomingIPCMessage("m"); }},
      {"IQuillo::Init not implemented", [&] { quillo.Init(nullptr, nullptr); }},
      {"IQuillo::EncryptPiece not implemented", [&] { quillo.EncryptPiece("p"); }},
      {"IQuillo::DecryptPiece not implemented",
       [&] { quillo.DecryptPiece(quillo::ManifestEntry(), "p"); }},
      {"IQuillo::CreateManifest not implemented",
       [&] { quillo.CreateManifest("r", "", {}, {}, "", quillo::KeyResolutionOptions()); }},
      {"IQuillo::OpenDecrypterSession not implemented",
       [&] { quillo.OpenDecrypterSession("r", "", "", "", "", quillo::DecryptOptions()); }},
      {"IQuillo::HasIdentityByEmail not implemented", [&] { quillo.HasIdentityByEmail("r", "e"); }},
      {"IQuillo::HasIdentityByEmailBatch not implemented",
       [&] { quillo.HasIdentityByEmailBatch("r", {}); }},
      {"IQuillo::EncryptLabel not implemented", [&] { quillo.EncryptLabel("r", "", ""); }},
      {"IQuillo::DecryptLabel not implemented", [&] { quillo.DecryptLabel("r", "", ""); }},
      {"IQuillo::EncryptUserSetting not implemented",
       [&] { quillo.EncryptUserSetting("r", "", quillo::UserSettingType::SIGNATURE, ""); }},
      {"IQuillo::DecryptUserSetting not implemented",
       [&] { quillo.DecryptUserSetting("r", "", quillo::UserSettingType::SIGNATURE, ""); }},
      {"IQuillo::EncryptSubject not implemented", [&] { quillo.EncryptSubject("r", "", ""); }},
      {"IQuillo::DecryptSubject not implemented", [&] { quillo.DecryptSubject("r", "", ""); }},
      {"IQuillo::UserKeys not implemented", [&] { quillo.UserKeys("r"); }},
      {"IQuillo::CheckMinManifestVersion not implemented",
       [&] { quillo.CheckMinManifestVersion(); }},
      {"IQuillo::VerifyFingerprint not implemented",
       [&] { quillo.VerifyFingerprint("r", "", ""); }},
      {"IDecrypterSessionProvider::Size not implemented", [&] { quillo.Size(1); }},
      {"IQuilloApp::FingerprintChanged not implemented",
       [&] { quillo_app.FingerprintChanged("t", {}); }},
      {"IQuilloApp::NeedDeviceApproval not implemented",
       [&] { quillo_app.NeedDeviceApproval("t", quillo::NeedDeviceApprovalResponse()); }},
      {"IAppIPC::IPCSupported not implemented", [&] { quillo_app.IPCSupported(); }},
  });

  // The quiet ones.
  EXPECT_NO_THROW(service.IncomingIPCMessage("m"));
  // Both IncomingIPCMessage overloads are quiet on IService, with and without the leading number.
  // IHalcyx and IQuillo throw for the one-argument form, so the handlers cannot be treated alike.
  EXPECT_NO_THROW(service.IncomingIPCMessage(1, "m"));
  EXPECT_NO_THROW(service.OnVPNSConnect());
  EXPECT_NO_THROW(service.OnVPNSDisconnect());
  EXPECT_NO_THROW(service.OnVPNSPushData("d"));
  EXPECT_NO_THROW(service_app.NotifyNeedBackupKey());
  EXPECT_NO_THROW(service_app.OnApprovalModal(IdentityChanges()));
  EXPECT_NO_THROW(quillo_app.NotifyDeviceApproved());
  // Declared here because this is its single use. Its NotifyDeviceApproved takes a
  // DeviceApprovedInfo, where the IQuilloApp method of the same name takes no argument.
  struct BareVoicemailApp : voicemail::IVoicemailApp {
  } voicemail_app;
  EXPECT_NO_THROW(voicemail_app.NotifyDeviceApproved(DeviceApprovedInfo()));
}

// A host that implements PostToBoard alone gets the other three ways of posting through the
// defaults. PostPKP and PostIST build an item from the author and payload, with "pkp" or "ist" as
// its category; BroadcastToBoard hands on the item it was given.
TEST(HostInterfaceDefaults, PostingDefaultsForwardToPostToBoard) {
  struct Board : IBulletinBoard {
    void PostToBoard(const MeetingDesc& desc, const BulletinBoardItem& item) override {
      mids.push_back(desc.mid);
      items.push_back(item);
    }
    std::vector<std::string> mids;
    std::vector<BulletinBoardItem> items;
  } board;
  MeetingParticipant author;
  author.hwid = "hw";
  BulletinBoardItem given(author, "mk", {0x09});
  // A value the other two items do not carry. It tells a forwarded item from one rebuilt out of
  // sender, category and payload, which would arrive with 0 as the PostPKP and PostIST items do.
  given.reserved = 77;
  board.PostPKP(kDesc, author, {0x01});
  board.PostIST(kDesc, author, {0x02});
  board.BroadcastToBoard(kDesc, given);
  // ASSERT rather than EXPECT: the checks below index the vector up to 2, which would be out of
  // bounds if a post had not arrived.
  ASSERT_EQ(board.items.size(), 3u);
  EXPECT_EQ(board.mids, (std::vector<std::string>{"m1", "m1", "m1"}));
  EXPECT_EQ(board.items[0].category, "pkp");
  EXPECT_EQ(board.items[0].payload, (std::vector<uint8_t>{0x01}));
  EXPECT_EQ(board.items[0].sender.hwid, "hw");
  EXPECT_EQ(board.items[0].reserved, 0u);
  EXPECT_EQ(board.items[1].category, "ist");
  EXPECT_EQ(board.items[1].reserved, 0u);
  EXPECT_EQ(board.items[2].category, "mk");
  EXPECT_EQ(board.items[2].reserved, 77u) << "broadcast passes the item unchanged";
}

// Covers the two forwarding defaults for meeting values: the list form of get, and the set form
// that also takes an expected old value.
TEST(HostInterfaceDefaults, MeetingValueDefaultsForwardToTheOneValueForms) {
  struct Values : IVexoApp {
    std::vector<uint8_t> GetMeetingValue(const MeetingDesc&, const std::string& key) override {
      // Recorded before the throw below, so a key whose lookup fails still shows up in the list of
      // keys asked for.
      asked.push_back(key);
      if (key == "bad") throw std::runtime_error("host failure");
      // Answers with the key's own bytes, so each result shows which key it belongs to.
      return std::vector<uint8_t>(key.begin(), key.end());
    }
    void SetMeetingValue(const MeetingDesc&, const std::string& key,
                         const std::vector<uint8_t>& value) override {
      set.push_back(key + "=" + std::string(value.begin(), value.end()));
    }
    std::vector<std::string> asked;
    std::vector<std::string> set;
  } app;
  // Asks for "b" before "a" to show that results follow the order of the request and are not
  // sorted.
  EXPECT_EQ(app.GetMeetingValues(kDesc, {"b", "a"}),
            (std::vector<std::vector<uint8_t>>{{'b'}, {'a'}}));
  EXPECT_EQ(app.asked, (std::vector<std::string>{"b", "a"}));
  // The list form lets the host's exception through and gives no partial result. "x" is answered,
  // "bad" throws, and "y" is not asked for; together with the two earlier keys the record holds
  // four entries.
  EXPECT_THROW(app.GetMeetingValues(kDesc, {"x", "bad", "y"}), std::runtime_error);
  EXPECT_EQ(app.asked, (std::vector<std::string>{"b", "a", "x", "bad"})) << "stops at the failure";

  // The base reference is needed to compile. Values overrides the three-argument SetMeetingValue,
  // and in C++ that hides the inherited four-argument overload when the call is made on app
  // itself.
  IVexoApp& host = app;  // as the library calls it
  // Writes "v" while naming "old" as the expected value. The default drops the expectation and
  // calls the three-argument form, so a host that needs compare-and-set must override this
  // overload itself.
  host.SetMeetingValue(kDesc, "k", {'v'}, {'o', 'l', 'd'});
  EXPECT_EQ(app.set, (std::vector<std::string>{"k=v"})) << "unconditional, whatever was expected";
}

// The two set-up callbacks forward to each other, so a host may override
// either; one that overrides neither hears nothing, and nothing recurses.
TEST(HostInterfaceDefaults, SetUpCallbackReachesWhicheverFormTheHostServes) {
  // Serves the form without an error text; the success flag is all it learns about a failure.
  struct OldHost : IVexoApp {
    void OnInitUserPersistentAuth(const UserID& uid, const std::string& hw, const std::string&,
                                  const std::string&, bool ok) override {
      heard.push_back("old " + uid + " " + hw + (ok ? " ok" : " failed"));
    }
    std::vector<std::string> heard;
  } old_host;
  // Serves the Ex form, which adds the error text as its last argument.
  struct NewHost : IVexoApp {
    void OnInitUserPersistentAuthEx(const UserID& uid, const std::string&, const std::string&,
                                    const std::string&, bool, const std::string& error) override {
      heard.push_back("new " + uid + " [" + error + "]");
    }
    std::vector<std::string> heard;
  } new_host;
  // With neither form overridden, each default would call the other until the stack ran out if
  // nothing broke the cycle.
  BareApp neither;
  // IVexoAppService has to bridge the two forms as well, so it gets its own recording host.
  struct Service : IVexoAppService {
    void OnInitUserPersistentAuthEx(const UserID& uid, const std::string&, const std::string&,
                                    const std::string&, bool, const std::string& error) override {
      heard.push_back("service " + uid + " [" + error + "]");
    }
    std::vector<std::string> heard;
  } service;

  // Going from Ex to the old form loses the text: "error code: 7" is dropped and false is heard as
  // "failed".
  old_host.OnInitUserPersistentAuthEx(UserID("u1"), "hw", "t", "a", false, "error code: 7");
  EXPECT_EQ(old_host.heard, (std::vector<std::string>{"old u1 hw failed"}));
  old_host.OnInitUserPersistentAuth(UserID("u2"), "hw", "t", "a", true);
  // The direct call is heard once, bringing the total to two; an echo through the other form would
  // make it three.
  EXPECT_EQ(old_host.heard.size(), 2u);

  new_host.OnInitUserPersistentAuthEx(UserID("u1"), "hw", "t", "a", false, "error code: 7");
  new_host.OnInitUserPersistentAuth(UserID("u2"), "hw", "t", "a", true);
  // The first call keeps its error text. The second came in through the old form, which has none,
  // so the Ex form receives an empty string.
  EXPECT_EQ(new_host.heard, (std::vector<std::string>{"new u1 [error code: 7]", "new u2 []"}));

  // Both entry points are tried, since the cycle could start from either one.
  EXPECT_NO_THROW(neither.OnInitUserPersistentAuthEx(UserID("u"), "hw", "t", "a", true, ""));
  EXPECT_NO_THROW(neither.OnInitUserPersistentAuth(UserID("u"), "hw", "t", "a", true));
  // The guard is released: a second round behaves like the first.
  old_host.OnInitUserPersistentAuthEx(UserID("u3"), "hw", "t", "a", true, "");
  // A guard left set by the u1 call would swallow this one, and the last entry would still be the
  // one for u2.
  EXPECT_EQ(old_host.heard.back(), "old u3 hw ok");

  service.OnInitUserPersistentAuth(UserID("s"), "hw", "t", "a", true);
  EXPECT_EQ(service.heard, (std::vector<std::string>{"service s []"}));
}

// --- group records ------------------------------------------------------------------

TEST(GroupMemberTest, MapKeysRoundTripAndRefuseWhatIsNoKey) {
  // A key is the type's number, a colon, then the id.
  struct Case {
    std::string key;
    GroupMemberType type;
    std::string id;
  };
  // Numbers other than 1 and 2, such as 7, -1 and 0 here, parse without error and become NONE, so
  // the original number is lost. The id may be empty, and the split is at the first colon: "1:a:b"
  // gives the id "a:b".
  const Case cases[] = {
      {"1:alice", GroupMemberType::USER, "alice"}, {"2:", GroupMemberType::GROUP, ""},
      {"7:x", GroupMemberType::NONE, "x"},         {"-1:x", GroupMemberType::NONE, "x"},
      {"0:y", GroupMemberType::NONE, "y"},         {"1:a:b", GroupMemberType::USER, "a:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const GroupMember member = GroupMember::FromMapKey(c.key);
    EXPECT_EQ(member.type, c.type);
    EXPECT_EQ(member.id, c.id);
  }
  // The aggregate lists the id first and the type second, while the key puts the type first.
  EXPECT_EQ((GroupMember{"", GroupMemberType::GROUP}).ToMapKey(), "2:");
  EXPECT_EQ((GroupMember{"bob", GroupMemberType::USER}).ToMapKey(), "1:bob");
  const GroupMember back =
      GroupMember::FromMapKey(GroupMember{"a:b", GroupMemberType::USER}.ToMapKey());
  EXPECT_EQ(back.id, "a:b");

  // A key with no colon is refused with the client's own exception. Caught by hand because
  // EXPECT_THROW checks the type but not the code or message.
  try {
    GroupMember::FromMapKey("alice");
    FAIL() << "no exception";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 8004);
    EXPECT_EQ(e.message(), "FromMapKey: Invalid GroupMember key");
  }
  // These keys do have a colon, so they fail later, when the part before it is read as a number:
  // "user" and the empty text are no number. Callers get a standard library exception here, not
  // the ClientException above.
  EXPECT_THROW(GroupMember::FromMapKey("user:alice"), std::invalid_argument);
  EXPECT_THROW(GroupMember::FromMapKey(":alice"), std::invalid_argument);
  // Twenty nines are digits but exceed any 64-bit integer, so the failure is out_of_range rather
  // than invalid_argument.
  EXPECT_THROW(GroupMember::FromMapKey("99999999999999999999:x"), std::out_of_range);
}

// Here printf is a member function that returns the text. A member prints as its type name with
// the id in parentheses, and the capabilities form adds a bracketed list.
TEST(GroupMemberTest, TextForms) {
  GroupMemberWithCapabilities member;
  member.id = "g";
  member.type = GroupMemberType::GROUP;
  // The brackets stay even with no capabilities, which keeps this form distinct from that of a
  // plain GroupMember.
  EXPECT_EQ(member.printf(), "GROUP(g) []");
  member.capabilities = {"read", "write"};
  EXPECT_EQ(member.printf(), "GROUP(g) [read, write]");
  EXPECT_EQ((GroupMember{"u", GroupMemberType::USER}).printf(), "USER(u)");
  // A type value with no name still prints, with its number in the text, instead of throwing or
  // printing an empty name.
  EXPECT_EQ((GroupMember{"u", static_cast<GroupMemberType>(9)}).printf(),
            "<unknown group member type: 9>(u)");
  EXPECT_EQ(GroupIdentifier::FromEmail("team@example.com").printf(),
            "GroupIdentifier=team@example.com");
  EXPECT_EQ(GroupSettings{true}.printf(), "is_open: true");
  // Default-built settings count as not open.
  EXPECT_EQ(GroupSettings{}.printf(), "is_open: false");
}

}  // namespace
}  // namespace halcyx
