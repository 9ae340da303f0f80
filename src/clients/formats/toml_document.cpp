/*
 * Edits TOML text in place: a change is worked out as an offset, a number of bytes to erase and a
 * string to insert, all measured on the text the document holds. Lookups walk the parsed tree,
 * whose nodes carry offsets into that text, and hand back detached items with their own copies of
 * the strings. Setting a key picks the place through the editor class, while removing one gathers
 * ranges and cuts them one by one. Both end in splice, which parses the resulting text first and
 * then swaps text and tree together, so offsets taken before a splice must not be used after it.
 */
#include "clients/formats/toml_document.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/utf8_text.hpp"
#include "clients/formats/toml_syntax.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;
using toml_syntax::Body;
using toml_syntax::Entry;
using toml_syntax::key_repr;
using toml_syntax::kNone;
using toml_syntax::Node;
using toml_syntax::NodeKind;
using toml_syntax::TableOrigin;
using toml_syntax::Tree;

// ---- JSON forms and detached items ----

json value_json(const Node &node);

// Serves header tables and inline tables alike. A member that is an array of tables matches
// neither branch and is left out, so a table with a = 1 and a [[b]] below it reads as {"a": 1}.
json table_json(const Node &node) {
  json out = json::object();
  for (const auto &[key, member] : node.members) {
    if (member->kind == NodeKind::Value) {
      out[key] = value_json(*member);
    } else if (member->kind == NodeKind::Table) {
      out[key] = table_json(*member);
    }
  }
  return out;
}

json value_json(const Node &node) {
  switch (node.value_kind) {
    case toml_syntax::ValueKind::Float: {
      const double d = node.scalar.get<double>();
      // JSON has no form for nan or the infinities. As null they also compare equal to each other,
      // which nan as a number would not.
      return std::isfinite(d) ? json(d) : json(nullptr);
    }
    case toml_syntax::ValueKind::Datetime:
      // Wrapped in an object so that a datetime never compares equal to a string with the same
      // characters.
      return json{{"datetime", node.scalar}};
    case toml_syntax::ValueKind::Array: {
      json out = json::array();
      for (const Node *element : node.elements) out.push_back(value_json(*element));
      return out;
    }
    case toml_syntax::ValueKind::InlineTable:
      return table_json(node);
    default:
      return node.scalar;
  }
}

TomlItem::ValueKind item_value_kind(toml_syntax::ValueKind kind) {
  switch (kind) {
    case toml_syntax::ValueKind::String:
      return TomlItem::ValueKind::String;
    case toml_syntax::ValueKind::Integer:
      return TomlItem::ValueKind::Integer;
    case toml_syntax::ValueKind::Float:
      return TomlItem::ValueKind::Float;
    case toml_syntax::ValueKind::Boolean:
      return TomlItem::ValueKind::Boolean;
    case toml_syntax::ValueKind::Datetime:
      return TomlItem::ValueKind::Datetime;
    case toml_syntax::ValueKind::Array:
      return TomlItem::ValueKind::Array;
    case toml_syntax::ValueKind::InlineTable:
      return TomlItem::ValueKind::InlineTable;
  }
  return TomlItem::ValueKind::String;
}

// Needs begin <= end: the difference is unsigned, so a reversed pair would wrap round and yield
// the whole rest of the text.
std::string slice(std::string_view text, std::size_t begin, std::size_t end) {
  return std::string(text.substr(begin, end - begin));
}

// Copies a node and everything below it. The text must be the one the node's tree was parsed from,
// because the node holds offsets and not strings.
TomlItem detach(const Node &node, std::string_view text) {
  TomlItem item;
  switch (node.kind) {
    case NodeKind::Value:
      item.kind = TomlItem::Kind::Value;
      item.value_kind = item_value_kind(node.value_kind);
      item.text = slice(text, node.value_begin, node.value_end);
      // Without an entry there is no '=' or line to take decoration from, so the item keeps its
      // defaults of one space before and nothing after.
      if (node.entry) {
        item.prefix = slice(text, node.entry->decor_begin, node.value_begin);
        item.suffix = slice(text, node.value_end, node.entry->suffix_end);
      }
      item.json = std::make_shared<const json>(value_json(node));
      break;
    case NodeKind::Table:
      item.kind = TomlItem::Kind::Table;
      for (const auto &[key, member] : node.members) item.members.push_back({key, detach(*member, text)});
      break;
    case NodeKind::ArrayOfTables:
      item.kind = TomlItem::Kind::ArrayOfTables;
      for (const Node *element : node.elements) item.elements.push_back(detach(*element, text));
      break;
  }
  return item;
}

