#pragma once
// Gemini declares JSON-schema types in upper case ("STRING"); the other dialects
// expect them in lower case.
#include <nlohmann/json_fwd.hpp>

namespace tessary::dialects {

// A deep copy in which every member named "type" whose value is a string has that
// string in ASCII lower case, in objects at any depth and in array elements. A "type"
// member that is not a string is copied unchanged and not descended into.
nlohmann::json lowercase_schema_types(const nlohmann::json &value);

}  // namespace tessary::dialects
