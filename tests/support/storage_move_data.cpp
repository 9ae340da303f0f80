#include "support/storage_move_data.hpp"

#include <cstdint>
#include <string>

#include "base/digest.hpp"
#include "support/test_home.hpp"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Bytes that span several 64 KiB chunks and differ from chunk to chunk.
std::string content_store_bytes() {
  std::string bytes;
  for (std::uint32_t i = 0; bytes.size() < 200000; ++i) bytes += base::sha256_raw(std::to_string(i));
  return bytes;
}

}  // namespace

void fill_storage_move_data(const fs::path &data_root) {
  fs::create_directories(data_root);
  fs::copy(test_data("storage_move"), data_root, fs::copy_options::recursive);
  fs::path index = data_root / "traces/index.json";
  write_file(index, replace_all(read_file(index), "@SOURCE@", (data_root / "traces").string()));
  write_file(data_root / "traces/session-0123456789abcdef01234567.content.sqlite", content_store_bytes());
  write_file(data_root / "logs/older/upstream-errors.previous.jsonl", "{\"status\":500}\n");
}

std::vector<fs::path> regular_files_under(const std::vector<fs::path> &roots) {
  std::vector<fs::path> files;
  for (const fs::path &root : roots) {
    for (auto &entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  return files;
}

}  // namespace tessary::testing
