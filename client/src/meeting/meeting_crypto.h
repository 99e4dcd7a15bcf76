// The media crypto handed to the host (its interface is host/media_crypto.h):
// the stand-alone implementation, which holds the keys it is given, and the
// one bound to a meeting of the library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/clock.h"
#include "host/media_crypto.h"
#include "meeting/frame_key_cache.h"
#include "meeting/key_generations.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {

class Meeting;

namespace aesgcm {

// StandaloneE2EEMeetingCrypto is the media crypto the host makes for itself
// (CreateE2EEMeetingCrypto) and feeds with keys, meeting information and
// frames; no meeting of the library stands behind it.
//
// Per frame it asks its schedule for the generation, finds the sender's
// frame key (with its IV counter) in its own table, and seals or opens the
// frame straight in the caller's buffer: no heap allocation and no key
// derivation once the table holds the frame key. The table is filled from
// the process-wide frame-key cache on the first frame of a generation,
// sender and key domain.
//
// Locks: the schedule's mutex and the object's are leaves, taken one after
// the other and never together; the cache's mutex is taken only on a table
// miss, without the object's.
//
// When it goes, the object wipes its meeting keys and gives its frame keys
// back to the cache, which wipes those nobody else holds.
class StandaloneE2EEMeetingCrypto : public IE2EEMeetingCrypto {
 public:
  // The object's encryption schedule runs on a system clock of its own.
  StandaloneE2EEMeetingCrypto();
  // With the encryption schedule `eks`, which must not be null.
  explicit StandaloneE2EEMeetingCrypto(std::unique_ptr<EncryptKeyScheduler> eks);
  ~StandaloneE2EEMeetingCrypto() override;
  StandaloneE2EEMeetingCrypto(const StandaloneE2EEMeetingCrypto&) = delete;
  StandaloneE2EEMeetingCrypto& operator=(const StandaloneE2EEMeetingCrypto&) = delete;

  // Schedule stores the key first and then tells the schedule, so that the
  // generation never becomes the one in use without its key. A refused
  // generation puts back what the key table held before.
  bool Schedule(const unsigned char* key, size_t key_len, uint32_t generation,
                uint64_t delay_ms) override;
  // SetMeetingInfo replaces both strings (a null pointer gives "") and drops
  // the frame keys made with the old ones; safe while frames flow.
  void SetMeetingInfo(const unsigned char* info_1, size_t info_1_len, const unsigned char* info_2,
                      size_t info_2_len) override;
  bool Encrypt(unsigned char* out, size_t* out_len, const unsigned char* in, size_t in_len,
               const unsigned char* sender, size_t sender_len, uint32_t key_domain,
               size_t length_field_size) override;
  // A refused package leaves `out` with no plaintext: what the cipher wrote
  // is wiped.
  bool Decrypt(unsigned char* out, size_t* out_len, const unsigned char* in, size_t in_len,
               const unsigned char* sender, size_t sender_len, uint32_t key_domain,
               size_t length_field_size) override;
  uint32_t GetEncryptGeneration() override;
  uint32_t GetLatestGeneration() override;

  // HasMeetingKey tells whether a key of `generation` is stored.
  bool HasMeetingKey(uint32_t generation);
  // MeetingInfo1 and MeetingInfo2 are copies of the strings SetMeetingInfo
  // stored.
  std::string MeetingInfo1();
  std::string MeetingInfo2();
  // GetEKS is the object's encryption schedule (owned by the object).
  EncryptKeyScheduler* GetEKS() const { return eks_.get(); }

 private:
  // FrameKeyTable maps a generation, a key domain and the sender's bytes to
  // a frame key. It is an open-addressed table with linear probing whose
  // rows keep the hash of their inputs, so that a frame looks its row up
  // with one hash of the sender and, mostly, one comparison, without
  // allocating. Removal shifts rows back instead of leaving markers, so it
  // never allocates either and a lookup stops at the first empty row.
  class FrameKeyTable {
   public:
    // Hash is the row hash of the inputs.
    static size_t Hash(uint32_t generation, uint32_t key_domain, std::string_view sender);
    // Find is the frame key of the row, null when there is none.
    const std::shared_ptr<FrameKey>* Find(size_t hash, uint32_t generation, uint32_t key_domain,
                                          std::string_view sender) const;
    // Insert adds a row the table does not hold; throws std::bad_alloc and
    // then holds what it held before.
    void Insert(size_t hash, uint32_t generation, uint32_t key_domain, std::string_view sender,
                std::shared_ptr<FrameKey> key);
    // Remove moves the frame keys of `generation` (of every generation when
    // `every_generation`) to `removed`, which has room for them all.
    void Remove(uint32_t generation, bool every_generation,
                std::vector<std::shared_ptr<FrameKey>>* removed) noexcept;
    // TakeAll moves every frame key to `removed`, which has room for them.
    void TakeAll(std::vector<std::shared_ptr<FrameKey>>* removed) noexcept {
      Remove(0, true, removed);
    }
    size_t size() const { return used_; }

   private:
    struct Row {
      size_t hash = 0;
      uint32_t generation = 0;
      uint32_t key_domain = 0;
      std::string sender;
      std::shared_ptr<FrameKey> key;  // null in an empty row
    };
    void eraseAt(size_t i) noexcept;
    void grow();

