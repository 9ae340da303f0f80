#include "gateway/gateway_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "dialects/continuation_writer.hpp"
#include "gateway/client_entry.hpp"
#include "gateway/gateway_messages.hpp"
#include "gateway/ingress.hpp"
#include "net/loopback_http.hpp"
#include "platform/event_log.hpp"
#include "platform/full_sync.hpp"
#include "platform/open_file_limit.hpp"

namespace tessary::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr std::size_t kHeaderLimit = 256 * 1024;
constexpr std::size_t kBodyPiece = 64 * 1024;
// Room for a request head and a typical body in one read; beast reads no more than
// the buffer's free capacity (at least 512 bytes) at a time.
constexpr std::size_t kReadBuffer = 64 * 1024;
// How long a request head may take to arrive, counted from when the connection began to
// wait for it (a new connection, or one kept open after its last answer).
constexpr seconds kIdleTimeout{120};
// The same once the open connections pass half the limit: a client holding connections
// without sending their requests then gives them up soon.
constexpr seconds kCrowdedHeadTimeout{5};
// At the limit, a connection whose head has not come for this long gives its place to a
// newcomer, so that a program holding every place cannot keep the others out.
constexpr milliseconds kEvictableHeadWait{1000};
// Connections given up at once at the limit.
constexpr std::size_t kMostEvictedAtOnce = 64;
// Connections already waiting are held to the shorter limit at most this often.
constexpr milliseconds kTightenEvery{1000};
constexpr seconds kBodyReadTimeout{300};
constexpr seconds kWriteTimeout{300};
// An unread request body left behind by an answer is read away when it is small and
// quick, so the connection can serve the next request; otherwise it is closed.
constexpr std::size_t kDrainLimit = 1024 * 1024;
constexpr seconds kDrainTimeout{2};
constexpr std::size_t kLingerLimit = 64 * 1024 * 1024;
// Connections past the limit being answered at once, each for at most this long.
constexpr std::size_t kMostRefusing = 32;
constexpr seconds kRefusalTimeout{5};
// When that many are being answered, the one that has waited longest for its head gives
// its place to a newcomer once it has waited this long: heads that never come then keep
// the listener from the next connection for no longer. A client sends its head as it
// connects, well within this.
constexpr milliseconds kEvictableRefusalWait{250};

using Parser = http::request_parser<http::buffer_body>;

using Clock = std::chrono::steady_clock;

// When a connection began to wait for its request head, as the listener's thread reads it
// to choose a connection to give up: a time since the clock's epoch, or one of these.
constexpr Clock::rep kNotWaiting = 0;
constexpr Clock::rep kEvicted = -1;

// One client connection. Touched only on its own io_context's thread, but for
// `head_wait_since`. An idle connection holds no buffer: the read buffer is taken when a
// request's first bytes arrive and given back after its answer, the scratch space when
// a body of unknown length is first read.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)), head_timer(stream.get_executor()) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  std::uint64_t generation = 0;  // one per request; a stale body reader sees it change
  bool busy = false;             // a request is being handled
  bool closing = false;          // the server stops: no further request
  bool broken = false;           // the body could not be read; the connection is unusable
  bool body_borrowed = false;    // the request's body reader still exists
  bool expect_continue = false;  // the client waits for "100 Continue" before its body
  std::atomic<Clock::rep> head_wait_since{kNotWaiting};
  // Closes the connection when its head has not come in time.
  asio::steady_timer head_timer;
  Clock::time_point head_deadline;
  std::weak_ptr<Connection> self;

  std::span<char> scratch() {
    if (!scratch_space) scratch_space = std::make_unique_for_overwrite<char[]>(kBodyPiece);
    return {scratch_space.get(), kBodyPiece};
  }

  void close() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

 private:
  std::unique_ptr<char[]> scratch_space;
};

// Arms the head timer for `deadline`; a deadline that moves cancels the earlier wait.
void arm_head_timer(Connection &c, Clock::time_point deadline) {
  c.head_deadline = deadline;
  c.head_timer.expires_at(deadline);
  c.head_timer.async_wait([weak = c.self](beast::error_code ec) {
    if (ec) return;  // the head came, or the deadline moved
    auto alive = weak.lock();
    // A head that came as the timer ran out has stopped the wait already.
    if (!alive || alive->head_wait_since.load() == kNotWaiting || Clock::now() < alive->head_deadline) return;
    alive->close();
  });
}

