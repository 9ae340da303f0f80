/*
 * Encodes by hand the protobuf bytes a Cursor server would send, so that tests can feed the client
 * known input. Messages are built from the inside out: the innermost fields go into a string, and
 * wrap() puts that string as one length-delimited field into the next message. The outermost field
 * picks the branch: 1 for text, reasoning, usage and counts, 2 for exec requests, 4 for blobs.
 * data_frame() or end_frame() then adds the Connect header, which FrameSplitter strips from the
 * client's own frames.
 */
#pragma once
// Builders for the server side of the Cursor agent stream, shared by the Cursor
// tests: server messages, Connect frames and a reader of client frames.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dialects/cursor_connect.hpp"
#include "dialects/cursor_protobuf.hpp"

namespace tessary::dialects::fixtures {

inline std::string wrap(std::uint64_t field, const std::string &inner) {
  std::string out;
  put_bytes_field(out, field, inner);
  return out;
}

// Field 1 nested three deep: "hi" becomes 0a 02 68 69, then 0a 04 and 0a 06 go in front. Reasoning
// differs only in the middle field, 4.
inline std::string text_update(const std::string &text) { return wrap(1, wrap(1, wrap(1, text))); }
inline std::string reasoning_update(const std::string &text) { return wrap(1, wrap(4, wrap(1, text))); }

inline std::string usage_update(std::uint64_t p, std::uint64_t c, std::uint64_t cached, std::uint64_t write,
                                std::uint64_t reasoning) {
  std::string u;
  put_varint_field(u, 1, p);
  put_varint_field(u, 2, c);
  put_varint_field(u, 3, cached);
  put_varint_field(u, 4, write);
  put_varint_field(u, 5, reasoning);
  return wrap(1, wrap(14, u));
}

inline std::string count_update(std::uint64_t n) {
  std::string c;
  put_varint_field(c, 1, n);
  return wrap(1, wrap(27, c));
}

// kind is itself a field number, under which body is stored, so it must differ from 1 and 15,
// which already hold the id and the key.
inline std::string exec_request(std::uint64_t id, const std::string &key, std::uint64_t kind, const std::string &body) {
  std::string e;
  put_varint_field(e, 1, id);
  put_bytes_field(e, 15, key);
  put_bytes_field(e, kind, body);
  return wrap(2, e);
}

// An MCP tool call: field 1 name, 2 argument entries, 3 call id, 5 tool name.
inline std::string mcp_call(const std::string &name, const nlohmann::json &args, const std::string &call_id,
                            const std::string &tool_name) {
  std::string call;
  put_bytes_field(call, 1, name);
  // One field 2 per argument, as protobuf encodes a map; an empty object writes none.
  for (const auto &[k, v] : args.items()) {
    std::string entry;
    put_bytes_field(entry, 1, k);
    put_bytes_field(entry, 2, encode_value(v));
    put_bytes_field(call, 2, entry);
  }
  put_bytes_field(call, 3, call_id);
  put_bytes_field(call, 5, tool_name);
  return call;
}

inline std::string blob_fetch(std::uint64_t id, const std::string &digest) {
  std::string b;
  put_varint_field(b, 1, id);
  put_bytes_field(b, 2, wrap(1, digest));
  return wrap(4, b);
}

inline std::string blob_store_request(std::uint64_t id) {
  std::string b;
  put_varint_field(b, 1, id);
  put_bytes_field(b, 3, wrap(1, "data"));
  return wrap(4, b);
}

inline std::string data_frame(const std::string &payload) { return connect_frame(payload); }
inline std::string end_frame(const std::string &json_text) { return connect_frame(json_text, kConnectEndStreamFlag); }

// Splits client frames (payloads) out of received bytes.
struct FrameSplitter {
  std::string buffer;
  // Returns one payload per call, so call it until it gives nothing. An incomplete frame stays in
  // the buffer for the next append, and an empty frame gives an empty string, not nullopt.
  std::optional<std::string> next() {
    if (buffer.size() < 5) return std::nullopt;
    std::uint32_t n = 0;
    // Big-endian length after the flag byte: 00 00 01 02 gives 258, so 263 bytes must have
    // arrived. The cast keeps bytes from 0x80 up from being sign-extended.
    for (int i = 1; i <= 4; ++i) n = (n << 8) | static_cast<unsigned char>(buffer[i]);
    if (buffer.size() < 5 + n) return std::nullopt;
    std::string payload = buffer.substr(5, n);
    buffer.erase(0, 5 + n);
    return payload;
  }
};

}  // namespace tessary::dialects::fixtures
