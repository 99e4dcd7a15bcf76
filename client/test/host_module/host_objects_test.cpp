// The module-level test host's host objects, backed by a participant's
// FakeHost over the meeting server and by the fake stores: what the library
// hands the adapter must arrive at the test host's pieces as if the library
// had called them directly.
#include "support/host_module/host_objects.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/proto_bytes.h"
#include "host_module/conf_crypto.h"
#include "host_module/type_bridge.h"
#include "support/core/call_journal.h"
#include "support/core/fake_host.h"
#include "support/core/fake_stores.h"
#include "support/core/meeting_server.h"
#include "support/core/notices.h"
#include "support/host_module/values.h"

namespace halcyx {
namespace test {
namespace {

using VxObCryptoNS::toHostMeetingKey;
using VxObCryptoNS::VxObConfCrypto;

// Puts the adapter on top of alice's fakes. A meeting call goes from adapter_ to session_, on to
// alice_ and from there to server_; store calls go through provider_ to secrets_ and memory_. The
// layers log to one journal under different names, "alice-m1", "alice" and "alice-module", so a
// test can tell which layer was reached.
class BackedHostObjectsTest : public ::testing::Test {
 protected:
  BackedHostObjectsTest() {
    // The numbers 2 and 1 are the raw roles that the role test reads back through the adapter.
    server_.Join(desc_, alice_.Identity().uid, alice_.Identity().Participant(), 2,
                 std::make_shared<NoticeQueue>());
    server_.Join(desc_, bob_.Identity().uid, bob_.Identity().Participant(), 1,
                 std::make_shared<NoticeQueue>());
    // The adapter is given bare addresses. provider_ and session_ are declared before adapter_, so
    // they are destroyed after it.
    adapter_.SetStoreProvider(&provider_);
    adapter_.CreateSession(&session_);
  }

  // Used as the initializer of desc_. The tests look the meeting up on the server by its mid,
  // "m1".
  static MeetingDesc Meeting() {
    MeetingDesc desc;
    desc.meeting_number = "n1";
    desc.mid = "m1";
    return desc;
  }

  // alice_ stands behind three of the provider's pieces, while the two stores are objects of their
  // own; bob_ has no part in it and acts only as another member of the meeting. It runs while
  // provider_ is being constructed and takes addresses of members declared earlier.
  TestStoreProvider::Backing Backing() {
    TestStoreProvider::Backing backing;
    backing.app = &alice_;
    backing.proxy = &alice_;
    backing.ipc = &alice_;
    backing.secrets = &secrets_;
    backing.memory = &memory_;
    return backing;
  }

