#include "net/async_http_client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>

#include "base/ascii_text.hpp"
#include "net/net_messages.hpp"

namespace tessary::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

class CurlLoop;

// One request on its way. The answer side (head, received bytes, end) is shared with
// the body's reader under `mutex`; the rest belongs to the loop's thread.
struct Transfer : std::enable_shared_from_this<Transfer> {
  std::shared_ptr<CurlLoop> loop;
  CURL *easy = nullptr;
  curl_slist *header_list = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  AsyncHttpRequest request;  // owns the URL and the body libcurl points into
  std::size_t window = 0;

  // A streamed request body.
  std::string upload;
  std::size_t upload_offset = 0;
  bool upload_ended = false;
  bool upload_failed = false;
  bool send_paused = false;
  bool pump_running = false;
  bool in_multi = false;

  std::mutex mutex;
  AsyncCondition changed;
  int status = 0;
  std::vector<HttpHeader> headers;
  bool head_done = false;
  std::string received;
  bool receive_paused = false;
  bool finished = false;
  bool abandoned = false;
  std::optional<HttpSendFailure> failure;
  Clock::time_point last_progress = Clock::now();

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
};

void post_to_loop(const std::shared_ptr<Transfer> &transfer,
                  void (*action)(CurlLoop &, const std::shared_ptr<Transfer> &));

// What one io_context needs to drive libcurl: a multi handle (the connection pool),
// a watcher per socket, libcurl's timer and the read time-out sweep. Used on the
// io_context's thread only, except `shut_down`, which anybody may read.
class CurlLoop : public std::enable_shared_from_this<CurlLoop> {
 public:
  CurlLoop(asio::any_io_executor executor, const AsyncHttpOptions &options)
      : executor(std::move(executor)), options(options) {
    timer_.emplace(this->executor);
    sweep_.emplace(this->executor);
  }
  ~CurlLoop() { shutdown(); }