// A value item read back from its text, so that its JSON form is the parser's own.
std::optional<TomlItem> value_item_from_text(const std::string &text) {
  // With the text `true` the document is `v = true`: the value spans bytes 4 to 8, and 8 is the
  // full length, so it passes the check below. `1 # x` fails it because the value ends before the
  // comment.
  const std::string doc = "v = " + text;
  auto tree = toml_syntax::parse_toml(doc);
  if (!tree.ok()) return std::nullopt;
  const Node *node = (*tree)->root->member("v");
  // Exactly one value and nothing after it: no comment, no line, no second key.
  if (!node || node->kind != NodeKind::Value || node->value_end != doc.size() || (*tree)->root->members.size() != 1) {
    return std::nullopt;
  }
  TomlItem item = detach(*node, doc);
  item.prefix = " ";
  item.suffix.clear();
  return item;
}

// Every value text of the item is one TOML value and nothing else, so an item put
// together by hand cannot slip a header or a second key into the document.
bool well_formed(const TomlItem &item) {
  // Keys are not checked here, since the rendering code passes each of them through key_repr.
  if (item.kind == TomlItem::Kind::Value && !value_item_from_text(item.text)) return false;
  for (const auto &member : item.members) {
    if (!well_formed(member.item)) return false;
  }
  for (const auto &element : item.elements) {
    // Rendering an array of tables reads just the members of its elements, so the text of an
    // element that is a plain value would be lost.
    if (element.kind != TomlItem::Kind::Table || !well_formed(element)) return false;
  }
  return true;
}

// ---- rendering ----

