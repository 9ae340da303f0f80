// What keeping index.json costs in usage-only mode as the history grows: each record
// adds one usage summary to "usageOnly"."summaries", so the file grows with every
// record, while what saving it costs should not.
//
// Each case writes a history of 1,000 to 100,000 usage-only records through the trace
// writer, committing every 64 records as the group commit does, then times 2,000 more
// the same way, and finally the release of the write lease (which leaves the whole
// index in index.json). Reports the size of index.json, the mean and the longest
// commit (over the timed records and over the whole history, where index.json being
// written whole shows), and the release. The summaries' tokens are checked against the
// records written: a case that lost one fails.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/storage_writer.hpp"
#include "trace/writer/write_lease.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary::trace;
using Clock = std::chrono::steady_clock;

constexpr int kGroupRecords = 64;
constexpr int kTimedUsageRecords = 2000;
constexpr std::uint64_t kTokensPerRecord = 1280;

json usage_record(int n) {
  json message = {{"role", "user"}, {"content", "prompt " + std::to_string(n)}};
  return {{"id", "trace-u-" + std::to_string(n)},
          {"startedAt", "2026-01-01T00:00:00.000Z"},
          {"startedAtMs", 1767225600000 + n},
          {"completedAt", "2026-01-01T00:00:01.000Z"},
          {"durationMs", 1000},
          {"source", n % 2 == 0 ? "codex" : "claude-code"},
          {"clientConversationKey", "conv-" + std::to_string(n / 100)},
          {"protocol", "openai-responses"},
          {"provider", {{"id", "p1"}, {"name", "Provider"}, {"connectionId", "p1"}}},
          {"request",
           {{"method", "POST"},
            {"path", "/v1/responses"},
            {"model", n % 3 == 0 ? "gpt-5" : "gpt-5-mini"},
            {"apiType", "responses"},
            {"body", {{"model", "gpt-5"}, {"input", json::array({message})}}}}},
          {"upstream", {{"baseUrl", "http://127.0.0.1:1"}, {"statusCode", 200}}},
          {"usage",
           {{"totalTokens", kTokensPerRecord},
            {"inputUncachedTokens", 1000},
            {"outputTokens", 80},
            {"inputTotalTokens", 1200},
            {"cacheReadTokens", 200},
            {"inputIncludesCache", true},
            {"incompleteFields", json::array({"cacheWrite"})}}},
          {"response", {{"statusCode", 200}, {"forwardedToClient", true}}}};
}

struct CommitTimes {
  double total_ms = 0;
  double longest_ms = 0;
  int commits = 0;
};

// Writes records `from`..`to` (exclusive), committing after every group.
bool write_usage_records(TraceStore &store, int from, int to, CommitTimes &times, benchmark::State &state) {
  for (int n = from; n < to; ++n) {
    tessary::Status written = write_record_with_lease(store, usage_record(n), "conv-" + std::to_string(n / 100));
    if (!written.ok()) {
      state.SkipWithError(written.error().c_str());
      return false;
    }
    if ((n + 1) % kGroupRecords != 0 && n + 1 != to) continue;
    const auto start = Clock::now();
    tessary::Status committed = commit_trace_writes(store);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!committed.ok()) {
      state.SkipWithError(committed.error().c_str());
      return false;
    }
    times.total_ms += ms;
    times.longest_ms = std::max(times.longest_ms, ms);
    ++times.commits;
  }
  return true;
}

// The tokens of every usage-only summary index.json holds, as another process reads it.
std::uint64_t stored_summary_tokens(const fs::path &root) {
  std::uint64_t tokens = 0;
  auto loaded = load_trace_index(root, 0, false, root.parent_path());
  if (!loaded.ok()) return 0;
  std::lock_guard lock((*loaded)->mutex);
  (*loaded)->store.usage_summaries.for_each(0, [&](const json &summary) {
    if (const auto found = summary.find("totalTokens"); found != summary.end() && found->is_number_unsigned())
      tokens += found->get<std::uint64_t>();
    return true;
  });
  return tokens;
}

void BM_UsageOnlyIndexAfterHistory(benchmark::State &state) {
  const int history = static_cast<int>(state.range(0));
  std::string templ = (fs::temp_directory_path() / "tessary-usage-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(templ.data());
  fs::path root = dir / "traces";
  fs::create_directories(root);
  {
    auto loaded = load_trace_index(root, 0, false, dir);
    if (!loaded.ok()) {
      state.SkipWithError(loaded.error().c_str());
      return;
    }
    TraceStoreHandle handle = *loaded;
    std::lock_guard lock(handle->mutex);
    TraceStore &store = handle->store;
    if (tessary::Status leased = take_store_write_lease(store); !leased.ok()) {
      state.SkipWithError(leased.error().c_str());
      return;
    }
    CommitTimes filling;
    if (!write_usage_records(store, 0, history, filling, state)) return;
    CommitTimes timed;
    double release_ms = 0;
    for (auto _ : state) {
      const auto start = Clock::now();
      if (!write_usage_records(store, history, history + kTimedUsageRecords, timed, state)) return;
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      const auto release_start = Clock::now();
      release_trace_write_lease(store);
      release_ms = std::chrono::duration<double, std::milli>(Clock::now() - release_start).count();
    }
    const int records = history + kTimedUsageRecords;
    const std::uint64_t index_bytes = fs::file_size(root / kTraceIndexName);
    state.counters["index_MB"] = static_cast<double>(index_bytes) / 1e6;
    state.counters["index_bytes_per_record"] = static_cast<double>(index_bytes) / records;
    state.counters["commit_ms_mean"] = timed.commits ? timed.total_ms / timed.commits : 0;
    state.counters["commit_ms_longest"] = timed.longest_ms;
    state.counters["history_commit_ms_longest"] = filling.longest_ms;
    state.counters["release_ms"] = release_ms;
    if (stored_summary_tokens(root) != kTokensPerRecord * static_cast<std::uint64_t>(records))
      state.SkipWithError("LOST: index.json's usage summaries do not add up to the records written");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_UsageOnlyIndexAfterHistory)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(60000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
