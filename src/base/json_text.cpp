#include "base/json_text.hpp"

#include <nlohmann/json.hpp>

namespace tessary::base {

std::string stored_json(const nlohmann::json &value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string wire_json(const nlohmann::json &value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<nlohmann::json> parse_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception &e) {
    // Not only syntax errors: a number too large for a double is out_of_range.
    return fail(e.what());
  }
}

std::optional<nlohmann::json> try_parse_json(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace tessary::base