bool all_space(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// The parts must already be written as TOML keys, as a dot inside a bare part would read as one
// more level.
std::string join(const std::vector<std::string> &parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
  return out;
}

std::string inline_text(const TomlItem &item);

// The members' own prefix and suffix are not used, so a comment after a member's value stays
// behind. Members a = 1 and b = "x" give `{ a = 1, b = "x" }`.
std::string inline_table_text(const TomlItem &table) {
  if (table.members.empty()) return "{}";
  std::string out = "{ ";
  for (std::size_t i = 0; i < table.members.size(); ++i) {
    if (i > 0) out += ", ";
    out += key_repr(table.members[i].key) + " = " + inline_text(table.members[i].item);
  }
  return out + " }";
}

// The item as a value: tables become inline tables, arrays of tables arrays of them.
std::string inline_text(const TomlItem &item) {
  switch (item.kind) {
    case TomlItem::Kind::Value:
      return item.text;
    case TomlItem::Kind::Table:
      return inline_table_text(item);
    case TomlItem::Kind::ArrayOfTables: {
      std::string out = "[";
      for (std::size_t i = 0; i < item.elements.size(); ++i) {
        if (i > 0) out += ", ";
        out += inline_table_text(item.elements[i]);
      }
      return out + "]";
    }
  }
  return item.text;
}

// An empty prefix counts as all blanks and is kept, which gives `key =value`; one holding a line
// break or other characters becomes a single space.
std::string prefix_of(const TomlItem &item) { return all_space(item.prefix) ? item.prefix : " "; }

// The suffix on a line of its own: spaces and maybe a comment, never a line break
// (a hand-made suffix that is anything else is dropped).
std::string line_suffix(const TomlItem &item) {
  const std::string &s = item.suffix;
  const auto text = s.find_first_not_of(" \t");
  // The first character that is not blank has to be '#': `  # note` is kept, while ` , x = 1` is
  // dropped and cannot add anything to the line.
  const bool good = s.find_first_of("\r\n") == std::string::npos && (text == std::string::npos || s[text] == '#');
  return good ? s : std::string();
}

// Inside braces no comment may stand.
std::string inline_suffix(const TomlItem &item) {
  std::string s = line_suffix(item);
  const auto hash = s.find('#');
  if (hash == std::string::npos) return s;
  // line_suffix lets nothing but blanks stand before the hash, so cutting here leaves only those,
  // and they go as well: `  # note` ends up empty. A suffix without a comment has already returned
  // with its spaces.
  s.erase(hash);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// Expects a key already in TOML form and an item of kind Value, since the item's text is written
// as it is. The line break is left to the caller.
std::string key_value_text(const std::string &key, const TomlItem &item) {
  return key + " =" + prefix_of(item) + item.text + line_suffix(item);
}

// Writes a table as a header with its lines and then its nested sections, each after a blank line.
// The header must be the full dotted path with its parts already quoted, and each line written
// ends with nl, the last one included.
void append_sections(std::string &out, const std::string &header, const TomlItem &table, bool element,
                     const std::string &nl) {
  out += (element ? "[[" : "[") + header + (element ? "]]" : "]") + nl;
  // Plain values come before any nested header, whatever their order in the item: a key line
  // written after [a.b] would belong to a.b and not to a.
  for (const auto &member : table.members) {
    if (member.item.kind == TomlItem::Kind::Value) out += key_value_text(key_repr(member.key), member.item) + nl;
  }
  for (const auto &member : table.members) {
    const std::string sub = header + "." + key_repr(member.key);
    if (member.item.kind == TomlItem::Kind::Table) {
      out += nl;
      append_sections(out, sub, member.item, false, nl);
    } else if (member.item.kind == TomlItem::Kind::ArrayOfTables) {
      for (const auto &each : member.item.elements) {
        out += nl;
        append_sections(out, sub, each, true, nl);
      }
    }
  }
}

// ---- positions ----

struct Range {
  std::size_t begin = 0, end = 0;
};

// An offset just past a line feed is itself a line start and comes back unchanged, so callers that
// want the line above pass the offset of the line feed.
std::size_t start_of_line(std::string_view text, std::size_t pos) {
  while (pos > 0 && text[pos - 1] != '\n') --pos;
  return pos;
}

// Where the line break that ends the line before `pos` begins; `pos` itself when
// `pos` does not follow a line break.
std::size_t line_break_before(std::string_view text, std::size_t pos) {
  if (pos == 0 || text[pos - 1] != '\n') return pos;
  --pos;
  // A CRLF counts as one break: in "a\r\nb" position 3 leads to 1, not 2.
  if (pos > 0 && text[pos - 1] == '\r') --pos;
  return pos;
}

std::string line_break_at(std::string_view text, std::size_t begin, std::size_t end) { return slice(text, begin, end); }

// Bodies come out in tree order, which need not be text order because TOML lets [a.c] stand after
// an unrelated [b]. Callers therefore take the largest or smallest position among them.
void collect_sections(const Node &node, std::vector<const Body *> &out) {
  if (node.kind == NodeKind::Value) return;
  if (node.kind == NodeKind::Table && node.section) out.push_back(node.section);
  for (const auto &member : node.members) collect_sections(*member.second, out);
  for (const Node *element : node.elements) collect_sections(*element, out);
}

// The end of the section before `section` in the text: the lines between it and the
// header can only be blank lines and comments.
std::size_t previous_content_end(const Tree &tree, const Body &section) {
  std::size_t bound = 0;
  for (const Body *each : tree.sections) {
    // Compared by address, so the section passed in must be the tree's own object; a copy would
    // never match and the scan would run over all the sections.
    if (each == &section) break;
    bound = std::max(bound, each->content_end());
  }
  return bound;
}

bool blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The bytes to cut for one section: its header line through its content, one blank line above it,
// and the line break before it when the text ends without one. Comments above the header stay.
Range section_piece(std::string_view text, const Tree &tree, const Body &section) {
  Range range{section.line_begin, section.content_end()};
  const std::size_t bound = previous_content_end(tree, section);
  // The bound keeps the step upwards out of the section before. One line at most is taken, so of
  // two blank lines above a header one remains.
  if (range.begin > bound && text[range.begin - 1] == '\n') {
    const std::size_t above = std::max(bound, start_of_line(text, range.begin - 1));
    if (blank_line(text.substr(above, range.begin - above))) range.begin = above;
  }
  // Cutting "\n\n[t]\nb = 2" out of "a = 1\n\n[t]\nb = 2" leaves "a = 1", which again has no final
  // line break. This mirrors how sections() adds a block to such a text.
  if (range.end == text.size() && (text.empty() || text.back() != '\n')) {
    range.begin = line_break_before(text, range.begin);
  }
  return range;
}

Range entry_piece(std::string_view text, const Entry &entry) {
  if (entry.body->is_inline) {
    // One neighbouring comma goes along. In `{ a = 1, b = 2 }` removing b cuts `, b = 2`, and
    // removing a cuts `a = 1, ` up to the next key. A sole member is cut from just after the
    // brace.
    if (entry.comma_before != kNone) return {entry.comma_before, entry.value_end};
    if (entry.next_key_begin != kNone) return {entry.key_begin, entry.next_key_begin};
    return {entry.body->open + 1, entry.value_end};
  }
  // A line end beyond the suffix means the line has its own break, and the line goes whole. On a
  // last line without one, the break before it goes instead, so that no empty line is left at the
  // end.
  if (entry.line_end > entry.suffix_end) return {entry.line_begin, entry.line_end};
  return {line_break_before(text, entry.line_begin), entry.line_end};
}

// Lists the ranges that together define a node. `covered` is the body whose whole section is
// already listed, so its key lines are not listed a second time.
void collect_pieces(std::string_view text, const Tree &tree, const Node &node, const Body *covered,
                    std::vector<Range> &out) {
  switch (node.kind) {
    case NodeKind::Value:
      if (node.entry && node.entry->body != covered) out.push_back(entry_piece(text, *node.entry));
      return;
    case NodeKind::Table:
      // Implicit and dotted tables have no section of their own to cut; they vanish once the
      // entries and headers below them are gone.
      if (node.origin == TableOrigin::Header || node.origin == TableOrigin::ArrayElement) {
        out.push_back(section_piece(text, tree, *node.section));
        covered = node.section;
      }
      for (const auto &member : node.members) collect_pieces(text, tree, *member.second, covered, out);
      return;
    case NodeKind::ArrayOfTables:
      for (const Node *element : node.elements) collect_pieces(text, tree, *element, covered, out);
      return;
  }
}

// An empty path answers the root. The levels stepped through must be table-like, but the last node
// may be of any kind.
const Node *find(const Tree &tree, const std::vector<std::string> &path) {
  const Node *node = tree.root;
  for (const std::string &key : path) {
    if (!node->is_table_like()) return nullptr;
    node = node->member(key);
    if (!node) return nullptr;
  }
  return node;
}

// The last statement of `body` that defines something under `table`.
const Entry *last_entry_under(const Body &body, const Node *table) {
  // Climbs from each entry's value through its parents, starting at the back. For `a.b.c = 1` the
  // climb meets b and then a, so the entry counts for both tables.
  for (auto it = body.entries.rbegin(); it != body.entries.rend(); ++it) {
    for (const Node *up = (*it)->value; up; up = up->parent) {
      if (up == table) return *it;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<TomlItem> toml_value_from_json(const json &value) {
  struct Writer {
    static std::optional<std::string> text(const json &v, int depth) {
      // The outermost value has depth 0, so a scalar inside 64 arrays still passes here and one
      // inside 65 does not. This also bounds the recursion.
      if (depth > 64) return std::nullopt;
      switch (v.type()) {
        case json::value_t::boolean:
          return std::string(v.get<bool>() ? "true" : "false");
        case json::value_t::number_integer:
          return std::to_string(v.get<std::int64_t>());
        case json::value_t::number_unsigned: {
          const auto u = v.get<std::uint64_t>();
          // 9223372036854775807 is the largest number written; one more gives nothing, since
          // to_string would print digits that do not fit a signed 64-bit integer.
          if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
          return std::to_string(u);
        }
        case json::value_t::number_float:
          return float_text(v.get<double>());
        case json::value_t::string: {
          const auto &s = v.get_ref<const std::string &>();
          if (!base::is_valid_utf8(s)) return std::nullopt;
          return toml_syntax::basic_string_repr(s);
        }
        case json::value_t::array: {
          std::string out = "[";
          bool first = true;
          for (const auto &element : v) {
            auto inner = text(element, depth + 1);
            // One element that cannot be written, such as a null, fails the whole array; leaving
            // it out would shift the elements after it.
            if (!inner) return std::nullopt;
            out += (first ? "" : ", ") + *inner;
            first = false;
          }
          return out + "]";
        }
        case json::value_t::object: {
          if (v.empty()) return std::string("{}");
          std::string out = "{ ";
          bool first = true;
          for (const auto &[key, member] : v.items()) {
            auto inner = text(member, depth + 1);
            if (!inner || !base::is_valid_utf8(key)) return std::nullopt;
            out += (first ? "" : ", ") + key_repr(key) + " = " + *inner;
            first = false;
          }
          return out + " }";
        }
        default:
          return std::nullopt;
      }
    }
    static std::string float_text(double d) {
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
      char buf[64];
      // Without a format to_chars gives the shortest digits that read back as the same double, at
      // most 24 characters, so the buffer is large enough.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      std::string out(buf, end);
      // TOML tells floats from integers by the dot or the exponent. 3.0 is printed as "3" and
      // needs ".0", while 1e+20 already has its 'e'.
      if (out.find_first_of(".e") == std::string::npos) out += ".0";
      return out;
    }
  };
  auto text = Writer::text(value, 0);
  if (!text) return std::nullopt;
  return value_item_from_text(*text);
}

// A datetime gives nothing here, because its JSON form is an object and not a string.
std::optional<std::string> toml_text(const std::optional<TomlItem> &item) {
  auto value = toml_to_json(item);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<nlohmann::json> toml_to_json(const std::optional<TomlItem> &item) {
  if (!item) return std::nullopt;
  switch (item->kind) {
    case TomlItem::Kind::Value:
      // An item put together by hand may have text but no JSON form; it is not parsed at this
      // point.
      if (!item->json) return std::nullopt;
      return *item->json;
    case TomlItem::Kind::Table: {
      json out = json::object();
      for (const auto &member : item->members) {
        // A member without a JSON form, such as an array of tables, is skipped and does not fail
        // the whole table.
        if (auto inner = toml_to_json(member.item)) out[member.key] = std::move(*inner);
      }
      return out;
    }
    case TomlItem::Kind::ArrayOfTables:
      return std::nullopt;
  }
  return std::nullopt;
}

// Parsing the empty text gives the document a real tree from the start, which the other methods
// dereference without a check.
TomlDocument::TomlDocument() : tree_(toml_syntax::parse_toml("").value()) {}

// The tree must have been parsed from exactly this text; lookups and edits rely on its offsets
// matching.
TomlDocument::TomlDocument(std::string text, std::shared_ptr<const toml_syntax::Tree> tree)
    : text_(std::move(text)), tree_(std::move(tree)) {}

Result<TomlDocument> TomlDocument::parse(std::string text) {
  TSY_ASSIGN_OR_RETURN(auto tree, toml_syntax::parse_toml(text));
  return TomlDocument(std::move(text), std::move(tree));
}

TomlItem TomlDocument::root() const { return detach(*tree_->root, text_); }

std::optional<TomlItem> TomlDocument::get(const std::vector<std::string> &path) const {
  const Node *node = find(*tree_, path);
  if (!node) return std::nullopt;
  return detach(*node, text_);
}

// Builds the whole new text and parses it before touching the document, so a failed splice leaves
// text and tree as they were. Needs `at` to lie within the text and `at + erase` not to pass its
// end.
Status TomlDocument::splice(std::size_t at, std::size_t erase, const std::string &insert) {
  std::string next = text_.substr(0, at) + insert + text_.substr(at + erase);
  auto tree = toml_syntax::parse_toml(next);
  // The start of the parser's message tells nesting beyond its limit from other failures, so the
  // caller can see which one stopped the edit.
  if (!tree.ok()) return fail(tree.error().starts_with(toml_syntax::kTooDeepDetail) ? kTomlTooDeep : kTomlEditBroken);
  text_ = std::move(next);
  tree_ = std::move(tree).value();
  return ok_status();
}

namespace {

// The edits of one document, positions taken from its current tree. Each edit ends
// with a splice, after which the editor's positions are stale.
class Editor {
 public:
  Editor(const std::string &text, const Tree &tree) : text_(text), tree_(tree) {}

  struct Splice {
    std::size_t at = 0, erase = 0;
    std::string insert;
  };

  // Overwrites from just after '=' to the end of the suffix, so key and indentation stay but the
  // old comment goes. Setting `a = 1 # x` to an item with text 2 and no suffix gives `a = 2`. The
  // item must already be a value.
  Splice replace_value(const Entry &entry, const TomlItem &item) const {
    const std::string suffix = entry.body->is_inline ? inline_suffix(item) : line_suffix(item);
    return {entry.decor_begin, entry.suffix_end - entry.decor_begin, prefix_of(item) + item.text + suffix};
  }

  // The key must not be in the table yet, as set checks beforehand. The kind of table decides
  // whether the item becomes a line, a section or an inline member.
  std::optional<Splice> insert(const Node &table, const std::string &key, const TomlItem &item) const {
    const std::string k = key_repr(key);
    if (table.kind == NodeKind::Value) return inline_member(*table.inline_body, nullptr, k, item);
    switch (table.origin) {
      case TableOrigin::Root:
      case TableOrigin::Header:
      case TableOrigin::ArrayElement:
        if (item.kind == TomlItem::Kind::Value) return line_in_section(*table.section, k, item);
        return sections(table, k, item);
      // A table known just from deeper headers has no lines of its own, so a plain value needs a
      // new header above it. A nested table does not: [a.b.c] can be added without any [a.b].
      case TableOrigin::Implicit:
        if (item.kind == TomlItem::Kind::Value) return header_with_line(table, k, item);
        return sections(table, k, item);
      case TableOrigin::Dotted: {
        const Body &body = *table.dotted_body;
        // The new key is written relative to the section that holds the dotted keys: under [t]
        // with `a.b = 1`, adding c to a gives the line `a.c = ...`.
        const std::string dotted = join(toml_syntax::path_reprs_below(table, body.table)) + "." + k;
        const Entry *anchor = last_entry_under(body, &table);
        if (!anchor) return std::nullopt;
        if (body.is_inline) return inline_member(body, anchor, dotted, item);
        return line_after(*anchor, key_value_text(dotted, as_value(item)));
      }
    }
    return std::nullopt;
  }

  // A table or an array of tables written as a value, for places no header can reach.
  static TomlItem as_value(const TomlItem &item) {
    if (item.kind == TomlItem::Kind::Value) return item;
    // Only kind, value kind and text are set; the decoration is the default, and there is no JSON
    // form because the result is just for rendering.
    TomlItem value;
    value.value_kind =
        item.kind == TomlItem::Kind::Table ? TomlItem::ValueKind::InlineTable : TomlItem::ValueKind::Array;
    value.text = inline_text(item);
    return value;
  }

 private:
  const std::string &text_;
  const Tree &tree_;

  Splice inline_member(const Body &body, const Entry *anchor, const std::string &key, const TomlItem &item) const {
    const std::string member = key + " =" + prefix_of(item) + inline_text(item);
    if (!anchor && !body.entries.empty()) anchor = body.entries.back();
    // The insertion point is right after the value, ahead of any blank before the brace, so `{ a =
    // 1 }` becomes `{ a = 1, b = 2 }`. A dotted key's anchor may also stand between other members.
    if (anchor) return {anchor->value_end, 0, ", " + member};
    return {body.open + 1, 0, " " + member};
  }

  // The new line copies the anchor's indentation and its own line break, so a file with mixed
  // endings keeps the local one.
  Splice line_after(const Entry &anchor, const std::string &line) const {
    const std::string indent = slice(text_, anchor.line_begin, anchor.key_begin);
    if (anchor.line_end > anchor.suffix_end) {
      return {anchor.line_end, 0, indent + line + line_break_at(text_, anchor.suffix_end, anchor.line_end)};
    }
    // The anchor is the last line and has no break, so one is put in front and the new line ends
    // the text without one. entry_piece undoes exactly this.
    return {anchor.line_end, 0, tree_.newline + indent + line};
  }

  Splice line_in_section(const Body &section, const std::string &key, const TomlItem &item) const {
    const std::string line = key_value_text(key, item);
    if (!section.entries.empty()) return line_after(*section.entries.back(), line);
    const std::size_t at = section.header_end;
    if (section.root) return {at, 0, line + tree_.newline};
    // The section has a header and no keys yet: the new line takes over the header's kind of
    // break, CRLF or LF.
    if (at > 0 && text_[at - 1] == '\n') {
      const std::string nl = at > 1 && text_[at - 2] == '\r' ? "\r\n" : "\n";
      return {at, 0, line + nl};
    }
    return {at, 0, tree_.newline + line};
  }

  Splice sections(const Node &table, const std::string &key, const TomlItem &item) const {
    const std::string &nl = tree_.newline;
    const auto path = toml_syntax::path_reprs(table);
    const std::string header = path.empty() ? key : join(path) + "." + key;
    std::string block;
    if (item.kind == TomlItem::Kind::Table) {
      append_sections(block, header, item, false, nl);
    } else {
      for (std::size_t i = 0; i < item.elements.size(); ++i) {
        if (i > 0) block += nl;
        append_sections(block, header, item.elements[i], true, nl);
      }
    }
    // For the root the block goes at the end of the text. For other tables it goes after the
    // content that reaches furthest among the sections below them, which keeps it ahead of
    // unrelated sections that follow.
    std::size_t at = text_.size();
    if (table.origin != TableOrigin::Root) {
      std::vector<const Body *> under;
      collect_sections(table, under);
      at = 0;
      for (const Body *each : under) at = std::max(at, each->content_end());
    }
    if (at == 0) return {at, 0, block};
    // The line before is already closed, so a single break makes the blank line above the new
    // header.
    if (text_[at - 1] == '\n') return {at, 0, nl + block};
    // The text ends without a break here, so one break closes its last line, the second makes the
    // blank line, and the block gives up its final one: "a = 1" with a table t added becomes "a =
    // 1\n\n[t]\nb = 2".
    block.resize(block.size() - nl.size());
    return {at, 0, nl + nl + block};
  }

  // A table that so far only stands as the parent of deeper headers gets a header of
  // its own, right before the first of them (and the comments directly above it).
  Splice header_with_line(const Node &table, const std::string &key, const TomlItem &item) const {
    std::vector<const Body *> under;
    collect_sections(table, under);
    // An implicit table exists because of some deeper header, so the list is not empty. The
    // smallest offset is searched for because the list is in tree order.
    const Body *first = *std::min_element(under.begin(), under.end(),
                                          [](const Body *a, const Body *b) { return a->line_begin < b->line_begin; });
    const std::size_t bound = previous_content_end(tree_, *first);
    std::size_t at = first->line_begin;
    // Climbs line by line over comments directly above the header, so they stay attached to it. A
    // blank line or the end of the previous section stops the climb.
    while (at > bound) {
      const std::size_t above = std::max(bound, start_of_line(text_, at - 1));
      const std::string_view line = std::string_view(text_).substr(above, at - above);
      const auto first_char = line.find_first_not_of(" \t");
      if (first_char == std::string_view::npos || line[first_char] != '#') break;
      at = above;
    }
    const std::string &nl = tree_.newline;
    // Setting k under a, where just [a.b] exists, puts "[a]\nk = 1\n\n" before [a.b].
    return {at, 0, "[" + join(toml_syntax::path_reprs(table)) + "]" + nl + key_value_text(key, item) + nl + nl};
  }
};

}  // namespace

// Walks down to the parent table, then inserts, replaces, or removes and inserts again. Each
// direct edit is followed by a return, because a splice replaces the tree the editor and the node
// pointers refer to.
Status TomlDocument::set(const std::vector<std::string> &path, const TomlItem &item) {
  if (path.empty()) return fail(kTomlLevelNotTable);
  if (!well_formed(item)) return fail(kTomlEditBroken);
  const Node *table = tree_->root;
  Editor editor(text_, *tree_);
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const Node *next = table->member(path[i]);
    if (!next) {
      // The missing levels as nested inline tables around the item.
      std::string text = inline_text(item);
      // With path a.b.c.d and just a present, i is 1 and the loop wraps d and then c, so a
      // receives `b = { c = { d = 1 } }`.
      for (std::size_t j = path.size() - 1; j > i; --j) text = "{ " + key_repr(path[j]) + " = " + text + " }";
      // The item itself is well formed, so only its depth can stop it here.
      auto wrapped = value_item_from_text(text);
      if (!wrapped) return fail(kTomlTooDeep);
      auto edit = editor.insert(*table, path[i], *wrapped);
      if (!edit) return fail(kTomlEditBroken);
      return splice(edit->at, edit->erase, edit->insert);
    }
    if (!next->is_table_like()) return fail(kTomlLevelNotTable);
    table = next;
  }
  const Node *old = table->member(path.back());
  if (!old) {
    auto edit = editor.insert(*table, path.back(), item);
    if (!edit) return fail(kTomlEditBroken);
    return splice(edit->at, edit->erase, edit->insert);
  }
  // A value stays in its place even when the new item is a table, which is then written inline. An
  // array of tables takes the longer way below.
  if (old->kind == NodeKind::Value && item.kind != TomlItem::Kind::ArrayOfTables) {
    auto edit = editor.replace_value(*old->entry, Editor::as_value(item));
    return splice(edit.at, edit.erase, edit.insert);
  }
  // The shape changes, so the old pieces are cut and the set starts afresh on the new tree. The
  // key is gone by then, so the second call inserts; if the cut also took implicit parents away,
  // it creates the missing levels again.
  TSY_TRY(remove(path));
  return set(path, item);
}

Status TomlDocument::remove(const std::vector<std::string> &path) {
  if (path.empty()) return fail(kTomlLevelNotTable);
  // One piece at a time, the last in the text first, each against a fresh tree. Every
  // cut shortens the text, so there are never more rounds than bytes.
  const std::size_t rounds = text_.size() + 1;
  for (std::size_t round = 0; round <= rounds; ++round) {
    const Node *node = find(*tree_, path);
    // Success means that the path no longer leads anywhere, so an absent key returns here in the
    // first round with the text untouched.
    if (!node) return ok_status();
    std::vector<Range> pieces;
    collect_pieces(text_, *tree_, *node, nullptr, pieces);
    if (pieces.empty()) return fail(kTomlEditBroken);
    // Working from the back keeps a header such as [[x]] standing until the [x.y] that follows it
    // is gone; each text in between has to parse too.
    const Range last = *std::max_element(pieces.begin(), pieces.end(),
                                         [](const Range &a, const Range &b) { return a.begin < b.begin; });
    // An empty range would leave the text as it is, and the next round would find the same piece
    // again.
    if (last.end <= last.begin) return fail(kTomlEditBroken);
    TSY_TRY(splice(last.begin, last.end - last.begin, ""));
  }
  return fail(kTomlEditBroken);
}

}  // namespace tessary::clients
