/*
 * Keeps one small row per session with the overlays already applied, sums per block of rows, and
 * maps from short digest keys to positions, so that totals, pages, title links and the
 * oldest-first order need no pass that resolves every session. `update` takes the pending changes
 * of the entry list and both overlays, then resolves the positions they name or rebuilds
 * everything. It has to run before the queries, which rely on its rows and on the store pointers
 * it sets. Texts touched by an overlay are held by position; the others are read from the entry
 * when asked for.
 */
#include "trace/state/session_page_index.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/time_text.hpp"
#include "trace/record/trace_classification.hpp"
#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// An overlay that is not an object, such as the null that `operator[]` creates, counts as none. An
// entry without a text id cannot be looked up and has none either.
const json *page_overlay_of(const SessionOverlayMap &overlay, const SessionEntryFields &fields) {
  if (overlay.empty() || !fields.is_object() || !fields.has_id()) return nullptr;
  auto found = overlay.find(std::string(fields.id()));
  return found == overlay.end() || !found->second.is_object() ? nullptr : &found->second;
}

// A member of the overlays, the classification's first; none when neither has it.
const json *page_overlay_member(const json *classification, const json *usage, const char *name) {
  // A member that is present wins even when it is null, so a null in the classification hides the
  // usage overlay's value instead of falling through to it.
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

// The short digest a digest text is listed under (never 0, which stands for none).
std::uint32_t page_key_of(std::string_view digest) {
  // Cut to 32 bits, so different digests can share a key. A match only narrows the search, and the
  // link lookups compare the full digests afterwards.
  const auto key = static_cast<std::uint32_t>(std::hash<std::string_view>{}(digest));
  return key == 0 ? 1 : key;
}

// No digest gives key 0, which is not listed in the maps.
template <class Text>
std::uint32_t page_key_of(const std::optional<Text> &digest) {
  return digest ? page_key_of(std::string_view(*digest)) : 0;
}

// The digest a title names the entry by when no overlay changes its prompt members.
std::optional<std::string> own_host_digest(const SessionEntryFields &own, bool hidden) {
  // An entry without a first prompt hosts nothing, even if it carries a whole-prompt hash; with
  // one, the whole prompt's hash goes before the digest of the kept text.
  if (hidden || !own.has_prompt()) return std::nullopt;
  std::optional<std::string> digest = own.prompt_digest();
  if (!digest) return std::nullopt;
  if (auto whole = own.whole_prompt_hash()) return whole;
  return digest;
}

// "updatedAt" as Unix ms when it is written as the writer writes it: times of that one
// form order as their texts do.
std::optional<std::int64_t> plain_updated_ms(std::string_view text) {
  constexpr std::size_t kPlainLength = 24;  // "2026-01-01T00:00:01.000Z"
  if (text.size() != kPlainLength) return std::nullopt;
  std::optional<std::int64_t> ms = base::rfc3339_to_unix_ms(text);
  // The round trip proves that the milliseconds give back exactly this text, so the row can hold
  // the number alone and `updated_text` can rebuild the text.
  if (!ms || base::unix_ms_to_rfc3339(*ms) != text) return std::nullopt;
  return ms;
}

}  // namespace

