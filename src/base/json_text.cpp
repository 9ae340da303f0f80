#include "base/json_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/utf8_text.hpp"

namespace tessary::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether any of eight bytes is below 0x20, a quote or a backslash: the bytes escaping
// changes. Never misses one; may name a word that has none (bytes above 0x7f).
bool has_byte_to_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return (below_space | has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\'))) != 0;
}

// The library's escaping of a string, appended: the same bytes, written a run at a time
// instead of a character at a time, eight bytes tested at once. Text that is not UTF-8
// takes the library's own path, which replaces the broken sequences.
void append_escaped(std::string &out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  // Room for the text and a few escapes at once, instead of growing step by step.
  if (out.capacity() - out.size() < text.size() + 2) out.reserve(out.size() + text.size() + text.size() / 8 + 2);
  out += '"';
  const char *bytes = text.data();
  const std::size_t size = text.size();
  std::size_t plain = 0;
  std::size_t i = 0;
  while (i < size) {
    if (size - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      if (!has_byte_to_escape(word)) {
        i += 8;
        continue;
      }
    }
    for (const std::size_t end = std::min(size, i + 8); i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(bytes + plain, i - plain);
      plain = i + 1;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
    }
  }
  out.append(bytes + plain, size - plain);
  out += '"';
}

// The text the library's dump(indent, ' ', false, replace) gives, written here because
// its per-character escaping is most of the cost of a large body. Objects keep the
// library's sorted member order; numbers and the rare kinds are the library's own.
void append_json(std::string &out, const nlohmann::json &value, int indent, int depth) {
  using Kind = nlohmann::json::value_t;
  const bool pretty = indent >= 0;
  auto new_line = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
  };
  switch (value.type()) {
    case Kind::object: {
      const auto &members = value.get_ref<const nlohmann::json::object_t &>();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto &[key, member] : members) {
        if (!first) out += ',';
        first = false;
        if (pretty) new_line(depth + 1);
        append_escaped(out, key);
        out += pretty ? ": " : ":";
        append_json(out, member, indent, depth + 1);
      }
      if (pretty) new_line(depth);
      out += '}';
      return;
    }
    case Kind::array: {
      const auto &items = value.get_ref<const nlohmann::json::array_t &>();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const nlohmann::json &item : items) {
        if (!first) out += ',';
        first = false;
        if (pretty) new_line(depth + 1);
        append_json(out, item, indent, depth + 1);
      }
      if (pretty) new_line(depth);
      out += ']';
      return;
    }
    case Kind::string:
      append_escaped(out, value.get_ref<const std::string &>());
      return;
    case Kind::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Kind::null:
      out += "null";
      return;
    case Kind::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Kind::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    default:
      // Floating-point numbers and the kinds parsed text never holds (binary, discarded):
      // the library's own text.
      out += value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string stored_json(const nlohmann::json &value) {
  std::string out;
  append_json(out, value, 2, 0);
  return out;
}

std::string wire_json(const nlohmann::json &value) {
  std::string out;
  append_json(out, value, -1, 0);
  return out;
}

std::string wire_json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  append_escaped(out, text);
  return out;
}

Result<nlohmann::json> parse_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception &e) {
    // Not only syntax errors: a number too large for a double is out_of_range.
    return fail(e.what());
  }
}

std::optional<nlohmann::json> try_parse_json(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

namespace {

// Where the parser is: one frame per open object or array.
struct Frame {
  bool object = false;
  std::string pointer;          // of this container
  std::string key;              // objects: the key whose value comes next
  std::size_t index = 0;        // arrays: the index of the next element
  std::set<std::string> keys;   // objects: keys seen so far
};

}  // namespace

std::string json_pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::optional<JsonWithRepeats> parse_json_noting_repeated_keys(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  std::vector<Frame> frames;
  std::set<std::string> repeated;
  // The pointer of the value that starts now, inside the innermost container.
  auto child_pointer = [&]() -> std::string {
    if (frames.empty()) return "";
    const Frame &parent = frames.back();
    return parent.pointer + "/" +
           (parent.object ? json_pointer_token(parent.key) : std::to_string(parent.index));
  };
  auto finish_child = [&]() {
    if (!frames.empty() && !frames.back().object) ++frames.back().index;
  };
  auto callback = [&](int, Event event, nlohmann::json &parsed) -> bool {
    switch (event) {
      case Event::object_start:
      case Event::array_start: {
        Frame frame;
        frame.object = event == Event::object_start;
        frame.pointer = child_pointer();
        frames.push_back(std::move(frame));
        break;
      }
      case Event::key:
        if (!frames.empty() && parsed.is_string()) {
          Frame &frame = frames.back();
          frame.key = parsed.get<std::string>();
          if (!frame.keys.insert(frame.key).second) repeated.insert(frame.pointer);
        }
        break;
      case Event::object_end:
      case Event::array_end:
        if (!frames.empty()) frames.pop_back();
        finish_child();
        break;
      case Event::value:
        finish_child();
        break;
    }
    return true;
  };
  auto value = nlohmann::json::parse(text, callback, false);
  if (value.is_discarded()) return std::nullopt;
  return JsonWithRepeats{std::move(value), std::move(repeated)};
}

}  // namespace tessary::base
