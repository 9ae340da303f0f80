#include "gateway/request_memory.hpp"

#include <cstring>

#include "gateway/client_entry.hpp"

namespace tessary::gateway {

namespace asio = boost::asio;

namespace {

// The parsed size of an object member (its key, value and map node) and of any other
// value, as measured for the JSON library with the system allocator.
constexpr std::uint64_t kMemberBytes = 112;
constexpr std::uint64_t kValueBytes = 16;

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

}  // namespace

std::uint64_t request_memory_charge(std::string_view body) {
  std::uint64_t members = 0;
  std::uint64_t values = 0;
  for (std::size_t at = 0; at < body.size();) {
    const char c = body[at];
    if (c == '"') {
      at = past_string(body, at);
      continue;
    }
    if (c == ':')
      ++members;
    else if (c == ',' || c == '[' || c == '{')
      ++values;
    ++at;
  }
  return body.size() + members * kMemberBytes + values * kValueBytes;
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
