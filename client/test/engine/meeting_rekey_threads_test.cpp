// Full rekeys and seed boxes among three participants of one meeting in the
// test host, in both key schemes: the leader boxes each generation to every
// participant with a key pack on the board, the others open their boxes,
// and what cannot be served is rejected, reported or dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/meeting_bench.h"
#include "foundation/errors.h"
#include "meeting/key_generations.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/meeting_seed/meeting_seed.h"
#include "protocol/meeting_seed/seed_meta.h"
#include "support/lpl/runner_access.h"
#include "support/meeting/dealing_key_manager.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/sealing.h"

namespace halcyx {
namespace test {
namespace {

namespace sym = tarnik::encryption::symmetric;

std::shared_ptr<Context> workerContext() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
}

// Scheme is one key scheme with its first two full generations.
struct Scheme {
  const char* name;
  bool ratchet;
  uint32_t first;
  uint32_t second;
};

const Scheme kRatchet{"Ratchet", true, 256, 512};
const Scheme kLegacy{"Legacy", false, 1, 2};

// Box seals `seed_bytes` as generation `generation` the way a leader with
// `sender_pair` boxes a seed for `recipient`, whose meeting key is
// `recipient_key`: what a genuine or a forged "mk" post carries.
std::vector<uint8_t> Box(const MeetingDesc& desc, const Curve25519KeyPair& sender_pair,
                         const MeetingParticipant& sender,
                         const tarnik::encryption::asymmetric::PublicKey& recipient_key,
                         const MeetingParticipant& recipient, const std::string& seed_bytes,
                         uint32_t generation, bool immediate) {
  client::MeetingSeed message;
  message.set_seed(seed_bytes);
  message.set_generation(generation);
  message.set_switch_immediately(immediate);
  const std::string plain = message.SerializeAsString();
  const sym::SecretKey box_key =
      sym::derive_key(sender_pair.DiffieHellmanExchange(recipient_key),
                      constants::kLabel1ClientOnlyKDFKeyMeetingSeed, sym::Salt32{});
  return sym::encrypt(box_key, constants::kLabel1ClientOnlySigEncryptionKeyMeetingSeed,
                      meetingSeedMetaHash(desc, sender, recipient),
                      tarnik::ByteSpan(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
}

class MeetingRekeyThreadsTest : public ::testing::TestWithParam<Scheme> {
 protected:
  void TearDown() override {
    bench_.Host().Server().SetReadEdit(nullptr);
    for (size_t i = 0; i < meetings_.size(); ++i) {
      if (!meetings_[i]) continue;
      bench_.Main(*members_[i],
                  [&](Halcyx&, const std::shared_ptr<Context>& ctx) { meetings_[i]->Leave(ctx); });
    }
    bench_.Host().Canary().Check(bench_.Host().Journal());
  }

  const Scheme& scheme() const { return GetParam(); }

  // JoinAll joins `names`, sets the scheme and gives each meeting a dealing
  // key manager; false when a join fails.
  bool JoinAll(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      members_.push_back(&bench_.Add(name));
      DealingKeyManager* manager = nullptr;
      meetings_.push_back(bench_.JoinDealt(*members_.back(), desc_, scheme().ratchet, &manager));
      if (!meetings_.back()) return false;
      // Every skipped participant is reported here, so that each case's
      // report shows; the bound on reports has a test of its own.
      MeetingTestAccess::Reports(*meetings_.back()).SetIntervalForTesting(0);
      managers_.push_back(manager);
    }
    return true;
  }

  // Start joins alice, bob and carol with alice leading and waits until bob
  // and carol hold the meeting's first generation and alice's published
  // list keys them.
  bool Start() {
    if (!JoinAll({"alice", "bob", "carol"})) return false;
    Lead(0);
    for (const auto& meeting : meetings_) {
      if (!bench_.Posted(*meeting)) return false;
    }
    return Holds(1, scheme().first) && Holds(2, scheme().first) &&
           bench_.Host().PumpUntil([&] { return KeyedOnLeader(Who(1)) && KeyedOnLeader(Who(2)); });
  }

  void Lead(size_t i) { bench_.Host().Server().SetLeader(desc_.mid, Who(i)); }
  MeetingParticipant Who(size_t i) const { return members_[i]->p->Record(); }
  Meeting& M(size_t i) { return *meetings_[i]; }
  lpl::Runner& Runner(size_t i) { return *MeetingTestAccess::Runner(M(i)); }

  // Newest is the newest generation member `i` holds a seed of, 0 for none.
  uint32_t Newest(size_t i) {
    try {
      if (scheme().ratchet) return MeetingTestAccess::SeedBag(M(i)).GetLatest()->Generation();
      return MeetingTestAccess::LegacySeeds(M(i)).GetLatestGeneration();
    } catch (const std::exception&) {
      return 0;
    }
  }
  // Holds waits until member `i` holds `generation` as its newest.
  bool Holds(size_t i, uint32_t generation) {
    return bench_.Host().PumpUntil([&] { return Newest(i) == generation; });
  }
  // Key is member `i`'s seed of `generation`, registered with the canary.
  std::vector<uint8_t> Key(size_t i, uint32_t generation) {
    std::vector<uint8_t> key = M(i).GetMeetingKey(workerContext(), generation);
    bench_.Host().Canary().Register("seed", key);
    return key;
  }

  std::string OffMain(const std::function<void()>& fn) { return bench_.OffMain(fn); }
  std::string RekeyOnLeader() {
    return OffMain([&] { M(0).Rekey(workerContext()); });
  }

  // Boxes are the "mk" posts to member `i`, oldest first, without their
  // version byte.
  std::vector<std::vector<uint8_t>> Boxes(size_t i) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& post : bench_.Host().Server().Board(desc_.mid)) {
      if (!post.is_private || !(post.target == Who(i)) || post.item.category != "mk") continue;
      EXPECT_TRUE(post.item.sender == MeetingParticipant()) << "a box names its sender";
      out.emplace_back(post.item.payload.begin() + 1, post.item.payload.end());
    }
    return out;
  }
  // Open opens a box from alice to member `i` as a peer would.
  meeting_seed::OpenedSeed Open(size_t i, const std::vector<uint8_t>& box) {
    const sym::SecretKey box_key = sym::derive_key(
        MeetingTestAccess::KeyPair(M(i)).DiffieHellmanExchange(
            MeetingTestAccess::KeyPair(M(0)).PublicKey()),
        constants::kLabel1ClientOnlyKDFKeyMeetingSeed, sym::Salt32{});
    const tarnik::SecretBuffer plain(
        sym::decrypt(box_key, constants::kLabel1ClientOnlySigEncryptionKeyMeetingSeed,
                     meetingSeedMetaHash(desc_, Who(0), Who(i)),
                     tarnik::ByteSpan(box.data(), box.size())));
    return meeting_seed::ReadMeetingSeed(plain.span());
  }
  // Rejections counts the "mr" posts to `who`.
  size_t Rejections(const MeetingParticipant& who) {
    size_t n = 0;
    for (const auto& post : bench_.Host().Server().Board(desc_.mid)) {
      n += post.is_private && post.target == who && post.item.category == "mr";
    }
    return n;
  }
  // SkipReports are alice's reports of participants a rekey skipped.
  std::vector<RecordingTelemetry::Event> SkipReports() {
    std::vector<RecordingTelemetry::Event> out;
    for (const auto& e : members_[0]->telemetry->Events()) {
      if (e.kind == "UnexpectedError" && e.typ == halcyxd::v1::UE_SKIPBOXMK_REKEY) out.push_back(e);
    }
    return out;
  }
  // Exchanges counts member `i`'s X25519 exchanges for seed boxes;
  // Entries is the number its meeting keeps.
  uint64_t Exchanges(size_t i) { return MeetingTestAccess::Exchanges(M(i)).Exchanges(); }
  size_t Entries(size_t i) { return MeetingTestAccess::Exchanges(M(i)).Size(); }
  bool KeyedOnLeader(const MeetingParticipant& who) {
    for (const auto& record : Runner(0).GetKeyedParticipants()) {
      if (record.get_participant() == who) return true;
    }
    return false;
  }

