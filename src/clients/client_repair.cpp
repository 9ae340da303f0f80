/*
 * Keeps a copy of a configuration before a repair and rewrites the Claude Code variables in the
 * env block of a settings text. The two functions share no state and do not call each other: the
 * first writes a record to disk, the second only turns two texts into a new one, so storing the
 * result is left to the caller.
 */
#include "clients/client_repair.hpp"

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "clients/claude/claude_env.hpp"
#include "clients/claude/claude_settings.hpp"
#include "platform/random.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
using nlohmann::json;
namespace {

// Text that is not blank but does not parse is refused, so damaged settings are not mistaken for
// empty ones.
Result<json> parse_blank_as_object(std::string_view text) {
  if (base::trim_ascii(text).empty()) return json::object();
  auto value = base::try_parse_json(text);
  if (!value) return fail(kClaudeSettingsDamaged);
  return std::move(*value);
}

}  // namespace

Result<std::filesystem::path> prepare_client_repair_backup(const std::filesystem::path &data_dir,
                                                           std::string_view client_id, std::string_view text) {
  auto random = platform::random_bytes(16);
  if (!random.ok()) return fail(kRepairBackupFailed);
  const std::filesystem::path path = data_dir / ("client-repair-" + base::hex_encode(*random) + ".json");
  const json record = {{"version", 1},
                       {"client", client_id},
                       {"before", text},
                       {"sha256", base::sha256_hex(text)},
                       {"atMs", base::now_unix_ms()}};
  TSY_TRY(store::replace_file_if_unchanged(path, "", base::wire_json(record)));
  return path;
}

Result<std::string> repair_client_env_section(std::string_view target_text, std::string_view reference_text) {
  TSY_ASSIGN_OR_RETURN(auto target, parse_blank_as_object(target_text));
  TSY_ASSIGN_OR_RETURN(auto reference, parse_blank_as_object(reference_text));
  if (!target.is_object()) return fail(kClaudeSettingsDamaged);
  const json *reference_env = base::json_member(reference, "env");
  // The object check has to come first: operator[] inserts a null env when the key is missing, and
  // throws on an array or a string.
  json &env = (target)["env"];
  if (env.is_null()) env = json::object();
  // A damaged env is the user's to mend; replacing it would lose their variables.
  if (!env.is_object()) return fail(kClaudeSettingsDamaged);
  for (const char *name : claude_owned_env_keys()) {
    const json *value = base::json_member(reference_env, name);
    if (value != nullptr)
      env[name] = *value;
    else
      env.erase(name);
  }
  // With a target of {} and a reference without env, the lookup above has added an empty env,
  // which goes again here.
  if (env.empty() && reference_env == nullptr) target.erase("env");
  return claude_settings_edited(target_text, target);
}

}  // namespace tessary::clients
