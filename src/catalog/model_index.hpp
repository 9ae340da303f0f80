#pragma once
// The resolution of canonical_model_entry precomputed over one capability document:
// at most four hash lookups per query instead of four scans of the entry list.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::catalog {

class ModelIndex {
 public:
  struct Slot {
    std::size_t position = 0;
    std::int64_t priority = 0;
    bool ambiguous = false;
  };

  // The index keeps its own copy of the document's "modelsDev" entries.
  const nlohmann::json &entries() const { return entries_; }

 private:
  friend ModelIndex build_model_index(const nlohmann::json &document);
  friend const nlohmann::json *find_indexed_entry(const ModelIndex &index, std::string_view model_id);

  nlohmann::json entries_ = nlohmann::json::array();
  std::vector<std::string> canonical_names_;
  // Keys are a flag character ('0': query holds a "/", '1': it does not) followed by
  // the key text.
  std::array<std::unordered_map<std::string, Slot>, 5> maps_;
};

// Indexes the "modelsDev" array of a capability document (or nothing when it has none).
ModelIndex build_model_index(const nlohmann::json &document);
// The entry canonical_model_entry would give for the same entries and query.
const nlohmann::json *find_indexed_entry(const ModelIndex &index, std::string_view model_id);
// The capability object of the model: of the entry its canonical id resolves to when
// there is one, else of the entry itself; {} when nothing resolves.
nlohmann::json indexed_model_capability(const ModelIndex &index, std::string_view model_id);

}  // namespace tessary::catalog
