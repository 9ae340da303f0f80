#include "trace/writer/response_recording.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/utf8_text.hpp"
#include "dialects/messages_answers.hpp"
#include "dialects/protocol.hpp"
#include "dialects/protocol_json.hpp"
#include "dialects/sse.hpp"
#include "dialects/stream_parser.hpp"
#include "net/sse_data.hpp"
#include "trace/writer/shared_trace_store.hpp"

namespace tessary::trace {
namespace {

using net::BodyChunk;
using nlohmann::json;

// The terminal-event scan looks this far before the newest frame, so that a name split
// across two frames is still found.
constexpr std::size_t kTerminalScanOverlap = 64;

bool is_body_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The last byte that is not white space, or 0 when there is none.
char last_visible_byte(std::string_view body) {
  while (!body.empty() && is_body_white_space(body.back())) body.remove_suffix(1);
  return body.empty() ? '\0' : body.back();
}

bool is_terminal_type(std::string_view type) {
  return dialects::is_response_completed_event(type) || type == "response.incomplete";
}

bool parses_as_finished_responses_stream(std::string_view body) {
  return dialects::parse_upstream_stream(base::utf8_lossy(body), dialects::kResponsesProtocol, "").ok();
}

// The blocks of an event stream as they close, each byte of the body read once. A block
// closes at a line feed that follows a line feed, or a carriage return that follows one.
class ClosedBlocks {
 public:
  // The next block closed in `body` (with its blank line); none until another closes.
  std::optional<std::string_view> next(std::string_view body) {
    for (std::size_t at = std::max(scan_, start_); at < body.size(); ++at) {
      if (body[at] != '\n') continue;
      const bool closes = (at >= start_ + 1 && body[at - 1] == '\n') ||
                          (at >= start_ + 2 && body[at - 1] == '\r' && body[at - 2] == '\n');
      if (!closes) continue;
      const std::string_view block = body.substr(start_, at + 1 - start_);
      start_ = scan_ = at + 1;
      return block;
    }
    scan_ = body.size();
    return std::nullopt;
  }
  // Where the block not yet closed begins.
  std::size_t end() const { return start_; }

 private:
  std::size_t start_ = 0;
  std::size_t scan_ = 0;
};

// Whether the event stream kept so far parses as a finished Responses answer, decided
// without reading a byte twice. The stream parser stops at the first completion event
// and fails at a failure event or a block that is not JSON, and each block it reads
// gives the same events whatever follows it. So the blocks are read once, as they
// close; the whole body is parsed only when a completion event has closed (the answer
// is then fixed) or when the unfinished last block could itself hold one.
class ProtocolEndWatch {
 public:
  bool ended(std::string_view body) {
    if (decided_) return result_;
    while (std::optional<std::string_view> block = blocks_.next(body)) {
      auto events = dialects::read_sse_events(base::utf8_lossy(*block));
      if (!events.ok()) return decide(false);
      for (const auto &event : *events) {
        std::string_view type = base::json_text_member(event, "type");
        if (is_terminal_type(type)) return decide(parses_as_finished_responses_stream(body));
        if (type == "response.failed" || type == "error") return decide(false);
      }
    }
    // The last block has not closed: its event counts only once its JSON is whole,
    // which it can only be when the body ends with the closing brace.
    if (blocks_.end() == body.size() || last_visible_byte(body) != '}') return false;
    auto last = dialects::read_sse_events(base::utf8_lossy(body.substr(blocks_.end())));
    if (!last.ok() || last->empty() || !is_terminal_type(base::json_text_member(last->front(), "type"))) {
      return false;
    }
    return parses_as_finished_responses_stream(body);
  }

 private:
  bool decide(bool result) {
    decided_ = true;
    result_ = result;
    return result;
  }

