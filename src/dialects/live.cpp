/*
 * Moves an upstream answer towards the client one step at a time. The reader drives a relay
 * through RelayStream::next, which runs advance until a frame is queued or the stream has ended.
 * The other functions serve such a step: waiting for upstream bytes, keeping them within the
 * limit, cutting them into blocks and writing frames.
 */
#include "dialects/live.hpp"

#include <algorithm>
#include <random>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dialects/sse.hpp"

namespace tessary::dialects {

namespace asio = boost::asio;
using nlohmann::json;

void SseBlockCutter::append(std::string_view bytes) {
  // Drop the consumed prefix once it is most of the buffer, so cutting stays linear.
  if (!keep_all_ && start_ > 0 && (start_ == buffer_.size() || (start_ >= 4096 && start_ * 2 >= buffer_.size()))) {
    buffer_.erase(0, start_);
    // The marks are offsets into the buffer and must shift with it: erasing 5000 bytes turns a
    // mark of 9999 into 4999.
    lf_scan_ -= std::min(lf_scan_, start_);
    crlf_scan_ -= std::min(crlf_scan_, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string_view> SseBlockCutter::next_block() {
  auto cut = [&](std::size_t at, std::size_t separator) {
    std::string_view block = std::string_view(buffer_).substr(start_, at - start_);
    start_ = at + separator;
    // No separator starts before the scan marks; the part before the new start is gone.
    lf_scan_ = std::max(lf_scan_, start_);
    crlf_scan_ = std::max(crlf_scan_, start_);
    return std::optional<std::string_view>(block);
  };
  const std::size_t lf = buffer_.find("\n\n", std::max(start_, lf_scan_));
  if (lf != std::string::npos) return cut(lf, 2);
  // The last byte may be the first half of a separator, so the next search starts on it: after 10
  // bytes without a match the mark is 9.
  lf_scan_ = std::max(start_, buffer_.size() > 0 ? buffer_.size() - 1 : 0);
  const std::size_t crlf = buffer_.find("\r\n\r\n", std::max(start_, crlf_scan_));
  if (crlf != std::string::npos) return cut(crlf, 4);
  // Up to three bytes of this separator may already be here, so 10 bytes give a mark of 7.
  crlf_scan_ = std::max(start_, buffer_.size() > 2 ? buffer_.size() - 3 : 0);
  return std::nullopt;
}

bool keep_upstream_piece(LiveUpstream &upstream, SseBlockCutter &body, std::string_view piece) {
  // Checked before anything is stored, so capture and body hold the same pieces. A total of
  // exactly the limit is still accepted.
  if (body.received().size() + piece.size() > kRelayBodyLimit) return false;
  if (upstream.capture) upstream.capture->append(piece);
  body.append(piece);
  return true;
}

void drop_unfinished_capture(LiveUpstream &upstream) {
  if (!upstream.capture) return;
  upstream.capture->drop();
  upstream.capture.reset();
}

asio::awaitable<UpstreamStep> next_upstream_step(net::BodyStream &body, GatewayStopWatch &stop) {
  using namespace asio::experimental::awaitable_operators;
  thread_local std::minstd_rand coin(std::random_device{}());
  std::optional<net::BodyChunk> piece;
  bool stopped = false;
  // With a fixed order, a side that is always ready could keep winning over the other. The index
  // of the winner follows the order of the operands, so the two branches test different values.
  if (coin() & 1) {
    auto first = co_await (body.next() || stop.changed());
    if (first.index() == 0) {
      piece = std::move(std::get<0>(first));
    } else {
      stopped = true;
    }
  } else {
    auto first = co_await (stop.changed() || body.next());
    if (first.index() == 1) {
      piece = std::move(std::get<1>(first));
    } else {
      stopped = true;
    }
  }
  UpstreamStep step;
  if (stopped) {
    step.kind = UpstreamStep::Kind::stopped;
  } else if (!piece) {
    step.kind = UpstreamStep::Kind::end;
  } else if (!piece->ok()) {
    step.kind = UpstreamStep::Kind::transport_error;
    step.bytes = piece->error();
  } else {
    step.kind = UpstreamStep::Kind::data;
    step.bytes = std::move(*piece).value();
  }
  co_return step;
}

std::string live_sse_frame(std::string_view event_name, json &&object, std::string &client_text) {
  std::string frame = sse_frame(event_name, std::move(object));
  client_text += frame;
  return frame;
}

asio::awaitable<std::optional<net::BodyChunk>> RelayStream::next() {
  while (frames_.empty() && !ended_) co_await advance();
  // Queued frames go out before any error, so the client gets everything produced before the
  // failure.
  if (!frames_.empty()) {
    std::string frame = std::move(frames_.front());
    frames_.pop_front();
    co_return net::BodyChunk(std::move(frame));
  }
  if (error_) {
    std::string message = std::move(*error_);
    // A moved-from optional still holds a value; without the reset, each later read would report
    // another error instead of the end.
    error_.reset();
    co_return net::BodyChunk(fail(std::move(message)));
  }
  co_return std::nullopt;
}

void RelayStream::end_with_error(std::string message) {
  error_ = std::move(message);
  // Keeps next from calling advance again after the failure.
  ended_ = true;
}

std::string request_model(const json &request) {
  if (!request.is_object()) return {};
  auto model = request.find("model");
  return model != request.end() && model->is_string() ? model->get<std::string>() : std::string();
}

}  // namespace tessary::dialects