  MeetingBench bench_;
  const MeetingDesc desc_ = TestHost::Meeting("m1");
  std::vector<Member*> members_;
  std::vector<std::shared_ptr<Meeting>> meetings_;
  std::vector<DealingKeyManager*> managers_;
};

INSTANTIATE_TEST_SUITE_P(Schemes, MeetingRekeyThreadsTest, ::testing::Values(kRatchet, kLegacy),
                         [](const ::testing::TestParamInfo<Scheme>& info) {
                           return std::string(info.param.name);
                         });

// The first generation is boxed to switch at once and the leader switches
// with no delay; a later one is boxed to wait and the leader waits 2000 ms.
// Each participant ends up with the leader's own seed.
TEST_P(MeetingRekeyThreadsTest, TheFirstGenerationSwitchesAtOnceAndLaterOnesWait) {
  ASSERT_TRUE(Start());
  const std::string mid = desc_.mid;
  EXPECT_EQ(bench_.Count(*members_[0], "OnKeyRotation(" + mid + "," +
                                           std::to_string(scheme().first) + ",0)"),
            1u);
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(members_[i]->p->Name());
    const auto boxes = Boxes(i);
    ASSERT_FALSE(boxes.empty());
    for (const auto& box : boxes) {
      EXPECT_LE(box.size(), 128u);
      const auto opened = Open(i, box);
      EXPECT_EQ(opened.generation, scheme().first);
      EXPECT_TRUE(opened.switch_immediately);
    }
    EXPECT_TRUE(Key(i, scheme().first) == Key(0, scheme().first));
  }

