// host_check: a host program built outside the source tree, against the
// installed headers only, that loads the installed module as a host does
// and checks what a host reaches of it: the two C entry functions, the
// module name, the lookup of the two interfaces by name, a bus notification
// written in the installed message form, every exported function by its
// installed name, a media frame sealed by one media-crypto object and
// opened by another, TermModule's answers and the unload of the module.
//
//   host_check <path of libhalcyx.so> [module identifier [bus prefix]]
//
// The bus prefix defaults to "vexous.bus", the build's default. Prints one
// line, "host-check: ok ..." or "host-check: FAILED: ...", and exits 0 or 1.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/media_crypto.h"
#include "host_module/conf_api.h"
#include "host_module/dru/dru_bus.h"
#include "host_module/dru/dru_string.h"
#include "host_module/exports.h"
#include "host_module/host_objects.h"
#include "host_module/host_records.h"
#include "host_module/module_entry.h"
#include "host_module/service_api.h"

namespace {

namespace exported = halcyx::exported;
using halcyx::aesgcm::IE2EEMeetingCrypto;

int Fail(const std::string& what) {
  std::printf("host-check: FAILED: %s\n", what.c_str());
  return 1;
}

// Resolve is the module's function `name` as its installed declaration
// types it, or null. Only the declaration's type is used: this program does
// not link the module.
template <typename Function>
Function* Resolve(void* module, const char* name) {
  return reinterpret_cast<Function*>(dlsym(module, name));
}

void PutNumber(std::string* out, uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(n >> shift));
}

void PutText(std::string* out, const Dru::CString& text) {
  PutNumber(out, static_cast<uint32_t>(text.size()));
  out->append(text.data(), text.size());
}

// BusMessage is a bus message in the form host_module/dru/dru_bus.h gives:
// named `name`, with id `id` and one field, when `field` is not null.
Dru::CDruMessage BusMessage(const Dru::CString& name, uint32_t id, const char* field,
                            const char* value) {
  std::string bytes = "DRU1";
  PutNumber(&bytes, id);
  PutText(&bytes, name);
  PutNumber(&bytes, field == nullptr ? 0 : 1);
  if (field != nullptr) {
    PutText(&bytes, Dru::CString(field));
    PutText(&bytes, Dru::CString(value));
  }
  return Dru::CDruMessage(bytes);
}

// CheckNotifications delivers the after-init notification with and without
// its field; empty when the module read both as the installed headers say.
std::string CheckNotifications(Dru::IDruMessageQueueClient* client, const std::string& prefix) {
  const Dru::CString name((prefix + ".notifyAfterInit").c_str());
  Dru::CDruMessage with_field = BusMessage(name, 20005, "AppName", "host-check");
  Dru::CDruMessage without_field = BusMessage(name, 20005, nullptr, nullptr);
  if (client->HandleMessage(name.c_str(), nullptr, &with_field) != 0) {
    return "HandleMessage of a notification with its field is not 0";
  }
  if (client->HandleMessage(name.c_str(), nullptr, &without_field) != 7) {
    return "HandleMessage of a notification without its field is not 7";
  }
  return "";
}

// CheckExportedNames resolves every function the installed exports.h names;
// empty when all resolve.
std::string CheckExportedNames(void* module) {
  const char* const kNames[] = {
      exported::kCreateHalcyx,
      exported::kDestroyHalcyx,
      exported::kCreateHxService,
      exported::kDestroyHxService,
      exported::kCreateQuillo,
      exported::kDestroyQuillo,
      exported::kDestroyVoicemail,
      exported::kEncodeToHex,
      exported::kEncodeToBase64URL,
      exported::kDecodeFromHex,
      exported::kDecodeFromBase64URL,
      exported::kIDPShouldReauthenticateOnError,
      exported::kSha256,
      exported::kHmacSha256,
      exported::kDeriveEncryptionKey,
      exported::kCiphertextSizeEstimate,
      exported::kPlaintextSizeEstimate,
      exported::kCreateE2EEMeetingCrypto,
      exported::kDestroyE2EEMeetingCrypto,
  };
  for (const char* name : kNames) {
    if (dlsym(module, name) == nullptr) return std::string("not exported: ") + name;
  }
  return "";
}

