/*
 * Keeps each meeting flag as optional sources plus a default and publishes the winning one in an
 * atomic. Every setter changes its source under the flag's mutex and calls publishLocked before
 * letting go, so a reader loads one finished value without locking. Flags enlist themselves in the
 * registry as they are constructed, and export, import, reset and the text form all walk that
 * list. Import touches only the meeting value, which Reset drops again.
 */
#include "meeting/meeting_feature_flags.h"

#include <utility>

#include "protocol/feature_flags/feature_flags_record.h"

namespace halcyx {

MeetingFeatureFlags::Flag::Flag(std::vector<Flag*>* registry, const std::string& /*env_name*/,
                                std::string name, bool default_value)
    : name_(std::move(name)), default_value_(default_value), value_(default_value) {
  registry->push_back(this);
}

MeetingFeatureFlags::Flag::operator bool() const { return value_.load(std::memory_order_acquire); }

void MeetingFeatureFlags::Flag::publishLocked() {
  bool value = default_value_;
  // Presence decides, not the value: a meeting value of false beats a web value of true, and the
  // flag reads false.
  if (meeting_value_) {
    value = *meeting_value_;
  } else if (test_value_) {
    value = *test_value_;
  } else if (web_value_) {
    value = *web_value_;
  }
  value_.store(value, std::memory_order_release);
}

void MeetingFeatureFlags::Flag::setMeetingVal(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  meeting_value_ = value;
  publishLocked();
}

void MeetingFeatureFlags::Flag::setWebVal(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  web_value_ = value;
  publishLocked();
}

void MeetingFeatureFlags::Flag::setForTest(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  meeting_value_ = value;
  test_value_ = value;
  // The former default is lost here: after setForTest(true), reset drops the meeting value, yet
  // the flag still reads true from test_value_, whatever the web value.
  default_value_ = value;
  publishLocked();
}

void MeetingFeatureFlags::Flag::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  meeting_value_.reset();
  publishLocked();
}

MeetingFeatureFlags::MeetingFeatureFlags()
    : ratchet(&registry_, "HALCYX_FF_RATCHET", "ratchet", false) {}

std::string MeetingFeatureFlags::ExportToProto() const {
  std::vector<std::pair<std::string, bool>> flags;
  flags.reserve(registry_.size());
  for (const Flag* flag : registry_) flags.emplace_back(flag->name(), static_cast<bool>(*flag));
  return feature_flags::ExportFeatureFlags(flags);
}

void MeetingFeatureFlags::ImportFromProto(const std::string& bytes) {
  std::vector<std::string> names;
  names.reserve(registry_.size());
  for (const Flag* flag : registry_) names.push_back(flag->name());
  // The record is parsed whole before any flag changes, so malformed bytes
  // leave every flag as it was.
  const auto updates = feature_flags::ImportFeatureFlags(bytes, names);
  for (const auto& [name, value] : updates) {
    for (Flag* flag : registry_) {
      if (flag->name() == name) flag->setMeetingVal(value);
    }
  }
}

void MeetingFeatureFlags::Reset() {
  for (Flag* flag : registry_) flag->reset();
}

std::string MeetingFeatureFlags::desc() const {
  std::string text;
  for (const Flag* flag : registry_) {
    if (!text.empty()) text += "; ";
    text += flag->name() + "=" + (static_cast<bool>(*flag) ? "true" : "false");
  }
  return text;
}

}  // namespace halcyx
