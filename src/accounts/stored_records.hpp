#pragma once
// Readers of the typed records the account stores keep. A record is read with every one
// of its keys required (callers with defaults say so), no key named twice and each value
// of its own type; keys it does not know are ignored. A record may also be written as a
// JSON array of its values in key order. Anything else makes the record, and so its
// file, damaged.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_text.hpp"

namespace tessary::accounts {

// The record's values in the order of `keys`: from an object that holds each key once
// (`repeated_keys`: the parser saw one of its keys twice), or from an array of exactly
// that many values. Nothing otherwise.
std::optional<std::vector<const nlohmann::json *>> record_values(const nlohmann::json &record,
                                                                 std::span<const std::string_view> keys,
                                                                 bool repeated_keys);

// Typed reads of one value; false when its type differs.
bool read_text(const nlohmann::json *value, std::string &out);
bool read_unsigned(const nlohmann::json *value, std::uint64_t &out);
bool read_flag(const nlohmann::json *value, bool &out);
bool read_texts(const nlohmann::json *value, std::vector<std::string> &out);

// Whether the parser saw a repeated key in the object at `pointer`.
bool has_repeated_keys(const base::JsonWithRepeats &doc, const std::string &pointer);

// A file holding one JSON array of records, each read by `read` (given the record and
// whether its object repeated a key). Nothing when the text is not such an array.
template <class T, class Read>
std::optional<std::vector<T>> read_record_list(std::string_view text, Read read) {
  auto doc = base::parse_json_noting_repeated_keys(text);
  if (!doc || !doc->value.is_array()) return std::nullopt;
  std::vector<T> out;
  for (std::size_t i = 0; i < doc->value.size(); ++i) {
    std::optional<T> record = read(doc->value[i], has_repeated_keys(*doc, "/" + std::to_string(i)));
    if (!record) return std::nullopt;
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace tessary::accounts
