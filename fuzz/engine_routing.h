// What the engine-routing fuzz target and its seed generator share: the
// input layout's choices.
#pragma once

#include <cstddef>

namespace halcyx_fuzz {
namespace engine_routing {

// Each step: a kind byte, then
//   kPost:   a category choice, an author choice, a sized payload;
//   kValue:  a key choice, a sized value;
//   kDelete: a key choice.
// A choice past the end of its list takes a sized text of its own.
enum Kind { kPost = 0, kValue = 1, kDelete = 2, kKinds = 3 };

constexpr const char* kCategories[] = {"mk", "ml", "mlr", "mr", "pkp", "ist", "wekr"};
constexpr size_t kCategoryCount = sizeof(kCategories) / sizeof(kCategories[0]);
constexpr const char* kKeys[] = {"hb", "mkg", "ff", "lpl_"};
constexpr size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);
// The authors: alice (the leader), bob himself, carol (in no roster).
constexpr size_t kAuthorCount = 3;

}  // namespace engine_routing
}  // namespace halcyx_fuzz
