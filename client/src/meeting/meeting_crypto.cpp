/*
 * Seals and opens media frames with per-sender keys, looking up a known key without taking a lock.
 * Encrypt and Decrypt settle the generation through the key schedule, then withFrameKey searches
 * the published table inside a read section; a miss goes to fillFrameKey, which obtains the key
 * and publishes a copy of the table with the new row. Schedule and SetMeetingInfo change the
 * inputs under mutex_, publish a copy without the stale rows, and wait for running read sections
 * before keys return to the cache. E2EEMeetingCrypto reuses this machinery with the key and
 * strings taken from a meeting.
 */
#include "meeting/meeting_crypto.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "foundation/context.h"
#include "foundation/read_sections.h"
#include "meeting/meeting.h"
#include "tarnik/cpp/media_package.h"

namespace halcyx {
namespace aesgcm {

namespace media = tarnik::encryption::symmetric::aesgcm;

namespace {

// A null pointer gives "" whatever the length says, so SetMeetingInfo needs no check of its own.
// The length decides where the string ends, so zero bytes inside it are kept.
std::string stringOf(const unsigned char* bytes, size_t len) {
  if (bytes == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes), len);
}

// delayOf turns the host's milliseconds into the schedule's nanoseconds,
// saturating.
std::chrono::nanoseconds delayOf(uint64_t delay_ms) {
  // The largest count of milliseconds whose nanoseconds still fit in 64 signed bits:
  // 9223372036854. One more would overflow in the conversion on return, so it becomes the maximum
  // instead.
  constexpr uint64_t kMaxMs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000000;
  if (delay_ms > kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<int64_t>(delay_ms));
}

// bytesOk: a null pointer is allowed only with length 0.
bool bytesOk(const unsigned char* bytes, size_t len) { return bytes != nullptr || len == 0; }

// Makes no copy, so the caller's bytes must outlive the view. A null pointer with a length above 0
// must have been refused by bytesOk before.
std::string_view viewOf(const unsigned char* bytes, size_t len) {
  if (len == 0) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(bytes), len);
}

// Being odd, it has an inverse modulo 2^64, so multiplying by it never maps two different 64-bit
// values to the same one.
constexpr uint64_t kMixOdd = 0x9E3779B97F4A7C15ull;

// An empty list leaves the cache untouched, so a change that dropped no rows does not reach it.
void releaseToCache(std::vector<std::shared_ptr<FrameKey>>* dropped) {
  if (!dropped->empty()) CachedDeriveEncryptionKey::Get().Release(dropped);
}

}  // namespace

size_t StandaloneE2EEMeetingCrypto::FrameKeyTable::Hash(uint32_t generation, uint32_t key_domain,
                                                        std::string_view sender) {
  // Sender ids are a few bytes long, so they are taken eight at a time and
  // mixed once at the end; the table is the object's own, and no one outside
  // chooses what shares a probe run with whom to any gain.
  uint64_t h = ((uint64_t{generation} << 32) | key_domain) ^ (sender.size() * kMixOdd);
  // An 11-byte sender gives one round of 8 bytes and a tail of 3. The words are read in the
  // machine's byte order, so the hash is good only inside the running process and must not be
  // stored or sent.
  const char* p = sender.data();
  size_t left = sender.size();
  for (; left >= 8; p += 8, left -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * kMixOdd;
    h ^= h >> 29;
  }
  // Missing tail bytes count as zero, so "a" and "a" followed by a zero byte have equal tails; the
  // length mixed into the starting value is what tells them apart.
  uint64_t tail = 0;
  for (size_t i = 0; i < left; ++i) tail |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
  h = (h ^ tail) * kMixOdd;
  // The low bits pick the row, so the high ones are folded into them.
  h ^= h >> 32;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return static_cast<size_t>(h);
}

// The returned pointer leads into the table's own row, so it is good only while that table lives:
// the caller must be inside a read section or hold mutex_.
const std::shared_ptr<FrameKey>* StandaloneE2EEMeetingCrypto::FrameKeyTable::Find(
    size_t hash, uint32_t generation, uint32_t key_domain, std::string_view sender) const {
  if (rows_.empty()) return nullptr;
  const size_t mask = rows_.size() - 1;
  // The loop has no bound because at least half of the rows are empty, so it must meet one. With
  // 16 rows the mask is 15, and a probe that starts at row 15 goes on at row 0.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Row& row = rows_[i];
    if (!row.key) return nullptr;
    // The stored hash is compared first because it rules out nearly every other row before the
    // sender's bytes are read. The full comparison is still needed, as different inputs can share
    // a hash.
    if (row.hash == hash && row.generation == generation && row.key_domain == key_domain &&
        row.sender == sender) {
      return &row.key;
    }
  }
}

