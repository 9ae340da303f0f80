#include "base/lexical_paths.hpp"

#include <optional>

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
  return extra && *extra > 0;
}

}  // namespace tessary::base
