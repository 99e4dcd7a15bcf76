// The module object: the one object InitModule gives the host. To the
// host's message bus it is a client (Dru::IDruMessageQueueClient); by name
// it hands out its meeting part (VxObCrypto, the IVxObCrypto side) and its
// service part (VxObService, the IVxObService side). It has no member of
// its own, starts no thread and takes no lock.
#pragma once

#include <cstdint>

#include "host_module/conf_crypto.h"
#include "host_module/dru/dru_bus.h"
#include "host_module/service_adapter.h"

namespace VxObCryptoNS {

class VOBCryptoClient : public Dru::IDruMessageQueueClient, public VxObCrypto, public VxObService {
 public:
  VOBCryptoClient();
  // Destroys the service part first (the mail adapter, then the service
  // engine), then the meeting part (its adapter, sessions and the
  // library's main object). Deleting through any of the three interfaces
  // ends the whole object.
  ~VOBCryptoClient() override;
  VOBCryptoClient(const VOBCryptoClient&) = delete;
  VOBCryptoClient& operator=(const VOBCryptoClient&) = delete;

  void Reserved1() override;
  // HandleMessage reads one of the host's six notifications (client
  // registered and unregistered, after start-up, before shutdown, the
  // application active and inactive) and acts on none of them; it registers
  // each kind's schema with the archive service on the first delivery of
  // that kind. Returns 4 for a null name, 0 for any other name than the six,
  // 0 when the notification's field could be read and 7 when it could not.
  // Never throws.
  uint32_t HandleMessage(const char* name, void* context, Dru::IDruMessage* message) override;
  // GetModuleName is the build's module identifier, the same pointer on
  // every call.
  const char* GetModuleName() override;
  // QueryInterface is the IVxObCrypto part for kMeetingInterfaceName, the
  // IVxObService part for kServiceInterfaceName (host_module/module_entry.h),
  // null for any other name or null. It makes nothing.
  void* QueryInterface(const char* name) override;
};

}  // namespace VxObCryptoNS
