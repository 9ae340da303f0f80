#include "dashboard/state_document.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "base/utf8_text.hpp"
#include "dashboard/dashboard_messages.hpp"
#include "dialects/normalised_usage.hpp"
#include "net/request_target.hpp"
#include "trace/index/session_views.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/record/trace_classification.hpp"
#include "trace/record/trace_usage.hpp"
#include "trace/state/usage_summary_list.hpp"
#include "trace/trace_store.hpp"

namespace tessary::dashboard {
namespace {

using nlohmann::json;

// One summary per source with the tokens of all its summaries: what the paged page
// adds to its totals, in an answer that does not grow with the records kept usage-only.
json usage_summaries_by_source(const trace::TraceStore &store) {
  json list = json::array();
  std::vector<trace::UsageSummaryList::SourceTokens> totals;
  if (!store.usage_summaries.tokens_by_source(totals)) return list;
  for (const auto &total : totals) {
    json tokens = total.tokens;
    if (total.other != 0) tokens = static_cast<double>(total.tokens) + total.other;
    list.push_back({{"source", base::try_parse_json(total.source).value_or(json())}, {"totalTokens", tokens}});
  }
  return list;
}

// A usage summary without the members the page never shows.
void drop_unshown_members(json &summary) {
  summary.erase("nativeUsage");
  summary.erase("dailyUsage");
  summary.erase("recentRatePoints");
}

// `list` (the summaries) with the legacy summary of the section after them when it
// counts, without the members the page never shows.
json usage_summaries_document(const trace::TraceStore &store, json list) {
  const json &usage_only = base::json_member_or_null(store.index, "usageOnly");
  json legacy = {{"source", "unknown"}, {"totalTokens", 0}, {"usageByModel", json::object()}};
  const json &native = base::json_member_or_null(usage_only, "nativeUsage");
  if (native.is_array()) {
    std::uint64_t total = 0;
    for (const auto &element : native) {
      const json &tokens = base::json_member_or_null(element, "tokens");
      if (tokens.is_number_unsigned() || (tokens.is_number_integer() && tokens.get<std::int64_t>() >= 0)) {
        std::uint64_t add = tokens.get<std::uint64_t>();
        total = add > UINT64_MAX - total ? UINT64_MAX : total + add;
      }
      json snapshot = element;
      if (snapshot.is_object() && base::json_member_or_null(snapshot, "knownCostUsd").is_null()) {
        snapshot["knownCostUsd"] = base::json_member_or_null(element, "costUsd");
      }
      json record = {{"request", {{"model", base::json_member_or_null(element, "modelId")}}},
                     {"usage", {{"totalTokens", base::json_member_or_null(element, "tokens")}}},
                     {"costSnapshot", snapshot}};
      trace::add_usage_totals(legacy["usageByModel"], record);
    }
    legacy["totalTokens"] = total;
  } else {
    legacy["totalTokens"] = base::json_member_or_null(usage_only, "totalTokens");
  }
  const json &legacy_entries = base::json_member_or_null(usage_only, "legacy");
  if (legacy_entries.is_array()) {
    for (const auto &entry : legacy_entries) {
      const json &add = base::json_member_or_null(entry, "totalTokens");
      json &total = legacy["totalTokens"];
      auto have = dialects::token_count(total);
      auto more = dialects::token_count(add);
      if (have && more) {
        total = *more > UINT64_MAX - *have ? UINT64_MAX : *have + *more;
      } else if (total.is_null() && more) {
        total = *more;
      }
    }
  }
  const json &total = legacy["totalTokens"];
  bool nonzero = (total.is_number_unsigned() || total.is_number_integer()) && total.get<std::int64_t>() > 0;
  if (nonzero || (native.is_array() && !native.empty())) list.push_back(std::move(legacy));
  for (auto &summary : list) drop_unshown_members(summary);
  return list;
}

// The members every form of the document has, under the store's lock; the caller adds
// the sessions, "storage"'s "totalBytes" and the usage summaries.
Result<json> state_members(const trace::TraceStore &store) {
  std::string root = store.trace_root.string();
  if (!base::is_valid_utf8(root)) return fail(kTraceDirNotUtf8);
  return json{
      {"theme", store.theme_text},
      {"language", store.language_text},
      {"active", store.block_on_error},
      {"rootPath", root},
      {"generatedAt", base::unix_ms_to_rfc3339(static_cast<std::int64_t>(base::now_unix_ms()))},
      {"traces", json::array()},
      {"storage", {{"rootPath", root}, {"totalBytes", 0}, {"maxBytes", store.detail_budget}}},
  };
}

// The writer's running total when it has one; listing the trace root goes to the file
// system, which recording must not wait for, so it is done after the lock is let go.
std::uint64_t stored_bytes(const std::optional<std::uint64_t> &known, const std::filesystem::path &trace_root) {
  return known ? *known : trace::session_files_size(trace_root);
}

// The id of the entry at `position` when it has one.
std::optional<std::string> id_at(const trace::SessionEntryList &sessions, std::size_t position) {
  const trace::SessionEntryFields fields = sessions.fields(position);
  if (!fields.has_id()) return std::nullopt;
  return std::string(fields.id());
}

std::mutex state_hooks_mutex;
StatePieceHooks &state_hooks() {
  static StatePieceHooks hooks;
  return hooks;
}

// The unpaged document, a piece at a time: its members before "sessions", the sessions
// a few hundred at a time, the members between, the usage summaries a few thousand at a
// time and the legacy summary after them. The members are in key order, as every object
// of the document: "active", "generatedAt", "language", "rootPath", "sessions",
// "storage", "theme", "traces", "usageSummaries".
class StatePieces final : public AnswerPieces {
 public:
  // Called under the store's lock; `members` are `state_members` with the size filled in.
  StatePieces(trace::TraceStoreHandle handle, const json &members, const trace::SessionEntryList &sessions)
      : handle_(std::move(handle)), end_(sessions.size()) {
    json before = json::object();
    json between = json::object();
    for (auto it = members.begin(); it != members.end(); ++it)
      (it.key() < "sessions" ? before : between)[it.key()] = *it;
    head_ = base::wire_json(before);
    head_.pop_back();
    head_ += before.empty() ? "\"sessions\":[" : ",\"sessions\":[";
    middle_ = base::wire_json(between);
    middle_.front() = ',';
    middle_.pop_back();
    middle_ = "]" + middle_ + ",\"usageSummaries\":[";
    if (end_ > 0) end_id_ = id_at(sessions, end_ - 1);
  }

