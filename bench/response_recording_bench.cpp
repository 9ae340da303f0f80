// Records a streamed Responses answer whose text keeps naming "response.completed"
// (so the terminal-event scan fires on every frame) through the trace-recording body
// wrapper, one event per frame, with a tool-wait tracker that never settles. Compares
// it with parsing the whole body again on every frame. Reports frames per second.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "dialects/stream_parser.hpp"
#include "trace/writer/response_recording.hpp"
#include "trace/writer/tool_wait.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tessary::net::BodyChunk;

class CountingTracker final : public tessary::trace::ToolWaitTracker {
 public:
  void observe_stream_event(const json &, std::string_view) override { ++events; }
  void observe_response_body(std::string_view, const json *, bool) override {}
  void register_tool_wait() override {}
  std::size_t events = 0;
};

std::vector<std::string> answer_frames(std::int64_t count) {
  std::vector<std::string> frames;
  for (std::int64_t i = 0; i + 1 < count; ++i) {
    json event = {{"type", "response.output_text.delta"},
                  {"sequence_number", i},
                  {"delta", "the stream ends with response.completed, step " + std::to_string(i) + ". "}};
    frames.push_back("event: response.output_text.delta\ndata: " + event.dump() + "\n\n");
  }
  json done = {{"type", "response.completed"},
               {"response", {{"id", "resp_1"}, {"status", "completed"}, {"output", json::array()}}}};
  frames.push_back("event: response.completed\ndata: " + done.dump() + "\n\n");
  return frames;
}

void BM_RecordAnswerNamingTheTerminalEvent(benchmark::State &state) {
  auto frames = answer_frames(state.range(0));
  for (auto _ : state) {
    std::vector<BodyChunk> pieces(frames.begin(), frames.end());
    auto capture = std::make_shared<tessary::trace::ResponseCapture>();
    capture->status = 200;
    capture->tool_wait = std::make_unique<CountingTracker>();
    auto body = tessary::trace::record_response_stream(std::make_unique<tessary::net::MemoryBody>(std::move(pieces)),
                                                       std::nullopt, capture);
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (auto piece = co_await body->next()) benchmark::DoNotOptimize(piece);
        },
        asio::detached);
    io.run();
    if (!capture->protocol_ended) state.SkipWithError("answer not marked ended");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecordAnswerNamingTheTerminalEvent)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The cost the wrapper avoids: the whole body parsed again after every frame.
void BM_ReparseWholeBodyEveryFrame(benchmark::State &state) {
  auto frames = answer_frames(state.range(0));
  for (auto _ : state) {
    std::string body;
    for (const auto &frame : frames) {
      body += frame;
      benchmark::DoNotOptimize(tessary::dialects::parse_upstream_stream(body, "responses", "").ok());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReparseWholeBodyEveryFrame)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
