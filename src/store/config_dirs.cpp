#include "store/config_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/full_sync.hpp"
#include "platform/process_args.hpp"
#include "store/state_files.hpp"

namespace tessary::store {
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

bool has_parent_component(const fs::path &path) {
  for (const auto &part : path)
    if (part == "..") return true;
  return false;
}

// True when `path` lies at or below `base`, compared component by component.
bool lies_inside(const fs::path &path, const fs::path &base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;  // trailing slash of the base
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *b) return false;
    ++p;
  }
  return true;
}

}  // namespace

Result<fs::path> validate_client_config_dir(const fs::path &base, std::string_view chosen,
                                            std::string_view default_sub) {
  std::string_view trimmed = trim(chosen);
  fs::path dir;
  if (!trimmed.empty()) dir = fs::path(trimmed);
  else if (default_sub.empty()) dir = base;
  else dir = base / default_sub;

  if (!dir.is_absolute() || has_parent_component(dir) ||
      (platform::process_has_argument("--pilot-root") && !lies_inside(dir, base)))
    return fail(kNotAllowed);

  for (fs::path at = dir;; at = at.parent_path()) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(platform::os_error_text(errno));
    } else if (S_ISLNK(st.st_mode)) {
      return fail(kSymlinkDir);
    } else if (!S_ISDIR(st.st_mode)) {
      return fail(kNotFolder);
    }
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
  auto canonical = store::path_is_canonical(*dir);
  if (!canonical.ok()) return std::move(canonical).take_error();
  if (!*canonical) return fail(kSymlinkDir);
  return dir;
}

}  // namespace tessary::store
