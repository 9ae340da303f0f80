/*
 * Reads files under a size cap, parses them as JSON, and decides whether a path stays inside a
 * root. The JSON reader goes through the capped read; the path check stands apart and opens no
 * file.
 */
#include "store/outside_files.hpp"

#include <sys/stat.h>

#include "base/json_text.hpp"
#include "platform/file_io.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {

namespace fs = std::filesystem;
using nlohmann::json;

Result<std::string> read_import_file(const fs::path &path, std::uintmax_t limit) {
  struct stat st {};
  // A file of exactly `limit` bytes passes. The status follows links, so it describes the file a
  // link leads to.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > limit)
    return fail(kImportFileTooLarge);
  // Also refused when it changed size or kind since it was looked at.
  auto text = platform::read_regular_file_at_most(path, static_cast<std::size_t>(st.st_size));
  // A file that had 100 bytes at the status call and gives 90 here is refused, so a shortened text
  // never reaches the parser.
  if (!text || text->size() != static_cast<std::size_t>(st.st_size)) return fail(kImportFileUnreadable);
  return std::move(*text);
}

Result<json> read_client_json_file(const fs::path &path) {
  TSY_ASSIGN_OR_RETURN(auto text, read_import_file(path, kImportJsonLimit));
  auto value = base::try_parse_json(text);
  if (!value) return fail(kClientJsonUnparsable);
  return std::move(*value);
}

bool client_config_has_path_prefix(const fs::path &path, const fs::path &root) {
  // Must come before the prefix comparison, which would accept "/root/../x" as lying below
  // "/root".
  for (const auto &part : path)
    if (part == "..") return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  std::error_code ec;
  // Links are not followed here, so a dangling link counts as existing and is then refused when it
  // cannot be resolved.
  if (!fs::exists(fs::symlink_status(path, ec))) return true;
  const fs::path real_path = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  auto rp = real_path.begin();
  for (auto r = real_root.begin(); r != real_root.end(); ++r, ++rp)
    if (rp == real_path.end() || *rp != *r) return false;
  return true;
}

}  // namespace tessary::store
