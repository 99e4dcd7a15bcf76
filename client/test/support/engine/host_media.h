// The host's media side of one meeting of the test host, for several of its
// participants: the media-crypto objects the host makes, the key-rotation
// notices it serves, the frames it seals and opens, and how many of them
// opened between each pair. Legacy frames go through the engine's Encrypt
// and Decrypt; ratchet frames through crypto objects the host makes and
// schedules on each key-rotation notice, as a host would. A host that has
// only its meeting keys and key-rotation notices (one that speaks to the
// library through the module) names where it gets them, a key source; its
// frames go through stand-alone crypto objects it makes and schedules
// itself, in either scheme.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "meeting/meeting_crypto.h"
#include "support/core/test_host.h"

namespace halcyx {
namespace test {

// HostMedia follows the participants it is given, in the order Add gives
// them (their index). Its calls come from the test's thread while the host
// runs; it needs no lock, since only that thread uses it.
class HostMedia {
 public:
  using Bytes = std::vector<uint8_t>;
  // Frame is one sealed frame with what it must open to and who sent it.
  struct Frame {
    size_t sender;
    std::string text;
    Bytes sealed;
  };
  // Crypto is a crypto object of the host, released with its destroyer.
  using Crypto =
      std::unique_ptr<aesgcm::IE2EEMeetingCrypto, std::function<void(aesgcm::IE2EEMeetingCrypto*)>>;
  // Standalone makes and destroys the host's stand-alone crypto objects
  // (the module's factory and destroyer).
  struct Standalone {
    std::function<aesgcm::IE2EEMeetingCrypto*()> create;
    std::function<void(aesgcm::IE2EEMeetingCrypto**)> destroy;
  };
  // Pair counts the frames of one sender that one receiver was asked to
  // open, and how many of them opened.
  struct Pair {
    size_t asked = 0;
    size_t opened = 0;
  };

  // KeySource is where a host without the engine's media calls gets what it
  // knows of the meeting's keys, for its participant: the newest generation
  // its meeting holds a key of (0 for none), the key of a generation (empty
  // for none), and the key-rotation notices its host received in this
  // meeting, oldest first, as (generation, delay in ms). Called on the
  // test's thread; each must make its own way to the main thread.
  struct KeySource {
    std::function<uint32_t(Participant&)> newest;
    std::function<Bytes(Participant&, uint32_t generation)> key;
    std::function<std::vector<std::pair<uint32_t, uint64_t>>(Participant&)> rotations;
  };

  HostMedia(TestHost& host, const MeetingDesc& desc, bool ratchet, Standalone standalone);
  // With `keys`, every host makes a stand-alone crypto object on Bind, gives
  // it the meeting's information, and schedules each generation a notice
  // names with the key `keys` gives; no media call goes to an engine.
  HostMedia(TestHost& host, const MeetingDesc& desc, Standalone standalone, KeySource keys);
  ~HostMedia();
  HostMedia(const HostMedia&) = delete;
  HostMedia& operator=(const HostMedia&) = delete;

  bool Ratchet() const { return ratchet_; }
  // HostCrypto tells whether frames go through the hosts' crypto objects
  // (the ratchet, or a key source) rather than the engines' Encrypt and
  // Decrypt.
  bool HostCrypto() const { return ratchet_ || sourced(); }

  // Add follows `p`; its index is the number of participants added before.
  size_t Add(Participant& p);
  // Bind is the host's part after participant `i` joined: with the ratchet,
  // a crypto object bound to the meeting in place of any before; the
  // notices not yet served go to it. False when the engine makes none. With
  // a key source, a stand-alone crypto object with the meeting's
  // information, to which every notice of the meeting goes.
  bool Bind(size_t i);
  // Unbind lets participant `i`'s crypto object go, as its host does when it
  // leaves.
  void Unbind(size_t i);

  // Serve is the hosts' part: each key-rotation notice since the last look
  // schedules the generation's key in the host's crypto object. Returns how
  // many of them the crypto object refused.
  size_t Serve();

  // Sending is the generation participant `i` seals frames with, 0 for none.
  uint32_t Sending(size_t i);
  // Newest is the newest generation participant `i`'s meeting holds a key of.
  uint32_t Newest(size_t i);
  // Knows tells whether participant `i` can be asked to open frames of
  // `generation`: with the ratchet, when its host has scheduled it (a
  // newcomer holds no generation before the one it was given); in legacy
  // meetings, when it is not above the one it seals with.
  bool Knows(size_t i, uint32_t generation);

