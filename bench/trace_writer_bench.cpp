// Records realistic exchanges through the trace writer as the gateway does (the store's
// lock per record, the group commit running in the background): a 20 KB request (a
// fixed system prompt, the last turns of the conversation again and a new user turn)
// and a 5 KB streamed answer, 100 turns per session. Each case first writes a history
// of 1,000, 10,000 or 100,000 records (not timed), then times 5,000 more, including the
// commit that makes the last batch durable. Reports records per second (wall time) and
// CPU per record (every thread of the process, so the background commit is counted;
// building the benchmark's records is not; the part of it spent in the kernel is
// reported apart),
// and the size of index.json and of the trace root per record.
//
// For scale, a second case times what forwarding the same request costs the gateway
// when it translates it: the client's text parsed, translated to Chat Completions and
// written for the upstream.
//
// A third case times what an answer's end costs the request that ends it: its exchange
// (a 2 KB request, a 1 KB streamed answer) journaled and its record queued, from 1 or 64
// request threads at once, with the store holding the write lease (the journal append
// paid) or, from one thread, not (nothing journaled), while the writer writes the records
// behind them.
// Reports p50 and p99 of that step per request, and the requests per second the threads
// ended, each waiting for room as the gateway's answers do.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "dialects/request_translation.hpp"
#include "store/settings.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/storage_writer.hpp"
#include "trace/writer/trace_record_capture.hpp"
#include "trace/writer/write_lease.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary::trace;

constexpr int kTimedRecords = 5000;
constexpr int kTurnsPerSession = 100;

// Words for the texts; each text is built from blocks of this pool so that making a
// record costs little next to writing it, while every new turn is new content.
const std::vector<std::string> &word_blocks() {
  static const std::vector<std::string> blocks = [] {
    static const char *const kWords[] = {"trace",  "gateway", "model", "request", "session", "token",
                                         "stream", "answer",  "index", "content", "budget",  "usage"};
    std::vector<std::string> out;
    std::uint64_t x = 88172645463325252ULL;
    for (int b = 0; b < 64; ++b) {
      std::string block;
      while (block.size() < 500) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        block += kWords[x % 12];
        block += ' ';
      }
      block.resize(500);
      out.push_back(std::move(block));
    }
    return out;
  }();
  return blocks;
}

// `bytes` of text unique to `seed`.
std::string words(std::size_t bytes, std::uint64_t seed) {
  const auto &blocks = word_blocks();
  std::string out = "#" + std::to_string(seed) + " ";
  std::uint64_t x = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  while (out.size() < bytes) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    out += blocks[(x >> 33) % blocks.size()];
  }
  out.resize(bytes);
  return out;
}

// The 5 KB streamed answer as the upstream sent it.
std::string streamed_answer(const std::string &text) {
  std::string sse = "event: response.created\ndata: {\"type\":\"response.created\"}\n\n";
  for (std::size_t i = 0; i < text.size(); i += 400) {
    json delta = {{"type", "response.output_text.delta"}, {"delta", text.substr(i, 400)}};
    sse += "event: response.output_text.delta\ndata: " + delta.dump() + "\n\n";
  }
  return sse;
}

std::string conversation_key(int n) { return "conv-" + std::to_string(n / kTurnsPerSession); }

