/*
 * Switches Claude Code's settings file to a directly reachable service, or takes such a switch
 * back when the selection needs the gateway. Both paths start from the settings text read once at
 * the beginning; it is the base for the edit and also the expected content when the file is
 * replaced. A ledger in the data directory holds the text from before the first switch and the
 * text last written, and its presence decides whether an existing configuration counts as the
 * application's own. The order of ledger and settings writes keeps an interrupted switch
 * recoverable.
 */
#include "clients/claude/claude_provider.hpp"

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/claude/claude_env.hpp"
#include "clients/claude/claude_settings.hpp"
#include "clients/client_config_rules.hpp"
#include "clients/client_connections.hpp"
#include "clients/client_repair.hpp"
#include "clients/clients_messages.hpp"
#include "clients/subscription_route_marker.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
using nlohmann::json;
namespace {

std::string env_text(const json &settings, const char *name) {
  return std::string(base::json_text_member(base::json_member_or_null(settings, "env"), name));
}

std::string trim_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The file points at the selected service with its key already.
bool holds_connection(const json &settings, const store::Provider &connection) {
  // With or without "/v1" and trailing slashes, it is the same service.
  if (provider_base_url_for_client(env_text(settings, "ANTHROPIC_BASE_URL")) !=
      provider_base_url_for_client(connection.base_url))
    return false;
  // The key may stand in either credential variable; one match is enough.
  return env_text(settings, "ANTHROPIC_AUTH_TOKEN") == connection.bearer_token ||
         env_text(settings, "ANTHROPIC_API_KEY") == connection.bearer_token;
}

// The ledger is replaced atomically, so a reader finds either the old record or the new one and no
// half-written text.
Status write_ledger(const std::filesystem::path &data_dir, const ClaudeDirectLedger &ledger) {
  const json value = {
      {"before", ledger.before}, {"managed", ledger.managed}, {"claudeConfigPath", ledger.claude_config_path}};
  return store::replace_file_atomically(claude_direct_ledger_path(data_dir), base::stored_json(value));
}

// A ledger that is already gone counts as removed: std::filesystem::remove sets no error for a
// missing file.
Status remove_ledger(const std::filesystem::path &data_dir) {
  std::error_code error;
  std::filesystem::remove(claude_direct_ledger_path(data_dir), error);
  if (error) return fail(kClaudeDirectLedgerNotDeletedPrefix + error.message());
  return {};
}

}  // namespace

std::filesystem::path claude_direct_ledger_path(const std::filesystem::path &data_dir) {
  return data_dir / "claude-direct.json";
}

// An absent ledger and one holding null both give an empty optional, while unparsable text or a
// non-object is an error. The difference matters, since callers take "no ledger" to mean that no
// direct change is in place.
Result<std::optional<ClaudeDirectLedger>> read_claude_direct_ledger(const std::filesystem::path &data_dir) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(claude_direct_ledger_path(data_dir)));
  if (!text.has_value()) return std::optional<ClaudeDirectLedger>();
  auto parsed = base::try_parse_json(*text);
  if (!parsed) return fail(kClaudeDirectLedgerCorrupt);
  const json &value = *parsed;
  if (value.is_null()) return std::optional<ClaudeDirectLedger>();
  if (!value.is_object()) return fail(kClaudeDirectLedgerCorrupt);
  ClaudeDirectLedger ledger;
  ledger.before = base::json_text_member(value, "before");
  ledger.managed = base::json_text_member(value, "managed");
  ledger.claude_config_path = base::json_text_member(value, "claudeConfigPath");
  return std::optional<ClaudeDirectLedger>(std::move(ledger));
}

// The link check comes before the read, so a path it refuses is not opened here.
Result<std::string> read_client_settings_text(const std::filesystem::path &path) {
  TSY_TRY(refuse_symlinked_config_path(path));
  TSY_ASSIGN_OR_RETURN(auto text, read_client_config_file(path));
  return text.value_or("");
}

