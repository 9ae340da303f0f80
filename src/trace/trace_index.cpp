/*
 * Loads the JSON index into a TraceStore, writes it back and finds session logs through it.
 * Loading keeps the exact text read in last_index_text, and saving goes ahead only while the file
 * on disk still equals that text, so another process's edits are not overwritten. Saving also
 * needs the write lease, which has to be taken beforehand. The remaining functions convert the
 * size budget, reopen a store under new settings and drop a session's cached state.
 */
#include "trace/trace_index.hpp"

#include <cmath>
#include <limits>

#include "base/json_text.hpp"
#include "catalog/pricing_rules.hpp"
#include "platform/ui_language.hpp"
#include "store/state_files.hpp"
#include "trace/trace_classification.hpp"
#include "trace/usage_summaries.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks only the outer shape. Entries of "sessions" may be of any JSON type, so readers must test
// each one, as find_session_log does. The contains test has to come first, because indexing a
// const object with a missing key is undefined.
bool is_valid_index(const json &value) {
  return value.is_object() && value.contains("sessions") && value["sessions"].is_array();
}

}  // namespace

json empty_trace_index() { return {{"sessions", json::array()}, {"version", 1}}; }

void release_trace_write_lease(TraceStore &store) { store.write_lease.reset(); }

// `temporary` becomes true only when this call took the lease, which tells the caller whether the
// lease is its own to release. It stays false when the lease was already held or could not be
// acquired.
Status take_write_lease_if_missing(TraceStore &store, bool &temporary) {
  temporary = false;
  if (store.write_lease) return {};
  auto lease = acquire_trace_write_lease(store.trace_root);
  if (!lease.ok()) return fail(lease.error());
  store.write_lease.emplace(std::move(*lease));
  temporary = true;
  return {};
}

// A missing file gives an empty index, while a read error fails the load. Text that does not parse
// or has the wrong shape still yields a handle, with an empty index and blocking_error set.
Result<TraceStoreHandle> load_trace_index(const fs::path &trace_root, std::uint64_t detail_budget,
                                          bool auto_cleanup, const fs::path &data_root) {
  auto text = store::read_state_file(trace_root / kTraceIndexName);
  if (!text.ok()) return fail(text.error());
  auto handle = std::make_shared<SharedTraceStore>();
  TraceStore &store = handle->store;
  store.index = empty_trace_index();
  if (text->has_value()) {
    auto parsed = base::try_parse_json(**text);
    if (parsed && is_valid_index(*parsed)) {
      store.index = std::move(*parsed);
    } else {
      store.blocking_error = "Trace 索引损坏，原文件已保留；可在设置中手动修复索引";
    }
    // Kept for a damaged index too, so later comparisons are made against what is really on disk.
    // The move must come after parsing, which reads the same string.
    store.last_index_text = std::move(**text);
  }
  store.data_root = data_root;
  store.trace_root = trace_root;
  store.price_table = catalog::load_catalog_pricing_rules(data_root);
  store.theme_text = "day";
  store.language_text = platform::system_ui_language();
  store.detail_budget = detail_budget;
  store.auto_cleanup = auto_cleanup;
  std::lock_guard lock(handle->mutex);
  store.self = handle;
  rebuild_usage_cache(store);
  return handle;
}

