#pragma once

#include <string>

#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace pkps {

// ReadSignatureField returns the Ed25519 signature held in a bytes field of a
// record that came from a peer or from the key server. Writers always put
// exactly 64 bytes there; any other length throws CryptoException 8 (the
// verification error) without looking at the bytes, since cutting a longer
// value or zero-padding a shorter one would only let a malformed record pass
// for a well-formed one.
tarnik::signing::DetachedSig ReadSignatureField(const std::string& field);

}  // namespace pkps
}  // namespace halcyx
