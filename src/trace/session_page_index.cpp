/*
 * Keeps one resolved row per session, plus the digest lists and block sums derived from the rows,
 * in step with the store. `update` drains the change lists of the entries and both overlays, then
 * re-resolves just the touched positions or falls back to `rebuild`. Both replace rows through
 * `set_row`, which moves a position between digest lists, and then run `sum_block` on the affected
 * blocks. The queries read only this derived state, so they answer as of the last `update`.
 */
#include "trace/session_page_index.hpp"

#include <algorithm>
#include <set>

#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/time_text.hpp"
#include "trace/trace_classification.hpp"
#include "trace/trace_index.hpp"
#include "trace/trace_store.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

const json *page_overlay_of(const SessionOverlayMap &overlay, const SessionEntryFields &fields) {
  // An entry without a text id matches no overlay, and an overlay value that is not an object
  // counts as absent, so members can be looked up in the result.
  if (!fields.is_object || !fields.has_id) return nullptr;
  auto found = overlay.find(fields.id);
  return found == overlay.end() || !found->second.is_object() ? nullptr : &found->second;
}

// A member of the overlays, the classification's first; none when neither has it.
const json *page_overlay_member(const json *classification, const json *usage, const char *name) {
  for (const json *layer : {classification, usage}) {
    if (layer == nullptr) continue;
    if (auto it = layer->find(name); it != layer->end()) return &*it;
  }
  return nullptr;
}

std::optional<std::string> page_text_of(const json &value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The session at `position` resolved as the whole list resolves it: the classification
// overlay's member, else the usage-cache overlay's, else the entry's.
SessionPageRow resolve_page_row(const TraceStore &store, std::size_t position) {
  const SessionEntryFields &fields = store.sessions.fields(position);
  const SessionListingFields &own = fields.listing;
  const json *classification = page_overlay_of(store.classification_overlay, fields);
  const json *usage = page_overlay_of(store.usage_cache_overlay, fields);
  auto member = [&](const char *name) { return page_overlay_member(classification, usage, name); };
  SessionPageRow row;
  if (const json *hidden = member("hidden")) {
    // Compared as JSON: only the boolean true hides, while a 1 or the text "true" leaves the
    // session visible.
    row.hidden = *hidden == true;
  } else {
    row.hidden = own.hidden;
  }
  // A member present in an overlay settles the value even when its type is unusable: with a text
  // there and 500 in the entry, `tokens` stays unset.
  if (const json *tokens = member("totalTokens")) {
    if (tokens->is_number()) row.tokens = tokens->get<double>();
  } else {
    row.tokens = own.tokens;
  }
  if (const json *usage_by_model = member("usageByModel")) {
    row.cost = session_cost_usd(*usage_by_model);
  } else {
    row.cost = own.cost;
  }
  if (const json *hash = member("titlePromptHash")) {
    row.title_hash = page_text_of(*hash);
  } else {
    row.title_hash = own.title_hash;
  }
  if (const json *started = member("startedAt")) {
    if (started->is_string()) row.started_ms = base::rfc3339_to_unix_ms(started->get_ref<const std::string &>());
  } else {
    row.started_ms = own.started_ms;
  }
  if (const json *source = member("source")) {
    row.has_source = true;
    row.source = *source;
  } else {
    row.has_source = fields.has_source;
    row.source = fields.source;
  }
  if (const json *key = member("clientConversationKey")) {
    row.conversation_key = *key;
  } else {
    row.conversation_key = fields.conversation_key;
  }
  // Returning before `host_digest` is set keeps hidden sessions out of `hosts_`; their title hash
  // is already filled, so they can still be in `titles_`.
  if (row.hidden) return row;
  // A visible session with a first prompt hosts titles asked for its digest; a prompt the
  // index keeps cut carries the digest of the whole one.
  const json *prompt = member("firstPrompt");
  std::string_view trimmed;
  if (prompt != nullptr) {
    if (!prompt->is_string()) return row;
    trimmed = base::trim_ascii(prompt->get_ref<const std::string &>());
    if (trimmed.empty()) return row;
  } else if (!own.prompt_digest) {
    return row;
  }
  if (const json *whole = member("firstPromptHash")) {
    if (whole->is_string()) {
      row.host_digest = whole->get<std::string>();
      return row;
    }
  } else if (own.whole_prompt_hash) {
    row.host_digest = own.whole_prompt_hash;
    return row;
  }
  row.host_digest = prompt != nullptr ? base::sha256_hex(trimmed) : *own.prompt_digest;
  return row;
}

// The binary search relies on ascending positions. A list left empty goes with its key, so digests
// that no row carries any more do not pile up.
void unlist_page_position(std::map<std::string, std::vector<std::size_t>> &lists, const std::optional<std::string> &key,
                          std::size_t position) {
  if (!key) return;
  auto found = lists.find(*key);
  if (found == lists.end()) return;
  auto &positions = found->second;
  auto at = std::lower_bound(positions.begin(), positions.end(), position);
  if (at != positions.end() && *at == position) positions.erase(at);
  if (positions.empty()) lists.erase(found);
}

// Keeps each list ascending and free of duplicates: 7 put into {3, 9} gives {3, 7, 9}, and a
// second 7 changes nothing.
void list_page_position(std::map<std::string, std::vector<std::size_t>> &lists, const std::optional<std::string> &key,
                        std::size_t position) {
  if (!key) return;
  auto &positions = lists[*key];
  auto at = std::lower_bound(positions.begin(), positions.end(), position);
  if (at == positions.end() || *at != position) positions.insert(at, position);
}

// Two rows that both lack a source match; a null source and a missing one do not.
bool rows_share_source(const SessionPageRow &a, const SessionPageRow &b) {
  if (!a.has_source || !b.has_source) return a.has_source == b.has_source;
  return a.source == b.source;
}

}  // namespace

