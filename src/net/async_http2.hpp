#pragma once
// The full-duplex HTTP/2 exchange of the HTTP client, driven on the caller's Asio
// executor: connecting (libcurl, through the environment's proxy as for every
// request), TLS and the stream all wait on the socket without holding a thread, and
// the answer may end while the request body is still open. The options' total
// time-out bounds every wait.
//
// One coroutine at a time uses an exchange. Cancelling the coroutine that waits in an
// operation (for instance the losing side of `a || b`, or a caller whose client went
// away) leaves the exchange as it was before the operation: nothing read is lost.
// Dropping the exchange resets the stream.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace tessary::net {

class AsyncHttp2Exchange {
 public:
  // Sends the request (its body streamed when `streamed_body` is set) and waits for
  // the answer head. Fails with the transfer's own text when no head arrived.
  static boost::asio::awaitable<Result<std::unique_ptr<AsyncHttp2Exchange>>> open(HttpRequest request,
                                                                                  HttpClientOptions options);
  ~AsyncHttp2Exchange();
  AsyncHttp2Exchange(const AsyncHttp2Exchange &) = delete;
  AsyncHttp2Exchange &operator=(const AsyncHttp2Exchange &) = delete;

  int status() const;
  const std::vector<HttpHeader> &headers() const;

  // The next piece of the answer body, its end, or the failure that ended it; or
  // "waiting" once `until` has come (a time in the past looks without waiting).
  boost::asio::awaitable<HttpExchange::Read> read(
      std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // The rest of the body, at most `limit` bytes of it (failure too_large beyond).
  boost::asio::awaitable<HttpExchange::Read> read_to_end(std::uint64_t limit);

  // Streamed request bodies: queues one more piece, waiting while the options' queue
  // limit is reached. Fails once the body was finished or the exchange is over.
  boost::asio::awaitable<Status> write_body(std::string bytes);
  // Ends the streamed request body once the queued pieces are sent.
  void finish_body();

  struct Impl;

 private:
  explicit AsyncHttp2Exchange(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::net
