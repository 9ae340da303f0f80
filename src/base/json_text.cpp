#include "base/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base_messages.hpp"
#include "base/utf8_text.hpp"

namespace tessary::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Text written at a cursor into a string grown ahead of it: a document is mostly short
// pieces (quotes, commas, colons, keys), and each costs a store or two here instead of a
// call that checks the string's room again. The string is cut to the text on `finish`.
class JsonTextSink {
 public:
  explicit JsonTextSink(std::string &out) : out_(out), used_(out.size()) {}
  // Writes over `out` from its start: what it holds is room.
  JsonTextSink(std::string &out, std::size_t used) : out_(out), used_(used) {}
  JsonTextSink(const JsonTextSink &) = delete;
  JsonTextSink &operator=(const JsonTextSink &) = delete;

  // Room for `n` more bytes at the cursor.
  char *room(std::size_t n) {
    if (out_.size() - used_ < n) [[unlikely]]
      grow(n);
    return out_.data() + used_;
  }
  void advance(std::size_t n) { used_ += n; }
  char *cursor() { return out_.data() + used_; }
  // Moves the cursor to `at`, a place inside the room last asked for.
  void advance_to(const char *at) { used_ = static_cast<std::size_t>(at - out_.data()); }
  [[gnu::always_inline]] void put(char c) {
    *room(1) = c;
    ++used_;
  }
  [[gnu::always_inline]] void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
  }
  std::size_t used() const { return used_; }
  // Drops what was written after `mark` (a `used()` taken before).
  void rewind(std::size_t mark) { used_ = mark; }
  void finish() { out_.resize(used_); }

 private:
  [[gnu::noinline]] void grow(std::size_t n) { out_.resize(std::max(out_.size() * 2, used_ + n + 64)); }

  std::string &out_;
  std::size_t used_;
};

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any of eight bytes is below 0x20, a quote or a backslash: the bytes escaping
// changes. Never misses one; may name a word that has none (bytes above 0x7f).
bool has_byte_to_escape(std::uint64_t word) {
  auto has_zero_byte = [](std::uint64_t v) { return (v - kEveryByte) & ~v & kHighBits; };
  const std::uint64_t below_space = (word - kEveryByte * 0x20) & ~word & kHighBits;
  return (below_space | has_zero_byte(word ^ (kEveryByte * '"')) | has_zero_byte(word ^ (kEveryByte * '\\'))) != 0;
}

// What a string byte needs: nothing (0), an escape (1), or a check of the text as UTF-8
// (2, above ASCII).
constexpr auto kByteNeeds = [] {
  std::array<std::uint8_t, 256> needs{};
  for (int c = 0; c < 0x20; ++c) needs[c] = 1;
  needs['"'] = needs['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) needs[c] = 2;
  return needs;
}();

// The escape of one byte escaping changes (below 0x20, a quote or a backslash).
void put_escape(JsonTextSink &sink, unsigned char c) {
  char *at = sink.room(6);
  std::size_t n = 2;
  at[0] = '\\';
  switch (c) {
    case '"':
      at[1] = '"';
      break;
    case '\\':
      at[1] = '\\';
      break;
    case '\b':
      at[1] = 'b';
      break;
    case '\f':
      at[1] = 'f';
      break;
    case '\n':
      at[1] = 'n';
      break;
    case '\r':
      at[1] = 'r';
      break;
    case '\t':
      at[1] = 't';
      break;
    default:
      std::memcpy(at + 1, "u00", 3);
      at[4] = kHex[c >> 4];
      at[5] = kHex[c & 0xF];
      n = 6;
  }
  sink.advance(n);
}

// Whether the bytes of `word` are all ones the library writes as they are (taking those
// above ASCII as such only once the text is known to be UTF-8, `checked`).
bool all_plain(std::uint64_t word, bool checked) {
  return !has_byte_to_escape(word) && (checked || (word & kHighBits) == 0);
}

// A text of fewer than eight bytes that needs no escape, written with its quotes; false
// (nothing written) when it may need one. Most keys and many values are such texts: tested
// and copied with a few loads and stores that overlap instead of a byte at a time.
bool put_short_plain(char *out, const char *bytes, std::size_t size) {
  if (size >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, bytes, 4);
    std::memcpy(&tail, bytes + size - 4, 4);
    if (!all_plain(head | (std::uint64_t{tail} << 32), false)) return false;
    std::memcpy(out + 1, &head, 4);
    std::memcpy(out + 1 + size - 4, &tail, 4);
  } else if (size > 0) {
    const auto first = static_cast<unsigned char>(bytes[0]);
    const auto middle = static_cast<unsigned char>(bytes[size / 2]);
    const auto last = static_cast<unsigned char>(bytes[size - 1]);
    if ((kByteNeeds[first] | kByteNeeds[middle] | kByteNeeds[last]) != 0) return false;
    out[1] = static_cast<char>(first);
    out[1 + size / 2] = static_cast<char>(middle);
    out[size] = static_cast<char>(last);
  }
  out[0] = '"';
  out[size + 1] = '"';
  return true;
}

