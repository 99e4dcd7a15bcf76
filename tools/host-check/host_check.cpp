// host_check: a host program built outside the source tree, against the
// installed headers only, that loads the installed module as a host does
// and checks its entry: the two C entry functions, the module name, the
// lookup of the two interfaces by name and TermModule's answers.
//
//   host_check <path of libhalcyx.so> [expected module identifier]
//
// Prints one line, "host-check: ok ..." or "host-check: FAILED: ...", and
// exits 0 or 1.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host_module/conf_api.h"
#include "host_module/dru/dru_bus.h"
#include "host_module/dru/dru_string.h"
#include "host_module/host_objects.h"
#include "host_module/host_records.h"
#include "host_module/module_entry.h"
#include "host_module/service_api.h"

namespace {

int Fail(const std::string& what) {
  std::printf("host-check: FAILED: %s\n", what.c_str());
  return 1;
}

int Check(const char* path, const char* expected_name) {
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

  if (term(client) != 0) return Fail("TermModule(client) is not 0");
  if (!failure.empty()) return Fail(failure);
  std::printf("host-check: ok: %s: module \"%s\", both interfaces, entry answers as expected\n",
              path, module_name.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: host_check <libhalcyx.so> [module identifier]\n");
    return 2;
  }
  return Check(argv[1], argc == 3 ? argv[2] : nullptr);
}
