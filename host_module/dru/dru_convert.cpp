#include "host_module/dru/dru_convert.h"

#include <cstdlib>
#include <cstring>

namespace Dru {

uint32_t dru_str_convert(uint32_t /*to_page*/, char* out, uint32_t capacity,
                         uint32_t /*from_page*/, const char* in, uint32_t in_length) {
  // Both code pages are UTF-8 on this platform: the bytes pass as they are.
  if (out == nullptr || in == nullptr) return 0;
  const uint32_t n = in_length < capacity ? in_length : capacity;
  if (n != 0) std::memcpy(out, in, n);
  return n;
}

bool CFileName::GetSpecialDirectory(int folder, int /*flag*/) {
  clear();
  if (folder != kFolderAppData) return false;
  // A relative XDG_DATA_HOME is ignored, as the base-directory convention
  // says: it would name a folder that moves with the working directory.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    str() = data_home;
    return true;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return false;
  str() = std::string(home) + "/.local/share";
  return true;
}

}  // namespace Dru
