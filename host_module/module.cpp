#include "host_module/module.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/module_objects.h"
#include "host_module/dru/dru_archive.h"
#include "host_module/module_entry.h"
#include "tarnik/cpp/fetched.h"

// The module identifier and the bus's message-name prefix are settings of
// the build (HALCYX_MODULE_ID and HALCYX_BUS_PREFIX in CMake).
#ifndef HALCYX_MODULE_ID
#error "HALCYX_MODULE_ID must name the module identifier the host expects"
#endif
#ifndef HALCYX_BUS_PREFIX
#error "HALCYX_BUS_PREFIX must name the host bus's message-name prefix"
#endif

namespace VxObCryptoNS {

using NotificationBase = Dru::Archive::DruMessageTemplate_1<Dru::CStringT<char>>;

// The host's notifications, one type each. None adds anything to the
// one-field message.
class CTWMBMessage_NotifyClientRegistry : public NotificationBase {
 public:
  using NotificationBase::NotificationBase;
};
class CTWMBMessage_NotifyClientUnRegistry : public NotificationBase {
 public:
  using NotificationBase::NotificationBase;
};
class CTWMBMessage_NotifyAfterInit : public NotificationBase {
 public:
  using NotificationBase::NotificationBase;
};
class CTWMBMessage_NotifyBeforeTerm : public NotificationBase {
 public:
  using NotificationBase::NotificationBase;
};
class CTWMBMessage_NotifyAppActive : public NotificationBase {
 public:
  using NotificationBase::NotificationBase;
};
class CTWMBMessage_NotifyAppInActive : public NotificationBase {
 public:
  using NotificationBase::NotificationBase;
};

namespace {

constexpr char kModuleId[] = HALCYX_MODULE_ID;
constexpr uint32_t kSchemaTreeAttr = 10000;

// RegisterSchema registers with the archive service the schema of the
// message `name` of one text field `field`. A tree that has no root is
// dropped and nothing is registered.
void RegisterSchema(const char* name, const char* field) {
  auto tree = std::make_unique<Dru::Archive::CDruArchivePackageTree>();
  tree->SetName(Dru::CString(name));
  tree->SetTreeAttr(kSchemaTreeAttr);
  Dru::Archive::CDruArchiveTreeNode* root = tree->GetRootNode();
  if (root == nullptr) return;
  root->SetName(Dru::CString(name));
  auto node = std::make_unique<Dru::Archive::CDruArchiveTreeNode>();
  node->SetName(Dru::CString(field));
  node->SetContainer(0);
  node->SetEssential(1);
  node->SetCountAttr(1);
  node->Data().SetString();
  root->AppendChild(std::move(node));
  Dru::Archive::CDruArchiveServiceImp::GetImp()->AddPackageTree(std::move(tree));
}

// Deliver reads one notification of type Message from `payload`. Its
// schema is registered once per process: the once-flag makes a second
// thread that delivers the first message of the kind at the same time wait
// for the first one's registration instead of registering again. A failed
// registration is not tried again.
template <typename Message>
uint32_t Deliver(const char* name, uint32_t id, const char* field, std::once_flag& registered,
                 const Dru::IDruMessage* payload) {
  Message message(name, id, field);
  std::call_once(registered, [name, field] {
    try {
      RegisterSchema(name, field);
    } catch (...) {
      // Out of memory: the schema is dropped, as one without a root is.
    }
  });
  return message.Parse(payload) != 0 ? 0 : 7;
}

std::once_flag registered_client_registry;
std::once_flag registered_client_unregistry;
std::once_flag registered_after_init;
std::once_flag registered_before_term;
std::once_flag registered_app_active;
std::once_flag registered_app_inactive;

struct Notification {
  const char* name;
  uint32_t id;
  const char* field;
  uint32_t (*deliver)(const char*, uint32_t, const char*, std::once_flag&, const Dru::IDruMessage*);
  std::once_flag* registered;
};

// In the order the names are compared; the first exact match wins.
const Notification kNotifications[] = {
    {HALCYX_BUS_PREFIX ".notifyClientRegistry", 20003, "ClientID",
     &Deliver<CTWMBMessage_NotifyClientRegistry>, &registered_client_registry},
    {HALCYX_BUS_PREFIX ".notifyClientUnregistry", 20004, "ClientID",
     &Deliver<CTWMBMessage_NotifyClientUnRegistry>, &registered_client_unregistry},
    {HALCYX_BUS_PREFIX ".notifyAfterInit", 20005, "AppName", &Deliver<CTWMBMessage_NotifyAfterInit>,
     &registered_after_init},
    {HALCYX_BUS_PREFIX ".notifyBeforeTerm", 20006, "AppName",
     &Deliver<CTWMBMessage_NotifyBeforeTerm>, &registered_before_term},
    {HALCYX_BUS_PREFIX ".appActive", 20007, "Reason", &Deliver<CTWMBMessage_NotifyAppActive>,
     &registered_app_active},
    {HALCYX_BUS_PREFIX ".appInActive", 20008, "Reason", &Deliver<CTWMBMessage_NotifyAppInActive>,
     &registered_app_inactive},
};

}  // namespace

VOBCryptoClient::VOBCryptoClient() = default;

VOBCryptoClient::~VOBCryptoClient() = default;

void VOBCryptoClient::Reserved1() {}

uint32_t VOBCryptoClient::HandleMessage(const char* name, void* /*context*/,
                                        Dru::IDruMessage* message) {
  if (name == nullptr) return 4;
  for (const Notification& n : kNotifications) {
    if (std::strcmp(name, n.name) != 0) continue;
    try {
      return n.deliver(n.name, n.id, n.field, *n.registered, message);
    } catch (...) {
      // Only an allocation can fail here; the notification is then as
      // unreadable as a payload without its field.
      return 7;
    }
  }
  return 0;
}

const char* VOBCryptoClient::GetModuleName() { return kModuleId; }

void* VOBCryptoClient::QueryInterface(const char* name) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, kMeetingInterfaceName) == 0) {
    return static_cast<IVxObCrypto*>(this);
  }
  if (std::strcmp(name, kServiceInterfaceName) == 0) {
    return static_cast<IVxObService*>(this);
  }
  return nullptr;
}

}  // namespace VxObCryptoNS

extern "C" {

HALCYX_EXPORT Dru::IDruMessageQueueClient* InitModule() {
  try {
    auto* client = new VxObCryptoNS::VOBCryptoClient();
    halcyx::module_objects::Made();
    return client;
  } catch (...) {
    // No exception may cross into the host: out of memory gives no module.
    return nullptr;
  }
}

HALCYX_EXPORT uint32_t TermModule(Dru::IDruMessageQueueClient* client) {
  if (client == nullptr) return 0xFFFFFFFFu;
  delete client;
  // Counted after the object's end, so that its threads, which end with it,
  // find the process-wide state kept while they run. Once the last object
  // is gone nothing of the library hashes, and what it fetched from
  // libcrypto goes before the host unloads the module.
  if (halcyx::module_objects::Ended()) halcyx::tarnik::fetched::release_fetched();
  return 0;
}

}  // extern "C"