json exchange(int n) {
  static const std::string kInstructions = words(8000, 1);
  const int turn = n % kTurnsPerSession;
  const int first_of_session = n - turn;
  json input = json::array();
  // Earlier turns repeat from request to request, as clients resend the conversation.
  for (int t = std::max(0, turn - 3); t < turn; ++t) {
    input.push_back({{"role", "user"}, {"content", words(2500, first_of_session + t)}});
  }
  std::size_t used = 8000 + input.size() * 2500;
  input.push_back({{"role", "user"}, {"content", words(used < 20000 ? 20000 - used : 1000, n)}});
  const std::string text = words(4000, 1000000 + n);
  const std::string sse = streamed_answer(text);
  json answer = {{"id", "resp_" + std::to_string(n)},
                 {"object", "response"},
                 {"status", "completed"},
                 {"output", json::array({{{"role", "assistant"},
                                          {"type", "message"},
                                          {"content", json::array({{{"type", "output_text"}, {"text", text}}})}}})},
                 {"usage", {{"input_tokens", 5200}, {"output_tokens", 1100}, {"total_tokens", 6300}}}};
  return {{"id", "trace-1-" + std::to_string(n)},
          {"startedAt", "2026-01-01T00:00:00.000Z"},
          {"startedAtMs", 1767225600000},
          {"completedAt", "2026-01-01T00:00:04.000Z"},
          {"durationMs", 4000},
          {"source", "codex"},
          {"clientConversationKey", conversation_key(n)},
          {"protocol", "openai-responses"},
          {"provider", {{"id", "p1"}, {"name", "Provider"}, {"connectionId", "p1"}}},
          {"request",
           {{"method", "POST"},
            {"path", "/v1/responses"},
            {"model", "gpt-5"},
            {"apiType", "responses"},
            {"headers", {{"content-type", "application/json"}, {"user-agent", "codex_cli_rs/0.1"}}},
            {"body", {{"model", "gpt-5"}, {"instructions", kInstructions}, {"input", input}, {"stream", true}}}}},
          {"upstream", {{"baseUrl", "http://127.0.0.1:1"}, {"statusCode", 200}, {"rawBody", sse}, {"body", answer}}},
          {"usage",
           {{"totalTokens", 6300},
            {"inputUncachedTokens", 5200},
            {"outputTokens", 1100},
            {"inputTotalTokens", 5200},
            {"cacheReadTokens", 0},
            {"cacheCreationTokens", 0},
            {"reasoningTokens", 0},
            {"incompleteFields", json::array()}}},
          {"response", {{"statusCode", 200}, {"rawBody", sse}, {"body", answer}, {"forwardedToClient", true}}}};
}

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU the kernel spent for the process (writes, page cache, synchronisation): what of
// the CPU per record the file system takes rather than the writer's own code.
double process_system_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU spent building the records the benchmark writes; the gateway has them already,
// so it is taken out of the CPU per record (it stays in the wall time).
double g_building_cpu = 0;

bool write_one(const TraceStoreHandle &handle, int n, benchmark::State &state) {
  const double build_start = thread_cpu_seconds();
  json record = exchange(n);
  g_building_cpu += thread_cpu_seconds() - build_start;
  std::lock_guard lock(handle->mutex);
  tessary::Status written = write_record_with_lease(handle->store, std::move(record), conversation_key(n));
  if (!written.ok()) state.SkipWithError(written.error().c_str());
  return written.ok();
}