// CheckMediaCrypto seals a frame with one media-crypto object of the module
// and opens it with another that holds the same key; empty when the frame
// comes back whole and a changed byte is refused.
std::string CheckMediaCrypto(void* module) {
  auto* create = Resolve<decltype(halcyx::aesgcm::CreateE2EEMeetingCrypto)>(
      module, exported::kCreateE2EEMeetingCrypto);
  auto* destroy = Resolve<decltype(halcyx::aesgcm::DestroyE2EEMeetingCrypto)>(
      module, exported::kDestroyE2EEMeetingCrypto);
  auto* ciphertext_size = Resolve<decltype(halcyx::aesgcm::CiphertextSizeEstimate)>(
      module, exported::kCiphertextSizeEstimate);
  auto* plaintext_size = Resolve<decltype(halcyx::aesgcm::PlaintextSizeEstimate)>(
      module, exported::kPlaintextSizeEstimate);
  if (create == nullptr || destroy == nullptr || ciphertext_size == nullptr ||
      plaintext_size == nullptr) {
    return "the media-crypto functions are not exported";
  }

  IE2EEMeetingCrypto* sealer = create();
  IE2EEMeetingCrypto* opener = create();
  std::string failure;
  // A made-up meeting key: this program holds no meeting.
  const std::vector<unsigned char> key(32, 0x5a);
  const std::string info_1 = "123456789", info_2 = "host-check-meeting";
  const std::string sender = "sender-1";
  const std::string frame = "a media frame of the host";
  const uint32_t kGeneration = 1, kKeyDomain = 0;
  const size_t kLengthField = 2;
  const auto* info_1_bytes = reinterpret_cast<const unsigned char*>(info_1.data());
  const auto* info_2_bytes = reinterpret_cast<const unsigned char*>(info_2.data());
  const auto* sender_bytes = reinterpret_cast<const unsigned char*>(sender.data());
  for (IE2EEMeetingCrypto* crypto : {sealer, opener}) {
    if (crypto == nullptr) {
      failure = "CreateE2EEMeetingCrypto returned null";
      break;
    }
    crypto->SetMeetingInfo(info_1_bytes, info_1.size(), info_2_bytes, info_2.size());
    if (!crypto->Schedule(key.data(), key.size(), kGeneration, 0)) {
      failure = "Schedule refused the first generation";
      break;
    }
  }

  unsigned long sealed_size = 0;
  if (failure.empty() && !ciphertext_size(sealed_size, frame.size(), kLengthField)) {
    failure = "CiphertextSizeEstimate refused a 2-byte length field";
  }
  std::vector<unsigned char> sealed(sealed_size);
  size_t sealed_len = 0;
  if (failure.empty() &&
      !sealer->Encrypt(sealed.data(), &sealed_len,
                       reinterpret_cast<const unsigned char*>(frame.data()), frame.size(),
                       sender_bytes, sender.size(), kKeyDomain, kLengthField)) {
    failure = "Encrypt failed";
  }
  unsigned long opened_size = 0;
  if (failure.empty() && (sealed_len <= frame.size() || sealed_len > sealed.size() ||
                          !plaintext_size(opened_size, sealed.data(), sealed_len, kLengthField) ||
                          opened_size != frame.size())) {
    failure = "the sealed frame's sizes do not agree";
  }
  std::vector<unsigned char> opened(opened_size + 1);
  size_t opened_len = 0;
  if (failure.empty() && (!opener->Decrypt(opened.data(), &opened_len, sealed.data(), sealed_len,
                                           sender_bytes, sender.size(), kKeyDomain, kLengthField) ||
                          std::string(opened.begin(), opened.begin() + opened_len) != frame)) {
    failure = "the second object did not open the first one's frame";
  }
  if (failure.empty()) {
    sealed[sealed_len - 1] ^= 0x01;
    if (opener->Decrypt(opened.data(), &opened_len, sealed.data(), sealed_len, sender_bytes,
                        sender.size(), kKeyDomain, kLengthField)) {
      failure = "a frame with a changed tag byte opened";
    }
  }
  if (failure.empty() && (sealer->GetEncryptGeneration() != kGeneration ||
                          opener->GetLatestGeneration() != kGeneration)) {
    failure = "the objects do not report the scheduled generation";
  }

  destroy(&sealer);
  destroy(&opener);
  if (failure.empty() && (sealer != nullptr || opener != nullptr)) {
    failure = "DestroyE2EEMeetingCrypto left the pointer set";
  }
  return failure;
}

