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

#include <curl/curl.h>

#include "net/http_client.hpp"

namespace tessary::net::detail {

// libcurl opens its connections without close-on-exec; set as CURLOPT_SOCKOPTFUNCTION,
// this marks each before it connects.
int mark_close_on_exec(void *, curl_socket_t fd, curlsocktype);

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
  // The next read without waiting: data when some arrived, else the failure or the
  // end when there is one, else "waiting".
  HttpExchange::Read take_read();
  // Streamed request bodies: as many pieces wait as the options allow.
  bool body_queue_full() const;
  bool has_unread_bytes() const { return !unread_.empty(); }
  // When the whole exchange must be over, if there is such a limit.
  std::optional<Clock::time_point> deadline() const { return deadline_; }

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

// Refuses header names and values that would let them add headers of their own.
Status check_headers(const std::vector<HttpHeader> &headers);
// libcurl's global set-up, once per process.
void initialize_curl();

// Where an HTTP/2 stream goes: the parts of its URL.
struct Http2Target {
  std::string scheme, host, port, authority, path;
};
Result<Http2Target> split_http2_target(const std::string &url);

// A connection libcurl opened for the HTTP/2 transport (through the environment's
// proxy when one applies); it owns the socket and closes it when destroyed.
class CurlConnection {
 public:
  // `multi` is null for a connection opened by a blocking perform; otherwise `easy`
  // stays in it, as leaving the multi handle would close a connect-only connection.
  CurlConnection(void *easy, void *multi, int fd) : easy_(easy), multi_(multi), fd_(fd) {}
  CurlConnection(CurlConnection &&other) noexcept;
  CurlConnection &operator=(CurlConnection &&other) noexcept;
  ~CurlConnection();
  int fd() const { return fd_; }
  // The socket the connection ended up with.
  void set_fd(int fd) { fd_ = fd; }

 private:
  void *easy_ = nullptr;
  void *multi_ = nullptr;
  int fd_ = -1;
};

// A curl handle that only connects to the target (proxy from the environment unless
// switched off, the connect and total time-outs of the options); error texts land in
// `error_text` (CURL_ERROR_SIZE bytes), which must outlive the handle's use. The
// caller owns the handle (curl_easy_cleanup). Null when it cannot be set up.
void *connect_only_handle(const Http2Target &target, const HttpClientOptions &options, char *error_text);

// The full-duplex HTTP/2 transport, in steps a driver that waits without blocking
// can use; `start` runs them all on the calling thread.
class Http2Transport : public ExchangeEngine {
 public:
  using ExchangeEngine::ExchangeEngine;
  enum class Progress { done, want_io, failed };

  // Takes the connection over; TLS follows for https.
  virtual void adopt(CurlConnection connection, const Http2Target &target) = 0;
  // One non-blocking step of the TLS handshake (done at once without TLS).
  virtual Progress handshake_step(std::string &failure) = 0;
  // Starts the HTTP/2 session and sends the request's head.
  virtual Status open_stream(const HttpRequest &request, const Http2Target &target) = 0;

  int socket() const { return socket_fd(); }
  // Output waits for the socket to take it.
  virtual bool wants_write() const = 0;
  // Input already read from the socket waits inside TLS.
  virtual bool input_buffered() const = 0;

  // For the driver: one non-blocking step of the exchange, and what it reached.
  void advance() { step(); }
  bool head_received() const { return head_done_; }
  bool finished() const { return done(); }
  // Ends the exchange with a time-out failure.
  void time_out(std::string text) {
    set_failure(HttpFailure::timeout, std::move(text));
    set_done();
  }
  bool has_unread() const { return has_unread_bytes(); }
  using ExchangeEngine::body_queue_full;
  using ExchangeEngine::deadline;
  using ExchangeEngine::take_read;

 protected:
  virtual int socket_fd() const = 0;
};

// The transport for full-duplex HTTP/2 streams.
std::unique_ptr<ExchangeEngine> make_http2_duplex(const HttpRequest &request, const HttpClientOptions &options);
std::unique_ptr<Http2Transport> make_http2_transport(const HttpRequest &request, const HttpClientOptions &options);

}  // namespace tessary::net::detail