void StandaloneE2EEMeetingCrypto::FrameKeyTable::Insert(size_t hash, uint32_t generation,
                                                        uint32_t key_domain,
                                                        std::string_view sender,
                                                        std::shared_ptr<FrameKey> key) {
  // The row, with its copy of the sender, is built before the table is touched. If this or grow()
  // runs out of memory, the rows are unchanged, and the moves that follow do not allocate.
  Row row{hash, generation, key_domain, std::string(sender), std::move(key)};
  // Keeps the table at most half full, counting the new row. With 16 rows and 8 used, (8 + 1) * 2
  // = 18 is above 16, so the ninth row doubles the table to 32; an empty table gets its first 16.
  if ((used_ + 1) * 2 > rows_.size()) grow();
  const size_t mask = rows_.size() - 1;
  // Stops at the first empty row without looking for an equal one. Inserting the same inputs twice
  // would leave a second row that Find never reaches, so callers search first.
  size_t i = hash & mask;
  while (rows_[i].key) i = (i + 1) & mask;
  rows_[i] = std::move(row);
  ++used_;
}

// Row positions depend on the mask, so each row is placed again, using its stored hash instead of
// reading the sender anew. The only allocation comes first; if it fails, the old rows still stand.
void StandaloneE2EEMeetingCrypto::FrameKeyTable::grow() {
  std::vector<Row> bigger(rows_.empty() ? 16 : rows_.size() * 2);
  const size_t mask = bigger.size() - 1;
  for (Row& row : rows_) {
    if (!row.key) continue;
    size_t i = row.hash & mask;
    while (bigger[i].key) i = (i + 1) & mask;
    bigger[i] = std::move(row);
  }
  rows_.swap(bigger);
}

void StandaloneE2EEMeetingCrypto::FrameKeyTable::eraseAt(size_t i) noexcept {
  // Backward shift: a later row of the same probe run moves into the hole
  // unless its home lies cyclically after the hole, up to where it stands.
  const size_t mask = rows_.size() - 1;
  // `i` is the hole and `j` the row being examined. The table must not be empty, and used_ is left
  // for the caller to lower.
  size_t j = i;
  for (;;) {
    rows_[i].key.reset();
    rows_[i].sender.clear();
    for (;;) {
      j = (j + 1) & mask;
      if (!rows_[j].key) return;
      const size_t home = rows_[j].hash & mask;
      // A row may stay if its home lies after the hole, since a probe for it never crosses the
      // hole. With 16 rows, the hole at 14 and a row at 0: home 15 stays, while home 14 has to
      // move, or Find would stop at the hole and miss it.
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!stays) break;
    }
    rows_[i] = std::move(rows_[j]);
    i = j;
  }
}

void StandaloneE2EEMeetingCrypto::FrameKeyTable::Remove(
    uint32_t generation, bool every_generation,
    std::vector<std::shared_ptr<FrameKey>>* removed) noexcept {
  // `removed` must already have the room: a push_back that had to allocate and failed would end
  // the process, as the method is noexcept. The cleared table has no rows at all, which Find and
  // Insert both handle.
  if (every_generation) {
    for (Row& row : rows_) {
      if (row.key) removed->push_back(std::move(row.key));
    }
    rows_.clear();
    used_ = 0;
    return;
  }
  // A shift only ever moves rows already looked at, or rows still ahead, into
  // the hole, so looking at the hole again covers every row.
  for (size_t i = 0; i < rows_.size(); ++i) {
    while (rows_[i].key && rows_[i].generation == generation) {
      removed->push_back(std::move(rows_[i].key));
      eraseAt(i);
      --used_;
    }
  }
}

// clock_ is declared before eks_, so it exists when the schedule receives its address and is
// destroyed after it. The first table is empty but never null, which spares readers a null check.
StandaloneE2EEMeetingCrypto::StandaloneE2EEMeetingCrypto()
    : eks_(encryptKeySchedulerFactory(&clock_)), frame_keys_(new FrameKeyTable()) {}