// The library's escaping of a string, written: the same bytes, written straight into the
// room asked for once (the text and its quotes), eight bytes tested and copied at once.
// An escape asks for its extra bytes when it comes. Bytes above ASCII are checked to be
// UTF-8 once the first one turns up; text that is not takes the library's own path,
// which replaces the broken sequences.
void put_escaped(JsonTextSink &sink, std::string_view text) {
  const std::size_t mark = sink.used();
  const char *bytes = text.data();
  const std::size_t size = text.size();
  // From `out` on there is room for the rest of the text unescaped and the closing quote.
  char *out = sink.room(size + 2);
  if (size < 8 && put_short_plain(out, bytes, size)) {
    sink.advance(size + 2);
    return;
  }
  *out++ = '"';
  bool checked = false;  // the text from the first byte above ASCII on is UTF-8
  std::size_t i = 0;
  while (i < size) {
    if (size >= 8) {
      // The next eight bytes, or the last eight: those before `i` among them were written
      // as they are when none of the eight needs an escape, and are written again so.
      const std::size_t at = size - i >= 8 ? i : size - 8;
      std::uint64_t word;
      std::memcpy(&word, bytes + at, 8);
      if (all_plain(word, checked)) {
        std::memcpy(out - (i - at), &word, 8);
        out += at + 8 - i;
        i = at + 8;
        continue;
      }
    }
    for (const std::size_t end = std::min(size, i + 8); i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      const std::uint8_t needs = kByteNeeds[c];
      if (needs == 2 && !checked) {
        if (!is_valid_utf8(text.substr(i))) {
          sink.rewind(mark);
          sink.put(nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
          return;
        }
        checked = true;
      }
      if (needs != 1) {
        *out++ = static_cast<char>(c);
        continue;
      }
      sink.advance_to(out);
      // The escape, the rest of the text and the closing quote.
      sink.room(6 + (size - i - 1) + 1);
      put_escape(sink, c);
      out = sink.cursor();
    }
  }
  *out++ = '"';
  sink.advance_to(out);
}

template <class Integer>
void put_integer(JsonTextSink &sink, Integer value) {
  char *at = sink.room(24);
  sink.advance(static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at));
}

// The text the library's dump(indent, ' ', false, replace) gives, written here because
// its per-character escaping is most of the cost of a large body. Objects keep the
// library's sorted member order; numbers and the rare kinds are the library's own.
void put_json(JsonTextSink &sink, const nlohmann::json &value, int indent, int depth) {
  using Kind = nlohmann::json::value_t;
  const bool pretty = indent >= 0;
  auto new_line = [&](int level) {
    const std::size_t spaces = static_cast<std::size_t>(indent) * static_cast<std::size_t>(level);
    char *at = sink.room(spaces + 1);
    at[0] = '\n';
    std::memset(at + 1, ' ', spaces);
    sink.advance(spaces + 1);
  };
  switch (value.type()) {
    case Kind::object: {
      const auto &members = value.get_ref<const nlohmann::json::object_t &>();
      if (members.empty()) {
        sink.put("{}");
        return;
      }
      sink.put('{');
      bool first = true;
      for (const auto &[key, member] : members) {
        if (!first) sink.put(',');
        first = false;
        if (pretty) new_line(depth + 1);
        put_escaped(sink, key);
        if (pretty)
          sink.put(": ");
        else
          sink.put(':');
        put_json(sink, member, indent, depth + 1);
      }
      if (pretty) new_line(depth);
      sink.put('}');
      return;
    }
    case Kind::array: {
      const auto &items = value.get_ref<const nlohmann::json::array_t &>();
      if (items.empty()) {
        sink.put("[]");
        return;
      }
      sink.put('[');
      bool first = true;
      for (const nlohmann::json &item : items) {
        if (!first) sink.put(',');
        first = false;
        if (pretty) new_line(depth + 1);
        put_json(sink, item, indent, depth + 1);
      }
      if (pretty) new_line(depth);
      sink.put(']');
      return;
    }
    case Kind::string:
      put_escaped(sink, value.get_ref<const std::string &>());
      return;
    case Kind::boolean:
      sink.put(value.get<bool>() ? std::string_view("true") : std::string_view("false"));
      return;
    case Kind::null:
      sink.put("null");
      return;
    case Kind::number_integer:
      put_integer(sink, value.get<std::int64_t>());
      return;
    case Kind::number_unsigned:
      put_integer(sink, value.get<std::uint64_t>());
      return;
    default:
      // Floating-point numbers and the kinds parsed text never holds (binary, discarded):
      // the library's own text.
      sink.put(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
      return;
  }
}

void append_json(std::string &out, const nlohmann::json &value, int indent, int depth) {
  JsonTextSink sink(out);
  put_json(sink, value, indent, depth);
  sink.finish();
}

}  // namespace

