/*
 * Implements the module's exported free functions as thin adapters over the engine, hashing,
 * key-derivation and media-package code. Inputs go straight to the inner layer, and results are
 * repackaged into standard vectors and plain records that a caller can hold without the library's
 * own types. Operations that this build lacks keep their entry points but answer with null, an
 * empty string or one shared error. Failure handling differs by group: the two size estimates turn
 * exceptions into false, while hashing and key derivation let them pass to the caller.
 */
#include "host_module/exports.h"

#include "engine/halcyx.h"
#include "foundation/errors.h"
#include "foundation/records.h"
#include "host/host_interfaces.h"
#include "host/service_interfaces.h"
#include "meeting/frame_key_cache.h"
#include "meeting/meeting_crypto.h"
#include "tarnik/cpp/media_package.h"
#include "tarnik/cpp/sha256.h"
#include "tarnik/cpp/span.h"

namespace halcyx {

namespace {

ErrorOrResult<std::string, ErrorDesc> disabled() {
  ErrorDesc error;
  error.code = 1;
  error.message = "disabled in this branch";
  return error;
}

std::vector<uint8_t> bytesOf(const tarnik::Hash32& hash) {
  return std::vector<uint8_t>(hash.begin(), hash.end());
}

}  // namespace

IHalcyx* CreateHalcyx() { return new Halcyx(); }

void DestroyHalcyx(IHalcyx* engine) {
  if (engine == nullptr) return;
  engine->Uninit();
  delete engine;
}

IService* CreateHxService() { return nullptr; }
void DestroyHxService(IService* /*service*/) {}
quillo::IQuillo* CreateQuillo() { return nullptr; }
void DestroyQuillo(quillo::IQuillo* /*quillo*/) {}
void DestroyVoicemail(voicemail::IVoicemail* /*voicemail*/) {}

std::string EncodeToHex(const std::string& /*bytes*/) { return std::string(); }
std::string EncodeToBase64URL(const std::string& /*bytes*/) { return std::string(); }
ErrorOrResult<std::string, ErrorDesc> DecodeFromHex(const std::string& /*text*/) {
  return disabled();
}
ErrorOrResult<std::string, ErrorDesc> DecodeFromBase64URL(const std::string& /*text*/) {
  return disabled();
}

// Clearing bit 2 (value 4) folds the two accepted codes into one comparison: 30006 & ~4 is 30002,
// and 30002 has that bit clear already. A code such as 30003 keeps its low bit and fails.
bool IDPShouldReauthenticateOnError(int code) { return (code & ~4) == 30002; }

std::vector<uint8_t> sha256(const std::vector<uint8_t>& data) {
  return bytesOf(tarnik::sha256::sha256(data));
}

std::vector<uint8_t> hmac_sha256(const std::vector<uint8_t>& key,
                                 const std::vector<uint8_t>& data) {
  return bytesOf(tarnik::sha256::hmac_sha256(key, data));
}

DerivedEncryptionKey DeriveEncryptionKey(const std::vector<uint8_t>& meeting_key,
                                         const std::string& meeting_number, const std::string& mid,
                                         const MeetingUserID& sender, const unsigned int& value) {
  const tarnik::encryption::symmetric::SecretKey key =
      CachedDeriveEncryptionKey::Get().Do(meeting_key, meeting_number, mid, sender, value);
  DerivedEncryptionKey out;
  // The key bytes are copied out, so the returned record stays usable after the local `key` is
  // gone.
  out.key.assign(key.data(), key.data() + key.size());
  out.value = value;
  return out;
}

namespace aesgcm {

namespace media = tarnik::encryption::symmetric::aesgcm;

bool CiphertextSizeEstimate(unsigned long& out, unsigned long plaintext_len,
                            unsigned long header_len) {
  try {
    // The inner function takes the header length first, the reverse of this function's order; both
    // are plain integers, so the compiler would not notice a swap. `out` is assigned only once the
    // call has returned, which leaves it untouched when the call throws. A 1-byte header and 100
    // bytes of plaintext give 151.
    out = media::ciphertext_size_estimate_e2ee(header_len, plaintext_len);
    return true;
  } catch (...) {
    return false;
  }
}

bool PlaintextSizeEstimate(unsigned long& out, const unsigned char* packet,
                           unsigned long packet_len, unsigned long header_len) {
  try {
    out = media::plaintext_size_estimate(header_len, packet, packet_len);
    // Catching everything here keeps exceptions raised for malformed packages from crossing the
    // module boundary.
    return true;
  } catch (...) {
    return false;
  }
}

IE2EEMeetingCrypto* CreateE2EEMeetingCrypto() { return new StandaloneE2EEMeetingCrypto(); }

void DestroyE2EEMeetingCrypto(IE2EEMeetingCrypto** crypto) { destroyMeetingCrypto(crypto); }

}  // namespace aesgcm

}  // namespace halcyx