// Runs in three stages: read everything, decide whether the present configuration may be replaced,
// then either restore or write. The checks that can refuse an outside change come before the first
// write.
Status apply_claude_code_provider(const ClientWiringState &state, const std::filesystem::path &settings_path,
                                  bool takeover) {
  // The file, an accepted subscription route, the ledger.
  TSY_ASSIGN_OR_RETURN(auto text, read_client_settings_text(settings_path));
  TSY_ASSIGN_OR_RETURN(auto parsed, parse_json_object_or_empty(text));
  const store::Provider *selected = selected_connection_for(state.settings, "claude");
  const std::string parsed_compact = base::wire_json(parsed);
  TSY_ASSIGN_OR_RETURN(auto accepted,
                       subscription_route_marker_matches(state.data_dir, selected, "claude", parsed_compact));
  TSY_ASSIGN_OR_RETURN(auto ledger_read, read_claude_direct_ledger(state.data_dir));
  const std::optional<ClaudeDirectLedger> &ledger = ledger_read;

  // Outside changes are refused; with a ledger our own change is merged back first.
  json start = parsed;
  if (!ledger) {
    // Without a ledger, a base URL passes if it is empty, official, already the selected service
    // with its key, covered by an accepted route or taken over. Anything else belongs to someone
    // else and stops the run.
    const std::string current = trim_trailing_slashes(env_text(parsed, "ANTHROPIC_BASE_URL"));
    const bool matches = selected != nullptr && holds_connection(parsed, *selected);
    if (!current.empty() && !matches && !takeover && !accepted && current != kOfficialAnthropicBase)
      return fail(kClaudeConfigChangedOutside);
  } else if (!takeover && !accepted) {
    // Starting from the merged value rather than the file's own takes the previous service's
    // variables back to the user's originals while keeping unrelated edits. It also fails here,
    // before a write, if an owned variable was changed meanwhile.
    TSY_ASSIGN_OR_RETURN(auto merged, write_claude_env_block(text, ledger->before, ledger->managed));
    start = std::move(merged);
  }

  // A takeover keeps the user's text first.
  if (takeover) {
    TSY_TRY(prepare_client_repair_backup(state.data_dir, "claude", text));
  }

  // The selection needs the gateway: only our own direct change is taken back.
  const bool needs_gateway =
      selected == nullptr || (state.client_route_protocol && state.client_route_protocol(*selected, "claude"));
  const bool subscription = selected != nullptr && !selected->subscription_account_id.empty();
  if (needs_gateway) {
    if (ledger) {
      std::string restored;
      if (takeover) {
        // A takeover skips the conflict check of the merge, which could refuse the very change the
        // user chose to override, and repairs the env section from the recorded text instead.
        TSY_ASSIGN_OR_RETURN(auto repaired, repair_client_env_section(text, ledger->before));
        restored = std::move(repaired);
      } else {
        TSY_ASSIGN_OR_RETURN(auto merged, write_claude_env_block(text, ledger->before, ledger->managed));
        TSY_ASSIGN_OR_RETURN(auto written, claude_settings_text(text, merged, ledger->before));
        restored = std::move(written);
      }
      TSY_TRY(store::replace_client_file_if_unchanged(settings_path, text, restored));
      // The ledger goes last: if replacing the settings fails, the record needed to restore them
      // is still there for another attempt.
      TSY_TRY(remove_ledger(state.data_dir));
    }
    if (subscription) return write_subscription_route_marker(state.data_dir, "claude", parsed_compact);
    return {};
  }

  // The direct service.
  json &env = start["env"];
  if (!env.is_object()) env = json::object();
  // Clearing the owned variables first keeps a leftover such as ANTHROPIC_API_KEY or
  // ANTHROPIC_MODEL from competing with the new service.
  for (const char *name : claude_owned_env_keys()) env.erase(name);
  env["ANTHROPIC_BASE_URL"] = provider_base_url_for_client(selected->base_url);
  env["ANTHROPIC_AUTH_TOKEN"] = selected->bearer_token;
  claude_model_family_env(env, selected->claude_models);
  TSY_ASSIGN_OR_RETURN(auto next, claude_settings_edited(text, start));
  // Checked before the ledger is written, so a read-only file does not leave a record of a change
  // that could not happen.
  TSY_TRY(store::refuse_read_only_client_file(settings_path));
  // The ledger is written before the settings. If the second write fails, the file still holds its
  // earlier values, which the merge accepts where they equal the recorded originals. An existing
  // "before" is carried over: switching from service A to B to C still restores the text that
  // preceded A.
  TSY_TRY(
      write_ledger(state.data_dir, ClaudeDirectLedger{ledger ? ledger->before : text, next, settings_path.string()}));
  return store::replace_client_file_if_unchanged(settings_path, text, next);
}

}  // namespace tessary::clients
