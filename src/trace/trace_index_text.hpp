#pragma once
// The text of index.json, byte for byte `base::stored_json` of the index, built from
// the texts of the session entries kept between saves: a save re-serialises only the
// entries that differ from what they were at the last save, so its serialising follows
// what changed rather than the size of the history. An entry counts as unchanged only
// when it is identical in every type and value (1 and 1.0, 0.0 and -0.0 are different
// texts), so the cache cannot drift from a whole serialisation whoever edited the
// index. That is told by a 128-bit fingerprint of the entry's types and values rather
// than by a copy of it, which would hold the whole index in memory a second time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::trace {

struct JsonFingerprint {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const JsonFingerprint &) const = default;
};

struct IndexTextCache {
  struct Entry {
    JsonFingerprint fingerprint;
    // The entry's lines as they stand inside "sessions" (indented by four spaces).
    std::string text;
  };
  // By position in "sessions".
  std::vector<Entry> sessions;
  // Entries the last call serialised again (the others came from the cache).
  std::size_t last_serialised = 0;
};

// `base::stored_json(index)`, reusing and refreshing `cache`.
std::string trace_index_text(const nlohmann::json &index, IndexTextCache &cache);
// The two values would serialise to the same text: same types all the way down,
// numbers of the same kind and bits, members and elements in the same order.
bool identical_json(const nlohmann::json &a, const nlohmann::json &b);
// Values that are not identical (above) get different fingerprints, but for a chance
// of about 2^-128.
JsonFingerprint json_fingerprint(const nlohmann::json &value);

}  // namespace tessary::trace