  ClosedBlocks blocks_;
  bool decided_ = false;
  bool result_ = false;
};

bool is_success_status(std::uint16_t status) { return status >= 200 && status < 300; }

// A collected JSON answer is complete when it finished with every tool call whole, or
// when it is a compaction answer.
bool json_answer_ended(const json &answer) {
  if (base::json_text_member(answer, "status") == "completed" &&
      dialects::check_tool_calls_complete(answer, dialects::kResponsesProtocol).ok()) {
    return true;
  }
  return base::json_text_member(answer, "object") == "response.compaction";
}

// Whether the JSON body kept so far is a complete answer; `part.parsed_body` becomes the
// body parsed (none when it is not JSON). An answer the gateway handed over stands for
// the body once the body has its text's size; a shorter body is a part of that text,
// which never parses as JSON (the answer is an object, closed only by its last byte).
bool json_body_ended(ResponseCapture &part) {
  if (part.answer_expected) {
    if (part.body.size() < part.parsed_body_size) return false;
    part.answer_expected = false;
    if (part.body.size() == part.parsed_body_size) return part.parsed_body && json_answer_ended(*part.parsed_body);
  }
  part.parsed_body = base::try_parse_json(part.body);
  part.parsed_body_size = part.body.size();
  return part.parsed_body && json_answer_ended(*part.parsed_body);
}

// The body parsed, when the capture holds it for the body as it is now.
const json *parsed_whole_body(const ResponseCapture &part) {
  if (part.answer_expected || !part.parsed_body || part.parsed_body_size != part.body.size()) return nullptr;
  return &*part.parsed_body;
}

// Cuts the tracker's event buffer into blocks and shows each block's JSON event to it,
// until it settles. A block ends at the first "\n\n" or "\r\n\r\n".
void feed_tool_wait_events(trace::ToolWaitTracker &tracker, std::string_view bytes, std::string_view body) {
  std::string &buffer = tracker.event_buffer;
  buffer.append(bytes);
  std::size_t start = 0;  // bytes of the buffer already cut off
  for (std::size_t at = start + tracker.scan_position; at < buffer.size(); ++at) {
    if (buffer[at] != '\n') continue;
    std::string_view upto(buffer.data() + start, at + 1 - start);
    if (!upto.ends_with("\n\n") && !upto.ends_with("\r\n\r\n")) continue;
    std::string block = base::utf8_lossy(upto);
    start = at + 1;
    tracker.scan_position = 0;
    if (auto event = base::try_parse_json(net::joined_sse_data_payloads(block))) {
      tracker.observe_stream_event(*event, body);
      if (tracker.settled) {
        buffer.clear();
        tracker.scan_position = 0;
        return;
      }
    }
  }
  tracker.scan_position = buffer.size() - start;
  buffer.erase(0, start);
}

// Wakes a request that waits for room in a trace writer's queue. The writer runs the
// wake on its own thread: it is posted to the request's executor, and only while the
// waiting frame lives (a gateway that stops may end the frame first).
struct RoomWake {
  std::mutex mutex;
  boost::asio::steady_timer *timer = nullptr;
};

// The longest a request's end waits for room: a writer stalled for longer lets the
// queue grow past its bound rather than holding answers for ever.
constexpr auto kRoomWaitLimit = std::chrono::seconds(60);

// Waits, without holding the thread, until `writer`'s queue is within its bound.
boost::asio::awaitable<void> await_record_room(RecordWriter &writer) {
  if (writer.has_room()) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kRoomWaitLimit);
  auto wake = std::make_shared<RoomWake>();
  wake->timer = &timer;
  struct FrameEnds {
    std::shared_ptr<RoomWake> wake;
    ~FrameEnds() {
      std::lock_guard lock(wake->mutex);
      wake->timer = nullptr;
    }
  } frame_ends{wake};
  const bool room = writer.await_room([wake, executor = timer.get_executor()] {
    std::lock_guard lock(wake->mutex);
    if (wake->timer == nullptr) return;
    boost::asio::post(executor, [wake] {
      std::lock_guard lock(wake->mutex);
      if (wake->timer != nullptr) wake->timer->cancel();
    });
  });
  if (room) co_return;
  boost::system::error_code ended;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ended));
}

// Finds the block that ends a Messages or Chat Completions stream as blocks close
// (dialects::is_final_stream_block).
class FinalBlockWatch {
 public:
  bool seen(std::string_view body) {
    while (!seen_) {
      const std::optional<std::string_view> block = blocks_.next(body);
      if (!block) break;
      seen_ = dialects::is_final_stream_block(*block);
    }
    return seen_;
  }

 private:
  ClosedBlocks blocks_;
  bool seen_ = false;
};

class RecordingBody final : public net::BodyStream {
 public:
  RecordingBody(net::BodyStreamPtr inner, std::optional<std::uint64_t> content_length,
                std::shared_ptr<ResponseCapture> capture)
      : inner_(std::move(inner)), content_length_(content_length), capture_(std::move(capture)) {}
  // A client that went away first leaves the body unended.
  ~RecordingBody() override { release(); }

  boost::asio::awaitable<std::optional<BodyChunk>> next() override {
    if (finished_) co_return std::nullopt;
    std::optional<BodyChunk> piece = co_await inner_->next();
    if (!piece) {
      finished_ = true;
      end_of_body();
      release();
      co_await wait_for_room();
      co_return std::nullopt;
    }
    if (!piece->ok()) {
      finished_ = true;
      release();
      co_return std::move(piece);
    }
    // A stream's terminal event (or the last block of a Messages or Chat Completions
    // stream) ends the answer for its client, whatever may follow it: its exchange is
    // journaled before that event goes out.
    if (capture_ && record_frame(**piece)) journal_client_response_early(*capture_);
    delivered_ += (*piece)->size();
    // The wrapper around this body may let it go as soon as the declared length has
    // passed, before the inner body reports its end: the body is whole all the same.
    if (content_length_ && delivered_ == *content_length_) {
      finished_ = true;
      end_of_body();
      release();
      co_await wait_for_room();
    }
    co_return std::move(piece);
  }

