#pragma once
// Connect framing and the small shared pieces of the Cursor agent exchange.
//
// Envelope (both directions): 1 flag byte, 4-byte big-endian payload length, the
// payload. Flag 0x01 marks a compressed payload (never negotiated here), 0x02 the
// end-of-stream frame, whose payload is JSON. Frames we write carry flags 0.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/http_client.hpp"

namespace tessary::dialects {

inline constexpr std::uint8_t kConnectCompressedFlag = 0x01;
inline constexpr std::uint8_t kConnectEndStreamFlag = 0x02;

std::string connect_frame(std::string_view payload, std::uint8_t flags = 0);

// Blobs of one request, by their raw 32-byte SHA-256 digest.
using CursorBlobStore = std::unordered_map<std::string, std::string>;
// Keeps the bytes (once, however often they are stored) and answers their digest.
std::string store_blob(CursorBlobStore &store, std::string bytes);

// The four headers every Cursor call carries, in this order.
std::vector<net::HttpHeader> cursor_client_headers();

// The error object answered for a failed Cursor exchange: {"_cursor_status":<status
// the gateway answers with>,"error":{"message":"Cursor：...","type":<code>}}.
nlohmann::json cursor_error_body(const nlohmann::json &error, int status);

}  // namespace tessary::dialects
