// Scripted DNS TXT answers for tests: per domain the records to answer, and
// steps that answer once each before them (records, a transport error, no
// answer at all), with a count of the look-ups of each domain. A back end of
// the test host's web service.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/core/fake_web_service.h"

namespace halcyx {
namespace test {

// FakeDns answers the TXT look-ups of the domains it was given; a domain
// given neither records nor steps is not routed (the web service answers
// "no route for TXT <domain>"). Domains are compared as WebRoutes compares
// them (ASCII case and a final "." aside). Thread-safe.
class FakeDns {
 public:
  struct Step {
    enum class Kind { kRecords, kTransportError, kNoAnswer };
    Kind kind = Kind::kRecords;
    std::vector<std::string> records;
    std::string error;

    static Step Records(std::vector<std::string> records);
    static Step TransportError(std::string text);
    // NoAnswer is silence: the waiter's deadline must end the attempt.
    static Step NoAnswer();
  };

  // `routes` (not owned) must outlive the fake.
  explicit FakeDns(WebRoutes* routes) : routes_(routes) {}

  // SetRecords makes `records` the answer of `domain` once its steps are
  // used up (an empty list: an answer without records).
  void SetRecords(const std::string& domain, std::vector<std::string> records);
  // Script queues steps for `domain`, answered before its records.
  void Script(const std::string& domain, std::vector<Step> steps);
  // Hits counts the look-ups of `domain`.
  size_t Hits(const std::string& domain) const;
  // RequestIds gives the request ids of the look-ups of `domain`, in order.
  std::vector<std::string> RequestIds(const std::string& domain) const;

 private:
  struct Domain {
    std::vector<std::string> records;
    std::deque<Step> steps;
    size_t hits = 0;
    std::vector<std::string> req_ids;
  };

  static std::string keyOf(const std::string& domain);
  // route adds the domain's route on first use; call with mutex_ held.
  Domain& routeLocked(const std::string& domain);
  Reply answer(const halcyx_web_service::DNSTXTLookupRequest& request);

  WebRoutes* routes_;
  mutable std::mutex mutex_;
  std::map<std::string, Domain> domains_;  // guarded by mutex_
};

}  // namespace test
}  // namespace halcyx
