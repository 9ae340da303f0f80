#pragma once
// Running relays in tests: upstream bodies cut into pieces, reading a relay's stream to
// its end on a private io_context, comparing frames with hand-written expectations in
// which the string "<any>" matches any value, and a recorder that shows what the relay
// reported about the exchange.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "dialects/upstream_recorder.hpp"
#include "net/async_streams.hpp"
#include "support/sse_frames.hpp"
#include "support/test_home.hpp"

namespace tessary::relay_testing {

using nlohmann::json;
using testing::Frame;
using testing::parse_frames;

inline std::string fixture(const std::string &name) { return testing::read_file(testing::test_data("relays/" + name)); }

// The body cut into pieces of `piece` bytes (0: one piece per event block).
inline std::vector<net::BodyChunk> pieces(const std::string &body, std::size_t piece = 0) {
  std::vector<net::BodyChunk> out;
  if (piece == 0) {
    std::size_t start = 0;
    while (start < body.size()) {
      std::size_t end = body.find("\n\n", start);
      end = end == std::string::npos ? body.size() : end + 2;
      out.emplace_back(body.substr(start, end - start));
      start = end;
    }
    return out;
  }
  for (std::size_t at = 0; at < body.size(); at += piece) out.emplace_back(body.substr(at, piece));
  return out;
}

inline net::BodyStreamPtr memory_body(std::vector<net::BodyChunk> chunks) {
  return std::make_unique<net::MemoryBody>(std::move(chunks));
}

struct Drained {
  std::vector<std::string> frames;
  std::optional<std::string> error;  // the error piece that ended the stream
  std::string text() const {
    std::string all;
    for (const auto &frame : frames) all += frame;
    return all;
  }
};

// Completion of a spawned coroutine in tests: an exception it threw leaves io.run()
// and fails the test, where a detached coroutine would have dropped it silently.
inline void rethrow(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

// Reads at most `limit` pieces (all when 0) of the stream.
inline Drained drain(net::BodyStream &stream, std::size_t limit = 0) {
  Drained out;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (limit == 0 || out.frames.size() < limit) {
          auto piece = co_await stream.next();
          if (!piece) break;
          if (!piece->ok()) {
            out.error = piece->error();
            break;
          }
          out.frames.push_back(piece->value());
        }
      },
      rethrow);
  io.run();
  return out;
}

// `expected` with "<any>" wildcards.
inline bool matches(const json &expected, const json &actual) {
  if (expected.is_string() && expected.get<std::string>() == "<any>") return true;
  if (expected.is_object()) {
    if (!actual.is_object() || actual.size() != expected.size()) return false;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      auto found = actual.find(it.key());
      if (found == actual.end() || !matches(it.value(), *found)) return false;
    }
    return true;
  }
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (!matches(expected[i], actual[i])) return false;
    }
    return true;
  }
  return expected == actual;
}

inline void expect_frames(const std::string &expected_text, const std::string &actual_text) {
  auto expected = parse_frames(expected_text);
  auto actual = parse_frames(actual_text);
  EXPECT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < std::min(expected.size(), actual.size()); ++i) {
    EXPECT_EQ(expected[i].event, actual[i].event) << "frame " << i;
    EXPECT_TRUE(matches(expected[i].data, actual[i].data))
        << "frame " << i << "\nexpected: " << expected[i].data.dump() << "\nactual:   " << actual[i].data.dump();
  }
}

// A recorder standing in for the trace layer's capture: it keeps what the relay
// reported, so a test sees the record the relay annotated and how the exchange ended.
struct CaptureProbe {
  struct Seen {
    json record;
    std::string appended;
    std::optional<json> answer;
    bool finished = false;
    bool dropped = false;  // dropped, or destroyed unfinished
  };

  class Recorder final : public dialects::UpstreamRecorder {
   public:
    explicit Recorder(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    ~Recorder() override {
      if (!seen_->finished) seen_->dropped = true;
    }
    json &record() override { return seen_->record; }
    void append(std::string_view piece) override { seen_->appended += piece; }
    void finish(std::optional<json> answer) override {
      seen_->answer = std::move(answer);
      seen_->finished = true;
    }
    void drop() override { seen_->dropped = true; }

   private:
    std::shared_ptr<Seen> seen_;
  };

  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::unique_ptr<dialects::UpstreamRecorder> capture;

  explicit CaptureProbe(const std::string &model) {
    seen->record = {{"id", "trace-1-1"},
                    {"request", {{"clientModel", model}, {"model", model}}},
                    {"startedAtMs", static_cast<std::int64_t>(base::now_unix_ms())},
                    {"upstream", {{"statusCode", 200}}}};
    capture = std::make_unique<Recorder>(seen);
  }
  // The relay ended the exchange, one way or the other.
  bool ended() const { return seen->finished || seen->dropped; }
  bool finished() const { return seen->finished && !seen->dropped; }
  bool dropped() const { return seen->dropped && !seen->finished; }
  const json &record() const { return seen->record; }
};

}  // namespace tessary::relay_testing
