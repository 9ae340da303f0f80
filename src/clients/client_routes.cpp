/*
 * Points installed clients at the local gateway according to the stored routes.
 * inspect_client_route reports a client's state with a digest of its files, and a route carries
 * the digest that was accepted for it. reconcile_client_routes undoes the previous takeover,
 * compares that digest with the files as they are then, and passes the new contents to
 * write_client_takeover, which stores evidence before it changes a file and rolls back on failure.
 * read_settings_checked stands apart and detects whether the settings file on disk still matches
 * the settings in memory.
 */
#include "clients/client_routes.hpp"

#include <algorithm>

#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/utf8_text.hpp"
#include "clients/client_config_paths.hpp"
#include "clients/client_config_rules.hpp"
#include "clients/client_detection.hpp"
#include "clients/client_identity.hpp"
#include "clients/client_restore.hpp"
#include "clients/formats/jsonc_editor.hpp"
#include "clients/json_client_wiring.hpp"
#include "store/credential_store.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {

namespace fs = std::filesystem;
using nlohmann::json;
using Paths = std::vector<fs::path>;

namespace {

bool has_configuration_writer(std::string_view id) {
  const auto writers = configuration_writer_clients();
  return std::find(writers.begin(), writers.end(), id) != writers.end();
}

// A predicate supplied with the state decides alone; the built-in list is consulted only when
// there is none.
bool is_model_client(const ClientWiringState &state, std::string_view id) {
  return state.is_model_client_id ? state.is_model_client_id(id) : is_configurable_client(id);
}

// The file's text for the digest; nothing when it is missing or counts as missing.
Result<std::optional<std::string>> digest_content(std::string_view client_id, const fs::path &path) {
  TSY_TRY(refuse_symlinked_config_path(path));
  auto read = store::read_state_file(path);
  if (!read.ok() || !read->has_value() || client_id != "vscode") return read;
  const std::string name = path.filename().string();
  if (name != "chatLanguageModels.json" && name != "settings.json") return read;
  TSY_ASSIGN_OR_RETURN(auto value, jsonc_to_value(**read));
  // For these two VS Code files an empty [] or {} gives the same digest as no file, so one left
  // behind empty does not look like a changed configuration. Text that does not parse fails the
  // digest instead.
  const bool empty =
      name == "chatLanguageModels.json" ? (value.is_array() && value.empty()) : (value.is_object() && value.empty());
  return empty ? std::optional<std::string>() : std::move(*read);
}

bool present(const json &value, std::string_view path) { return base::json_path(value, path) != nullptr; }

// A missing value or one that is not a string gives false, so only a text that really differs
// counts.
bool string_other_than(const json *value, std::string_view text) {
  return value && value->is_string() && value->get<std::string>() != text;
}

// The JSON rules by client: the file already names a model of the user's own.
bool json_names_own_model(std::string_view id, const json &value) {
  // A model "tessary/x" is not counted as the user's own, while "other/x" is.
  if (id == "opencode") {
    const json *model = base::json_member(value, "model");
    return model && model->is_string() && !model->get<std::string>().starts_with("tessary/");
  }
  if (id == "gemini-cli")
    return string_other_than(base::json_path(value, "/security/auth/selectedType"), "gemini-api-key");
  if (id == "pi") {
    return present(value, "/defaultModel") ||
           string_other_than(base::json_member(value, "defaultProvider"), "tessary") ||
           present(value, "/providers/tessary");
  }
  if (id == "crush") {
    return present(value, "/models/large") || present(value, "/models/small") || present(value, "/providers/tessary");
  }
  if (id == "droid") return present(value, "/sessionDefaultSettings/model") || present(value, "/customModels");
  // A file whose top level is an array counts even when the array is empty.
  if (id == "codebuddy-code" || id == "workbuddy") {
    return value.is_array() || present(value, "/models") || present(value, "/model");
  }
  if (id == "cline") {
    return present(value, "/lastUsedProvider") || present(value, "/actModeApiProvider") ||
           present(value, "/planModeApiProvider");
  }
  if (id == "vscode") return (value.is_array() && !value.empty()) || base::json_member(value, "chat.defaultModel");
  // Every id not handled above ends up here, where only a non-empty string as the model name
  // counts.
  const json *name = base::json_path(value, "/model/name");
  return name && name->is_string() && !name->get<std::string>().empty();
}

// Decides line by line without parsing YAML: blank lines, comments and a bare [] are no entries. A
// file with "# note" and "[]" gives false, but "[] # note" on one line gives true because only the
// exact text [] is passed over.
bool patch_file_has_entries(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::trim_ascii(text.substr(start, end - start));
    if (!line.empty() && line.front() != '#' && line != "[]") return true;
    start = end + 1;
  }
  return false;
}

