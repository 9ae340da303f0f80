#pragma once
// The two WebSocket ends the gateway relays between: the client's connection, accepted
// after the gateway's upgrade, and the upstream's, opened by the gateway's own client
// handshake (plain or TLS). Each end has one reader that turns everything it receives,
// control frames included, into events on a shared queue; whoever owns the ends is the
// only writer. Closing an end while its reader waits is allowed: the reader then ends.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "gateway/gateway_message.hpp"
#include "net/async_streams.hpp"
#include "net/http_client.hpp"

namespace tessary::gateway {

// The close code of an end that goes away (the application stops).
inline constexpr std::uint16_t kGoingAway = 1001;

struct WebSocketFrame {
  enum class Kind { text, binary, ping, pong, close };
  Kind kind = Kind::text;
  std::string payload;              // for a close, its reason
  std::uint16_t close_code = 1000;  // for a close
};

// What a reader reports: a frame from one end, or that end's end (after an error or
// after its close handshake; `frame` is then empty).
struct WebSocketEvent {
  enum class Side { client, upstream };
  Side side = Side::client;
  std::optional<WebSocketFrame> frame;
};
using WebSocketEvents = net::BoundedQueue<WebSocketEvent>;

class WebSocketEnd {
 public:
  virtual ~WebSocketEnd() = default;
  // Reads until the end closes or fails, pushing every frame to `events`; pushes the
  // end's end last. Control frames are reported too (pings are also answered).
  virtual boost::asio::awaitable<void> read_into(WebSocketEvents &events, WebSocketEvent::Side side) = 0;
  // Sends one frame; false once the end is unusable. A close starts the close handshake.
  virtual boost::asio::awaitable<bool> write(const WebSocketFrame &frame) = 0;
  // Drops the connection at once (a reader still waiting ends).
  virtual void shut() = 0;
};

// Runs the readers of both ends into `events` beside `session`, the only writer. When
// `session` ends, the queue closes and both ends are shut, so the readers end too.
boost::asio::awaitable<void> run_websocket_pair(WebSocketEnd &client, WebSocketEnd &upstream, WebSocketEvents &events,
                                                boost::asio::awaitable<void> session);

// Accepts the client's upgrade with 101, naming `protocol` when it is not empty.
boost::asio::awaitable<std::unique_ptr<WebSocketEnd>> accept_websocket_client(UpgradedConnection connection,
                                                                              std::string protocol);

struct WebSocketDial {
  std::string url;  // "ws://" or "wss://"
  std::vector<net::HttpHeader> headers;
  std::string offered_protocol;  // "" offers none
  std::chrono::milliseconds connect_timeout{8000};
};

struct WebSocketDialOutcome {
  enum class Kind { connected, answered, invalid_handshake, failed } kind = Kind::failed;
  std::unique_ptr<WebSocketEnd> end;  // connected
  std::string protocol;               // connected: the protocol the upstream chose
  // answered: the upstream's HTTP answer other than 101.
  boost::beast::http::response<boost::beast::http::string_body> answer;
  std::string error;  // failed: what went wrong
};

// Connects and performs the client handshake with a key of its own. The upstream must
// answer 101 with "upgrade: websocket", a "connection" listing "upgrade", the accept
// value of the key, and no extension or protocol that was not offered.
boost::asio::awaitable<WebSocketDialOutcome> dial_websocket(boost::asio::any_io_executor executor, WebSocketDial dial);

// The URL with "ws" for "http" and "wss" for "https" (other schemes kept as they map);
// nothing for a URL that does not parse or has another scheme.
std::optional<std::string> websocket_url(std::string_view url);

}  // namespace tessary::gateway
