/*
 * Runs loopback servers for tests: an HTTP server for HTTP/1.1 and HTTP/2, plain or over TLS, and
 * a CONNECT proxy that relays bytes. LoopbackListener gives each accepted connection a thread;
 * there the HTTP server looks at the first bytes, picks H1Stream or H2Connection, and passes the
 * handler a FakeStream. An HTTP/1.1 handler runs on the connection thread and writes to the socket
 * itself. HTTP/2 handlers have threads of their own and post their output to the connection
 * thread, which alone touches the nghttp2 session. Answered requests are stored under the Impl
 * mutex, and `changed` wakes the tests waiting for them.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

namespace tessary::testing {
namespace {

using std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The 24 bytes an HTTP/2 client sends first. The protocol is chosen by comparing these with the
// start of the connection, over TLS too, whatever ALPN settled on.
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  for (auto &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  const auto a = s.find_first_not_of(" \t");
  // Text made only of blanks ends here; the substr below would otherwise start at npos and throw.
  if (a == std::string_view::npos) return {};
  return std::string(s.substr(a, s.find_last_not_of(" \t") - a + 1));
}

// One accepted connection: a blocking socket, with TLS on top for https servers.
struct Link {
  // Link owns neither member: the code that made it frees `ssl` and closes `fd`.
  int fd = -1;
  SSL *ssl = nullptr;

  // Bytes that TLS has already decrypted no longer make the socket readable, so a caller that
  // polled without asking this first could wait for data it already holds.
  bool has_buffered() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
  // Bytes read (> 0), or <= 0 at the end or on an error.
  long read(char *buf, std::size_t size) {
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(size));
    return ::recv(fd, buf, size, 0);
  }
};

bool send_all(Link &link, std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL covers plain sockets;
    // SSL_write has no such flag and relies on the SIGPIPE mask set in accept_loop.
    const long n = link.ssl != nullptr ? SSL_write(link.ssl, bytes.data(), static_cast<int>(bytes.size()))
                                       : ::send(link.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Receives into `buffer`; false on end, error or `timeout` without data.
bool receive_some(Link &link, std::string &buffer, milliseconds timeout) {
  // The timeout covers this one wait, not a whole message: a caller that loops starts a new wait
  // each time.
  if (!link.has_buffered()) {
    pollfd p{link.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  }
  char chunk[16384];
  const long n = link.read(chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  return true;
}

bool has_header(const Headers &headers, std::string_view name) {
  // Only the stored name is lowered, so `name` must be given in lower case.
  return std::any_of(headers.begin(), headers.end(), [&](const auto &h) { return lower(h.first) == name; });
}

// ---- HTTP/1.1 ----

class H1Stream : public FakeStream {
 public:
  // `buffered` holds what was read while the protocol was being chosen, which is the start of the
  // request head.
  H1Stream(Link &link, std::string buffered) : link_(link), in_(std::move(buffered)) {}

  bool read_head() {
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!receive_some(link_, in_, std::chrono::seconds(10))) return false;
    std::string head = in_.substr(0, end);
    // What follows the blank line is already body and stays in `in_` for read_body.
    in_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // The first and last space delimit the target: in "GET /a HTTP/1.1" they are at 3 and 6,
    // giving two characters from 4. A line with a single space has s1 == s2 and is refused.
    const auto s1 = first.find(' '), s2 = first.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return false;
    request_.method = first.substr(0, s1);
    request_.target = first.substr(s1 + 1, s2 - s1 - 1);
    request_.version = first.substr(s2 + 1);
    // `line_end` is npos once the last line has been taken, or at once when the request line
    // stands alone, so no header is read then.
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon != std::string::npos)
        request_.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
    // Chunked coding wins over a content-length. With neither, header() returns an empty string,
    // strtoull makes it 0, and the body counts as ended at once.
    if (lower(request_.header("transfer-encoding")).find("chunked") != std::string::npos) {
      chunked_in_ = true;
    } else {
      remaining_ = std::strtoull(request_.header("content-length").c_str(), nullptr, 10);
      body_done_ = remaining_ == 0;
    }
    return true;
  }

  const RecordedRequest &request() const override { return request_; }
  bool body_ended() const override { return body_done_; }

  std::optional<std::string> read_body(milliseconds timeout) override {
    // An empty result means either the end of the body or a timeout; body_ended() tells the two
    // apart.
    if (body_done_) return std::nullopt;
    if (!chunked_in_) {
      if (in_.empty() && !receive_some(link_, in_, timeout)) return std::nullopt;
      // At most the announced length is taken: with 5 bytes remaining and 8 buffered, the piece is
      // 5 bytes and 3 stay behind.
      std::string piece = in_.substr(0, remaining_);
      in_.erase(0, piece.size());
      remaining_ -= piece.size();
      body_done_ = remaining_ == 0;
      request_.body += piece;
      return piece;
    }
    while (true) {
      const auto eol = in_.find("\r\n");
      if (eol != std::string::npos) {
        // strtoull stops at the first character that is not a hex digit, so a chunk extension
        // after the size is ignored.
        const std::size_t size = std::strtoull(in_.substr(0, eol).c_str(), nullptr, 16);
        if (size == 0) {
          // The zero chunk ends the body only once the blank line after it has arrived. In
          // "0\r\n\r\n" that is found at `eol` itself; with trailers it comes later.
          const auto trailer_end = in_.find("\r\n\r\n", eol);
          if (trailer_end != std::string::npos || in_.compare(eol, 4, "\r\n\r\n") == 0) {
            body_done_ = true;
            return std::nullopt;
          }
        } else if (in_.size() >= eol + 2 + size + 2) {
          // A chunk is handed out only when it is complete with its closing CRLF: "5\r\nhello\r\n"
          // has eol 1 and needs 1 + 2 + 5 + 2 = 10 bytes. One call therefore returns one chunk as
          // the client framed it, however the network split it.
          std::string piece = in_.substr(eol + 2, size);
          in_.erase(0, eol + 2 + size + 2);
          request_.body += piece;
          return piece;
        }
      }
      // On a timeout the partial chunk stays in `in_`, so a later call goes on from there.
      if (!receive_some(link_, in_, timeout)) return std::nullopt;
    }
  }

  void respond(int status, const Headers &headers) override {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Fake\r\n";
    for (const auto &[n, v] : headers) head += n + ": " + v + "\r\n";
    // Without a content-length the client needs another way to find the end of the body, so write
    // and finish switch to chunk framing.
    chunked_out_ = !has_header(headers, "content-length");
    if (chunked_out_) head += "transfer-encoding: chunked\r\n";
    // serve() reads one request per connection, so the client is told not to reuse it.
    head += "connection: close\r\n\r\n";
    responded_ = true;
    send_all(link_, head);
  }

  void write(std::string_view bytes) override {
    // An empty piece must not be framed: as a chunk it would be "0\r\n\r\n", which is the end
    // marker.
    if (bytes.empty()) return;
    if (!chunked_out_) {
      send_all(link_, bytes);
      return;
    }
    char size[32];
    // The size goes out in hex: 26 bytes are announced as "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    send_all(link_, std::string(size) + std::string(bytes) + "\r\n");
  }

  void finish() override {
    // `ended_` keeps the end marker from being sent twice, as close_unfinished calls this after a
    // handler that may have finished already, and from being sent at all after abort.
    if (chunked_out_ && !ended_) send_all(link_, "0\r\n\r\n");
    ended_ = true;
  }

  void abort() override {
    // The socket is shut down but not closed, since serve() still owns the descriptor. The client
    // sees the stream stop before its announced end.
    ended_ = true;
    ::shutdown(link_.fd, SHUT_RDWR);
  }

  void close_unfinished() {
    // A handler that returned without answering still gives the client a complete response instead
    // of a wait.
    if (!responded_) respond(500, {{"content-length", "0"}});
    finish();
  }

 private:
  Link &link_;
  std::string in_;
  RecordedRequest request_;
  bool chunked_in_ = false;
  std::uint64_t remaining_ = 0;
  bool body_done_ = false;
  bool chunked_out_ = false;
  bool responded_ = false;
  bool ended_ = false;
};

// ---- HTTP/2 over cleartext ----

class H2Connection;

// Shared by two threads: the handler's, which calls the public methods, and the connection's,
// which fills `body_in` and drains `out`. The session refers to it by a bare pointer.
class H2Stream : public FakeStream {
 public:
  H2Stream(H2Connection &conn, int32_t id) : conn_(conn), id_(id) { request_.version = "HTTP/2"; }
  const RecordedRequest &request() const override { return request_; }
  bool body_ended() const override;
  std::optional<std::string> read_body(milliseconds timeout) override;
  void respond(int status, const Headers &headers) override;
  void write(std::string_view bytes) override;
  void finish() override;
  void abort() override;

  H2Connection &conn_;
  int32_t id_;
  RecordedRequest request_;
  // Guarded by the connection's mutex.
  std::deque<std::string> body_in;
  // Set by the frame that ends the request, by the closing of the stream, or by the end of the
  // connection, so a waiting reader wakes in each case.
  bool body_end = false;
  std::string out;
  bool out_end = false;
  bool aborted = false;
  bool responded = false;
  // True while nghttp2 has parked the stream for lack of output; the next write must then resume
  // it.
  bool deferred = false;
  std::thread thread;
};

class H2Connection {
 public:
  H2Connection(Link &link, FakeHttpServer::Handler handler, std::function<void(RecordedRequest)> record)
      : link_(link), handler_(std::move(handler)), record_(std::move(record)), wake_(::eventfd(0, EFD_NONBLOCK)) {}

  ~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    ::close(wake_);
  }

  // `already_read` has to include the client preface, because the nghttp2 server session expects
  // to see it. This returns only after every handler thread has been joined, so the link and this
  // object outlive them.
  void serve(const std::string &already_read) {
    nghttp2_session_callbacks *cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Connection::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Connection::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &H2Connection::on_frame_send);
    nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    bool alive = feed(already_read);
    while (alive) {
      // Posted work runs before the flush, so that the frames it queues go out before the loop
      // waits.
      run_ops();
      if (!flush()) break;
      // When nghttp2 wants neither to read nor to write, the session is over.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      pollfd p[2] = {{link_.fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      // With decrypted bytes at hand the poll is skipped, and the socket is marked readable by
      // hand.
      if (link_.has_buffered())
        p[0].revents = POLLIN;
      else if (::poll(p, 2, 200) < 0)
        break;
      // One read resets the counter, however many posts raised it; left unread, it would make each
      // later poll return at once.
      if (p[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_, &v, sizeof v);
      }
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[16384];
        const long n = link_.read(buf, sizeof buf);
        if (n <= 0) break;
        alive = feed(std::string_view(buf, static_cast<size_t>(n)));
      }
    }
    {
      // From here on post drops its work, and readers blocked in read_body wake with the end of
      // the body instead of waiting out their timeout.
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto &[id, s] : streams_) s->body_end = true;
    }
    cv_.notify_all();
    // Joined without the mutex, because the handlers need it to finish.
    for (auto &[id, s] : streams_)
      if (s->thread.joinable()) s->thread.join();
  }

  void post(std::function<void()> op) {
    {
      std::lock_guard lock(mutex_);
      // Once the loop has ended nobody would run the operation, so it is dropped without an error
      // to the caller.
      if (closed_) return;
      ops_.push_back(std::move(op));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_, &one, sizeof one);
  }

  nghttp2_session *session() { return session_; }
  // Writes what the session has queued; false when the connection is gone.
  bool flush() {
    // nghttp2 hands out one piece per call and 0 when nothing is left. It runs on_frame_send and
    // read_stream_data from in here, and both lock `mutex_`, so the caller must not hold it.
    while (true) {
      const uint8_t *data;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!send_all(link_, std::string_view(reinterpret_cast<const char *>(data), static_cast<size_t>(n))))
        return false;
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;

 private:
  bool feed(std::string_view bytes) {
    if (bytes.empty()) return true;
    // The receive callbacks run inside this call, on this thread, and take `mutex_` themselves.
    return nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()) >= 0;
  }

  void run_ops() {
    std::deque<std::function<void()>> ops;
    {
      std::lock_guard lock(mutex_);
      // The queue is emptied under the lock but run outside it: the operations lock `mutex_`
      // again, which would deadlock. Anything posted meanwhile waits for the next round.
      ops.swap(ops_);
    }
    for (auto &op : ops) op();
  }

  static H2Connection &self(void *user) { return *static_cast<H2Connection *>(user); }

  static int on_begin_headers(nghttp2_session *, const nghttp2_frame *frame, void *user) {
    // Trailers also arrive as HEADERS but in another category; without this check they would
    // replace the running stream with an empty one.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto &c = self(user);
    std::lock_guard lock(c.mutex_);
    c.streams_[frame->hd.stream_id] = std::make_shared<H2Stream>(c, frame->hd.stream_id);
    return 0;
  }

  static int on_header(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name, size_t namelen,
                       const uint8_t *value, size_t valuelen, uint8_t, void *user) {
    auto &c = self(user);
    std::lock_guard lock(c.mutex_);
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    std::string n(reinterpret_cast<const char *>(name), namelen), v(reinterpret_cast<const char *>(value), valuelen);
    RecordedRequest &r = it->second->request_;
    // Of the pseudo-headers only the method and path are recorded; others, such as :authority, are
    // dropped. HTTP/2 names are already lower case, as RecordedRequest::header needs.
    if (n == ":method")
      r.method = v;
    else if (n == ":path")
      r.target = v;
    else if (!n.starts_with(":"))
      r.headers.emplace_back(n, v);
    return 0;
  }

  static int on_frame_recv(nghttp2_session *, const nghttp2_frame *frame, void *user) {
    auto &c = self(user);
    std::shared_ptr<H2Stream> s;
    {
      std::lock_guard lock(c.mutex_);
      auto it = c.streams_.find(frame->hd.stream_id);
      // Connection-level frames such as SETTINGS carry stream id 0, match no entry and end here.
      if (it == c.streams_.end()) return 0;
      s = it->second;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->body_end = true;
    }
    c.cv_.notify_all();
    // The handler starts as soon as the request head is complete, so it can answer while the body
    // is still arriving. The joinable() test keeps it to one thread per stream.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !s->thread.joinable()) {
      s->thread = std::thread([&c, s] {
        c.handler_(*s);
        bool responded, ended;
        {
          std::lock_guard lock(c.mutex_);
          responded = s->responded;
          ended = s->out_end || s->aborted;
        }
        // respond and finish lock the mutex themselves, so the flags were copied first. A handler
        // that answered but did not finish gets only the finish; one that aborted gets no finish.
        if (!responded) s->respond(500, {});
        if (!ended) s->finish();
        // Recorded after the handler, when `request_.body` holds the pieces that were read.
        c.record_(s->request_);
      });
    }
    return 0;
  }

  // A complete answer sent while the request body is still open: ask the client to
  // stop sending without an error, as HTTP/2 servers do.
  static int on_frame_send(nghttp2_session *session, const nghttp2_frame *frame, void *user) {
    if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto &c = self(user);
    bool request_open;
    {
      std::lock_guard lock(c.mutex_);
      auto it = c.streams_.find(frame->hd.stream_id);
      request_open = it != c.streams_.end() && !it->second->body_end;
    }
    // This runs inside nghttp2_session_mem_send, so the reset is only queued; the loop in flush
    // sends it on a following turn.
    if (request_open) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int on_data(nghttp2_session *, uint8_t, int32_t stream_id, const uint8_t *data, size_t len, void *user) {
    auto &c = self(user);
    {
      std::lock_guard lock(c.mutex_);
      auto it = c.streams_.find(stream_id);
      if (it == c.streams_.end()) return 0;
      // Each piece is kept apart, so read_body returns the body in the pieces nghttp2 delivered.
      it->second->body_in.emplace_back(reinterpret_cast<const char *>(data), len);
    }
    c.cv_.notify_all();
    return 0;
  }

  static int on_stream_close(nghttp2_session *, int32_t stream_id, uint32_t, void *user) {
    auto &c = self(user);
    {
      std::lock_guard lock(c.mutex_);
      auto it = c.streams_.find(stream_id);
      // The entry stays in the map after the stream closes, because its handler and posted
      // operations may still use the object.
      if (it != c.streams_.end()) it->second->body_end = true;
    }
    c.cv_.notify_all();
    return 0;
  }

  Link &link_;
  FakeHttpServer::Handler handler_;
  std::function<void(RecordedRequest)> record_;
  int wake_;
  nghttp2_session *session_ = nullptr;
  // Keeps each stream alive until the connection object goes; the lambdas in respond, write and
  // abort capture a bare `this`.
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::deque<std::function<void()>> ops_;
  bool closed_ = false;
};

bool H2Stream::body_ended() const {
  std::lock_guard lock(conn_.mutex_);
  // The end is reported only after the last buffered piece has been taken, so a reader does not
  // miss data that came with it.
  return body_end && body_in.empty();
}

std::optional<std::string> H2Stream::read_body(milliseconds timeout) {
  std::unique_lock lock(conn_.mutex_);
  conn_.cv_.wait_for(lock, timeout, [this] { return !body_in.empty() || body_end; });
  // Buffered pieces come before the end flag. An empty queue here means the body has ended or the
  // wait timed out.
  if (body_in.empty()) return std::nullopt;
  std::string piece = std::move(body_in.front());
  body_in.pop_front();
  request_.body += piece;
  return piece;
}

ssize_t read_stream_data(nghttp2_session *, int32_t, uint8_t *buf, size_t length, uint32_t *flags,
                         nghttp2_data_source *source, void *) {
  auto *s = static_cast<H2Stream *>(source->ptr);
  std::lock_guard lock(s->conn_.mutex_);
  // nghttp2 sets `length` for each frame: with 20000 bytes waiting and a length of 16384, the
  // first call takes 16384 and leaves 3616.
  const size_t n = std::min(length, s->out.size());
  std::memcpy(buf, s->out.data(), n);
  s->out.erase(0, n);
  // The end can travel with the last bytes or alone: if finish comes after `out` was drained, n is
  // 0 and an empty frame closes the stream.
  if (s->out.empty() && s->out_end) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    // Nothing to send yet, but more may come. nghttp2 stops asking until
    // nghttp2_session_resume_data is called, so the flag tells write to do that.
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void H2Stream::respond(int status, const Headers &headers) {
  {
    std::lock_guard lock(conn_.mutex_);
    // Only the first answer counts; a second call leaves the queued one alone.
    if (responded) return;
    responded = true;
  }
  Headers all = headers;
  // HTTP/2 requires pseudo-headers before ordinary ones, so :status goes to the front.
  all.insert(all.begin(), {":status", std::to_string(status)});
  // `all` is captured by value: the operation runs later on the connection thread, when the
  // caller's headers may be gone, and `nva` points into the strings.
  conn_.post([this, all] {
    std::vector<nghttp2_nv> nva;
    for (const auto &[n, v] : all) {
      nva.push_back({const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(n.data())),
                     const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    // With a data provider the HEADERS frame does not end the stream, so even an empty body waits
    // for `out_end`.
    nghttp2_data_provider provider;
    provider.source.ptr = this;
    provider.read_callback = &read_stream_data;
    nghttp2_submit_response(conn_.session(), id_, nva.data(), nva.size(), &provider);
  });
}

void H2Stream::write(std::string_view bytes) {
  {
    std::lock_guard lock(conn_.mutex_);
    out.append(bytes);
  }
  conn_.post([this] {
    bool resume;
    {
      std::lock_guard lock(conn_.mutex_);
      // Taking and clearing the flag in one step lets several queued writes resume the stream only
      // once. If it was not deferred, nghttp2 collects the bytes from `out` by itself.
      resume = deferred;
      deferred = false;
    }
    if (resume) nghttp2_session_resume_data(conn_.session(), id_);
  });
}

void H2Stream::finish() {
  {
    std::lock_guard lock(conn_.mutex_);
    out_end = true;
  }
  // The empty write adds no bytes but resumes a deferred stream, which otherwise would not notice
  // `out_end`.
  write("");
}

void H2Stream::abort() {
  {
    std::lock_guard lock(conn_.mutex_);
    // Tells the handler's thread not to finish the stream after the reset.
    aborted = true;
  }
  // What was written goes out first; a reset would otherwise overtake it.
  conn_.post([this] {
    conn_.flush();
    nghttp2_submit_rst_stream(conn_.session(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
  });
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  // Only the wanted name is lowered, since both protocols store names in lower case. The first
  // match wins, and a missing header looks the same as an empty one.
  const std::string wanted = lower(name);
  for (const auto &[n, v] : headers)
    if (n == wanted) return v;
  return {};
}

namespace {

// A listening socket on 127.0.0.1 with a port the system picks; each accepted
// connection is served on a thread of its own. Stopping shuts the open
// connections down and waits for their threads. The queue of connections not yet
// accepted is the system's largest: a gateway that opens thousands of upstream
// connections at once must not see connects dropped (and timed out) by a queue a
// real service would not have.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::function<void(int)> serve) : serve_(std::move(serve)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0 in `addr`, which makes bind pick a free one; getsockname then writes the
    // real port back.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      throw std::runtime_error("fake server could not listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because the loop uses both descriptors at once.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackListener() { stop(); }

  // Stops accepting, shuts the open connections down and waits for their threads.
  void stop() {
    // After the first stop the descriptor is -1, so the destructor's call following an explicit
    // stop does nothing.
    if (listen_fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(stop_fd_, &one, sizeof one);
    // With the acceptor gone, no connection can be added after the shutdowns below and be missed.
    acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      // Shutdown wakes threads blocked on these sockets; they still close the descriptors
      // themselves.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      // The threads are moved out and joined without the lock, since each needs it in close_fd
      // before it can end.
      connections.swap(connections_);
    }
    for (auto &t : connections) t.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
    listen_fd_ = -1;
  }

  std::uint16_t port() const { return port_; }

  // Another socket of a connection, shut down when the listener stops.
  void track(int fd) {
    std::lock_guard lock(mutex_);
    open_fds_.insert(fd);
  }

  void close_fd(int fd) {
    // Callers may pass -1 for a socket they never opened.
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    // Erased and closed under one lock: otherwise stop could shut down a number the system had
    // already given to another socket.
    open_fds_.erase(fd);
    ::close(fd);
  }

 private:
  void accept_loop() {
    // A client that hangs up must not end the test process: this thread and the
    // connection threads it starts (which inherit the mask) never take SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (true) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      // `stop_fd_` is not read, so it stays readable and the loop cannot miss the stop.
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      // Entered before its thread starts, so close_fd finds it even if the connection ends
      // immediately. The finished thread itself stays in `connections_` until stop.
      open_fds_.insert(fd);
      connections_.emplace_back([this, fd] { serve_(fd); });
    }
  }

  std::function<void(int)> serve_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::set<int> open_fds_;
  std::vector<std::thread> connections_;
};

}  // namespace

struct FakeHttpServer::Impl {
  Handler handler;
  SSL_CTX *tls_context = nullptr;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ScriptedResponse> script;
  // In the order the requests arrived, whatever the order their answers ended in: a
  // client that sends one request after another's answer finds them in its own order.
  std::vector<RecordedRequest> recorded;
  // Runs parallel to `recorded`: entry i is the arrival number of request i, in ascending order.
  std::vector<std::uint64_t> arrivals;
  std::uint64_t next_arrival = 0;
  // HTTP/1 requests being answered: recorded only once their answer is done.
  std::size_t answering = 0;

  // Under `mutex`.
  void insert_locked(std::uint64_t arrival, RecordedRequest request) {
    // With arrivals 0 and 2 stored, number 1 gets position 1, so a slow first answer still lands
    // before a quicker later one.
    const auto later = std::upper_bound(arrivals.begin(), arrivals.end(), arrival);
    recorded.insert(recorded.begin() + (later - arrivals.begin()), std::move(request));
    arrivals.insert(later, arrival);
  }
  // Declared after the state its threads use, so it is destroyed first and joins them while that
  // state still exists.
  std::unique_ptr<LoopbackListener> listener;

  void record(RecordedRequest request) {
    {
      std::lock_guard lock(mutex);
      insert_locked(next_arrival++, std::move(request));
    }
    changed.notify_all();
  }

  void serve(int fd) {
    Link link{fd, nullptr};
    SSL_CTX *tls = nullptr;
    {
      // Locked because the TLS constructor sets the context when the acceptor is already running.
      std::lock_guard lock(mutex);
      tls = tls_context;
    }
    if (tls != nullptr) {
      link.ssl = SSL_new(tls);
      SSL_set_fd(link.ssl, fd);
      // A failed handshake, for instance when the client rejects the certificate, leaves no
      // recorded request.
      if (SSL_accept(link.ssl) != 1) {
        SSL_free(link.ssl);
        link.ssl = nullptr;
        listener->close_fd(fd);
        return;
      }
    }
    std::string start;
    // Stays true while the bytes so far match the preface. "GET" differs at its first byte and
    // ends the loop; a lone "P" could still be either protocol, so more is read.
    bool h2 = true;
    while (start.size() < kH2Preface.size() && h2) {
      if (!receive_some(link, start, std::chrono::seconds(10))) break;
      h2 = kH2Preface.starts_with(std::string_view(start).substr(0, std::min(start.size(), kH2Preface.size())));
    }
    if (h2 && start.size() >= kH2Preface.size()) {
      H2Connection conn(link, handler, [this](RecordedRequest r) { record(std::move(r)); });
      conn.serve(start);
    } else if (!start.empty()) {
      H1Stream stream(link, std::move(start));
      if (stream.read_head()) {
        std::uint64_t arrival = 0;
        {
          std::lock_guard lock(mutex);
          // Raised before the handler runs, so requests() can wait for an answer the client has
          // already seen.
          ++answering;
          arrival = next_arrival++;
        }
        handler(stream);
        stream.close_unfinished();
        {
          std::lock_guard lock(mutex);
          // Lowered under the same lock that stores the request, so a waiter who sees 0 also finds
          // it in `recorded`.
          --answering;
          insert_locked(arrival, stream.request());
        }
        changed.notify_all();
      }
    }
    // SSL_set_fd does not hand over the socket, so freeing the TLS object leaves the descriptor to
    // be closed separately.
    if (link.ssl != nullptr) SSL_free(link.ssl);
    listener->close_fd(fd);
  }
};

namespace {

int select_alpn(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen,
                void *) {
  // ALPN's wire form puts a length byte before each name. h2 comes first and is chosen when the
  // client offers both. The array is static because `chosen` may point into it after the return.
  static const unsigned char ours[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char *chosen = nullptr;
  // With no common protocol the handshake goes on without ALPN, and the first bytes decide.
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Handler()) {}

FakeHttpServer::FakeHttpServer(Handler handler, const FakeTls &tls) : FakeHttpServer(std::move(handler)) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, tls.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("fake HTTP server could not load its certificate");
  }
  SSL_CTX_set_alpn_select_cb(ctx, &select_alpn, nullptr);
  // The delegated constructor has already started the listener, so its threads may read this field
  // at the same time.
  std::lock_guard lock(impl_->mutex);
  impl_->tls_context = ctx;
}

FakeHttpServer::FakeHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  Impl *impl = impl_.get();
  // The default handler captures the Impl pointer, whose address stays the same while the server
  // exists. It takes the response under the lock but plays it outside, so delays in one answer do
  // not hold up the others.
  impl->handler = handler ? std::move(handler) : Handler([impl](FakeStream &stream) {
    std::optional<ScriptedResponse> next;
    {
      std::lock_guard lock(impl->mutex);
      if (!impl->script.empty()) {
        next = std::move(impl->script.front());
        impl->script.pop_front();
      }
    }
    // An unexpected extra request gets a 500 that says why, instead of leaving the client waiting.
    if (!next) {
      next.emplace();
      next->status = 500;
      next->chunks = {"no scripted response left"};
    }
    play(stream, *next);
  });
  // Created after the handler is set, because connections can be served from this moment.
  impl->listener = std::make_unique<LoopbackListener>([impl](int fd) { impl->serve(fd); });
}

FakeHttpServer::~FakeHttpServer() {
  // Must come first: the connection threads still use the TLS context and the rest of Impl until
  // they are joined.
  impl_->listener->stop();
  if (impl_->tls_context != nullptr) SSL_CTX_free(impl_->tls_context);
}

std::uint16_t FakeHttpServer::port() const { return impl_->listener->port(); }

std::string FakeHttpServer::url(std::string_view path) const {
  return (impl_->tls_context != nullptr ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port()) +
         std::string(path);
}

void FakeHttpServer::enqueue(ScriptedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.push_back(std::move(response));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  // A client may see its answer before the server thread has recorded the request;
  // give requests being answered a moment to land.
  std::unique_lock lock(impl_->mutex);
  // The wait is bounded: after 2 seconds the list is returned as it stands, without a request
  // whose handler is still running.
  impl_->changed.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->answering == 0; });
  return impl_->recorded;
}

bool FakeHttpServer::wait_for_requests(std::size_t count, milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // More requests than asked for also count as success; false means the timeout passed with too
  // few.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

void FakeHttpServer::play(FakeStream &stream, const ScriptedResponse &response) {
  // Reading until nothing comes back puts the body into the recorded request before the answer
  // starts.
  while (stream.read_body()) {
  }
  if (response.head_delay.count() > 0) std::this_thread::sleep_for(response.head_delay);
  Headers headers = response.headers;
  if (!response.chunked && !has_header(headers, "content-length")) {
    std::size_t total = 0;
    for (const auto &c : response.chunks) total += c.size();
    // A cut-short answer announces one byte too many: chunks of 3 and 4 bytes give a length of 8,
    // so the client is still missing a byte when the stream breaks.
    headers.emplace_back("content-length", std::to_string(total + (response.cut_short ? 1 : 0)));
  }
  stream.respond(response.status, headers);
  for (const auto &chunk : response.chunks) {
    // The delay comes before every chunk, including the first, so the client can see the response
    // head well ahead of the body.
    if (response.chunk_delay.count() > 0) std::this_thread::sleep_for(response.chunk_delay);
    stream.write(chunk);
  }
  if (response.cut_short) {
    // Gives the written bytes time to reach the client before the connection or stream is broken.
    std::this_thread::sleep_for(milliseconds(20));
    stream.abort();
  } else {
    stream.finish();
  }
}

// ---- tunnelling proxy ----

struct FakeTunnelProxy::Impl {
  mutable std::mutex mutex;
  std::vector<std::string> targets;
  std::unique_ptr<LoopbackListener> listener;

  // Copies both ways on one thread until either side ends or fails; the other direction then ends
  // too, as there is no half-closed state.
  static void relay(int a, int b) {
    char buf[16384];
    while (true) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        // The other entry of the pair is the target: data read from `a` (i = 0) goes to `b`, and
        // the reverse.
        Link to{p[1 - i].fd, nullptr};
        if (n <= 0 || !send_all(to, std::string_view(buf, static_cast<size_t>(n)))) return;
      }
    }
  }

  void serve(int fd) {
    Link client{fd, nullptr};
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos)
      if (!receive_some(client, head, std::chrono::seconds(10))) return finish(fd, -1);
    const auto end = head.find("\r\n\r\n");
    // A client may send tunnel data right behind its head. These bytes are already read, so they
    // must be forwarded before relay starts or they would be lost.
    const std::string rest = head.substr(end + 4);
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string prefix = "CONNECT 127.0.0.1:";
    // Only this loopback address is accepted. Other requests get a 403 and do not appear in
    // `targets`.
    if (line.rfind(prefix, 0) != 0) {
      send_all(client, "HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n");
      return finish(fd, -1);
    }
    const std::string target = line.substr(8, line.find(' ', 8) - 8);
    {
      std::lock_guard lock(mutex);
      // Noted before connecting, so a target that ends in a 502 is listed as well.
      targets.push_back(target);
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(target.substr(target.find(':') + 1).c_str())));
    if (::connect(upstream, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      send_all(client, "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n");
      return finish(fd, upstream);
    }
    // Lets stop() shut this side down too; relay polls without a time limit and has to be woken.
    listener->track(upstream);
    Link up{upstream, nullptr};
    // The 200 has to reach the client before any upstream byte, since the client reads the proxy's
    // answer first.
    if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") && (rest.empty() || send_all(up, rest)))
      relay(fd, upstream);
    finish(fd, upstream);
  }

  void finish(int fd, int upstream) {
    listener->close_fd(fd);
    // `upstream` is -1 when no socket was opened, which close_fd ignores.
    listener->close_fd(upstream);
  }
};

FakeTunnelProxy::FakeTunnelProxy() : impl_(std::make_unique<Impl>()) {
  Impl *impl = impl_.get();
  impl->listener = std::make_unique<LoopbackListener>([impl](int fd) { impl->serve(fd); });
}

// The connection threads use the mutex and list in Impl, so they are joined before it goes.
FakeTunnelProxy::~FakeTunnelProxy() { impl_->listener->stop(); }

std::string FakeTunnelProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->listener->port()); }

std::vector<std::string> FakeTunnelProxy::targets() const {
  // The copy is made under the lock, so a tunnel opening at the same time cannot change the list
  // halfway.
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

}  // namespace tessary::testing
