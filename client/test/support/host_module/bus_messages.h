// The bus messages the module tests deliver: the notification kinds the
// module answers, with the text field each one carries, and a message of a
// name and field in the bus's serialised form.
#pragma once

#include <memory>
#include <string>

#include "host_module/dru/dru_archive.h"
#include "host_module/dru/dru_bus.h"

namespace halcyx {
namespace test {

// BusNotification is a notification kind: the suffix of its name after the
// bus prefix, and the text field it carries.
struct BusNotification {
  const char* suffix;
  const char* field;
};

// kBusNotifications are the six kinds the module answers.
constexpr BusNotification kBusNotifications[] = {
    {".notifyClientRegistry", "ClientID"},
    {".notifyClientUnregistry", "ClientID"},
    {".notifyAfterInit", "AppName"},
    {".notifyBeforeTerm", "AppName"},
    {".appActive", "Reason"},
    {".appInActive", "Reason"},
};

// BusName is a message name: the bus prefix followed by `suffix`.
inline std::string BusName(const char* suffix) { return std::string(HALCYX_BUS_PREFIX) + suffix; }

// BusPayload is a bus message named `name` holding the text field `field`,
// or no field when `field` is null, in the bus's serialised form.
inline std::unique_ptr<Dru::CDruMessage> BusPayload(const std::string& name, const char* field) {
  Dru::CDruArchiveObjHelper archive{Dru::CString(name.c_str())};
  if (field != nullptr) archive.WriteString(field, Dru::CString("value"));
  return Dru::CDruMessageHelper::FlatternToMsg(archive, 1);
}

}  // namespace test
}  // namespace halcyx
