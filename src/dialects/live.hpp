#pragma once
// Pieces shared by the live answer relays: cutting an event stream into blocks as it
// arrives, waiting for the next upstream piece or the gateway's stop signal, and
// writing named event frames that are also kept as the client's text.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "dialects/tool_catalogue.hpp"
#include "dialects/upstream_recorder.hpp"
#include "net/async_streams.hpp"

namespace tessary::dialects {

// Upstream bytes a relay keeps, and bytes waiting in a block buffer, at most.
inline constexpr std::size_t kRelayBodyLimit = 33554432;

// The running gateway's stop signal: any change, or the gateway dropping its sender,
// means the gateway is stopping.
using GatewayStopWatch = net::WatchReceiver<bool>;

// What the gateway hands to a relay of an upstream answer; owned by the relay.
struct LiveUpstream {
  net::BodyStreamPtr body;
  // The upstream answer's content type contains "text/event-stream".
  bool streaming = true;
  // The upstream dialect label.
  std::string protocol;
  // The request's tool catalogue map: upstream tool name -> the client's tool.
  ToolMap tools;
  // The exchange's recorder; dropping the relay ends it as interrupted.
  std::unique_ptr<UpstreamRecorder> capture;
  GatewayStopWatch stop_watch;
};

// Cuts event blocks from a byte stream: a block ends at the first "\n\n" anywhere in
// the buffer, or, only when there is none, at the first "\r\n\r\n".
class SseBlockCutter {
 public:
  // With `keep_all` the cut blocks stay in the buffer, which then holds every byte
  // received (`received`); otherwise cut blocks are released.
  explicit SseBlockCutter(bool keep_all = false) : keep_all_(keep_all) {}
  void append(std::string_view bytes);
  // The next complete block without its separator (valid until the next append);
  // nothing until more data arrives.
  std::optional<std::string_view> next_block();
  // Bytes received and not yet cut.
  std::size_t buffered() const { return buffer_.size() - start_; }
  // Every byte received when `keep_all` was set.
  const std::string &received() const { return buffer_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  // Where the searches for each separator go on: none starts before these marks.
  std::size_t lf_scan_ = 0;
  std::size_t crlf_scan_ = 0;
  bool keep_all_;
};

// A data piece of the upstream body: false when it would take the kept body past
// kRelayBodyLimit (nothing is kept then); otherwise it goes to the capture and the body.
bool keep_upstream_piece(LiveUpstream &upstream, SseBlockCutter &body, std::string_view piece);
// Drops the capture unfinished, which finalises its record without an answer.
void drop_unfinished_capture(LiveUpstream &upstream);

// What a relay waited for.
struct UpstreamStep {
  enum class Kind { data, end, transport_error, stopped } kind = Kind::end;
  std::string bytes;  // data; the error text for transport_error
};

// Waits for the next upstream piece or a change (or closing) of the stop watch,
// whichever comes first; when both are ready, the one tried first is chosen at random.
boost::asio::awaitable<UpstreamStep> next_upstream_step(net::BodyStream &body, GatewayStopWatch &stop);

// "event: {name}\ndata: {compact JSON}\n\n"; the frame is also appended to
// `client_text`.
std::string live_sse_frame(std::string_view event_name, nlohmann::json &&object, std::string &client_text);

// The body of a relay: frames are produced by `advance` only when the reader asks for
// the next one, and handed out one per read.
class RelayStream : public net::BodyStream {
 public:
  boost::asio::awaitable<std::optional<net::BodyChunk>> next() final;

 protected:
  // Does the next step of the relay; queues zero or more frames, or ends the stream.
  virtual boost::asio::awaitable<void> advance() = 0;
  void push_frame(std::string frame) { frames_.push_back(std::move(frame)); }
  // The stream ends once the queued frames are read.
  void end_stream() { ended_ = true; }
  // The queued frames, then an error piece that cuts the client's response.
  void end_with_error(std::string message);
  bool ended() const { return ended_; }

 private:
  std::deque<std::string> frames_;
  std::optional<std::string> error_;
  bool ended_ = false;
};

// The request's "model" when it is a string, else "".
std::string request_model(const nlohmann::json &request);

}  // namespace tessary::dialects