// The request's body, read from the connection as the handler asks for it.
class RequestBody final : public net::BodyStream {
 public:
  explicit RequestBody(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)), generation_(connection_->generation) {
    connection_->body_borrowed = true;
  }
  ~RequestBody() override {
    if (connection_->generation == generation_) connection_->body_borrowed = false;
  }

  asio::awaitable<std::optional<net::BodyChunk>> next() override {
    Connection &c = *connection_;
    if (c.generation != generation_ || c.broken) co_return net::BodyChunk(fail(kClientConnectionClosed));
    Parser &parser = *c.parser;
    beast::error_code ec;
    if (c.expect_continue && !parser.is_done()) {
      c.expect_continue = false;
      c.stream.expires_after(kWriteTimeout);
      co_await asio::async_write(c.stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        c.broken = true;
        co_return net::BodyChunk(fail(kClientConnectionClosed));
      }
    }
    while (!parser.is_done()) {
      // A body of known length is read straight into the string handed on; one of unknown
      // length through the connection's scratch space.
      const boost::optional<std::uint64_t> left = parser.content_length_remaining();
      const bool direct = left && *left > 0;
      std::string piece(direct ? static_cast<std::size_t>(std::min<std::uint64_t>(*left, kBodyPiece)) : 0, '\0');
      char *into = direct ? piece.data() : c.scratch().data();
      const std::size_t room = direct ? piece.size() : kBodyPiece;
      parser.get().body().data = into;
      parser.get().body().size = room;
      c.stream.expires_after(kBodyReadTimeout);
      co_await http::async_read_some(c.stream, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec || c.generation != generation_) {
        c.broken = true;
        co_return net::BodyChunk(fail(kClientBodyUnreadable));
      }
      const std::size_t got = room - parser.get().body().size;
      if (got == 0) continue;
      if (!direct) co_return net::BodyChunk(std::string(c.scratch().data(), got));
      piece.resize(got);
      if (got + 4096 < room) piece.shrink_to_fit();  // a short read keeps no idle room
      co_return net::BodyChunk(std::move(piece));
    }
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::uint64_t generation_;
};

