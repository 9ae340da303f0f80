/*
 * Drives a trace store from several request threads in a forked child, kills that child, and reads
 * back what reached the disk. Inside the child, request threads capture exchanges and send
 * fixed-size structs through the answer pipe, while one reporter thread turns the store's live
 * events into record numbers on the report pipe. The parent waits for a first report, sends the
 * kill, reaps the child and only then drains both pipes. Record ids built from the round and a
 * shared counter tie the pipes' numbers to the ids found in the logs.
 */
#include "traced_load_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/trace_record_capture.hpp"
#include "trace/writer/write_lease.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A whole answer in a single server-sent event; the blank line at its end is what terminates the
// event.
const std::string kLoadAnswerStream =
    "event: response.completed\ndata: "
    "{\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"object\":\"response\","
    "\"status\":\"completed\",\"output\":[],\"usage\":{\"input_tokens\":5,\"output_tokens\":2,\"total_tokens\":7}}}"
    "\n\n";

// One report: the number of a record announced as written, in one write().
void send_load_report(int fd, std::uint64_t number) {
  // A short or failed write ends the child with status 4, which run_and_kill returns as a problem
  // because the child was not ended by a signal.
  if (::write(fd, &number, sizeof number) != static_cast<ssize_t>(sizeof number)) ::_exit(4);
}

json load_request_side(std::uint64_t number, const std::string &key) {
  // The id is repeated at the start of the input, so each record's body differs: number 7 gives
  // "load-7" followed by 3000 letters.
  return {{"id", traced_load_record_id(number)},
          {"startedAt", "2026-01-01T00:00:00.000Z"},
          {"startedAtMs", 1767225600000},
          {"source", "codex"},
          {"clientConversationKey", key},
          {"request",
           {{"method", "POST"},
            {"path", "/v1/responses"},
            {"model", "gpt-test"},
            {"body", {{"model", "gpt-test"}, {"input", traced_load_record_id(number) + std::string(3000, 'q')}}}}},
          {"upstream", {{"statusCode", 200}}},
          {"response", json::object()}};
}