  Status open() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return fail(kClientCreateFailed);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return ok_status();
  }

  // An easy handle for a new transfer: one a finished transfer left (reset to libcurl's
  // defaults) or a new one. Setting a handle up costs more than the exchange itself on
  // a fast upstream. Null when none can be made.
  CURL *take_easy() {
    if (idle_easy_.empty()) return curl_easy_init();
    CURL *easy = idle_easy_.back();
    idle_easy_.pop_back();
    return easy;
  }

  // Keeps a finished transfer's handle for the next one (up to a bound).
  void give_back(CURL *easy) {
    if (shut_down.load() || idle_easy_.size() >= kIdleEasyHandles) {
      curl_easy_cleanup(easy);
      return;
    }
    curl_easy_reset(easy);
    idle_easy_.push_back(easy);
  }

  // Hands a configured transfer to libcurl; false when the loop is gone or libcurl
  // refuses it.
  bool start(const std::shared_ptr<Transfer> &transfer) {
    if (shut_down.load() || curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) return false;
    transfer->in_multi = true;
    active_.emplace(transfer->easy, transfer);
    arm_sweep();
    return true;
  }

  // Ends a transfer nobody waits for any more.
  void abandon(const std::shared_ptr<Transfer> &transfer) {
    {
      std::lock_guard lock(transfer->mutex);
      transfer->abandoned = true;
    }
    if (!shut_down.load()) end_transfer(*transfer, std::nullopt);
  }

  // The reader took what was waiting: a paused answer flows again.
  void resume_receive(const std::shared_ptr<Transfer> &transfer) {
    if (shut_down.load() || !transfer->in_multi) return;
    {
      std::lock_guard lock(transfer->mutex);
      if (!transfer->receive_paused) return;
      transfer->receive_paused = false;
      transfer->last_progress = Clock::now();
    }
    apply_pause(*transfer);
    check_done();
  }

  // The next piece of a streamed request body (or its end) is there.
  void upload_ready(const std::shared_ptr<Transfer> &transfer) {
    if (shut_down.load() || !transfer->in_multi || !transfer->send_paused) return;
    transfer->send_paused = false;
    apply_pause(*transfer);
    check_done();
  }

  void shutdown() {
    if (shut_down.exchange(true)) return;
    auto active = std::move(active_);
    active_.clear();
    for (auto &[easy, transfer] : active) {
      curl_multi_remove_handle(multi_, easy);
      transfer->in_multi = false;
      finish(*transfer, HttpSendFailure{"HTTP client stopped", {}, false, false, false});
    }
    if (multi_ != nullptr) curl_multi_cleanup(multi_);  // closes the pooled connections
    multi_ = nullptr;
    for (CURL *easy : idle_easy_) curl_easy_cleanup(easy);
    idle_easy_.clear();
    // Every I/O object goes now, while the context's services still exist: the loop
    // itself may outlive the context.
    sockets_.clear();
    timer_.reset();
    sweep_.reset();
  }

  static curl_socket_t open_socket(void *user, curlsocktype purpose, curl_sockaddr *address) {
    auto *self = static_cast<CurlLoop *>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (address->socktype == SOCK_STREAM && (address->family == AF_INET || address->family == AF_INET6)) {
      const int probes = self->options.keepalive_probes;
      if (probes > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
    if (!self->watch(fd, fd, true)) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int close_socket(void *user, curl_socket_t fd) {
    auto *self = static_cast<CurlLoop *>(user);
    auto found = self->sockets_.find(fd);
    if (found != self->sockets_.end() && found->second->own) {
      self->sockets_.erase(found);  // closes the descriptor and cancels its waits
      return 0;
    }
    return ::close(fd);
  }

  static void finish(Transfer &transfer, std::optional<HttpSendFailure> failure) {
    {
      std::lock_guard lock(transfer.mutex);
      if (transfer.finished) return;
      transfer.finished = true;
      if (failure) transfer.failure = std::move(failure);
    }
    transfer.changed.notify_all();
  }

  asio::any_io_executor executor;
  const AsyncHttpOptions options;
  std::atomic<bool> shut_down{false};

 private:
  struct Watched {
    explicit Watched(const asio::any_io_executor &executor) : descriptor(executor) {}
    asio::posix::stream_descriptor descriptor;
    std::uint64_t id = 0;
    bool own = true;  // opened through open_socket; otherwise a duplicate of libcurl's own
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    // Raised when pending waits are cancelled, so that their late handlers are ignored.
    std::uint64_t ticket = 0;
  };

  // Watches `descriptor` under the name libcurl knows it by.
  bool watch(curl_socket_t name, int descriptor, bool own) {
    auto watched = std::make_unique<Watched>(executor);
    boost::system::error_code ec;
    watched->descriptor.assign(descriptor, ec);
    if (ec) return false;
    watched->id = ++next_socket_id_;
    watched->own = own;
    sockets_[name] = std::move(watched);
    return true;
  }

  static int on_socket(CURL *, curl_socket_t fd, int what, void *user, void *) {
    auto *self = static_cast<CurlLoop *>(user);
    auto found = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found == self->sockets_.end()) return 0;
      if (found->second->own)
        self->want(fd, *found->second, 0);
      else
        self->sockets_.erase(found);
      return 0;
    }
    if (found == self->sockets_.end()) {
      // A socket libcurl opened by itself (the resolver's wake-up pair): watch a
      // duplicate, so that its number never names somebody else's socket to epoll.
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return -1;
      if (!self->watch(fd, copy, false)) {
        ::close(copy);
        return -1;
      }
      found = self->sockets_.find(fd);
    }
    self->want(fd, *found->second, what);
    return 0;
  }

  // Waits for what libcurl now wants of the socket and nothing else: a wait left
  // pending on an idle pooled connection would keep the io_context busy.
  void want(curl_socket_t fd, Watched &watched, int what) {
    watched.wanted = what;
    const bool drop_read = watched.reading && !(what & CURL_POLL_IN);
    const bool drop_write = watched.writing && !(what & CURL_POLL_OUT);
    if (drop_read || drop_write) {
      boost::system::error_code ignored;
      watched.descriptor.cancel(ignored);
      watched.reading = watched.writing = false;
      ++watched.ticket;
    }
    arm(fd, watched);
  }

  static int on_timer(CURLM *, long timeout_ms, void *user) {
    auto *self = static_cast<CurlLoop *>(user);
    if (timeout_ms < 0) {
      self->timer_->cancel();
      return 0;
    }
    if (timeout_ms == 0) {
      // Due at once (every new transfer): run it next on this thread rather than through
      // the kernel timer. It replaces the pending deadline, as any new one does.
      self->timer_->cancel();
      asio::post(self->executor, [weak = self->weak_from_this()] {
        auto loop = weak.lock();
        if (!loop || loop->shut_down.load()) return;
        loop->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    self->timer_->expires_after(milliseconds(timeout_ms));
    self->timer_->async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      auto loop = weak.lock();
      if (!loop || ec || loop->shut_down.load()) return;
      loop->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void arm(curl_socket_t fd, Watched &watched) {
    auto wait = [&](asio::posix::descriptor_base::wait_type type, int bit) {
      watched.descriptor.async_wait(type,
                                    [self = shared_from_this(), fd, id = watched.id, ticket = watched.ticket,
                                     bit](boost::system::error_code ec) { self->ready(fd, id, ticket, bit, ec); });
    };
    if ((watched.wanted & CURL_POLL_IN) && !watched.reading) {
      watched.reading = true;
      wait(asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    }
    if ((watched.wanted & CURL_POLL_OUT) && !watched.writing) {
      watched.writing = true;
      wait(asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
    }
  }

  void ready(curl_socket_t fd, std::uint64_t id, std::uint64_t ticket, int bit, boost::system::error_code ec) {
    if (shut_down.load()) return;
    auto found = sockets_.find(fd);
    if (found == sockets_.end() || found->second->id != id) return;  // closed meanwhile
    Watched &watched = *found->second;
    if (watched.ticket != ticket) return;  // cancelled and waited for anew
    (bit == CURL_CSELECT_IN ? watched.reading : watched.writing) = false;
    if (ec == asio::error::operation_aborted) return;
    const int wanted_bit = bit == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(watched.wanted & wanted_bit)) return;
    act(fd, ec ? CURL_CSELECT_ERR : bit);
    found = sockets_.find(fd);
    if (found != sockets_.end() && found->second->id == id) arm(fd, *found->second);
  }

  void act(curl_socket_t fd, int bits) {
    if (shut_down.load()) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, bits, &running);
    check_done();
  }

  void check_done() {
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto found = active_.find(msg->easy_handle);
      if (found == active_.end()) continue;
      std::shared_ptr<Transfer> transfer = found->second;
      end_transfer(*transfer, failure_of(*transfer, msg->data.result));
    }
  }

  // Takes the transfer out of libcurl's hands; its connection stays pooled when it can
  // be reused.
  void end_transfer(Transfer &transfer, std::optional<HttpSendFailure> failure) {
    if (!transfer.in_multi) return;
    curl_multi_remove_handle(multi_, transfer.easy);
    transfer.in_multi = false;
    active_.erase(transfer.easy);  // callers hold their own reference
    // Nothing uses the handle once it is out of the multi handle.
    give_back(std::exchange(transfer.easy, nullptr));
    finish(transfer, std::move(failure));
  }

  static std::optional<HttpSendFailure> failure_of(Transfer &transfer, CURLcode code) {
    if (code == CURLE_OK) return std::nullopt;
    HttpSendFailure failure;
    const std::string own = curl_easy_strerror(code);
    failure.message = transfer.error_text[0] != '\0' ? std::string(transfer.error_text) : own;
    if (failure.message != own) failure.causes.push_back(own);
    curl_off_t connected = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONNECT_TIME_T, &connected);
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        failure.timeout = true;
        failure.connect = connected == 0;
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
        failure.connect = true;
        break;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_BAD_FUNCTION_ARGUMENT:
        failure.request_build = true;
        break;
      default:
        break;
    }
    return failure;
  }

  static void apply_pause(Transfer &transfer) {
    bool receive_paused = false;
    {
      std::lock_guard lock(transfer.mutex);
      receive_paused = transfer.receive_paused;
    }
    curl_easy_pause(transfer.easy, (receive_paused ? CURLPAUSE_RECV : 0) | (transfer.send_paused ? CURLPAUSE_SEND : 0));
  }

  // The read time-out: a transfer that got nothing for that long while neither its
  // reader nor its request body held it up ends as timed out.
  void arm_sweep() {
    if (options.read_timeout.count() <= 0 || sweeping_) return;
    sweeping_ = true;
    sweep_->expires_after(std::clamp(options.read_timeout / 8, milliseconds(5), milliseconds(1000)));
    sweep_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto loop = weak.lock();
      if (!loop || ec || loop->shut_down.load()) return;
      loop->sweeping_ = false;
      loop->sweep();
    });
  }

  void sweep() {
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Transfer>> silent;
    for (auto &[easy, transfer] : active_) {
      std::lock_guard lock(transfer->mutex);
      if (!transfer->receive_paused && !transfer->pump_running && now - transfer->last_progress >= options.read_timeout)
        silent.push_back(transfer);
    }
    for (auto &transfer : silent) {
      std::string text = "no answer data for " + std::to_string(options.read_timeout.count()) + " ms";
      end_transfer(*transfer, HttpSendFailure{std::move(text), {}, true, false, false});
    }
    if (!active_.empty()) arm_sweep();
  }

  CURLM *multi_ = nullptr;
  std::optional<asio::steady_timer> timer_;
  std::optional<asio::steady_timer> sweep_;
  bool sweeping_ = false;
  std::uint64_t next_socket_id_ = 0;
  // Handles of finished transfers, ready for the next ones (this loop's thread only).
  static constexpr std::size_t kIdleEasyHandles = 64;
  std::vector<CURL *> idle_easy_;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watched>> sockets_;
  std::unordered_map<CURL *, std::shared_ptr<Transfer>> active_;
};

