// A user context that trusts server signing keys: Ed25519 keys whose records
// the test PKI's leaf certifies, verified into the user's store of server
// keys, as the key server's answer would leave it. The benchmarks and the
// fuzz targets that check server signatures start from it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/global_context.h"
#include "keyserver/server_keys.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace test {

// TrustedServerKeys holds three verified keys, valid from a day before the
// clock's time at construction to a day after; the first is the one the
// store tries first. `ok` says whether the store verified all three.
struct TrustedServerKeys {
  TrustedServerKeys();

  GlobalContext gctx;
  ServerKeys* store = nullptr;  // owned by gctx
  std::shared_ptr<Context> ctx;
  std::array<tarnik::signing::KeyPair, 3> keys;
  int64_t now = 0;
  bool ok = false;
};

}  // namespace test
}  // namespace halcyx
