#include "clients/gateway_wiring.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "catalog/catalog_messages.hpp"
#include "catalog/codex_model_catalog.hpp"
#include "clients/claude/claude_env.hpp"
#include "clients/claude/claude_provider.hpp"
#include "clients/claude/claude_settings.hpp"
#include "clients/client_repair.hpp"
#include "clients/clients_messages.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_direct_ledger.hpp"
#include "clients/codex/codex_origins.hpp"
#include "clients/codex/codex_provider.hpp"
#include "clients/codex/codex_toml.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
using nlohmann::json;
namespace {

constexpr const char *kOfficialChatgptBackend = "https://chatgpt.com/backend-api";

std::string loopback(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// A window of 0 means that none is set: it gives an empty optional, so the number 0 is not written
// as a context window. A window of 200000 becomes the TOML integer 200000.
std::optional<TomlItem> window_item(std::uint64_t window) {
  if (window == 0) return std::nullopt;
  return toml_value_from_json(json(window));
}

// Services that do not speak Responses cannot serve Codex's built-in web search.
Status apply_web_search_rule(const ClientWiringState &state, TomlDocument &document,
                             const store::Provider &connection) {
  // A web_search entry already in the file wins, whatever its value, and a connection backed by a
  // subscription account is left alone too.
  if (document.get({"web_search"}) || !connection.subscription_account_id.empty()) return {};
  // Without a resolver the protocol counts as "responses" and the setting stays untouched. A
  // resolver that answers "openai-completions" passes the check below and gets web_search =
  // "disabled".
  const std::string protocol = state.resolve_connection_protocol
                                   ? state.resolve_connection_protocol(connection, connection.codex_model, "responses")
                                   : "responses";
  if (protocol == "responses" || protocol == "openai-responses") return {};
  return toml_set_table_item(document, "web_search", toml_string("disabled"));
}

// Takes over model_catalog_json only when it has no text value or already names our own file under
// codex_home, so wiring twice works while a catalog of the user's is refused.
Status point_catalog_at_connection(const ClientWiringState &state, TomlDocument &document,
                                   const store::Provider &connection) {
  const std::string own = (state.codex_home / catalog::kCodexModelCatalogFile).string();
  auto named = toml_text(document.get({"model_catalog_json"}));
  // Tested before the catalog is written, so that a refusal leaves no catalog file behind.
  if (named && *named != own) return fail(kForeignCatalogBeforeTrace);
  TSY_ASSIGN_OR_RETURN(auto written, write_connection_codex_catalog(state, connection));
  // The key is set only when the writer answers that there is a catalog; otherwise the document
  // keeps what it had.
  if (written) TSY_TRY(toml_set_table_item(document, "model_catalog_json", toml_string(own)));
  return {};
}

// Leaves Codex's provider choice and model as they are and changes addresses only. The caller must
// have checked that plan.connection is set, since it is dereferenced here without a test.
Status wire_official(const ClientWiringState &state, TomlDocument &document, const CodexRoutePlan &plan,
                     std::uint16_t port) {
  const store::Provider &connection = *plan.connection;
  // This connection stands for a provider the file already names, so only that provider's base_url
  // moves and the openai keys below stay untouched.
  if (connection.id == "client-codex")
    return set_codex_provider_field(document, connection.codex_provider_id, "base_url",
                                    toml_string(loopback(port) + "/v1"));
  TSY_TRY(toml_set_table_item(document, "openai_base_url",
                              toml_string(loopback(port) + (plan.chatgpt_login ? "" : "/v1"))));
  // A chatgpt_base_url already in the file is kept; the official address is filled in only where
  // the key is missing.
  if (plan.chatgpt_login && !document.get({"chatgpt_base_url"}))
    TSY_TRY(toml_set_table_item(document, "chatgpt_base_url", toml_string(kOfficialChatgptBackend)));
  // True only when model_provider holds exactly this text; a missing key compares as false.
  bool alias = toml_text(document.get({"model_provider"})) == "tessary";
  if (!alias) {
    // The file may select another provider while the direct ledger still counts the "tessary"
    // table as ours. The ledger is read only when the selected provider has not settled the
    // question.
    TSY_ASSIGN_OR_RETURN(auto ours, read_codex_direct_ledger(state, document));
    alias = ours;
  }
  const std::string alias_path = plan.chatgpt_login ? "/backend-api/codex" : "/v1";
  if (alias)
    TSY_TRY(set_codex_provider_field(document, "tessary", "base_url", toml_string(loopback(port) + alias_path)));
  return {};
}

// Selects the provider "openai" and moves its address to the gateway, instead of switching Codex
// to the "tessary" table. `original` must be the file's text before any edit, because the ledger
// check at the end depends on it.
Status wire_keeping_official_login(const ClientWiringState &state, TomlDocument &document,
                                   const store::Provider &connection, const std::string &original, std::uint16_t port) {
  TSY_TRY(toml_set_table_item(document, "model_provider", toml_string("openai")));
  TSY_TRY(toml_set_table_item(document, "openai_base_url", toml_string(loopback(port) + "/v1")));
  if (!connection.codex_model.empty())
    TSY_TRY(toml_set_table_item(document, "model", toml_string(connection.codex_model)));
  TSY_TRY(toml_set_table_item(document, "model_context_window", window_item(connection.codex_context_window)));
  // A subscription connection keeps the web search and catalog settings the file already has.
  if (connection.subscription_account_id.empty()) {
    TSY_TRY(apply_web_search_rule(state, document, connection));
    TSY_TRY(point_catalog_at_connection(state, document, connection));
  }
  // By now `document` names "openai" as its provider and carries other edits, so the ledger is
  // compared with a fresh parse of the untouched text instead.
  TSY_ASSIGN_OR_RETURN(auto read_again, parse_codex_toml(original));
  TSY_ASSIGN_OR_RETURN(auto ours, read_codex_direct_ledger(state, read_again));
  if (ours) TSY_TRY(set_codex_provider_field(document, "tessary", "base_url", toml_string(loopback(port) + "/v1")));
  return {};
}

// Routes Codex through a provider table named "tessary", made on first use and reused afterwards.
// The fields set below replace their counterparts in that table, and its other keys stay.
Status wire_through_alias(const ClientWiringState &state, TomlDocument &document, const store::Provider &connection,
                          std::uint16_t port) {
  TSY_TRY(apply_web_search_rule(state, document, connection));
  // A file without model_provider is treated as using "openai", the provider Codex falls back to.
  const std::string current = toml_text(document.get({"model_provider"})).value_or("openai");
  // On first use the table starts as a copy of the current provider's, so that its extra keys
  // carry over: model_provider = "acme" copies model_providers.acme to model_providers.tessary. An
  // existing "tessary" table is not overwritten, and without a table to copy the fields below
  // start a new one.
  if (current != "tessary" && !document.get({"model_providers", "tessary"})) {
    if (auto table = document.get({"model_providers", current}))
      TSY_TRY(document.set({"model_providers", "tessary"}, *table));
  }
  TSY_TRY(toml_set_table_item(document, "model_provider", toml_string("tessary")));
  TSY_TRY(set_codex_provider_field(document, "tessary", "name", toml_string(connection.display_name)));
  // Codex speaks Responses to the gateway whatever protocol the connection itself uses; that
  // difference is why the web search rule asks for the connection's own protocol.
  TSY_TRY(set_codex_provider_field(document, "tessary", "wire_api", toml_string("responses")));
  TSY_TRY(set_codex_provider_field(document, "tessary", "supports_websockets", toml_value_from_json(json(false))));
  if (!connection.codex_model.empty())
    TSY_TRY(toml_set_table_item(document, "model", toml_string(connection.codex_model)));
  TSY_TRY(toml_set_table_item(document, "model_context_window", window_item(connection.codex_context_window)));
  // The gateway adds the connection's credential itself; Codex only needs something
  // to send.
  TSY_TRY(
      set_codex_provider_field(document, "tessary", "experimental_bearer_token", toml_string(kCodexPlaceholderToken)));
  if (connection.subscription_account_id.empty()) TSY_TRY(point_catalog_at_connection(state, document, connection));
  TSY_TRY(set_codex_provider_field(document, "tessary", "base_url", toml_string(loopback(port) + "/v1")));
  // Has to come after the copy above, which can bring these keys along from the provider it was
  // taken from.
  if (has_native_auth_token_arg(document, "tessary")) {
    for (const char *key : {"auth", "http_headers", "env_http_headers"})
      TSY_TRY(set_codex_provider_field(document, "tessary", key, std::nullopt));
  }
  return {};
}

// The settings text to write for Claude Code while it runs through the gateway: only
// the variables it needs change, the rest of the user's text stays as it is.
Result<std::string> wired_claude_text(const std::string &text, const store::Provider *connection, std::uint16_t port) {
  json settings = json::object();
  // An empty text starts from an empty object. Text that is not a JSON object is refused rather
  // than replaced, so a damaged file is not lost.
  if (!text.empty()) {
    auto parsed = base::try_parse_json(text);
    if (!parsed || !parsed->is_object()) return fail(kClaudeSettingsDamaged);
    settings = std::move(*parsed);
  }
  // Indexing creates a null member when "env" is missing, so a missing and a null "env" both
  // become an empty object. Any other kind, such as a list, is refused.
  json &env = settings["env"];
  if (env.is_null()) env = json::object();
  if (!env.is_object()) return fail(kClaudeEnvNotObject);
  // Without a connection, as when only an existing takeover was found, the credentials and model
  // variables stay and just the address below changes.
  if (connection != nullptr) {
    // The API key is dropped so that the placeholder token set next stands alone, and the user's
    // key is not in the file while the gateway is in use.
    env.erase("ANTHROPIC_API_KEY");
    // The gateway authenticates upstream with the connection's own credential.
    env["ANTHROPIC_AUTH_TOKEN"] = kClaudePlaceholderToken;
    claude_model_family_env(env, connection->claude_models);
  }
  env["ANTHROPIC_BASE_URL"] = loopback(port) + "/_tsy/claude";
  return claude_settings_edited(text, settings);
}

}  // namespace

// The writer, the reader and the set-aside copy all take the path from here, so they agree on one
// ledger per data directory.
std::filesystem::path gateway_recovery_ledger_path(const std::filesystem::path &data_dir) {
  return data_dir / "gateway-recovery.json";
}

namespace {

// Codex's file read and wired in memory.
struct CodexWiring {
  // Kept as read, next to the wired text: its text becomes the ledger's "before" and the content
  // the file must still have when it is replaced.
  CodexConfig config;
  std::string written;
};

// Needs plan.connection to be set; the caller tests it first. Replacing config.toml is left to the
// caller, after the ledger.
Result<CodexWiring> wire_codex_text(const ClientWiringState &state, std::uint16_t port, const CodexRoutePlan &plan) {
  TSY_ASSIGN_OR_RETURN(auto config, read_codex_config_document(state.codex_home));
  // The edits go into a copy, so `config` still describes the file as it was read.
  TomlDocument document = config.document;
  const store::Provider &connection = *plan.connection;
  // An official route wins over the preserveOfficialLogin setting, which is consulted only for
  // other connections.
  if (plan.official)
    TSY_TRY(wire_official(state, document, plan, port));
  else if (codex_enhancement(state.settings, "preserveOfficialLogin"))
    TSY_TRY(wire_keeping_official_login(state, document, connection, config.text, port));
  else
    TSY_TRY(wire_through_alias(state, document, connection, port));
  // A file its owner made read-only is refused before anything is written.
  TSY_TRY(store::refuse_read_only_client_file(codex_config_path(state.codex_home)));
  std::string written = document.text();
  return CodexWiring{std::move(config), std::move(written)};
}

// Claude Code's settings before and as wired; nothing when Claude Code is not wired.
Result<std::optional<std::pair<std::string, std::string>>> wire_claude_text(const ClientWiringState &state,
                                                                            const std::filesystem::path &claude_path,
                                                                            std::uint16_t port) {
  using Answer = std::optional<std::pair<std::string, std::string>>;
  if (!client_enabled(state, "claude")) return Answer();
  // Unset means that Claude Code is not wired. An empty string is different: the settings were
  // read and are empty, and they are wired all the same.
  std::optional<std::string> before;
  const store::Provider *connection = selected_connection_for(state.settings, "claude");
  if (connection != nullptr) {
    // Runs before the text is read, so `before` holds the settings as this call leaves them, and a
    // restore leads back to those.
    TSY_TRY(apply_claude_code_provider(state, claude_path, false));
    TSY_ASSIGN_OR_RETURN(auto text, read_client_settings_text(claude_path));
    before = std::move(text);
  } else if (state.check_claude_takeover) {
    TSY_ASSIGN_OR_RETURN(auto found, state.check_claude_takeover(claude_path));
    if (found.has_value()) {
      TSY_ASSIGN_OR_RETURN(auto text, read_client_settings_text(claude_path));
      before = std::move(text);
    }
  }
  if (!before) return Answer();
  TSY_ASSIGN_OR_RETURN(auto wired, wired_claude_text(*before, connection, port));
  // Checked here so that a read-only file counts as a skipped client before the ledger exists, not
  // as a failed write after it.
  TSY_TRY(store::refuse_read_only_client_file(claude_path));
  return Answer(std::pair{std::move(*before), std::move(wired)});
}

}  // namespace

Result<SkippedClients> wire_codex_and_claude_to_gateway(const ClientWiringState &state, std::uint16_t port,
                                                        const CodexRoutePlan &plan, const SkippedClients &left_out) {
  // Each client's file as it is now, wired in memory; Codex's only when it is wired.
  // One whose file is refused is left as it is with its reason, so that it never stands
  // in the other's way.
  TSY_ASSIGN_OR_RETURN(auto claude_path,
                       resolve_claude_settings_path(state.data_dir, state.claude_dir, state.pending_restore));
  // Reasons passed in are carried over, and emplace below does not replace an entry that is
  // already there.
  SkippedClients skipped = left_out;
  std::optional<CodexWiring> codex;
  if (plan.connection.has_value()) {
    // The error is kept as a reason instead of being returned, so Claude Code still gets its turn.
    // The path resolver above is different: its failure ends the whole call.
    auto wired = wire_codex_text(state, port, plan);
    if (wired.ok())
      codex = std::move(*wired);
    else
      skipped.emplace("codex", wired.error());
  }
  std::optional<std::pair<std::string, std::string>> claude;
  if (!left_out.contains("claude")) {
    if (auto wired = wire_claude_text(state, claude_path, port); wired.ok())
      claude = std::move(*wired);
    else
      skipped.emplace("claude", wired.error());
  }

  // The ledger, before either file.
  const json ledger = {{"before", codex ? codex->config.text : std::string()},
                       {"managed", codex ? codex->written : std::string()},
                       {"port", port},
                       {"codexManaged", codex.has_value()},
                       {"codexOfficial", codex.has_value() && plan.official},
                       {"claude", claude ? json::array({claude->first, claude->second}) : json()},
                       {"claudeConfigPath", claude_path.string()}};
  // Written even when neither client is wired; "codexManaged" is then false and "claude" null, so
  // a restore finds nothing to put back. The ledger must precede the files, because a stop between
  // the writes would otherwise leave a wired file without its earlier text.
  TSY_TRY(store::replace_file_atomically(gateway_recovery_ledger_path(state.data_dir), base::stored_json(ledger)));

  // The files, each only while it still holds what was read.
  if (codex) {
    // The directory may be missing when Codex has no config yet; one that already exists is not an
    // error.
    std::error_code error;
    std::filesystem::create_directories(state.codex_home, error);
    if (error) return fail(catalog::kCodexCatalogDirCreateFailedPrefix + error.message());
    TSY_TRY(store::replace_client_file_if_unchanged(codex_config_path(state.codex_home), codex->config.text,
                                                    codex->written));
  }
  // If this write fails, Codex's new text is already in place, and the ledger holds what is needed
  // to put it back.
  if (claude) TSY_TRY(store::replace_client_file_if_unchanged(claude_path, claude->first, claude->second));
  return skipped;
}

namespace {

// A write that is worked out but not yet made, so that both clients can be checked before either
// file is touched.
struct PlannedWrite {
  std::filesystem::path path;
  std::string current;  // what the file holds now ("" when missing)
  std::string restored;
  bool remove = false;  // the file did not exist before and holds nothing else now
};

// Carries out one plan. Removing a file that is already gone reports no error and counts as done.
Status write_planned(const PlannedWrite &write) {
  if (!write.remove) return store::replace_client_file_if_unchanged(write.path, write.current, write.restored);
  std::error_code error;
  std::filesystem::remove(write.path, error);
  if (error) return fail(kCannotDeletePrefix + write.path.string() + "：" + error.message());
  return {};
}

}  // namespace

Result<std::optional<GatewayTakeoverTexts>> read_gateway_takeover_texts(const std::filesystem::path &data_dir) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(gateway_recovery_ledger_path(data_dir)));
  if (!text.has_value()) return std::optional<GatewayTakeoverTexts>();
  auto ledger = base::try_parse_json(*text);
  if (!ledger || !ledger->is_object()) return fail(kGatewayLedgerDamaged);

  GatewayTakeoverTexts texts;
  // Only a JSON true counts. With anything else the Codex texts are not looked at, and
  // codex_managed stays false.
  if (base::json_member_or_null(*ledger, "codexManaged") == true) {
    const json *before = base::json_member(*ledger, "before");
    const json *managed = base::json_member(*ledger, "managed");
    // Both texts are required, since a restore weighs the current file against what was there
    // before and what was written.
    if (before == nullptr || !before->is_string() || managed == nullptr || !managed->is_string())
      return fail(kGatewayLedgerDamaged);
    texts.codex_managed = true;
    texts.codex_url_only = base::json_member_or_null(*ledger, "codexOfficial") == true;
    texts.codex_before = before->get<std::string>();
    texts.codex_written = managed->get<std::string>();
  }
  // A missing member is treated like null: Claude Code was not wired. Otherwise it must be exactly
  // two strings, the earlier text first.
  if (const json *pair = base::json_member(*ledger, "claude"); pair != nullptr && !pair->is_null()) {
    if (!pair->is_array() || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string())
      return fail(kGatewayLedgerDamaged);
    texts.claude.emplace((*pair)[0].get<std::string>(), (*pair)[1].get<std::string>());
  }
  // Taken over without a check here; the restore compares it with the path it resolves itself.
  texts.claude_config_path = std::string(base::json_text_member(*ledger, "claudeConfigPath"));
  return std::optional<GatewayTakeoverTexts>(std::move(texts));
}

