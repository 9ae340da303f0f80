/*
 * Reads four helper files into memory, checks that no client setting still points at the old
 * gateway, backs the texts up in one JSON file and then deletes the originals. The texts read at
 * the start are the reference for everything after: they fill the backup, and each file is
 * compared with them again before it goes. The checks answer with a Result or Status, so a damaged
 * or unreadable client file ends the run as a failure and is not taken for "no reference".
 * Deletion is the last step, after the backup is in place.
 */
#include "core/legacy_helper_cleanup.hpp"

#include <map>
#include <optional>
#include <string>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/claude_desktop/claude_desktop_files.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/legacy/legacy_codex_ledgers.hpp"
#include "clients/legacy/legacy_gateway_check.hpp"
#include "clients/takeover_checks.hpp"
#include "core/core_messages.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char *kHelperFiles[] = {"gateway/runtime.json", "gateway/bootstrap.json", "gateway/control.token",
                                        "gateway/client-fallbacks.json"};
constexpr const char *kFallbacks = "gateway/client-fallbacks.json";

using KeptFiles = std::map<std::string, std::string>;

// The fallback record says which clients the helper pointed at itself; anything else
// is not a record it wrote, and the files stay for the user to look at.
Status check_fallbacks(const std::string &text) {
  auto record = base::try_parse_json(text);
  if (!record) return fail(kOldGatewayFallbackCorrupt);
  const json *clients = base::json_member(*record, "clients");
  // An empty list passes, and so does one client listed twice; three entries are refused before
  // any of them is looked at.
  if (clients == nullptr || !clients->is_array() || clients->size() > 2) return fail(kOldGatewayFallbackClientInvalid);
  const json *version = base::json_member(*record, "version");
  const json &local = base::json_member_or_null(*record, "localBaseUrl");
  // The type tests stand before the reads because get_ref throws on a value of another type. A
  // version of 1.0 compares equal to 1 and passes too.
  bool valid = version != nullptr && version->is_number() && *version == 1 && local.is_string() &&
               clients::is_legacy_gateway_url(local.get_ref<const std::string &>());
  for (const json &entry : *clients) {
    const std::string_view client = base::json_text_member(entry, "client");
    valid = valid && entry.is_object() && (client == "codex-cli" || client == "claude-cli");
  }
  if (!valid) return fail(kOldGatewayFallbackIdentityInvalid);
  return ok_status();
}

bool names_legacy_gateway(const json *value) {
  return value != nullptr && value->is_string() &&
         clients::is_legacy_gateway_url(value->get_ref<const std::string &>());
}

// A JSON client file: none when absent, else whether `key_path` names the old gateway.
Result<bool> json_file_references(const fs::path &path, std::string_view key_path, const char *damaged) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(path));
  if (!text.has_value()) return false;
  auto document = base::try_parse_json(*text);
  // Damaged JSON is a failure rather than false, since false would let the caller go on to delete
  // files that a client may still depend on.
  if (!document) return fail(damaged);
  return names_legacy_gateway(base::json_path(*document, key_path));
}

// Whether any client configuration still points at the older helper.
Result<bool> clients_reference_helper(const clients::ClientWiringState &wiring) {
  TSY_ASSIGN_OR_RETURN(auto codex, store::read_state_file(clients::codex_config_path(wiring.codex_home)));
  if (codex.has_value()) {
    TSY_ASSIGN_OR_RETURN(auto urls, clients::read_legacy_gateway_port(*codex));
    for (const std::string &url : urls)
      if (clients::is_legacy_gateway_url(url)) return true;
  }
  TSY_ASSIGN_OR_RETURN(auto claude,
                       json_file_references(clients::claude_settings_file(wiring), "/env/ANTHROPIC_BASE_URL",
                                            "Claude 客户端 JSON 损坏，未清理 fallback"));
  if (claude) return true;
  const clients::ClaudeDesktopPaths desktop = clients::claude_desktop_paths(wiring);
  const fs::path library = desktop.meta.parent_path();
  for (const fs::path &profile :
       {desktop.third_party_config, library / "tessary.json", library / "tessary-deepseek.json"}) {
    TSY_ASSIGN_OR_RETURN(
        auto found, json_file_references(profile, "/inferenceGatewayBaseUrl", "Desktop profile 损坏，未清理 fallback"));
    if (found) return true;
  }
  // Reached only after the Codex, Claude and three desktop files have been looked at without a
  // match; the first match returns early.
  return false;
}

// Each kept file must still hold its kept text; `each` runs for it when it does.
template <typename Each>
Status for_each_unchanged(const fs::path &root, const KeptFiles &kept, const char *changed, Each each) {
  for (const auto &[name, text] : kept) {
    TSY_ASSIGN_OR_RETURN(auto now, clients::read_legacy_gateway_file(root, name));
    // A file that has vanished counts as changed, just like one with different text.
    if (!now.has_value() || *now != text) return fail(changed);
    TSY_TRY(each(root / name));
  }
  return ok_status();
}

}  // namespace

Status clean_up_legacy_gateway_helper(const clients::ClientWiringState &wiring) {
  const fs::path &root = wiring.data_dir;
  KeptFiles kept;
  for (const char *name : kHelperFiles) {
    TSY_ASSIGN_OR_RETURN(auto text, clients::read_legacy_gateway_file(root, name));
    if (text.has_value()) kept.emplace(name, std::move(*text));
  }
  if (kept.empty()) return ok_status();
  TSY_TRY(clients::migrate_legacy_gateway_helper(root, true));
  if (auto fallbacks = kept.find(kFallbacks); fallbacks != kept.end()) TSY_TRY(check_fallbacks(fallbacks->second));

  TSY_ASSIGN_OR_RETURN(auto referenced, clients_reference_helper(wiring));
  if (referenced) return fail(kLegacyHelperStillReferenced);

  json files = json::object();
  for (const auto &[name, text] : kept) files[name] = text;
  const std::string backup = base::stored_json(json{{"version", 1}, {"files", std::move(files)}});
  // The name follows from the content, so a repeat run with the same texts finds its earlier
  // backup and skips the write. If a run stopped after deleting two of four files, the next one
  // keeps only the other two and stores them under a different hash, leaving the first backup
  // alone.
  const fs::path backup_path = root / ("legacy-recovery-helper-" + base::sha256_hex(backup) + ".json");
  TSY_ASSIGN_OR_RETURN(auto existing, store::read_state_file(backup_path));
  if (!existing.has_value()) TSY_TRY(store::replace_file_atomically(backup_path, backup));

  // This pass deletes nothing. It lets one changed file stop the run while all of them are still
  // there, instead of halfway through the deletions.
  TSY_TRY(for_each_unchanged(root, kept, "旧 Gateway 生命周期文件发生外部修改，全部剩余文件已保留",
                             [](const fs::path &) { return ok_status(); }));
  TSY_TRY(clients::migrate_legacy_gateway_helper(root, true));
  // Each file is read again just before its own removal. The map runs in name order
  // (bootstrap.json, client-fallbacks.json, control.token, runtime.json), so if control.token
  // changes at this point the first two are already gone and the last two stay.
  return for_each_unchanged(root, kept, "旧 Gateway 清理期间发生外部修改，备份及剩余文件已保留",
                            [](const fs::path &path) -> Status {
                              std::error_code ec;
                              // Removing a path that no longer exists sets no error, so a file
                              // that disappears right after the comparison does not fail the run.
                              fs::remove(path, ec);
                              if (ec) return fail(ec.message());
                              return ok_status();
                            });
}

}  // namespace tessary::core
