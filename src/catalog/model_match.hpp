#pragma once
// The parts of a capability entry or price rule that model resolution compares, shared
// by the one-off scan (canonical_model_entry) and the prebuilt ModelIndex so that the
// two cannot drift apart.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tessary::catalog {

struct MatchCandidates {
  // Lookup keys of the name and the canonical model id (pass 0), then of the non-empty
  // aliases (pass 1 adds them). Empty texts are left out.
  std::vector<std::string> primary;
  std::vector<std::string> with_aliases;
  // The entry has no canonical id and its name holds a "/": it only answers queries
  // that hold a "/" too.
  bool restricted = false;
  // referencePriority; a missing or non-integer value counts as 0.
  std::int64_t priority = 0;
  // Lookup key of the canonical model id, else of the name.
  std::string canonical_name;
};

MatchCandidates match_candidates(const nlohmann::json &entry);

}  // namespace tessary::catalog
