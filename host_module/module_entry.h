// The module's two entry functions, as the host finds them in libhalcyx.so
// by their C names, and the names of the interfaces the host asks the
// module object for.
//
// This header is also what a host program includes; it includes nothing of
// the library.
#pragma once

#include <cstdint>

#include "host_module/dru/dru_bus.h"

#ifndef HALCYX_EXPORT
#define HALCYX_EXPORT __attribute__((visibility("default")))
#endif

namespace VxObCryptoNS {

// QueryInterface of the module object answers these two names, compared
// byte for byte: the meeting side (IVxObCrypto, host_module/conf_api.h) and
// the account-service and mail side (IVxObService,
// host_module/service_api.h).
constexpr char kMeetingInterfaceName[] = "vexous.class.IVexoOBCryptoAPI";
constexpr char kServiceInterfaceName[] = "vexous.class.IVexoOBCryptoServiceAPI";

// HandleMessage of the module object reads six notifications of the host's
// bus. Each is named by the build's bus prefix (HALCYX_BUS_PREFIX, by
// default "vexous.bus") followed by its suffix, and its bytes (the archive
// form described in host_module/dru/dru_bus.h) carry one text field:
//   ".notifyClientRegistry"    id 20003, field "ClientID"
//   ".notifyClientUnregistry"  id 20004, field "ClientID"
//   ".notifyAfterInit"         id 20005, field "AppName"
//   ".notifyBeforeTerm"        id 20006, field "AppName"
//   ".appActive"               id 20007, field "Reason"
//   ".appInActive"             id 20008, field "Reason"
// It answers 0 when the field can be read and 7 when it cannot, 0 for any
// other name and 4 for a null name. No notification changes the module's
// state.

}  // namespace VxObCryptoNS

extern "C" {

// InitModule makes the module object and returns it as the host's bus
// client. It makes no library object, starts no thread and reads no
// setting.
HALCYX_EXPORT Dru::IDruMessageQueueClient* InitModule();

// TermModule destroys a module object that InitModule made, with
// everything it made, and returns 0; 0xFFFFFFFF, with nothing done, for
// null. When the last module object ends, what the library fetched from
// libcrypto is freed as well, so the module file can be unloaded without
// leaving it behind.
HALCYX_EXPORT uint32_t TermModule(Dru::IDruMessageQueueClient* client);

// The types of the two entry functions, for a host that resolves them
// with dlsym.
typedef Dru::IDruMessageQueueClient* (*HalcyxInitModuleFn)();
typedef uint32_t (*HalcyxTermModuleFn)(Dru::IDruMessageQueueClient* client);

}  // extern "C"