std::string read_whole_file(const fs::path &path) {
  // A file that cannot be opened reads as empty text, not as an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::int64_t traced_load_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string traced_load_record_id(std::uint64_t number) { return "load-" + std::to_string(number); }

std::string traced_load_single_key(std::uint64_t number) { return "single-" + std::to_string(number); }

// Waits until the store's writer has room, as a request's end does.
void wait_for_writer_room(SharedTraceStore &store) {
  // The callback shares ownership of the mutex, condition and flag, so it never refers to this
  // function's stack frame.
  auto woken = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<bool>(false);
  // A true result means there is room already and nothing to wait for.
  if (store.record_writer.await_room([woken, done] {
        std::lock_guard lock(woken->first);
        *done = true;
        woken->second.notify_all();
      }))
    return;
  std::unique_lock lock(woken->first);
  // The flag is set under the same mutex, so a callback that ran before this wait began is still
  // seen.
  woken->second.wait(lock, [&] { return *done; });
}

void run_traced_load(const fs::path &root, const fs::path &data, int report_fd, int round, LoadSessions sessions,
                     int answered_fd, const std::function<void(TraceStoreHandle &)> &before_load,
                     std::chrono::microseconds pause, int threads) {
  auto loaded = load_trace_index(root, 1ull << 40, false, data);
  // Each setup failure has its own exit status (6 here, 8 for the lease), which the parent can
  // quote in its problem text.
  if (!loaded.ok() || (*loaded)->store.blocking_error) ::_exit(6);
  TraceStoreHandle store = *loaded;
  std::optional<net::BroadcastReceiver<std::string>> events;
  {
    std::lock_guard lock(store->mutex);
    if (!take_store_write_lease(store->store).ok()) ::_exit(8);
    // Subscribed before any request thread starts, so that the load's first announcements already
    // have a receiver.
    events.emplace(store->store.live_events->subscribe());
  }
  if (before_load) before_load(store);
  std::thread reporter([&] {
    for (;;) {
      auto received = events->try_receive();
      // Anything but a message, an empty queue included, leads to a short sleep and another try.
      if (received.kind != net::BroadcastReceived<std::string>::Kind::message) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const std::string &text = *received.value;
      const auto data_at = text.find("data: ");
      if (data_at == std::string::npos) continue;
      // Skips the six characters of "data: " to reach the JSON; events without an object id in
      // text form are passed over.
      auto summary = base::try_parse_json(text.substr(data_at + 6));
      if (!summary || !(*summary)["id"].is_string()) continue;
      const std::string id = (*summary)["id"];
      // The reverse of traced_load_record_id: "load-17" is reported as 17.
      if (id.starts_with("load-")) send_load_report(report_fd, std::stoull(id.substr(5)));
    }
  });
  std::vector<std::thread> requests;
  std::atomic<std::uint64_t> next{0};
  for (int t = 0; t < threads; ++t) {
    // The thread index is copied because the loop changes it; the rest can be held by reference
    // since this function never returns.
    requests.emplace_back([&, t] {
      for (;;) {
        const std::uint64_t n = next++;
        // The round fills the upper 32 bits, so ids stay distinct across rounds on one root: round
        // 2 with n = 5 gives 8589934597.
        const std::uint64_t number = (static_cast<std::uint64_t>(round) << 32) | n;
        // Even counts share one conversation per thread: with half_shared, thread 1 drawing n = 4
        // uses "shared-1", while n = 5 gets a key of its own.
        const bool shared = sessions == LoadSessions::half_shared && n % 2 == 0;
        const std::string key = shared ? "shared-" + std::to_string(t) : traced_load_single_key(number);
        const std::int64_t started = traced_load_clock_ns();
        auto part = std::make_shared<ResponseCapture>();
        {
          TraceCapture capture("responses", key, load_request_side(number, key), store,
                               acquire_session_lease(store, key), part);
          capture_append(capture, kLoadAnswerStream);
          finish_capture(capture, std::nullopt);
        }
        {
          // The block releases this mutex before the same part is handed to drop_response_capture.
          std::lock_guard lock(part->mutex);
          part->status = 200;
          part->body = kLoadAnswerStream;
          part->body_ended = part->protocol_ended = true;
        }
        // The answer ends once its exchange is journaled: the client has it whole.
        drop_response_capture(*part);
        if (answered_fd != -1) {
          const AnsweredExchange answered{number, started, traced_load_clock_ns()};
          // Several threads write to this pipe without a lock: a struct this small goes into a
          // pipe in one piece, so answers do not interleave.
          if (::write(answered_fd, &answered, sizeof answered) != static_cast<ssize_t>(sizeof answered)) ::_exit(4);
        }
        wait_for_writer_room(*store);
        std::this_thread::sleep_for(pause);
      }
    });
  }
  // The request loops have no exit, so this blocks until the kill.
  for (auto &thread : requests) thread.join();
  ::_exit(9);
}

void await_first_report(int fd, std::set<std::string> &reported) {
  pollfd ready{fd, POLLIN, 0};
  // A timeout adds nothing and is no error here: the caller goes on to its kill.
  if (::poll(&ready, 1, 60000) != 1) return;
  std::uint64_t number = 0;
  if (::read(fd, &number, sizeof number) == static_cast<ssize_t>(sizeof number))
    reported.insert(traced_load_record_id(number));
}

std::string drain_reports(int fd, std::set<std::string> &reported) {
  std::uint64_t number = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &number, sizeof number);
    if (n < 0 && errno == EINTR) continue;
    // The end of the pipe comes only when every write end is closed, so the parent must have
    // closed its own copy first.
    if (n <= 0) return {};
    if (n != static_cast<ssize_t>(sizeof number)) return "a report was cut short";
    reported.insert(traced_load_record_id(number));
  }
}

namespace {

// Takes the answers in the pipe until it ends.
std::string drain_answers(int fd, std::vector<AnsweredExchange> &answered) {
  AnsweredExchange one{};
  for (;;) {
    const ssize_t n = ::read(fd, &one, sizeof one);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    if (n != static_cast<ssize_t>(sizeof one)) return "an answer was cut short";
    answered.push_back(one);
  }
}

}  // namespace

