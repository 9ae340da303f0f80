/*
 * Spreads the "modelsDev" entries over five hash maps, then answers a query by probing four of
 * them from exact to loose and stopping at the first key found. Priorities, ties and the slash
 * restriction are settled while building, so a lookup only reads one slot. A capability query runs
 * the lookup for the id and, if the entry names a canonical id, once more for that. Returned entry
 * pointers refer to the index's own copy and are valid only as long as it is.
 */
#include "catalog/model_index.hpp"

#include "catalog/model_ids.hpp"
#include "catalog/model_match.hpp"

namespace tessary::catalog {

using nlohmann::json;

namespace {

std::string flagged(char flag, std::string_view text) {
  std::string key(1, flag);
  key.append(text);
  return key;
}

// Folds one entry into a slot so that insertion order matters only between equals. Names A and B
// at priority 5 make the slot ambiguous; a later C at 3 takes it over and clears the mark. Equal
// priority with the same canonical name keeps the earlier entry.
void insert(std::unordered_map<std::string, ModelIndex::Slot> &map, std::string key, std::size_t position,
            std::int64_t priority, const std::vector<std::string> &names) {
  auto [it, fresh] = map.try_emplace(std::move(key), ModelIndex::Slot{position, priority, false});
  if (fresh) return;
  ModelIndex::Slot &slot = it->second;
  if (priority < slot.priority) {
    slot = {position, priority, false};
  } else if (priority == slot.priority && names[position] != names[slot.position]) {
    slot.ambiguous = true;
  }
}

}  // namespace

ModelIndex build_model_index(const json &document) {
  ModelIndex index;
  if (document.is_object()) {
    const auto models = document.find("modelsDev");
    if (models != document.end() && models->is_array()) index.entries_ = *models;
  }
  std::vector<MatchCandidates> views;
  views.reserve(index.entries_.size());
  // Has to finish before any insert, which looks up canonical names by entry position. Each entry,
  // even an unusable one, adds one view and one name to keep the positions aligned.
  for (const auto &entry : index.entries_) {
    views.push_back(match_candidates(entry));
    index.canonical_names_.push_back(views.back().canonical_name);
  }
  const auto &names = index.canonical_names_;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const MatchCandidates &c = views[i];
    for (int m = 0; m < 2; ++m) {
      for (const auto &n : m == 0 ? c.primary : c.with_aliases) {
        insert(index.maps_[m], flagged('0', n), i, c.priority, names);
        // A query without a slash may match the last segment of a name; restricted entries get no
        // such key and stay invisible to it.
        if (!c.restricted) insert(index.maps_[m], flagged('1', last_path_segment(n)), i, c.priority, names);
      }
    }
    for (const auto &n : c.with_aliases) {
      const std::string compact = compact_model_key(n);
      const std::string stripped = strip_date_suffix(n);
      const std::string stripped_compact = compact_model_key(stripped);
      for (char flag : {'0', '1'}) {
        if (flag == '1' && c.restricted) continue;
        insert(index.maps_[2], flagged(flag, compact), i, c.priority, names);
        insert(index.maps_[3], flagged(flag, stripped_compact), i, c.priority, names);
        // Map 4 holds only names that lost a date, for queries that carry none: "m1" finds
        // "m1-20240613" here. A dated query probes map 3, which also holds undated names.
        if (stripped != n) insert(index.maps_[4], flagged(flag, stripped_compact), i, c.priority, names);
      }
    }
  }
  return index;
}

const json *find_indexed_entry(const ModelIndex &index, std::string_view model_id) {
  const std::string key = model_lookup_key(model_id);
  if (key.empty()) return nullptr;
  const char flag = key.find('/') == std::string::npos ? '1' : '0';
  const std::string stripped = strip_date_suffix(key);
  const std::array<std::pair<int, std::string>, 4> probes{{
      {0, key},
      {1, key},
      {2, compact_model_key(key)},
      {stripped != key ? 3 : 4, compact_model_key(stripped)},
  }};
  for (const auto &[map, text] : probes) {
    const auto found = index.maps_[static_cast<std::size_t>(map)].find(flagged(flag, text));
    if (found == index.maps_[static_cast<std::size_t>(map)].end()) continue;
    // An ambiguous hit ends the search; going on could let a looser key pick an entry the closer
    // one could not decide.
    if (found->second.ambiguous) return nullptr;
    return &index.entries_[found->second.position];
  }
  return nullptr;
}

json indexed_model_capability(const ModelIndex &index, std::string_view model_id) {
  const json *entry = find_indexed_entry(index, model_id);
  if (entry == nullptr) return json::object();
  // Follows the canonical id one step only, and keeps the entry already found when that id
  // resolves to nothing.
  const auto canonical = entry->find("canonicalModelId");
  if (canonical != entry->end() && canonical->is_string())
    if (const json *target = find_indexed_entry(index, canonical->get<std::string>())) entry = target;
  const auto capability = entry->find("capability");
  if (capability == entry->end() || !capability->is_object()) return json::object();
  return *capability;
}

}  // namespace tessary::catalog
