// Where the service and mail adapters get and end their engines: the
// module's engine factories, or in builds with tests the factory a test
// installed (host_module/test_hooks.h).
#pragma once

#include "host/service_interfaces.h"

namespace VxObCryptoNS {
namespace service_engines {

// makeService is a new service engine, or null when there is none.
halcyx::IService* makeService();
// endService ends an engine makeService made; null does nothing.
void endService(halcyx::IService* engine);
// endMail ends a mail engine that a service engine made; null does nothing.
void endMail(halcyx::quillo::IQuillo* engine);

}  // namespace service_engines
}  // namespace VxObCryptoNS