// The session at `position` resolved as the whole list resolves it: the classification
// overlay's member, else the usage-cache overlay's, else the entry's.
// GCC 12 takes `tokens.value_or(0)` for a read of an empty optional (GCC bug 80635).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
SessionPageIndex::Resolved SessionPageIndex::resolve(const TraceStore &store, std::size_t position) const {
  // `fields` returns a copy, whose life this reference extends to the end of the call; the string
  // views taken from it must not outlast that.
  const SessionEntryFields &own = store.sessions.fields(position);
  const json *classification = page_overlay_of(store.classification_overlay, own);
  const json *usage = page_overlay_of(store.usage_cache_overlay, own);
  auto member = [&](const char *name) { return page_overlay_member(classification, usage, name); };
  Resolved out;
  Figures &figures = out.figures;
  if (std::optional<std::int64_t> updated = plain_updated_ms(own.updated_at())) {
    figures.updated_plain = true;
    figures.updated_ms = *updated;
  } else {
    // An entry without an "updatedAt" text lands here with an empty one, which sorts before every
    // written time.
    out.odd_updated = std::string(own.updated_at());
  }
  if (const json *hidden = member("hidden")) {
    // Only the JSON value true hides. A null or a text in the overlay makes the session visible
    // even when the entry itself is hidden.
    figures.hidden = *hidden == true;
  } else {
    figures.hidden = own.hidden();
  }
  std::optional<double> tokens = own.tokens();
  if (const json *overlaid = member("totalTokens")) {
    // An overlaid value that is not a number leaves the session without a count; the entry's own
    // count does not come back.
    tokens.reset();
    if (overlaid->is_number()) tokens = overlaid->get<double>();
  }
  std::optional<double> cost = own.cost();
  if (const json *usage_by_model = member("usageByModel")) cost = session_cost_usd(*usage_by_model);
  std::optional<std::int64_t> started = own.started_ms();
  if (const json *overlaid = member("startedAt")) {
    started.reset();
    if (overlaid->is_string()) started = base::rfc3339_to_unix_ms(overlaid->get_ref<const std::string &>());
  }
  // The flags tell a missing figure from a real 0, which the plain numbers in the row cannot.
  figures.has_tokens = tokens.has_value();
  figures.tokens = tokens.value_or(0);
  figures.has_cost = cost.has_value();
  figures.cost = cost.value_or(0);
  figures.has_started = started.has_value();
  figures.started_ms = started.value_or(0);

  const json *source = member("source");
  const json *key = member("clientConversationKey");
  const json *title = member("titlePromptHash");
  const json *prompt = member("firstPrompt");
  const json *whole = member("firstPromptHash");
  if (source == nullptr && key == nullptr && title == nullptr && prompt == nullptr && whole == nullptr) {
    // The texts are the entry's: read from it when asked for.
    figures.title_key = page_key_of(own.title_hash());
    figures.host_key = page_key_of(own_host_digest(own, figures.hidden));
    return out;
  }
  // Once one text is overlaid the full set is stored, because the getters take a session's texts
  // either all from here or all from the entry.
  OverlaidTexts &texts = out.texts.emplace();
  if (title != nullptr) {
    texts.title_hash = page_text_of(*title);
  } else {
    texts.title_hash = own.title_hash();
  }
  if (source != nullptr) {
    texts.has_source = true;
    texts.source = *source;
  } else {
    texts.has_source = own.has_source();
    texts.source = own.source();
  }
  texts.conversation_key = key != nullptr ? *key : own.conversation_key();
  figures.title_key = page_key_of(texts.title_hash);
  // A hidden session keeps its title hash and can still name a host, but its own host key stays 0,
  // so no title links to it.
  if (figures.hidden) return out;
  // A visible session with a first prompt hosts titles asked for its digest; a prompt the
  // index keeps cut carries the digest of the whole one.
  std::string_view trimmed;
  if (prompt != nullptr) {
    // An overlaid prompt that is null, not text or blank means there is no prompt: the entry's own
    // digest is not used in its place.
    if (!prompt->is_string()) return out;
    trimmed = base::trim_ascii(prompt->get_ref<const std::string &>());
    if (trimmed.empty()) return out;
  } else if (!own.prompt_digest()) {
    return out;
  }
  // The sources in order: the overlay's whole-prompt hash, the entry's when the overlays lack that
  // member, then the digest of the prompt itself. An overlaid hash that is not text blocks the
  // entry's hash and leads to the last case.
  if (whole != nullptr && whole->is_string()) {
    texts.host_digest = whole->get<std::string>();
  } else if (auto whole_hash = own.whole_prompt_hash(); whole == nullptr && whole_hash) {
    texts.host_digest = std::string(*whole_hash);
  } else {
    texts.host_digest = prompt != nullptr ? base::sha256_hex(trimmed) : own.prompt_digest();
  }
  figures.host_key = page_key_of(texts.host_digest);
  return out;
}
#pragma GCC diagnostic pop

