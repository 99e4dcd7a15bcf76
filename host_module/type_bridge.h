// The conversions between the host's records and texts and the library's.
// Texts the library names (meeting texts, participant texts, messages) are
// converted between the host's code page and UTF-8 and end at their first
// zero byte; keys, values, payloads and key bytes are copied byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/records.h"
#include "host/host_interfaces.h"
#include "host_module/dru/dru_string.h"
#include "host_module/host_records.h"

namespace VxObCryptoNS {

// Texts, converted.
std::string toLibraryText(const CString& text);
CString toHostText(const std::string& text);

// Bytes, unchanged.
inline CString toHostBytes(const std::string& bytes) { return CString(bytes.data(), bytes.size()); }
inline CString toHostBytes(const std::vector<uint8_t>& bytes) {
  return CString(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
inline std::string fromHostBytes(const CString& bytes) { return bytes.str(); }
inline std::vector<uint8_t> fromHostByteVector(const CString& bytes) {
  return std::vector<uint8_t>(bytes.str().begin(), bytes.str().end());
}

// getHostAppDataPath is the host's application-data folder (special folder
// 5), converted; empty when the host framework has none.
std::string getHostAppDataPath();

// hostConfigStr answers an engine's GetConfigStr: the host's application-data
// folder for the default kind, empty for every other kind.
std::string hostConfigStr(const halcyx::VexoAppConfigStrTyp& kind);

// fromHostBuffer copies the host's `length` bytes at `bytes` into `*out`;
// false, with `*out` untouched, when `bytes` is null but `length` is not 0.
bool fromHostBuffer(const uint8_t* bytes, uint32_t length, std::string* out);

// hostLength is the size of `bytes` as the host counts it, in 32 bits; false
// when it does not fit.
bool hostLength(const std::string& bytes, uint32_t* length);

// Records. Meeting types outside 1 and 2 become 0, proxy types outside 1 to
// 4 become 0, verification statuses outside 0 to 3 become 1.
HostMeetingKey toHostMeetingKey(const halcyx::MeetingDesc& desc);
halcyx::MeetingDesc fromHostMeetingKey(const HostMeetingKey& key);
HostParticipant toHostParticipant(const halcyx::MeetingParticipant& participant);
halcyx::MeetingParticipant fromHostParticipant(const HostParticipant& participant);
HostParticipantInfo toHostParticipantInfo(const halcyx::ParticipantInfoUser& user);
HostParticipantList toHostParticipantList(const halcyx::ParticipantInfo& info);
HostBoardItem toHostBoardItem(const halcyx::BulletinBoardItem& item);
halcyx::BulletinBoardItem fromHostBoardItem(const HostBoardItem& item);
halcyx::VxObProxyServer fromHostProxyServer(const HostProxyServer& server);
HostProxyServer toHostProxyServer(const halcyx::VxObProxyServer& server);
uint32_t clampProxyType(int64_t type);
uint32_t clampMeetingType(int64_t type);

// cutAtZero is a host text's bytes up to its first zero byte, unconverted.
std::string cutAtZero(const CString& text);

// currentErrorDesc is the exception being handled as the failure of
// `operation`; call it only inside a catch block.
halcyx::ErrorDesc currentErrorDesc(const char* operation);

// hostCodeOf maps a library error code to the host's; an unlisted code
// gives 100. hostErrorCode builds the host's error record of `error`.
uint32_t hostCodeOf(int32_t library_code);
HostError hostErrorCode(const halcyx::ErrorDesc& error);

// --- result records -------------------------------------------------------------

// unavailableError is the host's error of a meeting that is not available
// or of a library call that failed without telling the host why: host code
// 1 and nothing else.
inline HostError unavailableError() {
  HostError error;
  error.host_code = 1;
  return error;
}

// unavailable is the answer of a result operation whose meeting is not
// available, or whose library call failed: unavailableError.
template <typename V>
HostResult<V> unavailable() {
  HostResult<V> result;
  result.error = unavailableError();
  return result;
}

// failed carries a library error to the host.
template <typename V>
HostResult<V> failed(const halcyx::ErrorDesc& error) {
  HostResult<V> result;
  result.error = hostErrorCode(error);
  return result;
}

template <typename V>
HostResult<V> succeeded(V value) {
  HostResult<V> result;
  result.value = std::move(value);
  result.flag = 1;
  return result;
}

// --- guarded calls and host arguments -------------------------------------------

// badArgument is the error of a host argument `operation` cannot use, code 2:
// "<operation>: <what>".
halcyx::ErrorDesc badArgument(const char* operation, const char* what);

// guarded runs `body`; when it throws, `fail` receives the failure as the
// error of `operation`. Nothing escapes, not even from `fail`.
template <typename Body, typename Fail>
void guarded(const char* operation, Body&& body, Fail&& fail) {
  try {
    body();
  } catch (...) {
    try {
      fail(currentErrorDesc(operation));
    } catch (...) {
      // The host hears nothing more of this request.
    }
  }
}

// dropped is the `fail` of the requests without a result: the host has no
// error report for them.
void dropped(const halcyx::ErrorDesc& error);

}  // namespace VxObCryptoNS
