#pragma once

#include <cstdint>
#include <string>

#include "protocol/halcyxd/v1/types.pb.h"

namespace halcyx {

// The key-server clouds that a halcyxd::v1::CloudID names.
constexpr uint32_t kCommercialCloudID = 0;
constexpr uint32_t kGovernmentCloudID = 2;

// to_string names a token kind, or gives "<Invalid TokenType value: N>" for a
// number outside the enumeration.
std::string to_string(const halcyxd::v1::SigchainToken_TokenType& type);

}  // namespace halcyx
