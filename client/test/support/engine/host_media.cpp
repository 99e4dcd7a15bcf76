/*
 * Plays the media part of the hosts in one test meeting: gives each participant a slot, feeds
 * rotation keys to crypto objects, and seals and opens frames between the slots. Participants are
 * added first and bound once they have joined; Serve then turns notices into scheduled keys, from
 * the host's journal or from a key source. Without host crypto, Bind and Serve have nothing to do
 * and frames go straight to the engines. Sealing and opening share the slots and leave behind the
 * pair counts and the list of generation switches.
 */
#include "support/engine/host_media.h"

#include "engine/halcyx.h"
#include "support/engine/engine_access.h"

namespace halcyx {
namespace test {

namespace {
// Sealing and opening must pass the same two values, so they are kept in one place.
constexpr size_t kLengthField = 1;
constexpr uint32_t kKeyDomain = 0;
}  // namespace

HostMedia::HostMedia(TestHost& host, const MeetingDesc& desc, bool ratchet, Standalone standalone)
    : host_(host), desc_(desc), ratchet_(ratchet), standalone_(std::move(standalone)) {}

HostMedia::HostMedia(TestHost& host, const MeetingDesc& desc, Standalone standalone,
                     KeySource keys)
    : host_(host),
      desc_(desc),
      ratchet_(false),
      standalone_(std::move(standalone)),
      keys_(std::move(keys)) {}

HostMedia::~HostMedia() {
  for (Slot& slot : slots_) slot.crypto.reset();
}

// Keeps only the address of `p`, so the participant must outlive its use here. With host crypto
// the slot cannot seal or open until Bind.
size_t HostMedia::Add(Participant& p) {
  Slot slot;
  slot.p = &p;
  slots_.push_back(std::move(slot));
  return slots_.size() - 1;
}

bool HostMedia::Bind(size_t i) {
  if (!HostCrypto()) return true;
  Slot& slot = slots_[i];
  // The new object holds none of the old one's keys, so Knows must forget them too.
  slot.scheduled.clear();
  slot.crypto.reset();
  if (!ratchet_) {
    // A key source: the host's own object, told every notice of the meeting
    // from the first.
    aesgcm::IE2EEMeetingCrypto* made = standalone_.create();
    if (made == nullptr) return false;
    slot.crypto = own(made);
    tellMeeting(*slot.crypto);
    // Makes the next Serve replay the source's notices from the first one.
    slot.told = 0;
    return true;
  }
  aesgcm::IE2EEMeetingCrypto* made = EngineOf(*slot.p).CreateE2EEMeetingCrypto(desc_);
  if (made == nullptr) return false;
  slot.crypto = own(made);
  return true;
}

// The deleter carries its own copy of the destroyer, so a Crypto given to a caller does not depend
// on this object to be released.
HostMedia::Crypto HostMedia::own(aesgcm::IE2EEMeetingCrypto* made) const {
  return Crypto(made,
                [destroy = standalone_.destroy](aesgcm::IE2EEMeetingCrypto* c) { destroy(&c); });
}

void HostMedia::tellMeeting(aesgcm::IE2EEMeetingCrypto& crypto) const {
  crypto.SetMeetingInfo(reinterpret_cast<const unsigned char*>(desc_.meeting_number.data()),
                        desc_.meeting_number.size(),
                        reinterpret_cast<const unsigned char*>(desc_.mid.data()), desc_.mid.size());
}

// Both sources end in one form: an empty key from the key source and an engine result without a
// value become nullopt. A key is registered with the canary before any caller sees it.
std::optional<HostMedia::Bytes> HostMedia::keyOf(Slot& slot, uint32_t generation) {
  std::optional<Bytes> key;
  if (sourced()) {
    Bytes got = keys_.key(*slot.p, generation);
    if (!got.empty()) key = std::move(got);
  } else {
    auto got = EngineOf(*slot.p).GetMeetingKey(desc_, generation);
    if (got.HasResult()) key = got.GetResult();
  }
  if (key) host_.Canary().Register("meeting key", *key);
  return key;
}

bool HostMedia::schedule(Slot& slot, uint32_t generation, uint64_t delay, const Bytes& key) {
  if (!slot.crypto->Schedule(key.data(), key.size(), generation, delay)) return false;
  // Noted only once accepted, and at once, whatever the delay: Knows answers true even while the
  // delay still runs.
  slot.scheduled.insert(generation);
  return true;
}

void HostMedia::Unbind(size_t i) { slots_[i].crypto.reset(); }

size_t HostMedia::Serve() {
  if (sourced()) return serveFromSource();
  if (!ratchet_) return 0;
  size_t refused = 0;
  // The closing comma keeps meeting "m1" from matching the notices of "m12".
  const std::string start = "OnKeyRotation(" + desc_.mid + ",";
  for (Slot& slot : slots_) {
    const auto calls = host_.Journal().Calls(slot.p->Name());
    for (; slot.told < calls.size(); ++slot.told) {
      const std::string& call = calls[slot.told];
      // `told` moves on past these lines as well, so a notice looked at while the slot has no
      // crypto object is not served later.
      if (call.rfind(start, 0) != 0 || !slot.crypto) continue;
      // For mid "m1", "OnKeyRotation(m1,3,500)" leaves "3,500" once the prefix and the last
      // character are cut; stoul stops at the comma and gives 3, and the part after it gives 500.
      const std::string rest = call.substr(start.size(), call.size() - start.size() - 1);
      const uint32_t generation = static_cast<uint32_t>(std::stoul(rest));
      const uint64_t delay = std::stoull(rest.substr(rest.find(',') + 1));
      const std::optional<Bytes> key = keyOf(slot, generation);
      // A notice whose key cannot be had is passed over and not counted as refused.
      if (key && !schedule(slot, generation, delay, *key)) ++refused;
    }
  }
  return refused;
}

size_t HostMedia::serveFromSource() {
  size_t refused = 0;
  for (Slot& slot : slots_) {
    if (!slot.crypto) continue;
    const std::vector<std::pair<uint32_t, uint64_t>> notices = keys_.rotations(*slot.p);
    // A list shorter than what was served is that of a later session.
    if (notices.size() < slot.told) slot.told = 0;
    // With 5 served and a list of only 2, `told` has gone back to 0 and both are scheduled.
    for (; slot.told < notices.size(); ++slot.told) {
      const auto [generation, delay] = notices[slot.told];
      const std::optional<Bytes> key = keyOf(slot, generation);
      if (key && !schedule(slot, generation, delay, *key)) ++refused;
    }
  }
  return refused;
}

uint32_t HostMedia::Sending(size_t i) {
  Slot& slot = slots_[i];
  if (HostCrypto()) return slot.crypto ? slot.crypto->GetEncryptGeneration() : 0;
  const auto g = EngineOf(*slot.p).GetLegacyEncryptionGeneration(desc_);
  return g.HasResult() ? g.GetResult() : 0;
}

uint32_t HostMedia::Newest(size_t i) {
  if (sourced()) return keys_.newest(*slots_[i].p);
  const auto g = EngineOf(*slots_[i].p).GetLatestMeetingKeyGeneration(desc_);
  return g.HasResult() ? g.GetResult() : 0;
}

bool HostMedia::Knows(size_t i, uint32_t generation) {
  if (!HostCrypto()) return generation <= Sending(i);
  return slots_[i].scheduled.count(generation) != 0;
}

HostMedia::Bytes HostMedia::Seal(size_t i, const std::string& text) {
  Slot& slot = slots_[i];
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Neither Encrypt call is given the buffer's size, so the 64 spare bytes must cover what sealing
  // adds; the buffer is then cut to the reported length.
  Bytes out(text.size() + 64);
  const MeetingUserID sender = slot.p->Record().u;
  // Read before encrypting: if the sender switches during the call, the new generation is noted
  // with its next frame.
  const uint32_t generation = Sending(i);
  if (HostCrypto()) {
    size_t out_len = 0;
    if (!slot.crypto || !slot.crypto->Encrypt(out.data(), &out_len, in, text.size(), sender.data(),
                                              sender.size(), kKeyDomain, kLengthField)) {
      return {};
    }
    out.resize(out_len);
  } else {
    unsigned long out_len = 0;
    const auto sealed = EngineOf(*slot.p).Encrypt(out.data(), out_len, in, text.size(), desc_,
                                                  sender, kKeyDomain, kLengthField);
    if (!sealed.HasResult()) return {};
    out.resize(out_len);
  }
  ++slot.sealed;
  // Compared with the last frame only: frames under 1, 1, 2 from participant 0 add (0, 1) and (0,
  // 2).
  if (generation != 0 && generation != slot.last_sealed_with) {
    slot.last_sealed_with = generation;
    switches_.emplace_back(i, generation);
  }
  return out;
}

std::vector<std::pair<size_t, uint32_t>> HostMedia::TakeSwitches() {
  std::vector<std::pair<size_t, uint32_t>> out;
  out.swap(switches_);
  return out;
}

std::string HostMedia::Open(size_t j, const Frame& frame) {
  Pair& pair = pairs_[{frame.sender, j}];
  // Counted before decrypting, so a refused frame shows as asked but not opened.
  ++pair.asked;
  Slot& slot = slots_[j];
  const MeetingUserID sender = slots_[frame.sender].p->Record().u;
  Bytes out(frame.sealed.size() + 64);
  std::string text;
  if (HostCrypto()) {
    size_t out_len = 0;
    if (!slot.crypto ||
        !slot.crypto->Decrypt(out.data(), &out_len, frame.sealed.data(), frame.sealed.size(),
                              sender.data(), sender.size(), kKeyDomain, kLengthField)) {
      return "";
    }
    text.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_len));
  } else {
    unsigned long out_len = 0;
    const auto opened =
        EngineOf(*slot.p).Decrypt(out.data(), out_len, frame.sealed.data(), frame.sealed.size(),
                                  desc_, sender, kKeyDomain, kLengthField);
    if (!opened.HasResult()) return "";
    text.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_len));
  }
  // Only an exact match counts as opened, yet a differing text is still returned.
  pair.opened += text == frame.text ? 1 : 0;
  return text;
}

