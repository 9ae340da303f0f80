/*
 * Gathers the state, the trace store's figures and a few files into one JSON document. The trace
 * figures are copied out under the store's own lock first, then the members are filled in, with
 * small helpers deciding each client's card, the error to show and the connection notice. The
 * revision is stamped at the very end, because it depends on whether anything else in the document
 * differs from the previous one.
 */
#include "core/state_snapshot.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include "base/ascii_text.hpp"
#include "base/base64.hpp"
#include "base/json_members.hpp"
#include "catalog/metadata_refresh.hpp"
#include "clients/claude/claude_home.hpp"
#include "clients/claude/claude_settings.hpp"
#include "clients/claude_desktop/claude_desktop_restore.hpp"
#include "clients/client_config_rules.hpp"
#include "clients/client_identity.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/codex/codex_config.hpp"
#include "core/connection_methods.hpp"
#include "gateway/client_route_checks.hpp"
#include "platform/environment.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/ui_language.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/storage_writer.hpp"

namespace tessary::core {

namespace fs = std::filesystem;

namespace {

// 8 MiB, that is 8 × 1,048,576 bytes, measured on the file before base64 makes it a third longer.
constexpr std::uint64_t kCustomImageLimit = 8'388'608;

// Plain copies, so the snapshot can be built after the store's lock is released. The defaults are
// what shows when there is no trace store.
struct TraceFigures {
  std::uint64_t sessions = 0;
  std::uint64_t traces = 0;
  std::uint64_t bytes = 0;
  std::uint64_t revision = 0;
  fs::path trace_root;
  std::optional<std::string> last_error;
  std::optional<std::string> notice;
};

TraceFigures read_trace_figures(const trace::TraceStoreHandle &handle) {
  TraceFigures figures;
  if (!handle) return figures;
  {
    std::unique_lock lock = trace::lock_for_reader(*handle);
    trace::TraceStore &store = handle->store;
    // Kept by the list as entries change: no pass over every session per answer.
    figures.sessions = store.sessions.size();
    figures.traces = store.sessions.total_trace_count();
    figures.trace_root = store.trace_root;
    figures.bytes = trace::trace_root_bytes(store);
    // Records being lost show as the error until one is saved again, or its cause passed.
    figures.last_error = store.blocking_error ? store.blocking_error : trace::standing_record_failure(store);
    figures.notice = store.cleanup_notice;
  }
  std::unique_lock lock = trace::lock_for_reader(*handle);
  figures.revision = handle->store.history_revision;
  return figures;
}

// Letters, digits and hyphens only. Without dots or slashes the name stays a single component
// below the `appearance` directory: "bg-1" passes, while "..", "a/b" and "bg.png" do not.
bool is_image_name(const std::string &name) {
  if (name.empty()) return false;
  // The cast matters: `isalnum` is undefined for negative values, which a plain char can hold for
  // non-ASCII bytes.
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

// The dashboard background as a data URL; nothing for any doubt about the file.
std::optional<std::string> custom_image_url(const fs::path &root, const nlohmann::json &appearance) {
  const nlohmann::json *file = base::json_member(appearance, "customImageFile");
  if (file == nullptr || !file->is_string() || !is_image_name(file->get<std::string>())) return std::nullopt;
  const fs::path path = root / "appearance" / file->get<std::string>();
  struct stat st {};
  // `lstat` does not follow a symbolic link, so a link is refused as not being a regular file. The
  // size is checked before anything is read, and the limit is given to the read as well because
  // the file may grow in between.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kCustomImageLimit)
    return std::nullopt;
  const std::optional<std::string> read = platform::read_regular_file_at_most(path, kCustomImageLimit);
  if (!read) return std::nullopt;
  const std::string &bytes = *read;
  // The type comes from the leading bytes, as the name carries no extension. Whatever is neither
  // PNG nor JPEG is labelled WebP without a further check.
  const char *type = "image/webp";
  if (bytes.size() >= 4 && bytes.compare(0, 4, "\x89PNG") == 0)
    type = "image/png";
  else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8)
    type = "image/jpeg";
  return std::string("data:") + type + ";base64," + base::encode_base64(bytes);
}

// What the last restore reported of a client, when it is not taken over now.
const std::string *restore_report(const Dadod &state, std::string_view client, bool taken) {
  // A taken client gets no report, since the reason of an earlier restore no longer describes it.
  // The pointer refers into the state's map and holds only while that entry stays.
  if (taken) return nullptr;
  auto found = state.restore_reports.find(client);
  return found == state.restore_reports.end() ? nullptr : &found->second;
}

// Builds the card in layers, each replacing the one before: taken or idle, then a restore report
// as the detail, then the skipped status with its reason. `client` is the key for reports and skip
// reasons, while `id` is what the document shows, as with "codex" and "codex-cli".
nlohmann::json builtin_client(const Dadod &state, const std::optional<GatewayTakeover> &takeover, const char *client,
                              const char *id, const char *label, bool enabled, bool taken) {
  nlohmann::json entry = nlohmann::json::object();
  entry["id"] = id;
  entry["label"] = label;
  entry["enabled"] = enabled;
  entry["status"] = taken ? "taken" : "idle";
  entry["statusText"] = taken ? "追踪中" : "待命";
  entry["detail"] = taken ? "客户端请求正在追踪" : "客户端直连";
  if (const std::string *report = restore_report(state, client, taken)) entry["detail"] = *report;
  // Left as it was by the start, with its reason.
  if (takeover && enabled && !taken)
    if (auto reason = takeover->skipped_clients.find(client); reason != takeover->skipped_clients.end()) {
      entry["status"] = "skipped";
      entry["statusText"] = "未接管";
      entry["detail"] = reason->second;
    }
  return entry;
}

// The builtin clients by the names their cards carry.
std::string report_label(std::string_view client) {
  if (client == "codex") return "ChatGPT";
  if (client == "claude") return "Claude";
  if (client == clients::kClaudeDesktopClientId) return "Claude Desktop";
  return clients::client_display_label(client);
}

nlohmann::json route_client(const Dadod &state, const std::optional<GatewayTakeover> &takeover, const std::string &id,
                            const nlohmann::json &route) {
  const nlohmann::json *enabled_member = base::json_member(route, "enabled");
  // Only an explicit boolean false pauses a route. A missing member, the text "false" or the
  // number 0 all leave it enabled.
  const bool enabled = !(enabled_member != nullptr && enabled_member->is_boolean() && !enabled_member->get<bool>());
  const bool configurable = clients::is_configurable_client(id);
  const bool found = takeover && takeover->routed_clients.count(id) > 0;
  bool taken = found;
  // For a configurable client, being in the routed list is not enough: its wiring file must exist
  // too. When the check itself fails, `exists` answers false and the client counts as not taken.
  // Other clients have no such file to look for, so for them the list decides.
  if (configurable && found) {
    std::error_code ec;
    taken = fs::exists(state.data_root / ("client-wiring-" + id + ".json"), ec);
  }
  // Routed and configurable but without a wiring file. This implies that `takeover` is set, which
  // is why it is dereferenced below without another test.
  const bool skipped = configurable && found && !taken;
  nlohmann::json entry = nlohmann::json::object();
  entry["id"] = id;
  entry["label"] = clients::client_display_label(id);
  entry["enabled"] = enabled;
  // The order decides: a paused route shows "off" even when it is also skipped or taken.
  entry["status"] = !enabled ? "off" : skipped ? "skipped" : taken ? "taken" : "idle";
  entry["statusText"] = !enabled                ? "已暂停"
                        : skipped               ? "未接管"
                        : configurable && taken ? "追踪中"
                        : taken                 ? "入口已就绪"
                                                : "待命";
  std::string skipped_detail = "未检测到客户端，原配置保留";
  if (skipped)
    if (auto reason = takeover->skipped_clients.find(id); reason != takeover->skipped_clients.end())
      skipped_detail = reason->second;
  entry["detail"] = skipped        ? skipped_detail
                    : !taken       ? "客户端直连"
                    : configurable ? "客户端请求正在追踪"
                                   : "将接入地址填入客户端后开始捕获";
  // Skipped counts like taken here, so an old restore report cannot replace the skip reason just
  // chosen.
  if (const std::string *report = restore_report(state, id, taken || skipped)) entry["detail"] = *report;
  return entry;
}

// The first cause found wins, so the order is the priority: settings that could not be loaded, the
// start-up recovery, the further error, restore reports, the Claude Desktop sync warning, trace
// recording, and last the Codex configuration. That last one reads the configuration whenever
// nothing earlier applies. Null means there is nothing to report.
nlohmann::json last_error(const Dadod &state, const TraceFigures &trace) {
  if (state.settings.load_failure()) return *state.settings.load_failure();
  if (state.startup_recovery_error) return *state.startup_recovery_error;
  if (state.further_error) return *state.further_error;
  if (!state.restore_reports.empty()) {
    std::string reported;
    // The reports are joined into one line: reason x for "codex" and y for "claude" give
    // "ChatGPT：x；Claude：y".
    for (const auto &[client, reason] : state.restore_reports)
      reported += (reported.empty() ? "" : "；") + report_label(client) + "：" + reason;
    return reported;
  }
  if (const nlohmann::json *warning = base::json_member(state.settings.settings.claude_desktop, "syncWarning");
      warning != nullptr && warning->is_string())
    return *warning;
  if (trace.last_error) return *trace.last_error;
  if (auto codex = clients::read_codex_config_document(platform::codex_home_dir(isolation_root(state))); !codex)
    return codex.error();
  return nullptr;
}

// Without the gateway, the clients whose chosen connection only the gateway can reach
// (another dialect, or a subscription's sign-in) were put back on their own direct
// configuration; the notice offers to start tracing.
std::optional<nlohmann::json> connection_notice(const Dadod &state) {
  if (state.gateway) return std::nullopt;
  const clients::ClientWiringState wiring = client_wiring_state(state);
  std::string labels;
  for (const auto &[client, label] : {std::pair{"codex", "ChatGPT"}, std::pair{"claude", "Claude"}}) {
    if (!clients::client_enabled(wiring, client)) continue;
    const store::Provider *selected = clients::selected_connection_for(wiring.settings, client);
    // A client is named only when it is enabled, has a chosen connection, and the route check
    // yields a protocol for that connection. If neither client qualifies there is no notice.
    if (selected == nullptr || !gateway::client_route_protocol(wiring, *selected, client)) continue;
    // The label is a character pointer here, so it becomes a string first; two pointers cannot be
    // added.
    labels += (labels.empty() ? "" : "、") + std::string(label);
  }
  if (labels.empty()) return std::nullopt;
  return nlohmann::json{
      {"message", "当前模型需要开启 Trace"},
      {"description",
       labels +
           " 的所选连接需要协议转换或订阅授权。已恢复可用的原始直连配置，保留所选连接和模型；开启 Trace 后继续使用。"},
      {"type", "info"},
      {"action", "start-trace"},
      {"actionLabel", "开启 Trace"}};
}

// Compares before the revision is added, so `last` holds a document without one; with it inside,
// the comparison would fail on each call. At revision 4 an equal snapshot is stamped 4 again, and
// a change in any member, even the stored bytes, makes it 5.
void apply_revision(SnapshotTracker &tracker, nlohmann::json &snapshot) {
  std::lock_guard lock(tracker.mutex);
  if (snapshot != tracker.last) {
    ++tracker.revision;
    tracker.last = snapshot;
  }
  snapshot["revision"] = tracker.revision;
}

}  // namespace

std::string storage_text(std::uint64_t bytes) {
  static const char *const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // The unit is settled before rounding, so 1,048,575 bytes stay in KB and show as "1024 KB".
  // Stopping at index 4 keeps larger values in TB and the index inside the array.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  // 10,239 bytes are 9.999 KB, still below ten, so they keep the decimal and show as "10.0 KB",
  // while 10,240 bytes show as "10 KB".
  const bool one_decimal = unit > 0 && value < 10;
  char text[64];
  // Rounded before printing because `round` takes halves away from zero, while printf commonly
  // takes exact halves to the even digit: 2,304 bytes are 2.25 KB and show as "2.3 KB".
  if (one_decimal)
    std::snprintf(text, sizeof text, "%.1f %s", std::round(value * 10) / 10, kUnits[unit]);
  else
    std::snprintf(text, sizeof text, "%.0f %s", std::round(value), kUnits[unit]);
  return text;
}

// Holds to one reading of the takeover and of the trace figures, both taken at the start, so the
// members built from them agree with each other.
nlohmann::json build_state_snapshot(Dadod &state) {
  const store::Settings &settings = state.settings.settings;
  const bool tracing = state.gateway.has_value();
  const std::optional<GatewayTakeover> takeover = gateway_takeover(state);
  const bool claude_taken = takeover && takeover->claude_taken;
  const bool codex_taken = takeover && takeover->codex_managed;
  const TraceFigures trace = read_trace_figures(state.trace_store);
  const platform::Environment env = platform::Environment::current();
  const fs::path claude_dir = clients::claude_config_dir(env, isolation_root(state), settings.claude_config_dir);
  auto claude_path = clients::resolve_claude_settings_path(state.data_root, claude_dir, true);

  nlohmann::json snapshot = nlohmann::json::object();
  // The gateway is an optional; `tracing` is the test that it is set, and must guard each access
  // to it.
  snapshot["waitingTools"] = tracing ? state.gateway->activity().waiting_tool_count() : 0;
  snapshot["activeRequests"] = tracing ? state.gateway->activity().active_request_count() : 0;
  snapshot["tracingEnabled"] = tracing;
  snapshot["readiness"] = {{"startupPhase", "ready"},          {"proxyListening", tracing},
                           {"recordingEnabled", tracing},      {"claudeConfigReady", claude_taken},
                           {"claudeRouteReady", claude_taken}, {"codexConfigReady", codex_taken},
                           {"codexRouteReady", codex_taken},   {"codexGatewayEnabled", codex_taken}};
  snapshot["applicationResetArchives"] = true;
  snapshot["traceHistoryRevision"] = trace.revision;
  // Both arms are wrapped as JSON because a conditional needs a common type, and a string and a
  // null pointer would not give a JSON null.
  snapshot["localBaseUrl"] =
      tracing ? nlohmann::json("http://127.0.0.1:" + std::to_string(state.gateway->port())) : nlohmann::json(nullptr);
  snapshot["traceRoot"] = store::trace_root_dir(state.data_root, settings).string();
  snapshot["logRoot"] = store::log_root_dir(state.data_root, settings).string();
  snapshot["claudeConfigDir"] = claude_dir.string();
  // A settings path that cannot be resolved falls back to `settings.json` in the Claude directory,
  // so the member still shows a path and no error.
  snapshot["claudeConfigPath"] = (claude_path ? *claude_path : claude_dir / "settings.json").string();
  snapshot["backgroundGatewayActive"] = tracing;
  snapshot["backgroundGatewayAction"] = tracing ? nlohmann::json("close") : nlohmann::json(nullptr);
  snapshot["chatGptRestartRecommended"] = false;
  const store::Provider *codex_connection = selected_codex_connection(state);
  // Needs all three: Codex enabled, a connection chosen, and that connection not tied to a
  // subscription account. The null test has to come before the member access.
  snapshot["codexModelCatalogManaged"] = client_enabled(state, "codex") && codex_connection != nullptr &&
                                         codex_connection->subscription_account_id.empty();
  snapshot["sessions"] = trace.sessions;
  snapshot["traces"] = trace.traces;
  snapshot["storageText"] = storage_text(trace.bytes);
  snapshot["traceStorageBytes"] = trace.bytes;
  snapshot["traceWarningGB"] = settings.trace_warning_gb;
  snapshot["traceUsageOnly"] = store::trace_usage_only(settings);
  snapshot["traceDetailLimitGB"] = store::trace_detail_limit_gb(settings);
  snapshot["traceAutoCleanup"] = settings.trace_auto_cleanup;
  snapshot["traceStorageNotice"] = trace.notice ? nlohmann::json(*trace.notice) : nlohmann::json(nullptr);

  nlohmann::json clients = nlohmann::json::array();
  clients.push_back(
      builtin_client(state, takeover, "claude", "claude-cli", "Claude", client_enabled(state, "claude"), claude_taken));
  clients.push_back(
      builtin_client(state, takeover, "codex", "codex-cli", "ChatGPT", client_enabled(state, "codex"), codex_taken));
  // `extras` may lack this entry or hold another type; then only the two builtin clients are
  // listed. They come first in any case, ahead of the routes.
  if (auto routes = settings.extras.find("clientRoutes");
      routes != settings.extras.end() && routes->second.is_object()) {
    // nlohmann keeps object members in ascending key order.
    for (const auto &[id, route] : routes->second.items()) clients.push_back(route_client(state, takeover, id, route));
  }
  snapshot["clients"] = std::move(clients);

  snapshot["metadata"] = catalog::read_metadata_refresh_state(state.data_root);
  snapshot["lastError"] = last_error(state, trace);
  snapshot["theme"] = settings.theme;
  snapshot["language"] = settings.language.value_or(platform::system_ui_language());
  snapshot["automaticUpdates"] = settings.automatic_updates;
  // A copy, so the image URL added below reaches the snapshot but never the settings, where it
  // would be saved with them. The stored file name stays beside it.
  nlohmann::json appearance = settings.trace_appearance;
  if (auto url = custom_image_url(state.data_root, appearance); url && appearance.is_object())
    appearance["customImageUrl"] = *url;
  snapshot["traceAppearance"] = std::move(appearance);
  snapshot["startup"] = {
      {"enabled", settings.startup_enabled},
      {"desiredEnabled", settings.startup_enabled},
      {"supported", !state.isolated},
      {"launchHidden", true},
      {"warning", state.isolated ? nlohmann::json("隔离验证不注册系统登录项") : nlohmann::json(nullptr)}};
  {
    // The update document has a mutex of its own, apart from the state's lock. The block ends
    // right after the copy, so that mutex is not held during the remaining work.
    std::lock_guard lock(state.update_state->mutex);
    snapshot["update"] = state.update_state->document;
  }
  if (auto notice = connection_notice(state)) snapshot["connectionNotice"] = std::move(*notice);
  // Has to stay the last change to the document: a member added after it would not count towards
  // the revision, and a change in it would go unnoticed.
  apply_revision(state.snapshot_tracker, snapshot);
  return snapshot;
}

}  // namespace tessary::core
