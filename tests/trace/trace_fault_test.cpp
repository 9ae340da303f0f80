// The trace writer under faults: a disk that fills part way through a write, and
// readers of the content stores that run while the writer writes. After each, every
// record reported written reads back whole, the index counts what the logs hold, and
// the next record goes in.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/state_files.hpp"
#include "support/test_home.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/files/trace_writer.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_repair.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/storage_writer.hpp"
#include "trace/writer/write_lease.hpp"
#include "trace_store_fixture.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Letters that compress poorly, so a body takes about its own size on disk too.
std::string letters(std::size_t size, std::uint64_t seed) {
  std::string out(size, 'a');
  std::uint64_t x = mix(seed);
  for (std::size_t i = 0; i < size; ++i) {
    if (i % 8 == 0) x = mix(x);
    out[i] = static_cast<char>('a' + (x >> (i % 8 * 8)) % 26);
  }
  return out;
}

// Record n of a run whose big records reach `cap` bytes: every other record is small
// (a short header and a body that stays in the line), the others carry a header that
// makes the line itself large and a body that goes to the content store.
struct Shape {
  std::size_t header = 0;
  std::size_t body = 0;
};
Shape shape_of(std::uint64_t n, std::size_t cap) {
  if (n % 2 == 1) return {64 + mix(n) % 256, 100};
  return {1024 + mix(n) % (cap / 3), 2048 + mix(n + 1) % (cap / 2)};
}

std::string session_of(std::uint64_t n) { return n % 4 < 2 ? "conv-a" : "conv-b"; }

json fault_record(std::uint64_t n, std::size_t cap) {
  const Shape shape = shape_of(n, cap);
  const std::string id = "rec-" + std::to_string(n);
  json answer = {{"status", "completed"},
                 {"output", json::array()},
                 {"usage", {{"input_tokens", 10}, {"output_tokens", 2}, {"total_tokens", 12}}}};
  return {{"id", id},
          {"startedAt", "2026-01-01T00:00:00.000Z"},
          {"startedAtMs", 1767225600000},
          {"durationMs", 5},
          {"source", "codex"},
          {"protocol", "openai-responses"},
          {"request",
           {{"method", "POST"},
            {"path", "/v1/responses"},
            {"model", "gpt-test"},
            {"headers", {{"x-padding", letters(shape.header, n)}}},
            {"body", {{"model", "gpt-test"}, {"instructions", letters(shape.body, n + 1000)}}}}},
          {"response", {{"statusCode", 200}, {"body", answer}}},
          {"usage", {{"totalTokens", 12}, {"inputTotalTokens", 10}, {"outputTokens", 2}}}};
}

// Every line of every log is whole, reads back (bodies restored) as the record that was
// written, and appears once; answers the ids and the lines per log.
void read_back(const fs::path &root, std::size_t cap, std::map<std::string, std::uint64_t> &ids,
               std::map<std::string, std::uint64_t> &lines_per_log) {
  for (const auto &entry : fs::directory_iterator(root)) {
    if (entry.path().extension() != ".jsonl") continue;
    const std::string text = tessary::testing::read_file(entry.path());
    ASSERT_TRUE(text.empty() || text.back() == '\n') << entry.path() << " ends inside a line";
    std::uint64_t &lines = lines_per_log[entry.path().string()];
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      auto line = json::parse(text.substr(start, end - start), nullptr, false);
      ASSERT_FALSE(line.is_discarded()) << entry.path() << " holds a line that is not JSON";
      auto record = hydrate_trace_record(entry.path(), line);
      ASSERT_TRUE(record.ok()) << record.error();
      const std::string id = (*record)["id"].get<std::string>();
      const std::uint64_t n = std::stoull(id.substr(4));
      const json expected = fault_record(n, cap);
      EXPECT_EQ((*record)["request"]["headers"], expected["request"]["headers"]) << id;
      EXPECT_EQ((*record)["request"]["body"], expected["request"]["body"]) << id;
      ++ids[id];
      ++lines;
      start = end + 1;
    }
  }
}

