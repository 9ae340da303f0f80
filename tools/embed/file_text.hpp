#pragma once
// Whole-file reads and change-only writes for the build-time generators.
#include <fstream>
#include <sstream>
#include <string>

namespace tessary::embed {

inline bool read_file(const std::string &path, std::string &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return true;
}

// Leaves an unchanged file alone so that its dependents are not rebuilt.
inline bool write_if_changed(const std::string &path, const std::string &text) {
  std::string existing;
  if (read_file(path, existing) && existing == text) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace tessary::embed