void SessionPageIndex::update(TraceStore &store) {
  // All three lists are taken before any early return: a rebuild reads the current state, so
  // changes left behind would only be resolved a second time.
  SessionEntryList::Changes entries = store.sessions.take_changes();
  SessionOverlayMap::Changes usage = store.usage_cache_overlay.take_changes();
  SessionOverlayMap::Changes classification = store.classification_overlay.take_changes();
  if (!built_ || entries.all || usage.all || classification.all || rows_.size() > store.sessions.size()) {
    rebuild(store);
    return;
  }
  std::set<std::size_t> positions(entries.positions.begin(), entries.positions.end());
  for (const auto *ids : {&usage.ids, &classification.ids}) {
    for (const std::string &id : *ids) {
      if (auto position = session_position(store, id)) positions.insert(*position);
    }
  }
  // An overlay applies to every entry with its id: when ids repeat (or are not all
  // text), the map of positions does not name every session, and everything is resolved
  // again.
  if ((!usage.ids.empty() || !classification.ids.empty()) && store.session_positions.size() != store.sessions.size()) {
    rebuild(store);
    return;
  }
  const std::size_t listed = rows_.size();
  for (std::size_t i = listed; i < store.sessions.size(); ++i) positions.insert(i);
  rows_.resize(store.sessions.size());
  // Rounded up to cover a partly filled last block: 256 rows make 1 block, 257 make 2.
  blocks_.resize((rows_.size() + kBlock - 1) / kBlock);
  std::set<std::size_t> blocks;
  for (std::size_t position : positions) {
    if (position >= rows_.size()) continue;
    set_row(position, resolve_page_row(store, position));
    // Collected in a set so that each block is summed once: positions 3, 7 and 300 give blocks 0
    // and 1.
    blocks.insert(position / kBlock);
  }
  for (std::size_t block : blocks) sum_block(block);
}

void SessionPageIndex::rebuild(TraceStore &store) {
  // The rows must be emptied along with the digest lists: `set_row` lists a position only when its
  // digest differs from the old row's, so a surviving row with the same digest would be missing
  // from the cleared maps.
  rows_.clear();
  hosts_.clear();
  titles_.clear();
  rows_.resize(store.sessions.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) set_row(i, resolve_page_row(store, i));
  blocks_.assign((rows_.size() + kBlock - 1) / kBlock, Block{});
  for (std::size_t block = 0; block < blocks_.size(); ++block) sum_block(block);
  built_ = true;
}

