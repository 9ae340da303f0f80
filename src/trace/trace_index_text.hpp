#pragma once
// The text of index.json, byte for byte `base::stored_json` of the index, built from
// the texts of the session entries kept between saves: a save re-serialises only the
// entries that differ from what they were at the last save, so its cost follows what
// changed rather than the size of the history. An entry counts as unchanged only when
// it is identical in every type and value (1 and 1.0, 0.0 and -0.0 are different
// texts), so the cache cannot drift from a whole serialisation whoever edited the
// index.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tessary::trace {

struct IndexTextCache {
  struct Entry {
    nlohmann::json value;
    // The entry's lines as they stand inside "sessions" (indented by four spaces).
    std::string text;
  };
  // By position in "sessions".
  std::vector<Entry> sessions;
};

// `base::stored_json(index)`, reusing and refreshing `cache`.
std::string trace_index_text(const nlohmann::json &index, IndexTextCache &cache);
// The two values would serialise to the same text: same types all the way down,
// numbers of the same kind and bits, members and elements in the same order.
bool identical_json(const nlohmann::json &a, const nlohmann::json &b);

}  // namespace tessary::trace