std::string stored_json(const nlohmann::json &value) {
  std::string out;
  append_json(out, value, 2, 0);
  return out;
}

void append_stored_json(std::string &out, const nlohmann::json &value, int depth) { append_json(out, value, 2, depth); }

std::string wire_json(const nlohmann::json &value) {
  std::string out;
  append_json(out, value, -1, 0);
  return out;
}

namespace {

// The room a line is given at least: most texts made in pieces fit, without growing.
constexpr std::size_t kLineRoom = std::size_t{8} << 10;

// Room for writing over `out` from its start, at least `least` bytes. What it holds is
// room already: only the bytes it lacks are added (and cleared), not its whole memory.
void use_as_room(std::string &out, std::size_t least) { out.resize(std::max({out.size(), least, kLineRoom})); }

}  // namespace

GappedWireJson gapped_wire_json(const nlohmann::json &object, std::span<const std::string_view> names,
                                std::string room) {
  GappedWireJson out;
  out.text = std::move(room);
  out.at.reserve(names.size());
  use_as_room(out.text, 0);
  JsonTextSink sink(out.text, 0);
  sink.put('{');
  std::size_t gap = 0;
  bool first = true;
  for (const auto &[key, member] : object.get_ref<const nlohmann::json::object_t &>()) {
    // A left-out member goes before the first key that sorts after it, ahead of its comma.
    while (gap < names.size() && names[gap] < std::string_view(key)) {
      out.at.push_back(sink.used());
      ++gap;
    }
    if (!first) sink.put(',');
    first = false;
    put_escaped(sink, key);
    sink.put(':');
    put_json(sink, member, -1, 1);
  }
  for (; gap < names.size(); ++gap) out.at.push_back(sink.used());
  sink.put('}');
  sink.finish();
  return out;
}

std::string fill_wire_json_gaps(const GappedWireJson &gapped, std::span<const std::string_view> names,
                                std::span<const nlohmann::json *const> values, std::string_view end) {
  std::string out;
  fill_wire_json_gaps(out, gapped, names, values, end);
  return out;
}

void fill_wire_json_gaps(std::string &out, const GappedWireJson &gapped, std::span<const std::string_view> names,
                         std::span<const nlohmann::json *const> values, std::string_view end) {
  // The text grows by a few members: room for it at once, instead of doubling up to it.
  use_as_room(out, gapped.text.size() + end.size() + 2048);
  JsonTextSink sink(out, 0);
  const std::string &text = gapped.text;
  std::size_t from = 0;
  // Members put in right after the opening brace: the first of them has no comma before it.
  bool started = false;
  for (std::size_t i = 0; i < gapped.at.size() && i < names.size() && i < values.size(); ++i) {
    const std::size_t at = gapped.at[i];
    sink.put(std::string_view(text).substr(from, at - from));
    from = at;
    if (at > 1 || started) sink.put(',');
    if (at == 1) started = true;
    put_escaped(sink, names[i]);
    sink.put(':');
    put_json(sink, *values[i], -1, 1);
    // The object's own first member follows the ones put in before it.
    const bool next_at_start = i + 1 < gapped.at.size() && gapped.at[i + 1] == 1;
    if (at == 1 && !next_at_start && text.size() > 1 && text[1] != '}') sink.put(',');
  }
  sink.put(std::string_view(text).substr(from));
  if (!end.empty()) sink.put(end);
  sink.finish();
}

