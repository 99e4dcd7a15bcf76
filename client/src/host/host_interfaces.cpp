#include "host/host_interfaces.h"

#include <algorithm>

namespace halcyx {

namespace {

// The objects whose set-up callback default is running on this thread. The
// two defaults call each other; when the host overrides neither, the second
// call finds its object here and returns instead of starting the round again.
thread_local std::vector<const IAppCommon*> t_setup_callbacks;

// SetupCallbackGuard marks `app` for the lifetime of the guard; entered()
// tells whether the mark was already there.
class SetupCallbackGuard {
 public:
  explicit SetupCallbackGuard(const IAppCommon* app)
      : app_(app),
        entered_(std::find(t_setup_callbacks.begin(), t_setup_callbacks.end(), app) !=
                 t_setup_callbacks.end()) {
    if (!entered_) t_setup_callbacks.push_back(app_);
  }
  ~SetupCallbackGuard() {
    if (!entered_)
      t_setup_callbacks.erase(std::find(t_setup_callbacks.begin(), t_setup_callbacks.end(), app_));
  }
  SetupCallbackGuard(const SetupCallbackGuard&) = delete;
  SetupCallbackGuard& operator=(const SetupCallbackGuard&) = delete;

  bool entered() const { return entered_; }

 private:
  const IAppCommon* app_;
  bool entered_;
};

}  // namespace

void IAppCommon::OnInitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                                          const std::string& access_token,
                                          const std::string& address, bool ok) {
  SetupCallbackGuard guard(this);
  if (guard.entered()) return;
  OnInitUserPersistentAuthEx(uid, hardware_id, access_token, address, ok, std::string());
}

void IVexoApp::OnInitUserPersistentAuthEx(const UserID& uid, const std::string& hardware_id,
                                          const std::string& access_token,
                                          const std::string& address, bool ok,
                                          const std::string& /*error*/) {
  SetupCallbackGuard guard(static_cast<const IAppCommon*>(this));
  if (guard.entered()) return;
  OnInitUserPersistentAuth(uid, hardware_id, access_token, address, ok);
}

std::vector<std::vector<uint8_t>> IVexoApp::GetMeetingValues(const MeetingDesc& desc,
                                                             const std::vector<std::string>& keys) {
  std::vector<std::vector<uint8_t>> values;
  values.reserve(keys.size());
  for (const auto& key : keys) values.push_back(GetMeetingValue(desc, key));
  return values;
}

}  // namespace halcyx
