#include "clients/formats/jsonc_editor.hpp"

#include <algorithm>
#include <set>

#include "base/json_text.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The cleaned text, and where trailing commas were blanked (never a comma that stood
// inside a comment).
struct Cleaned {
  std::string text;
  std::vector<std::size_t> trailing_commas;
  // [begin, end) of each comment, in order; a line comment ends before its line break.
  std::vector<std::pair<std::size_t, std::size_t>> comments;
};

// The text with its comments blanked, and where they stood.
struct Blanked {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> comments;
};

// The end of the string literal whose opening quote is at `open` (the text's length
// when it does not end).
std::size_t string_end(std::string_view text, std::size_t open) {
  std::size_t i = open + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
    } else if (text[i] == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return text.size();
}

// The UTF-8 byte-order mark some editors put first: no part of the document, but
// kept in the text as read, so a file written back keeps it.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

Result<Blanked> blank_comments(std::string_view text) {
  Blanked blanked{std::string(text), {}};
  std::string &out = blanked.text;
  const std::size_t n = out.size();
  std::size_t i = 0;
  if (text.starts_with(kByteOrderMark)) {
    out.replace(0, kByteOrderMark.size(), kByteOrderMark.size(), ' ');
    i = kByteOrderMark.size();
  }
  while (i < n) {
    const char c = out[i];
    if (c == '"') {
      i = string_end(out, i);
    } else if (c == '/' && i + 1 < n && out[i + 1] == '/') {
      const std::size_t begin = i;
      for (; i < n && out[i] != '\n'; ++i) out[i] = ' ';
      const bool crlf = i < n && i > begin && text[i - 1] == '\r';
      blanked.comments.emplace_back(begin, crlf ? i - 1 : i);
    } else if (c == '/' && i + 1 < n && out[i + 1] == '*') {
      const std::size_t begin = i;
      out[i] = out[i + 1] = ' ';
      i += 2;
      for (;;) {
        if (i >= n) return fail(kJsoncCommentOpen);
        if (out[i] == '*' && i + 1 < n && out[i + 1] == '/') {
          out[i] = out[i + 1] = ' ';
          i += 2;
          break;
        }
        if (!is_space(out[i])) out[i] = ' ';
        ++i;
      }
      blanked.comments.emplace_back(begin, i);
    } else {
      ++i;
    }
  }
  return blanked;
}

Cleaned blank_trailing_commas(std::string text) {
  Cleaned cleaned;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (text[i] == '"') {
      i = string_end(text, i);
      continue;
    }
    if (text[i] == ',') {
      std::size_t next = i + 1;
      while (next < n && is_space(text[next])) ++next;
      if (next < n && (text[next] == '}' || text[next] == ']')) {
        text[i] = ' ';
        cleaned.trailing_commas.push_back(i);
      }
    }
    ++i;
  }
  cleaned.text = std::move(text);
  return cleaned;
}

Result<Cleaned> clean(std::string_view text) {
  TSY_ASSIGN_OR_RETURN(auto blanked, blank_comments(text));
  Cleaned cleaned = blank_trailing_commas(std::move(blanked.text));
  cleaned.comments = std::move(blanked.comments);
  if (!base::try_parse_json(cleaned.text)) return fail(kJsoncUnreadable);
  TSY_TRY(jsonc_parse_value_span(cleaned.text, 0));
  return cleaned;
}

// The decoded key whose string literal is text[begin, end).
Result<std::string> decode_key(std::string_view text, std::size_t begin, std::size_t end) {
  auto key = base::try_parse_json(text.substr(begin, end - begin));
  if (!key || !key->is_string()) return fail(kJsoncUnreadable);
  return key->get<std::string>();
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool ends_token(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == ',' || c == ':' || c == '[' || c == ']' ||
         c == '{' || c == '}';
}

// The end of the array or object opening at `open`, strings skipped.
std::size_t container_end(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  std::size_t i = open;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return text.size();
}

std::string splice(std::string_view text, std::size_t begin, std::size_t end, std::string_view insert) {
  std::string out;
  out.reserve(text.size() + insert.size());
  out.append(text.substr(0, begin)).append(insert).append(text.substr(end));
  return out;
}

JsonKeyPath prefix(const JsonKeyPath &path, std::size_t count) { return {path.begin(), path.begin() + count}; }

// ---- Layout of the text around an edit ----------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The first byte of the line holding `position`.
std::size_t line_begin(std::string_view text, std::size_t position) {
  while (position > 0 && text[position - 1] != '\n') --position;
  return position;
}

// Where the content of the line holding `position` ends: its line break ("\r\n" or
// "\n"), or the end of the text.
std::size_t content_end(std::string_view text, std::size_t position) {
  const std::size_t feed = text.find('\n', position);
  if (feed == std::string_view::npos) return text.size();
  return feed > position && text[feed - 1] == '\r' ? feed - 1 : feed;
}

// Just past the line break of the line holding `position`.
std::size_t next_line(std::string_view text, std::size_t position) {
  const std::size_t feed = text.find('\n', position);
  return feed == std::string_view::npos ? text.size() : feed + 1;
}

bool only_blanks(std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i)
    if (!is_blank(text[i])) return false;
  return true;
}

