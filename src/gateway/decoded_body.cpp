#include "gateway/decoded_body.hpp"

#include <optional>

#include "base/ascii_text.hpp"
#include "dialects/request_encoding.hpp"
#include "gateway/client_entry.hpp"
#include "gateway/request_memory.hpp"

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
  Lease &lease = request.extensions.lease;
  bool over_memory_bound = false;
  incoming.hold_bytes = [&lease, &over_memory_bound](std::size_t held) {
    auto refused = hold_request_memory(lease, held);
    over_memory_bound = refused.has_value();
    return refused;
  };
  auto decoded = co_await dialects::decode_request_body(std::move(incoming));
  if (auto *refusal = std::get_if<dialects::RequestRefusal>(&decoded)) {
    const std::string_view label = over_memory_bound ? path_dialect_label(request.path()) : "responses";
    co_return error_answer(refusal->status, label, refusal->message);
  }
  auto &accepted = std::get<dialects::IncomingRequest>(decoded);
  request.head.erase(http::field::content_encoding);
  std::string bytes;
  if (accepted.body) {
    bytes = std::move(*accepted.body);
  } else {
    auto read = co_await read_held_body(request, dialects::kMaxRequestBodyBytes,
                                        error_answer(413, "responses", dialects::kRequestTooLarge));
    if (auto *refused = std::get_if<GatewayResponse>(&read)) co_return std::move(*refused);
    bytes = std::move(std::get<std::string>(read));
  }
  // The parsed form of the body is what most of its memory goes to.
  if (auto refused = hold_request_memory(request, request_memory_charge(bytes))) co_return std::move(*refused);
  co_return bytes;
}

}  // namespace tessary::gateway
