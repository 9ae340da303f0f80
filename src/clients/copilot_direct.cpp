/*
 * Points VS Code's model list straight at the selected service when no gateway port is set. A sync
 * first takes back what an earlier one wrote, then builds one model group, prepares the file
 * changes, records them as evidence and only then replaces the files. The evidence file links the
 * runs: its presence tells the next sync that there is something to undo and that no new
 * acceptance is needed.
 */
#include "clients/copilot_direct.hpp"

#include "base/json_members.hpp"
#include "catalog/connection_cache.hpp"
#include "catalog/protocols.hpp"
#include "clients/client_adapters.hpp"
#include "clients/client_config_paths.hpp"
#include "clients/client_detection.hpp"
#include "clients/client_model_support.hpp"
#include "clients/client_restore.hpp"
#include "clients/client_routes.hpp"
#include "clients/vscode_model_groups.hpp"
#include "net/route_suffix.hpp"
#include "store/credential_store.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The group pointing at the service itself: every model speaks Chat Completions at the
// service's base with the service's key. Subscription and official connections have no
// key to hand out, so their group lists no model.
Result<json> direct_group(const ClientWiringState &state, const store::Provider &connection) {
  const bool keyless = !connection.subscription_account_id.empty() ||
                       (state.is_official_connection && state.is_official_connection(connection));
  json models = json::array();
  // A connection without a key leaves the array empty, but the group itself is still built and
  // written.
  if (!keyless) {
    for (const json &entry : cached_route_models(state, connection.id)) {
      if (declares_supported_protocol(entry)) models.push_back(entry);
    }
  }
  const std::string fallback = catalog::declared_protocols_for_model(state.data_dir, store::write_provider(connection),
                                                                     std::nullopt, "anthropic-messages");
  auto group = vscode_model_entry(models, "", net::strip_api_route_suffix(connection.base_url), fallback);
  if (!group.ok()) return group;
  const std::string url = net::strip_api_route_suffix(connection.base_url) + "/chat/completions";
  // The entries come back shaped for their declared protocols, so address, dialect and key are
  // overwritten in each one. The effort format is changed only where an entry already has it.
  for (json &model : (*group)["models"]) {
    // Every model is reached at the service's Chat Completions route, so it is also
    // spoken to in that dialect.
    model["url"] = url;
    model["apiType"] = "chat-completions";
    if (model.contains("reasoningEffortFormat")) model["reasoningEffortFormat"] = "chat-completions";
    model["requestHeaders"] = {{"Authorization", "Bearer " + connection.bearer_token}};
  }
  return group;
}

}  // namespace

Result<std::vector<ClientFileWrite>> write_vscode_direct_groups(const std::vector<fs::path> &paths, const json &group) {
  std::vector<ClientFileWrite> writes;
  for (const fs::path &path : paths) {
    // The client's path list may name other files; they are passed over, so the result can be
    // empty.
    if (path.filename() != "chatLanguageModels.json") continue;
    TSY_ASSIGN_OR_RETURN(auto write, write_vscode_model_group(path, group));
    writes.push_back(std::move(write));
  }
  return writes;
}

Status sync_copilot_direct_models(const ClientWiringState &state, bool confirmed) {
  if (state.gateway_port) return ok_status();
  const json *route = stored_client_route(state.settings, "vscode");
  const json *enabled = base::json_member(route, "enabled");
  // Only an explicit false switches the route off; a missing or non-boolean `enabled` counts as
  // on.
  const bool route_enabled = route && !(enabled && enabled->is_boolean() && !enabled->get<bool>());
  const store::Provider *connection =
      route_enabled ? store::find_connection(state.settings, base::json_text_member(*route, "providerId")) : nullptr;
  const fs::path evidence = copilot_direct_evidence_path(state.data_dir);
  // Noted before the restore runs, because the acceptance check further down needs to know how
  // things stood at the start.
  const bool evidence_existed = config_entry_exists(evidence);
  // The restore precedes everything else so that new content is not built on top of an earlier
  // group. With no connection left it is the only work done.
  if (connection || evidence_existed) TSY_TRY(restore_copilot_direct_models(state));
  if (!connection || !detect_client_installation(state.search, "vscode") ||
      !client_supports_model_config(state.search, "vscode")) {
    return ok_status();
  }
  // An unconfirmed first write needs the configuration's present digest to equal the one stored
  // with the route; otherwise the sync stops before writing a group.
  if (!confirmed && !evidence_existed) {
    TSY_ASSIGN_OR_RETURN(auto status, inspect_client_route(state, "vscode"));
    const json *accepted = base::json_member(*route, "acceptedDigest");
    if (!accepted || *accepted != (status)["configDigest"]) return fail(kCopilotConfigChanged);
  }
  TSY_ASSIGN_OR_RETURN(auto group, direct_group(state, *connection));
  TSY_ASSIGN_OR_RETURN(auto paths, client_config_paths(state, "vscode"));
  TSY_ASSIGN_OR_RETURN(auto writes, write_vscode_direct_groups(paths, group));
  if (writes.empty()) return ok_status();
  // The evidence is stored before the first client file changes, so a run that breaks off halfway
  // still leaves the records of each planned write.
  json records = json::array();
  for (const ClientFileWrite &write : writes) records.push_back(write.record);
  TSY_TRY(store::replace_file_atomically(evidence, records.dump()));
  TSY_TRY(store::check_private_path(evidence, false));
  for (const ClientFileWrite &write : writes) {
    std::error_code ec;
    fs::create_directories(write.file.parent_path(), ec);
    if (ec) return fail(ec.message());
    // A file that existed must still hold its recorded `before` text, and one that did not is
    // expected to be empty. A mismatch ends the loop with an error; files replaced in earlier
    // rounds stay replaced.
    const bool existed = base::json_member(write.record, "beforeExisted")->get<bool>();
    const std::string expected = existed ? std::string(base::json_text_member(write.record, "before")) : std::string();
    TSY_TRY(store::replace_client_file_if_unchanged(write.file, expected, write.content));
    TSY_TRY(store::check_private_path(write.file, false));
  }
  return ok_status();
}

}  // namespace tessary::clients
