#pragma once
// What the dashboard may do to a session besides reading it: delete its details (and,
// with "clearUsage=1", its usage) under the trace write lease, borrowing the lease when
// no writer holds it; and show its log in the file manager. Both answer {"ok": ...}.
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "net/request_target.hpp"
#include "trace/trace_store.hpp"

namespace tessary::dashboard {

// `query` may hold one "clearUsage" of "0" or "1"; anything else is refused.
Result<nlohmann::json> delete_dashboard_session(const trace::TraceStoreHandle &handle, const std::string &id,
                                                const net::QueryPairs &query);
Result<nlohmann::json> reveal_dashboard_session(const trace::TraceStoreHandle &handle, const std::string &id);

}  // namespace tessary::dashboard
