#pragma once
// Traced load in a child process that is killed: shared by the kill tests and the kill
// benchmark, which judge the same rounds (the tests on whether the trace kept what it
// must, the benchmark also on how soon an answered exchange is safe).
//
// A child captures exchanges as the gateway does (several requests at once, each with
// its upstream attempt and client side, queued to the store's writer without waiting for
// it to be written) and reports every record the store announces as written ("event:
// trace") through one pipe and, when asked, every exchange answered (its record queued)
// through another. The parent kills it with SIGKILL a while after its first report.
// Nothing here asserts: problems come back as texts, empty when there was none.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "trace/trace_store.hpp"

namespace tessary::trace {

// The monotonic clock in nanoseconds: the same for the child and the parent.
std::int64_t traced_load_clock_ns();

// The id of the load's record number `number`.
std::string traced_load_record_id(std::uint64_t number);

// The session key of an exchange of a session of its own.
std::string traced_load_single_key(std::uint64_t number);

// An exchange answered: its number, when its request began and when its answer was done
// (its record queued for the writer).
struct AnsweredExchange {
  std::uint64_t number;
  std::int64_t started_ns;
  std::int64_t at_ns;
};

// How the child's requests choose their sessions: half in a few shared conversations
// and half each a session of its own, or every request a session of its own.
enum class LoadSessions { half_shared, each_its_own };

// The child: `threads` request threads capture exchanges, each pausing `pause` after one, and
// wait for room in the writer's queue at each one's end as the gateway's answers do; a
// reporter passes on what the store announces. Never returns. `answered_fd` (when not
// -1) hears of every exchange answered (journaled, its record queued). `before_load`
// runs with the lease taken, before the requests start.
[[noreturn]] void run_traced_load(const std::filesystem::path &root, const std::filesystem::path &data, int report_fd,
                                  int round, LoadSessions sessions = LoadSessions::half_shared, int answered_fd = -1,
                                  const std::function<void(TraceStoreHandle &)> &before_load = {},
                                  std::chrono::microseconds pause = std::chrono::milliseconds(1), int threads = 4);

// One round: `load` runs in a child (given the report pipe and the answer pipe), which
// is killed `delay_ms` after its first report (or after a minute without one). Adds the
// reports to `reported` and, with `answered`, the answers; `killed_at` receives when the
// kill was sent.
std::string run_and_kill(const std::function<void(int, int)> &load, int delay_ms, std::set<std::string> &reported,
                         std::vector<AnsweredExchange> *answered, std::int64_t &killed_at);

// Waits (up to a minute) for the child's first report on `fd`, adding it to `reported`.
void await_first_report(int fd, std::set<std::string> &reported);
// Takes the reports in the pipe until it ends.
std::string drain_reports(int fd, std::set<std::string> &reported);

// The records of every session log, each restored from its store. A kill can cut a
// write short between two pages of the file: the record being written then ends the log
// unfinished, is left out here and is cut by the next writer's lease. Any other line that
// is not JSON, or that cannot be restored, is a torn record: the problem names it.
//
// With `known`, a log whose file and store are as they were when it was last read
// (size and change time) gives the records read then, so that rounds that add to a long
// history read only what changed.
struct LoggedRecordsOfLog {
  std::uintmax_t log_size = 0;
  std::filesystem::file_time_type log_changed;
  std::uintmax_t store_size = 0;
  std::filesystem::file_time_type store_changed;
  std::vector<std::string> ids;
};
using KnownLoggedRecords = std::map<std::string, LoggedRecordsOfLog>;
std::string read_logged_records(const std::filesystem::path &root, std::multiset<std::string> &logged,
                                KnownLoggedRecords *known = nullptr);

// Lines of a session log.
std::uint64_t session_log_lines(const std::filesystem::path &log);

}  // namespace tessary::trace
