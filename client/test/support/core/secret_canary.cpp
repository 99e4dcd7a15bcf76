/*
 * Turns each registered secret into search patterns and looks for them in text. Register builds
 * the patterns, Scan picks the log and error entries and passes each text to ScanText, and Check
 * turns the findings into test failures. The list of secrets is shared under one mutex, and a text
 * is checked only against the secrets registered by the time it is scanned.
 */
#include "support/core/secret_canary.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <utility>

#include "foundation/ascii.h"
#include "foundation/base64.h"
#include "foundation/hex.h"

namespace halcyx {
namespace test {

constexpr size_t SecretCanary::kMinSecretSize;

namespace {

using tarnik::SecretBuffer;

// base64Inner gives, for `k` bytes in front of the secret, the characters of
// the encoding that only the secret's bits determine.
SecretBuffer base64Inner(const std::string& secret, size_t k, bool url) {
  std::string input(k, '\0');
  input += secret;
  std::string encoded = url ? base64::encode_url(input) : base64::encode_standard(input);
  tarnik::wipe_string(&input);
  // A base64 character carries 6 bits, so the first one free of the k leading bytes is at 8k/6
  // rounded up, and the whole ones stop at 8(k + size)/6 rounded down. For k = 1 and an 8-byte
  // secret, first is 13/6 = 2 and end is 72/6 = 12, which keeps 10 characters. Characters sharing
  // bits with neighbouring bytes are cut, since they change with the surrounding text.
  const size_t first = (8 * k + 5) / 6;
  const size_t end = (8 * (k + secret.size())) / 6;
  SecretBuffer inner =
      SecretBuffer::from_text(std::string_view(encoded).substr(first, end - first));
  tarnik::wipe_string(&encoded);
  return inner;
}

}  // namespace

void SecretCanary::Register(const std::string& label, const std::vector<uint8_t>& secret) {
  std::string bytes(secret.begin(), secret.end());
  try {
    Register(label, bytes);
  } catch (...) {
    // The other overload throws for a short secret, so the plain copy has to be wiped on this path
    // too.
    tarnik::wipe_string(&bytes);
    throw;
  }
  tarnik::wipe_string(&bytes);
}

void SecretCanary::Register(const std::string& label, const std::string& secret) {
  if (secret.size() < kMinSecretSize) {
    throw std::invalid_argument("SecretCanary: secret \"" + label + "\" is shorter than 8 bytes");
  }
  Secret s;
  s.label = label;
  s.forms.push_back(Form{"raw", SecretBuffer::from_text(secret)});
  std::string hex = hexEncode(secret);
  std::string upper = hex;
  ascii::to_upper_inplace(upper);
  s.forms.push_back(Form{"hex", SecretBuffer(std::move(hex))});
  s.forms.push_back(Form{"HEX", SecretBuffer(std::move(upper))});
  // Three bytes encode to four characters, so only the secret's offset modulo 3 affects its
  // characters, and k = 0, 1, 2 cover every position.
  for (size_t k = 0; k < 3; ++k) {
    s.forms.push_back(Form{"base64", base64Inner(secret, k, false)});
    s.forms.push_back(Form{"base64url", base64Inner(secret, k, true)});
  }
  std::lock_guard<std::mutex> lock(mutex_);
  secrets_.push_back(std::move(s));
}

// The caller must hold mutex_, which is not recursive.
std::string SecretCanary::redactLocked(const std::string& text) const {
  std::string out = text;
  for (const auto& s : secrets_) {
    const std::string mark = "[secret:" + s.label + "]";
    for (const auto& f : s.forms) {
      const std::string_view p = f.pattern.view();
      // The search resumes behind the inserted mark, so a label that itself contains the pattern
      // cannot keep the loop running forever.
      for (size_t at = out.find(p); at != std::string::npos; at = out.find(p, at + mark.size())) {
        out.replace(at, p.size(), mark);
      }
    }
  }
  return out;
}

std::vector<SecretCanary::Finding> SecretCanary::ScanText(const std::string& where,
                                                          const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Finding> findings;
  for (const auto& s : secrets_) {
    for (const auto& f : s.forms) {
      if (text.find(f.pattern.view()) == std::string::npos) continue;
      findings.push_back(Finding{s.label, f.name, where, redactLocked(text)});
      break;  // one finding per secret and text is enough to name it
    }
  }
  return findings;
}

std::vector<SecretCanary::Finding> SecretCanary::Scan(
    const std::vector<JournalEntry>& entries) const {
  std::vector<Finding> findings;
  for (const auto& e : entries) {
    std::string where;
    if (e.kind == EntryKind::kLog) {
      where = e.who + " log line #" + std::to_string(e.seq) + " (level " +
              std::to_string(static_cast<int>(e.level)) + ")";
    } else if (e.kind == EntryKind::kError) {
      where = e.who + " error #" + std::to_string(e.seq);
    } else {
      continue;
    }
    for (auto& f : ScanText(where, e.text)) findings.push_back(std::move(f));
  }
  return findings;
}

size_t SecretCanary::Check(const CallJournal& journal) const {
  const auto findings = Scan(journal.Entries());
  for (const auto& f : findings) {
    ADD_FAILURE() << "secret \"" << f.label << "\" appears as " << f.form << " in " << f.where
                  << ": " << f.redacted;
  }
  return findings.size();
}

}  // namespace test
}  // namespace halcyx
