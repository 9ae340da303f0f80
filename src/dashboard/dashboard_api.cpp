#include "dashboard/dashboard_api.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/script_json.hpp"
#include "base/time_text.hpp"
#include "base/utf8_text.hpp"
#include "catalog/embedded_resource.hpp"
#include "dashboard/dashboard_messages.hpp"
#include "dashboard/records_page.hpp"
#include "dashboard/session_actions.hpp"
#include "dialects/normalised_usage.hpp"
#include "net/request_target.hpp"
#include "platform/process_args.hpp"
#include "trace/trace_classification.hpp"
#include "trace/trace_index.hpp"
#include "trace/trace_index_budget.hpp"
#include "trace/trace_usage.hpp"

namespace tessary::dashboard {

// Defined in the generated embedded_dashboard.cpp.
catalog::EmbeddedResource &dashboard_page_resource();
std::string_view dashboard_smoke_general_script();
std::string_view dashboard_smoke_performance_script();
std::string_view dashboard_smoke_theme_script();
std::string_view dashboard_smoke_window_lifecycle_script();

namespace {

using nlohmann::json;

constexpr std::string_view kSessionPrefix = "/api/session/";
constexpr std::string_view kRevealSuffix = "/reveal";

DashboardAnswer json_answer(const json &value) { return {base::wire_json(value), "application/json"}; }

Result<DashboardAnswer> serve_page(const trace::TraceStoreHandle &handle) {
  std::string theme;
  std::string language;
  {
    std::lock_guard lock(handle->mutex);
    theme = handle->store.theme_text;
    language = handle->store.language_text;
  }
  TSY_ASSIGN_OR_RETURN(auto page, dashboard_page_text());
  auto injected = inject_dashboard_theme(page, theme, language);
  if (!injected.ok()) return fail(injected.error());
  if (platform::process_has_argument("--smoke")) {
    std::string_view script = dashboard_smoke_general_script();
    if (platform::process_has_argument("--smoke-performance")) {
      script = dashboard_smoke_performance_script();
    } else if (platform::process_has_argument("--smoke-window-lifecycle")) {
      script = dashboard_smoke_window_lifecycle_script();
    } else if (platform::process_has_argument("--smoke-theme")) {
      script = dashboard_smoke_theme_script();
    }
    *injected = add_page_script(*injected, script);
  }
  return DashboardAnswer{std::move(*injected), "text/html; charset=utf-8"};
}

json usage_summaries_document(const json &index) {
  const json &usage_only = base::json_member_or_null(index, "usageOnly");
  json list = json::array();
  const json &summaries = base::json_member_or_null(usage_only, "summaries");
  if (summaries.is_array()) {
    for (const auto &summary : summaries) {
      if (summary.is_object()) list.push_back(summary);
    }
  }
  json legacy = {{"source", "unknown"}, {"totalTokens", 0}, {"usageByModel", json::object()}};
  const json &native = base::json_member_or_null(usage_only, "nativeUsage");
  if (native.is_array()) {
    std::uint64_t total = 0;
    for (const auto &element : native) {
      const json &tokens = base::json_member_or_null(element, "tokens");
      if (tokens.is_number_unsigned() || (tokens.is_number_integer() && tokens.get<std::int64_t>() >= 0)) {
        std::uint64_t add = tokens.get<std::uint64_t>();
        total = add > UINT64_MAX - total ? UINT64_MAX : total + add;
      }
      json snapshot = element;
      if (snapshot.is_object() && base::json_member_or_null(snapshot, "knownCostUsd").is_null()) {
        snapshot["knownCostUsd"] = base::json_member_or_null(element, "costUsd");
      }
      json record = {{"request", {{"model", base::json_member_or_null(element, "modelId")}}},
                     {"usage", {{"totalTokens", base::json_member_or_null(element, "tokens")}}},
                     {"costSnapshot", snapshot}};
      trace::add_usage_totals(legacy["usageByModel"], record);
    }
    legacy["totalTokens"] = total;
  } else {
    legacy["totalTokens"] = base::json_member_or_null(usage_only, "totalTokens");
  }
  const json &legacy_entries = base::json_member_or_null(usage_only, "legacy");
  if (legacy_entries.is_array()) {
    for (const auto &entry : legacy_entries) {
      const json &add = base::json_member_or_null(entry, "totalTokens");
      json &total = legacy["totalTokens"];
      auto have = dialects::token_count(total);
      auto more = dialects::token_count(add);
      if (have && more) {
        total = *more > UINT64_MAX - *have ? UINT64_MAX : *have + *more;
      } else if (total.is_null() && more) {
        total = *more;
      }
    }
  }
  const json &total = legacy["totalTokens"];
  bool nonzero = (total.is_number_unsigned() || total.is_number_integer()) && total.get<std::int64_t>() > 0;
  if (nonzero || (native.is_array() && !native.empty())) list.push_back(std::move(legacy));
  for (auto &summary : list) {
    summary.erase("nativeUsage");
    summary.erase("dailyUsage");
    summary.erase("recentRatePoints");
  }
  return list;
}

// What the page shows for a session's cost: the captured cost of each model where the
// writer froze one, else its known cost, else its cost.
std::optional<double> session_cost(const json &session) {
  std::optional<double> total;
  const json &models = base::json_member_or_null(session, "usageByModel");
  if (!models.is_object()) return total;
  for (const auto &model : models) {
    const json &captured = base::json_member_or_null(base::json_member_or_null(model, "capturedCost"), "cost");
    const json &known = base::json_member_or_null(model, "knownCostUsd");
    const json &cost = captured.is_number() ? captured
                       : known.is_number()  ? known
                                            : base::json_member_or_null(model, "costUsd");
    if (cost.is_number()) total = total.value_or(0) + cost.get<double>();
  }
  return total;
}

// One page of the visible sessions, newest last as in the whole list: at most `limit`
// of those before position `before` (all of them when not given), with the count and
// totals of the whole list, so that the answer stays the same size however long the
// history grows.
void page_sessions(json &state, json sessions, std::uint64_t limit, std::optional<std::uint64_t> before) {
  json visible = json::array();
  double tokens = 0;
  std::optional<double> cost;
  for (auto &session : sessions) {
    if (const json &total = base::json_member_or_null(session, "totalTokens"); total.is_number())
      tokens += total.get<double>();
    if (auto each = session_cost(session)) cost = cost.value_or(0) + *each;
    if (base::json_member_or_null(session, "hidden") != true) visible.push_back(std::move(session));
  }
  const std::uint64_t total = visible.size();
  const std::uint64_t end = std::min(before.value_or(total), total);
  const std::uint64_t start = end > limit ? end - limit : 0;
  json page = json::array();
  for (std::uint64_t i = start; i < end; ++i) page.push_back(std::move(visible[i]));
  state["sessions"] = std::move(page);
  state["sessionPage"] = {{"offset", start}, {"total", total}, {"hasMoreBefore", start > 0}};
  state["sessionTotals"] = {{"count", total}, {"totalTokens", tokens}, {"costUsd", cost ? json(*cost) : json()}};
}

Result<DashboardAnswer> serve_state(const trace::TraceStoreHandle &handle, std::string_view target) {
  TSY_ASSIGN_OR_RETURN(auto query, net::query_pairs(target));
  const std::optional<std::uint64_t> limit = net::query_number(net::last_query_value(query, "sessionLimit"));
  const std::optional<std::uint64_t> before = net::query_number(net::last_query_value(query, "sessionBefore"));
  std::unique_lock lock(handle->mutex);
  trace::TraceStore &store = handle->store;
  const std::filesystem::path trace_root = store.trace_root;
  std::string root = trace_root.string();
  if (!base::is_valid_utf8(root)) return fail(kTraceDirNotUtf8);
  json state = {
      {"theme", store.theme_text},
      {"language", store.language_text},
      {"active", store.block_on_error},
      {"rootPath", root},
      {"generatedAt", base::unix_ms_to_rfc3339(static_cast<std::int64_t>(base::now_unix_ms()))},
      {"sessions", trace::resolve_session_summaries(store)},
      {"usageSummaries", usage_summaries_document(store.index)},
      {"traces", json::array()},
      {"storage", {{"rootPath", root}, {"totalBytes", 0}, {"maxBytes", store.detail_budget}}},
  };
  // The writer's running total when it has one; listing the trace root goes to the file
  // system, which recording must not wait for.
  const std::optional<std::uint64_t> known = store.root_bytes;
  lock.unlock();
  state["storage"]["totalBytes"] = known ? *known : trace::directory_size(trace_root);
  if (limit) page_sessions(state, std::move(state["sessions"]), std::max<std::uint64_t>(*limit, 1), before);
  return json_answer(state);
}

}  // namespace

Result<std::string_view> dashboard_page_text() { return catalog::embedded_resource_text(dashboard_page_resource()); }

Result<std::string> inject_dashboard_theme(std::string_view page, std::string_view theme, std::string_view language) {
  std::size_t first = page.find(kDashboardThemeMarker);
  if (first == std::string_view::npos ||
      page.find(kDashboardThemeMarker, first + kDashboardThemeMarker.size()) != std::string_view::npos) {
    return fail(kThemeInjectionPointMissing);
  }
  std::string out;
  out.reserve(page.size() + theme.size() + 80);
  out.append(page.substr(0, first));
  out += "<script>window.__TSY_NATIVE_VIEWER_THEME__=";
  out += base::script_safe_json(json(std::string(theme)));
  out += ";</script>";
  if (!language.empty()) {
    out += "<script>window.__TSY_NATIVE_VIEWER_LANGUAGE__=";
    out += base::script_safe_json(json(std::string(language)));
    out += ";</script>";
  }
  out.append(page.substr(first + kDashboardThemeMarker.size()));
  return out;
}

std::string add_page_script(std::string_view page, std::string_view script) {
  constexpr std::string_view kBodyEnd = "</body>";
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = page.find(kBodyEnd, at)) != std::string_view::npos; at = found + kBodyEnd.size()) {
    out.append(page.substr(at, found - at));
    out += "<script>";
    out += script;
    out += "</script></body>";
  }
  out.append(page.substr(at));
  return out;
}

