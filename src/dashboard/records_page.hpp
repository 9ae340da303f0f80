#pragma once
// One conversation's records, page by page: the sessions that share its conversation
// key, their entries in time order, a page of summaries or whole records (at most
// kDashboardLargestPage, and no more bytes than kDashboardPageBudget once there is
// one), counted from the end unless an offset is asked for.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "trace/trace_store.hpp"

namespace tessary::dashboard {

inline constexpr std::uint64_t kDashboardDefaultPage = 80;
inline constexpr std::uint64_t kDashboardLargestPage = 200;
inline constexpr std::uint64_t kDashboardPageBudget = 25165824;

// What a records page reads under the store's lock; everything after works on it
// without the lock.
struct DashboardLogSnapshot {
  nlohmann::json sessions;  // trace::resolve_session_summaries
  std::map<std::filesystem::path, trace::LogFileIdentity> logs;
  std::filesystem::path trace_root;
  trace::SharedPriceTable prices;
  std::shared_ptr<trace::SessionSummaryCache> summary_cache;
};
// The caller holds the store's lock.
DashboardLogSnapshot take_dashboard_snapshot(const trace::TraceStore &store);
// The same with only the sessions the records page of `session_id` can show
// (`trace::resolve_conversation_summaries`): the work follows that session, not the
// history.
DashboardLogSnapshot take_dashboard_snapshot(trace::TraceStore &store, const std::string &session_id);
// The records page of session `id` for the request URI `target` (path and query).
Result<nlohmann::json> dashboard_records_page(const DashboardLogSnapshot &snapshot, const std::string &id,
                                              const std::string &target);

}  // namespace tessary::dashboard
