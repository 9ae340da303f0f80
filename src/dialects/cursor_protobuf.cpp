/*
 * Reads and writes protocol-buffer bytes by hand and converts between JSON and the dynamic value
 * messages. Writers append a key and a payload to a string, and nested messages are finished first
 * because their length precedes them. The reader splits one message level into fields;
 * decode_value picks the kind from the first field and recurses through decode_struct and
 * decode_list, which raise the depth. Malformed input comes back as a failed result. The helpers
 * at the end create UUIDs and pick texts and tools out of a chat request.
 */
#include "dialects/cursor_protobuf.hpp"

#include <array>
#include <bit>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/dialects_messages.hpp"
#include "platform/random.hpp"

namespace tessary::dialects {
namespace {

constexpr std::size_t kMaxFields = 100001;
// Bounds the recursion of decode_value: depth 64 is still decoded, 65 fails.
constexpr int kMaxValueDepth = 64;

constexpr std::uint64_t kWireVarint = 0;
constexpr std::uint64_t kWireFixed64 = 1;
constexpr std::uint64_t kWireBytes = 2;
constexpr std::uint64_t kWireFixed32 = 5;

void put_key(std::string &buffer, std::uint64_t number, std::uint64_t wire_type) {
  // The low three bits hold the wire type: field 1 with type 2 gives 0x0A, field 10 with type 2
  // gives 0x52.
  write_varint(buffer, (number << 3) | wire_type);
}

// One step of UTF-8 decoding at `pos`: the length of a valid scalar (`valid` set),
// or the length of the maximal invalid prefix; `truncated` when the input ended
// inside an otherwise valid prefix. Gives the position and length that the
// decoding error text of a dynamic string names.
struct Utf8Step {
  std::size_t length = 1;
  bool valid = false;
  bool truncated = false;
};

// Requires pos < s.size(). The lead byte fixes how many continuation bytes follow and, for some
// leads, a narrower range for the second byte.
Utf8Step utf8_step(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {1, true, false};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    // A smaller second byte would be an overlong form of a shorter sequence; F0 below has the same
    // reason.
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    // Keeps out the surrogates U+D800 to U+DFFF.
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    // Keeps out values above U+10FFFF.
    need = 3, hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 upwards never start a character.
    return {1, false, false};
  }
  std::size_t len = 1;
  for (std::size_t i = 0; i < need; ++i) {
    // For E2 82 at the end of the input this answers length 2 with `truncated` set.
    if (pos + len >= s.size()) return {len, false, true};
    const auto b = static_cast<unsigned char>(s[pos + len]);
    if (b < lo || b > hi) return {len, false, false};
    // Only the second byte has a special range; later ones use the full 80 to BF.
    lo = 0x80, hi = 0xBF;
    ++len;
  }
  return {len, true, false};
}

// Strict UTF-8 check with the usual decoding error text.
Status check_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Utf8Step step = utf8_step(s, pos);
    if (!step.valid) {
      if (step.truncated) return fail(kIncompleteUtf8Prefix + std::to_string(pos));
      return fail(kInvalidUtf8Prefix + std::to_string(step.length) + " bytes from index " + std::to_string(pos));
    }
    pos += step.length;
  }
  return ok_status();
}

double read_le_double(std::string_view bytes) {
  std::uint64_t bits = 0;
  // Needs at least eight bytes. Assembling from the last byte down gives the same result on any
  // host byte order.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(bytes[i]);
  return std::bit_cast<double>(bits);
}

void append_le_double(std::string &buffer, double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    buffer.push_back(static_cast<char>(bits & 0xFF));
    bits >>= 8;
  }
}

// Each field 1 is one map entry with its key in field 1 and its value in field 2. A repeated key
// keeps the last entry. Keys are repaired when they are not valid UTF-8, while string values in
// decode_value are refused.
Result<nlohmann::json> decode_struct(std::string_view bytes, int depth) {
  TSY_ASSIGN_OR_RETURN(auto fields, parse_field_views(bytes));
  nlohmann::json object = nlohmann::json::object();
  for (const auto &entry : fields) {
    if (entry.number != 1) continue;
    TSY_ASSIGN_OR_RETURN(auto inner, parse_field_views(entry.bytes));
    nlohmann::json member;  // null when the entry carries no value
    for (const auto &f : inner) {
      if (f.number != 2) continue;
      auto decoded = decode_value(f.bytes, depth + 1);
      if (!decoded.ok()) return decoded;
      member = std::move(*decoded);
      // Only the first value of an entry counts.
      break;
    }
    object[first_string(inner, 1)] = std::move(member);
  }
  return object;
}

