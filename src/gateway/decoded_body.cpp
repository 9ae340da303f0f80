#include "gateway/decoded_body.hpp"

#include <optional>

#include "base/ascii_text.hpp"
#include "dialects/request_encoding.hpp"

namespace tessary::gateway {

namespace asio = boost::asio;

asio::awaitable<std::variant<std::string, GatewayResponse>> read_decoded_body(GatewayRequest &request) {
  dialects::IncomingRequest incoming;
  for (const auto &field : request.head)
    if (base::equals_ignoring_ascii_case(field.name_string(), "content-encoding"))
      incoming.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  net::BodyStream *body = request.body.get();
  incoming.next_body_chunk = [body]() -> asio::awaitable<Result<std::optional<std::string>>> {
    std::optional<net::BodyChunk> piece = co_await body->next();
    if (!piece) co_return std::optional<std::string>();
    if (!piece->ok()) co_return fail(piece->error());
    co_return std::optional<std::string>(std::move(**piece));
  };
  auto decoded = co_await dialects::decode_request_body(std::move(incoming));
  if (auto *refusal = std::get_if<dialects::RequestRefusal>(&decoded))
    co_return error_answer(refusal->status, "responses", refusal->message);
  auto &accepted = std::get<dialects::IncomingRequest>(decoded);
  request.head.erase(http::field::content_encoding);
  if (accepted.body) co_return std::move(*accepted.body);
  std::optional<std::string> bytes = co_await net::read_body_capped(*request.body, dialects::kMaxRequestBodyBytes);
  if (!bytes) co_return error_answer(413, "responses", "请求过大");
  co_return std::move(*bytes);
}

}  // namespace tessary::gateway
