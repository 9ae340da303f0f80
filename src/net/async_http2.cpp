/*
 * Runs one HTTP/2 exchange as coroutines. libcurl only opens the connection; the Http2Transport
 * then adopts it and does the TLS handshake and the stream on the same socket. After the
 * handshake, open, read and write_body share one pattern: advance the transport, check whether it
 * has what is needed, otherwise suspend in wait_io and try again. The executor watches the socket
 * through a BorrowedSocket while the connection keeps ownership, so the watcher has to let go
 * before the connection closes it. The transport's deadline covers connecting as well as
 * everything after it.
 */
#include "net/async_http2.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "net/http_exchange_engine.hpp"
#include "net/net_messages.hpp"

namespace tessary::net {
namespace {

namespace asio = boost::asio;
using detail::Http2Transport;
using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;

// Delivers a wait's error code as a value instead of an exception, so a cancelled wait is an
// ordinary result.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// What curl wants watched while it connects; kept up to date by its callbacks.
struct CurlWatch {
  std::map<curl_socket_t, int> sockets;  // CURL_POLL_IN, _OUT or _INOUT
  // Sockets curl let go of since the last look: a number seen again is a new socket.
  std::set<curl_socket_t> removed;
  std::optional<Clock::time_point> timer;

  // curl calls this from inside its own functions, so it only notes the wish; the loop in connect
  // acts on it afterwards.
  static int on_socket(CURL *, curl_socket_t socket, int what, void *user, void *) {
    auto &watch = *static_cast<CurlWatch *>(user);
    if (what == CURL_POLL_REMOVE) {
      watch.sockets.erase(socket);
      watch.removed.insert(socket);
    } else {
      watch.sockets[socket] = what;
    }
    return 0;
  }
  // curl gives a delay relative to now. Stored as a point in time, it does not start over when
  // another socket wakes the loop first. A negative delay means no timer, and 0 is due at once.
  static int on_timer(CURLM *, long milliseconds, void *user) {
    auto &watch = *static_cast<CurlWatch *>(user);
    if (milliseconds < 0) {
      watch.timer.reset();
    } else {
      watch.timer = Clock::now() + std::chrono::milliseconds(milliseconds);
    }
    return 0;
  }
};

// A descriptor for a socket somebody else owns: it never closes it.
struct BorrowedSocket {
  BorrowedSocket(const asio::any_io_executor &executor, int fd) : descriptor(executor, fd) {}
  ~BorrowedSocket() {
    boost::system::error_code ignored;
    // Pending waits end, then release gives the number back; otherwise the descriptor's own
    // destructor would close a socket that belongs to curl.
    descriptor.cancel(ignored);
    (void)descriptor.release();
  }
  Descriptor descriptor;
};

// Which socket became ready for what (CURL_CSELECT_*), or fd -1 when the time came.
struct Readiness {
  int fd = -1;
  int events = 0;
};

// A failed or cancelled wait answers the same empty Readiness as the timer. The descriptor is held
// by reference and must outlive the wait.
asio::awaitable<Readiness> wait_for(Descriptor &descriptor, Descriptor::wait_type type, int fd, int events) {
  auto [error] = co_await descriptor.async_wait(type, kAwait);
  co_return error ? Readiness{} : Readiness{fd, events};
}

asio::awaitable<Readiness> wait_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(kAwait);
  co_return Readiness{};
}

// The first of curl's sockets to become ready, or the time `until` coming.
asio::awaitable<Readiness> first_ready(std::map<int, std::unique_ptr<BorrowedSocket>> &sockets, const CurlWatch &watch,
                                       Clock::time_point until) {
  const auto executor = co_await asio::this_coro::executor;
  using Operation = decltype(asio::co_spawn(executor, wait_until(until), asio::deferred));
  std::vector<Operation> operations;
  // The timer always goes in first, so the group is not empty even while curl has no socket yet,
  // and the wait is sure to end.
  operations.push_back(asio::co_spawn(executor, wait_until(until), asio::deferred));
  for (const auto &[fd, what] : watch.sockets) {
    Descriptor &descriptor = sockets.at(fd)->descriptor;
    if (what & CURL_POLL_IN) {
      operations.push_back(
          asio::co_spawn(executor, wait_for(descriptor, Descriptor::wait_read, fd, CURL_CSELECT_IN), asio::deferred));
    }
    if (what & CURL_POLL_OUT) {
      operations.push_back(
          asio::co_spawn(executor, wait_for(descriptor, Descriptor::wait_write, fd, CURL_CSELECT_OUT), asio::deferred));
    }
  }
  // The group cancels the losers and completes only after they have ended too, so no wait still
  // refers to a descriptor once this returns.
  auto group = asio::experimental::make_parallel_group(std::move(operations));
  auto [order, failures, results] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order lists the operations as they finished: with the timer at 0 and a read at 1, an order of
  // {1, 0} picks results[1]. A second socket that was ready as well is still ready in the next
  // round.
  co_return results[order[0]];
}

// The buffer holds curl's detailed text when it wrote one; left empty, the general text for the
// code stands in.
std::string curl_failure(CURLcode code, const char *error_text) {
  return error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
}

// Opens the connection with curl's multi interface, waiting on its sockets and timer
// through the executor.
asio::awaitable<Result<detail::CurlConnection>> connect(const detail::Http2Target &target,
                                                        const HttpClientOptions &options, char *error_text,
                                                        Clock::time_point deadline) {
  auto *easy = static_cast<CURL *>(detail::connect_only_handle(target, options, error_text));
  if (easy == nullptr) co_return fail(kRequestSetupFailed);
  CURLM *multi = curl_multi_init();
  // Owns both handles from here on; the socket joins it once connected.
  detail::CurlConnection owner(easy, multi, -1);
  // Tested only after the owner exists, so that the easy handle is released on this path too.
  if (multi == nullptr) co_return fail(kClientCreateFailed);
  CurlWatch watch;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlWatch::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &watch);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlWatch::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &watch);
  // The callbacks have to be in place by now: adding the handle makes curl ask for a timer, and
  // that sets the loop below going.
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) co_return fail(kRequestStartFailed);

  const auto executor = co_await asio::this_coro::executor;
  std::map<int, std::unique_ptr<BorrowedSocket>> sockets;
  std::optional<CURLcode> result;
  while (!result) {
    int left = 0;
    // Results are collected before each wait; waiting first could sleep until the deadline on a
    // transfer that is already done.
    while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    if (result) break;
    // Example: curl closes socket 9 and opens another that gets number 9 again. It is then in both
    // sets, so the old descriptor goes here and a new one is made below.
    std::erase_if(sockets, [&](const auto &entry) {
      return !watch.sockets.contains(entry.first) || watch.removed.contains(entry.first);
    });
    watch.removed.clear();
    for (const auto &[fd, what] : watch.sockets) {
      if (!sockets.contains(fd)) sockets.emplace(fd, std::make_unique<BorrowedSocket>(executor, fd));
    }
    const Clock::time_point until = watch.timer ? std::min(*watch.timer, deadline) : deadline;
    const Readiness ready = co_await first_ready(sockets, watch, until);
    // An empty Readiness before the deadline was curl's own timer and is passed on to curl; only
    // past the deadline does it end the attempt.
    if (ready.fd < 0 && Clock::now() >= deadline) co_return fail(kConnectTimeout);
    int running = 0;
    curl_multi_socket_action(multi, ready.fd < 0 ? CURL_SOCKET_TIMEOUT : ready.fd, ready.events, &running);
  }
  // These watchers must be gone before open registers the same socket with the executor again.
  sockets.clear();
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);  // the buffer belongs to the caller's frame
  if (*result != CURLE_OK) co_return fail(curl_failure(*result, error_text));
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) {
    co_return fail(kConnectFailed);
  }
  owner.set_fd(static_cast<int>(socket));
  co_return std::move(owner);
}

}  // namespace

