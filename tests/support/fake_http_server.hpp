#pragma once
// A loopback HTTP server for tests that fake a remote service. It listens on
// 127.0.0.1 with a system-chosen port, speaks HTTP/1.1 and HTTP/2 over cleartext
// with prior knowledge (h2c), records every request, and answers either from a
// script of responses (bodies may be sent in timed pieces, chunked, or cut short)
// or through a handler that reads the request body and writes the answer as they
// go, for full-duplex streams.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query
  std::string version;                                       // "HTTP/1.1" or "HTTP/2"
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
  std::string body;                                          // as much as the handler read

  // The first value of a header; "" when absent.
  std::string header(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;  // the body, sent piece by piece
  std::chrono::milliseconds chunk_delay{0};
  bool chunked = false;                     // HTTP/1.1: transfer-encoding chunked instead of content-length
  bool cut_short = false;                   // drop the connection (or reset the stream) instead of ending the body
  std::chrono::milliseconds head_delay{0};  // wait before sending anything
};

// One request being served. Handlers run on a thread of their own per request.
class FakeStream {
 public:
  virtual ~FakeStream() = default;
  virtual const RecordedRequest &request() const = 0;
  // The next piece of the request body; nothing once it has ended (or after
  // `timeout` without data, see `body_ended`).
  virtual std::optional<std::string> read_body(std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
  virtual bool body_ended() const = 0;
  // The answer head; without a content-length header an HTTP/1.1 body is chunked.
  virtual void respond(int status, const std::vector<std::pair<std::string, std::string>> &headers) = 0;
  virtual void write(std::string_view bytes) = 0;
  // Ends the answer body.
  virtual void finish() = 0;
  // Drops the connection (HTTP/1.1) or resets the stream (HTTP/2).
  virtual void abort() = 0;
};

// Certificate and key (PEM files) of a server that speaks TLS; ALPN offers "h2"
// and "http/1.1".
struct FakeTls {
  std::string cert_file;
  std::string key_file;
};

class FakeHttpServer {
 public:
  using Handler = std::function<void(FakeStream &)>;

  // Answers from the script given with `enqueue`, in order; 500 when it ran out.
  // An empty handler means the same.
  FakeHttpServer();
  explicit FakeHttpServer(Handler handler);
  FakeHttpServer(Handler handler, const FakeTls &tls);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer &) = delete;
  FakeHttpServer &operator=(const FakeHttpServer &) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with TLS) followed by `path`.
  std::string url(std::string_view path = "") const;
  void enqueue(ScriptedResponse response);
  // Requests whose handling has finished, in the order they finished.
  std::vector<RecordedRequest> requests() const;
  // Waits until `count` requests have finished; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Serves one scripted response on a stream (the default handler).
  static void play(FakeStream &stream, const ScriptedResponse &response);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An HTTP proxy that only opens tunnels (CONNECT) to 127.0.0.1 and records the
// target ("127.0.0.1:<port>") of each; anything else is refused with 403.
class FakeTunnelProxy {
 public:
  FakeTunnelProxy();
  ~FakeTunnelProxy();
  FakeTunnelProxy(const FakeTunnelProxy &) = delete;
  FakeTunnelProxy &operator=(const FakeTunnelProxy &) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::vector<std::string> targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::testing