  ASSERT_EQ(RekeyOnLeader(), "");
  ASSERT_TRUE(Holds(1, scheme().second));
  ASSERT_TRUE(Holds(2, scheme().second));
  EXPECT_TRUE(bench_.Host().PumpUntil([&] {
    return bench_.Count(*members_[0], "OnKeyRotation(" + mid + "," +
                                          std::to_string(scheme().second) + ",2000)") == 1;
  }));
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(members_[i]->p->Name());
    const auto opened = Open(i, Boxes(i).back());
    EXPECT_EQ(opened.generation, scheme().second);
    EXPECT_FALSE(opened.switch_immediately);
    EXPECT_TRUE(Key(i, scheme().second) == Key(0, scheme().second));
  }
  EXPECT_TRUE(SkipReports().empty());
}

// Rekey does nothing on a follower; with no generation from the key
// manager it fails with reason 78 before anything is boxed or scheduled.
TEST_P(MeetingRekeyThreadsTest, NoRekeyOnAFollowerOrWithoutAGeneration) {
  ASSERT_TRUE(Start());
  const size_t boxes_before = Boxes(1).size();
  EXPECT_EQ(OffMain([&] { M(1).Rekey(workerContext()); }), "");
  EXPECT_EQ(managers_[1]->full_calls.load(), 0);

  managers_[0]->refuse_full = true;
  try {
    M(0).Rekey(workerContext());
    ADD_FAILURE() << "a rekey without a generation went through";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.reason(), 78);
    EXPECT_EQ(e.message(), "Rekey: GetNextFullRekeySKS returned a nullptr");
  }
  bench_.Settle(M(0));
  EXPECT_EQ(Boxes(1).size(), boxes_before);
  EXPECT_EQ(Newest(0), scheme().first);
}

// One board item that cannot be served gets its sender rejected and
// reported, and the others are still boxed; a participant keyed before
// whose item failed is removed as stale.
TEST_P(MeetingRekeyThreadsTest, AnItemThatCannotBeServedRejectsOnlyItsSender) {
  ASSERT_TRUE(Start());
  MeetingParticipant dave = Who(2);
  dave.hwid = "dave-device";
  dave.u = MeetingUserID(std::vector<uint8_t>(16, 0xd4));
  const MeetingParticipant carol = Who(2);
  // As the host keeps them: behind the version byte.
  const std::vector<uint8_t> empty_pack(1, 0x01);
  const std::vector<uint8_t> bad_mapping(2, 0x01);
  struct Case {
    const char* name;
    std::function<void(std::vector<BulletinBoardItem>&)> edit;
    MeetingParticipant victim;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another kind",
       [&](std::vector<BulletinBoardItem>& items) {
         for (auto& item : items) {
           if (item.sender == carol) item.category = "mk";
         }
       },
       carol, "1: Rekey: category mismatch on board fetch: (actual)mk != pkp (expected)"},
      {"an empty pack",
       [&](std::vector<BulletinBoardItem>& items) {
         items.emplace_back(dave, "pkp", empty_pack);
       },
       dave, "1: Rekey: ParticipantKeyPack empty for " + dave.printf()},
      {"an unreadable mapping",
       [&](std::vector<BulletinBoardItem>& items) {
         items.emplace_back(dave, "pkp", bad_mapping);
       },
       dave, "6001: parsing message error: client.ParticipantKeyPackMapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t generation = Newest(0);
    const size_t rejections = Rejections(c.victim);
    const size_t reports = SkipReports().size();
    bench_.Host().Server().SetReadEdit(
        [&](const std::string&, const MeetingParticipant* author,
            std::vector<BulletinBoardItem>& items) {
          if (author == nullptr) c.edit(items);
        });
    ASSERT_EQ(RekeyOnLeader(), "");
    bench_.Host().Server().SetReadEdit(nullptr);
    const uint32_t next = Newest(0);
    ASSERT_NE(next, generation);
    EXPECT_TRUE(Holds(1, next));
    if (!(c.victim == carol)) {
      EXPECT_TRUE(Holds(2, next));
    }
    bench_.Settle(M(0));
    EXPECT_EQ(Rejections(c.victim), rejections + 1);
    const auto skipped = SkipReports();
    ASSERT_EQ(skipped.size(), reports + 1);
    EXPECT_EQ(skipped.back().associated, c.victim.u);
    EXPECT_EQ(skipped.back().own, Who(0).u);
    EXPECT_EQ(skipped.back().meeting_id, desc_.mid);
    EXPECT_EQ(skipped.back().error, c.error);
    if (c.victim == carol) {
      EXPECT_TRUE(bench_.Host().PumpUntil([&] { return !KeyedOnLeader(carol); }));
    }
    EXPECT_TRUE(KeyedOnLeader(Who(1)));
  }
}

