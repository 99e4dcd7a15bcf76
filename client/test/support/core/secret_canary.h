// A check that no registered secret leaks into what the library hands the
// host as text: log lines and error records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/core/call_journal.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {
namespace test {

// SecretCanary holds the secrets a test registers (stored values, backup
// keys, tokens) and looks for each in every recorded log line and error text,
// in these forms: the raw bytes, hexadecimal in lower and in upper case, and
// base64 in the standard and the URL-safe alphabet. A secret's base64 inside
// a longer encoded text depends on where it starts, so each of the three
// alignments is looked for, reduced to the characters that the secret alone
// determines; padding plays no part.
//
// A hit names the secret's label, the form, the participant, the entry's
// sequence number and the line with every registered secret's every form
// replaced by "[secret:<label>]"; the secret itself is never printed.
// Secrets and their forms are kept in wiping storage. Safe from any thread.
class SecretCanary {
 public:
  // Finding is one secret found in one text.
  struct Finding {
    std::string label;
    std::string form;      // "raw", "hex", "HEX", "base64", "base64url"
    std::string where;     // "alice log line #12 (level 2)"
    std::string redacted;  // the text with the secrets replaced
  };

  // kMinSecretSize is the shortest secret the canary takes.
  static constexpr size_t kMinSecretSize = 8;

  // Register adds a secret. Throws std::invalid_argument for a secret
  // shorter than kMinSecretSize: its forms would match ordinary text.
  void Register(const std::string& label, const std::string& secret);
  void Register(const std::string& label, const std::vector<uint8_t>& secret);

  // Scan looks at the log lines and errors among `entries`.
  std::vector<Finding> Scan(const std::vector<JournalEntry>& entries) const;
  // ScanText looks at one text; `where` names it in the findings.
  std::vector<Finding> ScanText(const std::string& where, const std::string& text) const;
  // Check scans the journal and fails the running test once per finding.
  // Returns the number of findings.
  size_t Check(const CallJournal& journal) const;

 private:
  struct Form {
    std::string name;
    tarnik::SecretBuffer pattern;
  };
  struct Secret {
    std::string label;
    std::vector<Form> forms;
  };

  std::string redactLocked(const std::string& text) const;

  mutable std::mutex mutex_;
  std::vector<Secret> secrets_;  // guarded by mutex_
};

}  // namespace test
}  // namespace halcyx
