// Identity providers' tokens: the compact-form parser with its header rules,
// then the verification against a fixed key set (jose_keys.h) on a fixed
// clock, so that the seeds, signed by those keys, reach the time checks.
//
// Input: one mode byte. Mode bit 0 clear: the rest is the token text. Set:
// three parts follow, the header JSON and the payload JSON (each sized), and
// the signature bytes (the rest); the target encodes them in base64url and
// joins them, so that mutations reach the JSON readers. Mode bit 1 set pads
// the encoded parts with "=".

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "fuzz_support.h"
#include "identity/json_web_key.h"
#include "identity/json_web_token.h"
#include "jose_keys.h"

namespace {

using halcyx::JSONWebKey;
using halcyx::JSONWebToken;

// FixedClock stands at kFuzzJoseNow; the target never waits.
class FixedClock : public halcyx::IClock {
 public:
  int64_t UTCnow() const override { return kFuzzJoseNow * 1'000'000'000LL; }
  int64_t MonotonicTime() const override { return 0; }
  bool cond_wait_for(std::condition_variable*, std::unique_lock<std::mutex>&, const int64_t&,
                     const std::function<bool()>& pred) override {
    return pred();
  }
  bool cond_wait_until(std::condition_variable*, std::unique_lock<std::mutex>&, const int64_t&,
                       const std::function<bool()>& pred) override {
    return pred();
  }
  void cond_notify_one(std::condition_variable*) override {}
  void cond_notify_all(std::condition_variable*) override {}
};

const std::vector<JSONWebKey>& Keys() {
  static const std::vector<JSONWebKey> keys = JSONWebKey::LoadJWKSetFromJSON(kFuzzJoseKeySet);
  return keys;
}

std::string Encode(const std::string& bytes, bool pad) {
  std::string out = halcyx::base64::encode_url(bytes);
  while (pad && out.size() % 4 != 0) out += "=";
  return out;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halcyx_fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  std::string text;
  if ((mode & 1) != 0) {
    const std::string header = in.SizedString();
    const std::string payload = in.SizedString();
    const std::string signature = in.RestString();
    const bool pad = (mode & 2) != 0;
    text = Encode(header, pad) + "." + Encode(payload, pad) + "." + Encode(signature, pad);
  } else {
    text = in.RestString();
  }

  JSONWebToken token;
  try {
    token = JSONWebToken::LoadJWT(text);
  } catch (const halcyx::InternalError& e) {
    FUZZ_CHECK(e.code() == 1 || e.code() == 2, "LoadJWT: unexpected code");
    return 0;
  }
  FUZZ_CHECK(text.size() <= JSONWebToken::kMaxTokenBytes, "LoadJWT took an overlong token");
  FUZZ_CHECK(token.Algorithm() != JSONWebKey::KeyAlgorithm::kNone, "LoadJWT: no algorithm");
  FUZZ_CHECK(token.Payload().isObject(), "LoadJWT: payload not an object");
  const size_t last = text.rfind('.');
  FUZZ_CHECK(token.SigningInput() == text.substr(0, last), "LoadJWT: signing input not as received");
  FUZZ_CHECK(token.Signature() == halcyx::base64::decode_url_strict(text.substr(last + 1), true),
             "LoadJWT: signature not the third part");

  // A second reading gives the same token.
  const JSONWebToken again = JSONWebToken::LoadJWT(text);
  FUZZ_CHECK(again.Algorithm() == token.Algorithm() && again.KeyID() == token.KeyID() &&
                 again.Type() == token.Type() && again.Payload() == token.Payload(),
             "LoadJWT: two readings differ");

  static const FixedClock clock;
  const size_t candidates = JSONWebKey::CountCandidates(Keys(), token);
  try {
    const Json::Value payload = JSONWebKey::VerifyWithKeySet(Keys(), token, &clock);
    FUZZ_CHECK(candidates == 1, "verified without exactly one candidate");
    FUZZ_CHECK(payload == token.Payload(), "verification returned another payload");
    FUZZ_CHECK(payload.isMember("iss") && payload["iat"].isInt64() && payload["exp"].isInt64(),
               "verified a payload without its claims");
  } catch (const halcyx::JWKVerificationError& e) {
    if (candidates == 0) {
      FUZZ_CHECK(StartsWith(e.message(), "Failed to verify JWT signature: None of "),
                 "no candidate, other error");
    } else if (candidates > 1) {
      FUZZ_CHECK(StartsWith(e.message(), "Failed to verify JWT signature: Could not"),
                 "several candidates, other error");
    }
  }
  return 0;
}
