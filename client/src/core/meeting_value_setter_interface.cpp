/*
 * Builds outbound meeting values; the two-argument constructor delegates to the full one, so the
 * fields are filled in one place.
 */
#include "core/meeting_value_setter_interface.h"

#include <utility>

namespace halcyx {

OutboundMeetingValue::OutboundMeetingValue(std::string key, std::vector<uint8_t> value)
    : OutboundMeetingValue(std::move(key), std::move(value), {}, kDefaultTimeout) {}

// Arguments arrive by value and are moved, so temporaries reach the fields uncopied.
OutboundMeetingValue::OutboundMeetingValue(std::string key, std::vector<uint8_t> value,
                                           std::vector<uint8_t> old_value,
                                           std::chrono::seconds timeout)
    : key_(std::move(key)),
      value_(std::move(value)),
      old_value_(std::move(old_value)),
      timeout_(timeout) {}

}  // namespace halcyx