// Nothing but spaces and tabs stands before `position` on its line.
bool opens_line(std::string_view text, std::size_t position) {
  return only_blanks(text, line_begin(text, position), position);
}
// Nothing but spaces and tabs stands from `position` to the end of its line.
bool ends_line(std::string_view text, std::size_t position) {
  return only_blanks(text, position, content_end(text, position));
}

bool holds_line_break(std::string_view text, std::size_t from, std::size_t to) {
  return text.substr(from, to - from).find('\n') != std::string_view::npos;
}

// The spaces and tabs that open the line holding `position`.
std::string indentation_of(std::string_view text, std::size_t position) {
  const std::size_t begin = line_begin(text, position);
  std::size_t end = begin;
  while (end < text.size() && is_blank(text[end])) ++end;
  return std::string(text.substr(begin, end - begin));
}

// The document's line break: that of its first line, else a line feed.
std::string line_break_of(std::string_view text) {
  const std::size_t feed = text.find('\n');
  return feed != std::string_view::npos && feed > 0 && text[feed - 1] == '\r' ? "\r\n" : "\n";
}

// One step of indentation: that of the first indented line, else two spaces.
std::string indentation_step(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = begin;
    while (end < text.size() && is_blank(text[end])) ++end;
    if (end > begin && end < text.size() && text[end] != '\n' && text[end] != '\r')
      return std::string(text.substr(begin, end - begin));
    begin = next_line(text, begin);
  }
  return "  ";
}

bool inside_comment(const Cleaned &cleaned, std::size_t position) {
  for (const auto &[begin, end] : cleaned.comments)
    if (begin < position && position < end) return true;
  return false;
}

// ---- Members and elements of one object or array ---------------------------------------

// One member (from its key) or element, and the comma that follows it.
struct JsoncEntry {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<std::size_t> comma;
};

struct Container {
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<JsoncEntry> entries;
  // A trailing comma of the text as read after the last entry (or a lone one).
  std::optional<std::size_t> trailing_comma;
};

Result<Container> scan_container(const Cleaned &cleaned, std::size_t position) {
  const std::string &c = cleaned.text;
  Container box;
  box.open = jsonc_skip_whitespace(c, position);
  if (box.open >= c.size() || (c[box.open] != '{' && c[box.open] != '[')) return fail(kJsoncMissingValue);
  const bool object = c[box.open] == '{';
  TSY_ASSIGN_OR_RETURN(auto end, jsonc_scalar_span(c, box.open));
  box.close = end - 1;
  std::size_t at = jsonc_skip_whitespace(c, box.open + 1);
  while (at < box.close) {
    JsoncEntry entry;
    entry.start = at;
    if (object) {
      TSY_ASSIGN_OR_RETURN(auto key_end, jsonc_scalar_span(c, at));
      at = jsonc_skip_whitespace(c, key_end);
      if (at >= c.size() || c[at] != ':') return fail(kJsoncMissingColon);
      at = jsonc_skip_whitespace(c, at + 1);
    }
    TSY_ASSIGN_OR_RETURN(auto value_end, jsonc_scalar_span(c, at));
    entry.end = value_end;
    at = jsonc_skip_whitespace(c, entry.end);
    if (at < box.close && c[at] == ',') {
      entry.comma = at;
      at = jsonc_skip_whitespace(c, at + 1);
    }
    box.entries.push_back(entry);
  }
  const std::size_t after = box.entries.empty() ? box.open : box.entries.back().end;
  for (std::size_t comma : cleaned.trailing_commas)
    if (comma >= after && comma < box.close) box.trailing_comma = comma;
  return box;
}