 private:
  // Answers whether this frame brought the event stream to its protocol end, or to the
  // last block of a Messages or Chat Completions stream.
  bool record_frame(std::string_view frame) {
    ResponseCapture &part = *capture_;
    std::lock_guard lock(part.mutex);
    const bool ended_before = part.protocol_ended;
    std::size_t room = part.body.size() < kCaptureLimit ? kCaptureLimit - part.body.size() : 0;
    part.body.append(frame.substr(0, room));
    if (frame.size() > room) part.truncated = true;

    bool recognised_now = false;
    if (!part.event_stream && dialects::looks_like_sse(part.body)) {
      part.event_stream = true;
      recognised_now = true;
    }
    if (!part.protocol_ended && !part.truncated) {
      if (part.event_stream)
        check_event_stream_end(part, frame.size());
      else if (last_visible_byte(part.body) == '}')
        part.protocol_ended = json_body_ended(part);
    }
    feed_tool_wait(part, frame, recognised_now);
    if (!part.event_stream) return false;
    if (part.protocol_ended) return !ended_before;
    return !part.truncated && !final_block_seen_ && (final_block_seen_ = final_blocks_.seen(part.body));
  }

  void check_event_stream_end(ResponseCapture &part, std::size_t frame_size) {
    std::string_view body = part.body;
    std::size_t tail = std::min(body.size(), frame_size + kTerminalScanOverlap);
    std::string_view recent = body.substr(body.size() - tail);
    if (recent.find("response.completed") != std::string_view::npos ||
        recent.find("response.incomplete") != std::string_view::npos) {
      part.terminal_event_seen = true;
    }
    if (part.terminal_event_seen && end_watch_.ended(body)) part.protocol_ended = true;
  }

  void feed_tool_wait(ResponseCapture &part, std::string_view frame, bool recognised_now) {
    std::unique_ptr<trace::ToolWaitTracker> tracker = std::move(part.tool_wait);
    if (tracker && is_success_status(part.status)) {
      std::string_view bytes = frame;
      if (recognised_now) {
        tracker->event_stream = true;
        bytes = part.body;
      }
      if (!tracker->settled) {
        if (part.truncated)
          tracker->register_tool_wait();
        else if (tracker->event_stream)
          feed_tool_wait_events(*tracker, bytes, part.body);
      }
      if ((content_length_ && part.body.size() == *content_length_) || part.protocol_ended) {
        tracker->observe_response_body(part.body, parsed_whole_body(part), part.truncated);
      }
    }
    part.tool_wait = std::move(tracker);
  }

  void end_of_body() {
    if (!capture_) return;
    ResponseCapture &part = *capture_;
    std::lock_guard lock(part.mutex);
    std::unique_ptr<trace::ToolWaitTracker> tracker = std::move(part.tool_wait);
    if (tracker && is_success_status(part.status))
      tracker->observe_response_body(part.body, parsed_whole_body(part), part.truncated);
    part.tool_wait = std::move(tracker);
    part.body_ended = true;
  }

  void release() {
    if (!capture_) return;
    std::shared_ptr<ResponseCapture> capture = std::move(capture_);
    queued_to_ = drop_response_capture(*capture);
  }

  // The answer's end (its last byte, or the end of a stream) waits while the writers its
  // records went to hold more than their bound: the request slows with them, by itself.
  // Its exchange is in the journal already.
  boost::asio::awaitable<void> wait_for_room() {
    std::vector<TraceStoreHandle> stores = std::move(queued_to_);
    queued_to_.clear();
    for (const TraceStoreHandle &store : stores) co_await await_record_room(store->record_writer);
  }

  net::BodyStreamPtr inner_;
  std::optional<std::uint64_t> content_length_;
  std::uint64_t delivered_ = 0;
  std::shared_ptr<ResponseCapture> capture_;
  // The stores whose writers got the request's records at its end.
  std::vector<TraceStoreHandle> queued_to_;
  ProtocolEndWatch end_watch_;
  FinalBlockWatch final_blocks_;
  bool final_block_seen_ = false;
  bool finished_ = false;
};

}  // namespace

net::BodyStreamPtr record_response_stream(net::BodyStreamPtr inner, std::optional<std::uint64_t> content_length,
                                          std::shared_ptr<ResponseCapture> capture) {
  return std::make_unique<RecordingBody>(std::move(inner), content_length, std::move(capture));
}

}  // namespace tessary::trace
