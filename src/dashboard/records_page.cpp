/*
 * Builds a conversation page in two steps. A snapshot first takes from the store the session
 * summaries, the identity of each log that can be stat'ed, and handles to the prices and the
 * summary cache. The page is then built from that snapshot and the log files alone: the entries of
 * the matching sessions are merged, sorted and numbered, and a window of positions is cut from the
 * result. Whole records are read from the logs only for positions the page walks, and only when
 * summaries were not asked for.
 */
#include "dashboard/records_page.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/json_members.hpp"
#include "dashboard/dashboard_messages.hpp"
#include "dashboard/session_log.hpp"
#include "net/request_target.hpp"
#include "trace/index/session_views.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/record/trace_classification.hpp"
#include "trace/record/trace_pricing.hpp"
#include "trace/record/trace_record.hpp"

namespace tessary::dashboard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A turn counts as main only when both members are null or absent; anything else gets no ordinal.
bool is_main_turn(const json &summary) {
  return base::json_member_or_null(summary, "auxiliary").is_null() &&
         base::json_member_or_null(summary, "subagent").is_null();
}

Result<json> records_page(const DashboardLogSnapshot &snapshot, const std::string &id, const net::QueryPairs &query) {
  auto offset_param = net::query_number(net::last_query_value(query, "offset"));
  auto before_param = net::query_number(net::last_query_value(query, "before"));
  std::uint64_t limit = net::query_number(net::last_query_value(query, "limit")).value_or(kDashboardDefaultPage);
  // A limit of 0 becomes 1 and 500 becomes 200, so the window arithmetic below never works with an
  // empty page size.
  limit = std::clamp<std::uint64_t>(limit, 1, kDashboardLargestPage);
  bool summary_mode = net::last_query_value(query, "summary") == "1";
  auto request_id = net::last_query_value(query, "requestId");
  const json &sessions = snapshot.sessions;
  const fs::path &root = snapshot.trace_root;
  const json &price_table = snapshot.prices->rules();
  const auto &cache = snapshot.summary_cache;

  const json *requested = nullptr;
  for (const auto &session : sessions) {
    if (base::json_member_or_null(session, "id") == id) {
      requested = &session;
      break;
    }
  }
  if (requested == nullptr) return fail(trace::kSessionNotFound);
  const json &key = base::json_member_or_null(*requested, "clientConversationKey");
  // Without a non-empty text key the conversation is just the sessions with this id.
  bool by_key = key.is_string() && !key.get_ref<const std::string &>().empty();
  const json &source = base::json_member_or_null(*requested, "source");

  const std::string &fingerprint = snapshot.prices->fingerprint();
  std::vector<SessionEntry> entries;
  for (const auto &session : sessions) {
    bool same = base::json_member_or_null(session, "id") == id;
    if (!same && by_key) {
      // The `contains` tests tell an absent member from a null one: a session with no "source"
      // does not match a requested source of null.
      same = session.is_object() && session.contains("clientConversationKey") &&
             base::json_member_or_null(session, "clientConversationKey") == key && session.contains("source") &&
             base::json_member_or_null(session, "source") == source;
    }
    if (!same) continue;
    // Entries are appended to one list across sessions, and the first log that fails ends the
    // whole page with its error.
    TSY_TRY(read_session_entries(session, root, snapshot.logs, cache, price_table, fingerprint, entries));
  }

  // The stamps are compared as text, so this is time order only while they share one format. Equal
  // stamps fall back to the id, which keeps positions steady between requests.
  std::stable_sort(entries.begin(), entries.end(), [](const SessionEntry &a, const SessionEntry &b) {
    std::string_view sa = base::json_text_member(a.summary, "startedAt");
    std::string_view sb = base::json_text_member(b.summary, "startedAt");
    if (sa != sb) return sa < sb;
    return base::json_text_member(a.summary, "id") < base::json_text_member(b.summary, "id");
  });
  const std::uint64_t total = entries.size();
  // Ordinals are counted over the whole conversation before the window is cut, so they do not
  // depend on the page. Main, auxiliary, main gives 1, 0, 2, where 0 means no ordinal.
  std::vector<std::uint64_t> ordinals(entries.size(), 0);
  std::uint64_t main_count = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (is_main_turn(entries[i].summary)) ordinals[i] = ++main_count;
  }

  // The window is [start, end) in merged positions. "requestId" wins over "before", which wins
  // over "offset"; with none of them the page is the newest one.
  std::uint64_t start = 0, end = 0;
  bool descending = false;
  if (request_id) {
    auto found = std::find_if(entries.begin(), entries.end(), [&](const SessionEntry &e) {
      return base::json_member_or_null(e.summary, "id") == *request_id;
    });
    if (found == entries.end()) return fail(trace::kSessionNotFound);
    start = static_cast<std::uint64_t>(found - entries.begin());
    end = start + 1;
    limit = 1;
  } else if (before_param) {
    // "before" is exclusive: before=50 with limit=20 gives positions 30 to 49. A value past the
    // end is cut to the total.
    end = std::min(*before_param, total);
    start = end > limit ? end - limit : 0;
    descending = true;
  } else if (offset_param) {
    start = std::min(*offset_param, total);
    end = std::min(start + limit, total);
  } else {
    end = total;
    start = end > limit ? end - limit : 0;
    descending = true;
  }

  json records = json::array();
  std::uint64_t page_bytes = 0;
  bool single = end - start == 1;
  for (std::uint64_t step = 0; step < end - start; ++step) {
    // A descending window is walked from its newest position, so that when the byte budget ends
    // the page early it is the oldest records that drop out.
    std::uint64_t position = descending ? end - 1 - step : start + step;
    const SessionEntry &entry = entries[position];
    json record;
    if (summary_mode) {
      record = entry.summary;
    } else {
      TSY_ASSIGN_OR_RETURN(auto full, full_record(entry, price_table));
      record = std::move(full);
    }
    // Members are assigned by name below, which needs an object.
    if (!record.is_object()) record = json::object();
    // The record's own session id has to be saved before the next line replaces it with the
    // requested id.
    record["physicalSessionId"] = base::json_member_or_null(record, "sessionId");
    record["sessionId"] = id;
    record["turn"] = position + 1;
    if (ordinals[position] != 0) record["mainOrdinal"] = ordinals[position];
    // A window of one record is not measured, so a single record is delivered whatever its size.
    if (!single) {
      std::uint64_t size = trace::serialized_json_size(record);
      page_bytes = size > UINT64_MAX - page_bytes ? UINT64_MAX : page_bytes + size;
      // The first record is kept even when it alone exceeds the budget, so paging always moves on;
      // a later one that would exceed it is left for another page.
      if (!records.empty() && page_bytes > kDashboardPageBudget) break;
    }
    records.push_back(std::move(record));
  }
  // The count has to be taken before `records` is moved into the page.
  std::uint64_t kept = records.size();
  std::uint64_t reported = start;
  if (descending) {
    std::reverse(records.begin(), records.end());
    // For window 20 to 99 with 30 records kept, the offset is 100 - 30 = 70, and before=70
    // continues without a gap.
    reported = end - kept;
  }
  json page = {{"id", id},
               {"traces", std::move(records)},
               {"offset", reported},
               {"limit", limit},
               {"total", total},
               {"hasMoreBefore", reported > 0},
               {"hasMoreAfter", reported + kept < total}};
  return page;
}

}  // namespace

