/*
 * Edits JSON with comments in place, so that the user's comments and layout outside the edited
 * span survive. The text is first cleaned into strict JSON of the same length, with comments and
 * trailing commas turned into spaces; members are located in the cleaned copy and the same offsets
 * are then cut out of the original. Each edit starts from a fresh cleaning and its result is
 * cleaned once more before it is returned. The evidence writer chains such edits over one file's
 * text and records what stood at each path before the first of them.
 */
#include "clients/jsonc_editor.hpp"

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
  // Has the same length as the source, so an offset found here is valid in the source too.
  std::string text;
  // In ascending order, as jsonc_set_value searches it by bisection.
  std::vector<std::size_t> trailing_commas;
};

// The end of the string literal whose opening quote is at `open` (the text's length
// when it does not end).
std::size_t string_end(std::string_view text, std::size_t open) {
  std::size_t i = open + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      // If the text stops right after a backslash, the index passes the end, the loop stops and
      // the text's length is answered.
      i += 2;
    } else if (text[i] == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return text.size();
}

// Overwrites comments with spaces and never adds or drops a byte. A line comment may run to the
// end of the text, but a block comment must be closed.
Result<std::string> blank_comments(std::string_view text) {
  std::string out(text);
  const std::size_t n = out.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = out[i];
    if (c == '"') {
      // Strings are jumped over whole, so the two slashes in a quoted URL do not start a comment.
      i = string_end(out, i);
    } else if (c == '/' && i + 1 < n && out[i + 1] == '/') {
      for (; i < n && out[i] != '\n'; ++i) out[i] = ' ';
    } else if (c == '/' && i + 1 < n && out[i + 1] == '*') {
      out[i] = out[i + 1] = ' ';
      i += 2;
      for (;;) {
        if (i >= n) return fail(kJsoncCommentOpen);
        if (out[i] == '*' && i + 1 < n && out[i + 1] == '/') {
          out[i] = out[i + 1] = ' ';
          i += 2;
          break;
        }
        // Line breaks inside a block comment stay, which keeps the cleaned text's lines in step
        // with the original's.
        if (!is_space(out[i])) out[i] = ' ';
        ++i;
      }
    } else {
      ++i;
    }
  }
  return out;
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

// Two checks follow the blanking: the whole text must parse as JSON, and no object may hold a key
// twice. The second matters because an edit changes a single member, the first that matches.
Result<Cleaned> clean(std::string_view text) {
  auto blanked = blank_comments(text);
  if (!blanked.ok()) return std::move(blanked).take_error();
  Cleaned cleaned = blank_trailing_commas(std::move(blanked).value());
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

// Wide on purpose: it takes in a run such as "truex" or "1.2.3" whole and leaves it to the JSON
// reader to refuse it.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool ends_token(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == ',' || c == ':' || c == '[' ||
         c == ']' || c == '{' || c == '}';
}

// The end of the array or object opening at `open`, strings skipped.
std::size_t container_end(std::string_view text, std::size_t open) {
  // Brackets are counted without regard to their kind, so "[}" also closes here; jsonc_scalar_span
  // parses the span afterwards and refuses such a mix. The scan starts on the opening bracket
  // itself, which makes the depth 1 before anything can lower it.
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

// Replaces text[begin, end) with `insert`. Equal bounds make it a pure insertion, and an empty
// `insert` a removal.
std::string splice(std::string_view text, std::size_t begin, std::size_t end, std::string_view insert) {
  std::string out;
  out.reserve(text.size() + insert.size());
  out.append(text.substr(0, begin)).append(insert).append(text.substr(end));
  return out;
}

JsonKeyPath prefix(const JsonKeyPath &path, std::size_t count) { return {path.begin(), path.begin() + count}; }

}  // namespace

// The answer is as long as the input, so positions that jsonc_find_member reports for it can be
// used on the user's own text.
Result<std::string> jsonc_parse_document(std::string_view text) {
  auto cleaned = clean(text);
  if (!cleaned.ok()) return std::move(cleaned).take_error();
  return std::move(cleaned->text);
}

Result<json> jsonc_to_value(std::string_view text) {
  auto cleaned = jsonc_parse_document(text);
  if (!cleaned.ok()) return std::move(cleaned).take_error();
  auto value = base::try_parse_json(*cleaned);
  if (!value) return fail(kJsoncUnreadable);
  return std::move(*value);
}

std::size_t jsonc_skip_whitespace(std::string_view text, std::size_t position) {
  while (position < text.size() && is_space(text[position])) ++position;
  return std::min(position, text.size());
}

