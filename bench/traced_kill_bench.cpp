// Kills a process under traced load, every request a session of its own (a new log and
// content store per record, the writer's dearest records), at random moments while
// every processor is kept busy by a hog beside it, and restarts on the same trace root
// each time: every exchange answered before the kill (its answer's end came after its
// exchange was journaled) must be in the trace after the restart, whole and once. The
// load is the kill tests' (tests/trace/traced_load_child.hpp) with 64 request threads,
// each waiting for room in the writer's queue at its answer's end as the gateway does.
//
// TESSARY_BENCH_KILLS rounds (20 unless set), each killed 100-1,500 ms after the first
// record was reported written; TESSARY_BENCH_HOG=0 leaves the processors alone. Reports
// the exchanges answered and their rate, the records reported written, the exchanges
// answered and missing after the restart ("missing", which must be 0: the row's label
// then says LOST) with the age at the kill of the oldest missing one, the records
// reported written and missing, the records torn (a line that is not whole or cannot be
// restored) or duplicated (any of these also labels the row), and the longest restart
// (the next writer writing what the journal held).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "trace/files/trace_content.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/trace_record_capture.hpp"
#include "trace/writer/write_lease.hpp"
#include "traced_load_child.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary::trace;

constexpr int kRequestThreads = 64;

// What the trace holds of one round's exchanges after the restart.
struct RoundFigures {
  std::uint64_t answered = 0;
  std::uint64_t kept = 0;
  std::uint64_t missing = 0;
  double oldest_missing_ms = 0;
  std::uint64_t reported_missing = 0;
  std::uint64_t torn = 0;
  std::uint64_t duplicated = 0;
  double answered_per_s = 0;
  double restart_ms = 0;
};

std::string read_log(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Times of the records of `log` with the id `id`; a line that is not whole, not JSON or
// not restorable counts in `torn`.
std::uint64_t copies_in_log(const fs::path &log, const std::string &id, std::uint64_t &torn) {
  std::error_code ec;
  if (!fs::exists(log, ec)) return 0;
  const std::string text = read_log(log);
  if (!text.empty() && text.back() != '\n') ++torn;
  std::uint64_t copies = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto line = json::parse(text.substr(start, end - start), nullptr, false);
    start = end + 1;
    if (line.is_discarded()) {
      ++torn;
      continue;
    }
    auto record = hydrate_trace_record(log, line);
    if (!record.ok()) {
      ++torn;
      continue;
    }
    const auto found = record->find("id");
    if (found != record->end() && found->is_string() && found->get<std::string>() == id) ++copies;
  }
  return copies;
}

// The restart: the next writer takes the lease on the root (finishing what the kill
// left) and lets it go.
bool restart_on(const fs::path &root, const fs::path &data) {
  auto loaded = load_trace_index(root, 1ull << 40, false, data);
  if (!loaded.ok()) return false;
  std::unique_lock lock((*loaded)->mutex);
  TraceStore &store = (*loaded)->store;
  if (store.blocking_error || !take_store_write_lease(store).ok()) return false;
  // The records of the exchanges the journal held are written by the store's writer.
  lock.unlock();
  if (!flush_trace_records(**loaded, std::chrono::minutes(5))) return false;
  lock.lock();
  release_trace_write_lease(store);
  return true;
}

RoundFigures judge_round(const fs::path &root, const std::vector<AnsweredExchange> &answered,
                         const std::set<std::string> &reported, std::int64_t killed_at) {
  RoundFigures figures;
  figures.answered = answered.size();
  std::int64_t first_start = killed_at;
  for (const AnsweredExchange &one : answered) {
    first_start = std::min(first_start, one.started_ns);
    const std::string id = traced_load_record_id(one.number);
    const fs::path log = root / (session_id_for_key(traced_load_single_key(one.number)) + ".jsonl");
    const std::uint64_t copies = copies_in_log(log, id, figures.torn);
    if (copies > 1) figures.duplicated += copies - 1;
    if (copies != 0) {
      ++figures.kept;
      continue;
    }
    figures.oldest_missing_ms = std::max(figures.oldest_missing_ms, (killed_at - one.at_ns) / 1e6);
    ++figures.missing;
    if (reported.contains(id)) ++figures.reported_missing;
  }
  if (killed_at > first_start)
    figures.answered_per_s = static_cast<double>(answered.size()) * 1e9 / (killed_at - first_start);
  return figures;
}