namespace {

DashboardLogSnapshot snapshot_of_sessions(const trace::TraceStore &store, json sessions) {
  DashboardLogSnapshot snapshot;
  snapshot.sessions = std::move(sessions);
  for (const auto &session : snapshot.sessions) {
    const json &path = base::json_member_or_null(session, "jsonlPath");
    // A session without a text path, or whose log cannot be stat'ed, gets no identity here; the
    // reader then goes by the file as it finds it.
    if (!path.is_string()) continue;
    struct stat st {};
    if (::stat(path.get_ref<const std::string &>().c_str(), &st) == 0) {
      snapshot.logs[fs::path(path.get<std::string>())] = trace::log_file_identity(st);
    }
  }
  snapshot.trace_root = store.trace_root;
  snapshot.prices = store.prices;
  snapshot.summary_cache = store.summary_cache;
  return snapshot;
}

}  // namespace

DashboardLogSnapshot take_dashboard_snapshot(const trace::TraceStore &store) {
  return snapshot_of_sessions(store, trace::resolve_session_summaries(store));
}

DashboardLogSnapshot take_dashboard_snapshot(trace::TraceStore &store, const std::string &session_id) {
  return snapshot_of_sessions(store, trace::resolve_conversation_summaries(store, session_id));
}

Result<json> dashboard_records_page(const DashboardLogSnapshot &snapshot, const std::string &id,
                                    const std::string &target) {
  TSY_ASSIGN_OR_RETURN(auto query, net::query_pairs(target));
  return records_page(snapshot, id, query);
}

}  // namespace tessary::dashboard
