// A meeting of three participants in the test host without the ratchet:
// media frames sealed through one engine's Encrypt open through the others'
// Decrypt, under the first generation and after a full rekey.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/meeting_bench.h"

namespace halcyx {
namespace test {
namespace {

std::shared_ptr<Context> workerContext() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
}

class LegacyFramesThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"alice", "bob", "carol"}) {
      members_.push_back(&bench_.Add(name));
      meetings_.push_back(bench_.JoinDealt(*members_.back(), desc_, /*ratchet=*/false));
      ASSERT_NE(meetings_.back(), nullptr);
    }
    bench_.Host().Server().SetLeader(desc_.mid, members_[0]->p->Record());
  }
  void TearDown() override {
    for (size_t i = 0; i < meetings_.size(); ++i) {
      if (!meetings_[i]) continue;
      bench_.Main(*members_[i],
                  [&](Halcyx&, const std::shared_ptr<Context>& ctx) { meetings_[i]->Leave(ctx); });
    }
  }

  // EncryptingWith waits until every engine seals frames with `generation`.
  bool EncryptingWith(uint32_t generation) {
    return bench_.Host().PumpUntil([&] {
      for (Member* m : members_) {
        const auto g = EngineOf(*m->p).GetLegacyEncryptionGeneration(desc_);
        if (!g.HasResult() || g.GetResult() != generation) return false;
      }
      return true;
    });
  }

  // Seal is a frame that member `i` sends, sealed by its engine; empty when
  // the engine refuses it.
  std::vector<uint8_t> Seal(size_t i, const std::string& text) {
    std::vector<uint8_t> out(text.size() + 256);
    unsigned long out_len = 0;
    const auto sealed = EngineOf(*members_[i]->p)
                            .Encrypt(out.data(), out_len,
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size(), desc_, members_[i]->p->Record().u, 0, 1);
    if (!sealed.HasResult()) return {};
    out.resize(out_len);
    return out;
  }
  // Open is what member `j` reads of member `i`'s frame; empty when its
  // engine refuses it.
  std::string Open(size_t j, size_t i, const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> out(frame.size() + 256);
    unsigned long out_len = 0;
    const auto opened = EngineOf(*members_[j]->p)
                            .Decrypt(out.data(), out_len, frame.data(), frame.size(), desc_,
                                     members_[i]->p->Record().u, 0, 1);
    if (!opened.HasResult()) return "";
    return std::string(out.begin(), out.begin() + out_len);
  }

  // EveryFrameOpensEverywhere: each member's frame opens at both others.
  void EveryFrameOpensEverywhere(const std::string& tag) {
    for (size_t i = 0; i < members_.size(); ++i) {
      const std::string text = tag + " from " + members_[i]->p->Name();
      const std::vector<uint8_t> frame = Seal(i, text);
      ASSERT_FALSE(frame.empty()) << text;
      for (size_t j = 0; j < members_.size(); ++j) {
        if (j == i) continue;
        EXPECT_EQ(Open(j, i, frame), text) << members_[j]->p->Name();
      }
    }
  }

  MeetingBench bench_;
  const MeetingDesc desc_ = TestHost::Meeting("m1");
  std::vector<Member*> members_;
  std::vector<std::shared_ptr<Meeting>> meetings_;
};

TEST_F(LegacyFramesThreadsTest, FramesOpenAtTheOthersBeforeAndAfterARekey) {
  ASSERT_TRUE(EncryptingWith(1));
  EveryFrameOpensEverywhere("first");
  const std::vector<uint8_t> before = Seal(1, "sealed under the first generation");

  std::atomic<bool> done{false};
  std::thread rekey([&] {
    try {
      meetings_[0]->Rekey(workerContext());
    } catch (const std::exception&) {
      // Seen below: nobody moves on.
    }
    done = true;
  });
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return done.load(); }));
  rekey.join();
  // The new generation is used once the switch delay has passed.
  ASSERT_TRUE(EncryptingWith(2));
  EveryFrameOpensEverywhere("second");
  // A frame of the generation just replaced still opens.
  EXPECT_EQ(Open(2, 1, before), "sealed under the first generation");
}

}  // namespace
}  // namespace test
}  // namespace halcyx