// The index counts exactly what the logs hold, and the repair inspection finds nothing.
void expect_index_agrees(TraceStore &store, const std::map<std::string, std::uint64_t> &lines_per_log) {
  std::set<std::string> indexed;
  for (const auto &session : store.sessions.to_json()) {
    const std::string path = session["jsonlPath"].get<std::string>();
    indexed.insert(path);
    auto it = lines_per_log.find(path);
    EXPECT_EQ(session["traceCount"].get<std::uint64_t>(), it == lines_per_log.end() ? 0 : it->second) << path;
  }
  for (const auto &[path, lines] : lines_per_log) {
    if (lines > 0) {
      EXPECT_TRUE(indexed.count(path)) << path << " is not indexed";
    }
  }
  auto report = inspect_index_repair(store.trace_root);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ((*report)["staleIndexedFiles"], json::array());
  EXPECT_EQ((*report)["unindexedFiles"], json::array());
  EXPECT_EQ((*report)["missingIndexedFiles"], json::array());
  EXPECT_EQ((*report)["contentErrors"], json::array());
}

class TraceFaultTest : public tessary::testing::TempHome {};

constexpr char kWritten = 'W';
constexpr int kAttempts = 24;
constexpr char kFailed = 'F';

struct FaultReport {
  char kind;
  std::uint64_t number;
} __attribute__((packed));

// The child: writes records under a file-size limit (what a full disk looks like to a
// writer: a write stops part way, the next fails), reporting each outcome. Ends without
// any cleanup, as a process that dies would.
[[noreturn]] void write_under_limit(const fs::path &root, const fs::path &data, int report_fd, rlim_t limit,
                                    std::uint64_t first, int attempts, std::size_t cap) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit size_limit{limit, limit};
  if (::setrlimit(RLIMIT_FSIZE, &size_limit) != 0) ::_exit(2);
  auto loaded = load_trace_index(root, 1ull << 40, false, data);
  if (!loaded.ok() || (*loaded)->store.blocking_error) ::_exit(3);
  std::lock_guard lock((*loaded)->mutex);
  if (!take_store_write_lease((*loaded)->store).ok()) ::_exit(4);
  for (int i = 0; i < attempts; ++i) {
    const std::uint64_t n = first + i;
    Status written = write_record_with_lease((*loaded)->store, fault_record(n, cap), session_of(n));
    const FaultReport report{written.ok() ? kWritten : kFailed, n};
    if (::write(report_fd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) ::_exit(5);
    // Batches end now and then, as the group commit would end them.
    if (i % 5 == 4) (void)commit_trace_writes((*loaded)->store);
  }
  ::_exit(0);
}

