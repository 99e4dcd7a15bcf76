#include "meeting/rekeyer.h"

namespace halcyx {

IRekeyer::~IRekeyer() = default;

}  // namespace halcyx