StandaloneE2EEMeetingCrypto::StandaloneE2EEMeetingCrypto(std::unique_ptr<EncryptKeyScheduler> eks)
    : eks_(std::move(eks)), frame_keys_(new FrameKeyTable()) {}

StandaloneE2EEMeetingCrypto::~StandaloneE2EEMeetingCrypto() {
  // No frame runs any more, so nothing reads the tables.
  retired_.clear();
  // Takes back ownership of the raw pointer the atomic held, so the table is freed even when
  // handing its keys to the cache fails.
  std::unique_ptr<FrameKeyTable> table(frame_keys_.load(std::memory_order_relaxed));
  try {
    FrameKeys held;
    held.reserve(table->size());
    table->TakeAll(&held);
    releaseToCache(&held);
  } catch (...) {
    // Out of memory: the table lets its keys go as it is destroyed, and the
    // cache evicts and wipes those nobody holds.
  }
}

// The caller holds mutex_. The reserve comes before the exchange so that adding the old table to
// the list needs no memory once frames can see the new one; otherwise a failure there could free a
// table still being read.
void StandaloneE2EEMeetingCrypto::publishLocked(std::unique_ptr<FrameKeyTable> next) {
  retired_.reserve(retired_.size() + 1);
  std::unique_ptr<FrameKeyTable> old(
      frame_keys_.exchange(next.release(), std::memory_order_seq_cst));
  // The ticket is taken after the store: a section that begins later sees
  // the new table.
  retired_.push_back(Retired{ReadSections::Get().StartWait(), std::move(old)});
}

// Compacts the list in place. If the first and third of three tables are still visible, the second
// goes to `ended`, the third slides into its place and the tail is erased. `ended` needs room for
// the whole list beforehand, because growing it could throw out of a noexcept method.
void StandaloneE2EEMeetingCrypto::takeEndedLocked(std::vector<Retired>* ended) noexcept {
  auto keep = retired_.begin();
  for (auto it = retired_.begin(); it != retired_.end(); ++it) {
    if (ReadSections::Get().WaitEnded(it->ticket)) {
      ended->push_back(std::move(*it));
    } else {
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
  }
  retired_.erase(keep, retired_.end());
}

// The wait is done without mutex_, so table misses and other writers can go on meanwhile. The
// ended tables are freed before the keys are released, since each holds references that would keep
// the cache from letting them go.
void StandaloneE2EEMeetingCrypto::releaseDropped(FrameKeys* dropped) {
  // The retired tables still hold the dropped keys; the cache lets a key go
  // only once nobody else holds it.
  ReadSections::Get().Synchronize();
  std::vector<Retired> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended.reserve(retired_.size());
    takeEndedLocked(&ended);
  }
  ended.clear();
  releaseToCache(dropped);
}

// Works on a copy, because frames may be reading the current table at this moment.
void StandaloneE2EEMeetingCrypto::dropRowsLocked(uint32_t generation, bool every_generation,
                                                 FrameKeys* dropped) {
  const FrameKeyTable& current = *frame_keys_.load(std::memory_order_relaxed);
  auto next = std::make_unique<FrameKeyTable>(current);
  // Reserves for every row, since the number that match is not known yet. The size already there
  // counts too: Schedule passes the same list twice when it rolls back.
  dropped->reserve(dropped->size() + current.size());
  next->Remove(generation, every_generation, dropped);
  publishLocked(std::move(next));
  // Raised even when no row matched: a fill under way has no row yet, and this count is the only
  // sign that its inputs are out of date.
  ++drops_;
}

