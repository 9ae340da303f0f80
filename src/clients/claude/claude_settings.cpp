/*
 * Locates and parses Claude Code's settings and works out how to undo the application's changes in
 * them. Undoing is a three-way comparison of the text before the change, the text the application
 * wrote and the text there now, made per owned variable. The result is a JSON value, which the
 * text functions then turn into file content by editing the present text or by reusing the
 * original. Nothing here writes a file; callers do that with the returned text.
 */
#include "clients/claude/claude_settings.hpp"

#include <array>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/claude/claude_env.hpp"
#include "clients/client_repair.hpp"
#include "clients/formats/jsonc_editor.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
using nlohmann::json;
namespace {

// The two ledgers that remember which settings file they describe.
constexpr std::array<const char *, 2> kPathLedgers{"gateway-recovery.json", "claude-direct.json"};

// Passes when the ledger is absent or records no path as a string, since there is then nothing to
// contradict the candidates. Unparsable text fails, because a path recorded in it could not be
// checked.
Status check_ledger_path(const std::filesystem::path &ledger_path, bool gateway_ledger,
                         const std::array<std::filesystem::path, 2> &candidates) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(ledger_path));
  if (!text.has_value()) return {};
  auto ledger = base::try_parse_json(*text);
  if (!ledger) return fail(kClaudePathLedgerCorrupt);
  // The gateway ledger is shared, so its recorded path matters only while it has an array under
  // "claude".
  if (gateway_ledger) {
    const json *claude = base::json_member(*ledger, "claude");
    if (claude == nullptr || !claude->is_array()) return {};
  }
  const json *recorded = base::json_member(*ledger, "claudeConfigPath");
  if (recorded == nullptr || !recorded->is_string()) return {};
  const std::filesystem::path path(recorded->get_ref<const std::string &>());
  if (path != candidates[0] && path != candidates[1]) return fail(kClaudeLedgerOtherDirectory);
  return {};
}

const json &env_of(const json &settings) { return base::json_member_or_null(settings, "env"); }

const json *env_value(const json &settings, const char *name) { return base::json_member(env_of(settings), name); }

// Two absent values are equal, but an absent one differs from a present JSON null, because the
// pointers are compared before the contents.
bool same_value(const json *a, const json *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

}  // namespace

// With pending_restore the ledger checks are skipped and the choice rests on which files exist.
Result<std::filesystem::path> resolve_claude_settings_path(const std::filesystem::path &data_dir,
                                                           const std::filesystem::path &claude_dir,
                                                           bool pending_restore) {
  const std::array<std::filesystem::path, 2> candidates{claude_dir / "settings.json", claude_dir / "claude.json"};
  if (!pending_restore) {
    for (std::size_t i = 0; i < kPathLedgers.size(); ++i)
      TSY_TRY(check_ledger_path(data_dir / kPathLedgers[i], i == 0, candidates));
  }
  std::error_code error;
  // symlink_status does not follow links, so a dangling link still counts as an existing file and
  // is not passed over in favour of the other candidate.
  const bool settings =
      std::filesystem::symlink_status(candidates[0], error).type() != std::filesystem::file_type::not_found;
  const bool legacy =
      std::filesystem::symlink_status(candidates[1], error).type() != std::filesystem::file_type::not_found;
  return (legacy && !settings) ? candidates[1] : candidates[0];
}

Result<json> parse_json_object_or_empty(std::string_view text) {
  if (text.empty()) return json::object();
  auto value = base::try_parse_json(text);
  if (!value || !value->is_object()) return fail(kClaudeSettingsDamaged);
  const json *env = base::json_member(*value, "env");
  if (env != nullptr && !env->is_object()) return fail(kClaudeSettingsDamaged);
  return std::move(*value);
}

// Example for one variable: before "a", managed "b". A current "b" goes back to "a", a current "a"
// stays, and a current "c" is refused. The first loop checks the variables before the second
// changes anything, so a refusal yields no partly restored value.
Result<json> write_claude_env_block(std::string_view current_text, std::string_view before_text,
                                    std::string_view managed_text) {
  TSY_ASSIGN_OR_RETURN(auto before, parse_json_object_or_empty(before_text));
  TSY_ASSIGN_OR_RETURN(auto managed, parse_json_object_or_empty(managed_text));
  TSY_ASSIGN_OR_RETURN(auto current, parse_json_object_or_empty(current_text));

  for (const char *name : claude_owned_env_keys()) {
    const json *was = env_value(before, name);
    const json *wrote = env_value(managed, name);
    const std::string_view key(name);
    // These three are checked even when before and managed agree, since an outside change to the
    // address or a credential means the file now points elsewhere. For the other variables an
    // equal pair means the application changed nothing, and the user's present value is kept.
    const bool always = key == "ANTHROPIC_BASE_URL" || key == "ANTHROPIC_AUTH_TOKEN" || key == "ANTHROPIC_API_KEY";
    if (same_value(was, wrote) && !always) continue;
    const json *now = env_value(current, name);
    if (!same_value(now, wrote) && !same_value(now, was))
      return fail(kClaudeConfigChangedOutsidePrefix + std::string(name) + "；Gateway 继续运行");
  }
  // operator[] inserts a null when "env" is missing; the next line turns that into an object so
  // the loop can work on it.
  json &env = (current)["env"];
  if (env.is_null()) env = json::object();
  for (const char *name : claude_owned_env_keys()) {
    const json *was = env_value(before, name);
    if (same_value(was, env_value(managed, name))) continue;
    if (was != nullptr)
      env[name] = *was;
    else
      env.erase(name);
  }
  // An env the application added holds nothing of the user's once its variables left.
  if (env.empty() && base::json_member(before, "env") == nullptr) current.erase("env");
  return current;
}

// A blank text is edited from "{}", since the JSON editor needs a document to start from, and gets
// the final newline that an existing file would supply itself.
Result<std::string> claude_settings_edited(std::string_view text, const json &value) {
  if (base::trim_ascii(text).empty()) {
    auto created = jsonc_edit_to_value("{}", value);
    if (!created.ok()) return created;
    return *created + "\n";
  }
  return jsonc_edit_to_value(text, value);
}

Result<std::string> claude_settings_text(std::string_view current, const json &value, std::string_view before) {
  if (!before.empty()) {
    auto original = base::try_parse_json(before);
    // The comparison is between parsed values, so differences in layout or key order do not
    // prevent the original bytes from being returned. An original that does not parse falls
    // through to the edit.
    if (original && *original == value) return std::string(before);
  }
  return claude_settings_edited(current, value);
}

}  // namespace tessary::clients
