#pragma once
// JSON text conventions: nlohmann::json keeps object members sorted by key, which gives
// the ascending key order every document we build must have. Stored documents are
// pretty-printed with two spaces; wire JSON is compact.
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::base {

// Two-space indented text for documents written to disk (no trailing newline).
std::string stored_json(const nlohmann::json &value);
// stored_json of a value that stands `depth` levels deep in a stored document, appended
// to `out`: the text the whole document's stored_json has at that place.
void append_stored_json(std::string &out, const nlohmann::json &value, int depth);
// Compact text for bodies, events and anything sent over the wire.
std::string wire_json(const nlohmann::json &value);
// wire_json of a string value, byte for byte, without building a JSON value: escapes
// written in one pass over valid UTF-8 (other text takes wire_json's own path).
std::string wire_json_string(std::string_view text);
// The compact text of an object that lacks some members, each to be put in later at the
// place its name takes among the object's sorted keys (`fill_wire_json_gaps`): the object's
// text is made once, and a few members that only become known afterwards join it without
// the whole being written again.
struct GappedWireJson {
  std::string text;
  // For each left-out name, in the order given: where its member goes in `text`.
  std::vector<std::size_t> at;
};
// `names` ascending, none of them a member of `object` (an object). The text is made in
// `room`'s memory (what it holds is dropped): a buffer kept from an earlier text saves
// taking fresh memory and growing it.
GappedWireJson gapped_wire_json(const nlohmann::json &object, std::span<const std::string_view> names,
                                std::string room = {});
// wire_json of the object with `values[i]` as the member named `names[i]` (the names the
// text was made with); the text is ended with `end`.
std::string fill_wire_json_gaps(const GappedWireJson &gapped, std::span<const std::string_view> names,
                                std::span<const nlohmann::json *const> values, std::string_view end = {});
// The same text written over `out` (what it held is dropped, its memory used).
void fill_wire_json_gaps(std::string &out, const GappedWireJson &gapped, std::span<const std::string_view> names,
                         std::span<const nlohmann::json *const> values, std::string_view end = {});
// Both readers refuse objects and arrays nested more than 500 levels deep: writing
// and converting a document recurse once per level.
// Parses without throwing; the error text carries the parser's own description.
Result<nlohmann::json> parse_json(std::string_view text);
// Parses without throwing; nothing when the text is not JSON.
std::optional<nlohmann::json> try_parse_json(std::string_view text);

// A parsed document together with the objects in which a key appeared more than once
// (the parsed value keeps the last one), as JSON pointers ("" for the root, "/a/0").
// Readers of typed records refuse such records, which the value alone cannot show.
struct JsonWithRepeats {
  nlohmann::json value;
  std::set<std::string> repeated_keys;
};
// Nothing when the text is not JSON.
std::optional<JsonWithRepeats> parse_json_noting_repeated_keys(std::string_view text);
// A key as one token of a JSON pointer ("~" and "/" escaped).
std::string json_pointer_token(std::string_view key);

}  // namespace tessary::base
