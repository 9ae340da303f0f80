/*
 * Opens the two ends of a WebSocket relay and runs them under one session. accept_websocket_client
 * finishes the upgrade a client asked for, while dial_websocket resolves, connects, adds TLS for
 * "wss" and performs the client handshake. Both wrap the stream in a BeastEnd, which hides whether
 * TLS lies beneath. run_websocket_pair then has each end feed frames into one shared event queue
 * while the session runs; when the session returns, it closes the queue and both sockets so that
 * the readers stop.
 */
#include "gateway/websocket_link.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/ascii_text.hpp"
#include "net/loopback_http.hpp"
#include "net/url_parts.hpp"

namespace tessary::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using Frame = WebSocketFrame;
constexpr auto kCloseHandshakeLimit = std::chrono::seconds(10);

websocket::stream_base::timeout relay_timeouts() {
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kCloseHandshakeLimit;  // also bounds the close handshake
  // A quiet conversation may stay open as long as its ends want; only the closing handshake has a
  // limit.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  return limits;
}

// The stream type is the only thing that differs between a plain and a TLS connection. Reads and
// writes use the WebSocket layer, and shut goes down to the TCP socket in both cases.
template <class Stream>
class BeastEnd final : public WebSocketEnd {
 public:
  // `keep` holds what the stream relies on (a TLS context) for as long as it lives.
  explicit BeastEnd(std::unique_ptr<websocket::stream<Stream>> ws, std::shared_ptr<void> keep = nullptr)
      : ws_(std::move(ws)), keep_(std::move(keep)) {}

  asio::awaitable<void> read_into(WebSocketEvents &events, WebSocketEvent::Side side) override {
    // Beast calls this from inside async_read, where nothing can be awaited, hence try_push. It
    // holds a reference to events, so it must be removed before this coroutine returns.
    ws_->control_callback([&events, side](websocket::frame_type kind, beast::string_view payload) {
      // A close is reported below instead, once the read has ended and the peer's code and reason
      // can be read from the stream.
      if (kind == websocket::frame_type::close) return;
      // A control frame that finds the queue full is dropped rather than stalling the read.
      events.try_push({side, Frame{kind == websocket::frame_type::ping ? Frame::Kind::ping : Frame::Kind::pong,
                                   std::string(payload), 1000}});
    });
    for (;;) {
      // A fresh buffer for each message, as async_read appends to what the buffer already holds.
      beast::flat_buffer buffer;
      beast::error_code ec;
      co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // A peer that closes properly yields two events, the close frame and then an empty one
        // marking the end. A broken connection yields only the empty one.
        if (ec == websocket::error::closed) {
          const websocket::close_reason &reason = ws_->reason();
          WebSocketEvent closed{side, Frame{Frame::Kind::close, std::string(reason.reason.c_str()),
                                            static_cast<std::uint16_t>(reason.code)}};
          co_await events.push(std::move(closed));
        }
        WebSocketEvent ended{side, std::nullopt};
        co_await events.push(std::move(ended));
        break;
      }
      // Named, not braced in the co_await: GCC 12 would destroy the temporary twice.
      WebSocketEvent received{side, Frame{ws_->got_text() ? Frame::Kind::text : Frame::Kind::binary,
                                          beast::buffers_to_string(buffer.data())}};
      const bool queued = co_await events.push(std::move(received));
      // A refused push stops the reading at once, without an end event.
      if (!queued) break;
    }
    ws_->control_callback();
  }

  // Gives false when the operation failed, whatever the frame kind; the error itself is not passed
  // on.
  asio::awaitable<bool> write(const Frame &frame) override {
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    switch (frame.kind) {
      case Frame::Kind::text:
      case Frame::Kind::binary:
        // The text or binary mode stays set on the stream, so it is chosen anew for each message.
        ws_->text(frame.kind == Frame::Kind::text);
        co_await ws_->async_write(asio::buffer(frame.payload), token);
        break;
      case Frame::Kind::ping: {
        // A control frame carries at most 125 bytes of payload, which is also the capacity of
        // ping_data, so longer input is cut first.
        const websocket::ping_data payload(frame.payload.substr(0, 125).c_str());
        co_await ws_->async_ping(payload, token);
        break;
      }
      case Frame::Kind::pong: {
        const websocket::ping_data payload(frame.payload.substr(0, 125).c_str());
        co_await ws_->async_pong(payload, token);
        break;
      }
      case Frame::Kind::close: {
        websocket::close_reason reason(static_cast<websocket::close_code>(frame.close_code));
        // The close code takes 2 of the 125 payload bytes, which leaves 123 for the reason.
        reason.reason = frame.payload.substr(0, 123).c_str();
        // Sends the close frame and also waits for the peer's, for no longer than the handshake
        // limit set in relay_timeouts.
        co_await ws_->async_close(reason, token);
        break;
      }
    }
    co_return !ec;
  }

  void shut() override {
    beast::error_code ec;
    // Closing the socket makes a pending read finish with an error, which lets read_into end. An
    // error from the close is dropped, as the connection is being given up anyway.
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

 private:
  std::unique_ptr<websocket::stream<Stream>> ws_;
  std::shared_ptr<void> keep_;
};

