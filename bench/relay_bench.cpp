// Relays a 5,000-event upstream stream to each client dialect: a Chat Completions
// upstream to a Responses client (live Responses relay, with capture and continuation
// publishing) and to a Messages client (converted stream relay), and a Responses event
// stream to a Chat Completions and a Gemini client (client stream relay). One upstream
// event per body piece; every frame is read as a client would. Reports upstream
// events per second.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "dialects/client_stream_relay.hpp"
#include "dialects/live_converted_relay.hpp"
#include "dialects/live_responses_relay.hpp"
#include "dialects/protocol.hpp"
#include "trace/writer/trace_record_capture.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace tessary;

// Measures stream relaying from prepared upstream bytes to the last frame a client reads. Two
// builders each produce a stream of exactly this many events, one body piece per event, once per
// benchmark and outside the timed loop. Each iteration wraps a copy of those pieces in a new
// memory body, hands it to a relay and drains the relay on a local io_context. The reported rate
// multiplies iterations by this constant, so the builders' event counts must stay in step with it.
constexpr int kEvents = 5000;

// The number makes each piece distinct while the word cycles: 7 gives 7 % 6 = 1, so "relay 7 ".
std::string word_piece(int i) {
  static const char *const kWords[] = {"stream ", "relay ", "answer ", "delta ", "token ", "model "};
  return std::string(kWords[i % 6]) + std::to_string(i) + " ";
}

// Text deltas, one tool call in pieces, the finish and the usage chunk: 5,000 events.
std::vector<net::BodyChunk> chat_upstream() {
  std::vector<net::BodyChunk> pieces;
  // The null default becomes a JSON null, so chunks before the finish still carry a
  // "finish_reason" key.
  auto chunk = [&](const json &delta, const json &finish = nullptr) {
    pieces.emplace_back(
        "data: " +
        base::wire_json({{"choices", json::array({{{"delta", delta}, {"finish_reason", finish}, {"index", 0}}})},
                         {"id", "chatcmpl-bench"},
                         {"model", "gpt-up"},
                         {"object", "chat.completion.chunk"}}) +
        "\n\n");
  };
  const int tool_pieces = 100;
  // 5000 - 100 - 2 = 4898 text chunks; with 100 tool pieces, the finish and the usage chunk that
  // makes 5,000.
  for (int i = 0; i < kEvents - tool_pieces - 2; ++i) chunk({{"content", word_piece(i)}});
  // Only this first piece names the call and gives its id; the later ones refer to it by index 0.
  chunk({{"tool_calls", json::array({{{"function", {{"arguments", "{\"items\":["}, {"name", "read_file"}}},
                                      {"id", "call_1"},
                                      {"index", 0}}})}});
  // Runs from 1 to 98, which with the opening and closing pieces gives the 100 tool pieces.
  for (int i = 1; i < tool_pieces - 1; ++i) {
    chunk({{"tool_calls", json::array({{{"function", {{"arguments", std::to_string(i) + ","}}}, {"index", 0}}})}});
  }
  // The 0 follows the last trailing comma, so the joined arguments are valid JSON:
  // {"items":[1,2,...,98,0]}.
  chunk({{"tool_calls", json::array({{{"function", {{"arguments", "0]}"}}}, {"index", 0}}})}});
  chunk(json::object(), "tool_calls");
  // Usage comes after the finish in a chunk of its own with no choices, so a reader can't stop at
  // the finish reason and still see the token counts.
  pieces.emplace_back(
      "data: " +
      base::wire_json({{"choices", json::array()},
                       {"id", "chatcmpl-bench"},
                       {"usage", {{"completion_tokens", 5000}, {"prompt_tokens", 900}, {"total_tokens", 5900}}}}) +
      "\n\n");
  return pieces;
}

// A Responses event stream of 5,000 events: created, one message with text deltas,
// completed.
std::vector<net::BodyChunk> responses_stream() {
  std::vector<net::BodyChunk> pieces;
  std::uint32_t sequence = 0;
  // Takes the payload by value so it can add the type and the next sequence number, counting from
  // 0 in order of emission.
  auto event = [&](const char *type, json payload) {
    payload["type"] = type;
    payload["sequence_number"] = sequence++;
    pieces.emplace_back("event: " + std::string(type) + "\ndata: " + base::wire_json(payload) + "\n\n");
  };
  json opening = {{"id", "resp_bench"},
                  {"model", "gpt-up"},
                  {"object", "response"},
                  {"output", json::array()},
                  {"status", "in_progress"}};
  event("response.created", {{"response", opening}});
  event("response.output_item.added",
        {{"item", {{"content", json::array()}, {"id", "msg_1"}, {"role", "assistant"}, {"type", "message"}}},
         {"output_index", 0}});
  std::string text;
  // 4,996 deltas; the created, item added, item done and completed events bring the total to
  // 5,000.
  for (int i = 0; i < kEvents - 4; ++i) {
    text += word_piece(i);
    event("response.output_text.delta",
          {{"content_index", 0}, {"delta", word_piece(i)}, {"item_id", "msg_1"}, {"output_index", 0}});
  }
  // Carries the concatenation of every delta, so the finished item agrees with what was streamed.
  json message = {{"content", json::array({{{"annotations", json::array()}, {"text", text}, {"type", "output_text"}}})},
                  {"id", "msg_1"},
                  {"role", "assistant"},
                  {"status", "completed"},
                  {"type", "message"}};
  event("response.output_item.done", {{"item", message}, {"output_index", 0}});
  // Starting from the opening object keeps the id and model the same in the first and last events.
  json done = opening;
  done["status"] = "completed";
  done["output"] = json::array({message});
  done["usage"] = {{"input_tokens", 900}, {"output_tokens", 5000}, {"total_tokens", 5900}};
  event("response.completed", {{"response", std::move(done)}});
  return pieces;
}

