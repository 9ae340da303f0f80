#pragma once
// The moment the tests that stop the clock take as "now".
#include <cstdint>

namespace tessary::testing {

// Unix seconds (2027-01-15T08:00:00Z).
inline constexpr std::uint64_t kNow = 1800000000;

}  // namespace tessary::testing
