/*
 * Feeds prepared response bodies, cut into pieces of chosen sizes, through the recording stream
 * and checks that the client gets them unchanged while a capture keeps a copy. `drain` plays the
 * client: it reads piece by piece and notes after each one whether the capture regards the
 * protocol as ended. A tracker that only logs its calls shows which events and bodies the
 * recording stream passes on. The cuttings matter because event names, line ends and characters
 * may be split between two pieces, and the outcome must not depend on where.
 */
#include "trace/writer/response_recording.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/utf8_text.hpp"
#include "dialects/sse.hpp"
#include "dialects/stream_parser.hpp"
#include "support/sse_frames.hpp"
#include "trace/writer/tool_wait.hpp"

namespace tessary::trace {
namespace {

namespace asio = boost::asio;
using net::BodyChunk;
using nlohmann::json;

// Remembers everything the recording stream tells it; settles at the event type given.
class RecordingTracker final : public trace::ToolWaitTracker {
 public:
  // Held through a shared pointer because the capture owns the tracker, while the test has to read
  // the log independently of it.
  struct Log {
    std::vector<json> events;
    std::vector<std::pair<std::string, bool>> bodies;
    // The parsed answer shown with each body, if any.
    std::vector<std::optional<json>> answers;
    int registrations = 0;
  };
  RecordingTracker(std::shared_ptr<Log> log, std::string settle_on)
      : log_(std::move(log)), settle_on_(std::move(settle_on)) {}
  // An empty `settle_on_` never settles the tracker. Otherwise the matching event is itself still
  // logged before `settled` is set.
  void observe_stream_event(const json &event, std::string_view) override {
    log_->events.push_back(event);
    if (!settle_on_.empty() && event.value("type", "") == settle_on_) settled = true;
  }
  // Body and answer are copied, since the view and the pointer are only borrowed for the call. A
  // null answer is logged as an empty optional, which keeps `answers` in step with `bodies`.
  void observe_response_body(std::string_view body, const json *answer, bool truncated) override {
    log_->bodies.emplace_back(std::string(body), truncated);
    log_->answers.push_back(answer != nullptr ? std::optional<json>(*answer) : std::nullopt);
  }
  void register_tool_wait() override { ++log_->registrations; }

 private:
  std::shared_ptr<Log> log_;
  std::string settle_on_;
};

using tessary::testing::data_block;

std::string delta(const std::string &text) {
  return data_block({{"type", "response.output_text.delta"}, {"delta", text}});
}

// Only the event type varies; the response inside says "completed" in every case. A failed ending
// can thus be told apart by its type alone.
std::string completion(const std::string &type = "response.completed") {
  return data_block(
      {{"type", type}, {"response", {{"id", "resp_1"}, {"status", "completed"}, {"output", json::array()}}}});
}

// The last piece may be shorter: 10 bytes in pieces of 4 give 4, 4 and 2. An empty body gives no
// pieces, and `size` must not be 0 or the loop would not advance.
std::vector<BodyChunk> pieces_of(const std::string &body, std::size_t size) {
  std::vector<BodyChunk> out;
  for (std::size_t at = 0; at < body.size(); at += size) out.emplace_back(body.substr(at, size));
  return out;
}

// Both vectors grow together, so `ended_after[i]` is the state right after `received[i]` was
// handed over.
struct Drained {
  std::vector<BodyChunk> received;
  // protocol_ended after each piece.
  std::vector<bool> ended_after;
};

// Reads the wrapped body to its end, one piece at a time.
Drained drain(std::vector<BodyChunk> pieces, const std::shared_ptr<ResponseCapture> &capture,
              std::optional<std::uint64_t> length = std::nullopt, std::size_t stop_after = SIZE_MAX) {
  Drained run;
  asio::io_context io;
  auto body = record_response_stream(std::make_unique<net::MemoryBody>(std::move(pieces)), length, capture);
  // The coroutine uses the locals of this function by reference. That holds because `io.run()`
  // below returns only when the coroutine has finished.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // With the default `stop_after` the body is read to its end; a small value stands for a
        // client that leaves early.
        while (run.received.size() < stop_after) {
          auto piece = co_await body->next();
          if (!piece) break;
          // Noted before the piece is moved away. An error piece is still recorded as received,
          // then ends the reading.
          bool error = !piece->ok();
          run.received.push_back(std::move(*piece));
          {
            std::lock_guard lock(capture->mutex);
            run.ended_after.push_back(capture->protocol_ended);
          }
          if (error) break;
        }
      },
      asio::detached);
  io.run();
  // Destroying the body here, before returning, lets the callers check what the capture looks like
  // once the stream is gone, also when it was not read to its end.
  body.reset();
  return run;
}

