// The number of threads of this process, for tests (and the demo) that check
// that an end joined every thread its start made.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace halcyx {
namespace test {

// ThreadCount is the number of threads of this process, as /proc lists them;
// 0 when it cannot be read.
inline size_t ThreadCount() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return n;
}

}  // namespace test
}  // namespace halcyx
