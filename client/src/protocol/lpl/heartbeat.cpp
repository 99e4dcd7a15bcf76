/*
 * Builds, signs and checks leader heartbeats. On the sending side the annex goes into the payload
 * together with its hash, and the payload is signed over a material that also holds the binding. A
 * receiver parses the bytes, verifies annex and signature against a binding it built itself, and
 * compares the annex with the heartbeat it holds. Nothing is stored here: the hash that
 * CheckPreviousHeartbeat returns is what a caller passes as the held one next time.
 */
#include "protocol/lpl/heartbeat.h"

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/pkps/signature_field.h"
#include "protocol/proto_field.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace lpl {

namespace {

constexpr int32_t kAnnexMismatchReason = 6;
constexpr int32_t kNoLeaderKeyReason = 22;
constexpr int32_t kPreviousHeartbeatReason = 23;

using proto_field::AsString;

}  // namespace

// Signer and verifier must fill in equal values, since the result enters the signed hash: one
// differing field makes verification fail.
client::LPLBinding MakeBinding(const MeetingDesc& meeting, const LeaderRecord& leader) {
  client::LPLBinding binding;
  binding.set_meeting_id(meeting.meeting_number);
  binding.set_meeting_uuid(meeting.mid);
  binding.set_leader_uid(leader.uid);
  binding.set_leader_meeting_user_id(leader.participant.u.toString());
  binding.set_leader_uqid(leader.participant.uqid);
  binding.set_leader_device_id(leader.participant.hwid);
  // An absent key leaves its field unset, which hashes differently from a present one. If the
  // leader signs with both keys in its record and the verifier has only one of them, the signature
  // does not verify.
  if (leader.device_key) binding.set_leader_device_public_key(AsString(leader.device_key->bytes()));
  if (leader.encryption_key) {
    binding.set_leader_encryption_public_key(AsString(leader.encryption_key->bytes()));
  }
  return binding;
}

client::LPLHeartbeatDataAnnex1 MakeHeartbeatAnnex(
    int64_t monotonic_timestamp, const std::optional<tarnik::Hash32>& held_heartbeat_hash) {
  client::LPLHeartbeatDataAnnex1 annex;
  annex.set_monotonic_timestamp(monotonic_timestamp);
  if (held_heartbeat_hash) {
    annex.set_prev_heartbeat_hash(AsString(*held_heartbeat_hash));
    annex.set_is_first_heartbeat(false);
  } else {
    annex.set_is_first_heartbeat(true);
  }
  return annex;
}

client::LPLHeartbeatData MakeHeartbeatData(const std::string& tail_hash_text, uint32_t v,
                                           uint32_t t, uint32_t mk_seqno,
                                           const client::LPLHeartbeatDataAnnex1& annex) {
  client::LPLHeartbeatData data;
  data.mutable_tail()->set_hash(tail_hash_text);
  data.set_v(v);
  data.set_t(t);
  data.set_mk_seqno(mk_seqno);
  *data.mutable_annex_1() = annex;
  // The hash is taken from the same annex that was just copied in. Changing the annex afterwards
  // without renewing this field makes CheckHeartbeatAnnex throw.
  data.set_annex_1_hash(AsString(dizu::DizuHash(annex)));
  return data;
}

void CheckHeartbeatAnnex(const client::LPLHeartbeatData& data) {
  if (data.annex_1_hash().empty() && !data.has_annex_1()) return;
  // An annex that arrives without a hash also fails here, because an empty string cannot equal a
  // 32-byte hash.
  if (data.annex_1_hash() != AsString(dizu::DizuHash(data.annex_1()))) {
    throw HeartbeatException(kAnnexMismatchReason, "hash mismatch on V1 annex of LPLHeartbeatData");
  }
}

// Both SignHeartbeat and VerifyHeartbeat get their hash here, so a change to the material affects
// the two sides alike.
tarnik::Hash32 HeartbeatSigHash(const client::LPLBinding& binding,
                                const client::LPLHeartbeatData& data) {
  client::LPLHeartbeatSigMaterial material;
  *material.mutable_binding() = binding;
  *material.mutable_data() = data;
  return dizu::DizuHash(material);
}

client::LPLHeartbeat SignHeartbeat(const tarnik::signing::KeyPair& device_key,
                                   const client::LPLBinding& binding,
                                   const client::LPLHeartbeatData& data,
                                   const tarnik::Hash32& leader_pkp_hash) {
  const auto sig =
      tarnik::signing::sign_hash(device_key, constants::kLabel1ClientOnlySigLeaderParticipantList,
                                 HeartbeatSigHash(binding, data));
  client::LPLHeartbeat heartbeat;
  heartbeat.set_signature(AsString(sig));
  *heartbeat.mutable_data() = data;
  // Set after signing and not part of the material, so VerifyHeartbeat says nothing about this
  // value, while HeartbeatHash does change with it.
  heartbeat.set_leader_pkp_hash(AsString(leader_pkp_hash));
  return heartbeat;
}

void VerifyHeartbeat(const client::LPLHeartbeat& heartbeat, const client::LPLBinding& binding,
                     const std::optional<tarnik::signing::PublicKey>& leader_key) {
  // The annex is checked first, so a mismatch is reported with its own reason even when no leader
  // key is known.
  CheckHeartbeatAnnex(heartbeat.data());
  // An unknown key is a failure and does not skip the signature check.
  if (!leader_key) throw HeartbeatException(kNoLeaderKeyReason, "no leader signing key");
  // Exactly 64 bytes: a longer field cut short or a shorter one padded with
  // zeros would let a malformed heartbeat pass for the leader's own.
  const auto sig = pkps::ReadSignatureField(heartbeat.signature());
  tarnik::signing::verify_hash(*leader_key, constants::kLabel1ClientOnlySigLeaderParticipantList,
                               HeartbeatSigHash(binding, heartbeat.data()), sig);
}

// Only the encoding is checked here; the content still has to go through VerifyHeartbeat.
client::LPLHeartbeat ParseHeartbeat(const std::string& bytes) {
  client::LPLHeartbeat heartbeat;
  if (!heartbeat.ParseFromString(bytes)) throw ProtobufParseException(heartbeat.GetTypeName());
  return heartbeat;
}

tarnik::Hash32 HeartbeatHash(const client::LPLHeartbeat& heartbeat) {
  return dizu::DizuHash(heartbeat);
}

// Example: with H1 held, an H2 naming H1 passes and its hash is returned. Once H2 is held, an H3
// that still names H1 throws.
tarnik::Hash32 CheckPreviousHeartbeat(const client::LPLHeartbeat& received,
                                      const std::optional<tarnik::Hash32>& held) {
  const tarnik::Hash32 hash = HeartbeatHash(received);
  // This comes before the annex is read, so a repeat of the held heartbeat passes even when it is
  // marked as the first one.
  if (!held || hash == *held) return hash;
  const client::LPLHeartbeatDataAnnex1& annex = received.data().annex_1();
  if (annex.is_first_heartbeat()) {
    throw HeartbeatException(kPreviousHeartbeatReason,
                             "first heartbeat received after other heartbeats");
  }
  // A heartbeat without an annex also ends here, since the unset annex reads as not first and with
  // an empty previous hash.
  if (annex.prev_heartbeat_hash().empty()) return hash;
  if (annex.prev_heartbeat_hash() != AsString(*held)) {
    throw HeartbeatException(kPreviousHeartbeatReason, "invalid previous heartbeat hash");
  }
  return hash;
}

}  // namespace lpl
}  // namespace halcyx
