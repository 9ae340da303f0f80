#pragma once
// The small hand-written protocol-buffer codec of the Cursor bridge: a writer that
// appends fields to a byte buffer, a reader that splits one message into its raw
// fields, the dynamic Value/Struct/ListValue conversion, and the few helpers the
// bridge shares. Pure computation: no I/O, no shared state.
//
// Bytes are held in std::string. Wire types read: 0 varint, 1 fixed 64-bit,
// 2 length-delimited, 5 fixed 32-bit; groups (3, 4) and 6, 7 are refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/utf8_text.hpp"

namespace tessary::dialects {

// One field of a parsed message. `bytes` holds the payload of wire type 2 and the
// raw 8 or 4 bytes of wire types 1 and 5 (empty for varints); `varint` is the value
// of wire type 0 (0 otherwise); `number` is never 0. `Bytes` is std::string_view for
// fields that view the parsed message, std::string for fields that own a copy.
template <class Bytes>
struct BasicProtoField {
  Bytes bytes;
  std::uint64_t number = 0;
  std::uint64_t varint = 0;
};
using ProtoField = BasicProtoField<std::string>;
using ProtoFieldView = BasicProtoField<std::string_view>;

// Fields in wire order; repeated fields are several entries with the same number.
using ProtoFields = std::vector<ProtoField>;
using ProtoFieldViews = std::vector<ProtoFieldView>;

// Writer. Nothing is ever skipped for being a default value.
void write_varint(std::string &buffer, std::uint64_t value);
void put_varint_field(std::string &buffer, std::uint64_t number, std::uint64_t value);
// Strings (UTF-8 bytes) and finished nested messages alike.
void put_bytes_field(std::string &buffer, std::uint64_t number, std::string_view bytes);
// The bridge only ever writes true.
void put_bool_field(std::string &buffer, std::uint64_t number);

// Reader.
struct VarintRead {
  std::uint64_t value = 0;
  std::size_t position = 0;  // just after the varint
};
Result<VarintRead> read_varint(std::string_view bytes, std::size_t position);
// At most 100,001 fields per message. The views point into `bytes`, which must
// outlive them: nested messages are read without copying any payload, so a deeply
// nested frame costs no more than the frame itself.
Result<ProtoFieldViews> parse_field_views(std::string_view bytes);
// The same with copies of the payloads, for callers that let `bytes` go.
Result<ProtoFields> parse_fields(std::string_view bytes);

// The first entry's varint; 0 when there is none.
template <class Bytes>
std::uint64_t first_varint(const std::vector<BasicProtoField<Bytes>> &fields, std::uint64_t number) {
  for (const auto &f : fields)
    if (f.number == number) return f.varint;
  return 0;
}
// The first entry's bytes as UTF-8 with invalid sequences replaced by U+FFFD; "" when
// there is none.
template <class Bytes>
std::string first_string(const std::vector<BasicProtoField<Bytes>> &fields, std::uint64_t number) {
  for (const auto &f : fields)
    if (f.number == number) return base::utf8_lossy(f.bytes);
  return {};
}

// Dynamic values (google.protobuf.Value). Callers pass depth 0; at most 64 levels.
// Decoding views `bytes` level by level; only the decoded strings are copied.
Result<nlohmann::json> decode_value(std::string_view bytes, int depth);
std::string encode_value(const nlohmann::json &value);

// Shared helpers of the bridge.
// A random version-4 UUID in its 36-character lowercase text form.
Result<std::string> new_uuid_v4();
// Text of a Chat Completions message content: a string as it is, or the string
// "text" members of an array's elements joined with line feeds; "" otherwise.
std::string content_text(const nlohmann::json &content);
// The content texts of the "system" and "developer" messages, in order.
std::vector<std::string> instruction_texts(const nlohmann::json &messages);
// The "function" tools with a non-empty string function.name, in order.
std::vector<nlohmann::json> callable_function_tools(const nlohmann::json &tools);

}  // namespace tessary::dialects
