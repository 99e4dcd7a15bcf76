// The fixture of the end-to-end meetings: participants with their own
// engines and the real key managers, and their hosts' media side. Legacy
// frames go through the engine's Encrypt and Decrypt; ratchet frames
// through crypto objects the host makes and schedules on each key-rotation
// notice, as a host would.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/meeting_bench.h"
#include "host_module/exports.h"
#include "support/engine/host_media.h"

namespace halcyx {
namespace test {

using Frame = HostMedia::Frame;

// The module's factory and destroyer of the host's crypto objects.
inline HostMedia::Standalone ModuleCrypto() {
  return {[] { return aesgcm::CreateE2EEMeetingCrypto(); },
          [](aesgcm::IE2EEMeetingCrypto** crypto) { aesgcm::DestroyE2EEMeetingCrypto(crypto); }};
}

// MediaMeetingTest is a meeting of participants with their own engines and
// the media side of their hosts, in the key scheme the test names.
class MediaMeetingTest : public KeyedListTest {
 protected:
  void TearDown() override {
    media_.reset();
    KeyedListTest::TearDown();
    bench_.Host().Server().SetReadEdit(nullptr);
  }

  // ratchet is the test's key scheme: the ratchet, or the legacy scheme.
  virtual bool ratchet() const = 0;

  HostMedia& Media() {
    if (!media_)
      media_ = std::make_unique<HostMedia>(bench_.Host(), desc_, ratchet(), ModuleCrypto());
    return *media_;
  }

  // JoinAs joins member `i` (a new one named `name` when `i` is past the
  // end, else the same user again) with the test's key scheme and, with the
  // ratchet, gives its host a crypto object bound to the meeting; false when
  // the join fails.
  bool JoinAs(size_t i, const std::string& name) {
    if (i == members_.size()) {
      members_.push_back(&bench_.Add(name));
      meetings_.emplace_back();
      Media().Add(*members_[i]->p);
    }
    meetings_[i] = bench_.Join(*members_[i], desc_);
    if (!meetings_[i]) return false;
    bench_.Main(*members_[i], [&](Halcyx&, const std::shared_ptr<Context>& ctx) {
      try {
        meetings_[i]->SetMeetingOption(ctx, MeetingOptionType_RATCHET, ratchet());
      } catch (const std::exception&) {
        // A leader was named already: the meeting takes the stored scheme.
      }
    });
    return Media().Bind(i);
  }

  // Gone is member `i` leaving the meeting in the host; false when its
  // engine does not let it go.
  bool Gone(size_t i) {
    Media().Unbind(i);
    if (!members_[i]->p->Leave(desc_.mid)) return false;
    meetings_[i].reset();
    return bench_.Left(*members_[i]);
  }

  uint32_t Sending(size_t i) { return Media().Sending(i); }

  // SendingAbove is the hosts' SendingAbove; no frame may be lost while the
  // generation changes.
  uint32_t SendingAbove(const std::vector<size_t>& who, uint32_t floor) {
    size_t lost = 0;
    const uint32_t common = Media().SendingAbove(who, floor, &lost);
    EXPECT_EQ(lost, 0u) << "frames lost or keys refused while the generation changed";
    return common;
  }

  // SealAll is one frame of each member in `who`, none of them refused.
  std::vector<Frame> SealAll(const std::vector<size_t>& who, const std::string& tag) {
    std::vector<Frame> frames = Media().SealAll(who, tag);
    for (const Frame& frame : frames) EXPECT_FALSE(frame.sealed.empty()) << frame.text;
    return frames;
  }

  // OpenEverywhere checks that each frame opens, at once, at every member
  // of `who` but its sender.
  void OpenEverywhere(const std::vector<Frame>& frames, const std::vector<size_t>& who) {
    for (const Frame& frame : frames) {
      for (size_t j : who) {
        if (j == frame.sender) continue;
        EXPECT_EQ(Media().Open(j, frame), frame.text) << "at " << members_[j]->p->Name();
      }
    }
  }

  // StartThree joins alice, bob and carol, makes alice lead, and waits
  // until all three seal with one generation; that generation, 0 when a step
  // fails.
  uint32_t StartThree() {
    for (const char* name : {"alice", "bob", "carol"}) {
      if (!JoinAs(members_.size(), name)) return 0;
    }
    Lead(0);
    if (!Posted(0, 3)) return 0;
    return SendingAbove({0, 1, 2}, 0);
  }

  // ExpectKeptKeyOpensNone checks that a participant who kept `key` (of its
  // generation) and holds it under `generation` too opens none of `frames`.
  void ExpectKeptKeyOpensNone(const std::pair<uint32_t, HostMedia::Bytes>& key, uint32_t generation,
                              const std::vector<Frame>& frames) {
    HostMedia::Crypto kept = Media().Holding(key.second, {key.first, generation});
    ASSERT_NE(kept, nullptr);
    for (const Frame& frame : frames) {
      EXPECT_FALSE(Media().OpensWith(*kept, frame)) << "the kept key opens " << frame.text;
    }
  }

  std::unique_ptr<HostMedia> media_;
};

}  // namespace test
}  // namespace halcyx
