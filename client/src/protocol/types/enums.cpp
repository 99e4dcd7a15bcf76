/*
 * Checks a token kind's number before asking protobuf for its name, so an undeclared value still
 * yields text carrying that number.
 */
#include "protocol/types/enums.h"

namespace halcyx {

std::string to_string(const halcyxd::v1::SigchainToken_TokenType& type) {
  const int value = static_cast<int>(type);
  if (halcyxd::v1::SigchainToken_TokenType_IsValid(value)) {
    return halcyxd::v1::SigchainToken_TokenType_Name(type);
  }
  return "<Invalid TokenType value: " + std::to_string(value) + ">";
}

}  // namespace halcyx
