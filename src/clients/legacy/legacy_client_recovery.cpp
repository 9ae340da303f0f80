/*
 * Puts back the client settings named in the older proxy's ledgers, then runs the Desktop and
 * Codex recoveries. For each client the ledger is checked and archived, the configuration is
 * corrected, the outcome goes to the result file, and the ledger is deleted last. This order lets
 * an interrupted run be repeated, since the ledger stays until everything before it has succeeded.
 * The result entries are shared between the two clients, and the first failure ends the whole
 * recovery.
 */
#include "clients/legacy/legacy_client_recovery.hpp"

#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_toml.hpp"
#include "clients/legacy/legacy_codex_ledgers.hpp"
#include "clients/legacy/legacy_codex_records.hpp"
#include "clients/legacy/legacy_codex_recovery.hpp"
#include "clients/legacy/legacy_desktop_recovery.hpp"
#include "clients/legacy/legacy_field_edits.hpp"
#include "clients/loopback_address.hpp"
#include "clients/takeover_checks.hpp"
#include "platform/full_sync.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kLedgerLimit = 16u << 20;
constexpr std::size_t kMaxFields = 256;
constexpr int kProxyProbeMs = 200;

fs::path ledger_path(const ClientWiringState &state, std::string_view client) {
  return state.data_dir / "trace-client-backups" / (std::string(client) + ".json");
}

fs::path result_path(const ClientWiringState &state) { return state.data_dir / "legacy-recovery-result.json"; }

// The digest ties the name to the content: the same ledger maps to the same archive on every
// start, and a ledger with other text gets an archive of its own.
std::string archive_name(std::string_view client, std::string_view text) {
  return "legacy-recovery-" + std::string(client) + "-" + base::sha256_hex(text) + ".json";
}

fs::path client_config_path(const ClientWiringState &state, std::string_view client) {
  return client == "claude" ? claude_settings_file(state) : codex_config_path(state.codex_home);
}

// Refuses a ledger that was written for another configuration file, for instance under a different
// home folder. It runs before the archive and the configuration are touched. The recorded path
// must equal the expected one as text, and the parent folder must pass the canonical check as
// well.
Status check_config_path(const ClientWiringState &state, std::string_view client, const json &ledger) {
  const fs::path expected = client_config_path(state, client);
  const json *recorded = base::json_member(ledger, "configPath");
  if (recorded == nullptr || !recorded->is_string() || recorded->get<std::string>() != expected.string())
    return fail(kLegacyRecoveryPathMismatch);
  const fs::path parent = expected.parent_path();
  if (parent.empty() || !expected.has_filename()) return fail(kLegacyPathInvalid);
  TSY_ASSIGN_OR_RETURN(auto canonical, store::path_is_canonical(parent));
  if (!canonical) return fail(kLegacyRecoveryPathMismatch);
  return ok_status();
}

// The item at model_providers.<provider>.base_url or the top-level openai_base_url,
// as {"present", "value"}.
json previous_of(const std::optional<TomlItem> &item) {
  // "present" is needed because "value" is null for an absent item, and a field that was absent
  // has to be removed again, not set.
  const auto value = toml_to_json(item);
  return json{{"present", value.has_value()}, {"value", value.value_or(json())}};
}

