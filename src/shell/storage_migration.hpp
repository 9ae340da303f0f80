#pragma once
// "migrateStorage" from the window: the core's move (refused while a request or a tool
// call is under way, tracing stopped for the copy and resumed afterwards), with its
// progress sent to the page as "tessary-storage-migration-progress" events, at most one
// per 100 ms except the record whose "phase" is "complete", which is always sent.
#include <chrono>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "shell/main_layer.hpp"

namespace tessary::shell {

inline constexpr const char *kStorageMigrationProgressEvent = "tessary-storage-migration-progress";

// Passes on the records `send` should see: the first, then none closer than 100 ms to
// the last one passed, and every "complete".
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  ProgressThrottle(std::function<void(const nlohmann::json &)> send,
                   std::function<Clock::time_point()> now = Clock::now)
      : send_(std::move(send)), now_(std::move(now)) {}
  void operator()(const nlohmann::json &record);

 private:
  std::function<void(const nlohmann::json &)> send_;
  std::function<Clock::time_point()> now_;
  std::optional<Clock::time_point> last_;
};

void add_storage_migration_method(MainLayer &layer);

}  // namespace tessary::shell
