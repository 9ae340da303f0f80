/*
 * Checks directories chosen for configuration, creates them on request, and offers lexical path
 * helpers. Validation settles on one path, tests its form, then inspects the levels on disk from
 * the directory up to the root. Opening adds creation and a second check on top of that.
 */
#include "clients/config_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/full_sync.hpp"
#include "platform/process_args.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
namespace fs = std::filesystem;
namespace {

constexpr const char *kNotAllowed =
    "目录必须为绝对路径；隔离测试只能选择试验根目录内的目录";
constexpr const char *kSymlinkDir = "配置目录不允许符号链接";
constexpr const char *kNotFolder = "配置目录或父目录不是文件夹";

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Compares whole components, so a name such as "a..b" is accepted.
bool has_parent_component(const fs::path &path) {
  for (const auto &part : path)
    if (part == "..") return true;
  return false;
}

}  // namespace

// "/a/b" lies inside "/a/", while "/ab" does not lie inside "/a", which a plain text prefix test
// would get wrong.
bool path_lies_inside(const fs::path &path, const fs::path &base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;  // trailing slash of the base
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *b) return false;
    ++p;
  }
  return true;
}

std::optional<fs::path> normalize_absolute_path(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  std::vector<fs::path> kept;
  for (const auto &part : fs::path(trimmed).relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "/../a/./b/../c" becomes "/a/c": the first ".." finds nothing to remove, the second
      // removes "b".
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(part);
    }
  }
  fs::path normal("/");
  for (const auto &part : kept) normal /= part;
  return normal;
}

Result<bool> path_exists_no_follow(const fs::path &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(platform::os_error_text(errno));
}

Result<fs::path> validate_client_config_dir(const fs::path &base, std::string_view chosen,
                                            std::string_view default_sub) {
  std::string_view trimmed = trim(chosen);
  fs::path dir;
  // A relative choice is not joined to `base`; it stays relative and is refused below.
  if (!trimmed.empty()) dir = fs::path(trimmed);
  else if (default_sub.empty()) dir = base;
  else dir = base / default_sub;

  if (!dir.is_absolute() || has_parent_component(dir) ||
      (platform::process_has_argument("--pilot-root") && !path_lies_inside(dir, base)))
    return fail(kNotAllowed);

  // For "/a/b/c" this visits "/a/b/c", "/a/b", "/a" and "/". lstat reports a link itself, not its
  // target, so a link at one of these levels is seen. Missing levels pass, since
  // open_client_config_dir creates them later.
  for (fs::path at = dir;; at = at.parent_path()) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      // Below a file the path is as missing as below nothing; the file itself is
      // reported when the walk reaches it.
      if (errno != ENOENT && errno != ENOTDIR) return fail(platform::os_error_text(errno));
    } else if (S_ISLNK(st.st_mode)) {
      return fail(kSymlinkDir);
    } else if (!S_ISDIR(st.st_mode)) {
      return fail(kNotFolder);
    }
    // The root is its own parent, so without this stop the loop would not end; it comes after the
    // checks so that the root is inspected too.
    if (!at.has_relative_path() || at.parent_path() == at) break;
  }
  return dir;
}

Result<fs::path> open_client_config_dir(const fs::path &base, std::string_view chosen,
                                        std::string_view default_sub) {
  auto dir = validate_client_config_dir(base, chosen, default_sub);
  if (!dir.ok()) return dir;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(platform::os_error_text(ec.value()));
  // Asked again after creation because validation skips levels that did not exist yet.
  auto canonical = store::path_is_canonical(*dir);
  if (!canonical.ok()) return std::move(canonical).take_error();
  if (!*canonical) return fail(kSymlinkDir);
  return dir;
}

}  // namespace tessary::clients
