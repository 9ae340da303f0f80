/*
 * Splits a request's target, and builds requests and answers whose bodies are already whole in
 * memory. Error answers go through the same builder as other fixed ones, so their length is taken
 * from the actual body as well. The header helpers stand apart: one reads a declared length
 * strictly, the other edits the given fields in place. Nothing here keeps state between calls.
 */
#include "gateway/gateway_message.hpp"

#include <array>
#include <vector>

#include "base/ascii_text.hpp"
#include "net/error_response.hpp"
#include "net/loopback_http.hpp"

namespace tessary::gateway {

std::string_view GatewayRequest::path() const {
  std::string_view target(head.target().data(), head.target().size());
  // Without a "?", `find` gives npos and `substr` keeps the whole target. The view points into
  // `head`, so it must not outlive the request or a change of its target.
  return target.substr(0, target.find('?'));
}

std::string_view GatewayRequest::query() const {
  std::string_view target(head.target().data(), head.target().size());
  const auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

std::string GatewayRequest::header(std::string_view name) const { return net::visible_header(head, name); }

GatewayRequest request_with_body(const GatewayRequest &request, const std::string &body) {
  // The original's body is neither read nor moved, so the same request can be copied again for
  // another attempt. The evidence and origin pointers are shared with the copy, not duplicated.
  GatewayRequest copy{request.head, nullptr, request.extensions};
  copy.body = std::make_unique<net::MemoryBody>(std::vector<net::BodyChunk>{body});
  return copy;
}

GatewayResponse fixed_response(unsigned status, std::string_view content_type, std::string body) {
  GatewayResponse response;
  response.status = status;
  if (!content_type.empty()) response.headers.set(http::field::content_type, content_type);
  // The size has to be taken before the body is moved into the chunk below.
  response.headers.set(http::field::content_length, std::to_string(body.size()));
  std::vector<net::BodyChunk> pieces;
  if (!body.empty()) pieces.emplace_back(std::move(body));
  response.body = std::make_unique<net::MemoryBody>(std::move(pieces));
  return response;
}

GatewayResponse error_answer(unsigned status, std::string_view label, std::string_view message) {
  net::HttpAnswer answer = net::error_response(status, label, message);
  return fixed_response(answer.status, answer.content_type, std::move(answer.body));
}

GatewayResponse answer_read_back(const GatewayResponse &head, std::string body) {
  GatewayResponse out;
  out.status = head.status;
  out.headers = head.headers;
  // The body is no longer chunked, and a transfer-encoding left beside the new content-length
  // would give the message two conflicting framings.
  out.headers.erase(http::field::transfer_encoding);
  out.headers.set(http::field::content_length, std::to_string(body.size()));
  out.body = std::make_unique<net::MemoryBody>(std::vector<net::BodyChunk>{std::move(body)});
  return out;
}

std::optional<std::uint64_t> declared_content_length(const http::fields &headers) {
  auto found = headers.find(http::field::content_length);
  if (found == headers.end()) return std::nullopt;
  std::string_view text(found->value().data(), found->value().size());
  // Nineteen digits at most reach 9999999999999999999, which still fits 64 bits, so the loop
  // cannot overflow. Longer texts count as undeclared, even when they only carry leading zeros.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

void strip_hop_by_hop_headers(http::fields &headers) {
  // The names are copied because erasing the connection fields below frees the text the views
  // point to.
  std::vector<std::string> listed;
  auto [first, last] = headers.equal_range(http::field::connection);
  for (auto it = first; it != last; ++it) {
    std::string_view values(it->value().data(), it->value().size());
    // Takes one comma-separated name per round: "close, X-Hop" yields "close", then "X-Hop" with
    // its space trimmed. Empty items, as in "a,,b", are skipped.
    while (!values.empty()) {
      const auto comma = values.find(',');
      std::string_view name = base::trim_ascii(values.substr(0, comma));
      if (!name.empty()) listed.emplace_back(name);
      values = comma == std::string_view::npos ? std::string_view() : values.substr(comma + 1);
    }
  }
  static constexpr std::array<std::string_view, 10> kHopByHop = {"connection",
                                                                 "keep-alive",
                                                                 "proxy-authenticate",
                                                                 "proxy-authorization",
                                                                 "proxy-connection",
                                                                 "te",
                                                                 "trailer",
                                                                 "transfer-encoding",
                                                                 "upgrade",
                                                                 "host"};
  for (std::string_view name : kHopByHop) headers.erase(name);
  for (const auto &name : listed) headers.erase(name);
}

}  // namespace tessary::gateway