// Called anew for each relay, because the returned capture is moved into the upstream it belongs
// to. The caller supplies the response capture it is tied to.
std::unique_ptr<trace::TraceCapture> bench_capture(const std::shared_ptr<trace::ResponseCapture> &response) {
  json record = {{"id", "trace-1-1"},
                 {"request", {{"model", "gpt-test"}}},
                 {"startedAtMs", static_cast<std::int64_t>(base::now_unix_ms())},
                 {"upstream", {{"statusCode", 200}}}};
  return std::make_unique<trace::TraceCapture>("chat-completions", "bench", std::move(record), nullptr, std::nullopt,
                                               response);
}

// The adapter names the dialect that chat_upstream writes.
dialects::ContinuationConnection bench_connection() {
  dialects::ContinuationConnection connection;
  connection.id = "conn-1";
  connection.base_url = "https://models.example.test/v1";
  connection.adapter = "chat-completions";
  connection.bearer_token = "token";
  return connection;
}

// The key has to match the function name in chat_upstream's tool call.
dialects::ToolMap bench_tools() {
  dialects::ToolMap tools;
  tools["read_file"] = {"read_file", "", "function"};
  return tools;
}

// Reads the relay to its end; answers the bytes the client got.
std::size_t read_all(net::BodyStream &stream) {
  std::size_t bytes = 0;
  asio::io_context io;
  // The coroutine borrows the stream and the counter by reference, which holds because io.run()
  // returns only after it has finished. An empty optional ends the loop; a piece holding an error
  // adds 0 bytes and reading goes on.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto piece = co_await stream.next()) bytes += piece->ok() ? piece->value().size() : 0;
      },
      asio::detached);
  io.run();
  return bytes;
}

// kIsRate divides the total by the measured time: 10 iterations over 2 seconds give 10 * 5000 / 2
// = 25,000 events per second.
void report(benchmark::State &state) {
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kEvents, benchmark::Counter::kIsRate);
}

void BM_RelayToResponsesClient(benchmark::State &state) {
  const auto upstream = chat_upstream();
  // The process id keeps runs going on at the same time out of each other's directory.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("tessary-relay-bench-" + std::to_string(::getpid()));
  // Declared outside the loop so it outlives each relay subscribed to it. The value stays false,
  // so no relay is told to stop early.
  net::WatchSender<bool> stop(false);
  for (auto _ : state) {
    // A new capture per iteration keeps one stream's recorded response out of the next.
    auto response = std::make_shared<trace::ResponseCapture>();
    dialects::ResponsesRelayInputs inputs{
        dialects::LiveUpstream{std::make_unique<net::MemoryBody>(upstream), true,
                               std::string(dialects::kChatCompletionsProtocol), bench_tools(), bench_capture(response),
                               stop.subscribe()},
        {{"model", "gpt-test"}},
        root,
        bench_connection(),
        "bench-session"};
    auto relay = dialects::relay_responses_stream(std::move(inputs));
    benchmark::DoNotOptimize(read_all(*relay));
  }
  // Runs after the loop, so removing the files isn't part of the timing.
  std::filesystem::remove_all(root);
  report(state);
}
BENCHMARK(BM_RelayToResponsesClient)->Unit(benchmark::kMillisecond);

// Uses the same upstream, tools and capture as the Responses case, but passes no directory,
// connection or session.
void BM_RelayToMessagesClient(benchmark::State &state) {
  const auto upstream = chat_upstream();
  net::WatchSender<bool> stop(false);
  for (auto _ : state) {
    auto response = std::make_shared<trace::ResponseCapture>();
    auto relay = dialects::relay_converted_stream(
        {dialects::LiveUpstream{std::make_unique<net::MemoryBody>(upstream), true,
                                std::string(dialects::kChatCompletionsProtocol), bench_tools(), bench_capture(response),
                                stop.subscribe()},
         "claude-test"});
    benchmark::DoNotOptimize(read_all(*relay));
  }
  report(state);
}
BENCHMARK(BM_RelayToMessagesClient)->Unit(benchmark::kMillisecond);

// The label selects the client dialect. This path takes just the body, with no tool map, trace
// capture or stop signal.
void relay_to_client(benchmark::State &state, const char *label) {
  const auto upstream = responses_stream();
  for (auto _ : state) {
    auto relay = dialects::relay_client_stream(label, std::make_unique<net::MemoryBody>(upstream));
    benchmark::DoNotOptimize(read_all(*relay));
  }
  report(state);
}

void BM_RelayToChatClient(benchmark::State &state) { relay_to_client(state, "chat-completions"); }
BENCHMARK(BM_RelayToChatClient)->Unit(benchmark::kMillisecond);

// Reads the same Responses events as the Chat Completions case, so the two rates differ by client
// dialect alone.
void BM_RelayToGeminiClient(benchmark::State &state) { relay_to_client(state, "gemini"); }
BENCHMARK(BM_RelayToGeminiClient)->Unit(benchmark::kMillisecond);

}  // namespace
