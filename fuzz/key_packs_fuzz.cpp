// Pack values and "pkp" mappings fed to a meeting's key-pack store: a fresh
// store per input, over a host whose store holds the eight members' packs
// under their keys (fixtures/list_world.h), with the key server's signing
// keys trusted. The input is a sequence of steps, each a step byte and its
// parts:
//   0 data     a mode byte (low bit: full, else without the binding
//              checks), a member, a sized overlay XORed over the member's
//              pack (longer: appended); parsed and handed over as a
//              received pack value
//   1 value    a member and a sized overlay over its pack, stored under
//              the member's key as another participant might overwrite it
//   2 mapping  a sender (a member, or a stranger), a member whose hash the
//              mapping names, a sized overlay over the mapping's bytes
//   3 hash     a member and a mode byte: the pack by its hash
// Checks: whatever the store answers is a pack of the asked hash; a mapping
// is answered only with a pack of its sender.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/list_world.h"
#include "fixtures/refusal.h"
#include "fuzz_support.h"
#include "lpl/participant_key_packs.h"
#include "protocol/key_pack_p2/key_pack_p2.h"
#include "protocol/meeting_seed/key_pack.h"

namespace {

using namespace halcyx;  // NOLINT: the target reads as library code
using halcyx_fuzz::Accepted;
using halcyx_fuzz::ListWorld;

constexpr size_t kMaxSteps = 8;

std::vector<uint8_t> Overlaid(const std::vector<uint8_t>& base, const std::vector<uint8_t>& over) {
  std::vector<uint8_t> out = base;
  for (size_t i = 0; i < over.size(); ++i) {
    if (i < out.size()) {
      out[i] ^= over[i];
    } else {
      out.push_back(over[i]);
    }
  }
  return out;
}

PKPVerifyMode ModeOf(uint8_t b) { return (b & 1) ? PKPVerifyMode_Full : PKPVerifyMode_NoBinding; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ListWorld& world = ListWorld::Get();
  const auto& members = world.Members();
  const auto& ctx = world.Ctx();
  world.Store().values.clear();
  for (const auto& m : members) world.Store().values[ListWorld::PackKey(m.hash)] = m.pack_bytes;
  ParticipantKeyPacks packs(&world.Gctx(), world.Desc());

  static const MeetingParticipant stranger = [] {
    MeetingParticipant p;
    p.u = MeetingUserID(std::vector<uint8_t>{0x66});
    p.uqid = 9;
    p.hwid = "stranger";
    return p;
  }();

  halcyx_fuzz::Input in(data, size);
  for (size_t step = 0; step < kMaxSteps && in.remaining() > 0; ++step) {
    const uint8_t kind = in.Byte() % 4;
    if (kind == 0) {
      const PKPVerifyMode mode = ModeOf(in.Byte());
      const auto& m = members[in.Byte() % members.size()];
      const std::vector<uint8_t> bytes = Overlaid(m.pack_bytes, in.Sized());
      client::ParticipantKeyPackP2 pack;
      if (!Accepted([&] {
            pack = key_pack_p2::ParseParticipantKeyPack(std::string(bytes.begin(), bytes.end()));
          })) {
        continue;
      }
      if (!Accepted([&] { packs.IncomingPKPData(ctx, pack, mode); })) continue;
      // The store keeps one pack per participant, so a second one taken in
      // may be let go again; whatever it finds by the hash must be that pack.
      const tarnik::Hash32 hash = ParticipantKeyPacks::MakeHash(pack);
      tarnik::Hash32 found{};
      if (Accepted([&] { found = packs.GetWithPKPHash(ctx, hash, mode).hash; })) {
        FUZZ_CHECK(found == hash, "a pack was found under another hash");
      }
    } else if (kind == 1) {
      const auto& m = members[in.Byte() % members.size()];
      world.Store().values[ListWorld::PackKey(m.hash)] = Overlaid(m.pack_bytes, in.Sized());
    } else if (kind == 2) {
      const uint8_t s = in.Byte();
      const MeetingParticipant& sender =
          s % (members.size() + 1) == members.size() ? stranger
                                                     : members[s % (members.size() + 1)].participant;
      const auto& named = members[in.Byte() % members.size()];
      const std::string base = meeting_seed::MakeKeyPackMapping(named.hash).SerializeAsString();
      const std::vector<uint8_t> bytes =
          Overlaid(std::vector<uint8_t>(base.begin(), base.end()), in.Sized());
      client::ParticipantKeyPackMapping mapping;
      if (!mapping.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) continue;
      std::optional<ParticipantKeyPacks::PKP> pkp;
      if (!Accepted([&] { pkp.emplace(packs.IncomingPKPMapping(ctx, sender, mapping)); })) {
        continue;
      }
      FUZZ_CHECK(pkp->ToMapKey() == sender.ToMapKey(),
                 "a mapping was answered with another participant's pack");
      FUZZ_CHECK(mapping.pkp_hash() == std::string(pkp->hash.begin(), pkp->hash.end()),
                 "a mapping was answered with a pack of another hash");
    } else {
      const auto& m = members[in.Byte() % members.size()];
      const PKPVerifyMode mode = ModeOf(in.Byte());
      tarnik::Hash32 found{};
      if (Accepted([&] { found = packs.IncomingPKPHash(ctx, m.hash, mode).hash; })) {
        FUZZ_CHECK(found == m.hash, "a pack was answered for another hash");
      }
    }
  }
  return 0;
}