  ~StatePieces() override {
    std::lock_guard lock(state_hooks_mutex);
    if (state_hooks().dropped) state_hooks().dropped(made_, stage_ == Stage::done);
  }

  Result<bool> next(std::string &out) override {
    if (stage_ != Stage::done) {
      ++made_;
      std::function<void(std::size_t)> hook;
      {
        std::lock_guard lock(state_hooks_mutex);
        hook = state_hooks().piece;
      }
      if (hook) hook(made_);
    }
    switch (stage_) {
      case Stage::head:
        out += head_;
        stage_ = Stage::sessions;
        return true;
      case Stage::sessions:
        return next_sessions(out);
      case Stage::summaries:
        return next_summaries(out);
      case Stage::done:
        return false;
    }
    return false;
  }

 private:
  enum class Stage { head, sessions, summaries, done };

  // Where the walk stands in the list as it is now: after the last session listed, up to
  // the one that was last when the answer began, each found again by its id when the
  // entry before the position is no longer the one remembered (sessions were removed).
  static void find_again(trace::TraceStore &store, std::size_t &position, const std::optional<std::string> &id) {
    const trace::SessionEntryList &sessions = store.sessions;
    if (!id) {
      position = std::min(position, sessions.size());
      return;
    }
    if (position > 0 && position <= sessions.size() && sessions.id_at(position - 1, *id)) return;
    const std::optional<std::size_t> found = trace::session_position(store, *id);
    position = found ? *found + 1 : std::min(position, sessions.size());
  }