bool is_clean_header_text(std::string_view text) {
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// How the answer's end is marked on the wire.
enum class Framing { none, length, chunked, close };

std::string reason_phrase(unsigned status) {
  std::string_view reason = http::obsolete_reason(http::int_to_status(status));
  if (reason.empty() || reason.front() == '<') return "Unknown";
  return std::string(reason);
}

// The answer head as text. Framing headers are the server's own.
std::string head_text(unsigned version, unsigned status, const http::fields &headers, Framing framing,
                      std::optional<std::uint64_t> length, bool keep_alive) {
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto &field : headers) {
    const auto name = field.name();
    if (name == http::field::connection || name == http::field::keep_alive || name == http::field::transfer_encoding)
      continue;
    if (name == http::field::content_length && framing != Framing::none) continue;
    std::string_view n(field.name_string().data(), field.name_string().size());
    std::string_view v(field.value().data(), field.value().size());
    if (n.empty() || !is_clean_header_text(n) || !is_clean_header_text(v)) continue;
    out.append(n).append(": ").append(v).append("\r\n");
  }
  if (framing == Framing::length) out += "Content-Length: " + std::to_string(*length) + "\r\n";
  if (framing == Framing::chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!keep_alive)
    out += "Connection: close\r\n";
  else if (version == 10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

std::string chunk_size_line(std::size_t size) {
  char text[24];
  const int n = std::snprintf(text, sizeof text, "%zx\r\n", size);
  return std::string(text, static_cast<std::size_t>(n));
}

// Writes the answer; true when the connection can serve another request.
asio::awaitable<bool> write_answer(Connection &c, GatewayResponse &answer, unsigned version, bool keep_alive,
                                   bool head_request) {
  const unsigned status = answer.status;
  const bool bodiless = head_request || status < 200 || status == 204 || status == 304;
  const std::optional<std::uint64_t> length = declared_content_length(answer.headers);
  Framing framing = bodiless        ? Framing::none
                    : length        ? Framing::length
                    : version >= 11 ? Framing::chunked
                                    : Framing::close;
  if (framing == Framing::close) keep_alive = false;
  std::string head = head_text(version, status, answer.headers, framing, length, keep_alive);
  beast::error_code ec;
  auto write = [&](auto buffers) -> asio::awaitable<bool> {
    c.stream.expires_after(kWriteTimeout);
    co_await asio::async_write(c.stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };

  if (framing == Framing::none || !answer.body) {
    if (framing == Framing::chunked) head += "0\r\n\r\n";
    const bool written = co_await write(asio::buffer(head));
    co_return written &&keep_alive && (framing != Framing::length || *length == 0);
  }

  std::uint64_t left = length.value_or(0);
  bool head_sent = false;
  for (;;) {
    std::optional<net::BodyChunk> piece = co_await answer.body->next();
    if (piece && !piece->ok()) {
      // The answer failed midway: the client must see a cut answer, not a whole one.
      if (!head_sent) (void)co_await write(asio::buffer(head));
      co_return false;
    }
    if (!piece) break;
    std::string_view bytes = **piece;
    if (framing == Framing::length) {
      const bool over = bytes.size() > left;
      if (over) bytes = bytes.substr(0, static_cast<std::size_t>(left));
      left -= bytes.size();
      std::array<asio::const_buffer, 2> buffers{asio::buffer(head_sent ? std::string_view() : head),
                                                asio::buffer(bytes)};
      head_sent = true;
      if (!co_await write(buffers)) co_return false;
      if (over) co_return false;
      if (left == 0) break;
    } else if (framing == Framing::chunked) {
      if (!head_sent) {
        head_sent = true;
        if (!co_await write(asio::buffer(head))) co_return false;
      }
      if (bytes.empty()) continue;
      const std::string size_line = chunk_size_line(bytes.size());
      std::array<asio::const_buffer, 3> buffers{asio::buffer(size_line), asio::buffer(bytes),
                                                asio::buffer(std::string_view("\r\n"))};
      if (!co_await write(buffers)) co_return false;
    } else {
      std::array<asio::const_buffer, 2> buffers{asio::buffer(head_sent ? std::string_view() : head),
                                                asio::buffer(bytes)};
      head_sent = true;
      if (!co_await write(buffers)) co_return false;
    }
  }
  if (!head_sent && !co_await write(asio::buffer(head))) co_return false;
  if (framing == Framing::length) co_return left == 0 && keep_alive;
  if (framing == Framing::chunked) {
    if (!co_await write(asio::buffer(std::string_view("0\r\n\r\n")))) co_return false;
    co_return keep_alive;
  }
  co_return false;
}

// Reads away what the handler left of a small request body.
asio::awaitable<bool> drain_request_body(Connection &c) {
  if (c.body_borrowed || c.broken) co_return false;
  Parser &parser = *c.parser;
  if (parser.is_done()) co_return true;
  if (c.expect_continue) co_return false;  // the client still waits to send it
  std::size_t drained = 0;
  beast::error_code ec;
  c.stream.expires_after(kDrainTimeout);
  while (!parser.is_done() && drained <= kDrainLimit) {
    parser.get().body().data = c.scratch().data();
    parser.get().body().size = kBodyPiece;
    co_await http::async_read_some(c.stream, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    drained += kBodyPiece - parser.get().body().size;
  }
  co_return parser.is_done();
}

// A request head past the limit is answered (414 when its target alone is too long,
// else 431) before the connection closes.
asio::awaitable<void> refuse_oversized_head(Connection &c) {
  const unsigned status = net::oversized_head_status(c.parser->get());
  GatewayResponse answer =
      error_answer(status, "responses", status == 414 ? kRequestTargetTooLong : kRequestHeadTooLarge);
  (void)co_await write_answer(c, answer, 11, false, false);
  co_await net::close_after_early_answer(c.stream, kDrainTimeout);
}

// A head the parser refuses (Content-Length and Transfer-Encoding together, say) is
// answered 400 before the connection closes: a client that framed its body two ways
// learns why it got no answer.
asio::awaitable<void> refuse_malformed_head(Connection &c) {
  GatewayResponse answer = error_answer(400, "responses", kRequestHeadInvalid);
  (void)co_await write_answer(c, answer, 11, false, false);
  co_await net::close_after_early_answer(c.stream, kDrainTimeout);
}

// A body whose end this server cannot find (a Transfer-Encoding other than "chunked"
// alone) is refused before a byte of it is read, and the connection closed: read as
// the parser would, it would be empty and its bytes the next request.
asio::awaitable<void> refuse_unframed_body(Connection &c, unsigned status) {
  const std::string_view target = c.parser->get().target();
  GatewayResponse answer = error_answer(status, path_dialect_label(target.substr(0, target.find('?'))),
                                        status == 501 ? kTransferCodingUnsupported : kRequestHeadInvalid);
  (void)co_await write_answer(c, answer, c.parser->get().version(), false, false);
  co_await net::close_after_early_answer(c.stream, kDrainTimeout);
}

// A connection past the server's limit: its request head is read for the dialect of
// its path, and it is answered 503 and closed, rather than left to guess why it closed.
// Its head wait began when it was taken; one given up meanwhile is closed unanswered.
asio::awaitable<void> refuse_past_limit(std::shared_ptr<Connection> c) {
  c->parser.emplace();
  c->parser->header_limit(kHeaderLimit);
  beast::error_code ec;
  c->stream.expires_after(kRefusalTimeout);
  co_await http::async_read_header(c->stream, c->buffer, *c->parser, asio::redirect_error(asio::use_awaitable, ec));
  if (c->head_wait_since.exchange(kNotWaiting) == kEvicted || ec) {
    c->close();
    co_return;
  }
  const std::string_view target = c->parser->get().target();
  GatewayResponse answer =
      error_answer(503, path_dialect_label(target.substr(0, target.find('?'))), kGatewayConnectionsFull);
  c->stream.expires_after(kRefusalTimeout);
  (void)co_await write_answer(*c, answer, c->parser->get().version(), false, false);
  co_await net::close_after_early_answer(c->stream, kDrainTimeout);
}

// Closing with unread request bytes would reset the connection, and the client could
// lose the answer it has not read yet: the sending side is shut first and what the
// client still sends is read away, for a short while.
asio::awaitable<void> linger_close(Connection &c) {
  // A body reader still held elsewhere may be reading; closing ends it.
  const bool unread = c.busy && c.parser && !c.parser->is_done() && !c.broken && !c.body_borrowed;
  if (unread && c.stream.socket().is_open()) {
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(kDrainTimeout);
    std::size_t discarded = 0;
    while (!ec && discarded < kLingerLimit) {
      discarded += co_await c.stream.async_read_some(asio::buffer(c.scratch().data(), kBodyPiece),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  c.close();
}

}  // namespace

// Connections served at once: each may hold an upstream connection as well, and the
// trace writer and the stores need descriptors of their own, so a client that opens
// more is turned away instead of taking the process's last descriptors.
std::size_t connection_limit() {
  constexpr std::uint64_t kReserved = 128;
  constexpr std::uint64_t kMostConnections = 8192;
  const std::uint64_t files = platform::open_file_limit();
  const std::uint64_t usable = files > kReserved * 2 ? (files - kReserved) / 2 : 64;
  return static_cast<std::size_t>(std::min(usable, kMostConnections));
}

struct GatewayServer::Impl {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  // One listener per I/O thread, all on the one listening socket (the first bound, the
  // others on duplicates of its descriptor), so that a flood of connections to refuse
  // is taken by every thread instead of queueing for one.
  std::vector<std::unique_ptr<tcp::acceptor>> listeners;
  std::uint16_t port = 0;
  std::shared_ptr<GatewayState> state;

  mutable std::mutex mutex;
  std::condition_variable drained;
  std::unordered_map<Connection *, std::weak_ptr<Connection>> connections;
  // The connections `evict_slowest_heads` may close, kept between its runs; under the mutex.
  std::vector<std::pair<Clock::rep, Connection *>> slow_heads;
  const std::size_t most_connections = connection_limit();
  // Connections past the limit being told so.
  std::unordered_map<Connection *, std::weak_ptr<Connection>> refusals;
  // Wake each listener when a refusal ends; each touched on its listener's thread only.
  std::vector<std::unique_ptr<asio::steady_timer>> refusal_ended;
  // Mirrors connections.size() for the connections' own threads.
  std::atomic<std::size_t> open_count{0};
  Clock::time_point last_tightened;
  bool serving = false;
  bool stopped = false;
  bool grace_ended = false;
  // Threads that have yet to close their connections at the end of a stop.
  std::size_t closing_threads = 0;
  // Continuations are written behind the answers while the gateway serves; whatever
  // is still queued is written when it stops.
  std::optional<dialects::ContinuationWriting> continuation_writing;

  ~Impl() {
    for (auto &context : contexts) context->stop();
    for (auto &thread : threads)
      if (thread.joinable()) thread.join();
    end_contexts();
  }

  // The threads ended: the listeners, then the contexts with the coroutine frames still
  // waiting in them, before the state they use.
  void end_contexts() {
    listeners.clear();
    refusal_ended.clear();
    contexts.clear();
  }

  void forget(Connection *connection) {
    std::lock_guard lock(mutex);
    connections.erase(connection);
    open_count = connections.size();
    if (connections.empty()) drained.notify_all();
  }

  // Past half the limit, heads are held to the short time.
  bool crowded() const { return open_count.load(std::memory_order_relaxed) > most_connections / 2; }

  Clock::duration head_time_allowed() const {
    return crowded() ? Clock::duration(kCrowdedHeadTimeout) : Clock::duration(kIdleTimeout);
  }

  // The connection begins to wait for a request head, and stops: false when it was
  // chosen to give its place up meanwhile.
  void begin_head_wait(Connection &c) {
    const Clock::time_point now = Clock::now();
    c.head_wait_since = now.time_since_epoch().count();
    arm_head_timer(c, now + head_time_allowed());
  }
  bool end_head_wait(Connection &c) {
    c.head_timer.cancel();
    return c.head_wait_since.exchange(kNotWaiting) != kEvicted;
  }

  // Holds every connection still waiting for its head to the short time, at most once
  // a second, as the connections pass half the limit.
  void tighten_head_waits() {
    {
      std::lock_guard lock(mutex);
      const Clock::time_point now = Clock::now();
      if (now - last_tightened < kTightenEvery) return;
      last_tightened = now;
    }
    each_connection([](Connection &c) {
      const Clock::rep since = c.head_wait_since.load();
      if (since == kNotWaiting || since == kEvicted) return;
      const Clock::time_point deadline = Clock::time_point(Clock::duration(since)) + kCrowdedHeadTimeout;
      if (deadline < c.head_deadline) arm_head_timer(c, deadline);
    });
  }

  // At the limit: the connections that have waited longest for a head they have not sent,
  // once that is over `kEvictableHeadWait`, are taken off the list and closed, and their
  // places are free. Up to `kMostEvictedAtOnce` go at once, so that a flood of newcomers
  // does not walk every connection for each place. Under the mutex, which every listener
  // and every ending connection waits for: a connection on the list is alive (its end
  // takes it off before letting it go), so the walk reads each in place and holds only
  // those it closes.
  bool evict_slowest_heads() {
    const Clock::rep latest = (Clock::now() - kEvictableHeadWait).time_since_epoch().count();
    std::vector<std::pair<Clock::rep, Connection *>> &slow = slow_heads;
    slow.clear();
    for (auto &entry : connections) {
      Connection *c = entry.first;
      const Clock::rep since = c->head_wait_since.load(std::memory_order_relaxed);
      if (since == kNotWaiting || since == kEvicted || since > latest) continue;
      slow.emplace_back(since, c);
    }
    const std::size_t count = std::min(slow.size(), kMostEvictedAtOnce);
    const auto oldest_first = [](const auto &a, const auto &b) { return a.first < b.first; };
    std::nth_element(slow.begin(), slow.begin() + static_cast<std::ptrdiff_t>(count), slow.end(), oldest_first);
    bool freed = false;
    for (std::size_t i = 0; i < count; ++i) {
      auto [since, c] = slow[i];
      // The head may have come in the meantime: then the connection is served, not closed.
      Clock::rep expected = since;
      if (!c->head_wait_since.compare_exchange_strong(expected, kEvicted)) continue;
      connections.erase(c);
      if (auto alive = c->self.lock()) asio::post(alive->stream.get_executor(), [alive] { alive->close(); });
      freed = true;
    }
    open_count = connections.size();
    return freed;
  }

  asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c) {
    for (;;) {
      ++c->generation;
      c->busy = false;
      c->broken = false;
      c->expect_continue = false;
      if (c->closing) break;
      c->parser.emplace();
      c->parser->header_limit(kHeaderLimit);
      c->parser->body_limit(boost::none);
      beast::error_code ec;
      begin_head_wait(*c);
      c->stream.expires_never();  // the head timer bounds the head
      if (c->buffer.size() == 0) {
        c->buffer.shrink_to_fit();
        co_await c->stream.socket().async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        // Room for a head and a typical body in one read, unless many connections wait.
        if (!ec && !crowded()) c->buffer.reserve(kReadBuffer);
      }
      if (!ec)
        co_await http::async_read_header(c->stream, c->buffer, *c->parser,
                                         asio::redirect_error(asio::use_awaitable, ec));
      if (!end_head_wait(*c)) break;
      if (ec == http::error::header_limit) {
        co_await refuse_oversized_head(*c);
        co_return;
      }
      if (net::is_malformed_head(ec)) {
        co_await refuse_malformed_head(*c);
        co_return;
      }
      if (ec) break;
      if (const unsigned refusal = net::transfer_coding_refusal(c->parser->get()); refusal != 0) {
        co_await refuse_unframed_body(*c, refusal);
        co_return;
      }
      c->busy = true;

      GatewayRequest request;
      const bool keep_alive = c->parser->keep_alive();
      // The parser reads the body without its head fields: they are taken, not copied.
      request.head = std::move(c->parser->get().base());
      const unsigned version = request.head.version();
      const bool head_request = request.head.method() == http::verb::head;
      const bool upgrade = request.head.find(http::field::upgrade) != request.head.end();
      c->expect_continue = version >= 11 && beast::iequals(request.head[http::field::expect], "100-continue");
      std::optional<http::request_header<>> upgrade_head;
      if (upgrade) upgrade_head = request.head;
      request.body = std::make_unique<RequestBody>(c);

      GatewayResponse answer = co_await handle_gateway_request(state, std::move(request));
      if (answer.upgrade && upgrade_head) {
        UpgradedConnection taken{std::move(c->stream), std::move(c->buffer),
                                 http::request<http::empty_body>(std::move(*upgrade_head))};
        UpgradeHandler handler = std::move(answer.upgrade);
        answer = GatewayResponse();
        co_await handler(std::move(taken));
        co_return;
      }
      const bool reusable = co_await write_answer(*c, answer, version, keep_alive && !c->closing, head_request);
      answer = GatewayResponse();  // lets go of the lease and the upstream before the next request
      if (!reusable || !co_await drain_request_body(*c)) break;
    }
    co_await linger_close(*c);
  }

  // With `kMostRefusing` refusals running: the one that has waited longest for its head,
  // once over `kEvictableRefusalWait`, is taken off the list and closed unanswered. Answers
  // the time the oldest still waiting may go, when none may go yet; none when a place is
  // free. Under the mutex.
  std::optional<Clock::time_point> make_refusal_room() {
    if (refusals.size() < kMostRefusing) return std::nullopt;
    std::shared_ptr<Connection> oldest;
    Clock::rep oldest_since = 0;
    for (auto &[key, weak] : refusals) {
      const Connection *peek = key;
      const Clock::rep since = peek->head_wait_since.load(std::memory_order_relaxed);
      if (since == kNotWaiting || since == kEvicted || (oldest && since >= oldest_since)) continue;
      if (auto c = weak.lock()) {
        oldest = std::move(c);
        oldest_since = since;
      }
    }
    // Every refusal has its head and is being answered: one ends within its time limit.
    if (!oldest) return Clock::time_point::max();
    const Clock::time_point may_go = Clock::time_point(Clock::duration(oldest_since)) + kEvictableRefusalWait;
    if (Clock::now() < may_go) return may_go;
    // Its head may have come in the meantime: then it is answered, and the next look decides.
    Clock::rep expected = oldest_since;
    if (!oldest->head_wait_since.compare_exchange_strong(expected, kEvicted)) return Clock::now();
    refusals.erase(oldest.get());
    asio::post(oldest->stream.get_executor(), [oldest] { oldest->close(); });
    return std::nullopt;
  }

  // Tells a connection past the limit why in its own dialect. Past a few at once it waits
  // its turn, or takes the place of one whose head does not come; false once the server
  // stops.
  asio::awaitable<bool> refuse_in_turn(std::shared_ptr<Connection> connection, std::size_t index) {
    for (;;) {
      std::optional<Clock::time_point> look_again;
      {
        std::lock_guard lock(mutex);
        if (stopped) {
          connection->close();
          co_return false;
        }
        look_again = make_refusal_room();
        if (!look_again) {
          connection->head_wait_since = Clock::now().time_since_epoch().count();
          refusals.emplace(connection.get(), connection);
        }
      }
      if (!look_again) break;
      // Woken by a refusal's end or the stop, both posted to this thread, or when the
      // oldest refusal may go.
      asio::steady_timer &wake = *refusal_ended[index];
      wake.expires_at(*look_again);
      beast::error_code ignored;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // The completion keeps the connection, so that no newcomer takes its address before
    // it is off the list.
    Connection *key = connection.get();
    asio::co_spawn(*contexts[index], refuse_past_limit(connection), [this, key, kept = connection](std::exception_ptr) {
      {
        std::lock_guard lock(mutex);
        refusals.erase(key);
      }
      for (auto &timer : refusal_ended) asio::post(timer->get_executor(), [&timer] { timer->cancel(); });
    });
    co_return true;
  }

  // The listener of I/O thread `index`; the connections it takes are served there.
  asio::awaitable<void> accept_connections(std::size_t index) {
    net::OwnerAcceptor owners(*listeners[index]);
    asio::io_context &context = *contexts[index];
    for (;;) {
      std::optional<tcp::socket> socket = co_await owners.next(context.get_executor());
      if (!socket) co_return;
      beast::error_code ec;
      socket->set_option(tcp::no_delay(true), ec);
      auto connection = std::make_shared<Connection>(std::move(*socket));
      connection->self = connection;
      bool refuse = false;
      bool crowding = false;
      {
        std::lock_guard lock(mutex);
        if (stopped) {
          connection->close();
          continue;
        }
        if (connections.size() >= most_connections && !evict_slowest_heads()) {
          refuse = true;
        } else {
          connections.emplace(connection.get(), connection);
          open_count = connections.size();
          crowding = connections.size() > most_connections / 2;
        }
      }
      if (crowding) tighten_head_waits();
      if (refuse) {
        if (!co_await refuse_in_turn(std::move(connection), index)) co_return;
        continue;
      }
      // The completion keeps the connection until it is off the list, as for refusals.
      Connection *key = connection.get();
      asio::co_spawn(context, serve_connection(connection), [this, key, kept = connection](std::exception_ptr failure) {
        if (failure) platform::log_event("Gateway connection ended abnormally.");
        forget(key);
      });
    }
  }

  // Runs `action` on each open connection's thread.
  template <class Action>
  void each_connection(Action action) {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex);
      for (auto &[key, weak] : connections)
        if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto &c : open) asio::post(c->stream.get_executor(), [c, action] { action(*c); });
  }
};

GatewayServer::GatewayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<GatewayServer>> GatewayServer::bind(std::uint16_t port, unsigned io_threads) {
  auto impl = std::make_shared<Impl>();
  const unsigned count = io_threads != 0 ? io_threads : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned i = 0; i < count; ++i) impl->contexts.push_back(std::make_unique<asio::io_context>(1));
  impl->listeners.push_back(std::make_unique<tcp::acceptor>(*impl->contexts.front()));
  TSY_ASSIGN_OR_RETURN(auto bound, net::listen_on_loopback(*impl->listeners.front(), port));
  impl->port = bound;
  for (std::size_t i = 1; i < impl->contexts.size(); ++i) {
    const int duplicate = ::fcntl(impl->listeners.front()->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return platform::os_error(errno);
    auto listener = std::make_unique<tcp::acceptor>(*impl->contexts[i]);
    beast::error_code ec;
    listener->assign(tcp::v4(), duplicate, ec);
    if (ec) {
      ::close(duplicate);
      return fail(ec.message());
    }
    impl->listeners.push_back(std::move(listener));
  }
  for (auto &context : impl->contexts) impl->refusal_ended.push_back(std::make_unique<asio::steady_timer>(*context));
  return std::unique_ptr<GatewayServer>(new GatewayServer(std::move(impl)));
}

GatewayServer::~GatewayServer() { shutdown(milliseconds(0)); }

void GatewayServer::end_grace() {
  std::lock_guard lock(impl_->mutex);
  impl_->grace_ended = true;
  impl_->drained.notify_all();
}

std::uint16_t GatewayServer::port() const { return impl_->port; }

std::size_t GatewayServer::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

void GatewayServer::serve(std::shared_ptr<GatewayState> state) {
  Impl &impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.serving || impl.stopped) return;
    impl.serving = true;
  }
  impl.state = std::move(state);
  impl.continuation_writing.emplace();
  for (auto &context : impl.contexts) impl.guards.push_back(asio::make_work_guard(*context));
  for (std::size_t i = 0; i < impl.contexts.size(); ++i) {
    asio::co_spawn(*impl.contexts[i], impl.accept_connections(i), [](std::exception_ptr failure) {
      if (failure) platform::log_event("Gateway listener ended abnormally.");
    });
  }
  for (auto &context : impl.contexts) impl.threads.emplace_back([ctx = context.get()] { ctx->run(); });
}

void GatewayServer::shutdown(milliseconds grace) {
  Impl &impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.stopped) return;
    impl.stopped = true;
  }
  for (std::size_t i = 0; i < impl.contexts.size(); ++i) {
    asio::post(*impl.contexts[i], [&impl, i] {
      beast::error_code ignored;
      impl.listeners[i]->close(ignored);
      impl.refusal_ended[i]->cancel();
    });
  }
  if (impl.state) impl.state->signal_stop();
  impl.each_connection([](Connection &c) {
    c.closing = true;
    if (!c.busy) c.close();
  });
  {
    std::unique_lock lock(impl.mutex);
    impl.drained.wait_for(lock, grace, [&impl] { return impl.connections.empty() || impl.grace_ended; });
  }
  // Every connection is closed on its thread. An answer still waiting on its upstream
  // would not notice before the upstream sends again, so nothing waits for them to end:
  // once each thread has gone past the closes, the threads end.
  impl.each_connection([](Connection &c) { c.close(); });
  {
    std::unique_lock lock(impl.mutex);
    impl.closing_threads = impl.contexts.size();
    for (auto &context : impl.contexts) {
      asio::post(*context, [&impl] {
        std::lock_guard passed(impl.mutex);
        if (--impl.closing_threads == 0) impl.drained.notify_all();
      });
    }
    impl.drained.wait_for(lock, milliseconds(500),
                          [&impl] { return impl.closing_threads == 0 || impl.connections.empty(); });
  }
  impl.guards.clear();
  for (auto &context : impl.contexts) context->stop();
  for (auto &thread : impl.threads)
    if (thread.joinable()) thread.join();
  // What the connections still hold goes now, with the threads' pending work, before the
  // stop goes on: their answers' trace captures end here.
  impl.end_contexts();
  impl.continuation_writing.reset();
}

}  // namespace tessary::gateway
