/*
 * Answers TXT look-ups from a per-domain script. The first SetRecords or Script for a domain
 * registers a route whose handler is answer; each look-up then uses up one queued step, and once
 * none are left the standing records are given again and again. Test threads and look-ups meet in
 * one map under one mutex.
 */
#include "support/core/fake_dns.h"

#include <utility>

#include "foundation/ascii.h"

namespace halcyx {
namespace test {

FakeDns::Step FakeDns::Step::Records(std::vector<std::string> records) {
  Step s;
  s.records = std::move(records);
  return s;
}

FakeDns::Step FakeDns::Step::TransportError(std::string text) {
  Step s;
  s.kind = Kind::kTransportError;
  s.error = std::move(text);
  return s;
}

FakeDns::Step FakeDns::Step::NoAnswer() {
  Step s;
  s.kind = Kind::kNoAnswer;
  return s;
}

std::string FakeDns::keyOf(const std::string& domain) {
  std::string key = ascii::to_lower(domain);
  // One final dot goes, so "Example.COM." and "example.com" share a key. back() needs a non-empty
  // string.
  if (!key.empty() && key.back() == '.') key.pop_back();
  return key;
}

FakeDns::Domain& FakeDns::routeLocked(const std::string& domain) {
  const std::string key = keyOf(domain);
  auto it = domains_.find(key);
  if (it != domains_.end()) return it->second;
  // The handler captures this, so the fake must still exist when a look-up arrives.
  routes_->AddDns(key, [this](const halcyx_web_service::DNSTXTLookupRequest& request) {
    return answer(request);
  });
  return domains_[key];
}

void FakeDns::SetRecords(const std::string& domain, std::vector<std::string> records) {
  std::lock_guard<std::mutex> lock(mutex_);
  routeLocked(domain).records = std::move(records);
}

void FakeDns::Script(const std::string& domain, std::vector<Step> steps) {
  std::lock_guard<std::mutex> lock(mutex_);
  Domain& d = routeLocked(domain);
  // Appends to steps still waiting from an earlier Script.
  for (auto& s : steps) d.steps.push_back(std::move(s));
}

size_t FakeDns::Hits(const std::string& domain) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // find, not [], because an entry made here would let routeLocked take the domain as routed and
  // never add its route.
  const auto it = domains_.find(keyOf(domain));
  return it == domains_.end() ? 0 : it->second.hits;
}

std::vector<std::string> FakeDns::RequestIds(const std::string& domain) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = domains_.find(keyOf(domain));
  return it == domains_.end() ? std::vector<std::string>() : it->second.req_ids;
}

Reply FakeDns::answer(const halcyx_web_service::DNSTXTLookupRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  Domain& d = domains_[keyOf(request.domain())];
  // Counted before a step is chosen, so look-ups that get an error or silence count too.
  ++d.hits;
  d.req_ids.push_back(request.req_id());
  if (d.steps.empty()) return Reply::Records(d.records);
  // Moved out first, since pop_front destroys the element.
  const Step step = std::move(d.steps.front());
  d.steps.pop_front();
  switch (step.kind) {
    case Step::Kind::kRecords:
      return Reply::Records(step.records);
    case Step::Kind::kTransportError:
      return Reply::Error(step.error);
    case Step::Kind::kNoAnswer:
      break;
  }
  return Reply::Drop();
}

}  // namespace test
}  // namespace halcyx
