/*
 * Turns a session log, one JSON record per line, into entries that pair a summary with the byte
 * range of its line, and reads such a range back as a whole record. Summaries come from the shared
 * cache when the log's identity and the price fingerprint both match; otherwise the log is read up
 * to its expected size and the result is cached. The cache is touched only under its own mutex,
 * and the file is read outside it.
 */
#include "dashboard/session_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/json_members.hpp"
#include "base/json_memory.hpp"
#include "base/json_text.hpp"
#include "base/lexical_paths.hpp"
#include "base/time_text.hpp"
#include "base/utf8_text.hpp"
#include "dashboard/dashboard_messages.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "store/store_messages.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/record/trace_classification.hpp"
#include "trace/record/trace_pricing.hpp"
#include "trace/record/trace_record.hpp"
#include "trace/record/trace_record_cost.hpp"

namespace tessary::dashboard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kLogReadBuffer = 8192;

// The path is checked as written and again with symbolic links resolved, because a link below the
// root may lead out of it. Resolving needs both paths to exist, so a missing log fails here.
Status check_inside_root(const fs::path &log, const fs::path &root) {
  if (!base::path_lies_under(log, root)) return fail(kIndexPathOutsideRoot);
  std::error_code ec;
  fs::path canonical_log = fs::canonical(log, ec);
  if (ec) return fail(ec.message());
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(ec.message());
  if (!base::path_lies_under(canonical_log, canonical_root)) return fail(kIndexPathOutsideRoot);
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
    // End of file before the range is filled means the log is now shorter than when the range was
    // recorded.
    if (got == 0) return fail(kSessionLogChanged);
    done += static_cast<std::uint64_t>(got);
  }
  return {};
}

// Looks up each model's price rule once per log read. The rule is wrapped in an array because the
// cost view takes a list of rules. References handed out stay valid while more models are added,
// as map nodes do not move; `table` must outlive the lookup.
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
  if (!base::is_valid_utf8(text)) return fail(store::kNotUtf8);
  TSY_ASSIGN_OR_RETURN(auto parsed, base::parse_json(text));
  json line = std::move(parsed);
  // Lines without content version 1 are classified here, and the result replaces whatever the line
  // held under these three names.
  if (base::json_member_or_null(base::json_member_or_null(line, "_traceContent"), "version") != 1) {
    json classification = trace::classify_trace_request(line);
    for (const char *name : {"auxiliary", "source", "clientConversationKey"}) {
      if (classification.is_object() && classification.contains(name) && line.is_object()) {
        line[name] = classification[name];
      }
    }
  }
  const json &model = base::json_member_or_null(base::json_member_or_null(line, "request"), "model");
  // `rules` refers into `prices`, not into `line`, so it survives the replacement of `line` below.
  const json &rules = prices.narrowed(model.is_string() ? model.get<std::string>() : "");
  if (line.is_object() && line.contains("_traceContent")) {
    const json &snapshot = base::json_member_or_null(line, "costSnapshot");
    // A missing "costComplete" is null and passes; only an explicit false rejects the stored cost.
    // When the stored cost holds, the line is summarized without being hydrated.
    bool stored_cost_holds = base::json_member_or_null(snapshot, "version") == 1 &&
                             base::json_member_or_null(snapshot, "costComplete") != false &&
                             !trace::has_stale_price(snapshot);
    if (!stored_cost_holds) {
      TSY_ASSIGN_OR_RETURN(auto hydrated, trace::hydrate_trace_record(log, line));
      line = std::move(hydrated);
    }
  }
  return trace::trace_record_summary(trace::record_cost_view(rules, std::move(line)));
}

}  // namespace