struct AsyncHttp2Exchange::Impl {
  Impl(const HttpRequest &request, const HttpClientOptions &options)
      : transport(detail::make_http2_transport(request, options)), limit(options.total_timeout) {}

  // Waits until the socket can move the exchange on; false when the exchange's time
  // ran out first (the exchange then ends with a time-out).
  // `wake_at` ends the wait early (answering true) without ending the exchange.
  asio::awaitable<bool> wait_io(std::optional<Clock::time_point> wake_at = std::nullopt) {
    // Bytes the transport already holds do not make the socket readable again, so waiting for them
    // could stall.
    if (transport->input_buffered()) co_return true;
    const auto until = transport->deadline().value_or(Clock::time_point::max());
    if (Clock::now() >= until) co_return timed_out();
    using namespace asio::experimental::awaitable_operators;
    // With the deadline 30 s away and wake_at 2 s away, the timer fires after 2 s; the test below
    // finds the deadline still ahead and answers true.
    asio::steady_timer timer(co_await asio::this_coro::executor, wake_at ? std::min(*wake_at, until) : until);
    Descriptor &descriptor = socket->descriptor;
    // Writability is waited for only on demand: an idle socket is nearly always writable, and the
    // wait would return at once over and over.
    if (transport->wants_write()) {
      // The first side to finish cancels the others. An error counts as finishing because it
      // arrives as a value; as an exception it would leave `||` waiting for another side to
      // succeed.
      co_await (descriptor.async_wait(Descriptor::wait_read, kAwait) ||
                descriptor.async_wait(Descriptor::wait_write, kAwait) || timer.async_wait(kAwait));
    } else {
      co_await (descriptor.async_wait(Descriptor::wait_read, kAwait) || timer.async_wait(kAwait));
    }
    if (Clock::now() >= until) co_return timed_out();
    co_return true;
  }