int Check(const char* path, const char* expected_name, const std::string& bus_prefix) {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return Fail(std::string("dlopen: ") + dlerror());
  const auto init = reinterpret_cast<HalcyxInitModuleFn>(dlsym(module, "InitModule"));
  const auto term = reinterpret_cast<HalcyxTermModuleFn>(dlsym(module, "TermModule"));
  if (init == nullptr || term == nullptr) return Fail("InitModule or TermModule not exported");
  if (term(nullptr) != 0xFFFFFFFFu) return Fail("TermModule(null) is not 0xFFFFFFFF");

  Dru::IDruMessageQueueClient* client = init();
  if (client == nullptr) return Fail("InitModule returned null");
  std::string failure;
  const char* name = client->GetModuleName();
  if (name == nullptr || name[0] == '\0') {
    failure = "GetModuleName is empty";
  } else if (client->GetModuleName() != name) {
    failure = "GetModuleName changed its pointer";
  } else if (expected_name != nullptr && std::strcmp(name, expected_name) != 0) {
    failure = std::string("GetModuleName is \"") + name + "\", not \"" + expected_name + "\"";
  }
  const std::string module_name = name == nullptr ? "" : name;

  void* meeting = client->QueryInterface(VxObCryptoNS::kMeetingInterfaceName);
  void* service = client->QueryInterface(VxObCryptoNS::kServiceInterfaceName);
  if (failure.empty()) {
    if (meeting == nullptr || service == nullptr || meeting == service) {
      failure = "QueryInterface of the two names";
    } else if (client->QueryInterface(VxObCryptoNS::kMeetingInterfaceName) != meeting ||
               client->QueryInterface(VxObCryptoNS::kServiceInterfaceName) != service) {
      failure = "QueryInterface answered another pointer the second time";
    } else if (client->QueryInterface("vexous.class.IVexoOBCryptoApi") != nullptr ||
               client->QueryInterface(nullptr) != nullptr) {
      failure = "QueryInterface answered a wrong name";
    }
  }
  // The interfaces are usable as the installed headers declare them.
  static_cast<void>(static_cast<VxObCryptoNS::IVxObCrypto*>(meeting));
  static_cast<void>(static_cast<VxObCryptoNS::IVxObService*>(service));

  if (failure.empty()) failure = CheckNotifications(client, bus_prefix);
  if (failure.empty()) failure = CheckExportedNames(module);
  if (failure.empty()) {
    // The library keeps per-thread state (cipher contexts, read-section
    // slots) for a thread that sealed or opened a frame, and that state
    // holds the module file until its thread ends; frames go on a thread of
    // their own so that the unload below can succeed.
    std::thread frames([module, &failure] { failure = CheckMediaCrypto(module); });
    frames.join();
  }

  if (term(client) != 0) return Fail("TermModule(client) is not 0");
  if (dlclose(module) != 0) return Fail(std::string("dlclose: ") + dlerror());
  // RTLD_NOLOAD finds the file only while it is still loaded.
  if (void* still = dlopen(path, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    if (failure.empty()) failure = "the module stayed loaded after dlclose";
  }
  if (!failure.empty()) return Fail(failure);
  std::printf(
      "host-check: ok: %s: module \"%s\", both interfaces, a notification read, every export "
      "resolved, a frame sealed and opened by two media-crypto objects, the module unloaded\n",
      path, module_name.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: host_check <libhalcyx.so> [module identifier [bus prefix]]\n");
    return 2;
  }
  return Check(argv[1], argc >= 3 ? argv[2] : nullptr, argc == 4 ? argv[3] : "vexous.bus");
}
