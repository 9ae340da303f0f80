#include "net/loopback_http.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii_text.hpp"
#include "platform/descriptor_inheritance.hpp"
#include "platform/peer_credentials.hpp"

namespace tessary::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

Result<std::uint16_t> listen_on_loopback(tcp::acceptor &acceptor, std::uint16_t port) {
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec.message());
  // Asio opens it without close-on-exec; a child holding it would keep the port.
  TSY_TRY(platform::set_close_on_exec(acceptor.native_handle()));
  // This has to come before bind: it lets a restarted server take its port again while old
  // connections on it are still in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Each call overwrites ec, so a step is skipped once one has failed; otherwise a later success
  // would hide the first error.
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  // With port 0 the system chooses during bind, so the number is read back from the socket.
  const std::uint16_t bound = acceptor.local_endpoint(ec).port();
  if (ec) return fail(ec.message());
  return bound;
}

bool keep_from_children(tcp::socket &socket) { return platform::set_close_on_exec(socket.native_handle()).ok(); }

namespace {

// Nothing reads from this descriptor: it holds a place in the descriptor table that can be freed
// when the table is full.
int open_spare_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The flags take effect within the accept itself, so a child started by another thread cannot
// inherit the connection before it is marked.
int accept_descriptor(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

// Closes a connection that is not served with a reset: neither end keeps a socket
// waiting out a close, and the peer learns at once.
void reset_descriptor(int fd) {
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

}  // namespace

OwnerAcceptor::OwnerAcceptor(tcp::acceptor &acceptor, std::function<bool()> make_room, PeerCheck peer_check)
    : acceptor_(acceptor),
      make_room_(std::move(make_room)),
      peer_check_(std::move(peer_check)),
      spare_(open_spare_descriptor()) {
  // The accept loop calls accept4 directly, and on a blocking listener an empty queue would stall
  // the whole thread. The acceptor must be open by now for the setting to take hold.
  beast::error_code ignored;
  acceptor_.native_non_blocking(true, ignored);
}

// Only the spare is owned here; the acceptor is held by reference and has to outlive this object.
OwnerAcceptor::~OwnerAcceptor() {
  if (spare_ >= 0) ::close(spare_);
}

OwnerAcceptor::Verdict OwnerAcceptor::check_peer(int fd) { return peer_check_ ? peer_check_(fd) : owners_.peer_of(fd); }

// Each round tries one accept, then returns a socket, retries at once, sleeps until the listener
// is readable, or pauses on a timer. Whether the acceptor is still open is checked at the top
// because it may have been closed during any of those waits.
asio::awaitable<std::optional<tcp::socket>> OwnerAcceptor::next(asio::any_io_executor executor) {
  using std::chrono::milliseconds;
  beast::error_code ec;
  for (;;) {
    if (!acceptor_.is_open()) co_return std::nullopt;
    // A flood of arrivals must not keep the listener's thread from its other work.
    if (++turns_ % 32 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // An earlier attempt to reopen the spare may have failed, so it is tried again each round.
    if (spare_ < 0) spare_ = open_spare_descriptor();
    const int fd = accept_descriptor(acceptor_.native_handle());
    if (fd >= 0) {
      pause_ = milliseconds(0);
      Verdict verdict = check_peer(fd);
      if (verdict == Verdict::unknown && spare_ >= 0) {
        // The look-up needed a descriptor of its own: out of them, the spare one lends it.
        ::close(spare_);
        verdict = check_peer(fd);
        spare_ = open_spare_descriptor();
      }
      // A verdict still unknown after the second look-up is refused like a foreign user.
      if (verdict != Verdict::this_user) {
        reset_descriptor(fd);
        continue;
      }
      tcp::socket socket(executor);
      // On success the socket owns fd and closes it; on failure fd still belongs to this loop,
      // which has to close it.
      socket.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      co_return std::optional<tcp::socket>(std::move(socket));
    }
    // Saved at once, because later calls such as make_room_ may overwrite errno.
    const int error = errno;
    // The connection went away before it was taken: the next may be fine.
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    bool wait_for_arrival = error == EAGAIN || error == EWOULDBLOCK;
    const bool exhausted = error == EMFILE || error == ENFILE;
    // A true result leads straight to another accept without a pause, so make_room must return
    // true only when it has really freed a descriptor.
    if (exhausted && make_room_ && make_room_()) continue;
    if (exhausted && spare_ >= 0) {
      ::close(spare_);
      const int taken = accept_descriptor(acceptor_.native_handle());
      // Reopening the spare below can change errno, so the result of this accept is kept first.
      const int taken_error = errno;
      if (taken >= 0) reset_descriptor(taken);
      spare_ = open_spare_descriptor();
      if (taken >= 0) continue;
      // Running out of descriptors does not prove that a connection is queued. If the retry found
      // none, the loop sleeps until one arrives instead of polling.
      wait_for_arrival = taken_error == EAGAIN || taken_error == EWOULDBLOCK;
    }
    if (wait_for_arrival) {
      co_await acceptor_.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return std::nullopt;
      if (!ec) continue;
    }
    // Failures in a row wait 10, 20, 40 ms and so on up to 1000 ms; an accepted descriptor sets
    // the pause back to zero. Closing the acceptor does not cut this timer short, so the end may
    // be noticed up to a second later.
    pause_ = std::clamp(pause_ * 2, milliseconds(10), milliseconds(1000));
    asio::steady_timer timer(co_await asio::this_coro::executor, pause_);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

namespace {

std::string visible_value(http::fields::const_iterator it, const http::fields &fields) {
  if (it == fields.end()) return {};
  std::string value(it->value());
  for (unsigned char c : value) {
    // One byte outside the range discards the whole value, so callers see the same empty string as
    // for an absent header.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  return value;
}

bool is_loopback_name(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || base::equals_ignoring_ascii_case(host, "localhost");
}

bool is_decimal_port(std::string_view digits) {
  // Five digits at most keep value below 100000, so the sum cannot overflow; 65536 is then refused
  // by the final comparison.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Splits "name:port" (the name may be "[v6]"); the port is empty when there is none.
std::pair<std::string_view, std::optional<std::string_view>> split_host_port(std::string_view text) {
  std::size_t name_end = 0;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return {text, std::nullopt};
    name_end = close + 1;
  } else {
    name_end = std::min(text.find(':'), text.size());
  }
  std::string_view name = text.substr(0, name_end);
  std::string_view rest = text.substr(name_end);
  if (rest.empty()) return {name, std::nullopt};
  // The "-" is a port that is_decimal_port refuses, so "[::1]x" cannot pass for a name without a
  // port.
  if (rest.front() != ':') return {text, std::string_view("-")};  // something else follows the name
  return {name, rest.substr(1)};
}

}  // namespace

std::string visible_header(const http::fields &fields, http::field name) {
  return visible_value(fields.find(name), fields);
}

std::string visible_header(const http::fields &fields, std::string_view name) {
  return visible_value(fields.find(name), fields);
}

bool is_loopback_host(std::string_view host, std::uint16_t port) {
  auto [name, given_port] = split_host_port(host);
  // The port is compared as text, so for port 8080 the value "localhost:08080" is refused although
  // it is a decimal port.
  return is_loopback_name(name) && given_port && is_decimal_port(*given_port) && *given_port == std::to_string(port);
}

bool is_loopback_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://"))
    rest = origin.substr(7);
  else if (origin.starts_with("https://"))
    rest = origin.substr(8);
  else
    return false;
  // A path is not split off, so it spoils the name or the port: "localhost/x" is no loopback name
  // and "80/x" is no decimal port.
  auto [name, port] = split_host_port(rest);
  return is_loopback_name(name) && (!port || is_decimal_port(*port));
}

asio::awaitable<beast::error_code> read_request_body(beast::tcp_stream &stream, beast::flat_buffer &buffer,
                                                     RequestParser &parser, std::size_t limit) {
  // A declared length was checked against the limit in force when the head was read:
  // it is compared here again.
  if (const auto declared = parser.content_length(); declared && *declared > limit)
    co_return beast::error_code(http::error::body_limit);
  // A chunked body declares no length, so the parser has to enforce the limit while it reads.
  parser.body_limit(limit);
  beast::error_code ec;
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

bool is_malformed_head(const beast::error_code &ec) {
  // Errors of other categories, such as a reset connection, come from the transport and not from
  // the text of the head.
  if (!ec || ec.category() != beast::error_code(http::error::bad_method).category()) return false;
  // The list names the exceptions, so any other error of the HTTP category counts as malformed.
  return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more &&
         ec != http::error::need_buffer && ec != http::error::header_limit && ec != http::error::body_limit &&
         ec != http::error::buffer_overflow && ec != http::error::stale_parser && ec != http::error::short_read;
}

unsigned transfer_coding_refusal(const http::fields &head) {
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return 0;
  std::vector<std::string_view> codings;
  for (auto field = first; field != last; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    while (!list.empty()) {
      const std::size_t comma = std::min(list.find(','), list.size());
      std::string_view element = list.substr(0, comma);
      list.remove_prefix(std::min(comma + 1, list.size()));
      element = element.substr(0, element.find(';'));  // a coding's parameters
      element = base::trim_ascii(element);
      if (!element.empty()) codings.push_back(element);
    }
  }
  auto is_chunked = [](std::string_view coding) { return base::equals_ignoring_ascii_case(coding, "chunked"); };
  // "gzip, chunked" passes here and ends as 501, while "chunked, gzip" gets 400; "chunked,
  // chunked" passes here but fails the next check.
  if (codings.empty() || !is_chunked(codings.back())) return 400;
  codings.pop_back();
  if (std::any_of(codings.begin(), codings.end(), is_chunked)) return 400;
  return codings.empty() ? 0 : 501;
}

unsigned oversized_head_status(const http::request_header<> &head) { return head.target().empty() ? 414 : 431; }

asio::awaitable<void> close_after_early_answer(beast::tcp_stream &stream, std::chrono::milliseconds linger) {
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // Set once for the whole loop: a client that keeps sending small pieces does not extend the
  // time.
  stream.expires_after(linger);
  // Bounded by the time limit as much as by the count.
  constexpr std::size_t kDiscardLimit = 64 * 1024 * 1024;
  std::array<char, 16 * 1024> scratch{};
  std::size_t discarded = 0;
  while (!ec && discarded < kDiscardLimit)
    discarded += co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().close(ec);
}

asio::awaitable<bool> send_loopback_answer(beast::tcp_stream &stream, unsigned version, bool keep_alive,
                                           LoopbackAnswer answer) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
  // set replaces a field of the same name, so an entry here overrides content_type, and a repeated
  // name keeps its last value only.
  for (const auto &[name, value] : answer.headers) response.set(name, value);
  response.body() = std::move(answer.body);
  response.keep_alive(keep_alive);
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  response.prepare_payload();
  beast::error_code ec;
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && keep_alive;
}

}  // namespace tessary::net