std::string run_and_kill(const std::function<void(int, int)> &load, int delay_ms, std::set<std::string> &reported,
                         std::vector<AnsweredExchange> *answered, std::int64_t &killed_at) {
  int reports[2];
  int answers[2] = {-1, -1};
  if (::pipe2(reports, O_CLOEXEC) != 0) return "no pipe for the reports";
  if (answered != nullptr) {
    if (::pipe2(answers, O_CLOEXEC) != 0) return "no pipe for the answers";
    // Room for every answer of a round: the requests never wait for the parent.
    ::fcntl(answers[1], F_SETPIPE_SZ, 1 << 20);
  }
  const pid_t child = ::fork();
  if (child < 0) return "the child could not start";
  if (child == 0) {
    ::close(reports[0]);
    if (answers[0] != -1) ::close(answers[0]);
    // Without `answered` the second descriptor is -1, which run_traced_load takes as no answer
    // pipe.
    load(reports[1], answers[1]);
    ::_exit(9);
  }
  ::close(reports[1]);
  if (answers[1] != -1) ::close(answers[1]);
  await_first_report(reports[0], reported);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  // Read just before the signal is sent, so an answer may carry a slightly later time than this.
  killed_at = traced_load_clock_ns();
  ::kill(child, SIGKILL);
  int status = 0;
  std::string problem;
  if (::waitpid(child, &status, 0) != child) {
    // Even then the reports are drained below, but this problem takes precedence over one found in
    // a pipe.
    problem = "the child could not be waited for";
  } else if (!WIFSIGNALED(status)) {
    problem = "the child stopped by itself with status " + std::to_string(WEXITSTATUS(status));
  }
  std::string drained = drain_reports(reports[0], reported);
  ::close(reports[0]);
  if (answered != nullptr) {
    // Answers are read only if the reports came through without a problem.
    if (drained.empty()) drained = drain_answers(answers[0], *answered);
    ::close(answers[0]);
  }
  return problem.empty() ? drained : problem;
}

std::string read_logged_records(const fs::path &root, std::multiset<std::string> &logged, KnownLoggedRecords *known) {
  for (const auto &entry : fs::directory_iterator(root)) {
    if (entry.path().extension() != ".jsonl") continue;
    LoggedRecordsOfLog now;
    std::error_code ec;
    if (known != nullptr) {
      // Size and time are taken before the log is read, so a change during the reading shows as a
      // difference next time.
      now.log_size = fs::file_size(entry.path(), ec);
      now.log_changed = fs::last_write_time(entry.path(), ec);
      const fs::path store = content_store_path(entry.path());
      now.store_size = fs::file_size(store, ec);
      // A log without a content store counts as size 0, in place of the error value file_size
      // gives.
      if (ec) now.store_size = 0;
      now.store_changed = fs::last_write_time(store, ec);
      const auto found = known->find(entry.path().string());
      if (found != known->end() && found->second.log_size == now.log_size &&
          found->second.log_changed == now.log_changed && found->second.store_size == now.store_size &&
          found->second.store_changed == now.store_changed) {
        // Remembered ids are added again on every call, as `logged` counts occurrences and a
        // reused log must weigh the same as one read anew.
        logged.insert(found->second.ids.begin(), found->second.ids.end());
        continue;
      }
    }
    std::string text = read_whole_file(entry.path());
    const std::size_t last_feed = text.rfind('\n');
    // Keeps text up to the last line feed: "{}\n{" becomes "{}\n", and a log with no line feed
    // becomes empty.
    text.resize(last_feed == std::string::npos ? 0 : last_feed + 1);
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      // Parsing without exceptions marks bad text as discarded; an empty line is reported as a
      // problem too.
      auto line = json::parse(text.substr(start, end - start), nullptr, false);
      if (line.is_discarded()) return entry.path().string() + " holds a line that is not JSON";
      auto record = hydrate_trace_record(entry.path(), line);
      if (!record.ok()) return entry.path().string() + ": " + record.error();
      const json *id = record->contains("id") ? &(*record)["id"] : nullptr;
      if (id == nullptr || !id->is_string()) return entry.path().string() + " holds a record without its id";
      logged.insert(id->get<std::string>());
      now.ids.push_back(id->get<std::string>());
      start = end + 1;
    }
    // Remembered only once the whole log was read, so a log with a problem is never stored half
    // read.
    if (known != nullptr) (*known)[entry.path().string()] = std::move(now);
  }
  return {};
}

std::uint64_t session_log_lines(const fs::path &log) {
  const std::string text = read_whole_file(log);
  // Counts line feeds, so an unfinished last line is left out, just as read_logged_records leaves
  // it out.
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace tessary::trace