// The one field a version 1 ledger describes.
Result<json> version_one_field(std::string_view client, const json &ledger, std::string_view current) {
  const std::string written_url(base::json_text_member(ledger, "writtenLocalUrl"));
  const std::string original(base::json_text_member(ledger, "originalContent"));
  if (client == "claude") {
    auto parsed = base::try_parse_json(original);
    // Original content that does not parse counts as an empty object, which makes the variable
    // absent before the edit.
    const json before = parsed ? *parsed : json::object();
    const json *value = base::json_member(base::json_member(before, "env"), "ANTHROPIC_BASE_URL");
    return json{{"format", "json-env"},
                {"key", "ANTHROPIC_BASE_URL"},
                {"writtenValue", written_url},
                {"previous", {{"present", value != nullptr}, {"value", value ? *value : json()}}}};
  }
  TSY_ASSIGN_OR_RETURN(auto now, parse_codex_toml(current));
  TSY_ASSIGN_OR_RETURN(auto before, parse_codex_toml(original));
  std::string written = written_url;
  while (written.ends_with('/')) written.pop_back();
  while (written.ends_with("/v1")) written.resize(written.size() - 3);
  written += "/v1";
  // The provider comes from the file as it is now, not from the original, because the field has to
  // be found where it stands today. Without a "model_provider" string, "openai" is used.
  const auto selected = toml_to_json(now.get({"model_provider"}));
  const std::string provider = selected && selected->is_string() ? selected->get<std::string>() : "openai";
  // If the selected provider's section holds the written URL, that is the field to put back.
  // Otherwise the record names the top-level "openai_base_url", and its earlier value is taken
  // from there.
  if (toml_to_json(toml_get_nested(now, provider, "base_url")) == json(written)) {
    return json{{"format", "toml-string"},
                {"key", "base_url"},
                {"sectionHeader", "[model_providers." + base::wire_json_string(provider) + "]"},
                {"writtenValue", written},
                {"previous", previous_of(toml_get_nested(before, provider, "base_url"))}};
  }
  return json{{"format", "toml-string"},
              {"key", "openai_base_url"},
              {"sectionHeader", ""},
              {"writtenValue", written},
              {"previous", previous_of(before.get({"openai_base_url"}))}};
}

// The caller has already limited the version to 1 or 2, so whatever is not 2 here is 1. `current`
// matters for version 1 alone.
Result<json> ledger_fields(std::string_view client, const json &ledger, std::string_view current) {
  if (base::json_member_or_null(ledger, "version") == 2) {
    const json &fields = base::json_member_or_null(ledger, "fields");
    if (!fields.is_array()) return fail(kLegacyFieldLedgerCorrupt);
    if (fields.size() > kMaxFields) return fail(kLegacyTooManyFields);
    return fields;
  }
  TSY_ASSIGN_OR_RETURN(auto field, version_one_field(client, ledger, current));
  return json::array({std::move(field)});
}

// The directory is synced after the unlink, so that the removal itself reaches the disk.
Status delete_file(const fs::path &path) {
  if (::unlink(path.c_str()) != 0) return platform::os_error(errno);
  return platform::sync_directory(path.parent_path());
}

// Writes the applied fields back: a file the older proxy created and nobody touched
// since goes away; otherwise a changed text replaces exactly the text read.
Status write_config(const fs::path &path, const json &ledger, std::string_view current,
                    const LegacyFieldResult &applied) {
  const json *written = base::json_member(ledger, "writtenContent");
  // Each condition guards against deleting a file that the user has a stake in: it must be
  // recorded as not existing before, have no unresolved local value left and still hold the
  // written text to the byte. A missing "fileExisted" reads as null, which is not false, so the
  // file is then kept.
  const bool created_untouched =
      base::json_member_or_null(ledger, "version") == 2 && base::json_member_or_null(ledger, "fileExisted") == false &&
      !applied.unresolved_local && written != nullptr && written->is_string() && written->get<std::string>() == current;
  if (created_untouched) {
    // Reads the file again right before the deletion, because `current` was read before the fields
    // were worked out.
    TSY_ASSIGN_OR_RETURN(auto again, store::read_state_file(path));
    if (!again.has_value() || *again != current) return fail(kLegacyRecoveryConfigChanged);
    return delete_file(path);
  }
  if (applied.text == current) return ok_status();
  return store::replace_client_file_if_unchanged(path, current, applied.text);
}

json archive_field(const std::string &name) {
  // The name is stored as byte numbers: "leg" becomes [108, 101, 103]. Going through unsigned char
  // keeps bytes above 127 from turning negative.
  json bytes = json::array();
  for (unsigned char c : name) bytes.push_back(static_cast<int>(c));
  return json{{"Unix", std::move(bytes)}};
}