std::vector<HostMedia::Frame> HostMedia::SealAll(const std::vector<size_t>& who,
                                                 const std::string& tag) {
  std::vector<Frame> frames;
  for (size_t i : who) {
    Frame frame{i, tag + " from " + slots_[i].p->Name(), {}};
    frame.sealed = Seal(i, frame.text);
    frames.push_back(std::move(frame));
  }
  return frames;
}

size_t HostMedia::OpenEverywhere(const std::vector<Frame>& frames, const std::vector<size_t>& who) {
  size_t failed = 0;
  for (const Frame& frame : frames) {
    for (size_t j : who) {
      if (j == frame.sender) continue;
      // Three participants opening one frame from each make 6 attempts, so the result is at most
      // 6.
      failed += Open(j, frame) != frame.text ? 1 : 0;
    }
  }
  return failed;
}

// `*lost` is only added to, so the caller sets its start value; `who` must not be empty, since its
// first entry sets the generation to compare with.
uint32_t HostMedia::SendingAbove(const std::vector<size_t>& who, uint32_t floor, size_t* lost,
                                  std::chrono::milliseconds deadline) {
  uint32_t common = 0;
  const bool done = host_.PumpUntil([&] {
    *lost += Serve();
    for (size_t i : who) {
      const uint32_t generation = Sending(i);
      // Nothing to send yet; the comparison below still holds the wait open for this participant.
      if (generation == 0) continue;
      const Frame frame{i, "meanwhile", Seal(i, "meanwhile")};
      // A frame sealed while its sender switched may carry the next one.
      if (Sending(i) != generation) continue;
      for (size_t j : who) {
        if (j == i || !Knows(j, generation)) continue;
        *lost += Open(j, frame) != frame.text ? 1 : 0;
      }
    }
    // Read afresh after the frames. With floor 2, generations 3, 3, 2 keep waiting, and 3, 3, 3
    // end the wait with 3.
    common = Sending(who[0]);
    if (common <= floor) return false;
    for (size_t i : who) {
      if (Sending(i) != common) return false;
    }
    return true;
  }, deadline);
  // `common` may hold a generation not shared by all when time runs out, so `done` decides.
  return done ? common : 0;
}

