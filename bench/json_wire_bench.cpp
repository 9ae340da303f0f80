// Reading and writing request bodies on the wire: parse plus compact write of a 2 KB,
// an 86 KB and a 115 KB body, with the parser the gateway uses (into nlohmann trees)
// and, for comparison, Boost.JSON with one monotonic arena per request and nlohmann's
// tokenizer alone (no tree). Every case also reports heap allocations per body.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/src.hpp>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

// Counts every heap allocation of the process; the benchmarks run on one thread.
namespace {
std::uint64_t allocations = 0;
}  // namespace

void *operator new(std::size_t size) {
  ++allocations;
  if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void *operator new[](std::size_t size, const std::nothrow_t &t) noexcept { return operator new(size, t); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

using nlohmann::json;

std::string filler(std::size_t bytes, const std::string &seed) {
  std::string text;
  while (text.size() < bytes) text += seed + " ";
  text.resize(bytes);
  return text;
}

// A coding client's Messages request: system prompt, turns with thinking, tool calls
// and tool results, tool definitions.
json messages_request(int turns, int tools, std::size_t system_bytes, std::size_t result_bytes) {
  json request = {
      {"model", "claude-sonnet-4-6"},
      {"max_tokens", 32000},
      {"stream", true},
      {"thinking", {{"type", "enabled"}, {"budget_tokens", 8000}}},
      {"system", json::array({json{
                     {"type", "text"},
                     {"text", filler(system_bytes, "Follow the repository conventions and explain each change.")}}})}};
  json tool_list = json::array();
  for (int i = 0; i < tools; ++i) {
    tool_list.push_back(
        json{{"name", "tool_" + std::to_string(i)},
             {"description", filler(180, "Performs step " + std::to_string(i) + " of the workflow")},
             {"input_schema",
              {{"type", "object"},
               {"properties",
                {{"path", {{"type", "string"}, {"description", "File path relative to the repository root"}}},
                 {"limit", {{"type", "integer"}, {"description", "Maximum number of lines"}}},
                 {"recursive", {{"type", "boolean"}}}}},
               {"required", {"path"}}}}});
  }
  request["tools"] = tool_list;
  json messages = json::array();
  messages.push_back(
      json{{"role", "user"}, {"content", "Fix the failing tests in the parser module.\n\tThanks — \"now\"."}});
  for (int t = 0; t < turns; ++t) {
    std::string id = "toolu_" + std::to_string(t);
    messages.push_back(json{
        {"role", "assistant"},
        {"content",
         json::array(
             {json{{"type", "thinking"}, {"thinking", filler(120, "Next I need to inspect")}, {"signature", "sig"}},
              json{{"type", "text"}, {"text", "Looking at the next file."}},
              json{{"type", "tool_use"},
                   {"id", id},
                   {"name", "tool_" + std::to_string(t % tools)},
                   {"input", {{"path", "src/module_" + std::to_string(t) + ".cpp"}, {"limit", 200}}}}})}});
    messages.push_back(json{
        {"role", "user"},
        {"content",
         json::array({json{{"type", "tool_result"},
                           {"tool_use_id", id},
                           {"content", filler(result_bytes, "int parse(const char *text) {\n  return 0;\n}")}}})}});
  }
  request["messages"] = std::move(messages);
  return request;
}

// A Responses request of about `bytes` bytes made of many short turns.
json responses_request(std::size_t bytes) {
  json input = json::array();
  std::size_t size = 0;
  for (int turn = 0; size < bytes; ++turn) {
    std::string text = "turn " + std::to_string(turn) + ": " + std::string(180, static_cast<char>('a' + turn % 26));
    size += text.size() + 80;
    input.push_back({{"role", turn % 2 ? "assistant" : "user"},
                     {"content", json::array({{{"type", turn % 2 ? "output_text" : "input_text"}, {"text", text}}})}});
  }
  return {{"model", "bench-model"}, {"input", input}, {"instructions", "be useful"}, {"temperature", 0.2}};
}

const std::string &body(int which) {
  static const std::string bodies[] = {
      tessary::base::wire_json(messages_request(1, 1, 600, 300)),       // ~2 KB
      tessary::base::wire_json(responses_request(86 * 1024)),           // ~86 KB, many small strings
      tessary::base::wire_json(messages_request(40, 20, 20000, 1700)),  // ~115 KB, long strings
  };
  return bodies[which];
}

// Runs `step` once per iteration and reports µs, throughput and allocations per body.
template <class Step>
void run(benchmark::State &state, Step step) {
  const std::string &text = body(static_cast<int>(state.range(0)));
  const std::uint64_t before = allocations;
  for (auto _ : state) step(text);
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations - before) / static_cast<double>(state.iterations()));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The gateway's own entry points.
void BM_NlohmannParse(benchmark::State &state) {
  run(state, [](const std::string &text) {
    auto value = tessary::base::try_parse_json(text);
    benchmark::DoNotOptimize(value);
  });
}

void BM_NlohmannParseWrite(benchmark::State &state) {
  run(state, [](const std::string &text) {
    auto value = tessary::base::try_parse_json(text);
    std::string out = tessary::base::wire_json(*value);
    benchmark::DoNotOptimize(out);
  });
}

// The library's parse as it comes, without our entry point in front.
void BM_NlohmannLibraryParse(benchmark::State &state) {
  run(state, [](const std::string &text) {
    json value = json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(value);
  });
}

// The library's tokenizer with a handler that keeps nothing: the floor of any parse
// through it, whatever the tree.
struct NoTree : nlohmann::json_sax<json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t &) override { return true; }
  bool string(string_t &) override { return true; }
  bool binary(binary_t &) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t &) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }
};