bool StandaloneE2EEMeetingCrypto::Schedule(const unsigned char* key, size_t key_len,
                                           uint32_t generation, uint64_t delay_ms) {
  try {
    if (!bytesOk(key, key_len)) return false;
    tarnik::SecretBuffer copy(tarnik::ByteSpan(key, key_len));
    // Holds the replaced key until the schedule has accepted the generation; empty means the
    // generation was new, so undoing it erases the entry.
    std::optional<tarnik::SecretBuffer> previous;
    FrameKeys dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto slot = keys_.find(generation);
      if (slot == keys_.end()) {
        keys_.emplace(generation, std::move(copy));
      } else {
        previous = std::move(slot->second);
        slot->second = std::move(copy);
      }
      // A key may be replaced under the same generation number, and rows derived from the old one
      // would otherwise still be found.
      dropRowsLocked(generation, false, &dropped);
    }
    try {
      eks_->Schedule(generation, delayOf(delay_ms));
    } catch (...) {
      // Between the two locked blocks a frame may have filled a row from the key now being
      // withdrawn, so the rows are dropped a second time after the old state is back.
      std::lock_guard<std::mutex> lock(mutex_);
      if (previous) {
        keys_[generation] = std::move(*previous);
      } else {
        keys_.erase(generation);
      }
      dropRowsLocked(generation, false, &dropped);
      // `dropped` is released below only on success; here it is simply let
      // go (its keys are wiped by the last holder).
      throw;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only ever rises: scheduling 5 and then 3 leaves 5. It is set after the schedule's consent,
      // so a refused generation does not show.
      if (generation >= latest_generation_) latest_generation_ = generation;
    }
    // Called with mutex_ free, because it takes that mutex itself and std::mutex cannot be locked
    // twice by one thread.
    releaseDropped(&dropped);
    return true;
  } catch (...) {
    return false;
  }
}

void StandaloneE2EEMeetingCrypto::SetMeetingInfo(const unsigned char* info_1, size_t info_1_len,
                                                 const unsigned char* info_2, size_t info_2_len) {
  try {
    std::string first = stringOf(info_1, info_1_len);
    std::string second = stringOf(info_2, info_2_len);
    FrameKeys dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      meeting_info_1_.swap(first);
      meeting_info_2_.swap(second);
      // Both strings enter every derivation, so all rows go and the 0 is ignored. The meeting keys
      // stay, and the next frame of each sender derives its frame key afresh.
      dropRowsLocked(0, true, &dropped);
    }
    releaseDropped(&dropped);
  } catch (...) {
    // Out of memory: the strings stay as they were.
  }
}

template <typename Use>
bool StandaloneE2EEMeetingCrypto::withFrameKey(uint32_t generation, std::string_view sender,
                                               uint32_t key_domain, Use&& use) {
  const size_t hash = FrameKeyTable::Hash(generation, key_domain, sender);
  {
    // The section must open before the table is loaded, or a writer could free the table in
    // between. It stays open while `use` runs, which keeps the row's key alive without touching
    // its reference count.
    const ReadSections::Scope section;
    const FrameKeyTable* table = frame_keys_.load(std::memory_order_seq_cst);
    if (const auto* row = table->Find(hash, generation, key_domain, sender)) return use(**row);
  }
  // The section has closed by now; on this path the shared pointer alone keeps the key alive
  // during `use`.
  const std::shared_ptr<FrameKey> filled = fillFrameKey(hash, generation, sender, key_domain);
  if (!filled) return false;
  return use(*filled);
}

std::shared_ptr<FrameKey> StandaloneE2EEMeetingCrypto::fillFrameKey(size_t hash,
                                                                    uint32_t generation,
                                                                    std::string_view sender,
                                                                    uint32_t key_domain) {
  // Works in three steps: copy the inputs under the mutex, derive without it, then publish under
  // it again. A slow derivation thus does not hold up other threads, at the price of checking
  // afterwards whether the inputs changed.
  tarnik::SecretBuffer meeting_key;
  std::string info_1;
  std::string info_2;
  uint64_t drops = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const FrameKeyTable& current = *frame_keys_.load(std::memory_order_relaxed);
    // Another thread may have published this row after the caller's lookup missed.
    if (const auto* row = current.Find(hash, generation, key_domain, sender)) return *row;
    const auto key = keys_.find(generation);
    if (key == keys_.end()) return nullptr;
    meeting_key = key->second.clone();
    info_1 = meeting_info_1_;
    info_2 = meeting_info_2_;
    drops = drops_;
  }
  std::shared_ptr<FrameKey> fresh = CachedDeriveEncryptionKey::Get().Acquire(
      meeting_key.span(), info_1, info_2,
      tarnik::ByteSpan(reinterpret_cast<const uint8_t*>(sender.data()), sender.size()), key_domain);
  // Declared before the lock, so it is destroyed after the unlock and the old tables are freed
  // outside the mutex.
  std::vector<Retired> ended;
  std::lock_guard<std::mutex> lock(mutex_);
  // A key or meeting-information change since the copy: this frame uses
  // what it derived, the table does not keep it.
  if (drops != drops_) return fresh;
  const FrameKeyTable& current = *frame_keys_.load(std::memory_order_relaxed);
  // Two threads can miss the same row at once. The second to arrive uses the first one's row, as
  // Insert does not check for duplicates.
  if (const auto* row = current.Find(hash, generation, key_domain, sender)) return *row;
  auto next = std::make_unique<FrameKeyTable>(current);
  next->Insert(hash, generation, key_domain, sender, fresh);
  // The caller may be inside a read section of its own (the engine's frame
  // is), so the old table is not waited for here: it is freed by a later
  // writer once no section can see it.
  ended.reserve(retired_.size() + 1);
  publishLocked(std::move(next));
  takeEndedLocked(&ended);
  return fresh;
}

