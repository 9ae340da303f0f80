#pragma once
// The outgoing HTTP client: every request this program makes to another service
// goes through here. Proxies come from the environment (http_proxy, https_proxy,
// all_proxy, no_proxy) unless switched off; TLS peers are checked against the
// system certificate store; redirects are never followed; only http and https
// URLs are accepted.
//
// Two ways to use it: `http_fetch` sends a request and reads the whole answer;
// `HttpExchange` reads the answer piece by piece and, when the request body is
// streamed, lets the caller keep writing the body while the answer is read. With
// HttpVersion::http2 a streamed request is one full-duplex HTTP/2 stream, whose
// answer may end while the request body is still open; over HTTP/1.1 a streamed
// request ends only once its body has been finished too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessary::net {

namespace detail {
class ExchangeEngine;
}

struct HttpHeader {
  std::string name;
  std::string value;
};

enum class HttpVersion {
  automatic,  // HTTP/1.1 on http, HTTP/2 or HTTP/1.1 by negotiation on https
  http2,      // HTTP/2 also on http (prior knowledge), negotiated on https
};

struct HttpClientOptions {
  // Zero switches a time-out off.
  std::chrono::milliseconds connect_timeout{30000};
  // Longest wait for the next bytes of the answer while the caller waits for them.
  std::chrono::milliseconds read_timeout{0};
  // Longest wait for the answer head once the connection is made and the request on
  // its way (a peer that accepts and never answers).
  std::chrono::milliseconds head_timeout{0};
  // The whole exchange: connection, request and the complete answer.
  std::chrono::milliseconds total_timeout{0};
  // Bytes of answer body accepted in total; 0 for no cap.
  std::uint64_t max_response_bytes = 0;
  // False: no proxy at all, whatever the environment says.
  bool use_proxy = true;
  HttpVersion version = HttpVersion::automatic;
  // A stop request ends the exchange at once: a wait in progress returns and the
  // exchange fails with HttpFailure::cancelled (the HTTP/2 duplex transport notices it
  // within a second).
  std::stop_token cancel;
  // Streamed request bodies: pieces written but not yet taken by the transfer
  // before `write_body` waits.
  std::size_t body_queue_limit = 32;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order
  // The body; with `streamed_body` it is only the first piece of it.
  std::string body;
  // The body continues through HttpExchange::write_body until finish_body.
  bool streamed_body = false;
};

// Why reading an answer stopped early.
enum class HttpFailure { none, timeout, too_large, transfer, cancelled };

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // lower-case names, in arrival order
  std::string body;
  // Set when the body could not be read whole; `body` holds what arrived.
  HttpFailure body_failure = HttpFailure::none;
  std::string body_error;

  // The first value of a header (name in any case); "" when absent.
  std::string header(std::string_view name) const;
};

// The first value of header `name` (any case) among lower-case names; "" when absent.
std::string find_header(const std::vector<HttpHeader> &headers, std::string_view name);

// Refuses a header whose name is empty or holds ":", or whose name or value holds a
// line break or NUL: either would let the caller's input add headers of its own.
Status check_request_headers(const std::vector<HttpHeader> &headers);

// Sends the request and reads the whole answer. Fails, with the transfer's own
// error text, only when no answer head arrived.
Result<HttpResponse> http_fetch(const HttpRequest &request, const HttpClientOptions &options);

// One request whose answer is read piece by piece. Used by one thread at a time;
// dropping it abandons the transfer.
class HttpExchange {
 public:
  // Sends the request and waits for the answer head. Fails, with the transfer's
  // own error text, when no head arrived.
  static Result<std::unique_ptr<HttpExchange>> open(const HttpRequest &request, const HttpClientOptions &options);
  ~HttpExchange();
  HttpExchange(const HttpExchange &) = delete;
  HttpExchange &operator=(const HttpExchange &) = delete;

  int status() const;
  const std::vector<HttpHeader> &headers() const;
  std::string header(std::string_view name) const;

  struct Read {
    enum Kind { data, end, waiting, failed } kind = waiting;
    std::string bytes;  // data: the next piece of the body
    HttpFailure failure = HttpFailure::none;
    std::string error;  // failed: what went wrong
  };
  // The next piece of the body, waiting at most `wait` for it ("waiting" when the
  // wait passed without one). The time-outs of the options apply throughout.
  Read read(std::chrono::milliseconds wait);
  // Reads the rest of the body, at most `limit` bytes of it (failure too_large
  // beyond that).
  Read read_to_end(std::uint64_t limit);

  // Streamed request bodies: queues one more piece, waiting while the queue is
  // full. Fails when the request body was finished or the transfer is over.
  Status write_body(std::string_view bytes);
  // Ends the streamed request body once the queued pieces are sent.
  void finish_body();

 private:
  explicit HttpExchange(std::unique_ptr<detail::ExchangeEngine> engine);
  std::unique_ptr<detail::ExchangeEngine> engine_;
};

}  // namespace tessary::net
