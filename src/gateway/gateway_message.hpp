#pragma once
// A request and its answer as they travel through the gateway's stages. The request's
// body is still unread when it arrives (a stage that does not need it streams it on);
// the answer's body is produced as the client reads it. Values that later stages need
// travel in the request's extensions.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <nlohmann/json.hpp>

#include "gateway/request_activity.hpp"
#include "net/async_streams.hpp"
#include "trace/writer/trace_record_capture.hpp"

namespace tessary::gateway {

namespace http = boost::beast::http;

// Who sent a converted model request and in which dialect; the later stages and the
// trace read it. Set only for requests of catalogued clients and converted dialects.
struct Origin {
  std::string client;    // "claude", a model-client id, or "api-client"
  std::string path;      // the request path as the model-API handling received it
  std::string protocol;  // the client dialect label
  nlohmann::json body;   // the client's body as parsed; null for an empty body
};

// The trace side of a model request. The forwarding stages put the request's response
// capture here; on the way back the gateway records into it the answer the client gets.
struct ClientEvidence {
  std::mutex mutex;
  std::shared_ptr<trace::ResponseCapture> capture;
};

struct RequestExtensions {
  Lease lease;
  std::shared_ptr<ClientEvidence> evidence;
  std::shared_ptr<const Origin> origin;
};

struct GatewayRequest {
  http::request_header<> head;  // method, target, version and headers as received
  net::BodyStreamPtr body;      // the unread body; never null
  RequestExtensions extensions;

  // The target up to its "?", and what follows the "?" ("" without one).
  std::string_view path() const;
  std::string_view query() const;
  // The header's value when it is visible ASCII; "" otherwise.
  std::string header(std::string_view name) const;
};

// A client connection handed over after a protocol upgrade (WebSocket): the upgrade
// request (as a WebSocket accept takes it) and the bytes the client sent after it that
// were already read.
struct UpgradedConnection {
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request;
};
using UpgradeHandler = std::function<boost::asio::awaitable<void>(UpgradedConnection)>;

struct GatewayResponse {
  unsigned status = 200;
  http::fields headers;
  net::BodyStreamPtr body;  // null: an empty body
  // When set, the server writes nothing and hands the connection to the handler,
  // which answers the upgrade itself.
  UpgradeHandler upgrade;
};

// A copy of the request (head and extensions) whose body is `body`: one attempt of a
// request that may be sent more than once.
GatewayRequest request_with_body(const GatewayRequest &request, const std::string &body);

// A whole answer with "content-type" and "content-length".
GatewayResponse fixed_response(unsigned status, std::string_view content_type, std::string body);
// The gateway's JSON error answer for a client of the dialect `label`.
GatewayResponse error_answer(unsigned status, std::string_view label, std::string_view message);
// The answer `head` (status and headers) with `body`, already read whole, as its body.
GatewayResponse answer_read_back(const GatewayResponse &head, std::string body);

// The "content-length" when present and a plain unsigned decimal number.
std::optional<std::uint64_t> declared_content_length(const http::fields &headers);

// Removes the hop-by-hop headers ("connection", "keep-alive", "proxy-authenticate",
// "proxy-authorization", "proxy-connection", "te", "trailer", "transfer-encoding",
// "upgrade", "host") and every name the message's own "connection" values list.
void strip_hop_by_hop_headers(http::fields &headers);

}  // namespace tessary::gateway
