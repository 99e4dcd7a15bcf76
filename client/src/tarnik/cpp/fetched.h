// The algorithm implementations the crypto layer fetches from libcrypto
// once and keeps, since fetching walks libcrypto's provider tables and costs
// more than hashing a short message. What is fetched is freed by
// release_fetched, so a module that is ended and unloaded leaves none of it
// behind in libcrypto.
#pragma once

struct evp_md_st;

namespace halcyx {
namespace tarnik {
namespace fetched {

// sha256 is libcrypto's SHA-256, fetched on the first call after start-up
// or after release_fetched and shared by every later one; null when
// libcrypto has none. Immutable and usable from any thread.
const evp_md_st* sha256();

// release_fetched frees what sha256 fetched; a later call fetches again.
// Only while no thread hashes with what was fetched: the module calls it
// when its last module object has ended, after that object's threads have.
void release_fetched();

}  // namespace fetched
}  // namespace tarnik
}  // namespace halcyx