std::string without(std::string_view text, std::size_t from, std::size_t to) { return splice(text, from, to, ""); }

// The whole lines from the one holding `from` to the one holding `to`, break included.
std::string without_lines(std::string_view text, std::size_t from, std::size_t to) {
  return without(text, line_begin(text, from), next_line(text, to));
}

// GCC 12 takes `*earlier` behind its check for a read of an empty optional (GCC bug 80635).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::string remove_entry(std::string_view text, const Container &box, std::size_t index) {
  const JsoncEntry &entry = box.entries[index];
  const std::optional<std::size_t> earlier = index > 0 ? box.entries[index - 1].comma : std::nullopt;
  if (entry.comma) {
    std::size_t to = *entry.comma + 1;
    if (opens_line(text, entry.start) && ends_line(text, to)) return without_lines(text, entry.start, to);
    while (to < text.size() && is_blank(text[to])) ++to;
    return without(text, entry.start, to);
  }
  // The last entry.
  if (box.trailing_comma) {
    const std::size_t to = *box.trailing_comma + 1;
    if (opens_line(text, entry.start) && ends_line(text, to)) return without_lines(text, entry.start, to);
    // The comma before it now trails the one before, as the user's own did.
    return without(text, earlier ? *earlier + 1 : entry.start, to);
  }
  if (earlier) {
    if (opens_line(text, entry.start) && ends_line(text, entry.end))
      return without(without_lines(text, entry.start, entry.end), *earlier, *earlier + 1);
    return without(text, *earlier, entry.end);
  }
  // The only entry: an object or array that holds nothing else ends empty.
  if (jsonc_skip_whitespace(text, box.open + 1) == entry.start && jsonc_skip_whitespace(text, entry.end) == box.close)
    return without(text, box.open + 1, box.close);
  if (opens_line(text, entry.start) && ends_line(text, entry.end)) return without_lines(text, entry.start, entry.end);
  return without(text, entry.start, entry.end);
}
#pragma GCC diagnostic pop

// A value laid out as an editor writes it: each member or element of a non-empty
// object or array on a line of its own, one `step` deeper than the line it opens on.
std::string laid_out(const json &value, const std::string &indent, const std::string &step,
                     const std::string &line_break) {
  if (!value.is_structured() || value.empty()) return base::wire_json(value);
  const bool object = value.is_object();
  const std::string inner = indent + step;
  std::string out(1, object ? '{' : '[');
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it != value.begin()) out += ',';
    out += line_break + inner;
    if (object) out += base::wire_json(json(it.key())) + ": ";
    out += laid_out(*it, inner, step, line_break);
  }
  out += line_break + indent + (object ? '}' : ']');
  return out;
}

// A member (with its key) or an element to add.
struct NewEntry {
  std::optional<std::string> key;
  const json &value;
  // The text on a line indented by `indent`; on one line when none.
  std::string text(std::string_view document, const std::optional<std::string> &indent) const {
    std::string out = key ? base::wire_json(json(*key)) + ": " : std::string();
    if (!indent) return out + base::wire_json(value);
    return out + laid_out(value, *indent, indentation_step(document), line_break_of(document));
  }
};

std::string insert_entry(std::string_view text, const Cleaned &cleaned, const Container &box, const NewEntry &entry) {
  const std::string line_break = line_break_of(text);
  const std::string deeper = indentation_of(text, box.open) + indentation_step(text);
  if (box.entries.empty()) {
    // "{,}" reads as an empty object; the entry goes before that lone comma, which
    // then trails it.
    if (box.trailing_comma)
      return splice(text, *box.trailing_comma, *box.trailing_comma, line_break + deeper + entry.text(text, deeper));
    if (holds_line_break(text, box.open + 1, box.close))
      return splice(text, box.open + 1, box.open + 1, line_break + deeper + entry.text(text, deeper));
    const std::string closing = line_break + indentation_of(text, box.open);
    if (only_blanks(text, box.open + 1, box.close))
      return splice(text, box.open + 1, box.close, line_break + deeper + entry.text(text, deeper) + closing);
    return splice(text, box.close, box.close, line_break + deeper + entry.text(text, deeper) + closing);
  }
  const JsoncEntry &last = box.entries.back();
  // The closing bracket shares the last entry's line: the new one goes beside it.
  if (!holds_line_break(text, last.end, box.close)) {
    if (box.trailing_comma)
      return splice(text, *box.trailing_comma + 1, *box.trailing_comma + 1, " " + entry.text(text, std::nullopt) + ",");
    return splice(text, last.end, last.end, ", " + entry.text(text, std::nullopt));
  }
  const std::string indent = opens_line(text, last.start) ? indentation_of(text, last.start) : deeper;
  if (box.trailing_comma) {
    std::size_t at = content_end(text, *box.trailing_comma + 1);
    if (inside_comment(cleaned, at)) at = *box.trailing_comma + 1;
    return splice(text, at, at, line_break + indent + entry.text(text, indent) + ",");
  }
  // After whatever comment ends the last entry's line.
  std::size_t at = content_end(text, last.end);
  if (inside_comment(cleaned, at)) at = last.end;
  const std::string placed = splice(text, at, at, line_break + indent + entry.text(text, indent));
  return splice(placed, last.end, last.end, ",");
}

