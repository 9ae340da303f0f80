#pragma once
// The metadata refresh: fetches the public model catalog, turns it into the
// capability cache and the pricing cache, refreshes the model directories of the
// connections Codex and Claude use, hands the new price rules to the trace store
// and records the outcome in metadata-refresh-state.json. Refreshes come from
// start-up, the UI, a periodic timer and the push stream, and run one at a time on
// a background thread; the application lock is never held across network work.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "catalog/model_fetch.hpp"

namespace tessary::catalog {

inline constexpr const char *kMetadataRefreshStateFile = "metadata-refresh-state.json";
inline constexpr std::uint64_t kMetadataBodyLimitBytes = 33'554'432;
inline constexpr std::size_t kMetadataQueueCapacity = 16;
inline constexpr std::size_t kEntityTagLimitBytes = 512;
inline constexpr std::string_view kPublicCatalogUrl = "https://models.dev/api.json";

struct MetadataEndpointOptions {
  std::string catalog_url;
  std::string push_url;  // empty: no push stream
  std::chrono::milliseconds reconnect_delay{60000};
  std::chrono::milliseconds periodic_interval{21'600'000};
};

// The options for this run: the public catalog normally, none on an isolated root,
// the loopback test endpoint's "/models-dev" and "/events" when one is given.
Result<std::optional<MetadataEndpointOptions>> metadata_endpoint_options(
    bool isolated_root, bool rpc, bool live_metadata, const std::optional<std::string> &test_endpoint);

// A one-way notification that the application shuts down. Its token cancels the
// network exchanges and queue waits of the background tasks and of a refresh in
// progress.
class ShutdownSignal {
 public:
  void notify();
  bool notified() const;
  // Waits up to `timeout`; true when shut down.
  bool wait_for(std::chrono::milliseconds timeout) const;
  std::stop_token token() const { return source_.get_token(); }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool notified_ = false;
  std::stop_source source_;
};

// The application state the refresh works on, behind the application lock.
struct SharedModelCatalogState {
  std::mutex mutex;
  ModelCatalogState state;
};

// First-in first-out queue of refresh requests with a fixed room; sends wait for room.
class MetadataRequestQueue {
 public:
  explicit MetadataRequestQueue(std::size_t capacity = kMetadataQueueCapacity) : capacity_(capacity) {}
  // False when the queue is closed or `stop` was requested before there was room.
  bool send(nlohmann::json request, std::stop_token stop = {});
  // The next request; nothing once closed and empty, after `timeout`, or once `stop`
  // is requested.
  std::optional<nlohmann::json> receive(std::chrono::milliseconds timeout, std::stop_token stop = {});
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<nlohmann::json> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

struct MetadataContext {
  std::filesystem::path data_dir;
  std::optional<MetadataEndpointOptions> options;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  // Held for a whole refresh so that two never overlap.
  std::shared_ptr<std::mutex> refresh_gate = std::make_shared<std::mutex>();
  std::shared_ptr<SharedModelCatalogState> app;
  // Hands the price rules loaded after a refresh to the open trace store, which
  // reprices its usage when they differ; empty when no trace store is open. Called
  // with the application lock held.
  std::function<void(nlohmann::json rules)> swap_price_rules;

  // The stop flag is set or the shutdown was notified: work in progress is abandoned
  // and writes nothing more.
  bool stopping() const;
};

// Receives the refresh state of every background refresh that succeeded.
using MetadataUiCallback = std::function<void(const nlohmann::json &refresh_state)>;

Result<nlohmann::json> refresh_model_metadata(const MetadataContext &context, const nlohmann::json &request);
Result<nlohmann::json> run_metadata_refresh(const MetadataContext &context, const nlohmann::json &request);
// The stored state, or {"status": "idle"} when missing or unreadable.
nlohmann::json read_metadata_refresh_state(const std::filesystem::path &data_dir);
// The distinct "models", "capabilities" and "pricing" strings of a JSON array.
nlohmann::json metadata_topic_list(const nlohmann::json &value);
// The argument after the first "--metadata-test-endpoint".
std::optional<std::string> metadata_test_endpoint_arg();
// RFC 3339 in UTC with "+00:00" and as few fraction digits (0, 3, 6, 9) as show
// `time` exactly.
std::string metadata_timestamp(std::chrono::system_clock::time_point time);

// The background refresh and push threads. Both end soon after the shutdown is
// notified, a refresh in progress included: their network waits are cancelled and
// nothing is written after that. Destroying the tasks notifies the shutdown and joins.
class MetadataRefreshTasks {
 public:
  ~MetadataRefreshTasks();
  std::shared_ptr<MetadataRequestQueue> queue;
  // Waits for both threads; call after notifying the shutdown.
  void join();

 private:
  friend std::unique_ptr<MetadataRefreshTasks> start_metadata_refresh(const MetadataContext &, MetadataUiCallback);
  std::shared_ptr<ShutdownSignal> shutdown_;
  std::thread refresh_thread_;
  std::thread push_thread_;
};

// Nothing when the context has no endpoint options.
std::unique_ptr<MetadataRefreshTasks> start_metadata_refresh(const MetadataContext &context,
                                                             MetadataUiCallback callback);
// The refresh thread's body: runs queued requests until shutdown or the stop flag.
void metadata_refresh_task(std::shared_ptr<MetadataRequestQueue> queue, MetadataContext context,
                           MetadataUiCallback callback);

}  // namespace tessary::catalog