// Without a log the capture gets no tracker at all, which is how the tests that look only at the
// recorded body use it.
std::shared_ptr<ResponseCapture> capture_with(std::uint16_t status,
                                              std::shared_ptr<RecordingTracker::Log> log = nullptr,
                                              std::string settle_on = "") {
  auto capture = std::make_shared<ResponseCapture>();
  capture->status = status;
  if (log) capture->tool_wait = std::make_unique<RecordingTracker>(std::move(log), std::move(settle_on));
  return capture;
}

// What the protocol-end rule gives when the whole body is parsed again on every piece.
std::vector<bool> reference_ends(const std::string &body, std::size_t size) {
  // Both flags only go from false to true: once a terminal name was seen, every further piece
  // triggers a full parse, and once a parse succeeds the answer stays ended whatever follows.
  std::vector<bool> out;
  bool seen = false;
  bool ended = false;
  for (std::size_t at = 0; at < body.size(); at += size) {
    std::size_t end = std::min(body.size(), at + size);
    std::string_view kept(body.data(), end);
    if (!ended && dialects::looks_like_sse(kept)) {
      // Looks at the new bytes plus the 64 before them, so that a name cut between two pieces is
      // still found. With pieces of 5 bytes and 105 bytes read, the tail is the last 69 bytes.
      std::string_view tail = kept.substr(kept.size() - std::min(kept.size(), end - at + 64));
      if (tail.find("response.completed") != std::string_view::npos ||
          tail.find("response.incomplete") != std::string_view::npos) {
        seen = true;
      }
      // Parsing everything again each time is slow but simple, which makes it a fit yardstick for
      // the stream's own rule. The lossy conversion is needed because the bytes kept so far may
      // stop inside a character.
      if (seen) ended = dialects::parse_upstream_stream(base::utf8_lossy(kept), "responses", "").ok();
    }
    out.push_back(ended);
  }
  return out;
}

