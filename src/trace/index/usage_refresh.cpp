#include "trace/index/usage_refresh.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "trace/files/session_file_names.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/index/trace_index_lookup.hpp"
#include "trace/index/usage_summaries.hpp"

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

// Positions of the snapshot's sessions by id.
std::map<std::string, const json *> refresh_snapshot_by_id(const json &snapshot) {
  std::map<std::string, const json *> out;
  auto sessions = snapshot.find("sessions");
  if (sessions == snapshot.end() || !sessions->is_array()) return out;
  for (const auto &summary : *sessions) {
    if (const std::string *id = id_text(summary)) out.emplace(*id, &summary);
  }
  return out;
}

// Whether replacing the classification overlay `was` (none: no overlay) with `now`
// changes a member the conversation lookup reads.
bool classification_moves_conversation(const json *was, const json &now) {
  for (const char *name : {"source", "clientConversationKey"}) {
    const json *before = was != nullptr && was->is_object() ? base::json_member(*was, name) : nullptr;
    const json *after = now.is_object() ? base::json_member(now, name) : nullptr;
    if ((before == nullptr) != (after == nullptr) || (before != nullptr && *before != *after)) return true;
  }
  return false;
}

// What a pass works on, copied under the lock.
struct PassWork {
  std::uint64_t generation = 0;
  // Every session was taken.
  bool all = false;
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
  work.all = all;
  store.refresh_all = false;
  std::set<std::string> taken;
  taken.swap(store.pending_refresh);
  // Only the sessions to refresh are copied: a pass for one session written again must
  // not cost a copy of the whole history, nor a pass over every session (at every start)
  // a copy of every entry whose usage is current already, which the pass would leave
  // as it is.
  json kept = json::array();
  std::vector<std::size_t> positions;
  if (all) {
    // A pass over every session takes those whose usage is not current, when any is.
    for (std::size_t i = 0; i < store.sessions.size() && store.sessions.unsettled_count() > 0; ++i) {
      if (!store.sessions.fields(i).usage_settled()) positions.push_back(i);
    }
  } else {
    // A few sessions are found by their ids, while every id is listed once.
    bool found_all = true;
    for (const std::string &id : taken) {
      const std::optional<std::size_t> at = session_position(store, id);
      found_all = found_all && store.session_positions.size() == store.sessions.size();
      if (at) positions.push_back(*at);
    }
    std::sort(positions.begin(), positions.end());
    if (!found_all) {
      positions.clear();
      for (std::size_t i = 0; i < store.sessions.size(); ++i) {
        const SessionEntryFields &fields = store.sessions.fields(i);
        if (fields.has_id() && taken.contains(std::string(fields.id()))) positions.push_back(i);
      }
    }
  }
  for (std::size_t i : positions) kept.push_back(store.sessions.at(i));
  work.snapshot = {{"sessions", std::move(kept)}};
  work.trace_root = store.trace_root;
  work.prices = store.prices;
  return work;
}

// Merges a pass's results (the store's lock held). Only sessions whose index entry is
// unchanged since the snapshot take their results: a session written meanwhile keeps
// the writer's values and is already pending again.
void merge_results(TraceStore &store, const PassWork &work, SessionStatistics &results) {
  auto before = refresh_snapshot_by_id(work.snapshot);
  auto unchanged = [&](const std::string &id) {
    auto now = session_position(store, id);
    auto then = before.find(id);
    return now && then != before.end() && store.sessions.text(*now) == base::wire_json(*then->second);
  };
  // Overlays of sessions no longer listed go with a pass over every session; a pass over
  // a few costs only what it merges.
  if (work.all) {
    for (auto *overlay : {&store.usage_cache_overlay, &store.classification_overlay}) {
      overlay->erase_if([&](const std::string &id) { return !session_position(store, id); });
    }
  }
  for (auto &[id, entry] : results.usage) {
    if (unchanged(id)) store.usage_cache_overlay[id] = std::move(entry);
  }
  bool conversations_moved = false;
  for (auto &[id, classification] : results.classifications) {
    if (!unchanged(id)) continue;
    auto previous = store.classification_overlay.find(id);
    const json *was = previous == store.classification_overlay.end() ? nullptr : &previous->second;
    conversations_moved = conversations_moved || classification_moves_conversation(was, classification);
    store.classification_overlay[id] = std::move(classification);
  }
  // An overlay that gives a session another source or conversation key moves it in the
  // lookup, which is then built again; one that leaves both as they were keeps it.
  if (conversations_moved) forget_session_lookups(store);
  ++store.history_revision;
}

}  // namespace

namespace {

// Adds the statistics of one summary to `out`.
void collect_one_session(const fs::path &trace_root, const json &summary, const json &price_table,
                         bool (*keep_going)(void *), void *context, SessionStatistics &out) {
  const std::string *id = id_text(summary);
  auto path = summary.is_object() ? summary.find("jsonlPath") : summary.end();
  fs::path log = path != summary.end() && path->is_string() ? path->get<std::string>() : std::string();
  if (id == nullptr || !lies_directly_in(log, trace_root)) return;
  if (auto classification = reclassify_session(log, summary)) {
    out.classifications[*id] = std::move(*classification);
  }
  if (auto entry = recompute_session_usage(log, summary, price_table, keep_going, context)) {
    out.usage[*id] = std::move(*entry);
  }
}

}  // namespace

SessionStatistics collect_session_statistics(const fs::path &trace_root, const json &sessions, const json &price_table,
                                             bool (*keep_going)(void *), void *context) {
  SessionStatistics out;
  if (!sessions.is_array()) return out;
  for (const auto &summary : sessions) {
    if (keep_going != nullptr && !keep_going(context)) break;
    collect_one_session(trace_root, summary, price_table, keep_going, context, out);
  }
  return out;
}

SessionStatistics collect_session_statistics(const fs::path &trace_root, const SessionEntryList &sessions,
                                             const json &price_table) {
  SessionStatistics out;
  // An entry whose usage is current and classified gives nothing: it is not parsed.
  for (std::size_t i = 0; i < sessions.size() && sessions.unsettled_count() > 0; ++i) {
    if (sessions.fields(i).usage_settled()) continue;
    collect_one_session(trace_root, sessions.at(i), price_table, nullptr, nullptr, out);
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
                                                     std::stop_token stop, void (*cleanup)(TraceStore &)) {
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
    merge_results(store, work, results);
    if (store.refresh_all || !store.pending_refresh.empty()) {
      store.live_events->send(kResetEvent);
      continue;
    }
    // Finished sessions of a usage-only store lose their details once their usage is
    // current.
    if (store.detail_budget == 0) cleanup(store);
    settle();
    store.live_events->send(kResetEvent);
    return idle;
  }
  return idle;
}

}  // namespace tessary::trace