std::pair<uint32_t, HostMedia::Bytes> HostMedia::LastKey(size_t i) {
  const uint32_t generation = Sending(i);
  std::optional<Bytes> key = keyOf(slots_[i], generation);
  return {generation, key ? std::move(*key) : Bytes()};
}

HostMedia::Crypto HostMedia::Holding(const Bytes& key, const std::vector<uint32_t>& generations) {
  Crypto crypto = own(standalone_.create());
  tellMeeting(*crypto);
  for (uint32_t g : generations) {
    // Delay 0 for each; on a refusal the object is destroyed as the function returns.
    if (!crypto->Schedule(key.data(), key.size(), g, 0)) return nullptr;
  }
  return crypto;
}

// Unlike Open, leaves the pair counts alone and reports only whether decryption succeeded, without
// comparing the text.
bool HostMedia::OpensWith(aesgcm::IE2EEMeetingCrypto& crypto, const Frame& frame) {
  const MeetingUserID sender = slots_[frame.sender].p->Record().u;
  Bytes out(frame.sealed.size() + 64);
  size_t out_len = 0;
  return crypto.Decrypt(out.data(), &out_len, frame.sealed.data(), frame.sealed.size(),
                        sender.data(), sender.size(), kKeyDomain, kLengthField);
}

}  // namespace test
}  // namespace halcyx