void BM_RecordExchangesAfterHistory(benchmark::State &state) {
  const int history = static_cast<int>(state.range(0));
  std::string templ = (fs::temp_directory_path() / "tessary-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(templ.data());
  fs::path root = dir / "traces";
  fs::create_directories(root);
  {
    auto loaded = load_trace_index(root, 1ull << 40, false, dir);
    if (!loaded.ok()) {
      state.SkipWithError(loaded.error().c_str());
      return;
    }
    TraceStoreHandle handle = *loaded;
    {
      std::lock_guard lock(handle->mutex);
      if (tessary::Status leased = take_store_write_lease(handle->store); !leased.ok()) {
        state.SkipWithError(leased.error().c_str());
        return;
      }
    }
    int n = 0;
    while (n < history && write_one(handle, n, state)) ++n;

    double wall = 0, cpu = 0, system = 0;
    int timed = 0;
    for (auto _ : state) {
      const auto wall_start = std::chrono::steady_clock::now();
      const double cpu_start = process_cpu_seconds();
      const double system_start = process_system_seconds();
      const double building_start = g_building_cpu;
      for (int i = 0; i < kTimedRecords && write_one(handle, n, state); ++i, ++n, ++timed) {
      }
      {
        // The last batch is made durable inside the measurement.
        std::lock_guard lock(handle->mutex);
        (void)commit_trace_writes(handle->store);
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
      wall += seconds;
      cpu += process_cpu_seconds() - cpu_start - (g_building_cpu - building_start);
      system += process_system_seconds() - system_start;
      state.SetIterationTime(seconds);
    }
    state.counters["records_per_second"] = timed / wall;
    state.counters["cpu_us_per_record"] = timed ? cpu * 1e6 / timed : 0;
    state.counters["system_us_per_record"] = timed ? system * 1e6 / timed : 0;
    state.counters["index_bytes"] = static_cast<double>(fs::file_size(root / kTraceIndexName));
    state.counters["disk_bytes_per_record"] = n ? static_cast<double>(directory_size(root)) / n : 0;
  }
  fs::remove_all(dir);
}
// When a record is made durable, measured as the trace writer's thread writes: groups
// of `kGroup` records with one sync per group before any of them counts as written
// (mode 0), against one sync per record (mode 1: what a synchronous commit of every
// record costs, the content store's log and the session log each made durable before
// the next record). Records come 100 turns per session, or each in a session of its own
// (requests without a session header). Reports records per second and the kernel's
// share of the CPU per record.
constexpr int kGroup = 32;
constexpr int kDurableRecords = 2000;

void BM_RecordDurably(benchmark::State &state) {
  const bool per_record = state.range(0) != 0;
  const bool sessionless = state.range(1) != 0;
  std::string templ = (fs::temp_directory_path() / "tessary-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(templ.data());
  fs::path root = dir / "traces";
  fs::create_directories(root);
  {
    auto loaded = load_trace_index(root, 1ull << 40, false, dir);
    if (!loaded.ok()) {
      state.SkipWithError(loaded.error().c_str());
      return;
    }
    TraceStoreHandle handle = *loaded;
    {
      std::lock_guard lock(handle->mutex);
      if (tessary::Status leased = take_store_write_lease(handle->store); !leased.ok()) {
        state.SkipWithError(leased.error().c_str());
        return;
      }
    }
    int n = 0;
    double wall = 0, cpu = 0, system = 0;
    for (auto _ : state) {
      const auto wall_start = std::chrono::steady_clock::now();
      const double cpu_start = process_cpu_seconds();
      const double system_start = process_system_seconds();
      const double building_start = g_building_cpu;
      while (n < kDurableRecords) {
        std::vector<ReadyRecord> group;
        const int size = per_record ? 1 : kGroup;
        const double build_start = thread_cpu_seconds();
        for (int i = 0; i < size && n < kDurableRecords; ++i, ++n)
          group.push_back({sessionless ? "single-" + std::to_string(n) : conversation_key(n), exchange(n)});
        g_building_cpu += thread_cpu_seconds() - build_start;
        std::lock_guard lock(handle->mutex);
        if (tessary::Status synced = write_record_group(handle->store, group); !synced.ok()) {
          state.SkipWithError(synced.error().c_str());
          break;
        }
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
      wall += seconds;
      cpu += process_cpu_seconds() - cpu_start - (g_building_cpu - building_start);
      system += process_system_seconds() - system_start;
      state.SetIterationTime(seconds);
    }
    state.counters["records_per_second"] = n / wall;
    state.counters["cpu_us_per_record"] = n ? cpu * 1e6 / n : 0;
    state.counters["system_us_per_record"] = n ? system * 1e6 / n : 0;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_RecordDurably)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"sync_per_record", "sessionless"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_TranslateExchangeRequest(benchmark::State &state) {
  tessary::store::Provider connection;
  connection.base_url = "http://127.0.0.1:1/v1";
  std::vector<std::string> bodies;
  for (int n = 0; n < kTurnsPerSession; ++n) bodies.push_back(tessary::base::wire_json(exchange(n)["request"]["body"]));
  std::size_t i = 0;
  for (auto _ : state) {
    std::optional<tessary::dialects::ToolCatalogue> tools;
    auto out = tessary::dialects::translate_request_for_upstream(tessary::base::parse_json(bodies[i++ % bodies.size()]),
                                                                 false, "chat-completions", connection, tools, "gpt-5",
                                                                 "/nonexistent");
    if (!out.ok()) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    std::string wire = tessary::base::wire_json(*out);
    benchmark::DoNotOptimize(wire);
  }
  state.counters["cpu_us_per_exchange"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TranslateExchangeRequest)->Unit(benchmark::kMicrosecond);

const std::string kEndedStream =
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"object\":"
    "\"response\",\"status\":\"completed\",\"output\":[{\"type\":\"message\",\"content\":[{\"type\":"
    "\"output_text\",\"text\":\"" +
    std::string(900, 'a') + "\"}]}],\"usage\":{\"input_tokens\":5,\"output_tokens\":2,\"total_tokens\":7}}}\n\n";

// Waits until the store's writer has room, as an answer's end does.
void wait_for_room(SharedTraceStore &store) {
  auto woken = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<bool>(false);
  if (store.record_writer.await_room([woken, done] {
        std::lock_guard lock(woken->first);
        *done = true;
        woken->second.notify_all();
      }))
    return;
  std::unique_lock lock(woken->first);
  woken->second.wait(lock, [&] { return *done; });
}

// Args: request threads, whether the store holds the write lease (journaling).
void BM_AnswerEndJournalAppend(benchmark::State &state) {
  const int threads = static_cast<int>(state.range(0));
  const bool leased = state.range(1) != 0;
  char pattern[] = "/tmp/tessary-journal-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(pattern);
  fs::create_directories(scratch / "traces");
  constexpr int kPerThread = 1000;
  std::vector<double> step_us;
  double seconds = 0;
  {
    auto loaded = load_trace_index(scratch / "traces", 1ull << 40, true, scratch);
    if (!loaded.ok()) {
      state.SkipWithError(loaded.error().c_str());
      return;
    }
    TraceStoreHandle store = *loaded;
    if (leased) {
      std::lock_guard lock(store->mutex);
      if (!take_store_write_lease(store->store).ok()) {
        state.SkipWithError("no write lease");
        return;
      }
    }
    for (auto _ : state) {
      std::vector<std::vector<double>> per_thread(threads);
      const auto began = std::chrono::steady_clock::now();
      std::vector<std::jthread> requests;
      for (int t = 0; t < threads; ++t) {
        requests.emplace_back([&, t] {
          for (int i = 0; i < kPerThread; ++i) {
            const std::string key = "bench-" + std::to_string(t) + "-" + std::to_string(i);
            json head = {{"id", "trace-1-" + key},
                         {"startedAt", "2026-01-01T00:00:00.000Z"},
                         {"startedAtMs", 1767225600000},
                         {"source", "codex"},
                         {"clientConversationKey", key},
                         {"request",
                          {{"method", "POST"},
                           {"path", "/v1/responses"},
                           {"model", "bench-model"},
                           {"body", {{"model", "bench-model"}, {"input", std::string(2000, 'q')}}}}},
                         {"upstream", {{"statusCode", 200}}},
                         {"response", json::object()}};
            auto part = std::make_shared<ResponseCapture>();
            {
              TraceCapture capture("responses", key, std::move(head), store, acquire_session_lease(store, key), part);
              capture_append(capture, kEndedStream);
              finish_capture(capture, std::nullopt);
            }
            part->status = 200;
            part->body = kEndedStream;
            part->body_ended = part->protocol_ended = true;
            const auto start = std::chrono::steady_clock::now();
            drop_response_capture(*part);
            per_thread[t].push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            wait_for_room(*store);
          }
        });
      }
      requests.clear();
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      for (auto &times : per_thread) step_us.insert(step_us.end(), times.begin(), times.end());
      state.SetIterationTime(1);
    }
    (void)flush_trace_records(*store, std::chrono::minutes(5));
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  std::sort(step_us.begin(), step_us.end());
  state.counters["end_p50_us"] = step_us[step_us.size() / 2];
  state.counters["end_p99_us"] = step_us[step_us.size() * 99 / 100];
  state.counters["ended_per_s"] = static_cast<double>(step_us.size()) / seconds;
}
// Without the lease only one request thread runs: every group then takes a lease of its
// own and saves the whole index when it gives it back, a cost that grows with the
// sessions and is not the gateway's (which holds the lease while it serves).
BENCHMARK(BM_AnswerEndJournalAppend)
    ->ArgsProduct({{1, 64}, {1}})
    ->Args({1, 0})
    ->ArgNames({"threads", "journaled"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RecordExchangesAfterHistory)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
