#pragma once
// Running relays in tests: upstream bodies cut into pieces, reading a relay's stream to
// its end on a private io_context, comparing frames with hand-written expectations in
// which the string "<any>" matches any value, and captures whose finished record can
// be inspected.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/async_streams.hpp"
#include "store/json_text.hpp"
#include "store/time_text.hpp"
#include "store/trace_record_capture.hpp"
#include "support/test_home.hpp"

namespace tessary::relay_testing {

using nlohmann::json;

inline std::string fixture(const std::string &name) {
  return testing::read_file(testing::test_data("relays/" + name));
}

// The body cut into pieces of `piece` bytes (0: one piece per event block).
inline std::vector<gateway::BodyChunk> pieces(const std::string &body, std::size_t piece = 0) {
  std::vector<gateway::BodyChunk> out;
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

inline gateway::BodyStreamPtr memory_body(std::vector<gateway::BodyChunk> chunks) {
  return std::make_unique<gateway::MemoryBody>(std::move(chunks));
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

// Reads at most `limit` pieces (all when 0) of the stream.
inline Drained drain(gateway::BodyStream &stream, std::size_t limit = 0) {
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
      boost::asio::detached);
  io.run();
  return out;
}

// One parsed frame: the "event:" name ("" for none) and the data (JSON, or the raw
// text when it is not JSON, as for "[DONE]").
struct Frame {
  std::string event;
  json data;
};

inline std::vector<Frame> parse_frames(const std::string &text) {
  std::vector<Frame> frames;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    std::string block = text.substr(start, end - start);
    start = end + 2;
    Frame frame;
    std::size_t line_start = 0;
    while (line_start <= block.size()) {
      std::size_t line_end = block.find('\n', line_start);
      if (line_end == std::string::npos) line_end = block.size();
      std::string line = block.substr(line_start, line_end - line_start);
      if (line.rfind("event: ", 0) == 0) frame.event = line.substr(7);
      if (line.rfind("data: ", 0) == 0) {
        auto parsed = try_parse_json(line.substr(6));
        frame.data = parsed ? *parsed : json(line.substr(6));
      }
      line_start = line_end + 1;
    }
    frames.push_back(std::move(frame));
  }
  return frames;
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

// A capture whose finalised record waits in its response capture (no store is written).
struct CaptureProbe {
  std::shared_ptr<store::ResponseCapture> response = std::make_shared<store::ResponseCapture>();
  std::unique_ptr<store::TraceCapture> capture;

  CaptureProbe(const std::string &dialect, const std::string &model) {
    json record = {{"id", "trace-1-1"},
                   {"request", {{"clientModel", model}, {"model", model}}},
                   {"startedAtMs", static_cast<std::int64_t>(now_unix_ms())},
                   {"upstream", {{"statusCode", 200}}}};
    capture = std::make_unique<store::TraceCapture>(dialect, "session-key", std::move(record), nullptr,
                                                    std::nullopt, response);
  }
  // The finalised record, when there is one.
  std::optional<json> record() const {
    std::lock_guard lock(response->mutex);
    if (response->queue.empty()) return std::nullopt;
    return response->queue.back().record;
  }
};

}  // namespace tessary::relay_testing