// The start of the value at `path` in the cleaned text; nothing when a key is missing.
Result<std::optional<std::size_t>> value_position(const std::string &cleaned, const JsonKeyPath &path) {
  std::size_t position = 0;
  for (const std::string &key : path) {
    TSY_ASSIGN_OR_RETURN(auto found, jsonc_find_member(cleaned, position, key));
    if (!found) return std::optional<std::size_t>();
    position = (found)->value_start;
  }
  return std::optional<std::size_t>(position);
}

// The edited text, refused when it would no longer read: an edit never leaves the
// user a file the client cannot read.
Result<std::string> checked(std::string result) {
  if (!clean(result).ok()) return fail(kJsoncUnreadable);
  return result;
}

// The array at `path` of a cleaned document.
Result<Container> array_at(const Cleaned &cleaned, const JsonKeyPath &path) {
  TSY_ASSIGN_OR_RETURN(auto position, value_position(cleaned.text, path));
  if (!position) return fail(kJsoncMissingValue);
  const std::size_t open = jsonc_skip_whitespace(cleaned.text, *position);
  if (open >= cleaned.text.size() || cleaned.text[open] != '[') return fail(kJsoncMissingValue);
  return scan_container(cleaned, open);
}

JsonKeyPath child(JsonKeyPath path, const std::string &key) {
  path.push_back(key);
  return path;
}

Result<std::string> edit_node(std::string text, const JsonKeyPath &path, const json &now, const json &wanted);

// Element by element when `wanted` is `now` with elements dropped and others added at
// its end; nothing when it is not.
std::optional<std::pair<std::vector<std::size_t>, std::size_t>> array_steps(const json &now, const json &wanted) {
  std::vector<std::size_t> dropped;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (kept < wanted.size() && now[i] == wanted[kept]) {
      ++kept;
    } else {
      dropped.push_back(i);
    }
  }
  // Dropping every element to add them again is a rewrite, better done whole.
  if (!now.empty() && dropped.size() == now.size() && !wanted.empty()) return std::nullopt;
  return std::make_pair(std::move(dropped), kept);
}

Result<std::string> edit_array(std::string text, const JsonKeyPath &path, const json &now, const json &wanted) {
  auto steps = array_steps(now, wanted);
  if (!steps) return path.empty() ? Result<std::string>(base::wire_json(wanted)) : jsonc_set_value(text, path, wanted);
  for (auto at = steps->first.rbegin(); at != steps->first.rend(); ++at) {
    auto next = jsonc_remove_element(text, path, *at);
    if (!next.ok()) return next;
    text = std::move(*next);
  }
  for (std::size_t i = steps->second; i < wanted.size(); ++i) {
    auto next = jsonc_append_element(text, path, wanted[i]);
    if (!next.ok()) return next;
    text = std::move(*next);
  }
  return text;
}

Result<std::string> edit_node(std::string text, const JsonKeyPath &path, const json &now, const json &wanted) {
  if (now == wanted) return text;
  if (now.is_array() && wanted.is_array()) return edit_array(std::move(text), path, now, wanted);
  if (!now.is_object() || !wanted.is_object()) {
    if (path.empty()) return base::wire_json(wanted);
    return jsonc_set_value(text, path, wanted);
  }
  for (const auto &[key, value] : now.items()) {
    if (wanted.contains(key)) continue;
    auto next = jsonc_set_value(text, child(path, key), std::nullopt);
    if (!next.ok()) return next;
    text = std::move(*next);
  }
  static const json kEmptyObject = json::object();
  for (const auto &[key, value] : wanted.items()) {
    auto existing = now.find(key);
    if (existing != now.end()) {
      auto next = edit_node(text, child(path, key), *existing, value);
      if (!next.ok()) return next;
      text = std::move(*next);
      continue;
    }
    // A new object is filled member by member, so it is laid out as the file is.
    const bool filled_object = value.is_object() && !value.empty();
    auto next = jsonc_set_value(text, child(path, key), filled_object ? kEmptyObject : value);
    if (next.ok() && filled_object) next = edit_node(*next, child(path, key), kEmptyObject, value);
    if (!next.ok()) return next;
    text = std::move(*next);
  }
  return text;
}

}  // namespace

