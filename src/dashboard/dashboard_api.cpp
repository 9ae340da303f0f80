#include "dashboard/dashboard_api.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/lexical_paths.hpp"
#include "platform/file_io.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "base/utf8_text.hpp"
#include "catalog/embedded_resource.hpp"
#include "dialects/normalised_usage.hpp"
#include "platform/full_sync.hpp"
#include "platform/process_args.hpp"
#include "platform/reveal.hpp"
#include "trace/trace_classification.hpp"
#include "trace/trace_content.hpp"
#include "trace/trace_index.hpp"
#include "trace/trace_index_budget.hpp"
#include "trace/trace_index_deletion.hpp"
#include "trace/trace_pricing.hpp"
#include "trace/trace_record.hpp"
#include "trace/trace_record_cost.hpp"
#include "trace/trace_usage.hpp"
#include "trace/trace_writer.hpp"

namespace tessary::dashboard {

// Defined in the generated embedded_dashboard.cpp.
catalog::EmbeddedResource &dashboard_page_resource();
std::string_view dashboard_smoke_general_script();
std::string_view dashboard_smoke_performance_script();
std::string_view dashboard_smoke_theme_script();
std::string_view dashboard_smoke_window_lifecycle_script();

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kSessionPrefix = "/api/session/";
constexpr std::string_view kRevealSuffix = "/reveal";
constexpr std::size_t kLogReadBuffer = 8192;

DashboardAnswer json_answer(const json &value) { return {base::wire_json(value), "application/json"}; }

// ---------------------------------------------------------------- query parameters

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

Result<QueryPairs> query_pairs(const std::string &target) {
  std::string text = "http://localhost" + target;
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return fail(parsed.error().message());
  QueryPairs out;
  for (auto param : parsed->params()) {
    out.emplace_back(std::string(param.key), param.has_value ? std::string(param.value) : std::string());
  }
  return out;
}

std::optional<std::string> last_value(const QueryPairs &pairs, std::string_view name) {
  std::optional<std::string> out;
  for (const auto &[key, value] : pairs) {
    if (key == name) out = value;
  }
  return out;
}

// An unsigned decimal number with nothing around it (a leading "+" is accepted, as
// the standard integer parsers do).
std::optional<std::uint64_t> parse_unsigned(const std::optional<std::string> &text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// ---------------------------------------------------------------- page and documents

std::string theme_literal(std::string_view theme) {
  std::string literal = base::wire_json(json(std::string(theme)));
  std::string out;
  out.reserve(literal.size());
  for (std::size_t i = 0; i < literal.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(literal[i]);
    if (c == '<') {
      out += "\\u003c";
    } else if (c == 0xE2 && i + 2 < literal.size() && static_cast<unsigned char>(literal[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(literal[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(literal[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(literal[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += literal[i];
    }
  }
  return out;
}

Result<DashboardAnswer> serve_page(const trace::TraceStoreHandle &handle) {
  std::string theme;
  {
    std::lock_guard lock(handle->mutex);
    theme = handle->store.theme_text;
  }
  auto page = dashboard_page_text();
  if (!page.ok()) return fail(page.error());
  auto injected = inject_dashboard_theme(*page, theme);
  if (!injected.ok()) return fail(injected.error());
  if (platform::process_has_argument("--smoke")) {
    std::string_view script = dashboard_smoke_general_script();
    if (platform::process_has_argument("--smoke-performance")) {
      script = dashboard_smoke_performance_script();
    } else if (platform::process_has_argument("--smoke-window-lifecycle")) {
      script = dashboard_smoke_window_lifecycle_script();
    } else if (platform::process_has_argument("--smoke-theme")) {
      script = dashboard_smoke_theme_script();
    }
    *injected = add_page_script(*injected, script);
  }
  return DashboardAnswer{std::move(*injected), "text/html; charset=utf-8"};
}

json usage_summaries_document(const json &index) {
  const json &usage_only = base::json_member_or_null(index, "usageOnly");
  json list = json::array();
  const json &summaries = base::json_member_or_null(usage_only, "summaries");
  if (summaries.is_array()) {
    for (const auto &summary : summaries) {
      if (summary.is_object()) list.push_back(summary);
    }
  }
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
  for (auto &summary : list) {
    summary.erase("nativeUsage");
    summary.erase("dailyUsage");
    summary.erase("recentRatePoints");
  }
  return list;
}

Result<DashboardAnswer> serve_state(const trace::TraceStoreHandle &handle) {
  std::lock_guard lock(handle->mutex);
  trace::TraceStore &store = handle->store;
  std::string root = store.trace_root.string();
  if (!base::is_valid_utf8(root)) return fail("Trace 目录路径不是有效的 UTF-8");
  json state = {
      {"theme", store.theme_text},
      {"language", store.language_text},
      {"active", store.block_on_error},
      {"rootPath", root},
      {"generatedAt", base::unix_ms_to_rfc3339(static_cast<std::int64_t>(base::now_unix_ms()))},
      {"sessions", trace::resolve_session_summaries(store)},
      {"usageSummaries", usage_summaries_document(store.index)},
      {"traces", json::array()},
      {"storage", {{"rootPath", root}, {"totalBytes", trace::directory_size(store.trace_root)}, {"maxBytes", store.detail_budget}}},
  };
  return json_answer(state);
}

// ---------------------------------------------------------------- records page

// Every entry of the logical session, with where its line stands in its log.
struct SessionEntry {
  json summary;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  fs::path log;
};

Status check_inside_root(const fs::path &log, const fs::path &root) {
  if (!base::path_lies_under(log, root)) return fail("索引路径越界，已拒绝读取");
  std::error_code ec;
  fs::path canonical_log = fs::canonical(log, ec);
  if (ec) return fail(ec.message());
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(ec.message());
  if (!base::path_lies_under(canonical_log, canonical_root)) return fail("索引路径越界，已拒绝读取");
  return {};
}

Status read_exactly(int fd, std::uint64_t offset, std::uint64_t length, std::string &out) {
  out.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kLogReadBuffer));
    ssize_t got = ::pread(fd, out.data() + done, want, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return platform::os_error(errno);
    }
    if (got == 0) return fail("会话日志已变化，请重新加载");
    done += static_cast<std::uint64_t>(got);
  }
  return {};
}

struct PriceLookup {
  const json &table;
  std::map<std::string, json> rules;
  const json &narrowed(const std::string &model) {
    auto it = rules.find(model);
    if (it == rules.end()) it = rules.emplace(model, json::array({trace::price_rule_for(table, model)})).first;
    return it->second;
  }
};

Result<json> summarize_line(const fs::path &log, std::string_view text, PriceLookup &prices) {
  if (!base::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  auto parsed = base::parse_json(text);
  if (!parsed.ok()) return fail(parsed.error());
  json line = std::move(*parsed);
  if (base::json_member_or_null(base::json_member_or_null(line, "_traceContent"), "version") != 1) {
    json classification = trace::classify_trace_request(line);
    for (const char *name : {"auxiliary", "source", "clientConversationKey"}) {
      if (classification.is_object() && classification.contains(name) && line.is_object()) {
        line[name] = classification[name];
      }
    }
  }
  const json &model = base::json_member_or_null(base::json_member_or_null(line, "request"), "model");
  const json &rules = prices.narrowed(model.is_string() ? model.get<std::string>() : "");
  if (line.is_object() && line.contains("_traceContent")) {
    const json &snapshot = base::json_member_or_null(line, "costSnapshot");
    bool stored_cost_holds = base::json_member_or_null(snapshot, "version") == 1 && base::json_member_or_null(snapshot, "costComplete") != false &&
                             !trace::has_stale_price(snapshot);
    if (!stored_cost_holds) {
      auto hydrated = trace::hydrate_trace_record(log, line);
      if (!hydrated.ok()) return fail(hydrated.error());
      line = std::move(*hydrated);
    }
  }
  return trace::trace_record_summary(trace::record_cost_view(rules, std::move(line)));
}

struct SessionRead {
  std::vector<SessionEntry> entries;
};

Status read_session_entries(const json &session, const fs::path &root,
                            const std::map<fs::path, trace::LogFileIdentity> &snapshot,
                            const std::shared_ptr<trace::SessionSummaryCache> &cache, const json &price_table,
                            const std::string &fingerprint, std::vector<SessionEntry> &out) {
  const json &path_member = base::json_member_or_null(session, "jsonlPath");
  if (!path_member.is_string()) return fail("索引路径无效");
  fs::path log = path_member.get<std::string>();
  TSY_TRY(check_inside_root(log, root));

  platform::UniqueFd file(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return platform::os_error(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return platform::os_error(errno);
  trace::LogFileIdentity current = trace::log_file_identity(st);
  auto known = snapshot.find(log);
  trace::LogFileIdentity expected = known == snapshot.end() ? current : known->second;
  if (current.size < expected.size) return fail("会话日志已变化，请重新加载");

  {
    std::lock_guard lock(cache->mutex);
    auto it = cache->entries.find(log);
    if (it != cache->entries.end() && it->second.file == expected && it->second.price_fingerprint == fingerprint &&
        it->second.summaries.is_array()) {
      it->second.last_use_ms = base::now_unix_ms();
      for (const auto &cached : it->second.summaries) {
        out.push_back({base::json_member_or_null(cached, "summary"), base::json_member_or_null(cached, "offset").get<std::uint64_t>(),
                       base::json_member_or_null(cached, "length").get<std::uint64_t>(), log});
      }
      return {};
    }
  }

  trace::SessionSummaryCacheEntry fresh;
  fresh.file = expected;
  fresh.price_fingerprint = fingerprint;
  PriceLookup prices{price_table, {}};
  std::string pending;
  std::uint64_t pending_offset = 0;
  std::uint64_t position = 0;
  std::vector<SessionEntry> read;
  auto take_line = [&](std::string_view text, std::uint64_t offset, std::uint64_t length) -> Status {
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return {};
    auto summary = summarize_line(log, text, prices);
    if (!summary.ok()) return fail(summary.error());
    std::uint64_t size = trace::serialized_json_size(*summary);
    fresh.total_size = size > UINT64_MAX - fresh.total_size ? UINT64_MAX : fresh.total_size + size;
    fresh.summaries.push_back({{"summary", *summary}, {"offset", offset}, {"length", length}});
    read.push_back({std::move(*summary), offset, length, log});
    return {};
  };
  std::string buffer(kLogReadBuffer, '\0');
  while (position < expected.size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(expected.size - position, kLogReadBuffer));
    ssize_t got = ::pread(file.get(), buffer.data(), want, static_cast<off_t>(position));
    if (got < 0) {
      if (errno == EINTR) continue;
      return platform::os_error(errno);
    }
    if (got == 0) return fail("会话日志已变化，请重新加载");
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    std::uint64_t chunk_start = position;
    position += static_cast<std::uint64_t>(got);
    while (!chunk.empty()) {
      auto feed = chunk.find('\n');
      if (feed == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, feed));
      std::uint64_t end = chunk_start + feed + 1;
      TSY_TRY(take_line(pending, pending_offset, end - pending_offset));
      pending.clear();
      pending_offset = end;
      chunk_start = end;
      chunk.remove_prefix(feed + 1);
    }
  }
  if (!pending.empty()) TSY_TRY(take_line(pending, pending_offset, position - pending_offset));

  fresh.last_use_ms = base::now_unix_ms();
  {
    std::lock_guard lock(cache->mutex);
    trace::cache_session_summaries(*cache, log, std::move(fresh));
  }
  for (auto &entry : read) out.push_back(std::move(entry));
  return {};
}

bool is_main_turn(const json &summary) {
  return base::json_member_or_null(summary, "auxiliary").is_null() && base::json_member_or_null(summary, "subagent").is_null();
}

Result<json> full_record(const SessionEntry &entry, const json &price_table) {
  platform::UniqueFd file(::open(entry.log.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return platform::os_error(errno);
  std::string text;
  TSY_TRY(read_exactly(file.get(), entry.offset, entry.length, text));
  if (!base::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  auto line = base::parse_json(text);
  if (!line.ok()) return fail(line.error());
  auto hydrated = trace::hydrate_trace_record(entry.log, *line);
  if (!hydrated.ok()) return fail(hydrated.error());
  json record = trace::record_cost_view(price_table, std::move(*hydrated));
  if (!record.is_object()) return fail("Trace 记录不是对象");
  for (const char *name : {"auxiliary", "mainOrdinal"}) {
    if (entry.summary.is_object() && entry.summary.contains(name)) record[name] = entry.summary[name];
  }
  record.erase("summaryOnly");
  return record;
}

Result<DashboardAnswer> serve_records(const DashboardLogSnapshot &snapshot, const std::string &id,
                                      const QueryPairs &query) {
  auto offset_param = parse_unsigned(last_value(query, "offset"));
  auto before_param = parse_unsigned(last_value(query, "before"));
  std::uint64_t limit = parse_unsigned(last_value(query, "limit")).value_or(kDashboardDefaultPage);
  limit = std::clamp<std::uint64_t>(limit, 1, kDashboardLargestPage);
  bool summary_mode = last_value(query, "summary") == "1";
  auto request_id = last_value(query, "requestId");
  const json &sessions = snapshot.sessions;
  const fs::path &root = snapshot.trace_root;
  const json &price_table = snapshot.price_table;
  const auto &cache = snapshot.summary_cache;

  const json *requested = nullptr;
  for (const auto &session : sessions) {
    if (base::json_member_or_null(session, "id") == id) {
      requested = &session;
      break;
    }
  }
  if (requested == nullptr) return fail("session not found");
  const json &key = base::json_member_or_null(*requested, "clientConversationKey");
  bool by_key = key.is_string() && !key.get_ref<const std::string &>().empty();
  const json &source = base::json_member_or_null(*requested, "source");

  std::string fingerprint = trace::price_fingerprint(price_table);
  std::vector<SessionEntry> entries;
  for (const auto &session : sessions) {
    bool same = base::json_member_or_null(session, "id") == id;
    if (!same && by_key) {
      same = session.is_object() && session.contains("clientConversationKey") &&
             base::json_member_or_null(session, "clientConversationKey") == key && session.contains("source") &&
             base::json_member_or_null(session, "source") == source;
    }
    if (!same) continue;
    TSY_TRY(read_session_entries(session, root, snapshot.logs, cache, price_table, fingerprint, entries));
  }

  std::stable_sort(entries.begin(), entries.end(), [](const SessionEntry &a, const SessionEntry &b) {
    std::string sa = std::string(base::json_text_member(a.summary, "startedAt")), sb = std::string(base::json_text_member(b.summary, "startedAt"));
    if (sa != sb) return sa < sb;
    return base::json_text_member(a.summary, "id") < base::json_text_member(b.summary, "id");
  });
  const std::uint64_t total = entries.size();
  std::vector<std::uint64_t> ordinals(entries.size(), 0);
  std::uint64_t main_count = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (is_main_turn(entries[i].summary)) ordinals[i] = ++main_count;
  }

  std::uint64_t start = 0, end = 0;
  bool descending = false;
  if (request_id) {
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const SessionEntry &e) { return base::json_member_or_null(e.summary, "id") == *request_id; });
    if (found == entries.end()) return fail("session not found");
    start = static_cast<std::uint64_t>(found - entries.begin());
    end = start + 1;
    limit = 1;
  } else if (before_param) {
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
    std::uint64_t position = descending ? end - 1 - step : start + step;
    const SessionEntry &entry = entries[position];
    json record;
    if (summary_mode) {
      record = entry.summary;
    } else {
      auto full = full_record(entry, price_table);
      if (!full.ok()) return fail(full.error());
      record = std::move(*full);
    }
    if (!record.is_object()) record = json::object();
    record["physicalSessionId"] = base::json_member_or_null(record, "sessionId");
    record["sessionId"] = id;
    record["turn"] = position + 1;
    if (ordinals[position] != 0) record["mainOrdinal"] = ordinals[position];
    if (!single) {
      std::uint64_t size = trace::serialized_json_size(record);
      page_bytes = size > UINT64_MAX - page_bytes ? UINT64_MAX : page_bytes + size;
      if (!records.empty() && page_bytes > kDashboardPageBudget) break;
    }
    records.push_back(std::move(record));
  }
  std::uint64_t kept = records.size();
  std::uint64_t reported = start;
  if (descending) {
    std::reverse(records.begin(), records.end());
    reported = end - kept;
  }
  json page = {{"id", id},
               {"traces", std::move(records)},
               {"offset", reported},
               {"limit", limit},
               {"total", total},
               {"hasMoreBefore", reported > 0},
               {"hasMoreAfter", reported + kept < total}};
  return json_answer(page);
}

// ---------------------------------------------------------------- actions

Result<DashboardAnswer> serve_deletion(const trace::TraceStoreHandle &handle, const std::string &id,
                                       const QueryPairs &query) {
  std::vector<std::string> values;
  for (const auto &[name, value] : query) {
    if (name == "clearUsage") values.push_back(value);
  }
  bool clear_usage = false;
  if (values.size() == 1 && values[0] == "1") clear_usage = true;
  else if (values.size() == 1 && values[0] == "0") clear_usage = false;
  else if (!values.empty()) return fail("无效的用量清理选项");

  std::lock_guard lock(handle->mutex);
  trace::TraceStore &store = handle->store;
  bool temporary = false;
  if (!store.write_lease) {
    auto lease = trace::acquire_trace_write_lease(store.trace_root);
    if (!lease.ok()) return fail(lease.error());
    store.write_lease.emplace(std::move(*lease));
    temporary = true;
  }
  auto run = [&]() -> Result<bool> {
    TSY_TRY(trace::verify_trace_write_lease(*store.write_lease));
    TSY_TRY(trace::ensure_index_unchanged(store));
    return trace::delete_session_details(store, id, clear_usage);
  };
  Result<bool> outcome = run();
  if (!outcome.ok() && store.block_on_error) store.blocking_error = outcome.error();
  if (temporary) trace::release_trace_write_lease(store);
  if (!outcome.ok()) return fail(outcome.error());
  return json_answer({{"ok", *outcome}});
}

Result<DashboardAnswer> serve_reveal(const trace::TraceStoreHandle &handle, const std::string &id) {
  fs::path log;
  {
    std::lock_guard lock(handle->mutex);
    auto found = trace::find_session_log(handle->store, id);
    if (!found.ok()) return fail(found.error());
    log = std::move(*found);
  }
  TSY_TRY(platform::reveal_in_file_manager(log));
  return json_answer({{"ok", true}});
}

}  // namespace

DashboardLogSnapshot take_dashboard_snapshot(const trace::TraceStore &store) {
  DashboardLogSnapshot snapshot;
  snapshot.sessions = trace::resolve_session_summaries(store);
  for (const auto &session : snapshot.sessions) {
    const json &path = base::json_member_or_null(session, "jsonlPath");
    if (!path.is_string()) continue;
    struct stat st {};
    if (::stat(path.get_ref<const std::string &>().c_str(), &st) == 0) {
      snapshot.logs[fs::path(path.get<std::string>())] = trace::log_file_identity(st);
    }
  }
  snapshot.trace_root = store.trace_root;
  snapshot.price_table = store.price_table;
  snapshot.summary_cache = store.summary_cache;
  return snapshot;
}

Result<DashboardAnswer> dashboard_records_page(const DashboardLogSnapshot &snapshot, const std::string &id,
                                              const std::string &target) {
  auto query = query_pairs(target);
  if (!query.ok()) return fail(query.error());
  return serve_records(snapshot, id, *query);
}

Result<std::string_view> dashboard_page_text() {
  return catalog::embedded_resource_text(dashboard_page_resource());
}

Result<std::string> inject_dashboard_theme(std::string_view page, std::string_view theme) {
  std::size_t first = page.find(kDashboardThemeMarker);
  if (first == std::string_view::npos ||
      page.find(kDashboardThemeMarker, first + kDashboardThemeMarker.size()) != std::string_view::npos) {
    return fail("内置仪表盘缺少唯一主题注入点");
  }
  std::string out;
  out.reserve(page.size() + theme.size() + 80);
  out.append(page.substr(0, first));
  out += "<script>window.__TSY_NATIVE_VIEWER_THEME__=";
  out += theme_literal(theme);
  out += ";</script>";
  out.append(page.substr(first + kDashboardThemeMarker.size()));
  return out;
}

std::string add_page_script(std::string_view page, std::string_view script) {
  constexpr std::string_view kBodyEnd = "</body>";
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = page.find(kBodyEnd, at)) != std::string_view::npos; at = found + kBodyEnd.size()) {
    out.append(page.substr(at, found - at));
    out += "<script>";
    out += script;
    out += "</script></body>";
  }
  out.append(page.substr(at));
  return out;
}

Result<DashboardAnswer> dashboard_api(const DashboardRequest &request, const trace::TraceStoreHandle &store) {
  const std::string &path = request.path;
  if (path == "/" || path == "/dashboard" || path == "/index.html") return serve_page(store);
  if (path == "/api/theme") {
    std::lock_guard lock(store->mutex);
    return json_answer({{"theme", store->store.theme_text}, {"language", store->store.language_text}});
  }
  if (path == "/api/state") return serve_state(store);
  if (!path.starts_with(kSessionPrefix)) return fail("not found");
  std::string id = path.substr(kSessionPrefix.size());
  auto query = query_pairs(request.target);
  if (!query.ok()) return fail(query.error());
  if (id.ends_with(kRevealSuffix)) {
    if (request.method != "POST") return fail("method not allowed");
    return serve_reveal(store, id.substr(0, id.size() - kRevealSuffix.size()));
  }
  if (request.method == "DELETE") return serve_deletion(store, id, *query);
  DashboardLogSnapshot snapshot;
  {
    std::lock_guard lock(store->mutex);
    snapshot = take_dashboard_snapshot(store->store);
  }
  return serve_records(snapshot, id, *query);
}

}  // namespace tessary::dashboard