    std::vector<Row> rows_;  // empty or a power of two long, at most half full
    size_t used_ = 0;
  };
  using FrameKeys = std::vector<std::shared_ptr<FrameKey>>;
  // Retired is a table no longer published, kept until every read section
  // that may still look at it has ended.
  struct Retired {
    uint64_t ticket;
    std::unique_ptr<FrameKeyTable> table;
  };

  // withFrameKey calls `use` with the table's frame key for the row, filled
  // from the cache on a miss, and returns what it returns; false when no key
  // of the generation is stored. A hit takes no lock and writes nothing
  // shared: it reads the published table inside a read section. A failed
  // derivation throws.
  template <typename Use>
  bool withFrameKey(uint32_t generation, std::string_view sender, uint32_t key_domain, Use&& use);
  // fillFrameKey is withFrameKey's miss path: the frame key from the cache,
  // kept in the table unless a drop came between.
  std::shared_ptr<FrameKey> fillFrameKey(size_t hash, uint32_t generation, std::string_view sender,
                                         uint32_t key_domain);
  // dropRowsLocked moves the rows of `generation` (all rows when
  // `every_generation`) to `dropped` and makes fills under way discard
  // their result. Throws std::bad_alloc, with nothing dropped, when
  // `dropped` cannot grow.
  void dropRowsLocked(uint32_t generation, bool every_generation, FrameKeys* dropped);
  // publishLocked makes `next` the table frames read and retires the old
  // one. Throws std::bad_alloc, with nothing changed.
  void publishLocked(std::unique_ptr<FrameKeyTable> next);
  // takeEndedLocked moves the retired tables no read section can still see
  // to `ended`, to be freed outside the mutex.
  void takeEndedLocked(std::vector<Retired>* ended) noexcept;
  // releaseDropped waits until no frame can see the tables retired so far,
  // frees them and gives `dropped` back to the cache. Must not be called
  // inside a read section.
  void releaseDropped(FrameKeys* dropped);

  SystemClock clock_;
  std::unique_ptr<EncryptKeyScheduler> eks_;
  std::mutex mutex_;
  std::unordered_map<uint32_t, tarnik::SecretBuffer> keys_;  // guarded by mutex_
  uint32_t latest_generation_ = 0;  // guarded by mutex_; highest generation stored
  std::string meeting_info_1_;      // guarded by mutex_
  std::string meeting_info_2_;      // guarded by mutex_
  // The table frames read, never null; replaced (copied, changed and
  // published) under mutex_, read without it inside a read section.
  std::atomic<FrameKeyTable*> frame_keys_;
  std::vector<Retired> retired_;  // guarded by mutex_
  // Counts the drops of frame-key rows; a fill that began before a drop
  // does not enter its row. Guarded by mutex_.
  uint64_t drops_ = 0;
};

// E2EEMeetingCrypto is the media crypto bound to one meeting of the
// library: it takes each generation's key from the meeting, whatever key
// bytes Schedule is given, and its meeting information from the meeting's
// descriptor (meeting number first, meeting id second).
//
// The meeting's own member crypto is made with the meeting itself, which
// owns it. One the host holds is made with a weak reference: once its
// meeting is gone every call answers false (the generations 0), and the
// object may still be destroyed safely.
class E2EEMeetingCrypto : public StandaloneE2EEMeetingCrypto {
 public:
  // Owned by `owner`, which outlives it.
  E2EEMeetingCrypto(Meeting* owner, std::unique_ptr<EncryptKeyScheduler> eks);
  // Held apart from `meeting`, which may go first.
  E2EEMeetingCrypto(std::weak_ptr<Meeting> meeting, std::unique_ptr<EncryptKeyScheduler> eks);
  ~E2EEMeetingCrypto() override;

  // Schedule fetches the generation's key from the meeting; false when the
  // meeting is gone or holds no key of it, or the schedule refuses it.
  bool Schedule(const unsigned char* key, size_t key_len, uint32_t generation,
                uint64_t delay_ms) override;
  // SetMeetingInfo ignores its arguments and takes the meeting's again.
  void SetMeetingInfo(const unsigned char* info_1, size_t info_1_len, const unsigned char* info_2,
                      size_t info_2_len) override;
  bool Encrypt(unsigned char* out, size_t* out_len, const unsigned char* in, size_t in_len,
               const unsigned char* sender, size_t sender_len, uint32_t key_domain,
               size_t length_field_size) override;
  bool Decrypt(unsigned char* out, size_t* out_len, const unsigned char* in, size_t in_len,
               const unsigned char* sender, size_t sender_len, uint32_t key_domain,
               size_t length_field_size) override;
  uint32_t GetEncryptGeneration() override;
  uint32_t GetLatestGeneration() override;

 private:
  // gone tells whether a weakly held meeting has gone.
  bool gone() const { return owner_ == nullptr && meeting_.expired(); }
  void init();

  Meeting* const owner_;  // null for a weakly held meeting
  const std::weak_ptr<Meeting> meeting_;
};

// destroyMeetingCrypto destroys `*crypto` through its virtual destructor and
// nulls the pointer; a null argument or null pointer does nothing.
void destroyMeetingCrypto(IE2EEMeetingCrypto** crypto);

}  // namespace aesgcm
}  // namespace halcyx
