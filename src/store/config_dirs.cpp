/*
 * Settles which directory to use and refuses one that is a link, a file or out of bounds.
 * validate_client_config_dir only looks, and a directory that does not exist yet passes.
 * open_client_config_dir runs it first, then creates the directory and checks the result again.
 */
#include "store/config_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/ascii_text.hpp"
#include "base/lexical_paths.hpp"
#include "platform/full_sync.hpp"
#include "platform/process_args.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {
namespace fs = std::filesystem;
namespace {

bool has_parent_component(const fs::path &path) {
  for (const auto &part : path)
    if (part == "..") return true;
  return false;
}

}  // namespace

Result<fs::path> validate_client_config_dir(const fs::path &base, std::string_view chosen,
                                            std::string_view default_sub) {
  std::string_view trimmed = base::trim_ascii(chosen);
  fs::path dir;
  if (!trimmed.empty())
    dir = fs::path(trimmed);
  else if (default_sub.empty())
    dir = base;
  else
    dir = base / default_sub;

  // base is a boundary only when the process has the --pilot-root argument; otherwise an absolute
  // path elsewhere is accepted.
  if (!dir.is_absolute() || has_parent_component(dir) ||
      (platform::process_has_argument("--pilot-root") && !base::path_is_at_or_under(dir, base)))
    return fail(kConfigDirNotAllowed);

  // Walks up to the root: for "/a/b" it looks at "/a/b", "/a" and "/". lstat reports a link
  // itself, not its target.
  for (fs::path at = dir;; at = at.parent_path()) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      // Below a file the path is as missing as below nothing; the file itself is
      // reported when the walk reaches it.
      if (errno != ENOENT && errno != ENOTDIR) return platform::os_error(errno);
    } else if (S_ISLNK(st.st_mode)) {
      return fail(kConfigDirNoLinks);
    } else if (!S_ISDIR(st.st_mode)) {
      return fail(kConfigDirNotFolder);
    }
    if (!at.has_relative_path() || at.parent_path() == at) break;
  }
  return dir;
}

Result<fs::path> open_client_config_dir(const fs::path &base, std::string_view chosen, std::string_view default_sub) {
  auto dir = validate_client_config_dir(base, chosen, default_sub);
  if (!dir.ok()) return dir;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return platform::os_error(ec.value());
  // create_directories accepts a path through links, so one that appeared after the walk is caught
  // here.
  TSY_ASSIGN_OR_RETURN(auto canonical, store::path_is_canonical(*dir));
  if (!canonical) return fail(kConfigDirNoLinks);
  return dir;
}

Result<bool> path_exists_no_follow(const fs::path &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that an ancestor is not a directory, so nothing can be at the path.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return platform::os_error(errno);
}

}  // namespace tessary::store
