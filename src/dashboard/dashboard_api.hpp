#pragma once
// The dashboard's API: the page with the current theme built in, the theme and state
// documents, one conversation's records page by page, and deleting or revealing a
// session. Runs on a blocking worker (it reads session logs). A failure is a plain
// text; the dashboard server answers it as a 404 JSON error.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "trace/trace_store.hpp"

namespace tessary::dashboard {

inline constexpr std::uint64_t kDashboardDefaultPage = 80;
inline constexpr std::uint64_t kDashboardLargestPage = 200;
inline constexpr std::uint64_t kDashboardPageBudget = 25165824;
inline constexpr std::string_view kDashboardThemeMarker = "<!--tsy-native-viewer-theme-->";

struct DashboardRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // the request URI's path and query
};

struct DashboardAnswer {
  std::string body;
  std::string content_type;
};

Result<DashboardAnswer> dashboard_api(const DashboardRequest &request, const trace::TraceStoreHandle &store);

// What a records page reads under the store's lock; everything after works on it
// without the lock.
struct DashboardLogSnapshot {
  nlohmann::json sessions;  // trace::resolve_session_summaries
  std::map<std::filesystem::path, trace::LogFileIdentity> logs;
  std::filesystem::path trace_root;
  nlohmann::json price_table;
  std::shared_ptr<trace::SessionSummaryCache> summary_cache;
};
// The caller holds the store's lock.
DashboardLogSnapshot take_dashboard_snapshot(const trace::TraceStore &store);
// The records page of session `id` for the request URI `target` (path and query).
Result<DashboardAnswer> dashboard_records_page(const DashboardLogSnapshot &snapshot, const std::string &id,
                                              const std::string &target);

// `page` with its one theme marker replaced by the script that sets
// window.__TSY_NATIVE_VIEWER_THEME__ to `theme`; fails unless the marker occurs once.
Result<std::string> inject_dashboard_theme(std::string_view page, std::string_view theme);

// `page` with "<script>" + `script` + "</script>" put before every "</body>" (the
// self-test scripts of "--smoke" runs).
std::string add_page_script(std::string_view page, std::string_view script);

// The dashboard page as compiled into the executable.
Result<std::string_view> dashboard_page_text();

}  // namespace tessary::dashboard