// The leader's own item is never boxed; once its device key no longer
// matches the one its device left with, the host hears of it and the items
// after the leader's are not boxed, nor is anyone removed.
TEST_P(MeetingRekeyThreadsTest, AChangedOwnDeviceKeyStopsBoxing) {
  ASSERT_TRUE(Start());
  EXPECT_TRUE(Boxes(0).empty());
  ParticipantInfoUser old_self = MeetingTestAccess::ToParticipantInfoUser(M(0), workerContext(), Who(0));
  old_self.set_device_public_key_hex(std::string(64, 'a'));
  lpl::RunnerTestAccess::TrackDeparted(Runner(0), old_self);
  const MeetingParticipant alice = Who(0);
  const MeetingParticipant bob = Who(1);
  // Bob, then the leader, then carol; and a keyed participant with no item.
  bench_.Host().Server().SetReadEdit([&](const std::string&, const MeetingParticipant* author,
                                         std::vector<BulletinBoardItem>& items) {
    if (author != nullptr) return;
    std::stable_sort(items.begin(), items.end(),
                     [&](const BulletinBoardItem& a, const BulletinBoardItem& b) {
                       auto rank = [&](const BulletinBoardItem& i) {
                         return i.sender == bob ? 0 : i.sender == alice ? 1 : 2;
                       };
                       return rank(a) < rank(b);
                     });
  });
  const size_t carol_boxes = Boxes(2).size();
  ASSERT_EQ(RekeyOnLeader(), "");
  EXPECT_TRUE(Holds(1, scheme().second));
  bench_.Settle(M(0));
  EXPECT_EQ(Boxes(2).size(), carol_boxes);
  EXPECT_TRUE(bench_.Host().PumpUntil([&] {
    for (const auto& e : bench_.Errors(*members_[0])) {
      if (e.code == 1 && e.message == "Unable to host meeting, device key changed.") return true;
    }
    return false;
  }));
  EXPECT_TRUE(KeyedOnLeader(Who(2)));
  // The leader moved on all the same.
  EXPECT_EQ(Newest(0), scheme().second);
  EXPECT_TRUE(SkipReports().empty());
}

// A keyed participant without a "pkp" item on the board is removed as
// left and gets no box; the leader boxes nothing to itself.
TEST_P(MeetingRekeyThreadsTest, AKeyedParticipantWithoutAPackItemIsRemoved) {
  ASSERT_TRUE(Start());
  const MeetingParticipant bob = Who(1);
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return KeyedOnLeader(bob); }));
  bench_.Host().Server().SetReadEdit([&](const std::string&, const MeetingParticipant* author,
                                         std::vector<BulletinBoardItem>& items) {
    if (author != nullptr) return;
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const BulletinBoardItem& i) { return i.sender == bob; }),
                items.end());
  });
  const size_t bob_boxes = Boxes(1).size();
  ASSERT_EQ(RekeyOnLeader(), "");
  EXPECT_TRUE(Holds(2, scheme().second));
  EXPECT_TRUE(bench_.Host().PumpUntil([&] { return !KeyedOnLeader(bob); }));
  EXPECT_TRUE(KeyedOnLeader(Who(2)));
  EXPECT_EQ(Boxes(1).size(), bob_boxes);
  EXPECT_TRUE(SkipReports().empty());

  const auto pack =
      MeetingTestAccess::KeyPacks(M(1)).GetForMeetingParticipant(workerContext(), Who(0));
  EXPECT_EQ(OffMain([&] {
              MeetingTestAccess::BoxMK(M(0), workerContext(), Who(0), pack,
                                       SecretKeySeed::KeyGen(scheme().second), true);
            }),
            "");
  bench_.Settle(M(0));
  EXPECT_TRUE(Boxes(0).empty());
}

// A follower takes only a box the current leader sealed for it, holding a
// seed of exactly 32 bytes; the genuine box after the forged ones is taken.
TEST_P(MeetingRekeyThreadsTest, AFollowerOpensOnlyTheLeadersBoxesForIt) {
  ASSERT_TRUE(Start());
  const auto& alice_pair = MeetingTestAccess::KeyPair(M(0));
  const auto& carol_pair = MeetingTestAccess::KeyPair(M(2));
  const auto bob_key = MeetingTestAccess::KeyPair(M(1)).PublicKey();
  const auto carol_key = carol_pair.PublicKey();
  const std::string seed(32, '\x5a');
  const uint32_t next = scheme().second;
  struct Case {
    const char* name;
    std::vector<uint8_t> box;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"sealed by a follower", Box(desc_, carol_pair, Who(2), bob_key, Who(1), seed, next, false),
       false},
      {"meant for carol", Box(desc_, alice_pair, Who(0), carol_key, Who(2), seed, next, false),
       false},
      {"a seed of 31 bytes",
       Box(desc_, alice_pair, Who(0), bob_key, Who(1), seed.substr(1), next, false), false},
      {"a seed of 33 bytes",
       Box(desc_, alice_pair, Who(0), bob_key, Who(1), seed + "x", next, false), false},
      {"the leader's", Box(desc_, alice_pair, Who(0), bob_key, Who(1), seed, next, false), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error =
        OffMain([&] { MeetingTestAccess::OnBBMeetingSeed(M(1), workerContext(), c.box); });
    EXPECT_EQ(error.empty(), c.taken) << error;
    EXPECT_EQ(Newest(1), c.taken ? next : scheme().first);
  }
}