Result<DashboardAnswer> dashboard_api(const DashboardRequest &request, const trace::TraceStoreHandle &store) {
  const std::string &path = request.path;
  if (path == "/" || path == "/dashboard" || path == "/index.html") return serve_page(store);
  if (path == "/api/theme") {
    std::lock_guard lock(store->mutex);
    return json_answer({{"theme", store->store.theme_text}, {"language", store->store.language_text}});
  }
  if (path == "/api/state") return serve_state(store, request.target);
  if (!path.starts_with(kSessionPrefix)) return fail(kPathNotServed);
  std::string id = path.substr(kSessionPrefix.size());
  TSY_ASSIGN_OR_RETURN(auto query, net::query_pairs(request.target));
  TSY_ASSIGN_OR_RETURN(auto answer, [&]() -> Result<json> {
    if (id.ends_with(kRevealSuffix)) {
      if (request.method != "POST") return fail(kMethodNotAllowed);
      return reveal_dashboard_session(store, id.substr(0, id.size() - kRevealSuffix.size()));
    }
    if (request.method == "DELETE") return delete_dashboard_session(store, id, query);
    DashboardLogSnapshot snapshot;
    {
      std::lock_guard lock(store->mutex);
      snapshot = take_dashboard_snapshot(store->store);
    }
    return dashboard_records_page(snapshot, id, request.target);
  }());
  return json_answer(answer);
}

}  // namespace tessary::dashboard