  // Members are constructed in this order and later ones use earlier ones: the journal takes
  // main_, the hosts take the journal and the server, and session_ reads desc_. Moving desc_ below
  // session_ would make session_ read a description that is not yet constructed.
  MainThread main_;
  CallJournal journal_{&main_};
  MeetingServer server_;
  FakeHost alice_{&journal_, HostIdentity::FromName("alice", 1), &server_, nullptr};
  FakeHost bob_{&journal_, HostIdentity::FromName("bob", 2), &server_, nullptr};
  FakeSecretStore secrets_{&journal_, "alice-device"};
  FakeMemoryStore memory_{&journal_, "alice-process"};
  const MeetingDesc desc_ = Meeting();
  TestStoreProvider provider_{&journal_, "alice-module", Backing()};
  TestHostSession session_{&journal_, "alice-m1", toHostMeetingKey(desc_), &alice_, desc_};
  VxObConfCrypto adapter_;
};

TEST_F(BackedHostObjectsTest, BoardPostsAndReadsReachTheMeetingServer) {
  const MeetingParticipant bob = bob_.Identity().Participant();
  // One open post and one private post to bob. The leading zero byte of the first payload shows
  // that payloads cross by length and not as text.
  adapter_.PostToBoard(desc_,
                       BulletinBoardItem(alice_.Identity().Participant(), "pkp", {0x00, 0x01}));
  adapter_.PostToUser(desc_, BulletinBoardItem(alice_.Identity().Participant(), "seed", {0x02}),
                      bob);
  ASSERT_EQ(server_.Board("m1").size(), 2u);
  // Index 1 is the second post: the server sees both, in the order they were made, with the
  // private mark and its target.
  EXPECT_TRUE(server_.Board("m1")[1].is_private);
  EXPECT_EQ(server_.Board("m1")[1].target, bob);

  const std::string kind = "pkp";
  BulletinBoardFilter filter;
  // The filter holds a pointer, so kind has to stay alive until the read is done.
  filter.category = &kind;
  const std::vector<BulletinBoardItem> read = adapter_.GetFromBoard(desc_, filter);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].payload, (std::vector<uint8_t>{0x00, 0x01}));
  EXPECT_EQ(read[0].sender, alice_.Identity().Participant());
  // Alice is not the target of the private post.
  EXPECT_EQ(adapter_.GetFromBoard(desc_, BulletinBoardFilter()).size(), 1u);
  // The unfiltered read is the last call that alice's host saw, with * for the filter fields left
  // unset.
  EXPECT_EQ(journal_.Calls("alice").back(), "GetFromBoard(m1,*,*)");
  // Two reads on the adapter make two reads at the session, so none is answered earlier or
  // repeated.
  EXPECT_EQ(journal_.Count("alice-m1", "ReadBoard"), 2u);
}

TEST_F(BackedHostObjectsTest, MeetingValuesAndRolesReachTheMeetingServer) {
  // The explicit length keeps the zero byte inside the key. A key cut to "k" on its way would not
  // be found by the server lookup below.
  const std::string key("k\0z", 3);
  adapter_.SetMeetingValue(desc_, key, {0x00, 0x07});
  EXPECT_EQ(server_.Stored("m1", key), (std::vector<uint8_t>{0x00, 0x07}));
  EXPECT_EQ(adapter_.GetMeetingValue(desc_, key), (std::vector<uint8_t>{0x00, 0x07}));
  // An unknown key gives an empty value in its own place, so the answers line up with the keys
  // asked for.
  EXPECT_EQ(adapter_.GetMeetingValues(desc_, {"missing", key}),
            (std::vector<std::vector<uint8_t>>{{}, {0x00, 0x07}}));
  adapter_.DeleteMeetingValues(desc_, {key});
  EXPECT_TRUE(server_.Stored("m1", key).empty());
  EXPECT_EQ(adapter_.GetParticipantRoles(desc_, alice_.Identity().Participant()).GetRaw(), 2u);
  EXPECT_EQ(adapter_.GetParticipantRoles(desc_, bob_.Identity().Participant()).GetRaw(), 1u);
  // Meeting values are not store values: the journal shows their bytes.
  EXPECT_EQ(journal_.Calls("alice-m1").front(), "GetMeetingKey(m1)");
  // One write on the adapter is one write at the session.
  EXPECT_EQ(journal_.Count("alice-m1", "SetMeetingValue"), 1u);
}

TEST_F(BackedHostObjectsTest, NoticesReachTheParticipantsHostRebuilt) {
  // The attestation data sits inside the identity, which sits inside the user entry. The adapter
  // has to rebuild all three levels for the host, so the checks below read values from each.
  ParticipantInfo info;
  ParticipantInfoUserIdentity identity;
  identity.set_verification_status(ParticipantVerificationStatus::VERIFIED);
  identity.set_has_idp_attestation(true);
  VerifiedIdentityAttestationData data;
  data.name = "Bob";
  data.idp_type = "oidc";
  identity.set_identity_attestation_data(std::move(data));
  info.keyed.emplace_back(UserID("uid-bob"), bob_.Identity().Participant(), "hash", "key", false,
                          HXDeviceID(), identity);
  adapter_.OnParticipantInfoChanged(desc_, info);
  adapter_.OnMeetingAborted(desc_, "leader left");
  adapter_.OnIdentityAttestationPostResultForMeeting(desc_, IdentityAttestationPostResult{});
  const std::vector<ParticipantInfo> infos = alice_.ParticipantInfos("m1");
  // The sizes are asserted, not just expected, because the lines after them index into the
  // vectors.
  ASSERT_EQ(infos.size(), 1u);
  ASSERT_EQ(infos[0].keyed.size(), 1u);
  const ParticipantInfoUser& user = infos[0].keyed[0];
  EXPECT_EQ(user.get_uid(), "uid-bob");
  EXPECT_EQ(user.get_participant(), bob_.Identity().Participant());
  EXPECT_EQ(user.get_identity().get_verification_status(), ParticipantVerificationStatus::VERIFIED);
  EXPECT_TRUE(user.get_identity().get_has_idp_attestation());
  EXPECT_EQ(user.get_identity().get_identity_attestation_data().name, "Bob");
  EXPECT_EQ(user.get_identity().get_identity_attestation_data().idp_type, "oidc");
  const std::vector<std::string> calls = journal_.Calls("alice");
  // Three notices were sent, so fewer calls means that one was lost; the assertion also keeps the
  // size() - 2 below in range.
  ASSERT_GE(calls.size(), 3u);
  // The last two calls must appear in the order they were made. A default-constructed post result
  // is logged as ok.
  EXPECT_EQ(calls[calls.size() - 2], "OnMeetingAborted(m1,leader left)");
  EXPECT_EQ(calls.back(), "OnIdentityAttestationPostResultForMeeting(m1,ok)");
}

TEST_F(BackedHostObjectsTest, StoreCallsReachTheStoresAndNeverShowTheirValues) {
  // The value carries the word "canary" so that a leak can be searched for in the journal. It is
  // 20 bytes long, which is the length the last check expects to see.
  const std::vector<uint8_t> secret = protoBytesToBytes("a-store-value-canary");
  adapter_.Set("dev-seed", secret);
  adapter_.SetMemoryKV("dkc_x", secret);
  // Store values are compared without printing them, and a journal line
  // that would hold one is named by who and when, not shown.
  EXPECT_TRUE(secrets_.Peek("dev-seed") == secret) << "the stored secret differs";
  EXPECT_TRUE(memory_.Peek("dkc_x") == secret) << "the stored memory value differs";
  std::vector<uint8_t> out;
  EXPECT_TRUE(adapter_.Get("dev-seed", &out));
  EXPECT_TRUE(out == secret) << "the secret read back differs";
  // A key that was not stored is reported by the return value.
  EXPECT_FALSE(adapter_.GetMemoryKV("none", &out));
  // Searches the entries of all the journal's writers, once for the plain word and once for its
  // first two bytes written in hex.
  for (const auto& entry : journal_.Entries()) {
    EXPECT_EQ(entry.text.find("canary"), std::string::npos) << entry.who << " #" << entry.seq;
    // "ca" in hex
    EXPECT_EQ(entry.text.find("6361"), std::string::npos) << entry.who << " #" << entry.seq;
  }
  // The provider logs the key and the value's length in place of the value.
  EXPECT_EQ(journal_.Calls("alice-module").front(), "SetSecret(dev-seed,20 bytes)");
}

TEST_F(BackedHostObjectsTest, CommonCallsReachTheParticipantsHost) {
  // Stored under the number 0 and read back through the adapter by the name of the default type.
  alice_.SetConfigStr(0, "https://keys.example");
  EXPECT_EQ(adapter_.GetConfigStr(VexoAppConfigStrTyp_Default), "https://keys.example");
  adapter_.OnHalcyxLog("started", LogLevel::kNormal);
  // The host receives the line with a prefix in front, so "started" alone would not match.
  EXPECT_EQ(alice_.LinesAt(LogLevel::kNormal), (std::vector<std::string>{"[ObCrypto]>>>started"}));
  adapter_.OnHalcyxError(Error(1002, "meeting not found"));
  ASSERT_EQ(alice_.Errors().size(), 1u);
  EXPECT_EQ(alice_.Errors()[0].code, 1002);
  EXPECT_EQ(alice_.Errors()[0].message, "meeting not found");
  adapter_.OnInitUserPersistentAuthEx(UserID("uid-alice"), "hw-alice", "vak-token", "https://k",
                                      true, "");
  // The token is logged by its length, 9 bytes for "vak-token", and the empty last text leaves
  // nothing after the final comma.
  EXPECT_EQ(journal_.Calls("alice").back(),
            "OnInitUserPersistentAuthEx(uid-alice,hw-alice,<token:9 bytes>,https://k,true,)");
  std::vector<VxObProxyServer> servers;
  // The answer is 0 and the list stays empty.
  EXPECT_EQ(adapter_.GetProxiesForUrl("https://a.example/", servers), 0);
  EXPECT_TRUE(servers.empty());
  // None of the calls above may have been recorded by the journal as a violation.
  EXPECT_TRUE(journal_.Violations().empty());
}

}  // namespace
}  // namespace test
}  // namespace halcyx
