#pragma once
// The syntax tree of a TOML 1.0 document, held as byte positions into the text it was
// read from. The text stays the document: printing is the text itself, and an edit is a
// splice of the text followed by a fresh parse, so bytes nobody touched cannot change.
//
// Layout the editor relies on (all positions are byte offsets into the text):
//   section body   [line_begin .. header_end)  header line with its line break
//                  then the key/value lines; content_end() is the end of the last one
//   key/value line [line_begin .. key_begin)   indentation
//                  key '=' [decor_begin .. value_begin) value [value_end .. suffix_end)
//                  [suffix_end .. line_end)    the line break (empty at the text's end)
//   inline member  key '=' decor value [value_end .. suffix_end) then ',' or '}'
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::clients::toml_syntax {

inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

enum class NodeKind { Value, Table, ArrayOfTables };
enum class ValueKind { String, Integer, Float, Boolean, Datetime, Array, InlineTable };
// How a table came to be: the document root, a [header], only as the parent of a
// deeper header, a dotted key, or one [[header]] element of an array of tables.
enum class TableOrigin { Root, Header, Implicit, Dotted, ArrayElement };

struct Node;
struct Entry;

struct KeyPart {
  std::string name;                // decoded
  std::size_t begin = 0, end = 0;  // as written
};

// A section (the root or one header with the lines under it) or an inline table.
struct Body {
  bool is_inline = false;
  Node *table = nullptr;  // the table whose own members the entries define
  std::vector<Entry *> entries;
  // Sections.
  bool root = false;
  std::size_t line_begin = 0;
  std::size_t header_end = 0;
  // Inline tables: the braces.
  std::size_t open = 0, close = 0;

  std::size_t content_end() const;
};

struct Entry {
  Body *body = nullptr;
  std::vector<KeyPart> key;
  std::size_t line_begin = 0, key_begin = 0, decor_begin = 0;
  std::size_t value_begin = 0, value_end = 0, suffix_end = 0, line_end = 0;
  // Inline members: the comma before this member and the key after the comma that
  // follows it (kNone when there is none).
  std::size_t comma_before = kNone, next_key_begin = kNone;
  Node *value = nullptr;
};

struct Node {
  NodeKind kind = NodeKind::Value;
  Node *parent = nullptr;
  int depth = 0;
  // Values.
  ValueKind value_kind = ValueKind::String;
  std::size_t value_begin = 0, value_end = 0;
  nlohmann::json scalar;   // decoded string, number or boolean; datetime as written by TOML
  Entry *entry = nullptr;  // the key/value statement that set this member
  Body *inline_body = nullptr;
  // Array elements, or the tables of an array of tables.
  std::vector<Node *> elements;
  // Tables and inline tables, members in the order they first appear.
  TableOrigin origin = TableOrigin::Root;
  std::vector<std::pair<std::string, Node *>> members;
  std::map<std::string, Node *, std::less<>> index;
  Body *section = nullptr;      // Root, Header, ArrayElement
  Body *dotted_body = nullptr;  // Dotted: where its key/value lines are
  std::string repr;             // its own key as written (an array element shares its array's)

  bool is_table_like() const {
    return kind == NodeKind::Table || (kind == NodeKind::Value && value_kind == ValueKind::InlineTable);
  }
  const Node *member(std::string_view name) const {
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
  }
};

struct Tree {
  std::deque<Node> nodes;
  std::deque<Entry> entries;
  std::deque<Body> bodies;
  Node *root = nullptr;
  std::vector<Body *> sections;  // document order, the root first
  std::string newline = "\n";    // the first line break of the text
};

// The key path of a table or member as written, outermost first.
std::vector<std::string> path_reprs(const Node &node);
// The same path from just below `ancestor`.
std::vector<std::string> path_reprs_below(const Node &node, const Node *ancestor);

// The start of the detail of a document refused for its depth.
inline constexpr std::string_view kTooDeepDetail = "document nested too deeply";

// Parses `text` as TOML 1.0 (a leading UTF-8 byte order mark is allowed). The message
// of a failure is an English detail with the byte offset, for logs and fuzzing only.
Result<std::shared_ptr<const Tree>> parse_toml(std::string_view text);

// A key part as TOML writes it: bare when it can be, else a basic string.
std::string key_repr(std::string_view name);
// A basic string literal holding `value`.
std::string basic_string_repr(std::string_view value);

}  // namespace tessary::clients::toml_syntax
