// Records realistic exchanges through the trace writer: a 20 KB request (a fixed
// system prompt, the conversation so far and a new user turn) and a 5 KB streamed
// answer, 100 turns per session. Reports records per second and bytes on disk per
// record (session logs, content stores and the index).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "trace/storage_writer.hpp"
#include "trace/trace_index.hpp"
#include "trace/trace_index_budget.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary::trace;

constexpr int kRecords = 10000;
constexpr int kTurnsPerSession = 100;

std::string words(std::size_t bytes, std::uint64_t seed) {
  static const char *const kWords[] = {"trace", "gateway", "model", "request", "session", "token",
                                       "stream", "answer", "index", "content", "budget", "usage"};
  std::string out;
  std::uint64_t x = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  while (out.size() < bytes) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    out += kWords[(x >> 33) % 12];
    out += ' ';
  }
  out.resize(bytes);
  return out;
}

// The 5 KB streamed answer as the upstream sent it.
std::string streamed_answer(int n) {
  std::string text = words(4000, n + 7);
  std::string sse;
  sse += "event: response.created\ndata: {\"type\":\"response.created\"}\n\n";
  for (std::size_t i = 0; i < text.size(); i += 400) {
    json delta = {{"type", "response.output_text.delta"}, {"delta", text.substr(i, 400)}};
    sse += "event: response.output_text.delta\ndata: " + delta.dump() + "\n\n";
  }
  return sse;
}

json exchange(int n) {
  int turn = n % kTurnsPerSession;
  json input = json::array();
  // Earlier turns repeat from request to request, as clients resend the conversation.
  for (int t = std::max(0, turn - 3); t < turn; ++t) {
    input.push_back({{"role", "user"}, {"content", words(2500, t)}});
  }
  std::size_t used = 8000 + input.size() * 2500;
  input.push_back({{"role", "user"}, {"content", words(used < 20000 ? 20000 - used : 1000, n * 31 + 5)}});
  std::string sse = streamed_answer(n);
  json answer = {{"id", "resp_" + std::to_string(n)}, {"object", "response"}, {"status", "completed"},
                 {"output", json::array({{{"role", "assistant"}, {"type", "message"},
                                          {"content", json::array({{{"type", "output_text"}, {"text", words(4000, n + 7)}}})}}})},
                 {"usage", {{"input_tokens", 5200}, {"output_tokens", 1100}, {"total_tokens", 6300}}}};
  return {{"id", "trace-1-" + std::to_string(n)},
          {"startedAt", "2026-01-01T00:00:00.000Z"},
          {"startedAtMs", 1767225600000},
          {"completedAt", "2026-01-01T00:00:04.000Z"},
          {"durationMs", 4000},
          {"source", "codex"},
          {"clientConversationKey", "conv-" + std::to_string(n / kTurnsPerSession)},
          {"protocol", "openai-responses"},
          {"provider", {{"id", "p1"}, {"name", "Provider"}, {"connectionId", "p1"}}},
          {"request", {{"method", "POST"}, {"path", "/v1/responses"}, {"model", "gpt-bench"}, {"apiType", "responses"},
                       {"headers", {{"content-type", "application/json"}, {"user-agent", "codex_cli_rs/0.1"}}},
                       {"body", {{"model", "gpt-bench"}, {"instructions", words(8000, 1)}, {"input", input}, {"stream", true}}}}},
          {"upstream", {{"baseUrl", "http://127.0.0.1:1"}, {"statusCode", 200}, {"rawBody", sse}, {"body", answer}}},
          {"usage", {{"totalTokens", 6300}, {"inputUncachedTokens", 5200}, {"outputTokens", 1100},
                     {"inputTotalTokens", 5200}, {"incompleteFields", json::array()}}},
          {"response", {{"statusCode", 200}, {"rawBody", sse}, {"body", answer}, {"forwardedToClient", true}}}};
}

void BM_RecordExchanges(benchmark::State &state) {
  std::string templ = (fs::temp_directory_path() / "tessary-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(templ.data());
  fs::path root = dir / "traces";
  fs::create_directories(root);
  auto loaded = load_trace_index(root, 1ull << 40, false, dir);
  if (!loaded.ok()) {
    state.SkipWithError(loaded.error().c_str());
    return;
  }
  TraceStoreHandle handle = *loaded;
  auto lease = acquire_trace_write_lease(root);
  if (!lease.ok()) {
    state.SkipWithError(lease.error().c_str());
    return;
  }
  handle->store.write_lease.emplace(std::move(*lease));
  std::vector<json> records;
  records.reserve(kRecords);
  for (int n = 0; n < kRecords; ++n) records.push_back(exchange(n));
  int n = 0;
  for (auto _ : state) {
    std::lock_guard lock(handle->mutex);
    tessary::Status written = write_record_with_lease(handle->store, std::move(records[n]), "conv-" + std::to_string(n / kTurnsPerSession));
    if (!written.ok()) {
      state.SkipWithError(written.error().c_str());
      break;
    }
    ++n;
  }
  std::uint64_t bytes = directory_size(root);
  state.counters["records_per_second"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["disk_bytes_per_record"] = n ? static_cast<double>(bytes) / n : 0;
  state.counters["raw_record_bytes"] = static_cast<double>(exchange(150).dump().size());
  handle.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_RecordExchanges)->Iterations(kRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