// Shuts the loops of one io_context down while its reactor still exists, so that a
// context destroyed with connections still pooled closes them cleanly.
class CurlLoopRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit CurlLoopRegistry(asio::execution_context &context) : service(context) {}

  void add(std::weak_ptr<CurlLoop> loop) {
    std::lock_guard lock(mutex_);
    std::erase_if(loops_, [](const std::weak_ptr<CurlLoop> &l) { return l.expired(); });
    loops_.push_back(std::move(loop));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<CurlLoop>> loops;
    {
      std::lock_guard lock(mutex_);
      loops.swap(loops_);
    }
    for (auto &weak : loops)
      if (auto loop = weak.lock()) loop->shutdown();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<CurlLoop>> loops_;
};

asio::execution_context::id CurlLoopRegistry::id;

// Runs `action` on the transfer's loop thread, unless the loop is gone.
void post_to_loop(const std::shared_ptr<Transfer> &transfer,
                  void (*action)(CurlLoop &, const std::shared_ptr<Transfer> &)) {
  std::shared_ptr<CurlLoop> loop = transfer->loop;
  if (!loop || loop->shut_down.load()) return;
  asio::post(loop->executor, [loop, transfer, action] { action(*loop, transfer); });
}

void abandon_on_loop(CurlLoop &loop, const std::shared_ptr<Transfer> &transfer) { loop.abandon(transfer); }
void resume_on_loop(CurlLoop &loop, const std::shared_ptr<Transfer> &transfer) { loop.resume_receive(transfer); }

