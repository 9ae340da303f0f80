/*
 * Computes the query's key forms once, reduces each entry to its match candidates, then runs up to
 * four passes until one finds something. Nothing is kept between calls. The result points into the
 * caller's array, which must outlive it.
 */
#include "catalog/model_resolution.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/model_ids.hpp"
#include "catalog/model_match.hpp"

namespace tessary::catalog {

using nlohmann::json;

namespace {

struct Query {
  std::string key;
  bool has_slash;
  std::string compact;
  std::string stripped_compact;
  // Whether the query itself carried a release date, which lets the last pass accept undated
  // names.
  bool stripped_changed;
};

bool matches(int pass, const Query &q, const MatchCandidates &c) {
  if (c.restricted && !q.has_slash) return false;
  const auto &candidates = pass == 0 ? c.primary : c.with_aliases;
  for (const auto &n : candidates) {
    switch (pass) {
      case 0:
      case 1:
        // The bare query "m1" finds "acme/m1" by its last segment, but "other/m1" has to equal a
        // whole name here.
        if (n == q.key || (!q.has_slash && last_path_segment(n) == q.key)) return true;
        break;
      case 2:
        if (compact_model_key(n) == q.compact) return true;
        break;
      default: {
        const std::string stripped = strip_date_suffix(n);
        // At least one side must have lost a date; otherwise this would repeat the compact
        // comparison of pass 2, which has already failed.
        if ((stripped != n || q.stripped_changed) && compact_model_key(stripped) == q.stripped_compact) return true;
      }
    }
  }
  return false;
}

}  // namespace

const json *canonical_model_entry(const json &entries, std::string_view model_id) {
  if (!entries.is_array()) return nullptr;
  Query q;
  q.key = model_lookup_key(model_id);
  if (q.key.empty()) return nullptr;
  q.has_slash = q.key.find('/') != std::string::npos;
  q.compact = compact_model_key(q.key);
  const std::string stripped = strip_date_suffix(q.key);
  q.stripped_changed = stripped != q.key;
  q.stripped_compact = compact_model_key(stripped);

  std::vector<MatchCandidates> views;
  views.reserve(entries.size());
  for (const auto &entry : entries) views.push_back(match_candidates(entry));

  for (int pass = 0; pass < 4; ++pass) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < views.size(); ++i)
      if (matches(pass, q, views[i])) found.push_back(i);
    if (found.empty()) continue;
    std::int64_t lowest = views[found[0]].priority;
    for (auto i : found) lowest = std::min(lowest, views[i].priority);
    const json *first = nullptr;
    std::set<std::string> names;
    for (auto i : found) {
      if (views[i].priority != lowest) continue;
      if (first == nullptr) first = &entries[i];
      names.insert(views[i].canonical_name);
    }
    // Several entries may share the lowest priority if they agree on the canonical name; the
    // earliest then wins. Names A, A, B at priorities 0, 0, 5 give the first A, while A, B at 0, 0
    // give null without trying a later pass.
    return names.size() == 1 ? first : nullptr;
  }
  return nullptr;
}

}  // namespace tessary::catalog