// A missing member, or no route at all, becomes null, so the report has the same keys for every
// client.
json route_member(const json *route, std::string_view name) {
  const json *value = base::json_member(route, name);
  return value ? *value : json(nullptr);
}

// Only an explicit false disables a route; a missing or mistyped member leaves it enabled.
bool route_enabled(const json *route) {
  const json *enabled = base::json_member(route, "enabled");
  return !(enabled && enabled->is_boolean() && !enabled->get<bool>());
}

// After a failed write: the files already written go back and the evidence with them.
// When that cannot finish, the evidence of what was written stays for a later restore,
// and the message says so.
Status roll_back(const ClientWiringState &state, std::string_view id, const json &records, std::size_t written,
                 const std::string &message) {
  // An interrupted takeover gets a different message once everything is back, so the user can tell
  // a finished rollback from one that left evidence behind. Either way the result is a failure,
  // because the takeover did not happen.
  const bool interrupted = message == kTakeoverInterrupted;
  const std::string rolled_back = interrupted ? kTakeoverInterruptedRestored : message;
  auto unfinished = [&](const std::string &why) {
    if (interrupted) return fail(std::string(kTakeoverInterrupted) + "：" + why);
    return fail(message + "；" + kRollbackUnfinished + why);
  };
  const fs::path evidence = client_wiring_evidence_path(state.data_dir, id);
  json done(json::value_t::array);
  for (std::size_t i = 0; i < written; ++i) done.push_back(records[i]);
  // With no file written, the evidence describes changes that were never made, and removing it
  // completes the rollback.
  if (done.empty()) {
    std::error_code ec;
    fs::remove(evidence, ec);
    if (ec) return unfinished(ec.message());
    return fail(rolled_back);
  }
  // Only the files that were written are undone; the others hold the user's text.
  if (auto narrowed = store::replace_file_atomically(evidence, done.dump()); !narrowed.ok())
    return unfinished(narrowed.error());
  if (auto restored = restore_managed_client_blocks(state, id); !restored.ok()) return unfinished(restored.error());
  return fail(rolled_back);
}

// Expects records[i] to belong to writes[i], because roll_back takes the first entries of records
// as the files already written.
Status write_client_files(const ClientWiringState &state, std::string_view id,
                          const std::vector<ClientFileWrite> &writes, const json &records) {
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const ClientFileWrite &write = writes[i];
    const json &record = write.record;
    std::error_code ec;
    fs::create_directories(write.file.parent_path(), ec);
    if (ec) return roll_back(state, id, records, i, ec.message());
    auto read = store::read_state_file(write.file);
    if (!read.ok()) return roll_back(state, id, records, i, read.error());
    const json *existed = base::json_member(record, "beforeExisted");
    const bool before_existed = existed && existed->is_boolean() && existed->get<bool>();
    const std::string before(base::json_text_member(record, "before"));
    // The file must still be as it was when the write was prepared: the same text, or still
    // absent. An edit made in between stops the takeover, as its content was built from the older
    // text.
    const bool unchanged = before_existed ? (read->has_value() && **read == before) : !read->has_value();
    if (!unchanged) return roll_back(state, id, records, i, kTakeoverInterrupted);
    auto replaced =
        store::replace_client_file_if_unchanged(write.file, before_existed ? before : std::string(), write.content);
    if (!replaced.ok()) return roll_back(state, id, records, i, replaced.error());
    const bool private_file = base::json_member(record, "yamlMapping") != nullptr ||
                              (id == "cline" && write.file.filename() == "secrets.json");
    if (private_file) {
      if (auto made = store::check_private_path(write.file, false); !made.ok()) {
        // This file has already been replaced, so it counts as written. For the second file, i is
        // 1: a failed replacement undoes 1 file, a failure here undoes 2.
        return roll_back(state, id, records, i + 1, made.error());
      }
    }
  }
  return ok_status();
}

