// The host framework's code-page conversion and special-folder path, as the
// module's type bridge uses them, for a build without the host's own
// framework. Both stay inside the module: it does not export them, and this
// header is not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "host_module/dru/dru_string.h"

namespace Dru {

// Code pages: 0 is the host's default code page, 65001 UTF-8.
constexpr uint32_t kCodePageDefault = 0;
constexpr uint32_t kCodePageUtf8 = 65001;

// dru_str_convert converts `in_length` bytes of `in` from code page
// `from_page` into `out` in code page `to_page`, writing at most `capacity`
// bytes, and returns how many it wrote. The default code page is UTF-8 on
// this platform, so every conversion is a copy cut to the capacity. A null
// `out` or `in` writes nothing.
uint32_t dru_str_convert(uint32_t to_page, char* out, uint32_t capacity, uint32_t from_page,
                         const char* in, uint32_t in_length);

// A2Dru holds, from construction on, the conversion of a C text (measured to
// its first zero byte) from code page From to code page To.
template <uint32_t From, uint32_t To>
class A2Dru : public CStringT<char> {
 public:
  explicit A2Dru(const char* text) {
    if (text == nullptr) return;
    const size_t n = std::strlen(text);
    if (n == 0) return;
    std::string buffer(4 * n + 1, '\0');
    const uint32_t written = dru_str_convert(To, &buffer[0], static_cast<uint32_t>(4 * n), From,
                                             text, static_cast<uint32_t>(n));
    buffer.resize(written < 4 * n ? written : 4 * n);
    str() = std::move(buffer);
  }
};

// CFileName holds a path.
class CFileName : public CStringT<char> {
 public:
  // Special folder 5: the user's application-data folder, $XDG_DATA_HOME
  // when it is an absolute path, else $HOME/.local/share. GetSpecialDirectory
  // fills this name with the folder (nothing is created) and returns
  // whether it could; any other folder number, or no usable environment,
  // leaves the name empty and returns false. `flag` is accepted as the host
  // framework takes it and changes nothing here.
  static constexpr int kFolderAppData = 5;
  bool GetSpecialDirectory(int folder, int flag);
};

}  // namespace Dru