// ---- libcurl's per-transfer callbacks ----

size_t on_header(char *data, size_t size, size_t count, void *user) {
  auto *t = static_cast<Transfer *>(user);
  const std::string_view line(data, size * count);
  bool head_now = false;
  {
    std::lock_guard lock(t->mutex);
    t->last_progress = Clock::now();
    if (t->head_done) return size * count;  // trailers
    if (line.starts_with("HTTP/")) {
      t->headers.clear();
      const auto space = line.find(' ');
      t->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    } else if (base::trim_ascii(line).empty()) {
      head_now = t->head_done = t->status >= 200;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.push_back({base::lower_ascii(base::trim_ascii(line.substr(0, colon))),
                            std::string(base::trim_ascii(line.substr(colon + 1)))});
    }
  }
  if (head_now) t->changed.notify_all();
  return size * count;
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
  auto *t = static_cast<Transfer *>(user);
  const size_t bytes = size * count;
  {
    std::lock_guard lock(t->mutex);
    if (t->abandoned) return 0;  // ends the transfer
    if (t->received.size() >= t->window) {
      t->receive_paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl hands the same bytes again after the pause
    }
    t->received.append(data, bytes);
    t->last_progress = Clock::now();
  }
  t->changed.notify_all();
  return bytes;
}

// Reads the next piece of a streamed request body on the loop's executor.
asio::awaitable<void> pump_upload(std::shared_ptr<Transfer> t) {
  std::optional<BodyChunk> piece = co_await t->request.body_stream->next();
  t->pump_running = false;
  if (!piece)
    t->upload_ended = true;
  else if (!piece->ok())
    t->upload_failed = true;
  else {
    t->upload = std::move(**piece);
    t->upload_offset = 0;
  }
  t->last_progress = Clock::now();
  t->loop->upload_ready(t);
}

