/*
 * Works on path components as text: both predicates rest on one count of what is left of a path
 * after its root's components are matched, and normalization keeps a stack of names.
 */
#include "base/lexical_paths.hpp"

#include <optional>
#include <vector>

#include "base/ascii_text.hpp"

namespace tessary::base {
namespace {

namespace fs = std::filesystem;

// How many components `path` has beyond `root`; nothing when it does not begin with
// every component of `root`.
std::optional<std::size_t> components_below(const fs::path &path, const fs::path &root) {
  auto p = path.begin();
  const auto skip_empty = [&] {
    while (p != path.end() && p->empty()) ++p;
  };
  for (const auto &part : root) {
    if (part.empty()) continue;
    skip_empty();
    // Whole components are compared, so "/ab" is not below "/a"; a path that ends before the root
    // does gives nothing.
    if (p == path.end() || *p != part) return std::nullopt;
    ++p;
  }
  std::size_t extra = 0;
  for (; p != path.end(); ++p) {
    if (!p->empty()) ++extra;
  }
  return extra;
}

}  // namespace

bool path_is_at_or_under(const fs::path &path, const fs::path &root) {
  return components_below(path, root).has_value();
}

bool path_lies_under(const fs::path &path, const fs::path &root) {
  const auto extra = components_below(path, root);
  // Equal paths count 0, which is present but not strictly below.
  return extra && *extra > 0;
}

std::optional<fs::path> normalize_absolute_path(std::string_view text) {
  const std::string_view trimmed = trim_ascii(text);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  std::vector<fs::path> kept;
  // Without the root, `kept` holds names only: "/a/./b/../c/" leaves a, c and gives "/a/c", while
  // "/../a" gives "/a".
  for (const auto &part : fs::path(trimmed).relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(part);
    }
  }
  fs::path normal("/");
  for (const auto &part : kept) normal /= part;
  return normal;
}

}  // namespace tessary::base