// A box opened after this client took the lead is not stored.
TEST_P(MeetingRekeyThreadsTest, ABoxArrivingAfterTakingTheLeadIsDropped) {
  ASSERT_TRUE(Start());
  // Bob's own rekeys as the new leader would move its seeds on.
  managers_[1]->refuse_full = true;
  Lead(1);
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return M(1).isLeader(); }));
  const auto& bob_pair = MeetingTestAccess::KeyPair(M(1));
  const auto box = Box(desc_, bob_pair, Who(1), bob_pair.PublicKey(), Who(1),
                       std::string(32, '\x11'), scheme().second, true);
  EXPECT_EQ(OffMain([&] { MeetingTestAccess::OnBBMeetingSeed(M(1), workerContext(), box); }), "");
  EXPECT_EQ(Newest(1), scheme().first);
}

// Scheduling a generation without its seed changes nothing and does not
// throw.
TEST_P(MeetingRekeyThreadsTest, ARotationWithoutASeedChangesNothing) {
  ASSERT_TRUE(Start());
  auto& crypto = MeetingTestAccess::MediaCrypto(M(1));
  ASSERT_TRUE(bench_.Host().PumpUntil(
      [&] { return crypto.GetEncryptGeneration() == scheme().first; }));
  EXPECT_EQ(OffMain([&] {
              MeetingTestAccess::NotifyKeyRotation(M(1), workerContext(), 0x7700,
                                                   std::chrono::milliseconds(0));
            }),
            "");
  EXPECT_EQ(crypto.GetEncryptGeneration(), scheme().first);
  EXPECT_EQ(Newest(1), scheme().first);
}

