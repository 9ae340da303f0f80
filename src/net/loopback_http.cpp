#include "net/loopback_http.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessary::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

Result<std::uint16_t> listen_on_loopback(tcp::acceptor &acceptor) {
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  const std::uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) return fail(ec.message());
  return port;
}

std::string visible_header(const http::fields &fields, http::field name) {
  auto it = fields.find(name);
  if (it == fields.end()) return {};
  std::string value(it->value());
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  return value;
}

asio::awaitable<bool> read_request_body(beast::tcp_stream &stream, beast::flat_buffer &buffer, RequestParser &parser,
                                        std::size_t limit) {
  parser.body_limit(limit);
  beast::error_code ec;
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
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
