#include "gateway/request_memory.hpp"

#include <cstring>

#include "gateway/client_entry.hpp"

namespace tessary::gateway {

namespace asio = boost::asio;

namespace {

// What the JSON library takes for each part of a parsed body, measured with the system
// allocator: a value's slot (with the room an array grows by), a string's own block, an
// array's or object's container, an object member's map node with its key. Text longer
// than fits inside a string object takes a block of its own besides.
constexpr std::uint64_t kValueBytes = 32;
constexpr std::uint64_t kStringBytes = 48;
constexpr std::uint64_t kContainerBytes = 64;
constexpr std::uint64_t kMemberBytes = 112;
constexpr std::size_t kInlineText = 15;

std::string_view client_label(const GatewayRequest &request) { return path_dialect_label(request.path()); }

// Where the string that opens at `open` (a quote) ends: just past the first quote
// after it not escaped by an odd run of backslashes, or the end of the text. Found with
// memchr, since most of a large body is text inside strings.
std::size_t past_string(std::string_view text, std::size_t open) {
  std::size_t from = open + 1;
  for (;;) {
    const void *quote = std::memchr(text.data() + from, '"', text.size() - from);
    if (quote == nullptr) return text.size();
    const std::size_t at = static_cast<std::size_t>(static_cast<const char *>(quote) - text.data());
    std::size_t slashes = 0;
    while (at - slashes > open + 1 && text[at - slashes - 1] == '\\') ++slashes;
    from = at + 1;
    if (slashes % 2 == 0) return from;
  }
}

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Numbers, true, false and null.
bool is_scalar_text(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
}

std::uint64_t text_block(std::size_t length) { return length > kInlineText ? length + 17 : 0; }

}  // namespace

BodyWeight request_body_weight(std::string_view body) {
  BodyWeight weight{body.size(), 0};
  for (std::size_t at = 0; at < body.size();) {
    const char c = body[at];
    if (c == '"') {
      const std::size_t end = past_string(body, at);
      const std::size_t length = end - at >= 2 ? end - at - 2 : 0;
      std::size_t next = end;
      while (next < body.size() && is_json_space(body[next])) ++next;
      if (next < body.size() && body[next] == ':') {
        weight.bytes += kMemberBytes + text_block(length);
      } else {
        weight.bytes += kValueBytes + kStringBytes + text_block(length);
        ++weight.values;
      }
      at = end;
      continue;
    }
    if (c == '[' || c == '{') {
      weight.bytes += kValueBytes + kContainerBytes;
      ++weight.values;
    } else if (is_scalar_text(c)) {
      weight.bytes += kValueBytes;
      ++weight.values;
      while (at < body.size() && is_scalar_text(body[at])) ++at;
      continue;
    }
    ++at;
  }
  return weight;
}

std::optional<dialects::RequestRefusal> hold_request_memory(Lease &lease, std::uint64_t bytes) {
  if (lease.hold_request_bytes(bytes)) return std::nullopt;
  if (bytes > lease.request_memory_bound())
    return dialects::RequestRefusal{413, std::string(dialects::kRequestTooLarge)};
  return dialects::RequestRefusal{503, std::string(kRequestMemoryBusy)};
}

std::optional<GatewayResponse> hold_request_memory(GatewayRequest &request, std::uint64_t bytes) {
  auto refused = hold_request_memory(request.extensions.lease, bytes);
  if (!refused) return std::nullopt;
  return error_answer(refused->status, client_label(request), refused->message);
}

std::optional<GatewayResponse> hold_body_memory(GatewayRequest &request, std::string_view body) {
  const BodyWeight weight = request_body_weight(body);
  if (weight.values > kMostBodyValues) return error_answer(413, client_label(request), kRequestTooManyValues);
  return hold_request_memory(request, weight.bytes * kBodyFormsInFlight);
}

asio::awaitable<std::variant<std::string, GatewayResponse>> read_held_body(GatewayRequest &request, std::size_t limit,
                                                                           GatewayResponse (*too_large)()) {
  std::string out;
  while (std::optional<net::BodyChunk> piece = co_await request.body->next()) {
    if (!piece->ok()) co_return error_answer(400, client_label(request), dialects::kUnreadableRequestBody);
    if ((*piece)->size() > limit - out.size()) co_return too_large();
    if (out.empty())
      out = std::move(**piece);  // a small body comes in one piece
    else
      out += **piece;
    if (auto refused = hold_request_memory(request, out.size())) co_return std::move(*refused);
  }
  co_return out;
}

}  // namespace tessary::gateway
