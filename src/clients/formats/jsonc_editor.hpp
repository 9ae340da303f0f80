#pragma once
// Reading and editing clients' JSON settings files that may hold line comments, block
// comments and trailing commas, leaving every byte we do not mean to change as it was.
//
// Every lookup runs on the cleaned text: a copy of the same byte length in which each
// comment byte and each trailing comma is a space (line breaks inside block comments
// stay), so a position in it is the same position in the text as read, where the
// edits are made.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

using JsonKeyPath = std::vector<std::string>;

// Where one member of an object stands in the text.
struct JsoncMember {
  std::size_t key_start = 0;
  std::size_t value_start = 0;
  std::size_t value_end = 0;
  std::optional<std::size_t> comma_after;    // the comma that follows the value
  std::optional<std::size_t> earlier_comma;  // the comma after the member before it
};

// The cleaned text of a document that is JSON once cleaned and has no key twice in
// one object.
Result<std::string> jsonc_parse_document(std::string_view text);
// The document's value.
Result<nlohmann::json> jsonc_to_value(std::string_view text);

// The first position at or after `position` that is not white space (tab, line feed,
// form feed, carriage return, space); the text's length when none.
std::size_t jsonc_skip_whitespace(std::string_view text, std::size_t position);
// The end of the one JSON value that starts at `position`.
Result<std::size_t> jsonc_scalar_span(std::string_view text, std::size_t position);
// Refuses a key that stands twice in one object anywhere in the value at `position`.
Status jsonc_parse_value_span(std::string_view text, std::size_t position);
// The member `key` of the object at `object_position` of a cleaned text; nothing when
// the object has no such member.
Result<std::optional<JsoncMember>> jsonc_find_member(std::string_view cleaned, std::size_t object_position,
                                                     std::string_view key);
// The text with the member at the path set to `value` (created with the objects on
// its way when missing) or, with no value, removed.
//
// Layout of the edits: a created member goes after the last one, on a line of its own
// indented like it (inside an empty object one step deeper than the brace's line, the
// step being the document's first indentation), or beside it when the closing brace
// shares that member's line; it takes the comma it needs and, after a member with a
// trailing comma, one of its own. A removed member takes its comma with it (the one
// after it, else its own trailing comma, else the one before it) and, when nothing
// else stands on its lines, those lines; the user's other commas, comments and
// indentation stay. New lines end as the document's first line does (CRLF or LF).
// Removing the only member of an object that holds nothing else leaves "{}".
Result<std::string> jsonc_set_value(std::string_view text, const JsonKeyPath &path,
                                    const std::optional<nlohmann::json> &value);
// The array at the path (the document itself for an empty path) without its element
// `index`, or with `value` appended; laid out as members are. "配置字段缺失" when the
// path names no array or the index no element.
Result<std::string> jsonc_remove_element(std::string_view text, const JsonKeyPath &path, std::size_t index);
Result<std::string> jsonc_append_element(std::string_view text, const JsonKeyPath &path, const nlohmann::json &value);
// The text edited member by member until it reads as `value`: objects are compared key
// by key (a member `value` lacks is removed, a new one created), an array that only
// lost elements or gained some at its end is edited element by element, anything else
// that differs is replaced whole. Members that did not change keep their bytes.
Result<std::string> jsonc_edit_to_value(std::string_view text, const nlohmann::json &value);
// The nested value, or null as soon as a key is missing or a level is no object.
const nlohmann::json *json_lookup_path(const nlohmann::json &value, const JsonKeyPath &path);

// One change to a client's JSON file: the value to place at the path, or none to
// remove it.
struct JsonGroup {
  JsonKeyPath path;
  std::optional<nlohmann::json> value;
};

// Applies the groups to the file's text in memory (a missing file reads as "{}") and
// answers the new text with the evidence record of the change:
// {file, before, beforeExisted, content, patches: [{path, before, existed, managed}],
// env: false}. Nothing is written.
Result<std::pair<std::string, nlohmann::json>> write_json_group_evidence(const std::filesystem::path &path,
                                                                         const std::vector<JsonGroup> &groups);

}  // namespace tessary::clients
