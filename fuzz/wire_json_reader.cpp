// Reading JSON text from the wire: any bytes give exactly the library's reading, the
// same value down to the kind of every number, or a refusal where the library refuses
// (and for nesting deeper than the limit).
//
// Dictionary: fuzz/dialects.dict
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "fuzz_support.hpp"

using namespace tessary;

namespace {

// The deepest nesting the readers take.
constexpr std::size_t kMaxJsonDepth = 500;

bool same_value(const nlohmann::json &a, const nlohmann::json &b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !same_value(i.value(), j.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text = fuzzing::as_text(data, size);
  const nlohmann::json expected = nlohmann::json::parse(text, nullptr, false);
  const std::optional<nlohmann::json> got = base::try_parse_json(text);
  // Beyond the library, deep nesting is refused: only text with that many brackets.
  if (!expected.is_discarded() && !got) {
    std::size_t brackets = 0;
    for (char c : text) brackets += c == '[' || c == '{';
    if (brackets <= kMaxJsonDepth) std::abort();
    return 0;
  }
  if (expected.is_discarded() && got) std::abort();
  if (got && !same_value(*got, expected)) std::abort();
  if (base::parse_json(text).ok() != got.has_value()) std::abort();
  return 0;
}