TEST_F(TraceFaultTest, DiskFullPartWayKeepsEveryReportedRecordAndTheNextOneGoesIn) {
  struct Case {
    rlim_t limit;
    std::size_t cap;
  };
  // A limit below one database page (the content store cannot even be created), one
  // that a handful of records fill, and one that the large bodies reach only later.
  const Case cases[] = {{6 << 10, 16 << 10}, {96 << 10, 48 << 10}, {512 << 10, 320 << 10}};
  std::uint64_t first = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    const fs::path data = dir("data-" + std::to_string(c.limit));
    const fs::path root = data / "traces";
    fs::create_directories(root);
    std::set<std::string> written;
    int failures = 0, written_after_failure = 0;
    // Two writers in turn on the same root: the second starts on what the first left.
    for (int writer = 0; writer < 2; ++writer, first += kAttempts) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(fds[0]);
        write_under_limit(root, data, fds[1], c.limit, first, kAttempts, c.cap);
      }
      ::close(fds[1]);
      FaultReport report{};
      while (::read(fds[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
        if (report.kind == kWritten) {
          written.insert("rec-" + std::to_string(report.number));
          written_after_failure += failures > 0;
        } else {
          ++failures;
        }
      }
      ::close(fds[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }
    EXPECT_GT(failures, 0) << "the limit never stopped a write";
    EXPECT_GT(written_after_failure, 0) << "no record went in after a failed one";

    // The next writer (without a limit) takes the lease, which repairs what the last one
    // left, and writes on.
    auto loaded = load_trace_index(root, 1ull << 40, false, data);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    std::lock_guard lock((*loaded)->mutex);
    TraceStore &store = (*loaded)->store;
    ASSERT_FALSE(store.blocking_error) << *store.blocking_error;
    Status leased = take_store_write_lease(store);
    ASSERT_TRUE(leased.ok()) << leased.error();
    EXPECT_FALSE(fs::exists(store::temporary_path_for(root / kTraceIndexName)));
    for (std::uint64_t next : {first, first + 2}) {
      Status written_next = write_record_with_lease(store, fault_record(next, c.cap), session_of(next));
      ASSERT_TRUE(written_next.ok()) << written_next.error();
      written.insert("rec-" + std::to_string(next));
    }
    first += 4;
    ASSERT_TRUE(commit_trace_writes(store).ok());

    // Exactly the records reported written are there, each once and whole: a failed
    // write left nothing behind, and nothing was glued to a fragment.
    std::map<std::string, std::uint64_t> ids, lines_per_log;
    read_back(root, c.cap, ids, lines_per_log);
    ASSERT_FALSE(HasFailure());
    std::set<std::string> found;
    for (const auto &[id, count] : ids) {
      EXPECT_EQ(count, 1u) << id;
      found.insert(id);
    }
    EXPECT_EQ(found, written);
    expect_index_agrees(store, lines_per_log);
  }
}

class ContentReaderTest : public testing::TraceStoreTest {};

// The dashboard and the usage refresh read content stores without the store's lock.
// Such a reader must neither make a write fail nor be refused itself, and a store that
// stops tracing on a failure must not stop.
TEST_F(ContentReaderTest, ReaderRestoringRecordsInALoopNeverFailsAWrite) {
  store().block_on_error = true;
  const fs::path log = root() / (session_id_for_key("conv-r") + ".jsonl");
  std::atomic<bool> stop{false};
  std::atomic<int> restored{0};
  // The writer waits for the reader to have been in the store between its writes, so the
  // two overlap however the threads are scheduled.
  std::mutex progress_mutex;
  std::condition_variable progress;
  auto reader_passed = [&](int count) {
    std::unique_lock lock(progress_mutex);
    progress.wait_for(lock, std::chrono::seconds(10), [&] { return restored.load() > count; });
  };
  std::atomic<int> reader_failures{0};
  std::string first_reader_failure;
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string text = tessary::testing::read_file(log);
      for (std::size_t start = 0; start < text.size() && !stop.load();) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        auto record = hydrate_trace_record(log, json::parse(text.substr(start, end - start)));
        if (record.ok()) {
          {
            std::lock_guard lock(progress_mutex);
            ++restored;
          }
          progress.notify_all();
        } else if (reader_failures++ == 0) {
          first_reader_failure = record.error();
        }
        start = end + 1;
      }
    }
  });
  int failed_writes = 0;
  std::string first_failure;
  constexpr int kWrites = 100;
  for (int i = 0; i < kWrites; ++i) {
    if (i > 0) reader_passed(i);
    Status written = write_record_with_lease(store(), fault_record(1000 + 2 * i, 8 << 10), "conv-r");
    if (!written.ok() && failed_writes++ == 0) first_failure = written.error();
    // Short batches: every commit checkpoints the store while the reader is in it.
    if (i % 3 == 2) {
      Status committed = commit();
      if (!committed.ok() && failed_writes++ == 0) first_failure = committed.error();
    }
  }
  reader_passed(kWrites);
  stop = true;
  reader.join();
  EXPECT_EQ(failed_writes, 0) << first_failure;
  EXPECT_FALSE(store().blocking_error);
  EXPECT_EQ(reader_failures.load(), 0) << first_reader_failure;
  EXPECT_GT(restored.load(), kWrites) << "the reader hardly ran";
  ASSERT_TRUE(commit().ok());
  std::map<std::string, std::uint64_t> ids, lines_per_log;
  read_back(root(), 8 << 10, ids, lines_per_log);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWrites));
  expect_index_agrees(store(), lines_per_log);
}

}  // namespace
}  // namespace tessary::trace
