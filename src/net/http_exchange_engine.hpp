#pragma once
// Inside the HTTP client: what the two transports share. An engine moves one
// exchange forward in non-blocking steps; this base keeps the answer head, the
// body bytes not yet handed out, the queue of a streamed request body, the
// failure, and the waiting loop with its time-outs. Not for use outside
// src/net/http_client.cpp and its transports.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"

namespace tessary::net::detail {

class ExchangeEngine {
 public:
  using Clock = std::chrono::steady_clock;

  ExchangeEngine(const HttpRequest &request, const HttpClientOptions &options);
  virtual ~ExchangeEngine() = default;

  // Sends the request and waits for the answer head.
  Status open(const HttpRequest &request);
  HttpExchange::Read read(std::chrono::milliseconds wait);
  Status write_body(std::string_view bytes);
  void finish_body();

  int status = 0;
  std::vector<HttpHeader> headers;

 protected:
  // Starts the transfer.
  virtual Status start(const HttpRequest &request) = 0;
  // Moves the transfer forward as far as possible without blocking.
  virtual void step() = 0;
  // Blocks until the transfer may move forward, at most `wait`.
  virtual void wait_io(std::chrono::milliseconds wait) = 0;
  // More of the request body (or its end) is queued.
  virtual void body_queued() = 0;

  // For the transports.
  void answer_bytes(const char *data, std::size_t size);
  void note_activity() { idle_ = std::chrono::milliseconds(0); }
  void set_failure(HttpFailure kind, std::string text);
  void set_done() { done_ = true; }
  bool done() const { return done_; }
  // Copies up to `size` queued body bytes: the count, 0 at the body's end, or -1
  // when nothing is queued yet.
  long take_body(char *buffer, std::size_t size);

  const HttpClientOptions options_;
  bool head_done_ = false;

 private:
  template <class Ready>
  void drive(Ready ready, std::chrono::milliseconds wait);

  std::string unread_;
  std::uint64_t body_bytes_ = 0;
  bool done_ = false;
  HttpFailure failure_ = HttpFailure::none;
  std::string failure_text_;
  std::chrono::milliseconds idle_{0};
  std::optional<Clock::time_point> deadline_;

  bool streamed_ = false;
  std::deque<std::string> queue_;
  std::size_t front_offset_ = 0;
  bool body_finished_ = false;
};

// The transport for full-duplex HTTP/2 streams.
std::unique_ptr<ExchangeEngine> make_http2_duplex(const HttpRequest &request, const HttpClientOptions &options);

}  // namespace tessary::net::detail