void BM_NlohmannTokensOnly(benchmark::State &state) {
  run(state, [](const std::string &text) {
    NoTree handler;
    bool ok = json::sax_parse(text, &handler);
    benchmark::DoNotOptimize(ok);
  });
}

void BM_NlohmannWriteOnly(benchmark::State &state) {
  const json value = json::parse(body(static_cast<int>(state.range(0))));
  run(state, [&](const std::string &) {
    std::string out = tessary::base::wire_json(value);
    benchmark::DoNotOptimize(out);
  });
}

// Boost.JSON, every request's tree in one arena released at once.
void BM_BoostParse(benchmark::State &state) {
  run(state, [](const std::string &text) {
    boost::json::monotonic_resource arena;
    boost::json::error_code error;
    boost::json::value value = boost::json::parse(text, error, &arena);
    benchmark::DoNotOptimize(value);
  });
}

void BM_BoostParseWrite(benchmark::State &state) {
  run(state, [](const std::string &text) {
    boost::json::monotonic_resource arena;
    boost::json::error_code error;
    boost::json::value value = boost::json::parse(text, error, &arena);
    std::string out = boost::json::serialize(value);
    benchmark::DoNotOptimize(out);
  });
}

// Boost.JSON with the arena's first block on the stack: no heap allocation for bodies
// that fit.
void BM_BoostParseWriteStackArena(benchmark::State &state) {
  run(state, [](const std::string &text) {
    alignas(16) static thread_local unsigned char buffer[256 * 1024];
    boost::json::monotonic_resource arena(buffer, sizeof buffer);
    boost::json::error_code error;
    boost::json::value value = boost::json::parse(text, error, &arena);
    std::string out = boost::json::serialize(value);
    benchmark::DoNotOptimize(out);
  });
}

void sizes(benchmark::internal::Benchmark *b) {
  b->ArgName("body")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_NlohmannParse)->Apply(sizes);
BENCHMARK(BM_NlohmannParseWrite)->Apply(sizes);
BENCHMARK(BM_NlohmannLibraryParse)->Apply(sizes);
BENCHMARK(BM_NlohmannTokensOnly)->Apply(sizes);
BENCHMARK(BM_NlohmannWriteOnly)->Apply(sizes);
BENCHMARK(BM_BoostParse)->Apply(sizes);
BENCHMARK(BM_BoostParseWrite)->Apply(sizes);
BENCHMARK(BM_BoostParseWriteStackArena)->Apply(sizes);

}  // namespace