size_t on_upload(char *buffer, size_t size, size_t count, void *user) {
  auto *t = static_cast<Transfer *>(user);
  if (t->upload_offset < t->upload.size()) {
    const size_t n = std::min(size * count, t->upload.size() - t->upload_offset);
    std::memcpy(buffer, t->upload.data() + t->upload_offset, n);
    t->upload_offset += n;
    if (t->upload_offset == t->upload.size()) {
      t->upload.clear();
      t->upload_offset = 0;
    }
    return n;
  }
  if (t->upload_ended) return 0;
  if (t->upload_failed) return CURL_READFUNC_ABORT;
  t->send_paused = true;
  if (!t->pump_running) {
    // Started from the loop rather than from inside this callback: the pump may find
    // its piece at once, and un-pausing before this callback has paused would be lost.
    t->pump_running = true;
    asio::post(t->loop->executor,
               [t = t->shared_from_this()] { asio::co_spawn(t->loop->executor, pump_upload(t), asio::detached); });
  }
  return CURL_READFUNC_PAUSE;
}

bool equals_name(const HttpHeader &header, std::string_view name) {
  return base::equals_ignoring_ascii_case(header.name, name);
}

// Framing headers are libcurl's to write: a caller's content-length becomes the length
// of a streamed body, and transfer-encoding is dropped.
void take_framing_headers(AsyncHttpRequest &request) {
  for (const auto &h : request.headers) {
    if (!equals_name(h, "content-length") || request.body_length || !request.body_stream) continue;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(h.value.c_str(), &end, 10);
    if (!h.value.empty() && end != nullptr && *end == '\0') request.body_length = value;
  }
  std::erase_if(request.headers, [](const HttpHeader &h) {
    return equals_name(h, "content-length") || equals_name(h, "transfer-encoding");
  });
}