  // Records the time-out in the transport, where take_read finds its text later; the fixed false
  // lets wait_io return the call directly.
  bool timed_out() {
    transport->time_out("exchange took longer than " + std::to_string(limit.count()) + " ms");
    return false;
  }

  std::unique_ptr<Http2Transport> transport;
  // Declared after the transport and so destroyed before it: when open fails halfway, the
  // descriptor still lets go before the connection closes. Null until connected.
  std::unique_ptr<BorrowedSocket> socket;
  // Kept for the time-out's text only; the waits go by the transport's deadline.
  std::chrono::milliseconds limit;
};

// The arguments are taken by value so that they live in the coroutine's frame across its
// suspensions.
asio::awaitable<Result<std::unique_ptr<AsyncHttp2Exchange>>> AsyncHttp2Exchange::open(HttpRequest request,
                                                                                      HttpClientOptions options) {
  detail::initialize_curl();
  TSY_CO_TRY(detail::check_headers(request.headers));
  TSY_CO_ASSIGN_OR_RETURN(auto target, detail::split_http2_target(request.url));
  auto impl = std::make_unique<Impl>(request, options);
  // Connecting gets the transport's own deadline, so a slow connect leaves less time for the
  // handshake and the answer.
  const auto deadline = impl->transport->deadline().value_or(Clock::time_point::max());

  char error_text[CURL_ERROR_SIZE] = {};
  TSY_CO_ASSIGN_OR_RETURN(auto connection, co_await connect(target, options, error_text, deadline));
  // Read before the connection is moved into the transport.
  const int fd = connection.fd();
  impl->transport->adopt(std::move(connection), target);
  const auto executor = co_await asio::this_coro::executor;
  impl->socket = std::make_unique<BorrowedSocket>(executor, fd);

  while (true) {
    std::string failure;
    const auto progress = impl->transport->handshake_step(failure);
    if (progress == Http2Transport::Progress::failed) co_return fail(failure);
    if (progress == Http2Transport::Progress::done) break;
    if (!co_await impl->wait_io()) co_return fail(kTlsHandshakeTimeout);
  }
  if (Status opened = impl->transport->open_stream(request, target); !opened.ok()) {
    co_return std::move(opened).take_error();
  }

  Http2Transport &transport = *impl->transport;
  transport.advance();
  while (!transport.head_received() && !transport.finished()) {
    // A time-out leaves the loop rather than returning, so that its text is fetched through
    // take_read below.
    if (!co_await impl->wait_io()) break;
    transport.advance();
  }
  // Only the missing head is a failure: an answer that has already ended together with its head is
  // handed out as usual.
  if (!transport.head_received()) {
    HttpExchange::Read ended = transport.take_read();
    co_return fail(ended.error.empty() ? std::string("HTTP answer ended before its head") : ended.error);
  }
  // The constructor is private, which make_unique could not reach.
  co_return std::unique_ptr<AsyncHttp2Exchange>(new AsyncHttp2Exchange(std::move(impl)));
}