Result<nlohmann::json> decode_list(std::string_view bytes, int depth) {
  TSY_ASSIGN_OR_RETURN(auto fields, parse_field_views(bytes));
  nlohmann::json array = nlohmann::json::array();
  for (const auto &f : fields) {
    if (f.number != 1) continue;
    auto decoded = decode_value(f.bytes, depth + 1);
    if (!decoded.ok()) return decoded;
    // An empty element decodes to null and is still added, so later elements keep their positions.
    array.push_back(std::move(*decoded));
  }
  return array;
}

}  // namespace

void write_varint(std::string &buffer, std::uint64_t value) {
  // Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes AC 02,
  // and 0 is the single byte 00.
  while (value >= 0x80) {
    buffer.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  buffer.push_back(static_cast<char>(value));
}

void put_varint_field(std::string &buffer, std::uint64_t number, std::uint64_t value) {
  put_key(buffer, number, kWireVarint);
  write_varint(buffer, value);
}

void put_bytes_field(std::string &buffer, std::uint64_t number, std::string_view bytes) {
  put_key(buffer, number, kWireBytes);
  write_varint(buffer, bytes.size());
  buffer.append(bytes);
}

void put_bool_field(std::string &buffer, std::uint64_t number) { put_varint_field(buffer, number, 1); }

Result<VarintRead> read_varint(std::string_view bytes, std::size_t position) {
  std::uint64_t value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (position >= bytes.size()) return fail(kCursorProtobufTruncated);
    const auto byte = static_cast<unsigned char>(bytes[position++]);
    // Nine bytes carry 63 bits, so the tenth has room for one more; a larger value or a
    // continuation bit would not fit in 64 bits.
    if (shift == 63 && byte > 1) return fail(kCursorProtobufIntegerOverflow);
    // For AC 02 this adds 0x2C = 44 and then 2 << 7 = 256, giving 300.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return VarintRead{value, position};
  }
  // Unreachable: the tenth byte is 0 or 1 and so ends the varint.
  return fail(kCursorProtobufIntegerOverflow);
}

// Splits one level only; a nested message stays as raw bytes until it is parsed itself. Empty
// input gives an empty list, and one bad field fails the whole message.
Result<ProtoFieldViews> parse_field_views(std::string_view bytes) {
  ProtoFieldViews fields;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    TSY_ASSIGN_OR_RETURN(auto key, read_varint(bytes, pos));
    pos = key.position;
    if (fields.size() >= kMaxFields) return fail(kCursorProtobufFieldLimit);
    ProtoFieldView field;
    field.number = key.value >> 3;
    if (field.number == 0) return fail(kCursorProtobufFieldInvalid);
    std::uint64_t length = 0;
    switch (key.value & 7) {
      case kWireVarint: {
        TSY_ASSIGN_OR_RETURN(auto v, read_varint(bytes, pos));
        field.varint = v.value;
        pos = v.position;
        fields.push_back(std::move(field));
        // A varint has no payload, so it skips the length checks after the switch.
        continue;
      }
      case kWireFixed64:
        length = 8;
        break;
      case kWireFixed32:
        length = 4;
        break;
      case kWireBytes: {
        TSY_ASSIGN_OR_RETURN(auto v, read_varint(bytes, pos));
        length = v.value;
        pos = v.position;
        break;
      }
      default:
        return fail(kCursorProtobufWireTypeInvalid);
    }
    // Has to precede the addition. With pos 11 and length 2^64 - 1 the sum would wrap to 10 and
    // pass the next test.
    if (length > UINT64_MAX - pos) return fail(kCursorProtobufLengthOverflow);
    if (pos + length > bytes.size()) return fail(kCursorProtobufTruncated);
    field.bytes = bytes.substr(pos, length);
    pos += length;
    fields.push_back(field);
  }
  return fields;
}

Result<ProtoFields> parse_fields(std::string_view bytes) {
  TSY_ASSIGN_OR_RETURN(auto views, parse_field_views(bytes));
  ProtoFields fields;
  fields.reserve(views.size());
  // The braces fill the members in declaration order: bytes, number, varint.
  for (const ProtoFieldView &view : views) fields.push_back({std::string(view.bytes), view.number, view.varint});
  return fields;
}

