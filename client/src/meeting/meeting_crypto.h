// The media crypto handed to the host: the interface through which the host
// schedules meeting keys and seals and opens media frames, and its stand-alone
// implementation, which holds the keys it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/clock.h"
#include "meeting/key_generations.h"

namespace halcyx {

class Meeting;

namespace aesgcm {

// IE2EEMeetingCrypto seals and opens the media frames of one meeting. Any
// thread may call any operation; none throws: every failure is a false
// result.
//
// A frame package is H bytes of ciphertext length (H = `length_field_size`,
// 1, 2 or 4), the IV length and 12-byte IV, the additional-data length and the
// 4-byte key generation, the ciphertext and the 16-byte tag. `key_domain`
// and the sender's meeting user id select the frame key and the IV counter.
class IE2EEMeetingCrypto {
 public:
  virtual ~IE2EEMeetingCrypto() = default;

  // Schedule stores `key` as the meeting key of `generation` and makes that
  // generation the one frames are sealed with after `delay_ms`. False when
  // the generation is older than the one in use or pending.
  virtual bool Schedule(const unsigned char* key, size_t key_len, uint32_t generation,
                        uint64_t delay_ms) = 0;
  // SetMeetingInfo sets the two meeting-information strings that enter every
  // frame key; the host sets them before frames flow.
  virtual void SetMeetingInfo(const unsigned char* info_1, size_t info_1_len,
                              const unsigned char* info_2, size_t info_2_len) = 0;
  // Encrypt seals the frame `in` of `sender` into `out`, which holds at least
  // CiphertextSizeEstimate bytes, and writes the package's length to
  // `*out_len`. False, with `*out_len` untouched, when there is no key, the
  // IV counter is used up or the frame does not fit the length field.
  virtual bool Encrypt(unsigned char* out, size_t* out_len, const unsigned char* in, size_t in_len,
                       const unsigned char* sender, size_t sender_len, uint32_t key_domain,
                       size_t length_field_size) = 0;
  // Decrypt opens the package `in` of `sender` into `out`, which holds at
  // least PlaintextSizeEstimate bytes. False, with `*out_len` untouched, for
  // a malformed package, a generation without a key or no longer accepted,
  // or a tag that does not verify.
  virtual bool Decrypt(unsigned char* out, size_t* out_len, const unsigned char* in, size_t in_len,
                       const unsigned char* sender, size_t sender_len, uint32_t key_domain,
                       size_t length_field_size) = 0;
  // GetEncryptGeneration is the generation frames are sealed with now, 0
  // before any.
  virtual uint32_t GetEncryptGeneration() = 0;
  // GetLatestGeneration is the highest generation ever stored, 0 before any.
  virtual uint32_t GetLatestGeneration() = 0;
};

// StandaloneE2EEMeetingCrypto is the media crypto the host makes for itself
// (CreateE2EEMeetingCrypto) and feeds with keys, meeting information and
// frames; no meeting of the library stands behind it.
//
// Its key schedule and frame path are not in this build yet: Schedule,
// Encrypt and Decrypt answer false, as a new object does before its first
// key, and both generations stay 0.
class StandaloneE2EEMeetingCrypto : public IE2EEMeetingCrypto {
 public:
  // The object's encryption schedule runs on a system clock of its own.
  StandaloneE2EEMeetingCrypto();
  ~StandaloneE2EEMeetingCrypto() override;
  StandaloneE2EEMeetingCrypto(const StandaloneE2EEMeetingCrypto&) = delete;
  StandaloneE2EEMeetingCrypto& operator=(const StandaloneE2EEMeetingCrypto&) = delete;

  bool Schedule(const unsigned char* key, size_t key_len, uint32_t generation,
                uint64_t delay_ms) override;
  // SetMeetingInfo replaces both strings; a null pointer gives "".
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

  // MeetingInfo1 and MeetingInfo2 are the strings SetMeetingInfo stored.
  const std::string& MeetingInfo1() const { return meeting_info_1_; }
  const std::string& MeetingInfo2() const { return meeting_info_2_; }
  // GetEKS is the object's encryption schedule (owned by the object).
  EncryptKeyScheduler* GetEKS() const { return eks_.get(); }

 protected:
  // With the encryption schedule `eks` instead of one of its own.
  explicit StandaloneE2EEMeetingCrypto(std::unique_ptr<EncryptKeyScheduler> eks);

 private:
  SystemClock clock_;
  std::unique_ptr<EncryptKeyScheduler> eks_;
  std::mutex mutex_;
  // The meeting information is written before frames flow and read by the
  // frame path without the mutex.
  std::string meeting_info_1_;
  std::string meeting_info_2_;
  uint32_t latest_generation_ = 0;  // guarded by mutex_; highest generation stored
};

// E2EEMeetingCrypto is the media crypto bound to one meeting of the
// library: it takes each generation's key from the meeting, whatever key
// bytes Schedule is given, and its meeting information from the meeting's
// descriptor (meeting number first, meeting id second). It must be destroyed
// before its meeting.
class E2EEMeetingCrypto : public StandaloneE2EEMeetingCrypto {
 public:
  // `meeting` is not owned; `eks` is the object's encryption schedule.
  E2EEMeetingCrypto(Meeting* meeting, std::unique_ptr<EncryptKeyScheduler> eks);
  ~E2EEMeetingCrypto() override;

  // Schedule fetches the generation's key from the meeting; false when the
  // meeting holds none or the schedule refuses it.
  bool Schedule(const unsigned char* key, size_t key_len, uint32_t generation,
                uint64_t delay_ms) override;
  // SetMeetingInfo ignores its arguments and takes the meeting's again.
  void SetMeetingInfo(const unsigned char* info_1, size_t info_1_len, const unsigned char* info_2,
                      size_t info_2_len) override;

 private:
  void init();

  Meeting* meeting_;
};

// destroyMeetingCrypto destroys `*crypto` through its virtual destructor and
// nulls the pointer; a null argument or null pointer does nothing.
void destroyMeetingCrypto(IE2EEMeetingCrypto** crypto);

}  // namespace aesgcm
}  // namespace halcyx
