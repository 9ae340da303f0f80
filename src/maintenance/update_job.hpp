#pragma once
// The update job the application leaves for the update helper, as update-helper.json
// beside the helper copy: one compact JSON object, members in this order:
//   target       <install root>/current, the link to the version in use
//   staged       <work>/replacement, the checked new version folder
//   helper       <work>/update-helper, the program started as the helper
//   root         the data root
//   version      the release being installed
//   old_version  the version being replaced
//   parent_pid   the application that started the helper
//   restart_args [] or ["--pilot-root", root] (+ "--smoke-update-restarted")
// The helper reads at most 16384 bytes of it.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessary::maintenance {

inline constexpr std::size_t kMaxJobBytes = 16384;

struct UpdateJob {
  std::filesystem::path target;
  std::filesystem::path staged;
  std::filesystem::path helper;
  std::filesystem::path root;
  std::string version;
  std::string old_version;
  std::uint32_t parent_pid = 0;
  std::vector<std::string> restart_args;
};

std::string render_update_job(const UpdateJob &job);
// The parser's text, or "更新任务格式无效" for a member of the wrong type.
Result<UpdateJob> parse_update_job(std::string_view text);

}  // namespace tessary::maintenance