std::string wire_json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  JsonTextSink sink(out);
  put_escaped(sink, text);
  sink.finish();
  return out;
}

namespace {

// Deepest nesting of objects and arrays parse_json and try_parse_json take. Writing
// and converting a document recurse once per level, so a deeper one (a few megabytes
// of "[") would exhaust the stack; no request or record of ours comes near it.
constexpr int kMaxJsonDepth = 500;

// A reader of JSON text straight into the library's tree, for bodies on the wire: the
// library's own reader takes strings a character at a time, which is most of the cost
// of a large request. Strings are taken a run of plain bytes at a time and built once,
// in place.
//
// It takes a strict subset of what the library takes and builds the very same value
// (same kinds of number, the last of repeated keys). Anything else — text that is not
// JSON, a byte-order mark, a number the library would turn into a float or refuse,
// lone surrogate escapes — it declines, and the caller hands the text to the library,
// which then decides alone. Nesting deeper than kMaxJsonDepth it refuses outright.
class WireReader {
 public:
  explicit WireReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool read(nlohmann::json &out) {
    skip_space();
    if (!read_value(out, 0)) return false;
    skip_space();
    return at_ == end_;
  }

  // Whether read() stopped at nesting deeper than kMaxJsonDepth.
  bool went_too_deep() const { return too_deep_; }

 private:
  bool too_deep(int depth) {
    if (depth >= kMaxJsonDepth) too_deep_ = true;
    return too_deep_;
  }

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool take_word(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool read_value(nlohmann::json &out, int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return !too_deep(depth) && read_object(out, depth + 1);
      case '[':
        return !too_deep(depth) && read_array(out, depth + 1);
      case '"':
        ++at_;
        out = nlohmann::json::string_t();
        return read_string(out.get_ref<nlohmann::json::string_t &>());
      case 't':
        out = true;
        return take_word("true");
      case 'f':
        out = false;
        return take_word("false");
      case 'n':
        out = nullptr;
        return take_word("null");
      default:
        return read_number(out);
    }
  }

