// A user context that trusts server signing keys made here, certified through
// the test PKI as the key server certifies its own: what a benchmark needs
// before anything that checks a server signature can pass.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/global_context.h"
#include "foundation/context.h"
#include "keyserver/server_keys.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace bench {

// ConfigureKeyServer gives `gctx` the test PKI's key-server settings and a
// key-server client, as a store of server keys needs them.
void ConfigureKeyServer(GlobalContext& gctx);
// StoreServerKeys stores `keys` in `store`, valid for a day on either side
// of `now`, in their order.
void StoreServerKeys(ServerKeys& store, const std::shared_ptr<Context>& ctx,
                     const std::vector<tarnik::signing::KeyPair>& keys, int64_t now);

}  // namespace bench
}  // namespace halcyx