bool is_websocket_error(const beast::error_code &ec) {
  // All of Beast's WebSocket errors share one category, so any member of it serves for the
  // comparison. Socket and TLS errors belong to others.
  return ec.category() == websocket::make_error_code(websocket::error::closed).category();
}

// Entries are trimmed and compared without regard to case: "chat, v2" lists "V2" but not "v".
bool lists_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (base::equals_ignoring_ascii_case(base::trim_ascii(list.substr(0, comma)), token)) return true;
    // npos + 1 wraps to 0, so without this the last entry would be tested forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct Address {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
};

std::optional<Address> address_of(std::string_view url) {
  std::optional<net::UrlParts> parts = net::parse_url_parts(url);
  // URLs that carry a user name or password are refused together with those of other schemes.
  if (!parts || (parts->scheme != "ws" && parts->scheme != "wss") || parts->has_credentials) return std::nullopt;
  Address a;
  a.tls = parts->scheme == "wss";
  a.host = parts->host;
  a.port = parts->port.empty() ? (a.tls ? "443" : "80") : parts->port;
  const bool v6 = a.host.find(':') != std::string::npos;
  // A colon in the host marks an IPv6 address, which needs brackets in the Host header: "::1" with
  // port 8080 gives "[::1]:8080". The port appears only when the URL names one.
  a.host_header = (v6 ? "[" + a.host + "]" : a.host) + (parts->port.empty() ? "" : ":" + parts->port);
  std::string_view rest = url.substr(url.find("://") + 3);
  const std::size_t slash = rest.find_first_of("/?#");
  // The request target is the path and query without the fragment: "/a?b#c" gives "/a?b", "?b"
  // gives "/?b", and "#c" or nothing gives "/".
  a.target = slash == std::string_view::npos || rest[slash] == '#' ? "/" : std::string(rest.substr(slash));
  if (const std::size_t hash = a.target.find('#'); hash != std::string::npos) a.target.resize(hash);
  // The target is not empty here: it begins with "/" or "?", since a "#" in first place was
  // handled above.
  if (a.target.front() == '?') a.target.insert(0, "/");
  return a;
}

// The handshake on a connected stream, and the checks Beast leaves to its caller.
template <class Stream>
asio::awaitable<WebSocketDialOutcome> upgrade(std::unique_ptr<websocket::stream<Stream>> ws, const Address &address,
                                              const WebSocketDial &dial, std::shared_ptr<void> keep) {
  WebSocketDialOutcome out;
  ws->set_option(websocket::stream_base::timeout{dial.connect_timeout, websocket::stream_base::none(), false});
  // The decorator holds its own copies because the stream stores it. set replaces a field of the
  // same name, so the last of several equal names wins, and the offered protocol replaces one
  // given among the headers.
  ws->set_option(websocket::stream_base::decorator(
      [headers = dial.headers, offered = dial.offered_protocol](websocket::request_type &request) {
        for (const net::HttpHeader &header : headers) request.set(header.name, header.value);
        if (!offered.empty()) request.set(beast::http::field::sec_websocket_protocol, offered);
      }));
  beast::error_code ec;
  co_await ws->async_handshake(out.answer, address.host_header, address.target,
                               asio::redirect_error(asio::use_awaitable, ec));
  // A server that answers with ordinary HTTP, such as a 401, is not a failed dial; out.answer
  // holds its reply for the caller.
  if (ec == websocket::error::upgrade_declined && out.answer.result_int() != 101) {
    out.kind = WebSocketDialOutcome::Kind::answered;
    co_return out;
  }
  if (ec) {
    out.kind =
        is_websocket_error(ec) ? WebSocketDialOutcome::Kind::invalid_handshake : WebSocketDialOutcome::Kind::failed;
    out.error = ec.message();
    co_return out;
  }
  const std::string protocol(out.answer[beast::http::field::sec_websocket_protocol]);
  // No extension is set up on this stream, so an answer that names one cannot be honoured. A
  // chosen protocol must be among those offered: with "a, b" offered, "c" is refused, while an
  // answer naming none is accepted.
  if (!out.answer[beast::http::field::sec_websocket_extensions].empty() ||
      (!protocol.empty() && !lists_token(dial.offered_protocol, protocol))) {
    out.kind = WebSocketDialOutcome::Kind::invalid_handshake;
    co_return out;
  }
  // Replaces the dial's time limit, which was meant for the handshake, with the relay's own.
  ws->set_option(relay_timeouts());
  out.kind = WebSocketDialOutcome::Kind::connected;
  out.protocol = protocol;
  out.end = std::make_unique<BeastEnd<Stream>>(std::move(ws), std::move(keep));
  co_return out;
}

