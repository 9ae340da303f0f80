#pragma once
// JSON input for the targets whose parser takes a parsed document.
#include <optional>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"

namespace tessary::fuzzing {

// The input as JSON; nothing when it is not JSON (the wire reader refuses it before any
// converter sees it).
inline std::optional<nlohmann::json> json_input(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace tessary::fuzzing