void SessionPageIndex::update(TraceStore &store) {
  // The queries read entries and overlays through these pointers, so the store must stay in place
  // for as long as the index is asked.
  store_ = &store;
  entries_ = &store.sessions;
  // All three are taken before the choice below, since a rebuild covers every pending change and
  // anything left behind would only be applied again at the next call.
  SessionEntryList::Changes entries = store.sessions.take_changes();
  SessionOverlayMap::Changes usage = store.usage_cache_overlay.take_changes();
  SessionOverlayMap::Changes classification = store.classification_overlay.take_changes();
  if (!built_ || entries.all || usage.all || classification.all) {
    rebuild(store);
    return;
  }
  if (!entries.removed.empty()) remove_rows(entries.removed);
  // With the removals applied, the rows should be as many as the entries, or fewer by the ones
  // added. More rows than entries means the two no longer match, and everything is made anew.
  if (rows_.size() > store.sessions.size()) {
    rebuild(store);
    return;
  }
  std::set<std::size_t> positions(entries.positions.begin(), entries.positions.end());
  for (const auto *ids : {&usage.ids, &classification.ids}) {
    for (const std::string &id : *ids) {
      // An overlay can be set for an id that has no session; it then touches no row.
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
  // Rows past the old end are resolved whether or not the changes list them: with 5 rows and 7
  // entries, positions 5 and 6 are added.
  for (std::size_t i = listed; i < store.sessions.size(); ++i) positions.insert(i);
  rows_.resize(store.sessions.size());
  // Rounded up, so that a partly filled last block has its sums too.
  blocks_.resize((rows_.size() + kBlock - 1) / kBlock);
  std::set<std::size_t> blocks;
  for (std::size_t position : positions) {
    if (position >= rows_.size()) continue;
    // A kept first session changed, or one comes before the last of them now: the kept
    // order no longer holds.
    const bool was_oldest = rows_[position].oldest;
    set_row(position, resolve(store, position));
    // This must follow `set_row`, as `earlier` reads the new time. Ties go by position, so a
    // session appended with the same time as the last kept one leaves the order standing.
    if (oldest_kept_ && (was_oldest || oldest_.empty() || earlier(position, oldest_.back()))) forget_oldest();
    blocks.insert(position / kBlock);
  }
  // Each touched block is added up again from its rows once all of them are set. Taking old
  // figures off the sums instead would leave floating-point rounding behind.
  for (std::size_t block : blocks) sum_block(block);
}

void SessionPageIndex::rebuild(TraceStore &store) {
  oldest_.clear();
  oldest_kept_ = false;
  // Rows and key maps are dropped together, because `set_row` goes by the old row's keys when it
  // takes positions out of the maps.
  rows_ = {};
  overlaid_ = {};
  odd_updated_ = {};
  hosts_ = {};
  titles_ = {};
  rows_.resize(store.sessions.size());
  blocks_.assign((rows_.size() + kBlock - 1) / kBlock, Block{});
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    set_row(i, resolve(store, i));
    add_to_block(blocks_[i / kBlock], rows_[i]);
  }
  built_ = true;
}

// `removed` must be ascending, since one cursor walks it beside the rows. With rows 0 to 4 and {1,
// 3} removed, rows 0, 2 and 4 move to 0, 1 and 2.
void SessionPageIndex::remove_rows(const std::vector<std::size_t> &removed) {
  std::size_t kept = 0;
  std::size_t next = 0;
  // Where each kept row moves; the maps by position follow.
  std::unordered_map<std::size_t, OverlaidTexts> overlaid;
  std::unordered_map<std::size_t, std::string> odd_updated;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (next < removed.size() && removed[next] == i) {
      ++next;
      continue;
    }
    if (auto texts = overlaid_.find(i); texts != overlaid_.end()) overlaid.emplace(kept, std::move(texts->second));
    if (auto odd = odd_updated_.find(i); odd != odd_updated_.end()) odd_updated.emplace(kept, std::move(odd->second));
    // `kept` never runs ahead of `i`, so no row is overwritten before it has been read.
    rows_[kept++] = rows_[i];
  }
  rows_.resize(kept);
  // The kept first sessions that stay move down with their rows, in the same order.
  std::size_t kept_oldest = 0;
  for (std::uint32_t position : oldest_) {
    // The distance from the start of `removed` is the number of removed positions below this one:
    // with {1, 3} removed, position 4 becomes 2.
    auto before = std::lower_bound(removed.begin(), removed.end(), std::size_t{position});
    if (before != removed.end() && *before == position) continue;
    oldest_[kept_oldest++] = position - static_cast<std::uint32_t>(before - removed.begin());
  }
  oldest_.resize(kept_oldest);
  overlaid_ = std::move(overlaid);
  odd_updated_ = std::move(odd_updated);
  // The key maps hold positions, and those after the first removal have shifted. They are filled
  // again from the keys in the rows, which needs no session resolved.
  hosts_ = {};
  titles_ = {};
  blocks_.assign((rows_.size() + kBlock - 1) / kBlock, Block{});
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row &row = rows_[i];
    if (row.host_key != 0) hosts_.add(row.host_key, static_cast<std::uint32_t>(i));
    if (row.title_key != 0) titles_.add(row.title_key, static_cast<std::uint32_t>(i));
    add_to_block(blocks_[i / kBlock], row);
  }
}

