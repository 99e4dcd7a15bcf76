// The free functions the module exports beside its entry functions: the
// media-crypto objects and their size estimates, key derivation and hashing
// helpers, the identity-provider error test, the engine factories of this
// build and the encoding helpers, which are disabled.
//
// This header is also what a host program includes: it declares the
// functions as the module defines them (so their C++ names are the ones the
// module exports) and the media-crypto interface in full, and includes
// nothing else of the library. The library's own types that some of them
// take or give (the engine, service, mail and voicemail interfaces, the
// error-or-result record, the meeting user id) are only named here: a host
// gets an engine pointer it can hand back to DestroyHalcyx, but cannot call
// the decoders or DeriveEncryptionKey, whose records only the library's own
// headers define.
//
// A host that opens the module with dlopen resolves a function by its name
// in halcyx::exported below and calls it through decltype(&function).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/media_crypto.h"

#ifndef HALCYX_EXPORT
// HALCYX_EXPORT marks what the loadable module exports; everything else in
// it is hidden.
#define HALCYX_EXPORT __attribute__((visibility("default")))
#endif

namespace halcyx {

class IHalcyx;
class IService;
struct ErrorDesc;
template <typename T, typename E>
class ErrorOrResult;
struct MeetingUserID;
namespace quillo {
class IQuillo;
}  // namespace quillo
namespace voicemail {
class IVoicemail;
}  // namespace voicemail

// CreateHalcyx makes a new engine; the host ends it with DestroyHalcyx,
// which shuts it down (Uninit) and then destroys it. `engine` must come
// from CreateHalcyx; null does nothing.
HALCYX_EXPORT IHalcyx* CreateHalcyx();
HALCYX_EXPORT void DestroyHalcyx(IHalcyx* engine);

// There is no service, mail or voicemail engine in this build: the
// factories return null and the destroyers do nothing.
HALCYX_EXPORT IService* CreateHxService();
HALCYX_EXPORT void DestroyHxService(IService* service);
HALCYX_EXPORT quillo::IQuillo* CreateQuillo();
HALCYX_EXPORT void DestroyQuillo(quillo::IQuillo* quillo);
HALCYX_EXPORT void DestroyVoicemail(voicemail::IVoicemail* voicemail);

// The encoders are disabled: they return "". The decoders always return the
// error code 1 "disabled in this branch", without exception information.
HALCYX_EXPORT std::string EncodeToHex(const std::string& bytes);
HALCYX_EXPORT std::string EncodeToBase64URL(const std::string& bytes);
HALCYX_EXPORT ErrorOrResult<std::string, ErrorDesc> DecodeFromHex(const std::string& text);
HALCYX_EXPORT ErrorOrResult<std::string, ErrorDesc> DecodeFromBase64URL(const std::string& text);

// IDPShouldReauthenticateOnError tells whether an identity-provider error
// code asks the user to sign in again: true for 30002 and 30006 only.
HALCYX_EXPORT bool IDPShouldReauthenticateOnError(int code);

// sha256 returns the 32-byte SHA-256 digest of `data`.
HALCYX_EXPORT std::vector<uint8_t> sha256(const std::vector<uint8_t>& data);
// hmac_sha256 returns the 32-byte HMAC-SHA256 of `data` under `key`. Throws
// the crypto layer's CryptoException when libcrypto fails.
HALCYX_EXPORT std::vector<uint8_t> hmac_sha256(const std::vector<uint8_t>& key,
                                               const std::vector<uint8_t>& data);

// DerivedEncryptionKey is a media frame key with the value it was derived
// for.
struct DerivedEncryptionKey {
  std::vector<uint8_t> key;  // 32 bytes
  uint32_t value = 0;
};

// DeriveEncryptionKey returns the frame key that a media crypto uses for
// `sender` and the key domain `value` under `meeting_key`, with
// `meeting_number` and `mid` as its two meeting-information strings, from
// the process-wide frame-key cache. A meeting key other than 32 bytes throws
// CryptoException 31.
HALCYX_EXPORT DerivedEncryptionKey DeriveEncryptionKey(const std::vector<uint8_t>& meeting_key,
                                                       const std::string& meeting_number,
                                                       const std::string& mid,
                                                       const MeetingUserID& sender,
                                                       const unsigned int& value);

namespace aesgcm {

// CiphertextSizeEstimate writes to `out` the buffer size that Encrypt needs
// for a frame of `plaintext_len` bytes: header_len + plaintext_len + 50. False,
// with `out` unchanged, for a header length other than 1, 2 or 4. Never
// throws.
HALCYX_EXPORT bool CiphertextSizeEstimate(unsigned long& out, unsigned long plaintext_len,
                                          unsigned long header_len);

// PlaintextSizeEstimate writes to `out` the plaintext length of the package
// (`packet`, `packet_len`) as its own length bytes give it. False, with `out`
// unchanged, for a header length other than 1, 2 or 4 or a package too short
// for its header, IV, additional data and tag. Never throws.
HALCYX_EXPORT bool PlaintextSizeEstimate(unsigned long& out, const unsigned char* packet,
                                         unsigned long packet_len, unsigned long header_len);

// CreateE2EEMeetingCrypto returns a new stand-alone media crypto, owned by
// the caller, who releases it with DestroyE2EEMeetingCrypto.
HALCYX_EXPORT IE2EEMeetingCrypto* CreateE2EEMeetingCrypto();

// DestroyE2EEMeetingCrypto destroys `*crypto` and sets it to null; a null
// `crypto` or `*crypto` does nothing.
HALCYX_EXPORT void DestroyE2EEMeetingCrypto(IE2EEMeetingCrypto** crypto);

}  // namespace aesgcm

// exported holds the names under which the module exports the functions
// above (their C++ names as g++ gives them on x86-64 Linux), for dlsym. A
// name here that the module does not export fails the module's symbol test.
namespace exported {
inline constexpr char kCreateHalcyx[] = "_ZN6halcyx12CreateHalcyxEv";
inline constexpr char kDestroyHalcyx[] = "_ZN6halcyx13DestroyHalcyxEPNS_7IHalcyxE";
inline constexpr char kCreateHxService[] = "_ZN6halcyx15CreateHxServiceEv";
inline constexpr char kDestroyHxService[] = "_ZN6halcyx16DestroyHxServiceEPNS_8IServiceE";
inline constexpr char kCreateQuillo[] = "_ZN6halcyx12CreateQuilloEv";
inline constexpr char kDestroyQuillo[] = "_ZN6halcyx13DestroyQuilloEPNS_6quillo7IQuilloE";
inline constexpr char kDestroyVoicemail[] =
    "_ZN6halcyx16DestroyVoicemailEPNS_9voicemail10IVoicemailE";
inline constexpr char kEncodeToHex[] =
    "_ZN6halcyx11EncodeToHexERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
inline constexpr char kEncodeToBase64URL[] =
    "_ZN6halcyx17EncodeToBase64URLERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
inline constexpr char kDecodeFromHex[] =
    "_ZN6halcyx13DecodeFromHexERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
inline constexpr char kDecodeFromBase64URL[] =
    "_ZN6halcyx19DecodeFromBase64URLERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
inline constexpr char kIDPShouldReauthenticateOnError[] =
    "_ZN6halcyx30IDPShouldReauthenticateOnErrorEi";
inline constexpr char kSha256[] = "_ZN6halcyx6sha256ERKSt6vectorIhSaIhEE";
inline constexpr char kHmacSha256[] = "_ZN6halcyx11hmac_sha256ERKSt6vectorIhSaIhEES4_";
inline constexpr char kDeriveEncryptionKey[] =
    "_ZN6halcyx19DeriveEncryptionKeyERKSt6vectorIhSaIhEERKNSt7__cxx1112"
    "basic_stringIcSt11char_traitsIcESaIcEEESC_RKNS_13MeetingUserIDERKj";
inline constexpr char kCiphertextSizeEstimate[] = "_ZN6halcyx6aesgcm22CiphertextSizeEstimateERmmm";
inline constexpr char kPlaintextSizeEstimate[] = "_ZN6halcyx6aesgcm21PlaintextSizeEstimateERmPKhmm";
inline constexpr char kCreateE2EEMeetingCrypto[] = "_ZN6halcyx6aesgcm23CreateE2EEMeetingCryptoEv";
inline constexpr char kDestroyE2EEMeetingCrypto[] =
    "_ZN6halcyx6aesgcm24DestroyE2EEMeetingCryptoEPPNS0_18IE2EEMeetingCryptoE";
}  // namespace exported

}  // namespace halcyx
