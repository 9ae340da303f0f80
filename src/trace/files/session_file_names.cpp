/*
 * Checks names as text alone, without touching the disk or resolving links.
 */
#include "trace/files/session_file_names.hpp"

namespace tessary::trace {

namespace fs = std::filesystem;

bool lies_directly_in(const fs::path &path, const fs::path &root) {
  fs::path parent = path.parent_path();
  auto a = parent.begin(), b = root.begin();
  for (; a != parent.end() && b != root.end(); ++a, ++b) {
    if (*a != *b) return false;
  }
  // A trailing separator on the root shows up as one empty component.
  while (b != root.end() && b->empty()) ++b;
  // For the root "/a/", "/a/x" passes, while "/a/b/x" fails because its parent has "b" left over.
  return a == parent.end() && b == root.end();
}

bool is_session_stem(std::string_view stem) {
  // 32 is the prefix's 8 characters plus 24 digits.
  if (stem.size() != 32 || !stem.starts_with("session-")) return false;
  for (std::size_t i = 8; i < stem.size(); ++i) {
    const char c = stem[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace tessary::trace