// Handles one client's ledger from the first check to its deletion. A missing ledger is success
// and adds no entry. Every refusal before the archive step leaves the disk as it was.
Status recover_client_ledger(const ClientWiringState &state, std::string_view client, json &entries) {
  const fs::path path = ledger_path(state, client);
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(path));
  if (!text.has_value()) return ok_status();
  const std::string &ledger_text = *text;
  if (ledger_text.size() > kLedgerLimit) return fail(kLegacyRecoveryLedgerTooLarge);
  auto parsed = base::try_parse_json(ledger_text);
  if (!parsed) return fail(kLegacyLedgerDamaged);
  const json &ledger = *parsed;
  const json &version = base::json_member_or_null(ledger, "version");
  const json &name = base::json_member_or_null(ledger, "client");
  if (!name.is_string() || name.get<std::string>() != client || !version.is_number() || (version != 1 && version != 2))
    return fail(kLegacyRecoveryLedgerIdentityMismatch);
  TSY_TRY(check_config_path(state, client, ledger));
  const std::string written_url(base::json_text_member(ledger, "writtenLocalUrl"));
  const auto proxy = loopback_socket_addr(written_url);
  if (!base::json_member_or_null(ledger, "writtenLocalUrl").is_string() || !proxy)
    return fail(kLegacyRecoveryLedgerNotLocal);
  // A proxy that still answers may still be serving the client, so nothing is changed under it.
  if (loopback_address_answers(*proxy, kProxyProbeMs)) return fail(kLegacyProxyRunning);

  const std::string archive = archive_name(client, ledger_text);
  TSY_ASSIGN_OR_RETURN(auto archived, store::read_state_file(state.data_dir / archive));
  // An archive already there under this name came from the same ledger text, so a repeated start
  // does not write it again.
  if (!archived.has_value()) TSY_TRY(store::replace_file_atomically(state.data_dir / archive, ledger_text));

  const fs::path config = client_config_path(state, client);
  TSY_ASSIGN_OR_RETURN(auto current, store::read_state_file(config));
  LegacyFieldResult applied;
  if (!current.has_value()) {
    // A deleted configuration file is reported as a conflict and is not created anew.
    applied.conflicts = {kLegacyConfigDeleted};
  } else {
    TSY_ASSIGN_OR_RETURN(auto fields, ledger_fields(client, ledger, *current));
    TSY_ASSIGN_OR_RETURN(auto result, client == "claude" ? apply_legacy_claude_fields(*current, fields, written_url)
                                                         : apply_legacy_codex_fields(*current, fields, written_url));
    applied = std::move(result);
    TSY_TRY(write_config(config, ledger, *current, applied));
  }

  entries.push_back(json{{"archive", archive_field(archive)},
                         {"client", client},
                         {"conflicts", applied.conflicts},
                         {"unresolvedLocal", applied.unresolved_local}});
  // Written before the unresolved check, so that the outcome is on record even when the next line
  // refuses. It holds all entries so far: after Codex it lists Claude too, if Claude had a ledger.
  TSY_TRY(
      store::replace_file_atomically(result_path(state), base::wire_json(json{{"clients", entries}, {"version", 1}})));
  // Leaves the ledger in place, so the next start takes it up again.
  if (applied.unresolved_local) return fail(kLegacyLocalUnresolved);

  // The ledger was read at the top and much has happened since; text that differs now was never
  // archived and must not be deleted.
  TSY_ASSIGN_OR_RETURN(auto again, store::read_state_file(path));
  if (!again.has_value() || *again != ledger_text) return fail(kLegacyRecoveryLedgerChanged);
  return delete_file(path);
}

}  // namespace

Status recover_legacy_client_fields(const ClientWiringState &state) {
  json entries = json::array();
  // Both clients append to the same `entries`, so the second write of the result file does not
  // lose the first client's outcome.
  for (const char *client : {"claude", "codex"}) TSY_TRY(recover_client_ledger(state, client, entries));
  TSY_TRY(recover_legacy_desktop_state(state));
  TSY_TRY(recover_codex_proxy_suspension(state));
  TSY_TRY(recover_codex_image_switch(state));
  return recover_legacy_codex_direct(state);
}

}  // namespace tessary::clients
