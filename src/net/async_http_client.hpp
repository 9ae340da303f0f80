#pragma once
// The outgoing HTTP client of the gateway: libcurl's multi interface driven by the
// io_context of the coroutine that sends, so that an I/O thread never blocks on an
// upstream. Same rules as the blocking client (http_client.hpp): proxies from the
// environment unless switched off, TLS peers checked against the system store, no
// redirect followed (a 3xx is an answer like any other), only http and https.
//
// One client keeps one connection pool per io_context it is used on; connections are
// reused between requests. Every coroutine that calls `send`, and every reader of an
// answer body, must run on an executor of an io_context run by one thread. The client
// must not be destroyed while one of those io_contexts is being destroyed; destroying
// it before or after is fine.
//
// Answer bodies are read piece by piece; when the reader falls behind by more than the
// receive window the transfer pauses, so a slow client slows its upstream down instead
// of filling memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/async_streams.hpp"
#include "net/http_client.hpp"

namespace tessary::net {

struct AsyncHttpOptions {
  // Zero switches a time-out off.
  std::chrono::milliseconds connect_timeout{30000};
  // Longest wait for the next bytes from the upstream (while its answer is not paused
  // by a slow reader). Not a limit on the whole answer.
  std::chrono::milliseconds read_timeout{0};
  // The whole exchange: connection, request and the complete answer.
  std::chrono::milliseconds total_timeout{0};
  // A pooled connection idle for longer is not reused.
  std::chrono::seconds pooled_idle{90};
  // TCP keep-alive probes on every connection.
  std::chrono::seconds keepalive_idle{15};
  std::chrono::seconds keepalive_interval{15};
  int keepalive_probes = 3;
  // False: no proxy at all, whatever the environment says.
  bool use_proxy = true;
  // Answer bytes received but not yet read before the transfer pauses.
  std::size_t receive_window = 256 * 1024;
};

struct AsyncHttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order; nothing is added but Host
  std::string body;
  // When set, the body is sent as it is read from here (and `body` is ignored).
  BodyStreamPtr body_stream;
  // The length of a streamed body when known; otherwise HTTP/1.1 sends it chunked.
  std::optional<std::uint64_t> body_length;
};

// Why no answer head arrived.
struct HttpSendFailure {
  std::string message;              // the transfer's own error text
  std::vector<std::string> causes;  // what lay under it, outermost first
  bool timeout = false;             // a time-out ended the exchange
  bool connect = false;             // no connection to the upstream was made
  bool request_build = false;       // the request could not be built
};

struct AsyncHttpAnswer {
  int status = 0;
  std::vector<HttpHeader> headers;  // lower-case names, in arrival order
  // The body as it arrives; a transfer failure (time-out included) is its last piece.
  // Dropping it abandons the transfer.
  BodyStreamPtr body;

  // The first value of a header (name in any case); "" when absent.
  std::string header(std::string_view name) const;
};

using HttpSendOutcome = std::variant<AsyncHttpAnswer, HttpSendFailure>;

class AsyncHttpClient {
 public:
  explicit AsyncHttpClient(AsyncHttpOptions options);
  ~AsyncHttpClient();
  AsyncHttpClient(const AsyncHttpClient &) = delete;
  AsyncHttpClient &operator=(const AsyncHttpClient &) = delete;

  // Sends the request and waits for the answer head (1xx heads are skipped). A
  // cancelled wait abandons the transfer.
  boost::asio::awaitable<HttpSendOutcome> send(AsyncHttpRequest request);

  const AsyncHttpOptions &options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessary::net
