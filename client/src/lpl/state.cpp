/*
 * Edits and prints the participant list that a State holds. Joining moves a record into keyed and
 * out of left, departing moves it the other way, and a kick takes it out of both and into kicked.
 * Each of these edits can also record the participant's uid in a user index passed in by the
 * caller. The totals count departures and kicks separately from the lists, so they can exceed the
 * number of records held. Nothing here locks, so callers must keep other threads away from a State
 * while it changes.
 */
#include "lpl/state.h"

#include <cstdio>

namespace halcyx {
namespace lpl {

namespace {

// Every printed keyed or left list stops after this many records: a large
// meeting must not flood one log line.
constexpr size_t kPrintedRecords = 52;

// Eleven bytes hold "0x", eight digits and the terminating zero, which fits any 32-bit value: 256
// gives 0x00000100.
std::string hex32(uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// A null index means the caller keeps none. Entries are only added or overwritten here, so a
// participant who leaves stays in the index.
void indexUser(const ParticipantInfoUser& p, UserIndex* user_index) {
  if (user_index != nullptr) (*user_index)[p.ToMapKey()] = p.get_uid();
}

// With most at 52, a list of 60 prints 52 records and then "omitting 8", while a list of exactly
// 52 prints in full without that line.
template <typename List>
void printRecords(const std::string& prefix, const List& list, size_t most, std::string* out) {
  size_t printed = 0;
  for (const auto& record : list) {
    if (printed == most) {
      *out += prefix + "        ... omitting " + std::to_string(list.size() - printed) +
              " remaining users\n";
      return;
    }
    *out += prefix + "    " + record.printf_short() + "\n";
    ++printed;
  }
}

}  // namespace

// The merge rule given to the lists: a record already held under the same key is replaced
// entirely, with no field of the old one kept.
void mergeParticipantUserWhole(ParticipantInfoUser& stored, const ParticipantInfoUser& incoming) {
  stored = incoming;
}

std::string State::printf() const {
  return "t=" + std::to_string(t) + " v=" + std::to_string(v) +
         " mk_seqno=" + std::to_string(mk_seqno) + " keyed=" + std::to_string(keyed.size()) +
         " left=" + std::to_string(left.size()) + " kicked=" + std::to_string(kicked.size());
}

// Ends a run of heartbeat failures: count, messages, reasons and the fatal mark are cleared, and
// the failure clock restarts at now_ns. The list itself is untouched.
void State::reset_fails(int64_t now_ns) {
  hb_fails = 0;
  hb_fail_msg.clear();
  hb_last_fail_msg.clear();
  hb_fail_reasons.clear();
  hb_fatal = false;
  hb_fail_since = now_ns;
}

// True also for a device that is known under another uqid, whether that record is keyed or has
// left. If a record with uqid 3 and the same device key is in left, a join with uqid 5 counts as
// existing; a record in left with uqid 5 itself does not count.
bool State::existingParticipant(const ParticipantInfoUser& p) const {
  if (isKeyed(p)) return true;
  const uint64_t uqid = p.get_participant().uqid;
  const std::string device_key = p.get_device_public_key_hex();
  auto sameDeviceNewJoin = [&](const ParticipantInfoUser& record) {
    return record.get_participant().uqid != uqid && record.get_device_public_key_hex() == device_key;
  };
  for (const auto& record : keyed) {
    if (sameDeviceNewJoin(record)) return true;
  }
  for (const auto& record : left) {
    if (sameDeviceNewJoin(record)) return true;
  }
  return false;
}

void State::addKeyedParticipant(const ParticipantInfoUser& p, UserIndex* user_index) {
  keyed.insertOrMergeBack(p, mergeParticipantUserWhole);
  left.erase(p.ToMapKey());
  indexUser(p, user_index);
}

// The key and uid are read before the record is moved into the list, because p must not be relied
// on afterwards.
void State::addKeyedParticipant(ParticipantInfoUser&& p, UserIndex* user_index) {
  MeetingParticipant::MapKey key = p.ToMapKey();
  left.erase(key);
  if (user_index != nullptr) (*user_index)[key] = p.get_uid();
  keyed.insertOrMergeBack(std::move(key), std::move(p), mergeParticipantUserWhole);
}

void State::removeParticipant(const ParticipantInfoUser& p, UserIndex* user_index) {
  const auto key = p.ToMapKey();
  keyed.erase(key);
  // Someone still in left who departs again is not counted twice. Someone who rejoined was erased
  // from left by addKeyedParticipant, so the next departure does raise total_left.
  const bool departed_before = left.contains(key);
  // Erased first so that a repeated departure moves to the back.
  left.erase(key);
  left.insertOrMergeBack(p, mergeParticipantUserWhole);
  if (!departed_before) {
    ++total_left;
    // New departures go to the back, so the front is the oldest: with a limit of 3, the fourth
    // departure drops the first.
    if (left.size() > past_limit) left.popFront();
  }
  indexUser(p, user_index);
}

void State::kickParticipant(const ParticipantInfoUser& p, UserIndex* user_index) {
  const auto key = p.ToMapKey();
  keyed.erase(key);
  left.erase(key);
  // Kicks are looked up by uid, not by the map key used for the other lists. A user already there
  // keeps the first record and is not counted again.
  if (!kicked.contains(p.get_uid())) {
    kicked.insertOrMergeFront(p, mergeParticipantUserWhole);
    ++total_kicked;
    if (kicked.size() >= past_limit) kicked.popBack();
  }
  indexUser(p, user_index);
}

void State::removeParticipant(const ParticipantInfoUser& p, ParticipantLeftReason reason,
                              UserIndex& user_index) {
  if (reason == ParticipantLeftReasonKicked) {
    kickParticipant(p, &user_index);
  } else {
    removeParticipant(p, &user_index);
  }
}

std::string StateToString(const std::string& prefix, const State* state) {
  if (state == nullptr) return prefix + "  <nullptr>\n";
  std::string out;
  auto line = [&](const std::string& text) { out += prefix + text + "\n"; };
  line("  t:           " + std::to_string(state->t));
  line("  v:           " + std::to_string(state->v));
  line("  mk_seqno:    " + hex32(state->mk_seqno));
  line(std::string("  is_locked:   ") + (state->is_locked ? "1" : "0"));
  line("  hb_fails:    " + std::to_string(state->hb_fails));
  line("  hb_fail_msg: " + state->hb_fail_msg);
  line("  hb_last_fail_msg: " + state->hb_last_fail_msg);
  line("  total_left: " + std::to_string(state->total_left));
  line("  total_kicked: " + std::to_string(state->total_kicked));
  line("  keyed:");
  printRecords(prefix, state->keyed, kPrintedRecords, &out);
  // This is the running total, which can be larger than the number of records printed below it.
  line("  left: (" + std::to_string(state->total_left) + " total)");
  printRecords(prefix, state->left, kPrintedRecords, &out);
  line("  kicked: (" + std::to_string(state->total_kicked) + " total)");
  // Passing the list's own size as the limit prints every kicked record.
  printRecords(prefix, state->kicked, state->kicked.size(), &out);
  return out;
}

}  // namespace lpl
}  // namespace halcyx