void BM_TracedKill(benchmark::State &state) {
  int kills = 20;
  if (const char *set = std::getenv("TESSARY_BENCH_KILLS")) kills = std::max(1, std::atoi(set));
  char pattern[] = "/tmp/tessary-kill-bench-XXXXXX";
  struct Scratch {
    fs::path path;
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } scratch{::mkdtemp(pattern)};
  const fs::path data = scratch.path / "data";
  const fs::path root = data / "traces";
  fs::create_directories(root);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(100, 1500);

  // Every processor kept busy beside the load, as on a machine that builds while it
  // traces; stopped before the figures are reported.
  std::atomic<bool> hogging = true;
  std::vector<std::jthread> hog;
  if (const char *set = std::getenv("TESSARY_BENCH_HOG"); set == nullptr || std::string_view(set) != "0") {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      hog.emplace_back([&hogging] {
        volatile std::uint64_t spun = 0;
        while (hogging.load(std::memory_order_relaxed)) spun = spun + 1;
      });
    }
  }
  struct StopHog {
    std::atomic<bool> &hogging;
    std::vector<std::jthread> &hog;
    ~StopHog() {
      hogging = false;
      hog.clear();
    }
  } stop_hog{hogging, hog};

  RoundFigures total;
  std::uint64_t reported_total = 0;
  std::vector<double> rates;
  for (auto _ : state) {
    for (int round = 0; round < kills; ++round) {
      std::set<std::string> reported;
      std::vector<AnsweredExchange> answered;
      std::int64_t killed_at = 0;
      const std::string problem = run_and_kill(
          [&](int report_fd, int answer_fd) {
            run_traced_load(root, data, report_fd, round, LoadSessions::each_its_own, answer_fd, {},
                            std::chrono::microseconds(0), kRequestThreads);
          },
          delay_ms(random), reported, &answered, killed_at);
      if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
      }
      const auto restarting = std::chrono::steady_clock::now();
      if (!restart_on(root, data)) {
        state.SkipWithError("the trace could not be opened after a kill");
        return;
      }
      const double restart_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - restarting).count();
      const RoundFigures figures = judge_round(root, answered, reported, killed_at);
      total.answered += figures.answered;
      total.kept += figures.kept;
      total.missing += figures.missing;
      total.oldest_missing_ms = std::max(total.oldest_missing_ms, figures.oldest_missing_ms);
      total.reported_missing += figures.reported_missing;
      total.torn += figures.torn;
      total.duplicated += figures.duplicated;
      total.restart_ms = std::max(total.restart_ms, restart_ms);
      reported_total += reported.size();
      rates.push_back(figures.answered_per_s);
    }
    state.SetIterationTime(1);
  }
  hogging = false;
  hog.clear();
  state.counters["hog_threads"] = static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
  std::sort(rates.begin(), rates.end());
  state.counters["kills"] = kills;
  state.counters["answered"] = static_cast<double>(total.answered);
  state.counters["answered_per_s_p50"] = rates.empty() ? 0 : rates[rates.size() / 2];
  state.counters["reported"] = static_cast<double>(reported_total);
  state.counters["kept"] = static_cast<double>(total.kept);
  state.counters["missing"] = static_cast<double>(total.missing);
  state.counters["oldest_missing_ms"] = total.oldest_missing_ms;
  state.counters["reported_missing"] = static_cast<double>(total.reported_missing);
  state.counters["torn"] = static_cast<double>(total.torn);
  state.counters["duplicated"] = static_cast<double>(total.duplicated);
  state.counters["restart_ms_max"] = total.restart_ms;
  std::string label;
  auto add = [&](std::uint64_t count, const char *what) {
    if (count == 0) return;
    label += (label.empty() ? "" : ", ") + std::to_string(count) + " " + what;
  };
  add(total.missing, "answered LOST");
  add(total.reported_missing, "reported written LOST");
  add(total.torn, "TORN");
  add(total.duplicated, "DUPLICATED");
  state.SetLabel((label.empty() ? "" : label + "; ") + "seed " + std::to_string(seed));
}

BENCHMARK(BM_TracedKill)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
