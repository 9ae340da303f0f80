// Translation cost of coding-client requests: a large Messages request (about 100 KB:
// long system prompt, 40 turns with tool calls and results, 20 tools) and a small one
// (about 2 KB), to Chat Completions and to Responses.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "dialects/request_translation.hpp"

namespace {

using nlohmann::json;
using tessary::dialects::ToolCatalogue;

// Repeats the seed and a space until the text is long enough, then cuts it to exactly `bytes`:
// filler(5, "ab") grows to "ab ab " and returns "ab ab". The added space lets the loop end even
// for an empty seed. The cut falls at a byte, so seeds should stay ASCII, or a character could be
// split.
std::string filler(std::size_t bytes, const std::string &seed) {
  std::string text;
  while (text.size() < bytes) text += seed + " ";
  text.resize(bytes);
  return text;
}

// The name must keep the form "tool_" plus index, because messages_request builds its tool calls'
// names the same way.
json tool_definition(int i) {
  return json{{"name", "tool_" + std::to_string(i)},
              {"description", filler(180, "Performs step " + std::to_string(i) + " of the workflow on the given path")},
              {"input_schema",
               {{"type", "object"},
                {"properties",
                 {{"path", {{"type", "string"}, {"description", "File path relative to the repository root"}}},
                  {"limit", {{"type", "integer"}, {"description", "Maximum number of lines"}}},
                  {"recursive", {{"type", "boolean"}}}}},
                {"required", {"path"}}}}};
}

// Builds one opening user message, then two messages a turn, so 40 turns give 81 messages.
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
  for (int i = 0; i < tools; ++i) tool_list.push_back(tool_definition(i));
  // With no tools the key is left out entirely, not sent as an empty array.
  if (tools > 0) request["tools"] = tool_list;
  json messages = json::array();
  messages.push_back(json{{"role", "user"}, {"content", "Fix the failing tests in the parser module."}});
  for (int t = 0; t < turns; ++t) {
    // One id per turn joins the assistant's tool call to the result in the next user message.
    std::string id = "toolu_" + std::to_string(t);
    // The index wraps round the declared tools: with 20 of them, turn 20 calls tool_0 again. The
    // inner conditional keeps the modulo from dividing by zero when there are none.
    messages.push_back(json{
        {"role", "assistant"},
        {"content",
         json::array(
             {json{{"type", "thinking"}, {"thinking", filler(120, "Next I need to inspect")}, {"signature", "sig"}},
              json{{"type", "text"}, {"text", "Looking at the next file."}},
              json{{"type", "tool_use"},
                   {"id", id},
                   {"name", "tool_" + std::to_string(t % (tools > 0 ? tools : 1))},
                   {"input", {{"path", "src/module_" + std::to_string(t) + ".cpp"}, {"limit", 200}}}}})}});
    messages.push_back(
        json{{"role", "user"},
             {"content",
              json::array({json{{"type", "tool_result"},
                                {"tool_use_id", id},
                                {"content", filler(result_bytes, "int parse(const char *text) { return 0; }")}}})}});
  }
  request["messages"] = std::move(messages);
  return request;
}

const json &large_request() {
  // Built once, on the first call, and shared by the benchmarks that use it. The filler alone
  // comes to 96,400 bytes: 20,000 of system prompt, 40 × 1,700 of results, 40 × 120 of thinking
  // and 20 × 180 of tool descriptions.
  static const json request = messages_request(40, 20, 20000, 1700);
  return request;
}

const json &small_request() {
  static const json request = [] {
    // Here the filler is 1,200 bytes: 600 + 300 + 120 + 180.
    json r = messages_request(1, 1, 600, 300);
    return r;
  }();
  return request;
}

// Times translation alone: the request is already parsed, and it is serialised once before the
// loop only to learn its size.
void translate_parsed(benchmark::State &state, const json &request, std::string_view protocol) {
  tessary::store::Provider connection;
  connection.base_url = "https://llm.example.net/v1";
  const std::size_t bytes = tessary::base::wire_json(request).size();
  tessary::Result<json> body = request;
  for (auto _ : state) {
    // A new, empty catalogue each time, so no iteration starts with what an earlier one left in
    // it.
    std::optional<ToolCatalogue> tools;
    auto out = tessary::dialects::translate_request_for_upstream(body, true, protocol, connection, tools,
                                                                 "claude-sonnet-4-6", "/nonexistent");
    benchmark::DoNotOptimize(out);
  }
  // Throughput counts the client's bytes read, not the size of the translated body.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["request_bytes"] = static_cast<double>(bytes);
}

// Parse the client's text, translate, and write the upstream body: what one forwarded
// request costs end to end.
void translate_text(benchmark::State &state, const json &request, std::string_view protocol) {
  tessary::store::Provider connection;
  connection.base_url = "https://llm.example.net/v1";
  // Serialised outside the loop, so making the input is not timed.
  const std::string text = tessary::base::wire_json(request);
  for (auto _ : state) {
    std::optional<ToolCatalogue> tools;
    // Parsing sits inside the loop, so each iteration pays for it again.
    auto out = tessary::dialects::translate_request_for_upstream(
        tessary::base::parse_json(text), true, protocol, connection, tools, "claude-sonnet-4-6", "/nonexistent");
    std::string wire = tessary::base::wire_json(*out);
    benchmark::DoNotOptimize(wire);
  }
  // The size is the same as in translate_parsed for the same request, so the rates of the two
  // kinds of row compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["request_bytes"] = static_cast<double>(text.size());
}

// The request is an argument, so its first construction ends before the timed loop begins.
void BM_LargeMessagesToChat(benchmark::State &s) { translate_parsed(s, large_request(), "chat-completions"); }
void BM_LargeMessagesToResponses(benchmark::State &s) { translate_parsed(s, large_request(), "responses"); }
void BM_SmallMessagesToChat(benchmark::State &s) { translate_parsed(s, small_request(), "chat-completions"); }
void BM_SmallMessagesToResponses(benchmark::State &s) { translate_parsed(s, small_request(), "responses"); }
// From here on the rows add JSON parsing and writing to the same four cases.
void BM_LargeMessagesToChatWithJsonText(benchmark::State &s) { translate_text(s, large_request(), "chat-completions"); }
void BM_LargeMessagesToResponsesWithJsonText(benchmark::State &s) { translate_text(s, large_request(), "responses"); }
void BM_SmallMessagesToChatWithJsonText(benchmark::State &s) { translate_text(s, small_request(), "chat-completions"); }
void BM_SmallMessagesToResponsesWithJsonText(benchmark::State &s) { translate_text(s, small_request(), "responses"); }

// The unit changes only how times are shown; the library chooses the iteration count.
BENCHMARK(BM_LargeMessagesToChat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargeMessagesToResponses)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallMessagesToChat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallMessagesToResponses)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargeMessagesToChatWithJsonText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargeMessagesToResponsesWithJsonText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallMessagesToChatWithJsonText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallMessagesToResponsesWithJsonText)->Unit(benchmark::kMicrosecond);

}  // namespace