bool StandaloneE2EEMeetingCrypto::Encrypt(unsigned char* out, size_t* out_len,
                                          const unsigned char* in, size_t in_len,
                                          const unsigned char* sender, size_t sender_len,
                                          uint32_t key_domain, size_t length_field_size) {
  try {
    if (out == nullptr || out_len == nullptr || !bytesOk(in, in_len) ||
        !bytesOk(sender, sender_len)) {
      return false;
    }
    // Read once, so that the frame key and the generation written into the package agree even if
    // the schedule moves on during the frame.
    const uint32_t generation = eks_->GetGenerationForEncrypt();
    return withFrameKey(generation, viewOf(sender, sender_len), key_domain,
                        [&](FrameKey& frame_key) {
                          FrameIVCounter::InitializationVector iv;
                          // Each frame draws its own IV from the counter kept with the key. When
                          // the counter gives none, the frame is refused before anything is
                          // written to `out` or `*out_len`.
                          if (!frame_key.iv.Next(&iv)) return false;
                          size_t written = 0;
                          media::encrypt_and_package_e2ee(length_field_size, out, &written, in,
                                                          in_len, frame_key.key, iv, generation);
                          *out_len = written;
                          return true;
                        });
  } catch (...) {
    return false;
  }
}

bool StandaloneE2EEMeetingCrypto::Decrypt(unsigned char* out, size_t* out_len,
                                          const unsigned char* in, size_t in_len,
                                          const unsigned char* sender, size_t sender_len,
                                          uint32_t key_domain, size_t length_field_size) {
  try {
    if (out_len == nullptr || in == nullptr || !bytesOk(sender, sender_len)) return false;
    // The package itself names the generation, so it is read before a key can be chosen. Asking
    // the schedule next means a generation it does not accept costs neither a lookup nor a
    // derivation.
    const uint32_t generation = media::get_generation(length_field_size, in, in_len);
    if (!eks_->AcceptsForDecrypt(generation)) return false;
    return withFrameKey(
        generation, viewOf(sender, sender_len), key_domain, [&](FrameKey& frame_key) {
          size_t written = 0;
          // The reader wipes whatever it wrote to `out` when the package fails.
          media::decrypt_package(length_field_size, out, &written, in, in_len, frame_key.key);
          *out_len = written;
          return true;
        });
  } catch (...) {
    return false;
  }
}

// A schedule that throws is answered with 0, so 0 alone does not tell failure from a generation
// with that number.
uint32_t StandaloneE2EEMeetingCrypto::GetEncryptGeneration() {
  try {
    return eks_->GetGenerationForEncrypt();
  } catch (...) {
    return 0;
  }
}

uint32_t StandaloneE2EEMeetingCrypto::GetLatestGeneration() {
  std::lock_guard<std::mutex> lock(mutex_);
  return latest_generation_;
}

// Turns true as soon as Schedule stores the key, which is before the schedule has accepted the
// generation, and can turn false again if it refuses.
bool StandaloneE2EEMeetingCrypto::HasMeetingKey(uint32_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_.count(generation) != 0;
}

// Each string is copied under its own lock, so calling MeetingInfo1 and then MeetingInfo2 can
// straddle a change and return one old and one new string.
std::string StandaloneE2EEMeetingCrypto::MeetingInfo1() {
  std::lock_guard<std::mutex> lock(mutex_);
  return meeting_info_1_;
}

std::string StandaloneE2EEMeetingCrypto::MeetingInfo2() {
  std::lock_guard<std::mutex> lock(mutex_);
  return meeting_info_2_;
}

// init() asks the owner for its descriptor right here, so the owner must already be able to give
// it, even while it is still being constructed.
E2EEMeetingCrypto::E2EEMeetingCrypto(Meeting* owner, std::unique_ptr<EncryptKeyScheduler> eks)
    : StandaloneE2EEMeetingCrypto(std::move(eks)), owner_(owner) {
  init();
}

