#pragma once
// Whether two JSON values would serialise to the same text, and a fingerprint that
// tells them apart without keeping a copy: an entry counts as unchanged only when it is
// identical in every type and value (1 and 1.0, 0.0 and -0.0 are different texts).
#include <cstdint>

#include <nlohmann/json.hpp>

namespace tessary::trace {

struct JsonFingerprint {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const JsonFingerprint &) const = default;
};

// The two values would serialise to the same text: same types all the way down,
// numbers of the same kind and bits, members and elements in the same order.
bool identical_json(const nlohmann::json &a, const nlohmann::json &b);
// Values that are not identical (above) get different fingerprints, but for a chance
// of about 2^-128.
JsonFingerprint json_fingerprint(const nlohmann::json &value);

}  // namespace tessary::trace