Status reconcile_one(const ClientWiringState &state, std::uint16_t port, const std::string &id, const json &route,
                     bool direct_evidence_existed) {
  // The earlier takeover is undone first, so the digest below describes the user's own
  // configuration and not the gateway's entries.
  if (config_entry_exists(client_wiring_evidence_path(state.data_dir, id))) {
    TSY_TRY(restore_managed_client_blocks(state, id));
  }
  TSY_ASSIGN_OR_RETURN(auto status, inspect_client_route(state, id));
  // For VS Code the direct connection has just been undone by the caller, which may have changed
  // these files after the digest was accepted, so the comparison is skipped that one time.
  if (!(id == "vscode" && direct_evidence_existed)) {
    const json *accepted = base::json_member(route, "acceptedDigest");
    if (!accepted || !accepted->is_string() || *accepted != (status)["configDigest"]) {
      return fail(client_display_label(id) + " 配置已变化，原文件已保留，请重新确认接管");
    }
  }
  TSY_ASSIGN_OR_RETURN(auto writes, apply_json_client_models(state, id, port, route));
  return write_client_takeover(state, id, writes);
}

// The settings as a value in which the older "providers" layout is reduced to what
// identifies the connections.
json serialize_settings_identity(const store::Settings &settings) {
  json value = store::write_settings_value(settings);
  if (value.contains("providers")) {
    // Differences elsewhere inside "providers" do not count when two settings are compared; only
    // the connections and the selected one do. Missing members get fixed defaults so that both
    // sides have the same shape.
    value["providers"] = {{"version", 1},
                          {"identityVersion", 2},
                          {"connections", value.value("connections", json::array())},
                          {"selected", value.value("selected", json(nullptr))}};
  }
  return value;
}

}  // namespace

// Feeds each path, a zero byte, a presence byte and then the content into one hash. The presence
// byte keeps a missing file apart from an empty one, and the order of the paths matters: the same
// files listed differently give another digest.
Result<std::string> client_config_digest(std::string_view client_id, const Paths &paths) {
  std::string fed;
  for (const fs::path &path : paths) {
    TSY_ASSIGN_OR_RETURN(auto content, digest_content(client_id, path));
    fed += base::utf8_lossy(path.string());
    fed.push_back('\0');
    fed.push_back(content.has_value() ? '\x01' : '\0');
    if (content.has_value()) fed += *content;
  }
  return base::sha256_hex(fed);
}

Result<bool> client_holds_own_configuration(std::string_view id, const Paths &paths) {
  for (const fs::path &path : paths) {
    TSY_ASSIGN_OR_RETURN(auto read, store::read_state_file(path));
    if (!read.has_value()) continue;
    const std::string &text = *read;
    const std::string extension = path.extension().string();
    if (extension == ".toml") {
      // Any text in a TOML file counts, even a lone comment, since its keys are not examined.
      if (!base::trim_ascii(text).empty()) return true;
    } else if (id == "deepseek-harness" && path.filename() == "cordis.patch.yml") {
      if (patch_file_has_entries(text)) return true;
    } else if (extension == ".json" || extension == ".jsonc") {
      // JSON that does not parse makes the whole answer fail rather than count as no
      // configuration.
      TSY_ASSIGN_OR_RETURN(auto value, jsonc_to_value(text));
      if (json_names_own_model(id, value)) return true;
    }
  }
  return false;
}

bool client_has_evidence(const ClientWiringState &state, std::string_view id) {
  if (!has_configuration_writer(id)) return false;
  if (config_entry_exists(client_wiring_evidence_path(state.data_dir, id))) return true;
  return id == "vscode" && config_entry_exists(copilot_direct_evidence_path(state.data_dir));
}