std::uint64_t detail_budget_bytes(double trace_warning_gb) {
  // NaN needs its own test because it compares false with everything and would reach the integer
  // cast below. Zero and negative sizes give 0; 1.5 gives 1610612736 bytes.
  if (std::isnan(trace_warning_gb) || trace_warning_gb <= 0) return 0;
  long double bytes = static_cast<long double>(trace_warning_gb) * 1073741824.0L;
  // Converting a value beyond the integer's range is undefined, so large sizes and infinity are
  // clamped to the maximum.
  if (bytes >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(bytes);
}

// Reads the index from disk again and carries over only the theme and language; usage_only comes
// from the settings. `current` is not modified, so the caller has to switch to the returned
// handle.
Result<TraceStoreHandle> reopen_trace_store(const TraceStoreHandle &current, const fs::path &trace_root,
                                            const fs::path &data_root,
                                            const TraceStorageSettings &settings) {
  auto fresh = load_trace_index(trace_root, detail_budget_bytes(settings.trace_warning_gb),
                                settings.auto_cleanup, data_root);
  if (!fresh.ok()) return fresh;
  std::lock_guard old_lock(current->mutex);
  std::lock_guard new_lock((*fresh)->mutex);
  (*fresh)->store.theme_text = current->store.theme_text;
  (*fresh)->store.language_text = current->store.language_text;
  (*fresh)->store.usage_only = settings.usage_only;
  return fresh;
}

Status ensure_index_unchanged(TraceStore &store) {
  auto text = store::read_state_file(store.trace_root / kTraceIndexName);
  if (!text.ok()) return fail(text.error());
  // Compares optionals, so a file that appeared or vanished since loading counts as a change, just
  // like different text.
  if (*text != store.last_index_text) {
    return fail("Trace 索引已被外部修改，未覆盖历史；请停止 Trace 后重新检查索引");
  }
  return {};
}

Status save_trace_index(TraceStore &store) {
  if (!store.write_lease) return fail("缺少 Trace 写入租约");
  TSY_TRY(verify_trace_write_lease(*store.write_lease));
  TSY_TRY(ensure_index_unchanged(store));
  std::string text = base::stored_json(store.index);
  // The expected text is passed along again, so a change made after the check above can still be
  // noticed at the replacement.
  TSY_TRY(store::replace_file_if_unchanged(store.trace_root / kTraceIndexName,
                                    store.last_index_text.value_or(std::string()), text));
  // Updated only after the replacement succeeded. With the old text left here, the next save would
  // take our own write for an outside change.
  store.last_index_text = std::move(text);
  store.live_events->send("event: reset\ndata: {}\n\n");
  return {};
}

// Compares whole path components, not string prefixes: with root /a/b, /a/b/x passes while /a/bc/x
// and /a/b/c/x fail. It is purely lexical and resolves neither links nor "..".
bool lies_directly_in(const fs::path &path, const fs::path &root) {
  fs::path parent = path.parent_path();
  auto a = parent.begin(), b = root.begin();
  for (; a != parent.end() && b != root.end(); ++a, ++b) {
    if (*a != *b) return false;
  }
  // A trailing separator on the root shows up as one empty component.
  while (b != root.end() && b->empty()) ++b;
  return a == parent.end() && b == root.end();
}

Result<fs::path> find_session_log(TraceStore &store, const std::string &session_id) {
  json summaries = resolve_session_summaries(store);
  const json *found = nullptr;
  for (const auto &summary : summaries) {
    // An entry without "id" yields null, which equals no string, so it is skipped. The first match
    // wins.
    if (summary.is_object() && summary.value("id", json()) == session_id) {
      found = &summary;
      break;
    }
  }
  if (found == nullptr) return fail("session not found");
  auto path_member = found->find("jsonlPath");
  if (path_member == found->end() || !path_member->is_string()) return fail("索引路径无效");
  fs::path path = path_member->get<std::string>();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || !lies_directly_in(path, store.trace_root)) {
    return fail("会话日志文件已不存在");
  }
  // The lexical check accepts a link inside the root that points elsewhere. Resolving both sides
  // exposes it, and a root that is itself reached through a link still matches.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  fs::path root = fs::canonical(store.trace_root, ec);
  if (ec) return fail(ec.message());
  if (canonical.parent_path() != root) return fail("索引路径越界");
  return canonical;
}

// Clears in-memory state only; the index and the session's files are untouched.
void forget_session(TraceStore &store, const std::string &session_id) {
  store.usage_cache_overlay.erase(session_id);
  store.classification_overlay.erase(session_id);
  store.pending_refresh.erase(session_id);
  std::lock_guard lock(store.summary_cache->mutex);
  // Entries are keyed by file path, so the session is recognised by its file name without
  // extension: /t/abc.jsonl matches the id abc.
  std::erase_if(store.summary_cache->entries,
                [&](const auto &entry) { return entry.first.stem() == session_id; });
}

}  // namespace tessary::trace