E2EEMeetingCrypto::E2EEMeetingCrypto(std::weak_ptr<Meeting> meeting,
                                     std::unique_ptr<EncryptKeyScheduler> eks)
    : StandaloneE2EEMeetingCrypto(std::move(eks)), owner_(nullptr), meeting_(std::move(meeting)) {
  init();
}

E2EEMeetingCrypto::~E2EEMeetingCrypto() = default;

void E2EEMeetingCrypto::init() {
  MeetingDesc desc;
  if (owner_ != nullptr) {
    desc = owner_->GetMeetingDesc();
  } else if (const std::shared_ptr<Meeting> meeting = meeting_.lock()) {
    desc = meeting->GetMeetingDesc();
  } else {
    // With the meeting gone the strings stay as they are, which is empty when this happens during
    // construction.
    return;
  }
  // The class name is needed: a plain call would reach the override in this class, which calls
  // init() again without end.
  StandaloneE2EEMeetingCrypto::SetMeetingInfo(
      reinterpret_cast<const unsigned char*>(desc.meeting_number.data()),
      desc.meeting_number.size(), reinterpret_cast<const unsigned char*>(desc.mid.data()),
      desc.mid.size());
}

bool E2EEMeetingCrypto::Schedule(const unsigned char* /*key*/, size_t /*key_len*/,
                                 uint32_t generation, uint64_t delay_ms) {
  try {
    // Keeps a weakly held meeting alive until the method returns, so it cannot vanish while its
    // key is fetched. It stays null when there is an owner.
    std::shared_ptr<Meeting> pinned;
    Meeting* meeting = owner_;
    if (meeting == nullptr) {
      pinned = meeting_.lock();
      meeting = pinned.get();
    }
    if (meeting == nullptr) return false;
    const auto ctx = Context::NewAnyThreadContext(Context::SourceApplication::kDefault);
    const tarnik::SecretBuffer key(meeting->getMeetingKey(ctx, generation));
    // The base class makes its own copy of the key, so this one may go at the end of the block.
    return StandaloneE2EEMeetingCrypto::Schedule(key.data(), key.size(), generation, delay_ms);
  } catch (...) {
    return false;
  }
}

void E2EEMeetingCrypto::SetMeetingInfo(const unsigned char* /*info_1*/, size_t /*info_1_len*/,
                                       const unsigned char* /*info_2*/, size_t /*info_2_len*/) {
  try {
    init();
  } catch (...) {
    // The meeting's descriptor could not be copied; the strings stay.
  }
}

bool E2EEMeetingCrypto::Encrypt(unsigned char* out, size_t* out_len, const unsigned char* in,
                                size_t in_len, const unsigned char* sender, size_t sender_len,
                                uint32_t key_domain, size_t length_field_size) {
  // The meeting may still go right after this check. The frame then finishes normally, since the
  // base class works on its own keys and strings and does not touch the meeting.
  if (gone()) return false;
  return StandaloneE2EEMeetingCrypto::Encrypt(out, out_len, in, in_len, sender, sender_len,
                                              key_domain, length_field_size);
}

bool E2EEMeetingCrypto::Decrypt(unsigned char* out, size_t* out_len, const unsigned char* in,
                                size_t in_len, const unsigned char* sender, size_t sender_len,
                                uint32_t key_domain, size_t length_field_size) {
  if (gone()) return false;
  return StandaloneE2EEMeetingCrypto::Decrypt(out, out_len, in, in_len, sender, sender_len,
                                              key_domain, length_field_size);
}

uint32_t E2EEMeetingCrypto::GetEncryptGeneration() {
  return gone() ? 0 : StandaloneE2EEMeetingCrypto::GetEncryptGeneration();
}

uint32_t E2EEMeetingCrypto::GetLatestGeneration() {
  return gone() ? 0 : StandaloneE2EEMeetingCrypto::GetLatestGeneration();
}

void destroyMeetingCrypto(IE2EEMeetingCrypto** crypto) {
  if (crypto == nullptr || *crypto == nullptr) return;
  // The destructor does not wait for running frames, so the host must have stopped its calls
  // first. Nulling the pointer afterwards makes a second call through the same variable harmless,
  // but not one through another copy of the pointer.
  delete *crypto;
  *crypto = nullptr;
}

}  // namespace aesgcm
}  // namespace halcyx
