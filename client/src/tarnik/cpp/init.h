#pragma once

#include <cstdint>
#include <string>

namespace halcyx {
namespace tarnik {
namespace init {

// init_libcrypto_once returns once the linked libcrypto passed the start-up
// check; the check runs at most once successfully. A failed check throws
// CryptoException (2 bad major version, 3 a 1.0 library, 4 BoringSSL) and
// leaves the guard open, so the next call checks again.
void init_libcrypto_once();

// check_libcrypto_version is the check itself, over a version number in the
// 0xMNNFFPPS form and the library's version text. The 1.1 series and 3.x are
// accepted; 1.0, any other major version and BoringSSL are refused.
void check_libcrypto_version(uint64_t version_number, const std::string& version_text);

// init_sodium_once returns once libsodium has started; every user of libsodium
// calls it first. Throws CryptoException 1 when libsodium fails to start and
// leaves the guard open, so the next call tries again.
void init_sodium_once();

}  // namespace init
}  // namespace tarnik
}  // namespace halcyx
