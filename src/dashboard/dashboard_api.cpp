#include "dashboard/dashboard_api.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
#include "trace/usage_summary_list.hpp"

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

// Every usage-only summary, as they stand.
json every_usage_summary(const trace::TraceStore &store) {
  json list = json::array();
  store.usage_summaries.for_each(0, [&](const json &summary) {
    if (summary.is_object()) list.push_back(summary);
    return true;
  });
  return list;
}

// One summary per source with the tokens of all its summaries: what the paged page
// adds to its totals, in an answer that does not grow with the records kept usage-only.
json usage_summaries_by_source(const trace::TraceStore &store) {
  json list = json::array();
  std::vector<trace::UsageSummaryList::SourceTokens> totals;
  if (!store.usage_summaries.tokens_by_source(totals)) return list;
  for (const auto &total : totals) {
    json tokens = total.tokens;
    if (total.other != 0) tokens = static_cast<double>(total.tokens) + total.other;
    list.push_back({{"source", base::try_parse_json(total.source).value_or(json())}, {"totalTokens", tokens}});
  }
  return list;
}

// `list` (the summaries) with the legacy summary of the section after them when it
// counts, without the members the page never shows.
json usage_summaries_document(const trace::TraceStore &store, json list) {
  const json &usage_only = base::json_member_or_null(store.index, "usageOnly");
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

Result<DashboardAnswer> serve_state(const trace::TraceStoreHandle &handle, std::string_view target) {
  TSY_ASSIGN_OR_RETURN(auto query, net::query_pairs(target));
  const std::optional<std::uint64_t> limit = net::query_number(net::last_query_value(query, "sessionLimit"));
  const std::optional<std::uint64_t> before = net::query_number(net::last_query_value(query, "sessionBefore"));
  std::unique_lock lock = trace::lock_for_reader(*handle);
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
      {"usageSummaries",
       usage_summaries_document(store, limit ? usage_summaries_by_source(store) : every_usage_summary(store))},
      {"traces", json::array()},
      {"storage", {{"rootPath", root}, {"totalBytes", 0}, {"maxBytes", store.detail_budget}}},
  };
  // With a limit only that page of the sessions is copied out of the index, so that the
  // answer and the work stay the same size however long the history grows.
  if (limit) {
    trace::SessionPage page = trace::resolve_session_page(store, std::max<std::uint64_t>(*limit, 1), before);
    state["sessionPage"] = {{"offset", page.offset}, {"total", page.total}, {"hasMoreBefore", page.offset > 0}};
    state["sessionTotals"] = {{"count", page.total},
                              {"totalTokens", page.total_tokens},
                              {"costUsd", page.cost_usd ? json(*page.cost_usd) : json()}};
    state["sessions"] = std::move(page.sessions);
  } else {
    state["sessions"] = trace::resolve_session_summaries(store);
  }
  // The writer's running total when it has one; listing the trace root goes to the file
  // system, which recording must not wait for.
  const std::optional<std::uint64_t> known = store.root_bytes;
  lock.unlock();
  state["storage"]["totalBytes"] = known ? *known : trace::session_files_size(trace_root);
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
      snapshot = take_dashboard_snapshot(store->store, id);
    }
    return dashboard_records_page(snapshot, id, request.target);
  }());
  return json_answer(answer);
}

}  // namespace tessary::dashboard
