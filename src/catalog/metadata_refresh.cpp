/*
 * Downloads a model catalog and turns it into two cached JSON files, capabilities and price rules,
 * then refreshes the model directories of the connections selected for the clients. Requests wait
 * in a bounded queue; one thread runs them in turn while a second runs the push subscription on
 * the same queue. Network waits happen without the application mutex, which is taken again to
 * apply results and swap price rules. A shared shutdown signal wakes the waits and cancels
 * requests, and a refresh that notices it returns before recording its state.
 */
#include "catalog/metadata_refresh.hpp"

#include <cstdlib>
#include <ctime>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "catalog/capability_entries.hpp"
#include "catalog/catalog_label.hpp"
#include "catalog/catalog_messages.hpp"
#include "catalog/catalog_price_rules.hpp"
#include "catalog/metadata_stream.hpp"
#include "catalog/model_capabilities.hpp"
#include "catalog/pricing_rules.hpp"
#include "net/http_client.hpp"
#include "net/url_parts.hpp"
#include "platform/process_args.hpp"
#include "store/state_files.hpp"

namespace tessary::catalog {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAllTopics[] = {"models", "capabilities", "pricing"};
// How long the idle refresh task waits for a request before looking again; the wait
// ends at once on a request, a closed queue or the shutdown.
constexpr std::chrono::minutes kIdleWait{10};

// After a 304 both `document` and `error` are empty, so a missing document alone does not mean
// failure.
struct CatalogFetch {
  std::optional<json> document;  // nothing after a 304 or a failure
  json etag;                     // null or text
  std::optional<std::string> error;
};

// A kept tag is sent back later in an if-none-match header, so line breaks and other control
// characters must not get into the cache. Tabs and bytes from 0x80 up pass.
bool is_header_text(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Failures come back as text in `error`, so the caller can keep its old cache and go on. The
// status is checked before the body: a 304 or a 503 ends here whatever the body holds.
CatalogFetch fetch_catalog(const std::string &url, const std::optional<std::string> &etag, std::stop_token cancel) {
  CatalogFetch out;
  net::HttpRequest request;
  request.url = url;
  request.headers.push_back({"accept", "application/json"});
  if (etag && etag->size() <= kEntityTagLimitBytes) request.headers.push_back({"if-none-match", *etag});
  net::HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(12);
  options.max_response_bytes = kMetadataBodyLimitBytes;
  options.cancel = std::move(cancel);
  auto response = net::http_fetch(request, options);
  if (!response.ok()) {
    out.error = "元数据网络读取失败";
    return out;
  }
  if (response->status == 304) return out;
  if (response->status < 200 || response->status > 299) {
    out.error = "元数据 HTTP " + std::to_string(response->status);
    return out;
  }
  // An unusable tag leaves `etag` null but the download still counts; the next request is then
  // unconditional.
  const std::string tag = response->header("etag");
  if (!tag.empty() && tag.size() <= kEntityTagLimitBytes && is_header_text(tag)) out.etag = tag;
  if (response->body_failure == net::HttpFailure::too_large || response->body.size() > kMetadataBodyLimitBytes) {
    out.error = "元数据超过 32 MB";
    return out;
  }
  if (response->body_failure != net::HttpFailure::none) {
    out.error = "元数据读取中断";
    return out;
  }
  out.document = base::try_parse_json(response->body);
  if (!out.document) out.error = "元数据 JSON 无效";
  return out;
}

struct CacheRead {
  std::string text;  // "" when absent
  std::optional<json> document;
};

// Keeps three cases apart: an absent file gives empty text, a malformed one gives its text without
// a document, and a read failure is returned. The raw text is kept because the later replace takes
// it as the expected old content.
Result<CacheRead> read_cache(const fs::path &path) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(path));
  CacheRead out;
  if (text.has_value()) {
    out.text = *text;
    out.document = base::try_parse_json(out.text);
  }
  return out;
}