  // Seal is a frame participant `i` sends; empty when it is refused.
  Bytes Seal(size_t i, const std::string& text);
  // Open is what participant `j` reads of `frame`; empty when it is
  // refused. Counted in the pair's figures.
  std::string Open(size_t j, const Frame& frame);
  // SealAll is one frame of each participant in `who`, tagged `tag`; a
  // refused one has an empty `sealed`.
  std::vector<Frame> SealAll(const std::vector<size_t>& who, const std::string& tag);
  // OpenEverywhere opens each frame at every participant of `who` but its
  // sender; the number of those that did not open to their text.
  size_t OpenEverywhere(const std::vector<Frame>& frames, const std::vector<size_t>& who);

  // SendingAbove waits, serving the hosts, until every participant in `who`
  // seals with one and the same generation above `floor`; that generation,
  // 0 when it does not come. Meanwhile every participant of `who` keeps
  // sending, and each of its frames is opened at every other one of `who`
  // whose host has been told of the frame's generation; `*lost` counts
  // those that did not open, and the crypto objects' refusals to schedule.
  // `deadline` bounds the wait.
  uint32_t SendingAbove(const std::vector<size_t>& who, uint32_t floor, size_t* lost,
                        std::chrono::milliseconds deadline = HeartbeatDriver::kDefaultDeadline);

  // LastKey is participant `i`'s key of the generation it seals with, as its
  // host would hold it (registered with the canary); an empty key when the
  // engine has none.
  std::pair<uint32_t, Bytes> LastKey(size_t i);
  // Holding is a stand-alone crypto object that holds `key` under each of
  // `generations`: what a participant who kept the key could build; null
  // when one of them is refused.
  Crypto Holding(const Bytes& key, const std::vector<uint32_t>& generations);
  // OpensWith tells whether `crypto` opens `frame`.
  bool OpensWith(aesgcm::IE2EEMeetingCrypto& crypto, const Frame& frame);

  // Figures are the pairs' counts so far, by (sender, receiver).
  const std::map<std::pair<size_t, size_t>, Pair>& Figures() const { return pairs_; }
  // Sealed counts participant `i`'s frames sealed so far.
  size_t Sealed(size_t i) const { return slots_[i].sealed; }
  // TakeSwitches gives, in the order they were seen and once each, the
  // generations the participants sealed their frames with for the first
  // time, as (index, generation) pairs since the last call.
  std::vector<std::pair<size_t, uint32_t>> TakeSwitches();

 private:
  struct Slot;

  // sourced tells whether the hosts have a key source.
  bool sourced() const { return keys_.newest && keys_.key && keys_.rotations; }
  // serveFromSource is Serve with a key source.
  size_t serveFromSource();
  // own is `made` as a Crypto, released with the stand-alone destroyer.
  Crypto own(aesgcm::IE2EEMeetingCrypto* made) const;
  // tellMeeting gives `crypto` the meeting's information.
  void tellMeeting(aesgcm::IE2EEMeetingCrypto& crypto) const;
  // keyOf is the key of `generation` that slot's host holds, from the key
  // source or its engine, registered with the canary; nullopt for none.
  std::optional<Bytes> keyOf(Slot& slot, uint32_t generation);
  // schedule schedules `key` as `generation` in the slot's crypto object
  // after `delay` ms and notes it as scheduled; false when it is refused.
  bool schedule(Slot& slot, uint32_t generation, uint64_t delay, const Bytes& key);

  struct Slot {
    Participant* p = nullptr;
    Crypto crypto;
    // The journal lines its host has looked at; with a key source, the
    // notices of the source.
    size_t told = 0;
    std::set<uint32_t> scheduled;  // the generations its host scheduled
    size_t sealed = 0;
    uint32_t last_sealed_with = 0;  // the generation of its last sealed frame
  };

  TestHost& host_;
  const MeetingDesc desc_;
  const bool ratchet_;
  const Standalone standalone_;
  const KeySource keys_;  // all empty without a key source
  std::vector<Slot> slots_;
  std::map<std::pair<size_t, size_t>, Pair> pairs_;
  std::vector<std::pair<size_t, uint32_t>> switches_;
};

}  // namespace test
}  // namespace halcyx
