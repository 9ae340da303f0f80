#include "gateway/decoded_body.hpp"

#include <optional>

#include "base/ascii_text.hpp"
#include "dialects/request_encoding.hpp"
#include "gateway/client_entry.hpp"
#include "gateway/request_memory.hpp"

namespace tessary::gateway {

namespace asio = boost::asio;

namespace {

using DecodedBody = std::variant<std::string, GatewayResponse>;

// The request's content encoding and the reader of its body, for the decoder; the
// holding of memory notes in `over_memory_bound` whether it refused.
dialects::IncomingRequest encoded_request(GatewayRequest &request, bool &over_memory_bound) {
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
  incoming.hold_bytes = [&lease, &over_memory_bound](std::size_t held) {
    auto refused = hold_request_memory(lease, held);
    over_memory_bound = refused.has_value();
    return refused;
  };
  return incoming;
}

// The decoded body once the memory its parsed form takes is held, or the refusal.
DecodedBody held_decoded_body(GatewayRequest &request, std::string bytes) {
  // The parsed form of the body is what most of its memory goes to.
  if (auto refused = hold_body_memory(request, bytes)) return std::move(*refused);
  return bytes;
}

}  // namespace

// What needs no waiting runs in plain functions: a coroutine keeps every local and
// temporary in its frame, and a frame above 1 KB is a fresh heap block per request.
asio::awaitable<DecodedBody> read_decoded_body(GatewayRequest &request) {
  bool over_memory_bound = false;
  auto decoded = co_await dialects::decode_request_body(encoded_request(request, over_memory_bound));
  if (auto *refusal = std::get_if<dialects::RequestRefusal>(&decoded)) {
    const std::string_view label = over_memory_bound ? path_dialect_label(request.path()) : "responses";
    co_return error_answer(refusal->status, label, refusal->message);
  }
  request.head.erase(http::field::content_encoding);
  if (std::optional<std::string> &body = std::get<dialects::IncomingRequest>(decoded).body)
    co_return held_decoded_body(request, std::move(*body));
  DecodedBody read = co_await read_held_body(request, dialects::kMaxRequestBodyBytes,
                                             [] { return error_answer(413, "responses", dialects::kRequestTooLarge); });
  if (std::string *bytes = std::get_if<std::string>(&read)) co_return held_decoded_body(request, std::move(*bytes));
  co_return read;
}

}  // namespace tessary::gateway