// The connection directories of the clients' connections, fetched without the lock.
Status refresh_connection_directories(const MetadataContext &context, json &errors, std::uint64_t &refreshed) {
  // The first pass covers selected connections that have no subscription account and already offer
  // models; the second covers the selected connections with `refresh` set. A connection that
  // yields 40 entries in both passes raises `refreshed` by 80.
  for (const bool refresh : {false, true}) {
    std::vector<PreparedModelFetch> fetches;
    {
      // Fetches are prepared as copies inside this block, so the mutex is free again before the
      // network calls below.
      std::lock_guard lock(context.app->mutex);
      const ModelCatalogState &state = context.app->state;
      std::vector<std::string> ids;
      for (const char *client : {"codex", "claude"}) {
        const std::string id = selected_connection(state, client);
        if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
        ids.push_back(id);
      }
      for (const auto &id : ids) {
        if (!refresh) {
          const store::Provider *found = nullptr;
          for (const auto &provider : state.settings.connections) {
            if (provider.id == id) found = &provider;
          }
          if (!found || !found->subscription_account_id.empty()) continue;
          auto cached = client_models_for_route(state, store::write_provider(*found));
          if (!cached.ok() || !cached->is_array() || cached->empty()) continue;
        }
        TSY_ASSIGN_OR_RETURN(auto prepared, prepare_model_fetch(state, "fetchProviderModels",
                                                                json{{"providerId", id}, {"refresh", refresh}}));
        if (prepared) fetches.push_back(std::move(*prepared));
      }
    }
    for (auto &prepared : fetches) {
      if (context.stopping()) return fail(kMetadataRefreshStopped);
      prepared.cancel = context.shutdown->token();
      auto fetched = fetch_connection_models(prepared);
      // A fetch cancelled by the shutdown must neither be listed as an error nor applied to the
      // state.
      if (context.stopping()) return fail(kMetadataRefreshStopped);
      if (!fetched.ok()) {
        errors.push_back(fetched.error());
        continue;
      }
      std::lock_guard lock(context.app->mutex);
      // The state may have moved on while the mutex was free; `prepared` still carries the
      // generation and selection seen at the start.
      auto applied = apply_late_official_catalog(context.app->state, prepared, *fetched);
      if (!applied.ok())
        errors.push_back(applied.error());
      else
        refreshed += applied->is_array() ? applied->size() : 0;
    }
  }
  return ok_status();
}

// The rules are loaded and swapped with the application mutex held, when there is an application,
// so the callback must not lock that mutex itself.
void hand_over_price_rules(const MetadataContext &context) {
  std::unique_lock<std::mutex> app_lock;
  if (context.app) app_lock = std::unique_lock(context.app->mutex);
  if (context.swap_price_rules) context.swap_price_rules(load_catalog_pricing_rules(context.data_dir));
}

}  // namespace

// An empty option means the metadata service is off, which is what an isolated root gets unless
// live metadata or a test endpoint is requested. Those two exclude each other.
Result<std::optional<MetadataEndpointOptions>> metadata_endpoint_options(
    bool isolated_root, bool rpc, bool live_metadata, const std::optional<std::string> &test_endpoint) {
  using Options = std::optional<MetadataEndpointOptions>;
  if (live_metadata) {
    bool test_store = false;
    for (const char *name :
         {"TESSARY_TEST_SECURE_STORE", "TESSARY_TEST_PRIVATE_STORE", "TESSARY_TEST_MIGRATE_PRIVATE_STORE"}) {
      const char *value = std::getenv(name);
      if (value && std::string_view(value) == "1") test_store = true;
    }
    if (test_store || test_endpoint) return fail(kRealMetadataNeedsRealCredentials);
    return Options(MetadataEndpointOptions{std::string(kPublicCatalogUrl)});
  }
  if (!test_endpoint) {
    if (isolated_root) return Options();
    return Options(MetadataEndpointOptions{std::string(kPublicCatalogUrl)});
  }
  auto url = net::parse_url_parts(*test_endpoint);
  if (!url) return fail(kMetadataTestAddressInvalid);
  // The host is compared as text, so even the name localhost is refused.
  if (!isolated_root || !rpc || url->scheme != "http" || url->host != "127.0.0.1" || url->has_credentials) {
    return fail(kMetadataTestLoopbackOnly);
  }
  // Trailing slashes go before the paths are added: a base path of /t// gives /t/models-dev and
  // /t/events.
  std::string base = *test_endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return Options(MetadataEndpointOptions{base + "/models-dev", base + "/events", std::chrono::milliseconds(150),
                                         std::chrono::seconds(2)});
}