TEST(RecordResponseStream, StreamIsEndedExactlyWhenTheWholeBodyParsesForEveryCutting) {
  // The terminal name inside ordinary text starts the parsing early, yet must not end the stream
  // by itself.
  std::string mentions = delta("say response.completed twice: response.completed");
  std::string crlf = delta("a") + completion();
  // Inserting the carriage return moves the line feed to `at + 1`, so the search resumes at `at +
  // 2`; from `at` it would find the same line feed again and never finish.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
    crlf.insert(at, "\r");
  }
  struct Case {
    const char *name;
    std::string body;
    bool ends;
  } cases[] = {
      {"plain completion", delta("hi") + completion(), true},
      {"text naming the terminal event", mentions + mentions + delta("x") + completion(), true},
      {"incomplete answer", delta("hi") + completion("response.incomplete"), true},
      {"failed ending", mentions + completion("response.failed"), false},
      {"failure before completion", mentions + data_block({{"type", "error"}}) + completion(), false},
      {"broken JSON block before completion", mentions + "data: {oops\n\n" + completion(), false},
      {"completion without closing blank line", mentions + completion().substr(0, completion().size() - 2), true},
      {"carriage-return line ends", crlf, true},
      {"invalid UTF-8 in a delta", delta("caf") + "data: {\"type\":\"x\",\"t\":\"\xff\"}\n\n" + completion(), true},
      {"unfinished announced item",
       data_block({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", json::object()}}) + mentions +
           completion(),
       false},
      {"garbage after completion", delta("a") + completion() + "data: {oops\n\n", true},
  };
  for (const auto &c : cases) {
    // From a cut at every byte up to a size that holds each of these bodies in one piece.
    for (std::size_t size : {1, 5, 17, 64, 4096}) {
      auto capture = capture_with(200);
      Drained run = drain(pieces_of(c.body, size), capture);
      // Compares the state after every single piece, not just the final one. The expected result
      // written in the table is checked separately, so an error shared by both rules would still
      // show.
      EXPECT_EQ(run.ended_after, reference_ends(c.body, size)) << c.name << " in pieces of " << size;
      EXPECT_EQ(capture->protocol_ended, c.ends) << c.name << " in pieces of " << size;
      EXPECT_EQ(capture->body, c.body) << c.name;
      EXPECT_TRUE(capture->body_ended && capture->closed) << c.name;
    }
  }
}

TEST(RecordResponseStream, JsonAnswerCompletenessRules) {
  // The answer calls itself completed, but the arguments of its call stop in the middle of a JSON
  // object.
  json unfinished_call = {{"status", "completed"},
                          {"output", json::array({{{"type", "function_call"}, {"arguments", "{\"a\":"}}})}};
  struct Case {
    const char *name;
    std::string body;
    bool ends;
  } cases[] = {
      {"completed", json({{"status", "completed"}, {"output", json::array()}}).dump(), true},
      {"completed with trailing white space", json({{"status", "completed"}}).dump() + " \r\n\t\n", true},
      {"completed with an unfinished tool call", unfinished_call.dump(), false},
      {"compaction whatever its status", json({{"object", "response.compaction"}, {"status", "in_progress"}}).dump(),
       true},
      {"still running", json({{"status", "in_progress"}}).dump(), false},
      {"not JSON", "{not json}", false},
  };
  for (const auto &c : cases) {
    auto capture = capture_with(200);
    drain(pieces_of(c.body, 7), capture);
    EXPECT_EQ(capture->protocol_ended, c.ends) << c.name;
    EXPECT_FALSE(capture->event_stream) << c.name;
  }
}

TEST(RecordResponseStream, FortyMebibytesReachTheClientWhileThirtyTwoAreKept) {
  const std::size_t total = 40u << 20;
  std::string body = delta(std::string(1000, 'x'));
  while (body.size() < total) body += delta(std::string(1000, 'x'));
  // This terminal event lies beyond the kept part, so it reaches the client but not the capture.
  body += completion();
  auto log = std::make_shared<RecordingTracker::Log>();
  auto capture = capture_with(200, log);
  Drained run = drain(pieces_of(body, 1 << 16), capture);

  std::string received;
  for (const auto &piece : run.received) received += *piece;
  EXPECT_EQ(received, body);
  EXPECT_EQ(capture->body.size(), kCaptureLimit);
  EXPECT_EQ(capture->body, body.substr(0, kCaptureLimit));
  EXPECT_TRUE(capture->truncated);
  EXPECT_FALSE(capture->protocol_ended) << "no protocol-end test once bytes were dropped";
  EXPECT_GT(log->registrations, 0);
  // The division rounds down to the number of whole blocks that fit into the kept part; the block
  // cut by the limit is not counted.
  std::size_t events_before_cut = kCaptureLimit / delta(std::string(1000, 'x')).size();
  EXPECT_LE(log->events.size(), events_before_cut) << "no event shown after the cut";
  ASSERT_FALSE(log->bodies.empty());
  EXPECT_TRUE(log->bodies.back().second);
}

TEST(RecordResponseStream, NonSuccessAnswerIsRecordedButNeverShownToTheTracker) {
  std::string body =
      data_block({{"type", "response.output_item.added"}, {"item", {{"type", "function_call"}}}}) + completion();
  // 199 and 300 are the direct neighbours of the success range, so a limit that is off by one
  // would be noticed.
  for (std::uint16_t status : {199, 300, 400, 500}) {
    auto log = std::make_shared<RecordingTracker::Log>();
    auto capture = capture_with(status, log);
    drain(pieces_of(body, 10), capture, body.size());
    EXPECT_EQ(capture->body, body);
    EXPECT_TRUE(log->events.empty() && log->bodies.empty() && log->registrations == 0) << status;
    EXPECT_NE(capture->tool_wait, nullptr) << "the tracker is put back";
  }
}

TEST(RecordResponseStream, TrackerSeesEveryEventInOrderUntilItSettles) {
  // The second block spreads one object over two data lines with carriage returns, the third has
  // no data and gives no event, and the last comes after the tracker has settled. Three events
  // remain.
  std::string body = delta("a") + "data: {\"type\":\"r\",\r\ndata: \"n\":1}\r\n\r\n" + "event: ping\n\n" +
                     completion() + delta("after");
  auto log = std::make_shared<RecordingTracker::Log>();
  auto capture = capture_with(200, log, "response.completed");
  drain(pieces_of(body, 3), capture);
  ASSERT_EQ(log->events.size(), 3u);
  EXPECT_EQ(log->events[0]["delta"], "a");
  EXPECT_EQ(log->events[1], json({{"type", "r"}, {"n", 1}})) << "data lines of one block are joined";
  EXPECT_EQ(log->events[2]["type"], "response.completed");
  EXPECT_TRUE(capture->tool_wait->settled);
  EXPECT_TRUE(capture->tool_wait->event_buffer.empty());
  ASSERT_FALSE(log->bodies.empty()) << "a protocol-ended answer is shown whole";
  EXPECT_EQ(log->bodies.back(), std::make_pair(body, false));
}

TEST(RecordResponseStream, DeclaredLengthShowsTheWholeJsonBody) {
  std::string body = json({{"status", "in_progress"}}).dump();
  auto log = std::make_shared<RecordingTracker::Log>();
  auto capture = capture_with(200, log);
  // The body is 24 bytes long, so the sixth piece of 4 bytes reaches the declared length. Its
  // status is still in progress, so the protocol end cannot be what causes it to be shown.
  drain(pieces_of(body, 4), capture, body.size());
  // Once when the declared length is reached, once at the end of the body.
  ASSERT_EQ(log->bodies.size(), 2u);
  EXPECT_EQ(log->bodies[0], std::make_pair(body, false));
  EXPECT_TRUE(log->events.empty());
}

TEST(RecordResponseStream, ErrorPassesThroughAndLeavesTheBodyUnended) {
  auto capture = capture_with(200);
  std::vector<BodyChunk> pieces;
  pieces.emplace_back(std::string("data: {}\n\n"));
  pieces.emplace_back(fail("connection reset"));
  Drained run = drain(std::move(pieces), capture);
  // The error counts as a piece, so the client sees two: the data and then the failure with its
  // text unchanged.
  ASSERT_EQ(run.received.size(), 2u);
  EXPECT_EQ(*run.received[0], "data: {}\n\n");
  ASSERT_FALSE(run.received[1].ok());
  EXPECT_EQ(run.received[1].error(), "connection reset");
  EXPECT_TRUE(capture->closed);
  EXPECT_FALSE(capture->body_ended);
}

TEST(RecordResponseStream, ClientLeavingEarlyReleasesTheCaptureUnended) {
  auto capture = capture_with(200);
  // The client takes one piece of 5 bytes and leaves. The capture must hold just those bytes,
  // closed but not marked as ended.
  drain(pieces_of(delta("a") + delta("b"), 5), capture, std::nullopt, 1);
  EXPECT_TRUE(capture->closed);
  EXPECT_FALSE(capture->body_ended);
  EXPECT_EQ(capture->body, delta("a").substr(0, 5));
}

}  // namespace
}  // namespace tessary::trace