void SessionPageIndex::add_to_block(Block &sums, const Row &row) {
  // Summed in list order, as a pass over the whole list adds them.
  if (row.has_tokens) sums.tokens += row.tokens;
  // The cost stays unset until a row has one, so a block without known costs is told apart from
  // one that cost 0.
  if (row.has_cost) sums.cost = sums.cost.value_or(0) + row.cost;
  if (!row.hidden) ++sums.visible;
}

// Replaces one row and keeps the key maps and the maps by position in step with it. The block sums
// are left to the caller: `update` calls `sum_block` afterwards, and `rebuild` adds each row as it
// goes.
void SessionPageIndex::set_row(std::size_t position, Resolved resolved) {
  Row &old = rows_[position];
  const Figures &row = resolved.figures;
  if (old.host_key != row.host_key) {
    if (old.host_key != 0) hosts_.remove(old.host_key, static_cast<std::uint32_t>(position));
    if (row.host_key != 0) hosts_.add(row.host_key, static_cast<std::uint32_t>(position));
  }
  if (old.title_key != row.title_key) {
    if (old.title_key != 0) titles_.remove(old.title_key, static_cast<std::uint32_t>(position));
    if (row.title_key != 0) titles_.add(row.title_key, static_cast<std::uint32_t>(position));
  }
  // The mark says that the position stands in `oldest_`, which this write does not change, so it
  // is carried over; `update` then decides whether the kept order still holds.
  const bool oldest = old.oldest;
  old = Row{row.tokens, row.cost,       row.updated_ms, row.title_key,     row.host_key,
            row.hidden, row.has_tokens, row.has_cost,   row.updated_plain, oldest};
  // When the overlay's texts are gone the stored ones must go too, or the getters would keep
  // answering them instead of the entry's.
  if (resolved.texts)
    overlaid_.insert_or_assign(position, std::move(*resolved.texts));
  else
    overlaid_.erase(position);
  if (resolved.odd_updated)
    odd_updated_.insert_or_assign(position, std::move(*resolved.odd_updated));
  else
    odd_updated_.erase(position);
}

void SessionPageIndex::sum_block(std::size_t block) {
  Block sums;
  const std::size_t end = std::min(rows_.size(), (block + 1) * kBlock);
  for (std::size_t i = block * kBlock; i < end; ++i) add_to_block(sums, rows_[i]);
  blocks_[block] = sums;
}