bool MetadataContext::stopping() const { return (stop && stop->load()) || (shutdown && shutdown->notified()); }

// The flag changes under the mutex so that a waiter between its test and its sleep cannot miss it.
// The stop request follows after the lock is released, because stop callbacks run on this thread
// and could call notified(), which locks the same mutex.
void ShutdownSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    notified_ = true;
  }
  changed_.notify_all();
  source_.request_stop();
}

bool ShutdownSignal::notified() const {
  std::lock_guard lock(mutex_);
  return notified_;
}

bool ShutdownSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return notified_; });
}

// Blocks while the queue is full. False means the request was not queued: the queue was closed, or
// `stop` was requested while it was still full. With room available, a requested stop does not
// refuse the item.
bool MetadataRequestQueue::send(json request, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) return false;
  if (closed_) return false;
  items_.push_back(std::move(request));
  // Senders and receivers share one condition variable, so waking a single waiter could pick
  // another sender and leave the receiver asleep.
  changed_.notify_all();
  return true;
}

// Items queued before close() are still handed out. An empty result can mean a timeout, a stop or
// a closed and drained queue, so the caller has to ask closed().
std::optional<json> MetadataRequestQueue::receive(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, stop, timeout, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  json request = std::move(items_.front());
  items_.pop_front();
  changed_.notify_all();
  return request;
}

void MetadataRequestQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool MetadataRequestQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Keeps the order of first appearance: pricing, models, pricing becomes pricing, models. An empty
// array means no usable topic, which refresh_model_metadata rejects.
json metadata_topic_list(const json &value) {
  json topics = json::array();
  std::size_t position = 0;
  while (auto topic = next_metadata_topic(value, position)) {
    if (std::find(topics.begin(), topics.end(), *topic) == topics.end()) topics.push_back(*topic);
  }
  return topics;
}

// The loop stops one short of the end, so the flag as last argument, with no value after it,
// counts as absent.
std::optional<std::string> metadata_test_endpoint_arg() {
  const auto args = platform::process_arguments();
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--metadata-test-endpoint") return args[i + 1];
  }
  return std::nullopt;
}

// Gives UTC text with a fraction of 0, 3, 6 or 9 digits: 500,000 ns is first written as 000500000
// and ends as .000500, while a whole second gets no fraction.
std::string metadata_timestamp(std::chrono::system_clock::time_point time) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t fraction = nanos % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. At -1 ns,
  // seconds 0 and fraction -1 become -1 and 999,999,999, printed as 23:59:59.999999999 on the last
  // day of 1969.
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&whole, &parts);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string text = head;
  if (fraction != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(fraction));
    std::string shown = digits;
    while (shown.size() > 3 && shown.ends_with("000")) shown.resize(shown.size() - 3);
    text += "." + shown;
  }
  return text + "+00:00";
}

// An absent, unreadable or malformed state file reads as idle, so the caller sees no error.
json read_metadata_refresh_state(const fs::path &data_dir) {
  auto text = store::read_state_file(data_dir / kMetadataRefreshStateFile);
  if (text.ok() && text->has_value()) {
    auto document = base::try_parse_json(**text);
    if (document && document->is_object()) return *document;
  }
  return json{{"status", "idle"}};
}

