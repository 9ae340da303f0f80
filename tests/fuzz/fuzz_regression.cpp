// Feeds every file of a fuzz target's corpus through the target's entry point, without
// the fuzzing engine. The sanitizers of the test build turn a crash, an out-of-bounds
// read or undefined behaviour into a failed test.
//
//   fuzz_regression <target> <corpus file or directory>...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#define TESSARY_FUZZ_TARGET(name) extern "C" int tessary_fuzz_##name(const std::uint8_t *, std::size_t);
#include "targets.inc"
#undef TESSARY_FUZZ_TARGET

namespace {

namespace fs = std::filesystem;
using EntryPoint = int (*)(const std::uint8_t *, std::size_t);

const std::map<std::string_view, EntryPoint> &entry_points() {
  static const std::map<std::string_view, EntryPoint> table = {
#define TESSARY_FUZZ_TARGET(name) {#name, &tessary_fuzz_##name},
#include "targets.inc"
#undef TESSARY_FUZZ_TARGET
  };
  return table;
}

bool read_file(const fs::path &path, std::string &bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target> <corpus file or directory>...\n", argv[0]);
    return 2;
  }
  auto entry = entry_points().find(argv[1]);
  if (entry == entry_points().end()) {
    std::fprintf(stderr, "unknown fuzz target %s\n", argv[1]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (const auto &item : fs::recursive_directory_iterator(argv[i])) {
        if (item.is_regular_file()) inputs.push_back(item.path());
      }
    } else {
      inputs.emplace_back(argv[i]);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no corpus files for %s\n", argv[1]);
    return 1;
  }
  std::string bytes;
  for (const auto &input : inputs) {
    if (!read_file(input, bytes)) {
      std::fprintf(stderr, "cannot read %s\n", input.c_str());
      return 1;
    }
    // The engine hands its own copy of every input; so do we, so an overread of the
    // exact size is caught.
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    entry->second(copy.data(), copy.size());
  }
  std::printf("%s: %zu inputs\n", argv[1], inputs.size());
  return 0;
}
