#pragma once
// A TOML document that keeps every byte of the text it was read from: comments, blank
// lines, key order, quoting, inline tables and arrays of tables. Reading a key never
// changes anything; setting or removing one splices the smallest piece of text that
// does the job, and the document prints as its text, so a document nobody edited prints
// back byte for byte.
//
// Placement rules of an edit (the inverse edit gives back the original bytes):
//   - a value that replaces a value keeps the old value's place; its decoration (the
//     spaces after '=', the spaces and comment after the value) is the new item's own;
//   - a new value goes after the last key/value line of its table's section (right
//     after the header, or at the top of the file for the root when there is none);
//     in an inline table after its last member (", key = value"); in a table made by
//     dotted keys as one more dotted key after that table's last one; in a table that
//     only exists as the parent of deeper headers under a new header of its own, placed
//     before the first of those headers;
//   - a new table or array of tables goes as new [header] sections after the last
//     section under its parent (the end of the file for the root), one blank line
//     before each; where no header can stand (inside inline or dotted tables) it is
//     written inline;
//   - a removed key/value line goes with its line break, not with the comments above
//     it; a removed section takes one blank line above its header with it; a removed
//     inline member takes one neighbouring comma.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

namespace toml_syntax {
struct Tree;
}

struct TomlMember;

// One item of a table, detached from its document: a value with its decoration, a
// table, or an array of tables. Items move between documents by value.
struct TomlItem {
  enum class Kind { Value, Table, ArrayOfTables };
  enum class ValueKind { String, Integer, Float, Boolean, Datetime, Array, InlineTable };

  Kind kind = Kind::Value;
  // Values.
  ValueKind value_kind = ValueKind::String;
  std::string text;                            // the value as written
  std::string prefix = " ";                    // between '=' and the value
  std::string suffix;                          // after the value on its line: spaces and a comment
  std::shared_ptr<const nlohmann::json> json;  // the value's JSON form
  // Tables: members in document order. Arrays of tables: one table item per element.
  std::vector<TomlMember> members;
  std::vector<TomlItem> elements;
};

struct TomlMember {
  std::string key;
  TomlItem item;
};

// A value item for a JSON value: strings, numbers, booleans, arrays and objects (as
// inline tables). Nothing for null, or for an integer beyond the signed 64-bit range.
std::optional<TomlItem> toml_value_from_json(const nlohmann::json &value);

// The JSON form of an item, for comparing values whatever their formatting: strings,
// numbers, booleans and arrays as themselves (a float that is not finite as null), a
// datetime as {"datetime": text as TOML writes it}, tables and inline tables as
// objects without their absent members. Nothing for no item and for an array of tables.
std::optional<nlohmann::json> toml_to_json(const std::optional<TomlItem> &item);
// The item's string; nothing when there is no item or it is not a string.
std::optional<std::string> toml_text(const std::optional<TomlItem> &item);

class TomlDocument {
 public:
  // An empty document.
  TomlDocument();
  // A failure's message is the parser's English detail; callers show their own text.
  static Result<TomlDocument> parse(std::string text);

  const std::string &text() const { return text_; }
  // The root table with every item in it.
  TomlItem root() const;
  // The item at the key path; each level before the last must be a table or an inline
  // table. Nothing when a level is missing or is something else.
  std::optional<TomlItem> get(const std::vector<std::string> &path) const;
  // Sets the item at the key path, creating missing levels as inline tables at the
  // place where the first missing one is needed. Refuses when a level in the way holds
  // something that is not a table.
  Status set(const std::vector<std::string> &path, const TomlItem &item);
  // Removes the item at the key path; nothing happens when it is absent.
  Status remove(const std::vector<std::string> &path);

 private:
  TomlDocument(std::string text, std::shared_ptr<const toml_syntax::Tree> tree);
  Status splice(std::size_t at, std::size_t erase, const std::string &insert);

  std::string text_;
  std::shared_ptr<const toml_syntax::Tree> tree_;
};

}  // namespace tessary::clients
