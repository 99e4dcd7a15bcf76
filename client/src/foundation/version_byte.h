// The format-version byte in front of every blob the library writes as a
// meeting value or posts to the bulletin board. The only version is 1.
//
// Writers call prependLatestVersion; readers call checkAndStripVersion
// (board items, changed meeting values) or checkAndStripVersionAllowEmpty
// (values read on request, where empty means absent).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/records.h"

namespace halcyx {

constexpr uint8_t kLatestVersion = 1;

// prependLatestVersion inserts the version byte in front of `blob`.
std::vector<uint8_t> prependLatestVersion(std::vector<uint8_t> blob);

// getAndStripVersion removes the version byte from `*blob` in place and
// returns it. An empty blob or another version throws
// ProtoMessageVersionException and leaves `*blob` unchanged.
uint32_t getAndStripVersion(std::vector<uint8_t>* blob);

// checkAndStripVersion returns a copy of `blob` without its version byte;
// the input is not changed. Throws as getAndStripVersion.
std::vector<uint8_t> checkAndStripVersion(const std::vector<uint8_t>& blob);

// checkAndStripVersionAllowEmpty is checkAndStripVersion, except that an
// empty blob gives an empty result.
std::vector<uint8_t> checkAndStripVersionAllowEmpty(const std::vector<uint8_t>& blob);

// checkAndStripVersion of a board item gives a new item with the same
// sender and category and the payload without its version byte.
BulletinBoardItem checkAndStripVersion(const BulletinBoardItem& item);

}  // namespace halcyx
