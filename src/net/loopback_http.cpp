#include "net/loopback_http.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii_text.hpp"
#include "platform/descriptor_inheritance.hpp"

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
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  const std::uint16_t bound = acceptor.local_endpoint(ec).port();
  if (ec) return fail(ec.message());
  return bound;
}

bool keep_from_children(tcp::socket &socket) { return platform::set_close_on_exec(socket.native_handle()).ok(); }

namespace {

std::string visible_value(http::fields::const_iterator it, const http::fields &fields) {
  if (it == fields.end()) return {};
  std::string value(it->value());
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  return value;
}

bool is_loopback_name(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || base::equals_ignoring_ascii_case(host, "localhost");
}

bool is_decimal_port(std::string_view digits) {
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
  auto [name, port] = split_host_port(rest);
  return is_loopback_name(name) && (!port || is_decimal_port(*port));
}

asio::awaitable<bool> read_request_body(beast::tcp_stream &stream, beast::flat_buffer &buffer, RequestParser &parser,
                                        std::size_t limit) {
  parser.body_limit(limit);
  beast::error_code ec;
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

unsigned oversized_head_status(const http::request_header<> &head) { return head.target().empty() ? 414 : 431; }

asio::awaitable<void> close_after_early_answer(beast::tcp_stream &stream, std::chrono::milliseconds linger) {
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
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
  for (const auto &[name, value] : answer.headers) response.set(name, value);
  response.body() = std::move(answer.body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  beast::error_code ec;
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && keep_alive;
}

}  // namespace tessary::net