  bool read_object(nlohmann::json &out, int depth) {
    ++at_;
    out = nlohmann::json::object();
    auto &members = out.get_ref<nlohmann::json::object_t &>();
    skip_space();
    if (take('}')) return true;
    std::string key;
    do {
      skip_space();
      if (!take('"')) return false;
      key.clear();
      if (!read_string(key)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      // Members mostly come in key order (ours are written so): a hint at the end makes
      // those insertions constant time. A repeated key keeps its place and takes the
      // new value, as in the library.
      const std::size_t before = members.size();
      auto member = members.try_emplace(members.end(), std::move(key));
      if (members.size() == before) member->second = nullptr;
      if (!read_value(member->second, depth)) return false;
      skip_space();
    } while (take(','));
    return take('}');
  }

  bool read_array(nlohmann::json &out, int depth) {
    ++at_;
    out = nlohmann::json::array();
    auto &items = out.get_ref<nlohmann::json::array_t &>();
    skip_space();
    if (take(']')) return true;
    do {
      skip_space();
      if (!read_value(items.emplace_back(), depth)) return false;
      skip_space();
    } while (take(','));
    return take(']');
  }

  // After the opening quote; appends the decoded text to `out`.
  bool read_string(std::string &out) {
    const char *run = at_;
    skip_plain_bytes();
    if (at_ != end_ && *at_ == '"') {
      out.append(run, at_);
      ++at_;
      return true;
    }
    // Escapes only shorten the text, so its length as written bounds the decoded one:
    // one allocation instead of a growing string.
    out.reserve(out.size() + written_length(at_) + static_cast<std::size_t>(at_ - run));
    for (;;) {
      skip_plain_bytes();
      if (at_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        out.append(run, at_);
        ++at_;
        return true;
      }
      if (c == '\\') {
        out.append(run, at_);
        ++at_;
        if (!read_escape(out)) return false;
        run = at_;
        continue;
      }
      if (c < 0x20) return false;
      if (!skip_utf8_sequence()) return false;
    }
  }

  // The bytes from `from` to the string's closing quote (or the end of the text).
  std::size_t written_length(const char *from) const {
    const char *p = from;
    while (p < end_ && *p != '"') p += *p == '\\' ? 2 : 1;
    return static_cast<std::size_t>((p < end_ ? p : end_) - from);
  }

  // Moves past printable ASCII other than quote and backslash, eight bytes at a time
  // while none of them is special.
  void skip_plain_bytes() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    while (end_ - at_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, at_, 8);
      const std::uint64_t special = zero_byte(word ^ (kOnes * '"')) | zero_byte(word ^ (kOnes * '\\')) |
                                    ((word - kOnes * 0x20) & ~word & kHighs) | (word & kHighs);
      if (special != 0) break;
      at_ += 8;
    }
    while (at_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*at_);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return;
      ++at_;
    }
  }

  // One well-formed multi-byte UTF-8 sequence (no overlong form, no surrogate, at most
  // U+10FFFF), as the library checks it.
  bool skip_utf8_sequence() {
    const Utf8Lead lead = utf8_lead(static_cast<std::uint8_t>(*at_));
    if (lead.length < 2) return false;
    const int tail = static_cast<int>(lead.length) - 1;
    const unsigned char low = lead.low, high = lead.high;
    if (end_ - at_ <= tail) return false;
    for (int i = 1; i <= tail; ++i) {
      const unsigned char c = static_cast<unsigned char>(at_[i]);
      if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return false;
    }
    at_ += tail + 1;
    return true;
  }

  bool read_hex4(std::uint32_t &value) {
    if (end_ - at_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *at_++;
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // After the backslash.
  bool read_escape(std::string &out) {
    if (at_ == end_) return false;
    switch (*at_++) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t unit = 0;
    if (!read_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t second = 0;
      if (!take('\\') || !take('u') || !read_hex4(second)) return false;
      if (second < 0xDC00 || second > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (second - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool read_number(nlohmann::json &out) {
    const char *start = at_;
    const bool negative = take('-');
    if (at_ == end_ || !is_digit(*at_)) return false;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (*at_ == '0') {
      ++at_;
    } else {
      while (at_ != end_ && is_digit(*at_)) {
        const auto digit = static_cast<std::uint64_t>(*at_ - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
        magnitude = magnitude * 10 + digit;
        ++at_;
      }
    }
    bool fraction = false;
    if (take('.')) {
      fraction = true;
      if (at_ == end_ || !is_digit(*at_)) return false;
      while (at_ != end_ && is_digit(*at_)) ++at_;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      fraction = true;
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !is_digit(*at_)) return false;
      while (at_ != end_ && is_digit(*at_)) ++at_;
    }
    if (!fraction) {
      // Integers the library would keep as integers; larger ones it reads as floats.
      if (overflow) return false;
      if (!negative) {
        out = static_cast<nlohmann::json::number_unsigned_t>(magnitude);
        return true;
      }
      constexpr std::uint64_t kLowest = std::uint64_t{1} << 63;
      if (magnitude > kLowest) return false;
      out = magnitude == kLowest ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
      return true;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(start, at_, value);
    if (error != std::errc() || end != at_ || !std::isfinite(value)) return false;
    out = value;
    return true;
  }

  const char *at_;
  const char *end_;
  bool too_deep_ = false;
};

enum class WireRead { read, declined, too_deep };

// The wire reader's value, or what to do with the text when there is none.
WireRead read_wire_json(std::string_view text, nlohmann::json &value) {
  WireReader reader(text);
  if (reader.read(value)) return WireRead::read;
  return reader.went_too_deep() ? WireRead::too_deep : WireRead::declined;
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text) {
  nlohmann::json value;
  const WireRead read = read_wire_json(text, value);
  if (read == WireRead::read) return value;
  if (read == WireRead::too_deep) {
    return fail(kJsonTooDeep + std::to_string(kMaxJsonDepth) + " levels deep");
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception &e) {
    // Not only syntax errors: a number too large for a double is out_of_range.
    return fail(e.what());
  }
}

std::optional<nlohmann::json> try_parse_json(std::string_view text) {
  nlohmann::json value;
  const WireRead read = read_wire_json(text, value);
  if (read == WireRead::read) return value;
  if (read == WireRead::too_deep) return std::nullopt;
  value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

namespace {

// Where the parser is: one frame per open object or array.
struct Frame {
  bool object = false;
  std::string pointer;         // of this container
  std::string key;             // objects: the key whose value comes next
  std::size_t index = 0;       // arrays: the index of the next element
  std::set<std::string> keys;  // objects: keys seen so far
};

}  // namespace

std::string json_pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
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
    return parent.pointer + "/" + (parent.object ? json_pointer_token(parent.key) : std::to_string(parent.index));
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