Result<std::string> jsonc_parse_document(std::string_view text) {
  TSY_ASSIGN_OR_RETURN(auto cleaned, clean(text));
  return std::move(cleaned.text);
}

Result<json> jsonc_to_value(std::string_view text) {
  TSY_ASSIGN_OR_RETURN(auto cleaned, jsonc_parse_document(text));
  auto value = base::try_parse_json(cleaned);
  if (!value) return fail(kJsoncUnreadable);
  return std::move(*value);
}

std::size_t jsonc_skip_whitespace(std::string_view text, std::size_t position) {
  while (position < text.size() && is_space(text[position])) ++position;
  return std::min(position, text.size());
}

Result<std::size_t> jsonc_scalar_span(std::string_view text, std::size_t position) {
  if (position >= text.size()) return fail(kJsoncMissingValue);
  const char c = text[position];
  if (is_space(c) || c == '}' || c == ']' || c == ',' || c == ':') return fail(kJsoncMissingValue);
  std::size_t end = 0;
  if (c == '"') {
    end = string_end(text, position);
  } else if (c == '{' || c == '[') {
    end = container_end(text, position);
  } else {
    end = position;
    while (end < text.size() && is_token_char(text[end])) ++end;
    // A number or literal must be followed by a delimiter.
    if (end < text.size() && !ends_token(text[end])) return fail(kJsoncUnreadable);
  }
  // The reader's own text never reaches the user.
  if (!base::try_parse_json(text.substr(position, end - position))) return fail(kJsoncUnreadable);
  return end;
}

Status jsonc_parse_value_span(std::string_view text, std::size_t position) {
  const std::size_t start = jsonc_skip_whitespace(text, position);
  TSY_ASSIGN_OR_RETURN(auto end, jsonc_scalar_span(text, start));
  // The value is well-formed JSON, so one pass with a stack of open containers knows
  // which strings are keys. No recursion: nesting depth is the file's business.
  struct Open {
    bool object = false;
    bool expect_key = false;
    std::set<std::string> keys;
  };
  std::vector<Open> open;
  std::size_t i = start;
  while (i < end) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t close = string_end(text, i);
      if (!open.empty() && open.back().object && open.back().expect_key) {
        TSY_ASSIGN_OR_RETURN(auto key, decode_key(text, i, close));
        if (!open.back().keys.insert(std::move(key)).second) return fail(kJsoncDuplicateKey);
        open.back().expect_key = false;
      }
      i = close;
      continue;
    }
    if (c == '{' || c == '[') {
      open.push_back({c == '{', c == '{', {}});
    } else if ((c == '}' || c == ']') && !open.empty()) {
      open.pop_back();
    } else if (c == ',' && !open.empty() && open.back().object) {
      open.back().expect_key = true;
    }
    ++i;
  }
  return ok_status();
}

Result<std::optional<JsoncMember>> jsonc_find_member(std::string_view cleaned, std::size_t object_position,
                                                     std::string_view key) {
  std::size_t i = jsonc_skip_whitespace(cleaned, object_position);
  if (i >= cleaned.size() || cleaned[i] != '{') return fail(kJsoncNotObject);
  ++i;
  std::optional<std::size_t> earlier_comma;
  for (;;) {
    i = jsonc_skip_whitespace(cleaned, i);
    if (i < cleaned.size() && cleaned[i] == '}') return std::optional<JsoncMember>();
    JsoncMember member;
    member.key_start = i;
    TSY_ASSIGN_OR_RETURN(auto key_end, jsonc_scalar_span(cleaned, i));
    TSY_ASSIGN_OR_RETURN(auto name, decode_key(cleaned, i, key_end));
    i = jsonc_skip_whitespace(cleaned, key_end);
    if (i >= cleaned.size() || cleaned[i] != ':') return fail(kJsoncMissingColon);
    member.value_start = i = jsonc_skip_whitespace(cleaned, i + 1);
    TSY_ASSIGN_OR_RETURN(auto value_end, jsonc_scalar_span(cleaned, i));
    member.value_end = value_end;
    member.earlier_comma = earlier_comma;
    i = jsonc_skip_whitespace(cleaned, value_end);
    const bool matches = name == key;
    if (i < cleaned.size() && cleaned[i] == ',') {
      if (matches) {
        member.comma_after = i;
        return std::optional<JsoncMember>(member);
      }
      earlier_comma = i++;
      continue;
    }
    if (matches) return std::optional<JsoncMember>(member);
    return std::optional<JsoncMember>();
  }
}