Result<nlohmann::json> decode_value(std::string_view bytes, int depth) {
  if (depth > kMaxValueDepth) return fail(kCursorArgumentsTooDeep);
  TSY_ASSIGN_OR_RETURN(auto fields, parse_field_views(bytes));
  if (fields.empty()) return nlohmann::json(nullptr);
  // The first field alone decides the kind; any further fields are ignored.
  const ProtoFieldView &f = fields.front();
  switch (f.number) {
    case 1:
      return nlohmann::json(nullptr);
    case 2:
      // Also catches a field 2 sent as a varint, whose bytes are empty, before read_le_double
      // indexes them.
      if (f.bytes.size() != 8) return fail(kCursorNumberInvalid);
      return nlohmann::json(read_le_double(f.bytes));
    case 3: {
      TSY_TRY(check_utf8(f.bytes));
      return nlohmann::json(std::string(f.bytes));
    }
    case 4:
      return nlohmann::json(f.varint != 0);
    case 5:
      return decode_struct(f.bytes, depth);
    case 6:
      return decode_list(f.bytes, depth);
    default:
      return fail(kCursorArgumentTypeInvalid);
  }
}

// The inverse of decode_value with the same field numbers. Numbers are all written as doubles, so
// an integer comes back as a floating-point value, and one beyond 2^53 may lose precision.
std::string encode_value(const nlohmann::json &value) {
  std::string out;
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      put_varint_field(out, 4, value.get<bool>() ? 1 : 0);
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      put_key(out, 2, kWireFixed64);
      append_le_double(out, value.get<double>());
      break;
    case nlohmann::json::value_t::string:
      put_bytes_field(out, 3, value.get_ref<const std::string &>());
      break;
    case nlohmann::json::value_t::array: {
      std::string list;
      // Elements are collected in their own buffer because the list's byte length has to be
      // written before them.
      for (const auto &element : value) put_bytes_field(list, 1, encode_value(element));
      put_bytes_field(out, 6, list);
      break;
    }
    case nlohmann::json::value_t::object: {
      std::string fields;
      for (const auto &[key, member] : value.items()) {
        std::string entry;
        put_bytes_field(entry, 1, key);
        put_bytes_field(entry, 2, encode_value(member));
        put_bytes_field(fields, 1, entry);
      }
      put_bytes_field(out, 5, fields);
      break;
    }
    default:  // null (and the non-JSON kinds, which parsed input never holds)
      // Null is written as an explicit field, 08 00, although decode_value also reads an empty
      // message as null.
      put_varint_field(out, 1, 0);
      break;
  }
  return out;
}

Result<std::string> new_uuid_v4() {
  auto random = platform::random_bytes(16);
  if (!random.ok()) return random;
  std::string b = std::move(*random);
  // The high half of byte 6 is the version, so the third group starts with 4. The top two bits of
  // byte 8 are the variant, so the fourth group starts with 8, 9, a or b. Both are set before the
  // hex text is made.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string hex = base::hex_encode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string content_text(const nlohmann::json &content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto &part : content) {
    if (!part.is_object()) continue;
    auto it = part.find("text");
    if (it == part.end() || !it->is_string()) continue;
    // A flag rather than a test for empty output, so an empty first part still gets its line feed:
    // "" and "a" give a line feed followed by "a".
    if (!first) out.push_back('\n');
    out += it->get<std::string>();
    first = false;
  }
  return out;
}

std::vector<std::string> instruction_texts(const nlohmann::json &messages) {
  std::vector<std::string> texts;
  if (!messages.is_array()) return texts;
  for (const auto &message : messages) {
    if (!message.is_object()) continue;
    auto role = base::json_text_member(message, "role");
    if (role != "system" && role != "developer") continue;
    auto it = message.find("content");
    // A message without content still yields an empty entry, so the result has one text per
    // instruction message.
    texts.push_back(it == message.end() ? std::string() : content_text(*it));
  }
  return texts;
}

std::vector<nlohmann::json> callable_function_tools(const nlohmann::json &tools) {
  std::vector<nlohmann::json> out;
  if (!tools.is_array()) return out;
  for (const auto &tool : tools) {
    if (!tool.is_object() || base::json_text_member(tool, "type") != "function") continue;
    auto fn = tool.find("function");
    // A nameless tool could not be called, since calls refer to tools by name.
    if (fn == tool.end() || base::json_text_member(*fn, "name").empty()) continue;
    out.push_back(tool);
  }
  return out;
}

}  // namespace tessary::dialects