// Both ends of a pair get the same 32 bytes; before Join there is none.
TEST_P(MeetingRekeyThreadsTest, BothEndsOfAPairShareOneKey) {
  ASSERT_TRUE(Start());
  // The followers' lists key the others once they have walked the
  // leader's chain.
  std::vector<uint8_t> at_alice;
  std::vector<uint8_t> at_bob;
  std::vector<uint8_t> at_carol;
  ASSERT_TRUE(bench_.Host().PumpUntil([&] {
    try {
      at_alice = M(0).GetPairwiseMeetingKey(workerContext(), Who(1));
      at_bob = M(1).GetPairwiseMeetingKey(workerContext(), Who(0));
      at_carol = M(2).GetPairwiseMeetingKey(workerContext(), Who(0));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
  bench_.Host().Canary().Register("pairwise", at_alice);
  EXPECT_EQ(at_alice.size(), 32u);
  EXPECT_TRUE(at_alice == at_bob);
  EXPECT_FALSE(at_carol == at_bob);

  auto unjoined =
      std::make_shared<Meeting>(members_[0]->gctx, nullptr, Who(0), TestHost::Meeting("m9"));
  try {
    unjoined->GetPairwiseMeetingKey(workerContext(), Who(1));
    ADD_FAILURE() << "a pairwise key before Join";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.message(), "not joined");
  }
}

// A legacy meeting whose "mkg" someone set to the last generation, which
// used to stop every later rekey, still rekeys: the published generation
// counts only one past the newest held, and the new one is boxed.
TEST_P(MeetingRekeyThreadsTest, AForeignLastLegacyGenerationDoesNotStopTheRekey) {
  if (scheme().ratchet) GTEST_SKIP() << "legacy generations only";
  ASSERT_TRUE(Start());
  std::vector<uint8_t> last = BytesOf(meeting_seed::SerializeSeedMetadata(0xFFFFFFFF));
  last.insert(last.begin(), 0x01);
  bench_.Host().Server().Set(desc_, "mkg", last);
  const size_t boxes = Boxes(1).size();
  EXPECT_EQ(RekeyOnLeader(), "");
  const uint32_t next = scheme().first + 2;
  ASSERT_TRUE(Holds(1, next));
  EXPECT_EQ(Newest(0), next);
  EXPECT_EQ(Boxes(1).size(), boxes + 1);
  EXPECT_TRUE(Key(0, next) == Key(1, next));
}

// "mkg" moves a ratchet meeting's keys only a step forward within the full
// generation of the newest seed held; a legacy meeting ignores it.
TEST_P(MeetingRekeyThreadsTest, TheRatchetStepOfMkgIsCheckedLocally) {
  ASSERT_TRUE(Start());
  auto& crypto = MeetingTestAccess::MediaCrypto(M(1));
  ASSERT_TRUE(bench_.Host().PumpUntil(
      [&] { return crypto.GetEncryptGeneration() == scheme().first; }));
  auto publish = [&](uint32_t generation) {
    bench_.Main(*members_[1], [&](Halcyx&, const std::shared_ptr<Context>& ctx) {
      M(1).OnMeetingValueChanged(ctx, "mkg", BytesOf(meeting_seed::SerializeSeedMetadata(generation)));
    });
    bench_.Settle(M(1));
  };
  if (!scheme().ratchet) {
    publish(scheme().first + 1);
    EXPECT_EQ(crypto.GetEncryptGeneration(), scheme().first);
    EXPECT_EQ(Newest(1), scheme().first);
    return;
  }
  struct Step {
    const char* name;
    uint32_t published;
    uint32_t in_use;
  };
  const std::vector<Step> steps = {
      {"two steps on", 0x102, 0x102},
      {"a step back", 0x101, 0x102},
      {"the same step", 0x102, 0x102},
      {"a step of a full generation not held", 0x201, 0x102},
      {"a step of an older full generation", 0x001, 0x102},
      {"one more step", 0x103, 0x103},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    publish(step.published);
    EXPECT_EQ(crypto.GetEncryptGeneration(), step.in_use);
  }
}

// A participant that leaves and comes back, with a fresh meeting key and
// pack, is keyed again: at once as a newcomer, and by the next full rekey.
TEST_P(MeetingRekeyThreadsTest, AParticipantThatRejoinsIsKeyedAgain) {
  ASSERT_TRUE(Start());
  const MeetingParticipant bob = Who(1);
  ASSERT_TRUE(members_[1]->p->Leave(desc_.mid));
  ASSERT_TRUE(bench_.Left(*members_[1]));
  meetings_[1].reset();  // left by its engine
  bench_.Settle(M(0));
  // The departure's rekey.
  ASSERT_EQ(RekeyOnLeader(), "");
  ASSERT_TRUE(Holds(2, scheme().second));
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return !KeyedOnLeader(bob); }));

  meetings_[1] = bench_.Join(*members_[1], desc_);
  ASSERT_NE(meetings_[1], nullptr);
  ASSERT_TRUE(bench_.Posted(M(1)));
  EXPECT_TRUE(Holds(1, scheme().second));
  const auto boxes = Boxes(1);
  ASSERT_FALSE(boxes.empty());
  EXPECT_TRUE(Open(1, boxes.front()).switch_immediately);

  const uint32_t third = scheme().ratchet ? 768 : 3;
  ASSERT_EQ(RekeyOnLeader(), "");
  EXPECT_TRUE(Holds(1, third));
  EXPECT_TRUE(Holds(2, third));
  EXPECT_TRUE(bench_.Host().PumpUntil([&] { return KeyedOnLeader(bob); }));
  EXPECT_TRUE(Key(1, third) == Key(0, third));
  EXPECT_EQ(Rejections(bob), 0u);
}

// Leaving while a rekey waits for the meeting to get ready ends the rekey
// at once, failed.
TEST_P(MeetingRekeyThreadsTest, LeavingEndsARekeyThatWaits) {
  ASSERT_TRUE(JoinAll({"alice"}));
  // The flags never settle, so neither the own pack nor the list gets
  // ready.
  bench_.Host().Server().SetWriteFilter(
      [](const std::string&, const std::string& key) { return key != "ff"; });
  Lead(0);
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return M(0).isLeader(); }));
  std::atomic<bool> done{false};
  std::string error;
  // The rekey holds the meeting itself: the test lets its own hold go while
  // the rekey may still run.
  std::thread rekey([&, meeting = meetings_[0]] {
    try {
      meeting->Rekey(workerContext());
    } catch (const std::exception& e) {
      error = e.what();
    }
    done = true;
  });
  const uint64_t rounds = bench_.Host().Driver().Rounds();
  bench_.Host().PumpUntil([&] { return bench_.Host().Driver().Rounds() >= rounds + 3; });
  EXPECT_FALSE(done.load());
  const auto start = std::chrono::steady_clock::now();
  bench_.Main(*members_[0], [&](Halcyx&, const std::shared_ptr<Context>& ctx) { M(0).Leave(ctx); });
  meetings_[0].reset();
  EXPECT_TRUE(bench_.Host().PumpUntil([&] { return done.load(); }));
  rekey.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(error, "");
  bench_.Host().Server().SetWriteFilter(nullptr);
}