// Answers the end of the value that starts exactly at `position`, containers included; leading
// whitespace must already be skipped. Whitespace, a closing bracket, a comma or a colon there
// means that the value is missing. The span is parsed before its end is given out, so a returned
// end belongs to well-formed JSON.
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
    // A number or literal must be followed by a delimiter; the reader names the fault.
    if (end < text.size() && !ends_token(text[end])) {
      // Takes the offending character into the parsed piece, so that the error speaks of it: for
      // "1/" the piece is "1/" and not the valid "1".
      auto bad = base::parse_json(text.substr(position, end + 1 - position));
      return fail(bad.ok() ? std::string(kJsoncUnreadable) : bad.error());
    }
  }
  auto value = base::parse_json(text.substr(position, end - position));
  if (!value.ok()) return std::move(value).take_error();
  return end;
}

// Refuses a key that appears twice in the same object, at any depth. The same key in different
// objects is fine: {"a":{"a":1}} passes, because each open object has its own key set.
Status jsonc_parse_value_span(std::string_view text, std::size_t position) {
  const std::size_t start = jsonc_skip_whitespace(text, position);
  auto end = jsonc_scalar_span(text, start);
  if (!end.ok()) return std::move(end).take_error();
  // The value is well-formed JSON, so one pass with a stack of open containers knows
  // which strings are keys. No recursion: nesting depth is the file's business.
  struct Open {
    bool object = false;
    bool expect_key = false;
    std::set<std::string> keys;
  };
  std::vector<Open> open;
  std::size_t i = start;
  while (i < *end) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t close = string_end(text, i);
      // In {"a":["b"]} the string "a" is a key, as the brace has just opened. At "b" the innermost
      // container is an array, so it is passed over.
      if (!open.empty() && open.back().object && open.back().expect_key) {
        auto key = decode_key(text, i, close);
        if (!key.ok()) return std::move(key).take_error();
        if (!open.back().keys.insert(std::move(*key)).second) return fail(kJsoncDuplicateKey);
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
      // A comma directly inside an object means that a key comes next. Commas inside an array do
      // not get here, because the innermost container is then the array.
      open.back().expect_key = true;
    }
    ++i;
  }
  return ok_status();
}

// Walks the object's direct members in order and answers the first with this key, or nothing. The
// text must be cleaned already, since comments are not understood here. Besides the value's span
// it reports the commas on either side, which a removal needs in order to leave valid JSON.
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
    auto key_end = jsonc_scalar_span(cleaned, i);
    if (!key_end.ok()) return std::move(key_end).take_error();
    auto name = decode_key(cleaned, i, *key_end);
    if (!name.ok()) return std::move(name).take_error();
    i = jsonc_skip_whitespace(cleaned, *key_end);
    if (i >= cleaned.size() || cleaned[i] != ':') return fail(kJsoncMissingColon);
    member.value_start = i = jsonc_skip_whitespace(cleaned, i + 1);
    auto value_end = jsonc_scalar_span(cleaned, i);
    if (!value_end.ok()) return std::move(value_end).take_error();
    member.value_end = *value_end;
    member.earlier_comma = earlier_comma;
    i = jsonc_skip_whitespace(cleaned, *value_end);
    const bool matches = *name == key;
    if (i < cleaned.size() && cleaned[i] == ',') {
      if (matches) {
        member.comma_after = i;
        return std::optional<JsoncMember>(member);
      }
      // Remembered for the next member: should that one be last, its removal has to take this
      // comma away too.
      earlier_comma = i++;
      continue;
    }
    if (matches) return std::optional<JsoncMember>(member);
    return std::optional<JsoncMember>();
  }
}