WebSocketDialOutcome failed(std::string error) {
  WebSocketDialOutcome out;
  out.error = std::move(error);
  return out;
}

}  // namespace

asio::awaitable<void> run_websocket_pair(WebSocketEnd &client, WebSocketEnd &upstream, WebSocketEvents &events,
                                         asio::awaitable<void> session) {
  using namespace asio::experimental::awaitable_operators;
  // Both readers wait on their sockets and would not notice that the session is over. Closing the
  // queue and the sockets afterwards ends them, and only then can the joined wait below complete.
  auto run_session = [&]() -> asio::awaitable<void> {
    co_await std::move(session);
    events.close();
    client.shut();
    upstream.shut();
  };
  co_await (client.read_into(events, WebSocketEvent::Side::client) &&
            upstream.read_into(events, WebSocketEvent::Side::upstream) && run_session());
}

// Only the scheme changes; everything from "://" on is kept as written. A URL that is already "ws"
// or "wss" gives none.
std::optional<std::string> websocket_url(std::string_view url) {
  std::optional<net::UrlParts> parts = net::parse_url_parts(url);
  if (!parts) return std::nullopt;
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  if (parts->scheme == "https") return "wss" + std::string(url.substr(colon));
  if (parts->scheme == "http") return "ws" + std::string(url.substr(colon));
  return std::nullopt;
}

asio::awaitable<std::unique_ptr<WebSocketEnd>> accept_websocket_client(UpgradedConnection connection,
                                                                       std::string protocol) {
  auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(connection.stream));
  // The stream served HTTP before and may still have a deadline running, which would cut off the
  // relay. The WebSocket layer keeps its own timers.
  beast::get_lowest_layer(*ws).expires_never();
  ws->set_option(relay_timeouts());
  ws->set_option(websocket::stream_base::decorator([protocol](websocket::response_type &response) {
    if (!protocol.empty()) response.set(beast::http::field::sec_websocket_protocol, protocol);
  }));
  beast::error_code ec;
  // The upgrade request has already been read from the connection, so it is passed in and Beast
  // only has to check and answer it.
  co_await ws->async_accept(connection.request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return nullptr;
  co_return std::make_unique<BeastEnd<beast::tcp_stream>>(std::move(ws));
}

asio::awaitable<WebSocketDialOutcome> dial_websocket(asio::any_io_executor executor, WebSocketDial dial) {
  std::optional<Address> address = address_of(dial.url);
  if (!address) co_return failed("invalid WebSocket URL");
  beast::error_code ec;
  asio::ip::tcp::resolver resolver(executor);
  auto found =
      co_await resolver.async_resolve(address->host, address->port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed(ec.message());
  beast::tcp_stream tcp(executor);
  // One deadline covers the whole connect, however many resolved addresses are tried.
  tcp.expires_after(dial.connect_timeout);
  co_await tcp.async_connect(found, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed(ec.message());
  net::keep_from_children(tcp.socket());
  tcp.expires_never();
  if (!address->tls) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(tcp));
    co_return co_await upgrade(std::move(ws), *address, dial, nullptr);
  }
  // Shared so that the finished end can hold the context for as long as its stream lives.
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_default_verify_paths(ec);
  context->set_verify_mode(asio::ssl::verify_peer);
  // Verifying the chain shows only that a certificate is genuine; this check ties it to the host
  // that was dialled.
  context->set_verify_callback(asio::ssl::host_name_verification(address->host));
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto ws = std::make_unique<websocket::stream<TlsStream>>(std::move(tcp), *context);
  // Must precede the TLS handshake, whose first message carries the name; a server with several
  // sites picks its certificate by it.
  if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), address->host.c_str()))
    co_return failed("TLS server name could not be set");
  // The TLS handshake gets the full connect time-out afresh, and the timer is switched off again
  // before the WebSocket layer starts its own.
  beast::get_lowest_layer(*ws).expires_after(dial.connect_timeout);
  co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed(ec.message());
  beast::get_lowest_layer(*ws).expires_never();
  co_return co_await upgrade(std::move(ws), *address, dial, context);
}

}  // namespace tessary::gateway