// Catalog trouble is collected in `errors` and gives the status "partial". A disabled service, a
// request without a usable topic, a failed cache write or a shutdown instead ends the call before
// the state file is replaced.
Result<json> refresh_model_metadata(const MetadataContext &context, const json &request) {
  if (!context.options) return fail(kMetadataServiceDisabled);
  const json topics = metadata_topic_list(request.is_object() ? request.value("topics", json()) : json());
  if (topics.empty()) return fail(kMetadataCategoryInvalid);
  const bool models_wanted = std::find(topics.begin(), topics.end(), "models") != topics.end() ||
                             std::find(topics.begin(), topics.end(), "capabilities") != topics.end();
  const bool pricing_wanted = std::find(topics.begin(), topics.end(), "pricing") != topics.end();

  const fs::path capability_path = context.data_dir / kCapabilityCacheFile;
  TSY_ASSIGN_OR_RETURN(auto capability_read, read_cache(capability_path));
  // A cache of another version is not carried over; the refresh then starts from this empty
  // document.
  json capabilities = {{"version", 1}, {"modelsDev", json::array()}};
  if (capability_read.document && capability_read.document->is_object() &&
      capability_read.document->value("version", json()) == json(1)) {
    capabilities = *capability_read.document;
  }
  if (capabilities.is_object()) capabilities.erase("litellm");

  const fs::path pricing_path = context.data_dir / kPricingCacheFile;
  TSY_ASSIGN_OR_RETURN(auto pricing_read, read_cache(pricing_path));
  json pricing;
  // Rules of another layout leave `pricing` null and so supply no tag, which forces a full
  // download instead of a 304 that would keep the unusable file.
  if (pricing_read.document && pricing_read.document->is_object() &&
      pricing_read.document->value("version", json()) == json(2) &&
      pricing_read.document->value("referenceCatalogVersion", json()) == json(1)) {
    pricing = *pricing_read.document;
  }

  // The tag is stored with the price rules only, and a 304 brings no document to build
  // capabilities from, so it is sent only when pricing is wanted alone.
  std::optional<std::string> etag;
  if (pricing_wanted && !models_wanted) {
    if (const json *tag = base::json_member(pricing, "etag"); tag && tag->is_string()) etag = tag->get<std::string>();
  }

  json errors = json::array();
  CatalogFetch fetched = fetch_catalog(context.options->catalog_url, etag,
                                       context.shutdown ? context.shutdown->token() : std::stop_token());
  // A refresh abandoned at shutdown writes nothing, not even its state.
  if (context.stopping()) return fail(kMetadataRefreshStopped);
  if (fetched.error) errors.push_back(*fetched.error);
  // Null after a 304 as well as after an error: both cache steps are skipped and the files stay,
  // but only the error makes the state partial.
  const json *document = !fetched.error && fetched.document ? &*fetched.document : nullptr;

  if (models_wanted && document) {
    json entries = capability_entries_from_catalog(*document);
    // An empty result counts as an error, so it cannot wipe out entries already cached.
    if (!entries.is_array() || entries.empty()) {
      errors.push_back(std::string(kPublicCatalogLabel) + " 未提供有效能力");
    } else {
      capabilities["modelsDev"] = std::move(entries);
      capabilities["savedAt"] = metadata_timestamp(std::chrono::system_clock::now());
      // File and generation change under one lock, so a fetch prepared under the same mutex cannot
      // note the new generation while the old file is in place.
      std::unique_lock<std::mutex> lock;
      if (context.app) lock = std::unique_lock(context.app->mutex);
      TSY_TRY(store::replace_file_if_unchanged(capability_path, capability_read.text, base::stored_json(capabilities)));
      if (context.app) ++context.app->state.capability_generation;
    }
  }

  if (pricing_wanted && document) {
    json rules = build_catalog_price_rules(*document);
    if (!rules.is_array() || rules.empty()) {
      errors.push_back(std::string(kPublicCatalogLabel) + " 未提供有效价格");
    } else {
      std::error_code error;
      fs::create_directories(pricing_path.parent_path(), error);
      if (error) return fail(kPriceCacheDirCreateFailedPrefix + error.message());
      // Both version numbers must match the check made on reading above; otherwise the next
      // refresh ignores this tag.
      json cache = {{"version", 2},
                    {"referenceCatalogVersion", 1},
                    {"sourceUrl", context.options->catalog_url},
                    {"fetchedAt", metadata_timestamp(std::chrono::system_clock::now())},
                    {"etag", fetched.etag},
                    {"rules", std::move(rules)}};
      TSY_TRY(store::replace_file_if_unchanged(pricing_path, pricing_read.text, base::stored_json(cache)));
    }
  }

  std::uint64_t refreshed = 0;
  // Runs even when the catalog download failed, and after the capability write so that prepared
  // fetches carry the raised generation.
  if (models_wanted && context.app) TSY_TRY(refresh_connection_directories(context, errors, refreshed));

  if (context.stopping()) return fail(kMetadataRefreshStopped);
  hand_over_price_rules(context);

  // The count comes from the file, not from this download, so a failed or pricing-only refresh
  // still reports the entries kept on disk.
  auto stored = read_cache(capability_path);
  std::size_t models_dev = 0;
  if (stored.ok() && stored->document) {
    if (const json *list = base::json_member(*stored->document, "modelsDev"); list && list->is_array()) {
      models_dev = list->size();
    }
  }
  // Members of the wrong type become null in the state instead of failing the refresh: a revision
  // of -1 is stored as null.
  const json *revision = request.is_object() && request.contains("revision") ? &request["revision"] : nullptr;
  const json *reason = request.is_object() && request.contains("reason") ? &request["reason"] : nullptr;
  json state = {{"status", errors.empty() ? "ready" : "partial"},
                {"atMs", base::now_unix_ms()},
                {"revision", revision && revision->is_number_unsigned() ? *revision : json()},
                {"reason", reason && reason->is_string() ? *reason : json()},
                {"topics", topics},
                {"errors", errors},
                {"refreshedModels", refreshed},
                {"modelsDevCount", models_dev}};
  TSY_TRY(store::replace_file_atomically(context.data_dir / kMetadataRefreshStateFile, base::stored_json(state)));
  return state;
}