// Leaving while the leader works out a newcomer's seed fails what waits on
// the host, on purpose: the newcomer hears no rejection and no unexpected
// error is reported for it.
TEST_P(MeetingRekeyThreadsTest, LeavingWhileANewcomerIsBoxedEndsQuietly) {
  ASSERT_TRUE(JoinAll({"alice"}));
  Lead(0);
  ASSERT_TRUE(bench_.Posted(M(0)));
  ASSERT_EQ(RekeyOnLeader(), "");
  Meeting& alice = M(0);
  // As the host adapter refuses a call that still waits when the meeting
  // leaves.
  managers_[0]->on_newcomer = [&alice] {
    while (!MeetingTestAccess::Leaving(alice)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw InternalError(1, "the meeting's host calls ended", error_reason::kNone);
  };
  // A newcomer after the leader was named takes the stored scheme.
  members_.push_back(&bench_.Add("bob"));
  meetings_.push_back(bench_.Join(*members_[1], desc_));
  ASSERT_NE(meetings_[1], nullptr);
  ASSERT_TRUE(bench_.Posted(M(1)));
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return managers_[0]->newcomer_calls.load() > 0; }));
  bench_.Main(*members_[0], [&](Halcyx&, const std::shared_ptr<Context>& ctx) { M(0).Leave(ctx); });
  meetings_[0].reset();
  bench_.Settle(M(1));
  EXPECT_EQ(Rejections(Who(1)), 0u);
  for (const auto& e : members_[0]->telemetry->Events()) {
    EXPECT_NE(e.kind, "UnexpectedError") << "reported: " << e.typ;
    EXPECT_NE(e.kind, "RejectParticipant");
  }
}

}  // namespace
}  // namespace test
}  // namespace halcyx

namespace halcyx {
namespace test {
namespace {

// Rekeys reuse every exchange the first generation made, at both ends, and
// their boxes open on the plain path; a box built step by step with the
// plain path opens with the kept exchange. No kept secret is logged.
TEST_P(MeetingRekeyThreadsTest, RekeysReuseTheExchangesAndBoxesOpenBothWays) {
  ASSERT_TRUE(Start());
  for (size_t i = 0; i < 3; ++i) bench_.Settle(M(i));
  EXPECT_EQ(Entries(0), 2u);
  EXPECT_EQ(Entries(1), 1u);
  EXPECT_EQ(Entries(2), 1u);
  const std::vector<uint64_t> before = {Exchanges(0), Exchanges(1), Exchanges(2)};
  // The kept secrets must not show anywhere the canary looks.
  for (size_t i : {1u, 2u}) {
    const sym::SecretKey shared = MeetingTestAccess::KeyPair(M(0)).DiffieHellmanExchange(
        MeetingTestAccess::KeyPair(M(i)).PublicKey());
    bench_.Host().Canary().Register("exchange",
                                    std::vector<uint8_t>(shared.data(), shared.data() + 32));
  }

  // Full generations step by 256 in a ratchet meeting, by 1 in a legacy one.
  const uint32_t step = scheme().second - scheme().first;
  for (uint32_t generation : {scheme().second, scheme().second + step}) {
    SCOPED_TRACE(generation);
    ASSERT_EQ(RekeyOnLeader(), "");
    ASSERT_TRUE(Holds(1, generation));
    ASSERT_TRUE(Holds(2, generation));
    for (size_t i : {1u, 2u}) {
      SCOPED_TRACE(members_[i]->p->Name());
      const auto opened = Open(i, Boxes(i).back());
      EXPECT_EQ(opened.generation, generation);
      EXPECT_TRUE(Key(i, generation) == Key(0, generation));
    }
  }

  const uint32_t next = scheme().second + 2 * step;
  const std::string seed(32, '\x3c');
  bench_.Host().Canary().Register("seed", seed);
  const auto box = Box(desc_, MeetingTestAccess::KeyPair(M(0)), Who(0),
                       MeetingTestAccess::KeyPair(M(1)).PublicKey(), Who(1), seed, next, true);
  EXPECT_EQ(OffMain([&] { MeetingTestAccess::OnBBMeetingSeed(M(1), workerContext(), box); }), "");
  EXPECT_EQ(Newest(1), next);
  const std::vector<uint8_t> key = Key(1, next);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), seed.begin(), seed.end()));

  EXPECT_EQ(Exchanges(0), before[0]);
  EXPECT_EQ(Exchanges(1), before[1]);
  EXPECT_EQ(Exchanges(2), before[2]);
}