// Sets the value at `path`, or removes the member when `value` is empty. Removing something that
// is not there gives the text back unchanged, while setting creates the missing objects on the
// way. A step of the path that exists but is not an object is refused by jsonc_find_member. With
// an empty path a value replaces the whole document, comments included, and an absent value
// changes nothing.
Result<std::string> jsonc_set_value(std::string_view text, const JsonKeyPath &path,
                                    const std::optional<json> &value) {
  auto cleaned = clean(text);
  if (!cleaned.ok()) return std::move(cleaned).take_error();
  const std::string &clean_text = cleaned->text;
  if (path.empty()) return value ? base::wire_json(*value) : std::string(text);

  std::size_t position = 0;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    auto found = jsonc_find_member(clean_text, position, path[i]);
    if (!found.ok()) return std::move(found).take_error();
    if (!*found) {
      if (!value) return std::string(text);
      // Create the missing object one level at a time, then start again.
      auto created = jsonc_set_value(text, prefix(path, i + 1), json::object());
      if (!created.ok()) return created;
      return jsonc_set_value(*created, path, value);
    }
    position = (*found)->value_start;
  }

  auto found = jsonc_find_member(clean_text, position, path.back());
  if (!found.ok()) return std::move(found).take_error();
  std::string result;
  if (*found) {
    const JsoncMember &member = **found;
    if (value) {
      result = splice(text, member.value_start, member.value_end, base::wire_json(*value));
    } else if (member.comma_after) {
      result = splice(text, member.key_start, *member.comma_after + 1, "");
    } else if (member.earlier_comma) {
      result = splice(text, *member.earlier_comma, member.value_end, "");
    } else {
      result = splice(text, member.key_start, member.value_end, "");
    }
  } else {
    if (!value) return std::string(text);
    const std::size_t open = jsonc_skip_whitespace(clean_text, position);
    auto end = jsonc_scalar_span(clean_text, open);
    if (!end.ok()) return std::move(end).take_error();
    // The span ends one past the closing brace, so this is the brace itself. New members go right
    // before it, which also keeps them out of a line comment that follows the last value.
    const std::size_t close = *end - 1;
    const bool has_members = jsonc_skip_whitespace(clean_text, open + 1) != close;
    // Moves back from the brace to just after the last character that counts. A blanked comma
    // between there and the brace is this object's own trailing comma; one further left belongs to
    // something nested.
    std::size_t run = close;
    while (run > open + 1 && is_space(clean_text[run - 1])) --run;
    const auto &commas = cleaned->trailing_commas;
    const auto trailing_comma = std::lower_bound(commas.begin(), commas.end(), run);
    // In {"a":1,} the brace is at 7, `run` is 6 and the blanked comma is at 6. The two searches
    // therefore differ, and the new member is added without a comma of its own, as the user's
    // comma already separates it.
    const bool has_trailing_comma = trailing_comma != std::lower_bound(commas.begin(), commas.end(), close);
    const std::string member = "\n  " + base::wire_json(json(path.back())) + ": " + base::wire_json(*value) + "\n";
    if (!has_members && has_trailing_comma) {
      // "{,}" reads as an empty object; the member goes before that lone comma, which
      // then trails it.
      result = splice(text, *trailing_comma, *trailing_comma, member);
    } else {
      result = splice(text, close, close, (has_members && !has_trailing_comma ? "," : "") + member);
    }
  }
  // An edit never leaves the user a file the client cannot read.
  if (!clean(result).ok()) return fail(kJsoncUnreadable);
  return result;
}

// The pointer points into `value` and lasts no longer than it does. An empty path answers `value`
// itself. Arrays are not entered, so a path leading through one finds nothing.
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

// Answers the edited text with its evidence record and writes neither. A missing file is edited as
// "{}", with "beforeExisted" telling it from a file that really held that. The groups are applied
// in order, and the first failure drops the whole result.
Result<std::pair<std::string, json>> write_json_group_evidence(const std::filesystem::path &path,
                                                               const std::vector<JsonGroup> &groups) {
  auto read = store::read_state_file(path);
  if (!read.ok()) return std::move(read).take_error();
  const bool existed = read->has_value();
  const std::string before = existed ? **read : std::string("{}");
  auto original = jsonc_to_value(before);
  if (!original.ok()) return std::move(original).take_error();

  std::string text = before;
  json patches = json::array();
  for (const JsonGroup &group : groups) {
    // Looked up in the file as it was read, not in the text edited so far, so an earlier group's
    // change cannot pass for the user's value. "existed" tells an absent member from one that held
    // null.
    const json *found = json_lookup_path(*original, group.path);
    patches.push_back({{"path", group.path},
                       {"before", found ? *found : json(nullptr)},
                       {"existed", found != nullptr},
                       {"managed", group.value.value_or(json(nullptr))}});
    auto next = jsonc_set_value(text, group.path, group.value);
    if (!next.ok()) return std::move(next).take_error();
    text = std::move(*next);
  }
  json record = {{"file", path.string()}, {"before", before},     {"beforeExisted", existed},
                 {"content", text},       {"patches", patches}, {"env", false}};
  return std::pair<std::string, json>(std::move(text), std::move(record));
}

}  // namespace tessary::clients
