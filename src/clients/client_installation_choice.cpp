#include "clients/client_installation_choice.hpp"

#include <system_error>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/lexical_paths.hpp"
#include "clients/client_detection.hpp"
#include "clients/client_identity.hpp"
#include "clients/client_model_support.hpp"
#include "platform/full_sync.hpp"

namespace tessary::clients {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr const char *kNotManaged = "暂不支持此客户端的模型配置";
constexpr const char *kChooseDirectory = "请选择客户端的安装目录";
constexpr const char *kOutsideIsolation = "隔离验证只允许选择本次测试目录中的安装位置";
constexpr const char *kNotFound = "所选位置未找到对应客户端，请选择其安装目录";
constexpr const char *kTooOld = "所选客户端版本不支持模型配置，请更新后重试";

bool allows_model_management(const json &catalog, std::string_view id) {
  for (const auto &entry : catalog) {
    if (base::json_text_member(entry, "id") != id) continue;
    const json *managed = base::json_member(entry, "modelManagement");
    return managed != nullptr && managed->is_boolean() && managed->get<bool>();
  }
  return false;
}

}  // namespace

Result<fs::path> select_client_installation(std::string_view catalog_text, const std::optional<fs::path> &isolation_root,
                                            std::string_view client_id, std::string_view chosen_path) {
  TSY_ASSIGN_OR_RETURN(auto catalog, base::parse_json(catalog_text));
  if (!catalog.is_array()) return fail(kNotManaged);
  const std::string id = canonical_client_name(client_id);
  if (!allows_model_management(catalog, id)) return fail(kNotManaged);

  std::error_code ec;
  const fs::path chosen(chosen_path);
  if (chosen_path.empty() || chosen_path.front() != '/' || !fs::is_directory(chosen, ec)) return fail(kChooseDirectory);
  const fs::path path = fs::canonical(chosen, ec);
  if (ec) return platform::os_error(ec.value());
  if (isolation_root) {
    const fs::path root = fs::canonical(*isolation_root, ec);
    if (ec) return platform::os_error(ec.value());
    if (!base::path_is_at_or_under(path, root)) return fail(kOutsideIsolation);
  }

  const ClientSearchContext roots = installation_search_roots(path);
  if (!detect_client_installation(roots, id)) return fail(kNotFound);
  if (!client_supports_model_config(roots, id)) return fail(kTooOld);
  return path;
}

}  // namespace tessary::clients