Status configure(Transfer &t, CurlLoop &loop) {
  AsyncHttpRequest &request = t.request;
  take_framing_headers(request);
  TSY_TRY(check_request_headers(request.headers));
  t.easy = loop.take_easy();
  if (t.easy == nullptr) return fail(kClientCreateFailed);
  const AsyncHttpOptions &o = loop.options;
  auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(t.easy, option, value) == CURLE_OK; };
  bool ok = set(CURLOPT_URL, request.url.c_str()) && set(CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(CURLOPT_FOLLOWLOCATION, 0L) && set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_ERRORBUFFER, t.error_text) &&
            set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L) &&
            set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(CURLOPT_HTTP_CONTENT_DECODING, 0L) &&
            set(CURLOPT_HEADERFUNCTION, &on_header) && set(CURLOPT_HEADERDATA, &t) &&
            set(CURLOPT_WRITEFUNCTION, &on_body) && set(CURLOPT_WRITEDATA, &t) &&
            set(CURLOPT_OPENSOCKETFUNCTION, &CurlLoop::open_socket) && set(CURLOPT_OPENSOCKETDATA, &loop) &&
            set(CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::close_socket) && set(CURLOPT_CLOSESOCKETDATA, &loop) &&
            set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count())) &&
            set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count())) && set(CURLOPT_TCP_KEEPALIVE, 1L) &&
            set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepalive_idle.count())) &&
            set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepalive_interval.count())) &&
            set(CURLOPT_MAXAGE_CONN, static_cast<long>(o.pooled_idle.count())) && set(CURLOPT_PRIVATE, &t);
  if (ok && !o.use_proxy) ok = set(CURLOPT_PROXY, "");
  // The certificates OpenSSL's SSL_CERT_FILE names, when set, as the HTTP/2 transport
  // trusts them; otherwise libcurl's own bundle.
  if (const char *bundle = std::getenv("SSL_CERT_FILE"); ok && bundle != nullptr && *bundle != '\0')
    ok = set(CURLOPT_CAINFO, bundle);

  bool has_accept = false;
  bool has_content_type = false;
  for (const auto &h : request.headers) {
    has_accept = has_accept || equals_name(h, "accept");
    has_content_type = has_content_type || equals_name(h, "content-type");
    // "Name;" is how an empty value is sent; "Name:" would drop the header.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // Nothing of the library's own: no 100-continue round trip, no default Accept or
  // form content type.
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  if (!has_accept) t.header_list = curl_slist_append(t.header_list, "Accept:");
  if (!has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  ok = ok && t.header_list != nullptr && set(CURLOPT_HTTPHEADER, t.header_list);

  const std::string &method = request.method;
  const bool streamed = request.body_stream != nullptr;
  const bool has_body = streamed || !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (ok && method == "HEAD") {
    ok = set(CURLOPT_NOBODY, 1L);
  } else if (ok && has_body) {
    ok = set(CURLOPT_POST, 1L);
    if (streamed) {
      const curl_off_t length = request.body_length ? static_cast<curl_off_t>(*request.body_length) : -1;
      ok = ok && set(CURLOPT_READFUNCTION, &on_upload) && set(CURLOPT_READDATA, &t) &&
           set(CURLOPT_POSTFIELDSIZE_LARGE, length);
    } else {
      ok = ok && set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) &&
           set(CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  if (ok && method != "GET" && method != "HEAD" && method != "POST") ok = set(CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!ok) return fail(kRequestSetupFailedPrefix + std::string(t.error_text));
  return ok_status();
}

// An answer body read as it arrives.
class AnswerBody final : public BodyStream {
 public:
  explicit AnswerBody(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  ~AnswerBody() override {
    if (!done_) post_to_loop(transfer_, &abandon_on_loop);
  }

  asio::awaitable<std::optional<BodyChunk>> next() override {
    if (done_) co_return std::nullopt;
    Transfer &t = *transfer_;
    std::unique_lock lock(t.mutex);
    while (t.received.empty() && !t.finished) co_await t.changed.wait(lock);
    if (!t.received.empty()) {
      std::string piece;
      piece.swap(t.received);
      const bool paused = t.receive_paused;
      lock.unlock();
      if (paused) post_to_loop(transfer_, &resume_on_loop);
      co_return BodyChunk(std::move(piece));
    }
    done_ = true;
    if (t.failure) co_return BodyChunk(fail(t.failure->message));
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<Transfer> transfer_;
  bool done_ = false;
};

// Abandons the transfer when the sending coroutine is given up before the head.
struct AbandonUnlessReleased {
  std::shared_ptr<Transfer> transfer;
  ~AbandonUnlessReleased() {
    if (transfer) post_to_loop(transfer, &abandon_on_loop);
  }
};

}  // namespace

std::string AsyncHttpAnswer::header(std::string_view name) const { return find_header(headers, name); }

struct AsyncHttpClient::Impl {
  explicit Impl(AsyncHttpOptions o) : options(std::move(o)) {}
  ~Impl() {
    for (auto &[context, loop] : loops) {
      if (loop->shut_down.load()) continue;
      asio::post(loop->executor, [loop = loop] { loop->shutdown(); });
    }
  }

  Result<std::shared_ptr<CurlLoop>> loop_for(const asio::any_io_executor &executor) {
    asio::execution_context &context = asio::query(executor, asio::execution::context);
    std::lock_guard lock(mutex);
    for (auto &[owner, loop] : loops)
      if (owner == &context && !loop->shut_down.load()) return loop;
    std::erase_if(loops, [&](const auto &entry) { return entry.first == &context; });
    auto loop = std::make_shared<CurlLoop>(executor, options);
    TSY_TRY(loop->open());
    // Registered after the loop's timers exist, so that the context shuts the
    // registry down before its reactor.
    asio::use_service<CurlLoopRegistry>(context).add(loop);
    loops.emplace_back(&context, loop);
    return loop;
  }

  const AsyncHttpOptions options;
  std::mutex mutex;
  std::vector<std::pair<asio::execution_context *, std::shared_ptr<CurlLoop>>> loops;
};

AsyncHttpClient::AsyncHttpClient(AsyncHttpOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

AsyncHttpClient::~AsyncHttpClient() = default;

const AsyncHttpOptions &AsyncHttpClient::options() const { return impl_->options; }

asio::awaitable<HttpSendOutcome> AsyncHttpClient::send(AsyncHttpRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto loop = impl_->loop_for(executor);
  if (!loop.ok()) co_return HttpSendFailure{loop.error(), {}, false, false, true};

  auto transfer = std::make_shared<Transfer>();
  transfer->loop = *loop;
  transfer->window = std::max<std::size_t>(impl_->options.receive_window, 1);
  transfer->request = std::move(request);
  if (Status built = configure(*transfer, **loop); !built.ok())
    co_return HttpSendFailure{built.error(), {}, false, false, true};
  if (!(*loop)->start(transfer)) co_return HttpSendFailure{"HTTP request could not be started", {}, false, false, true};

  AbandonUnlessReleased guard{transfer};
  std::unique_lock lock(transfer->mutex);
  while (!transfer->head_done && !transfer->finished) co_await transfer->changed.wait(lock);
  if (!transfer->head_done) {
    guard.transfer = nullptr;
    co_return transfer->failure.value_or(HttpSendFailure{"HTTP answer ended before its head", {}, false, false, false});
  }
  AsyncHttpAnswer answer{transfer->status, transfer->headers, nullptr};
  lock.unlock();
  guard.transfer = nullptr;
  answer.body = std::make_unique<AnswerBody>(std::move(transfer));
  co_return answer;
}

}  // namespace tessary::net