Status read_session_entries(const json &session, const fs::path &root,
                            const std::map<fs::path, trace::LogFileIdentity> &logs,
                            const std::shared_ptr<trace::SessionSummaryCache> &cache, const json &price_table,
                            const std::string &fingerprint, std::vector<SessionEntry> &out) {
  const json &path_member = base::json_member_or_null(session, "jsonlPath");
  if (!path_member.is_string()) return fail(trace::kIndexPathInvalid);
  fs::path log = path_member.get<std::string>();
  TSY_TRY(check_inside_root(log, root));

  TSY_ASSIGN_OR_RETURN(auto opened, platform::open_regular_file(log, O_RDONLY));
  platform::UniqueFd file = std::move(opened);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return platform::os_error(errno);
  trace::LogFileIdentity current = trace::log_file_identity(st);
  auto known = logs.find(log);
  // The snapshot's identity wins over the present one. A log that grew from 4096 to 5000 bytes
  // since then is read only up to 4096, and one that shrank is refused.
  trace::LogFileIdentity expected = known == logs.end() ? current : known->second;
  if (current.size < expected.size) return fail(kSessionLogChanged);

  {
    std::lock_guard lock(cache->mutex);
    auto it = cache->entries.find(log);
    // Summaries contain costs, so a changed price table makes a cached entry useless even when the
    // log is the same.
    if (it != cache->entries.end() && it->second.file == expected && it->second.price_fingerprint == fingerprint &&
        it->second.summaries.is_array()) {
      it->second.last_use_ms = base::now_unix_ms();
      for (const auto &cached : it->second.summaries) {
        out.push_back({base::json_member_or_null(cached, "summary"),
                       base::json_member_or_null(cached, "offset").get<std::uint64_t>(),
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
  // Entries gather here first, so a log that fails halfway adds nothing to `out` and nothing to
  // the cache.
  std::vector<SessionEntry> read;
  auto take_line = [&](std::string_view text, std::uint64_t offset, std::uint64_t length) -> Status {
    // A blank line gives no entry, but its bytes still count towards the next line's offset.
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return {};
    TSY_ASSIGN_OR_RETURN(auto summary, summarize_line(log, text, prices));
    fresh.summaries.push_back({{"summary", summary}, {"offset", offset}, {"length", length}});
    const std::uint64_t size = base::json_held_bytes(fresh.summaries.back());
    // The sum stops at the largest value instead of wrapping round to a small one.
    fresh.total_size = size > UINT64_MAX - fresh.total_size ? UINT64_MAX : fresh.total_size + size;
    read.push_back({std::move(summary), offset, length, log});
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
    if (got == 0) return fail(kSessionLogChanged);
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    std::uint64_t chunk_start = position;
    position += static_cast<std::uint64_t>(got);
    while (!chunk.empty()) {
      auto feed = chunk.find('\n');
      if (feed == std::string_view::npos) {
        // A line may span several buffers: its start waits in `pending` while `pending_offset`
        // stays at the line's first byte.
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, feed));
      // The range includes the line feed. For "{}\n{}\n" the first feed is at 2, so the first line
      // is offset 0, length 3, and the second starts at 3.
      std::uint64_t end = chunk_start + feed + 1;
      TSY_TRY(take_line(pending, pending_offset, end - pending_offset));
      pending.clear();
      pending_offset = end;
      chunk_start = end;
      chunk.remove_prefix(feed + 1);
    }
  }
  // The last line may lack a line feed; its range then ends at the last byte read.
  if (!pending.empty()) TSY_TRY(take_line(pending, pending_offset, position - pending_offset));

  fresh.last_use_ms = base::now_unix_ms();
  {
    std::lock_guard lock(cache->mutex);
    trace::cache_session_summaries(*cache, log, std::move(fresh));
  }
  for (auto &entry : read) out.push_back(std::move(entry));
  return {};
}

// Reads only the entry's byte range, not the whole log, then hydrates and prices it against the
// full table.
Result<json> full_record(const SessionEntry &entry, const json &price_table) {
  TSY_ASSIGN_OR_RETURN(auto opened, platform::open_regular_file(entry.log, O_RDONLY));
  platform::UniqueFd file = std::move(opened);
  std::string text;
  TSY_TRY(read_exactly(file.get(), entry.offset, entry.length, text));
  if (!base::is_valid_utf8(text)) return fail(store::kNotUtf8);
  TSY_ASSIGN_OR_RETURN(auto line, base::parse_json(text));
  TSY_ASSIGN_OR_RETURN(auto hydrated, trace::hydrate_trace_record(entry.log, line));
  json record = trace::record_cost_view(price_table, std::move(hydrated));
  if (!record.is_object()) return fail(trace::kTraceRecordNotObject);
  // The summary may hold a classification that was worked out while reading and is not in the log
  // line, so it is copied over to keep both views of the turn alike.
  for (const char *name : {"auxiliary", "mainOrdinal"}) {
    if (entry.summary.is_object() && entry.summary.contains(name)) record[name] = entry.summary[name];
  }
  record.erase("summaryOnly");
  return record;
}

}  // namespace tessary::dashboard