  Result<bool> next_sessions(std::string &out) {
    json summaries;
    {
      std::unique_lock lock = trace::lock_for_reader(*handle_);
      trace::TraceStore &store = handle_->store;
      find_again(store, next_, last_id_);
      find_again(store, end_, end_id_);
      if (next_ < end_) {
        std::vector<std::size_t> positions;
        for (std::size_t at = next_; at < end_ && positions.size() < kStatePieceSessions; ++at) positions.push_back(at);
        summaries = trace::resolve_summaries_at(store, positions);
        next_ = positions.back() + 1;
        last_id_ = id_at(store.sessions, positions.back());
      }
    }
    if (summaries.is_null()) {
      out += middle_;
      stage_ = Stage::summaries;
      return true;
    }
    for (const json &summary : summaries) {
      if (sessions_listed_++ > 0) out += ',';
      out += base::wire_json(summary);
    }
    return true;
  }

  Result<bool> next_summaries(std::string &out) {
    std::unique_lock lock = trace::lock_for_reader(*handle_);
    const trace::TraceStore &store = handle_->store;
    std::size_t visited = 0;
    const bool read = store.usage_summaries.for_each_text(summary_next_, [&](std::string_view text) {
      ++visited;
      std::optional<json> summary = base::try_parse_json(text);
      if (summary && summary->is_object()) {
        drop_unshown_members(*summary);
        if (summaries_listed_++ > 0) out += ',';
        out += base::wire_json(*summary);
      }
      return visited < kStatePieceSummaries;
    });
    if (!read) return fail(trace::kSummariesUnreadable);
    summary_next_ += visited;
    if (visited > 0) return true;
    // After the last summary: the legacy one, when it counts, and the end.
    for (const json &legacy : usage_summaries_document(store, json::array())) {
      if (summaries_listed_++ > 0) out += ',';
      out += base::wire_json(legacy);
    }
    out += "]}";
    stage_ = Stage::done;
    return true;
  }

  trace::TraceStoreHandle handle_;
  Stage stage_ = Stage::head;
  std::string head_;
  std::string middle_;
  std::size_t next_ = 0;
  std::optional<std::string> last_id_;
  std::size_t end_ = 0;
  std::optional<std::string> end_id_;
  std::size_t sessions_listed_ = 0;
  std::size_t summary_next_ = 0;
  std::size_t summaries_listed_ = 0;
  std::size_t made_ = 0;
};

}  // namespace

void set_state_piece_hooks_for_tests(StatePieceHooks hooks) {
  std::lock_guard lock(state_hooks_mutex);
  state_hooks() = std::move(hooks);
}

Result<DashboardAnswer> serve_state(const trace::TraceStoreHandle &handle, std::string_view target) {
  TSY_ASSIGN_OR_RETURN(auto query, net::query_pairs(target));
  const std::optional<std::uint64_t> limit = net::query_number(net::last_query_value(query, "sessionLimit"));
  const std::optional<std::uint64_t> before = net::query_number(net::last_query_value(query, "sessionBefore"));
  std::unique_lock lock = trace::lock_for_reader(*handle);
  trace::TraceStore &store = handle->store;
  TSY_ASSIGN_OR_RETURN(json state, state_members(store));
  const std::filesystem::path trace_root = store.trace_root;
  const std::optional<std::uint64_t> known = store.root_bytes;
  if (!limit) {
    // Made as the client takes it; the size of the root is looked up first, without the
    // lock.
    lock.unlock();
    state["storage"]["totalBytes"] = stored_bytes(known, trace_root);
    lock = trace::lock_for_reader(*handle);
    return DashboardAnswer{{}, "application/json", std::make_shared<StatePieces>(handle, state, store.sessions)};
  }
  // With a limit only that page of the sessions is copied out of the index, so that the
  // answer and the work stay the same size however long the history grows.
  state["usageSummaries"] = usage_summaries_document(store, usage_summaries_by_source(store));
  trace::SessionPage page = trace::resolve_session_page(store, std::max<std::uint64_t>(*limit, 1), before);
  state["sessionPage"] = {{"offset", page.offset}, {"total", page.total}, {"hasMoreBefore", page.offset > 0}};
  state["sessionTotals"] = {{"count", page.total},
                            {"totalTokens", page.total_tokens},
                            {"costUsd", page.cost_usd ? json(*page.cost_usd) : json()}};
  state["sessions"] = std::move(page.sessions);
  lock.unlock();
  state["storage"]["totalBytes"] = stored_bytes(known, trace_root);
  return DashboardAnswer{base::wire_json(state), "application/json", nullptr};
}

}  // namespace tessary::dashboard
