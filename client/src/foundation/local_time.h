// Local-time conversion without the shared result buffer of localtime().
#pragma once

#include <ctime>
#include <memory>

namespace halcyx {

// hxlocalTime converts `*t` to local broken-down time in a new, zeroed
// struct tm; null when the operating system cannot convert it.
std::unique_ptr<struct tm> hxlocalTime(const time_t* t);

}  // namespace halcyx
