#include "dialects/request_encoding.hpp"

#include <algorithm>
#include <memory>

#include <zstd.h>

#include "base/ascii_text.hpp"
#include "dialects/dialects_messages.hpp"

namespace tessary::dialects {
namespace {

// Visible ASCII (and tab) only; any other byte makes the whole value count as empty.
bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

std::string normalized_encoding(std::string_view raw) {
  if (!is_visible_ascii(raw)) return "";
  const auto first = raw.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const auto last = raw.find_last_not_of(" \t");
  return base::lower_ascii(raw.substr(first, last - first + 1));
}

const RequestHeader *find_header(const std::vector<RequestHeader> &headers, std::string_view name) {
  for (const auto &h : headers) {
    if (base::equals_ignoring_ascii_case(h.name, name)) return &h;
  }
  return nullptr;
}

void remove_headers(std::vector<RequestHeader> &headers, std::string_view name) {
  std::erase_if(headers, [&](const RequestHeader &h) { return base::equals_ignoring_ascii_case(h.name, name); });
}

RequestRefusal refusal(unsigned status, std::string_view message) {
  return RequestRefusal{status, std::string(message)};
}

// Reads the unread body whole, telling `hold_bytes` what it holds as it grows.
boost::asio::awaitable<std::variant<std::string, RequestRefusal>> read_capped_body(IncomingRequest &request) {
  std::string body;
  if (!request.next_body_chunk) co_return body;
  for (;;) {
    auto chunk = co_await request.next_body_chunk();
    if (!chunk.ok()) co_return refusal(400, kUnreadableRequestBody);
    if (!chunk.value()) break;
    if (chunk.value()->size() > kMaxRequestBodyBytes - body.size()) co_return refusal(413, kRequestTooLarge);
    body += *chunk.value();
    if (request.hold_bytes) {
      if (auto refused = request.hold_bytes(body.size())) co_return std::move(*refused);
    }
  }
  co_return body;
}

struct DStreamFree {
  void operator()(ZSTD_DStream *stream) const { ZSTD_freeDStream(stream); }
};

}  // namespace

std::variant<std::string, RequestRefusal> decode_zstd_body(std::string_view compressed, const HoldDecodedBytes &hold) {
  std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
  if (!stream || ZSTD_isError(ZSTD_initDStream(stream.get()))) return refusal(400, kInvalidZstd);

  // Output stops one byte past the cap, so an unbounded expansion is noticed without
  // decoding it all.
  constexpr std::size_t kOutputStop = kMaxRequestBodyBytes + 1;
  std::string decoded;
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::size_t pending = 1;  // nonzero until a frame has been completed and flushed
  bool saw_input = false;
  for (;;) {
    const std::size_t room = std::min(buffer.size(), kOutputStop - decoded.size());
    ZSTD_outBuffer out{buffer.data(), room, 0};
    pending = ZSTD_decompressStream(stream.get(), &out, &in);
    if (ZSTD_isError(pending)) return refusal(400, kInvalidZstd);
    saw_input = saw_input || in.pos > 0;
    decoded.append(buffer.data(), out.pos);
    if (decoded.size() > kMaxRequestBodyBytes) return refusal(400, kDecodedTooLarge);
    if (hold && out.pos > 0) {
      if (auto refused = hold(compressed.size() + decoded.size())) return std::move(*refused);
    }
    // Zero means a frame is complete and flushed; otherwise the decoder stops once it
    // has input left neither to read nor to flush.
    if (in.pos == in.size && (pending == 0 || out.pos < room)) break;
  }
  // An empty body or one that ends inside a frame is not a zstd stream.
  if (!saw_input || pending != 0) return refusal(400, kInvalidZstd);
  return decoded;
}

boost::asio::awaitable<std::variant<IncomingRequest, RequestRefusal>> decode_request_body(IncomingRequest request) {
  const RequestHeader *header = find_header(request.headers, "content-encoding");
  if (header == nullptr) co_return std::move(request);
  const std::string encoding = normalized_encoding(header->value);
  if (encoding == "identity") co_return std::move(request);
  if (encoding != "zstd") co_return refusal(415, kUnsupportedEncoding);

  auto compressed = co_await read_capped_body(request);
  if (auto *refused = std::get_if<RequestRefusal>(&compressed)) co_return std::move(*refused);
  auto decoded = decode_zstd_body(std::get<std::string>(compressed), request.hold_bytes);
  if (auto *refused = std::get_if<RequestRefusal>(&decoded)) co_return std::move(*refused);

  remove_headers(request.headers, "content-encoding");
  remove_headers(request.headers, "content-length");
  request.body = std::move(std::get<std::string>(decoded));
  request.next_body_chunk = nullptr;
  co_return std::move(request);
}

}  // namespace tessary::dialects