std::string SessionPageIndex::updated_text(std::size_t position) const {
  if (rows_[position].updated_plain) return base::unix_ms_to_rfc3339(rows_[position].updated_ms);
  auto odd = odd_updated_.find(position);
  return odd == odd_updated_.end() ? std::string() : odd->second;
}

// The position breaks ties, so no two rows are equal and every sort of unchanged rows gives the
// same order; `oldest_first` relies on that when it skips what it already offered.
bool SessionPageIndex::earlier(std::size_t a, std::size_t b) const {
  // Times in the writer's form compare as numbers; any other text is compared as text
  // with whatever it meets, which is the order of the texts all the same.
  const Row &x = rows_[a];
  const Row &y = rows_[b];
  if (x.updated_plain && y.updated_plain) {
    if (x.updated_ms != y.updated_ms) return x.updated_ms < y.updated_ms;
    return a < b;
  }
  const std::string left = updated_text(a);
  const std::string right = updated_text(b);
  if (left != right) return left < right;
  return a < b;
}

void SessionPageIndex::forget_oldest() {
  // The marks are found through `oldest_`, so they are cleared before the list is.
  for (std::uint32_t position : oldest_) rows_[position].oldest = false;
  oldest_.clear();
  oldest_kept_ = false;
}

// Offers positions to `take`, earliest first, until it answers false or every row was offered.
// `take` must not update the index, as the loops walk `oldest_` and its positions while calling
// it.
void SessionPageIndex::oldest_first(const std::function<bool(std::size_t)> &take) {
  // As many kept as a few commits' cleanups take at the budget; made again once fewer
  // than a quarter of them are left.
  constexpr std::size_t kOldestKept = 16384;
  auto order_of_earliest = [&](std::size_t wanted) {
    ++order_passes_;
    std::vector<std::uint32_t> order(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    const std::size_t sorted = std::min(wanted, order.size());
    // Only the first `sorted` places are put in order; the rest are left in no useful order and
    // cut off.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(sorted), order.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return earlier(a, b); });
    order.resize(sorted);
    return order;
  };
  // With 100000 rows the order is made again once fewer than 4096 are kept. With 1000 rows the
  // bound is 1000, so a short list has either all its positions kept or a new sort.
  if (!oldest_kept_ || oldest_.size() < std::min(rows_.size(), kOldestKept / 4)) {
    forget_oldest();
    oldest_ = order_of_earliest(kOldestKept);
    for (std::uint32_t position : oldest_) rows_[position].oldest = true;
    oldest_kept_ = true;
  }
  std::size_t offered = 0;
  for (; offered < oldest_.size(); ++offered) {
    if (!take(oldest_[offered])) return;
  }
  if (offered == rows_.size()) return;
  // Beyond the kept ones: the `wanted` earliest, each pass over every row; those offered
  // before are passed.
  for (std::size_t wanted = 2 * std::max<std::size_t>(offered, 128);; wanted *= 2) {
    const std::vector<std::uint32_t> order = order_of_earliest(wanted);
    for (; offered < order.size(); ++offered) {
      if (!take(order[offered])) return;
    }
    if (order.size() == rows_.size()) return;
  }
}

std::optional<std::string> SessionPageIndex::title_hash(std::size_t position) const {
  if (auto overlaid = overlaid_.find(position); overlaid != overlaid_.end()) return overlaid->second.title_hash;
  // For an entry moved out of memory this reads its bytes back from the file, so the link lookups
  // compare the row keys before they ask for texts.
  return entries_->fields(position).title_hash();
}

std::optional<std::string> SessionPageIndex::host_digest(std::size_t position) const {
  if (auto overlaid = overlaid_.find(position); overlaid != overlaid_.end()) return overlaid->second.host_digest;
  // The hidden flag comes from the row, not the entry: an overlay that changes only "hidden"
  // stores no texts, and its effect is known here alone.
  auto own = own_host_digest(entries_->fields(position), rows_[position].hidden);
  if (!own) return std::nullopt;
  return std::string(*own);
}

json SessionPageIndex::conversation_key(std::size_t position) const {
  if (auto overlaid = overlaid_.find(position); overlaid != overlaid_.end()) return overlaid->second.conversation_key;
  return entries_->fields(position).conversation_key();
}

bool SessionPageIndex::has_title_hash(std::size_t position) const { return rows_[position].title_key != 0; }

bool SessionPageIndex::shares_source(std::size_t a, std::size_t b) const {
  auto source_of = [&](std::size_t position) -> std::pair<bool, json> {
    if (auto overlaid = overlaid_.find(position); overlaid != overlaid_.end())
      return {overlaid->second.has_source, overlaid->second.source};
    const SessionEntryFields &own = entries_->fields(position);
    return {own.has_source(), own.source()};
  };
  const auto [a_has, a_source] = source_of(a);
  const auto [b_has, b_source] = source_of(b);
  // Two sessions that both lack a source share it. One that lacks it and one whose source is null
  // do not, although both values read as null.
  if (!a_has || !b_has) return a_has == b_has;
  return a_source == b_source;
}

std::uint64_t SessionPageIndex::visible_count() const {
  std::uint64_t count = 0;
  for (const Block &block : blocks_) count += block.visible;
  return count;
}

// Hidden sessions count in the tokens and the cost; only the visible count looks at the flag.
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

// `from` and `to` count visible sessions in list order, `to` excluded. With blocks of 3 and 4
// visible sessions, 4 to 6 skips the first block (0 + 3 <= 4), starts the second at 3 and returns
// its second and third visible sessions. A range past the end gives fewer positions or none.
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

// Finds the one session whose first prompt this title names: same digest, same source, and started
// within `kTitleLinkWindowMs` before or after it. The key lookup keeps the costlier checks to a
// few sessions, and two that pass leave the title without a host.
std::optional<std::size_t> SessionPageIndex::host_of_title(std::size_t position) const {
  const std::uint32_t key = rows_[position].title_key;
  if (key == 0) return std::nullopt;
  const std::vector<std::uint32_t> found = hosts_.positions(key);
  if (found.empty()) return std::nullopt;
  const std::optional<std::string> title = title_hash(position);
  // The rows hold no start time, so it is resolved from the store again, here and for each session
  // found under the key.
  const Figures title_row = resolve(*store_, position).figures;
  if (!title_row.has_started) return std::nullopt;
  std::optional<std::size_t> host;
  int candidates = 0;
  for (std::size_t i : found) {
    const Figures candidate = resolve(*store_, i).figures;
    if (!candidate.has_started) continue;
    const std::int64_t gap = title_row.started_ms - candidate.started_ms;
    // A gap of exactly the window still counts.
    if (gap > kTitleLinkWindowMs || gap < -kTitleLinkWindowMs) continue;
    if (host_digest(i) != title || !shares_source(i, position)) continue;
    host = i;
    ++candidates;
  }
  // A session that names its own prompt is a candidate too: alone it gives no host, and beside
  // another it makes the answer ambiguous. `host` is read only when there is exactly one
  // candidate, so it is set by then.
  if (candidates != 1 || *host == position) return std::nullopt;
  return host;
}

// The reverse lookup goes by the digest alone. Start times, sources and rival hosts are not looked
// at, so a title listed here may still get no answer, or another session, from `host_of_title`.
std::vector<std::size_t> SessionPageIndex::titles_naming(std::size_t position) const {
  const std::uint32_t key = rows_[position].host_key;
  if (key == 0) return {};
  const std::vector<std::uint32_t> found = titles_.positions(key);
  const std::optional<std::string> host = host_digest(position);
  std::vector<std::size_t> out;
  for (std::size_t i : found) {
    if (title_hash(i) == host) out.push_back(i);
  }
  return out;
}

std::size_t SessionPageIndex::bytes_held() const {
  // The texts held by position and the kept oldest order are not part of this sum.
  return rows_.size() * sizeof(Row) + blocks_.capacity() * sizeof(Block) + hosts_.bytes_held() + titles_.bytes_held();
}

}  // namespace tessary::trace
