// How the key server's error answers (HTTP status 400 and above) are read
// and which of them end a request at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halcyx {

// ServerError is what an error answer's body says: the key server's own
// error code (-1 when it gave none) and its message.
struct ServerError {
  int32_t code = -1;
  std::string message;
};

// kMaxErrorBodyBytes is the largest error body that is read as JSON; a
// larger one is taken as a plain text.
constexpr size_t kMaxErrorBodyBytes = 64 * 1024;

// ReadServerError reads `body` as a JSON object: the code is its member
// "code" when that is an integer that fits 32 bits, the message its member
// "message" when that is a string, else the whole body. A body that is no
// JSON object, nests deeper than a small limit or is larger than
// kMaxErrorBodyBytes gives code -1 and the whole body. Never throws for the
// body's content.
ServerError ReadServerError(const std::string& body);

// ThrowIfFinal throws the exception of a server code that ends a request
// with no further attempt: 15 VakExpiredException, 16
// InvalidClientVersionException, 18 to 28, 35, 41 and 58 SigchainServerError
// (error code 2 for 27, else 1), 56 KeyserverRateLimitExceeded, each with
// the server's message as ServerTextForError gives it. Any other code
// returns.
void ThrowIfFinal(const ServerError& error);

}  // namespace halcyx
