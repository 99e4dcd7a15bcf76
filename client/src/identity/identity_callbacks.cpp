/*
 * Gives both callback interfaces their virtual destructors, defaulted here, outside the header.
 */
#include "identity/identity_callbacks.h"

namespace halcyx {
namespace identity {

ISelfIdentityCallback::~ISelfIdentityCallback() = default;
IUserUISender::~IUserUISender() = default;

}  // namespace identity
}  // namespace halcyx