// A participant's departure, kicked or left and at either end, wipes the
// exchange kept for it; leaving the meeting wipes them all.
TEST_P(MeetingRekeyThreadsTest, AnExchangeGoesWithItsPeerAndTheMeeting) {
  ASSERT_TRUE(Start());
  for (size_t i = 0; i < 3; ++i) bench_.Settle(M(i));
  struct Case {
    const char* name;
    size_t at;
    size_t peer;
    ParticipantLeftReason reason;
  };
  const std::vector<Case> cases = {
      {"bob is kicked, at alice", 0, 1, ParticipantLeftReasonKicked},
      {"carol leaves, at alice", 0, 2, ParticipantLeftReasonLeft},
      {"alice leaves, at bob", 1, 0, ParticipantLeftReasonLeft},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t entries = Entries(c.at);
    bench_.Main(*members_[c.at], [&](Halcyx&, const std::shared_ptr<Context>& ctx) {
      M(c.at).OnParticipantLeft(ctx, Who(c.peer), c.reason);
    });
    bench_.Settle(M(c.at));
    EXPECT_EQ(Entries(c.at), entries - 1);
    // The next box to or from the peer pays the exchange again.
    const uint64_t before = Exchanges(c.at);
    MeetingTestAccess::Exchanges(M(c.at))
        .Shared(Who(c.peer), MeetingTestAccess::KeyPair(M(c.at)),
                MeetingTestAccess::KeyPair(M(c.peer)).PublicKey());
    EXPECT_EQ(Exchanges(c.at) - before, 1u);
  }

  std::shared_ptr<Meeting> carols = meetings_[2];
  ASSERT_GT(Entries(2), 0u);
  bench_.Main(*members_[2], [&](Halcyx&, const std::shared_ptr<Context>& ctx) {
    carols->Leave(ctx);
  });
  meetings_[2].reset();
  EXPECT_EQ(MeetingTestAccess::Exchanges(*carols).Size(), 0u);
}

// A participant that comes back brings a fresh pack: its newcomer box
// makes one exchange with the new key, the rekeys after it none, and it
// opens what they box.
TEST_P(MeetingRekeyThreadsTest, ARejoinedParticipantPaysOneExchange) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(members_[1]->p->Leave(desc_.mid));
  ASSERT_TRUE(bench_.Left(*members_[1]));
  meetings_[1].reset();  // left by its engine
  bench_.Settle(M(0));
  EXPECT_EQ(Entries(0), 1u);
  uint64_t before = Exchanges(0);
  ASSERT_EQ(RekeyOnLeader(), "");
  ASSERT_TRUE(Holds(2, scheme().second));
  EXPECT_EQ(Exchanges(0), before);

  meetings_[1] = bench_.Join(*members_[1], desc_);
  ASSERT_NE(meetings_[1], nullptr);
  ASSERT_TRUE(bench_.Posted(M(1)));
  ASSERT_TRUE(Holds(1, scheme().second));
  bench_.Settle(M(0));
  EXPECT_EQ(Exchanges(0) - before, 1u);
  EXPECT_EQ(Entries(0), 2u);

  before = Exchanges(0);
  const uint32_t third = scheme().ratchet ? 768 : 3;
  ASSERT_EQ(RekeyOnLeader(), "");
  EXPECT_TRUE(Holds(1, third));
  EXPECT_TRUE(Key(1, third) == Key(0, third));
  EXPECT_EQ(Exchanges(0), before);
}

// A rekey of a thousand participants seen for the first time makes one
// exchange each; the next makes none, and one that finds ten more makes
// ten.
TEST_P(MeetingRekeyThreadsTest, ARekeyOfAThousandExchangesOnlyWithNewcomers) {
  ASSERT_TRUE(JoinAll({"alice"}));
  Lead(0);
  ASSERT_TRUE(Holds(0, scheme().first));
  std::vector<BulletinBoardItem> posts =
      bench_.MadeUpKeyPackPosts(*members_[0], M(0), desc_, 0, 1000);
  auto show = [&] {
    bench_.Host().Server().SetReadEdit(
        [&posts](const std::string&, const MeetingParticipant* author,
                 std::vector<BulletinBoardItem>& items) {
          if (author != nullptr || items.empty()) return;
          for (const BulletinBoardItem& item : items) {
            if (item.category != "pkp") return;
          }
          items.insert(items.end(), posts.begin(), posts.end());
        });
  };
  show();
  struct Step {
    const char* name;
    size_t added;
    uint64_t exchanges;
  };
  const std::vector<Step> steps = {
      {"a thousand newcomers", 0, 1000},
      {"the same thousand", 0, 0},
      {"ten more", 10, 10},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.added > 0) {
      // The edit is off while the posts change.
      bench_.Host().Server().SetReadEdit(nullptr);
      const auto more =
          bench_.MadeUpKeyPackPosts(*members_[0], M(0), desc_, posts.size(), step.added);
      posts.insert(posts.end(), more.begin(), more.end());
      show();
    }
    const uint64_t before = Exchanges(0);
    ASSERT_EQ(RekeyOnLeader(), "");
    EXPECT_EQ(Exchanges(0) - before, step.exchanges);
    EXPECT_EQ(Entries(0), posts.size());
  }
}

}  // namespace
}  // namespace test
}  // namespace halcyx
