/*
 * Carries out the two session actions on a shared store. Deletion keeps the store's mutex from the
 * lease to the release, while revealing holds it only to look up the log's path.
 */
#include "dashboard/session_actions.hpp"

#include <filesystem>
#include <vector>

#include "dashboard/dashboard_messages.hpp"
#include "platform/reveal.hpp"
#include "trace/files/trace_writer.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/write_lease.hpp"

namespace tessary::dashboard {

namespace fs = std::filesystem;
using nlohmann::json;

Result<json> delete_dashboard_session(const trace::TraceStoreHandle &handle, const std::string &id,
                                      const net::QueryPairs &query) {
  // Every occurrence is collected so that a repeated option is refused, even
  // "clearUsage=1&clearUsage=1". Without the option the usage stays.
  std::vector<std::string> values;
  for (const auto &[name, value] : query) {
    if (name == "clearUsage") values.push_back(value);
  }
  bool clear_usage = false;
  if (values.size() == 1 && values[0] == "1")
    clear_usage = true;
  else if (values.size() == 1 && values[0] == "0")
    clear_usage = false;
  else if (!values.empty())
    return fail(kUsageCleanupOptionInvalid);

  std::lock_guard lock(handle->mutex);
  trace::TraceStore &store = handle->store;
  bool temporary = false;
  TSY_TRY(trace::take_write_lease_if_missing(store, temporary));
  // The steps run inside a lambda so that a failure in any of them still reaches the lease release
  // below.
  auto run = [&]() -> Result<bool> {
    TSY_TRY(trace::verify_trace_write_lease(*store.write_lease));
    TSY_TRY(trace::ensure_index_unchanged(store));
    return trace::delete_session_details(store, id, clear_usage);
  };
  Result<bool> outcome = run();
  if (!outcome.ok() && store.block_on_error) store.blocking_error = outcome.error();
  // Only a lease marked temporary is given back; one that was already held stays with its writer.
  if (temporary) trace::release_trace_write_lease(store);
  if (!outcome.ok()) return fail(outcome.error());
  return json{{"ok", *outcome}};
}

Result<json> reveal_dashboard_session(const trace::TraceStoreHandle &handle, const std::string &id) {
  // The path is moved out of the locked block so that the file manager is called without the
  // mutex.
  fs::path log;
  {
    std::lock_guard lock(handle->mutex);
    TSY_ASSIGN_OR_RETURN(auto found, trace::find_session_log(handle->store, id));
    log = std::move(found);
  }
  TSY_TRY(platform::reveal_in_file_manager(log));
  return json{{"ok", true}};
}

}  // namespace tessary::dashboard
