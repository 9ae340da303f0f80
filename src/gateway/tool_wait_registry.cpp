/*
 * Keeps the tool calls that clients have yet to answer in one mutex-guarded map. An exchange first
 * puts in a running entry, store_answer replaces it by the answer's calls, and later requests take
 * calls out through the two settle methods until the emptied entry is removed. Public methods take
 * the mutex, and all but set_clock drop expired entries before they look at the map. The _locked
 * helpers expect the mutex to be held; as std::mutex is not recursive, they must not call a public
 * method.
 */
#include "gateway/tool_wait_registry.hpp"

#include <algorithm>
#include <unordered_map>

namespace tessary::gateway {

namespace {

using Entries = std::map<std::uint64_t, PendingToolWait>;

std::uint64_t entry_weight(const PendingToolWait &entry) { return entry.running ? 1 : entry.calls.size(); }

bool same_conversation_and_target(const PendingToolWait &entry, const PendingToolWait &prototype) {
  return entry.conversation_scope == prototype.conversation_scope && entry.target_identity == prototype.target_identity;
}

// The next finished entry from `from` on whose answer had the response id and whose
// conversation, target and model are the prototype's; end() when none is left.
Entries::iterator find_entry_by_response_id(Entries &entries, Entries::iterator from, const PendingToolWait &prototype,
                                            const std::string &response_id_digest) {
  return std::find_if(from, entries.end(), [&](const auto &pair) {
    const PendingToolWait &entry = pair.second;
    return !entry.running && same_conversation_and_target(entry, prototype) &&
           entry.model_digest == prototype.model_digest && entry.response_id_digest == response_id_digest;
  });
}

// What `settle_by_input` knows of one call id of the request.
struct RequestCall {
  std::vector<const InputCallItem *> items;  // in input order
  std::optional<std::size_t> last_output;    // the largest position of an output
};

}  // namespace

bool is_call_outstanding(const std::vector<PendingCall> &calls, const std::vector<InputOutputItem> &outputs,
                         std::string_view call_id) {
  const auto in_calls =
      std::count_if(calls.begin(), calls.end(), [&](const PendingCall &c) { return c.call_id == call_id; });
  const auto in_outputs =
      std::count_if(outputs.begin(), outputs.end(), [&](const InputOutputItem &o) { return o.call_id == call_id; });
  // One call and no output is unanswered; one call with two outputs, or two calls with one output,
  // is ambiguous and stays outstanding too. An id missing from `calls` also gives true.
  return !(in_calls == 1 && in_outputs == 1);
}

std::uint64_t PendingToolWaits::waiting_count() const {
  std::lock_guard lock(mutex_);
  expire_locked();
  return waiting_count_locked();
}

bool PendingToolWaits::overflowed() const {
  std::lock_guard lock(mutex_);
  expire_locked();
  return overflow_;
}

std::size_t PendingToolWaits::entry_count() const {
  std::lock_guard lock(mutex_);
  expire_locked();
  return entries_.size();
}

std::optional<PendingToolWait> PendingToolWaits::entry(std::uint64_t key) const {
  std::lock_guard lock(mutex_);
  expire_locked();
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void PendingToolWaits::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

std::uint64_t PendingToolWaits::waiting_count_locked() const {
  std::uint64_t count = overflow_ ? 1 : 0;
  for (const auto &[key, entry] : entries_) count += entry_weight(entry);
  return count;
}

void PendingToolWaits::expire_locked() const {
  const auto now = clock_();
  const auto expired =
      std::erase_if(entries_, [&](const auto &pair) { return now - pair.second.changed >= kToolWaitExpiry; });
  // An empty map alone does not clear the flag: 300 calls refused by an empty map set it with no
  // entry beside it, and it must still count. Here it goes early only when this pass expired the
  // last entry.
  if ((expired > 0 && entries_.empty()) || (overflow_ && now - overflow_set_ >= kToolWaitExpiry)) overflow_ = false;
}

void PendingToolWaits::erase_locked(Entries::iterator at) {
  entries_.erase(at);
  if (entries_.empty()) overflow_ = false;
}

void PendingToolWaits::set_overflow_locked() {
  overflow_ = true;
  overflow_set_ = clock_();
}

void PendingToolWaits::remove_emptied_locked() {
  const auto removed =
      std::erase_if(entries_, [](const auto &pair) { return !pair.second.running && pair.second.calls.empty(); });
  if (removed > 0 && entries_.empty()) overflow_ = false;
}

void PendingToolWaits::insert_running(std::uint64_t key, const PendingToolWait &prototype) {
  std::lock_guard lock(mutex_);
  expire_locked();
  if (!entries_.contains(key) && entries_.size() >= kToolWaitMaxEntries) {
    set_overflow_locked();
    return;
  }
  PendingToolWait &entry = entries_[key] = prototype;
  entry.calls.clear();
  entry.running = true;
  entry.changed = clock_();
}

void PendingToolWaits::store_answer(std::uint64_t key, const PendingToolWait &prototype,
                                    std::vector<PendingCall> calls) {
  std::lock_guard lock(mutex_);
  expire_locked();
  // The exchange's own entry goes first, so that neither its slot nor its weight counts against
  // the limits below. If the answer is then refused, only the overflow flag stands for it.
  if (auto own = entries_.find(key); own != entries_.end()) erase_locked(own);
  if (calls.empty()) return;
  // The sum includes the 1 of the overflow flag: with 4090 waiting, 6 calls are stored (4096) and
  // 7 are refused (4097).
  if (entries_.size() >= kToolWaitMaxEntries || calls.size() > kToolWaitMaxCallsPerEntry ||
      calls.size() + waiting_count_locked() >= kToolWaitMaxWaiting) {
    set_overflow_locked();
    return;
  }
  PendingToolWait &entry = entries_[key] = prototype;
  entry.calls = std::move(calls);
  entry.running = false;
  entry.changed = clock_();
}

void PendingToolWaits::drop_running(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  expire_locked();
  if (auto own = entries_.find(key); own != entries_.end() && own->second.running) erase_locked(own);
}

void PendingToolWaits::settle_by_input(std::uint64_t own_key, const PendingToolWait &prototype,
                                       const ToolWaitInput &input) {
  std::unordered_map<std::string_view, RequestCall> by_id;
  for (const InputCallItem &item : input.calls) by_id[item.call_id].items.push_back(&item);
  for (const InputOutputItem &output : input.outputs) {
    std::optional<std::size_t> &last = by_id[output.call_id].last_output;
    last = std::max(last.value_or(0), output.position);
  }

  std::lock_guard lock(mutex_);
  expire_locked();
  // The answered calls, and how often each fingerprint was answered.
  std::vector<std::pair<PendingToolWait *, std::string>> answered;
  std::unordered_map<std::string, int> answers_per_fingerprint;
  for (auto &[key, entry] : entries_) {
    if (key == own_key || entry.running || entry.conversation_scope != prototype.conversation_scope) continue;
    if (entry.target_identity != prototype.target_identity && !(prototype.session && entry.session)) continue;
    // Index n holds the digest over the first n items, so equality means that this request begins
    // with the entry's whole input. The size check must come first: an entry longer than this
    // request would index past the end.
    if (entry.input_length >= input.prefix_digests.size() ||
        input.prefix_digests[entry.input_length] != entry.input_digest)
      continue;
    for (const PendingCall &call : entry.calls) {
      auto found = by_id.find(call.call_id);
      if (found == by_id.end()) continue;
      const InputCallItem *repeated = nullptr;
      int after_prefix = 0;
      for (const InputCallItem *item : found->second.items) {
        // Items inside the prefix predate the entry's answer. With input_length 3, a call at
        // position 3 and its output at 4 match; the same id at position 2 is skipped.
        if (item->position < entry.input_length) continue;
        ++after_prefix;
        repeated = item;
      }
      if (after_prefix != 1 || repeated->fingerprint != call.fingerprint) continue;
      const std::optional<std::size_t> &output = found->second.last_output;
      if (!output || *output <= repeated->position) continue;
      // Calls are only noted here, because the total per fingerprint is known after the loop. The
      // pointers stay valid since std::map does not move its entries and none is removed before
      // remove_emptied_locked. The fingerprint is copied because the erasure destroys the
      // original.
      answered.emplace_back(&entry, call.fingerprint);
      ++answers_per_fingerprint[call.fingerprint];
    }
  }
  for (auto &answer : answered) {
    const auto &fingerprint = answer.second;
    // When two entries match the same repeated call, the count is 2 and both keep it, as nothing
    // tells which one was answered.
    if (answers_per_fingerprint[fingerprint] != 1) continue;
    std::erase_if(answer.first->calls, [&](const PendingCall &call) { return call.fingerprint == fingerprint; });
    answer.first->changed = clock_();
  }
  remove_emptied_locked();
}

void PendingToolWaits::settle_by_response_id(const PendingToolWait &prototype, const std::string &response_id_digest,
                                             const ToolWaitInput &input) {
  std::lock_guard lock(mutex_);
  expire_locked();
  auto match = find_entry_by_response_id(entries_, entries_.begin(), prototype, response_id_digest);
  if (match == entries_.end()) return;
  if (find_entry_by_response_id(entries_, std::next(match), prototype, response_id_digest) != entries_.end()) return;
  PendingToolWait &entry = match->second;
  // Counting needs the whole list, and erase_if shifts the elements of entry.calls while it runs,
  // so the test reads an unchanged copy.
  const std::vector<PendingCall> before = entry.calls;
  std::erase_if(entry.calls,
                [&](const PendingCall &call) { return !is_call_outstanding(before, input.outputs, call.call_id); });
  // A match restarts the expiry even when no call was settled; settle_by_input does so only for an
  // entry that loses a call.
  entry.changed = clock_();
  remove_emptied_locked();
}

}  // namespace tessary::gateway
