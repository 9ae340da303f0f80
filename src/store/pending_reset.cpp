#include "store/pending_reset.hpp"

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "store/reset_job.hpp"
#include "store/state_files.hpp"

namespace tessary::store {

namespace fs = std::filesystem;

Result<std::optional<fs::path>> check_pending_reset(const fs::path &root) {
  TSY_ASSIGN_OR_RETURN(auto record_path, reset_record_path(root));
  TSY_ASSIGN_OR_RETURN(auto record_text, read_state_file(record_path));
  if (!record_text.has_value()) return std::optional<fs::path>();

  auto record = base::try_parse_json(*record_text);
  if (!record) return fail("重置恢复记录损坏，原数据保留");
  const nlohmann::json *version = base::json_member(*record, "version");
  const nlohmann::json *recorded_root = base::json_member(*record, "root");
  if (version == nullptr || !version->is_number() || *version != 1 || recorded_root == nullptr ||
      !recorded_root->is_string() || recorded_root->get_ref<const std::string &>() != root.string())
    return fail("重置恢复目录不匹配，原数据保留");
  const nlohmann::json *job_value = base::json_member(*record, "job");
  if (job_value == nullptr || !job_value->is_string()) return fail("缺少重置恢复路径");
  const fs::path job_path = job_value->get<std::string>();

  TSY_ASSIGN_OR_RETURN(auto job_text, read_state_file(job_path));
  if (!job_text.has_value()) return fail("重置恢复任务不存在，原数据保留");
  TSY_ASSIGN_OR_RETURN(auto job, read_reset_job(*job_text));
  TSY_TRY(validate_reset_job(job));

  if (reset_job_path(job.backup) != job_path || job.root != root || reset_record_text(job) != *record_text)
    return fail("重置任务身份不匹配，原数据保留");
  if (job.stage == "recovery-required")
    return fail("重置回退遇到外部修改，原目录和备份都已保留。请先比较并恢复需要的文件，再重试；不要删除两个版本。\n原目录：" +
                job.root.string() + "\n备份：" + job.backup.string());
  return std::optional<fs::path>(job_path);
}

}  // namespace tessary::store
