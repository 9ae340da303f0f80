/*
 * Rebuilds a JSON value recursively, lowering string members named "type" on the way and leaving
 * the input untouched.
 */
#include "dialects/schema_types.hpp"

#include <nlohmann/json.hpp>

namespace tessary::dialects {

using nlohmann::json;

json lowercase_schema_types(const json &value) {
  if (value.is_array()) {
    json copy = json::array();
    for (const json &element : value) copy.push_back(lowercase_schema_types(element));
    return copy;
  }
  if (!value.is_object()) return value;
  json copy = json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "type") {
      if (it->is_string()) {
        std::string lowered = it->get<std::string>();
        for (char &c : lowered) {
          // Only A to Z change, whatever the locale: "STRING" becomes "string", and the bytes of
          // multi-byte UTF-8 characters stay as they are.
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        copy[it.key()] = std::move(lowered);
      } else {
        copy[it.key()] = *it;
      }
      continue;
    }
    copy[it.key()] = lowercase_schema_types(*it);
  }
  return copy;
}

}  // namespace tessary::dialects
