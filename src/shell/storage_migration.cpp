/*
 * Runs the core's storage move under the pilot mutex and thins out its progress records on their
 * way to the page.
 */
#include "shell/storage_migration.hpp"

#include "base/json_members.hpp"
#include "core/tracing_methods.hpp"

namespace tessary::shell {

using nlohmann::json;

void ProgressThrottle::operator()(const json &record) {
  const Clock::time_point at = now_();
  const bool complete = record.is_object() && base::json_text_member(record, "phase") == "complete";
  // Time counts from the last record sent: after one at 0 ms, a record at 60 ms is dropped and one
  // at 100 ms passes.
  if (!complete && last_ && at - *last_ < std::chrono::milliseconds(100)) return;
  last_ = at;
  send_(record);
}

void add_storage_migration_method(MainLayer &layer) {
  layer.add_method("migrateStorage", [](const MainLayerCall &call) -> Result<json> {
    ShellApp *app = &call.app;
    ProgressThrottle throttle([app](const json &record) { app->emit(kStorageMigrationProgressEvent, record); });
    std::lock_guard lock(call.pilot.mutex);
    // std::ref makes the core call this very throttle, so `last_` is kept in one place.
    return core::migrate_pilot_storage(*call.pilot.state, std::ref(throttle));
  });
}

}  // namespace tessary::shell