AsyncHttp2Exchange::AsyncHttp2Exchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AsyncHttp2Exchange::~AsyncHttp2Exchange() {
  // The descriptor lets go of the socket before the transport resets the stream and
  // curl closes the socket.
  if (impl_) impl_->socket.reset();
}

int AsyncHttp2Exchange::status() const { return impl_->transport->status; }
const std::vector<HttpHeader> &AsyncHttp2Exchange::headers() const { return impl_->transport->headers; }

asio::awaitable<HttpExchange::Read> AsyncHttp2Exchange::read(
    std::optional<std::chrono::steady_clock::time_point> until) {
  Http2Transport &transport = *impl_->transport;
  // Advancing before the first test lets a call whose `until` has passed still pick up what has
  // arrived.
  transport.advance();
  while (!transport.has_unread() && !transport.finished()) {
    if (until && Clock::now() >= *until) co_return HttpExchange::Read{};
    // The result needs no test: a time-out is recorded in the transport, and the loop's condition
    // and take_read deal with it.
    co_await impl_->wait_io(until);
    // A cancelled read takes nothing: what arrived stays for the next one.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return HttpExchange::Read{};
    transport.advance();
  }
  co_return transport.take_read();
}

asio::awaitable<HttpExchange::Read> AsyncHttp2Exchange::read_to_end(std::uint64_t limit) {
  std::string body;
  while (true) {
    HttpExchange::Read next = co_await read();
    // The end, a failure and the empty result of a cancelled read all stop here, and each carries
    // the bytes gathered so far.
    if (next.kind != HttpExchange::Read::data) {
      next.bytes = std::move(body);
      co_return next;
    }
    body += next.bytes;
    // Exactly `limit` bytes pass. With a limit of 10 and two pieces of 6, the first is kept and
    // the second makes 12, which fails as too_large.
    if (body.size() > limit) {
      HttpExchange::Read over;
      over.kind = HttpExchange::Read::failed;
      over.failure = HttpFailure::too_large;
      over.error = "response body exceeds " + std::to_string(limit) + " bytes";
      over.bytes = std::move(body);
      co_return over;
    }
  }
}

asio::awaitable<Status> AsyncHttp2Exchange::write_body(std::string bytes) {
  Http2Transport &transport = *impl_->transport;
  transport.advance();
  // An exchange that is over leaves the loop even with a full queue, and the transport's
  // write_body then gives the answer.
  while (transport.body_queue_full() && !transport.finished()) {
    // This wait also watches for input, which matters here: the peer's window updates, which allow
    // more body to be sent, arrive by reading.
    co_await impl_->wait_io();
    transport.advance();
  }
  co_return transport.write_body(bytes);
}

void AsyncHttp2Exchange::finish_body() { impl_->transport->finish_body(); }

}  // namespace tessary::net
