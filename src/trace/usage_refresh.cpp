#include "trace/usage_refresh.hpp"

#include <mutex>
#include <set>

#include "trace/trace_index.hpp"
#include "trace/trace_index_budget.hpp"
#include "trace/trace_index_lookup.hpp"
#include "trace/usage_summaries.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char *kResetEvent = "event: reset\ndata: {}\n\n";

std::mutex g_pause_mutex;
std::function<void()> g_pause;

void pause_if_asked() {
  std::function<void()> pause;
  {
    std::lock_guard lock(g_pause_mutex);
    pause = g_pause;
  }
  if (pause) pause();
}

// The session's "id" when it is a text.
const std::string *id_text(const json &summary) {
  if (!summary.is_object()) return nullptr;
  auto it = summary.find("id");
  return it != summary.end() && it->is_string() ? &it->get_ref<const std::string &>() : nullptr;
}

std::map<std::string, const json *> sessions_by_id(const json &index) {
  std::map<std::string, const json *> out;
  auto sessions = index.find("sessions");
  if (sessions == index.end() || !sessions->is_array()) return out;
  for (const auto &summary : *sessions) {
    if (const std::string *id = id_text(summary)) out.emplace(*id, &summary);
  }
  return out;
}

// What a pass works on, copied under the lock.
struct PassWork {
  std::uint64_t generation = 0;
  json snapshot;
  fs::path trace_root;
  SharedPriceTable prices;
};

struct PassCheck {
  const std::atomic<std::uint64_t> *generation;
  std::uint64_t taken;
  const std::stop_token *stop;
};

bool pass_is_current(void *raw) {
  auto *check = static_cast<PassCheck *>(raw);
  return check->generation->load() == check->taken && !check->stop->stop_requested();
}

// Takes the pending work (the store's lock held): the refresh-all flag is cleared and
// the pending set emptied. Without refresh-all only the pending sessions are kept.
PassWork take_work(TraceStore &store) {
  PassWork work;
  work.generation = store.refresh_generation->load();
  bool all = store.refresh_all;
  store.refresh_all = false;
  std::set<std::string> taken;
  taken.swap(store.pending_refresh);
  // Only the sessions to refresh are copied: a pass for one session written again must
  // not cost a copy of the whole history.
  json kept = json::array();
  for (const auto &summary : store.index["sessions"]) {
    const std::string *id = id_text(summary);
    if (all || (id != nullptr && taken.contains(*id))) kept.push_back(summary);
  }
  work.snapshot = {{"sessions", std::move(kept)}};
  work.trace_root = store.trace_root;
  work.prices = store.prices;
  return work;
}

// Merges a pass's results (the store's lock held). Only sessions whose index entry is
// unchanged since the snapshot take their results: a session written meanwhile keeps
// the writer's values and is already pending again.
void merge_results(TraceStore &store, const json &snapshot, SessionStatistics &results) {
  auto current = sessions_by_id(store.index);
  auto before = sessions_by_id(snapshot);
  auto unchanged = [&](const std::string &id) {
    auto now = current.find(id);
    auto then = before.find(id);
    return now != current.end() && then != before.end() && *now->second == *then->second;
  };
  for (auto *overlay : {&store.usage_cache_overlay, &store.classification_overlay}) {
    std::erase_if(*overlay, [&](const auto &entry) { return !current.contains(entry.first); });
  }
  for (auto &[id, entry] : results.usage) {
    if (unchanged(id)) store.usage_cache_overlay[id] = std::move(entry);
  }
  for (auto &[id, classification] : results.classifications) {
    if (unchanged(id)) store.classification_overlay[id] = std::move(classification);
  }
  // The overlay may give sessions another source or conversation key.
  forget_session_lookups(store);
  ++store.history_revision;
}

}  // namespace

SessionStatistics collect_session_statistics(const fs::path &trace_root, const json &sessions, const json &price_table,
                                             bool (*keep_going)(void *), void *context) {
  SessionStatistics out;
  if (!sessions.is_array()) return out;
  for (const auto &summary : sessions) {
    if (keep_going != nullptr && !keep_going(context)) break;
    const std::string *id = id_text(summary);
    auto path = summary.is_object() ? summary.find("jsonlPath") : summary.end();
    fs::path log = path != summary.end() && path->is_string() ? path->get<std::string>() : std::string();
    if (id == nullptr || !lies_directly_in(log, trace_root)) continue;
    if (auto classification = reclassify_session(log, summary)) {
      out.classifications[*id] = std::move(*classification);
    }
    if (auto entry = recompute_session_usage(log, summary, price_table, keep_going, context)) {
      out.usage[*id] = std::move(*entry);
    }
  }
  return out;
}

void start_usage_refresh(TraceStore &store) {
  if (store.usage_refresh_task == nullptr) return;
  if (!store.usage_refresh_task->wake()) store.refresh_scheduled->store(false);
}

void set_usage_refresh_pause(std::function<void()> pause) {
  std::lock_guard lock(g_pause_mutex);
  g_pause = std::move(pause);
}

BackgroundTask::Clock::time_point usage_refresh_step(TraceStore &store, std::unique_lock<std::mutex> &lock,
                                                     std::stop_token stop) {
  const auto idle = BackgroundTask::Clock::time_point::max();
  auto settle = [&] {
    store.refresh_scheduled->store(false);
    if (store.refresh_settled != nullptr) store.refresh_settled->notify_all();
  };
  while (!stop.stop_requested()) {
    if (!store.refresh_all && store.pending_refresh.empty()) {
      settle();
      return idle;
    }
    PassWork work = take_work(store);
    lock.unlock();
    pause_if_asked();
    PassCheck check{store.refresh_generation.get(), work.generation, &stop};
    SessionStatistics results = collect_session_statistics(work.trace_root, work.snapshot["sessions"],
                                                           work.prices->rules(), &pass_is_current, &check);
    lock.lock();
    if (stop.stop_requested()) break;
    if (store.refresh_generation->load() != work.generation) continue;
    merge_results(store, work.snapshot, results);
    if (store.refresh_all || !store.pending_refresh.empty()) {
      store.live_events->send(kResetEvent);
      continue;
    }
    // Finished sessions of a usage-only store lose their details once their usage is
    // current.
    if (store.detail_budget == 0) run_deferred_detail_cleanup(store);
    settle();
    store.live_events->send(kResetEvent);
    return idle;
  }
  return idle;
}

}  // namespace tessary::trace