// A client that is known but not configurable is reported with no paths and automatic false; its
// digest is then that of empty input.
Result<json> inspect_client_route(const ClientWiringState &state, std::string_view id) {
  if (!is_model_client(state, id)) return fail(kInvalidClient);
  Paths paths;
  if (is_configurable_client(id)) {
    TSY_ASSIGN_OR_RETURN(auto listed, client_config_paths(state, id));
    paths = std::move(listed);
  }
  TSY_ASSIGN_OR_RETURN(auto digest, client_config_digest(id, paths));
  TSY_ASSIGN_OR_RETURN(auto own, client_holds_own_configuration(id, paths));
  const json *route = stored_client_route(state.settings, id);
  json path_texts = json::array();
  for (const fs::path &path : paths) path_texts.push_back(base::utf8_lossy(path.string()));
  // A takeover needs the user's consent only if the files hold a configuration of their own and no
  // evidence exists. With evidence, the entries found may be the ones an earlier takeover wrote.
  return json{{"client", std::string(id)},
              {"providerId", route_member(route, "providerId")},
              {"model", route_member(route, "model")},
              {"enabled", route_enabled(route)},
              {"automatic", is_configurable_client(id)},
              {"baseUrl", state.gateway_port ? json(client_gateway_base_url(*state.gateway_port, id)) : json(nullptr)},
              {"configDigest", digest},
              {"requiresTakeover", !client_has_evidence(state, id) && own},
              {"configPaths", path_texts}};
}

Status write_client_takeover(const ClientWiringState &state, std::string_view id,
                             const std::vector<ClientFileWrite> &writes) {
  json records = json::array();
  // All files are checked before anything is stored, so one symlinked or read-only file refuses
  // the takeover with no evidence left behind.
  for (const ClientFileWrite &write : writes) {
    TSY_TRY(refuse_symlinked_config_path(write.file));
    TSY_TRY(store::refuse_read_only_client_file(write.file));
    records.push_back(write.record);
  }
  // The evidence goes to disk before the first file changes. If the process ends halfway, a later
  // restore still knows the earlier texts.
  TSY_TRY(store::replace_file_atomically(client_wiring_evidence_path(state.data_dir, id), records.dump()));
  return write_client_files(state, id, writes, records);
}

Result<SkippedClientRoutes> reconcile_client_routes(const ClientWiringState &state, std::uint16_t port,
                                                    std::optional<std::string_view> only_client) {
  SkippedClientRoutes skipped;
  // Has to be read before the restore below, which removes that evidence on success.
  const bool direct_existed = config_entry_exists(copilot_direct_evidence_path(state.data_dir));
  if (!only_client || *only_client == "vscode") TSY_TRY(restore_copilot_direct_models(state));
  auto routes = state.settings.extras.find("clientRoutes");
  if (routes == state.settings.extras.end() || !routes->second.is_object()) return skipped;
  for (const auto &[id, route] : routes->second.items()) {
    if (only_client && id != *only_client) continue;
    if (!route.is_object() || !route_enabled(&route) || !is_configurable_client(id)) continue;
    // Routes whose connection no longer exists, like those of clients not installed, are passed
    // over without being reported as skipped.
    if (!store::find_connection(state.settings, base::json_text_member(route, "providerId"))) continue;
    if (!detect_client_installation(state.search, id)) continue;
    Status wired = reconcile_one(state, port, id, route, direct_existed);
    if (wired.ok()) continue;
    // A failure ends the run when one client was asked for, or when evidence remains and files may
    // still hold gateway entries. Otherwise the client is noted as skipped and the rest go on.
    if (only_client || config_entry_exists(client_wiring_evidence_path(state.data_dir, id)))
      return std::move(wired).take_error();
    skipped.emplace(id, wired.error());
  }
  return skipped;
}

Result<std::string> read_settings_checked(const ClientWiringState &state) {
  if (state.settings_load_failure) return fail(*state.settings_load_failure);
  TSY_ASSIGN_OR_RETURN(auto read, store::read_state_file(state.data_dir / "settings.json"));
  // A missing or empty settings file gives an empty text and is not compared with the settings in
  // memory.
  if (!read.has_value() || (read)->empty()) return std::string();
  json value = json::parse(*read, nullptr, false);
  if (!value.is_object()) return fail(kSettingsChangedUnreadable);
  // Older layouts are lifted before reading, so a file that differs only in its layout is not
  // reported as changed.
  store::lift_older_connections(value);
  auto settings = store::read_settings(value);
  if (!settings.ok()) return fail(kSettingsChangedUnreadable);
  if (serialize_settings_identity(*settings) != serialize_settings_identity(state.settings)) {
    return fail(kSettingsChangedOutside);
  }
  // Answers the text exactly as read, not a rewritten form of the parsed settings.
  return std::move(*read);
}

}  // namespace tessary::clients
