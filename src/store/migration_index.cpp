/*
 * Rewrites a trace index so that its session logs point below a new root, then checks that those
 * logs really are there. Both exported checks rest on a component-wise prefix test that works on
 * text alone, and the rewrite falls back to resolved links when that test finds nothing. The
 * rewrite comes first, because the presence check expects its output.
 */
#include "store/migration_index.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {
namespace {

// `path` relative to `root`: literally first, then with both resolved through every
// link. Nothing when either cannot be resolved or the path lies outside the root.
std::optional<fs::path> relative_to_root(const fs::path &path, const fs::path &root) {
  // The literal test also works for a log that no longer exists; the canonical forms below need
  // both paths on disk.
  if (auto literal = path_below(path, root)) return literal;
  std::error_code ec;
  fs::path real_path = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  return path_below(real_path, real_root);
}

// Needed because the literal prefix test does not resolve "..": with root "/old", the path
// "/old/../x" yields "../x", which joined to the destination would land outside it.
bool only_normal_components(const fs::path &relative) {
  if (relative.has_root_path()) return false;
  for (const fs::path &part : relative) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> path_below(const fs::path &path, const fs::path &root) {
  auto p = path.begin();
  auto r = root.begin();
  auto skip_empty = [](fs::path::iterator &it, const fs::path::iterator &end) {
    while (it != end && it->empty()) ++it;
  };
  // Whole components are compared, so root "/a/b/" and path "/a/b/c" leave "c", while "/a/bc"
  // fails at "bc" against "b". A path equal to the root yields an empty path, not nothing.
  for (;;) {
    skip_empty(r, root.end());
    skip_empty(p, path.end());
    if (r == root.end()) break;
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
    ++r;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

Result<std::string> verify_index_for_migration(std::string_view index_bytes, const fs::path &source_root,
                                               const fs::path &destination_root) {
  Result<nlohmann::json> parsed = base::parse_json(index_bytes);
  TSY_TRY(parsed);
  nlohmann::json &index = *parsed;
  if (!index.is_object() || !index.contains("sessions") || !index["sessions"].is_array()) {
    return fail(kMigrationIndexDamaged);
  }
  for (nlohmann::json &session : index["sessions"]) {
    if (!session.is_object()) continue;
    auto jsonl = session.find("jsonlPath");
    if (jsonl == session.end() || !jsonl->is_string()) continue;
    std::optional<fs::path> relative = relative_to_root(fs::path(jsonl->get<std::string>()), source_root);
    // A log outside the old root is not being moved, so its entry keeps its path.
    if (!relative) continue;
    if (!only_normal_components(*relative)) return fail(kMigrationIndexPathInvalid);
    *jsonl = (destination_root / *relative).string();
  }
  return base::stored_json(index);
}

// Expects text that `verify_index_for_migration` returned, whose top level is an object with a
// "sessions" array.
Status check_index_logs_present(std::string_view rewritten_index, const fs::path &destination_root) {
  Result<nlohmann::json> parsed = base::parse_json(rewritten_index);
  TSY_TRY(parsed);
  for (const nlohmann::json &session : (*parsed)["sessions"]) {
    std::string jsonl = std::string(base::json_text_member(session, "jsonlPath"));
    if (jsonl.empty() || !path_below(jsonl, destination_root)) continue;
    std::error_code ec;
    // The status is taken without following links, so a symbolic link fails here just as a missing
    // file does.
    if (fs::symlink_status(jsonl, ec).type() != fs::file_type::regular) {
      return fail(kMigrationLogsMissing);
    }
  }
  return {};
}

}  // namespace tessary::store
