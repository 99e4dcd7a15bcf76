/*
 * Defines the finder interface's virtual destructor out of line, in one translation unit.
 */
#include "core/meeting_finder.h"

namespace halcyx {

IMeetingFinder::~IMeetingFinder() = default;

}  // namespace halcyx
