#include "trace/trace_store.hpp"

#include <memory>
#include <mutex>

#include "catalog/pricing_rules.hpp"
#include "platform/ui_language.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/record/trace_price_table.hpp"
#include "trace/state/session_entry_list.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;

// The rest of a load, once the index is in memory: prices, theme, language, the storage
// policy, and the usage refresh every load starts.
TraceStoreHandle finish_loaded_store(const TraceStoreHandle &handle, std::uint64_t detail_budget, bool auto_cleanup) {
  TraceStore &store = handle->store;
  store.prices = make_price_table(catalog::load_catalog_pricing_rules(store.data_root));
  store.theme_text = "day";
  store.language_text = platform::system_ui_language();
  store.detail_budget = detail_budget;
  store.auto_cleanup = auto_cleanup;
  std::lock_guard lock(handle->mutex);
  store.self = handle;
  handle->publish_record_mode();
  rebuild_usage_cache(store);
  return handle;
}

}  // namespace

Result<TraceStoreHandle> load_trace_index(const fs::path &trace_root, std::uint64_t detail_budget, bool auto_cleanup,
                                          const fs::path &data_root) {
  // The session list keeps the entries it moves out of memory on the history's disk.
  set_session_spill_directory(trace_root);
  auto handle = std::make_shared<SharedTraceStore>();
  TraceStore &store = handle->store;
  store.trace_root = trace_root;
  store.data_root = data_root;
  TSY_TRY(read_trace_index(store));
  return finish_loaded_store(handle, detail_budget, auto_cleanup);
}

Result<TraceStoreHandle> reopen_trace_store(const TraceStoreHandle &current, const fs::path &trace_root,
                                            const fs::path &data_root, const TraceStorageSettings &settings) {
  // A lease on its way out still holds the root: the new store may need it.
  (void)wait_for_lease_retirement(*current, kLeaseRetirementWait);
  {
    // The new store reads index.json: what the old one appended must be in it.
    std::lock_guard lock(current->mutex);
    if (current->store.write_lease) report_commit_failure(commit_trace_writes(current->store));
  }
  auto fresh =
      load_trace_index(trace_root, detail_budget_bytes(settings.trace_warning_gb), settings.auto_cleanup, data_root);
  if (!fresh.ok()) return fresh;
  std::lock_guard old_lock(current->mutex);
  std::lock_guard new_lock((*fresh)->mutex);
  (*fresh)->store.theme_text = current->store.theme_text;
  (*fresh)->store.language_text = current->store.language_text;
  (*fresh)->store.usage_only = settings.usage_only;
  (*fresh)->publish_record_mode();
  return fresh;
}

}  // namespace tessary::trace
