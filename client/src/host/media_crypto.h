// The media-crypto interface that the module hands to the host: the host
// schedules meeting keys in such an object and seals and opens its media
// frames with it. The module installs this header for hosts, so it includes
// nothing of the library; its declaration order is the order of the
// object's virtual slots and must not change.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halcyx {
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

}  // namespace aesgcm
}  // namespace halcyx