// The gate admits one refresh at a time and stays held through the network waits. The refresh
// locks the application mutex itself, so the caller must not hold it.
Result<json> run_metadata_refresh(const MetadataContext &context, const json &request) {
  std::lock_guard gate(*context.refresh_gate);
  return refresh_model_metadata(context, request);
}

// A failed refresh does not reach the callback, and the loop goes on to the next request.
// `context.shutdown` must be set, since it is used without a test.
void metadata_refresh_task(std::shared_ptr<MetadataRequestQueue> queue, MetadataContext context,
                           MetadataUiCallback callback) {
  const std::stop_token shutdown = context.shutdown->token();
  while (!context.stopping()) {
    auto request = queue->receive(kIdleWait, shutdown);
    if (!request) {
      if (queue->closed()) break;
      continue;
    }
    // Runs here, not on a thread of its own: at shutdown its network waits are cancelled
    // and it returns without writing, so nothing outlives the task.
    auto result = run_metadata_refresh(context, *request);
    if (context.shutdown->notified()) break;
    if (result.ok() && callback) callback(result.value());
  }
  // Releases a push thread blocked on a full queue and makes later sends return false.
  queue->close();
}

// The signal has to come before the join, because the refresh thread otherwise keeps waiting for
// requests.
MetadataRefreshTasks::~MetadataRefreshTasks() {
  if (shutdown_) shutdown_->notify();
  join();
}

// Tells neither thread to stop; that is the caller's step. The refresh thread closes the queue on
// its way out, which frees a sender waiting in the push thread. A repeated call does nothing.
void MetadataRefreshTasks::join() {
  if (refresh_thread_.joinable()) refresh_thread_.join();
  if (push_thread_.joinable()) push_thread_.join();
}

// Returns null when the service is off. The callback runs on the refresh thread, not on the
// caller's.
std::unique_ptr<MetadataRefreshTasks> start_metadata_refresh(const MetadataContext &context,
                                                             MetadataUiCallback callback) {
  if (!context.options) return nullptr;
  auto tasks = std::make_unique<MetadataRefreshTasks>();
  // Set before the threads start, so the destructor can signal the first one even if creating the
  // second throws.
  tasks->shutdown_ = context.shutdown;
  tasks->queue = std::make_shared<MetadataRequestQueue>();
  // Queued before the push thread exists, so the startup refresh comes ahead of pushed requests.
  if (!platform::process_has_argument("--metadata-test-endpoint")) {
    tasks->queue->send(json{{"topics", json::array({"models", "capabilities", "pricing"})}, {"reason", "startup"}});
  }
  tasks->refresh_thread_ = std::thread(metadata_refresh_task, tasks->queue, context, std::move(callback));
  tasks->push_thread_ = std::thread(subscribe_metadata_push, context, tasks->queue);
  return tasks;
}

}  // namespace tessary::catalog