Result<std::string> jsonc_set_value(std::string_view text, const JsonKeyPath &path, const std::optional<json> &value) {
  TSY_ASSIGN_OR_RETURN(auto cleaned, clean(text));
  const std::string &clean_text = cleaned.text;
  if (path.empty()) return value ? base::wire_json(*value) : std::string(text);

  std::size_t position = 0;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    TSY_ASSIGN_OR_RETURN(auto found, jsonc_find_member(clean_text, position, path[i]));
    if (!found) {
      if (!value) return std::string(text);
      // Create the missing object one level at a time, then start again.
      auto created = jsonc_set_value(text, prefix(path, i + 1), json::object());
      if (!created.ok()) return created;
      return jsonc_set_value(*created, path, value);
    }
    position = (found)->value_start;
  }

  TSY_ASSIGN_OR_RETURN(auto found, jsonc_find_member(clean_text, position, path.back()));
  if (found && value) return checked(splice(text, (found)->value_start, (found)->value_end, base::wire_json(*value)));
  if (!found && !value) return std::string(text);
  TSY_ASSIGN_OR_RETURN(auto box, scan_container(cleaned, position));
  if (!found) return checked(insert_entry(text, cleaned, box, NewEntry{path.back(), *value}));
  std::size_t index = 0;
  while (index < box.entries.size() && box.entries[index].start != (found)->key_start) ++index;
  if (index == box.entries.size()) return fail(kJsoncUnreadable);
  return checked(remove_entry(text, box, index));
}

Result<std::string> jsonc_remove_element(std::string_view text, const JsonKeyPath &path, std::size_t index) {
  TSY_ASSIGN_OR_RETURN(auto cleaned, clean(text));
  TSY_ASSIGN_OR_RETURN(auto box, array_at(cleaned, path));
  if (index >= box.entries.size()) return fail(kJsoncMissingValue);
  return checked(remove_entry(text, box, index));
}

Result<std::string> jsonc_append_element(std::string_view text, const JsonKeyPath &path, const json &value) {
  TSY_ASSIGN_OR_RETURN(auto cleaned, clean(text));
  TSY_ASSIGN_OR_RETURN(auto box, array_at(cleaned, path));
  return checked(insert_entry(text, cleaned, box, NewEntry{std::nullopt, value}));
}

Result<std::string> jsonc_edit_to_value(std::string_view text, const json &value) {
  TSY_ASSIGN_OR_RETURN(auto now, jsonc_to_value(text));
  return edit_node(std::string(text), {}, now, value);
}

const json *json_lookup_path(const json &value, const JsonKeyPath &path) {
  const json *node = &value;
  for (const std::string &key : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

Result<std::pair<std::string, json>> write_json_group_evidence(const std::filesystem::path &path,
                                                               const std::vector<JsonGroup> &groups) {
  TSY_ASSIGN_OR_RETURN(auto read, store::read_state_file(path));
  const bool existed = read.has_value();
  const std::string before = existed ? *read : std::string("{}");
  TSY_ASSIGN_OR_RETURN(auto original, jsonc_to_value(before));

  std::string text = before;
  json patches = json::array();
  for (const JsonGroup &group : groups) {
    const json *found = json_lookup_path(original, group.path);
    patches.push_back({{"path", group.path},
                       {"before", found ? *found : json(nullptr)},
                       {"existed", found != nullptr},
                       {"managed", group.value.value_or(json(nullptr))}});
    TSY_ASSIGN_OR_RETURN(auto next, jsonc_set_value(text, group.path, group.value));
    text = std::move(next);
  }
  json record = {{"file", path.string()}, {"before", before},   {"beforeExisted", existed},
                 {"content", text},       {"patches", patches}, {"env", false}};
  return std::pair<std::string, json>(std::move(text), std::move(record));
}

}  // namespace tessary::clients