Result<RestoreReport> restore_gateway_wiring(const ClientWiringState &state, DamagedFiles damaged) {
  TSY_ASSIGN_OR_RETURN(auto read, read_gateway_takeover_texts(state.data_dir));
  if (!read.has_value()) return RestoreReport();
  return restore_gateway_takeover(state, *read, {}, damaged);
}

Status keep_gateway_ledger_aside(const std::filesystem::path &data_dir) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(gateway_recovery_ledger_path(data_dir)));
  if (!text.has_value()) return {};
  // The time in the name keeps copies from different moments apart: at 1700000000000 the file is
  // gateway-recovered-1700000000000.json.
  const auto kept = data_dir / ("gateway-recovered-" + std::to_string(base::now_unix_ms()) + ".json");
  return store::replace_file_atomically(kept, *text);
}

Result<RestoreReport> restore_gateway_takeover(const ClientWiringState &state, const GatewayTakeoverTexts &texts,
                                               const std::function<Status()> &before_writes, DamagedFiles damaged) {
  // A file that is gone holds nothing of the takeover: it is never made again, and one
  // that existed before the takeover was deleted by the user, which is reported.
  RestoreReport report;
  // A file that cannot be read or parsed: the refusal, or (kept aside) the report.
  auto left_damaged = [&](const char *client, const std::filesystem::path &path, std::string_view cause) -> Status {
    const std::string reason = damaged_file_reason(path, cause);
    if (damaged == DamagedFiles::refuse) return fail(reason);
    report.emplace(client, reason);
    return {};
  };
  std::optional<PlannedWrite> codex;
  if (texts.codex_managed) {
    const std::filesystem::path path = codex_config_path(state.codex_home);
    auto read = store::read_state_file(path);
    // An unreadable or missing file gets an empty document, so `parsed` fails only on real text.
    // The branches below therefore test the read first, then the parse, then whether the file
    // exists.
    auto parsed = read.ok() && read->has_value() ? parse_codex_toml(**read) : Result<TomlDocument>(TomlDocument());
    if (!read.ok()) {
      TSY_TRY(left_damaged("codex", path, read.error()));
    } else if (!parsed.ok()) {
      TSY_TRY(left_damaged("codex", path, parsed.error()));
    } else if (!read->has_value()) {
      // With no file before the takeover and none now, the earlier state already holds and there
      // is nothing to report.
      if (!texts.codex_before.empty()) report.emplace("codex", kRestoreFileDeleted);
    } else {
      std::string now = std::move(**read);
      // Works from the current text and not from the saved one, so that settings added since are
      // kept. A failure here ends the restore before anything is written, also when damaged files
      // are only reported.
      TSY_ASSIGN_OR_RETURN(
          auto restored, apply_codex_config_fields(now, texts.codex_before, texts.codex_written, texts.codex_url_only));
      // Both conditions are needed: a setting the user added to a file that the wiring created
      // leaves `restored` non-empty, and the file then stays.
      const bool remove = texts.codex_before.empty() && restored.empty();
      codex = PlannedWrite{path, std::move(now), std::move(restored), remove};
    }
  }

  std::optional<PlannedWrite> claude;
  if (texts.claude) {
    const std::string &before = texts.claude->first;
    const std::string &managed = texts.claude->second;
    // The resolver refuses a ledger that names another Claude directory.
    TSY_ASSIGN_OR_RETURN(auto path,
                         resolve_claude_settings_path(state.data_dir, state.claude_dir, state.pending_restore));
    // The recorded texts belong to one path, so a different directory is refused before its file
    // is read.
    if (texts.claude_config_path != path.string()) return fail(kClaudeLedgerOtherDirectory);
    auto read = store::read_state_file(path);
    auto parsed = read.ok() && read->has_value() ? parse_json_object_or_empty(**read) : Result<json>(json::object());
    if (!read.ok()) {
      TSY_TRY(left_damaged("claude", path, read.error()));
    } else if (!parsed.ok()) {
      TSY_TRY(left_damaged("claude", path, parsed.error()));
    } else if (!read->has_value()) {
      if (!before.empty()) report.emplace("claude", kRestoreFileDeleted);
    } else {
      std::string now = std::move(**read);
      TSY_ASSIGN_OR_RETURN(auto value, write_claude_env_block(now, before, managed));
      TSY_ASSIGN_OR_RETURN(auto restored, claude_settings_text(now, value, before));
      // The wiring created the file: nothing but the emptied env is left of it.
      const bool bare = value == json::object() || value == json{{"env", json::object()}};
      // Both {} and {"env": {}} count as bare, while {"env": {}, "theme": "dark"} does not, so a
      // file with a setting of the user's is kept.
      const bool remove = before.empty() && bare;
      claude = PlannedWrite{path, std::move(now), std::move(restored), remove};
    }
  }

  // The last point at which a failure leaves both client files untouched.
  if (before_writes) TSY_TRY(before_writes());
  if (codex) TSY_TRY(write_planned(*codex));
  if (claude) {
    Status written = write_planned(*claude);
    // Codex was written first, so it goes back to the text it had when this restore began, which
    // is still the wired one. The two clients then stay in the same state and the restore can be
    // run again.
    if (!written.ok() && codex) {
      // The expected content is what the first write left: the restored text, or "" after a
      // removal, since a missing file counts as empty here.
      Status back =
          store::replace_client_file_if_unchanged(codex->path, codex->remove ? "" : codex->restored, codex->current);
      // Codex's file changed again in between; that change is kept, and the message carries this
      // next to Claude Code's own error.
      if (!back.ok()) return fail(written.error() + "；Codex 又有外部修改，已保留；请确认修复后继续恢复直连");
    }
    if (!written.ok()) return std::move(written).take_error();
  }
  return report;
}

}  // namespace tessary::clients
