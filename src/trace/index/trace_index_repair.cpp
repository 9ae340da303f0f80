/*
 * Sets the session list of index.json, with its log applied, against the .jsonl files found in the
 * same directory and reports where they differ. Each log is scanned line by line into a candidate
 * holding its id, path and record counts, while lines whose content cannot be read go into one
 * error list shared by all scans. Candidates are then matched to index entries by path and
 * compared by record count. Every difference feeds the final needsRepair flag.
 */
#include "trace/index/trace_index_repair.hpp"

#include <sys/stat.h>

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/utf8_text.hpp"
#include "platform/file_io.hpp"
#include "store/state_files.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/index/trace_index_log.hpp"
#include "trace/record/trace_usage.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// lstat looks at the name itself, so a symbolic link ending in .jsonl is not taken as a log even
// when it points to a regular file.
bool is_regular_no_follow(const fs::path &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Follows links, unlike the check above. The error code form does not throw, and a path that
// cannot be examined counts as absent.
bool exists_as_regular_file(const std::string &path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The object test comes first because value() throws on other types. A member that is absent reads
// as null and so fails like one of the wrong type.
bool is_valid_record(const json &record) {
  return record.is_object() && record.value("id", json()).is_string() && record.value("request", json()).is_object() &&
         record.value("response", json()).is_object();
}

struct LogScan {
  json candidate;
  std::uint64_t valid = 0;
};

// A log is read as bytes: a line cut inside a multi-byte character is exactly what
// needs repairing, so it is reported rather than failing the whole inspection.
Result<LogScan> scan_log(const fs::path &path, json &content_errors) {
  // A log that vanished after the directory was listed reads as empty and yields no valid records;
  // any other read failure ends the inspection.
  auto bytes = platform::read_bytes_nofollow(path);
  if (!bytes.ok() && !std::filesystem::exists(path)) bytes = std::string();
  if (!bytes.ok()) return fail(bytes.error());
  std::string_view rest = *bytes;
  LogScan scan;
  std::uint64_t malformed = 0;
  std::uint64_t line_number = 0;
  json first_session_id;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline gives npos, and npos + 1 would wrap to 0 and read the same
    // line forever. "a\nb" yields "a" and then "b"; "a\n" yields only "a".
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++line_number;
    // Blank lines advance the line number but are not malformed.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    if (!base::is_valid_utf8(line)) {
      content_errors.push_back({{"jsonlPath", path.string()},
                                {"error", "stream did not contain valid UTF-8: line " + std::to_string(line_number)}});
      ++malformed;
      continue;
    }
    auto parsed = base::try_parse_json(line);
    // Counted without an entry in content_errors, so text that is not JSON does not set
    // needsRepair by itself.
    if (!parsed) {
      ++malformed;
      continue;
    }
    auto record = hydrate_trace_record(path, *parsed);
    if (!record.ok()) {
      content_errors.push_back({{"jsonlPath", path.string()}, {"error", record.error()}});
      ++malformed;
      continue;
    }
    if (!is_valid_record(*record)) {
      ++malformed;
      continue;
    }
    // The test sees the count before the increment, so only the first valid record supplies the
    // session id, even when it has none.
    if (scan.valid++ == 0) first_session_id = record->value("sessionId", json());
  }
  // The fallback hashes the file name alone, so repeated inspections give a log the same id.
  std::string id = first_session_id.is_string() ? first_session_id.get<std::string>()
                                                : "session-" + base::sha256_hex(path.filename().string()).substr(0, 24);
  scan.candidate = {
      {"id", id}, {"jsonlPath", path.string()}, {"validRecords", scan.valid}, {"malformedRecords", malformed}};
  return scan;
}

}  // namespace

Result<json> inspect_index_repair(const fs::path &directory) {
  fs::path index_path = directory / "index.json";
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(index_path));
  // "missing" does not call for repair by itself: with no index and no logs there is nothing to
  // mend, while a log with valid records shows up as unindexed.
  std::string status = "missing";
  json sessions = json::array();
  if (text.has_value()) {
    auto parsed = base::try_parse_json(*text);
    bool valid = parsed && parsed->is_object() && parsed->contains("sessions") && (*parsed)["sessions"].is_array();
    status = valid ? "valid" : "invalid";
    if (valid) {
      // The entries the writer logged since index.json was written whole count too.
      if (auto logged = platform::read_bytes_nofollow(directory / kTraceIndexLogName); logged.ok()) {
        apply_index_log(*parsed, *logged, IndexTextDigest{(text)->size(), base::sha256_raw(*text)});
      }
      sessions = (*parsed)["sessions"];
    }
  }
  json content_errors = json::array();
  json candidates = json::array();
  std::uint64_t jsonl_files = 0;
  std::error_code ec;
  std::vector<fs::path> logs;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".jsonl" && is_regular_no_follow(it->path())) logs.push_back(it->path());
  }
  // Checked after the loop because an error also ends it, and a partial listing must not be
  // reported as the whole directory.
  if (ec) return fail(ec.message());
  // Directory order is unspecified; sorting keeps the report in a stable order.
  std::sort(logs.begin(), logs.end());
  for (const auto &log : logs) {
    TSY_ASSIGN_OR_RETURN(auto scan, scan_log(log, content_errors));
    ++jsonl_files;
    // A log without one valid record counts in jsonlFiles but takes no part in the comparisons
    // below.
    if (scan.valid > 0) candidates.push_back(std::move(scan.candidate));
  }
  json missing = json::array(), unindexed = json::array(), stale = json::array(), refresh = json::array();
  for (const auto &session : sessions) {
    json path = session.is_object() ? session.value("jsonlPath", json()) : json();
    if (path.is_string() && !exists_as_regular_file(path.get<std::string>())) missing.push_back(path);
  }
  std::size_t position = 0;
  while (auto stale_path = next_stale_summary(sessions, position)) refresh.push_back(*stale_path);
  for (const auto &candidate : candidates) {
    const json *entry = nullptr;
    for (const auto &session : sessions) {
      // Paths are compared as exact text, and the first entry that matches is the one checked.
      if (session.is_object() && session.value("jsonlPath", json()) == candidate["jsonlPath"]) {
        entry = &session;
        break;
      }
    }
    // An entry without traceCount reads as null, which differs from any number and so is stale, as
    // is a count of 5 beside 4 valid records.
    if (entry == nullptr)
      unindexed.push_back(candidate["jsonlPath"]);
    else if (entry->value("traceCount", json()) != candidate["validRecords"])
      stale.push_back(candidate["jsonlPath"]);
  }
  bool needs_repair = status == "invalid" || !missing.empty() || !unindexed.empty() || !stale.empty() ||
                      !refresh.empty() || !content_errors.empty();
  // The digest covers index.json as read, whereas indexedSessions counts the entries after the log
  // was applied.
  return json{{"rootPath", directory.string()},
              {"indexPath", index_path.string()},
              {"indexStatus", status},
              {"indexSha256", text.has_value() ? base::sha256_hex(*text) : std::string()},
              {"indexedSessions", sessions.size()},
              {"jsonlFiles", jsonl_files},
              {"missingIndexedFiles", missing},
              {"unindexedFiles", unindexed},
              {"staleIndexedFiles", stale},
              {"usageRefreshFiles", refresh},
              {"contentErrors", content_errors},
              {"candidates", candidates},
              {"needsRepair", needs_repair}};
}

}  // namespace tessary::trace
