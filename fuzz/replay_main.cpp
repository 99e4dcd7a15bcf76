// The replay driver: feeds every file named on the command line, and every
// file inside each directory named there, to the target's
// LLVMFuzzerTestOneInput, in name order, one at a time. Built with the normal
// compiler and without libFuzzer, so that the plain test run and the
// sanitizer runs replay the committed corpora. A failed check aborts, as it
// does under libFuzzer; an exception escaping the target ends the process.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The input being run, for the report of a crash.
const char* g_current = "";

extern "C" void ReportInput(int sig) {
  static const char kPrefix[] = "replay: crashed on input ";
  (void)!write(2, kPrefix, sizeof(kPrefix) - 1);
  (void)!write(2, g_current, std::strlen(g_current));
  (void)!write(2, "\n", 1);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.string().c_str());
    std::exit(2);
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (fs::is_regular_file(arg)) {
      files.push_back(arg);
    } else {
      std::fprintf(stderr, "replay: no such file or directory: %s\n", argv[i]);
      return 2;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  std::sort(files.begin(), files.end());
  // Only SIGABRT: the sanitizers report the other signals better themselves.
  std::signal(SIGABRT, ReportInput);
  for (const fs::path& file : files) {
    const std::string name = file.string();
    g_current = name.c_str();
    const std::vector<uint8_t> bytes = ReadFile(file);
    // A null pointer for an empty file would differ from what libFuzzer
    // passes; keep a valid one.
    static const uint8_t kEmpty = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &kEmpty : bytes.data(), bytes.size());
  }
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}
