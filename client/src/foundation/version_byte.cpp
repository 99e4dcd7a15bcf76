/*
 * Adds and removes the leading version byte; the stripping functions all rely on
 * getAndStripVersion for the check.
 */
#include "foundation/version_byte.h"

#include "foundation/errors.h"

namespace halcyx {

std::vector<uint8_t> prependLatestVersion(std::vector<uint8_t> blob) {
  blob.insert(blob.begin(), kLatestVersion);
  return blob;
}

uint32_t getAndStripVersion(std::vector<uint8_t>* blob) {
  // An empty blob is reported as version 0, just like one whose first byte is 0.
  if (blob->empty()) throw ProtoMessageVersionException(0);
  const uint8_t version = blob->front();
  if (version != kLatestVersion) throw ProtoMessageVersionException(version);
  blob->erase(blob->begin());
  return version;
}

std::vector<uint8_t> checkAndStripVersion(const std::vector<uint8_t>& blob) {
  std::vector<uint8_t> copy = blob;
  getAndStripVersion(&copy);
  return copy;
}

std::vector<uint8_t> checkAndStripVersionAllowEmpty(const std::vector<uint8_t>& blob) {
  // A blob of only the version byte also gives an empty result, so callers cannot tell it from an
  // absent value.
  if (blob.empty()) return {};
  return checkAndStripVersion(blob);
}

BulletinBoardItem checkAndStripVersion(const BulletinBoardItem& item) {
  return BulletinBoardItem(item.sender, item.category, checkAndStripVersion(item.payload));
}

}  // namespace halcyx