void SessionPageIndex::set_row(std::size_t position, SessionPageRow row) {
  SessionPageRow &old = rows_[position];
  if (old.host_digest != row.host_digest) {
    unlist_page_position(hosts_, old.host_digest, position);
    list_page_position(hosts_, row.host_digest, position);
  }
  if (old.title_hash != row.title_hash) {
    unlist_page_position(titles_, old.title_hash, position);
    list_page_position(titles_, row.title_hash, position);
  }
  // Replaced last, because `old` refers to the stored row, whose digests say which lists to leave.
  old = std::move(row);
}

// Adds the block's rows afresh instead of adjusting by differences, so rounding errors do not
// build up over updates. The cost stays unset until some row has one, which tells an unknown cost
// from a cost of zero.
void SessionPageIndex::sum_block(std::size_t block) {
  // Summed in list order, as a pass over the whole list adds them.
  Block sums;
  const std::size_t end = std::min(rows_.size(), (block + 1) * kBlock);
  for (std::size_t i = block * kBlock; i < end; ++i) {
    const SessionPageRow &row = rows_[i];
    if (row.tokens) sums.tokens += *row.tokens;
    if (row.cost) sums.cost = sums.cost.value_or(0) + *row.cost;
    if (!row.hidden) ++sums.visible;
  }
  blocks_[block] = sums;
}

std::uint64_t SessionPageIndex::visible_count() const {
  std::uint64_t count = 0;
  for (const Block &block : blocks_) count += block.visible;
  return count;
}

double SessionPageIndex::total_tokens() const {
  double tokens = 0;
  for (const Block &block : blocks_) tokens += block.tokens;
  return tokens;
}

std::optional<double> SessionPageIndex::total_cost() const {
  std::optional<double> cost;
  for (const Block &block : blocks_) {
    if (block.cost) cost = cost.value_or(0) + *block.cost;
  }
  return cost;
}

// With 200 visible sessions in block 0 and 100 in block 1, a `from` of 250 skips block 0 (200 <=
// 250), leaves `seen` at 200 and scans on from row 256.
std::vector<std::size_t> SessionPageIndex::visible_positions(std::uint64_t from, std::uint64_t to) const {
  std::vector<std::size_t> out;
  if (from >= to) return out;
  std::uint64_t seen = 0;
  std::size_t block = 0;
  // Whole blocks before the first wanted session are skipped by their counts.
  while (block < blocks_.size() && seen + blocks_[block].visible <= from) seen += blocks_[block++].visible;
  for (std::size_t i = block * kBlock; i < rows_.size() && seen < to; ++i) {
    if (rows_[i].hidden) continue;
    if (seen >= from) out.push_back(i);
    ++seen;
  }
  return out;
}

std::optional<std::size_t> SessionPageIndex::host_of_title(std::size_t position) const {
  const SessionPageRow &title = rows_[position];
  if (!title.title_hash) return std::nullopt;
  auto found = hosts_.find(*title.title_hash);
  if (found == hosts_.end()) return std::nullopt;
  std::optional<std::size_t> host;
  int candidates = 0;
  for (std::size_t i : found->second) {
    const SessionPageRow &candidate = rows_[i];
    if (!rows_share_source(candidate, title)) continue;
    if (!title.started_ms || !candidate.started_ms) continue;
    const std::int64_t gap = *title.started_ms - *candidate.started_ms;
    // Inclusive both ways: a gap of 1799999 ms passes, 1800000 ms does not.
    if (gap > kTitleLinkWindowMs || gap < -kTitleLinkWindowMs) continue;
    host = i;
    ++candidates;
  }
  // The title itself may be among the candidates: alone it gives no host, and beside one other it
  // makes the link ambiguous. The count is tested first because `host` is empty when it is 0.
  if (candidates != 1 || *host == position) return std::nullopt;
  return host;
}

// Matches by digest alone, without checking source or start time, so a listed title need not have
// this session as its host.
std::vector<std::size_t> SessionPageIndex::titles_naming(std::size_t position) const {
  const SessionPageRow &row = rows_[position];
  if (!row.host_digest) return {};
  auto found = titles_.find(*row.host_digest);
  if (found == titles_.end()) return {};
  return found->second;
}

}  // namespace tessary::trace
