#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {

void SessionLeaseMap::add(const std::string &id) {
  std::lock_guard lock(mutex_);
  ++counts_[id];
}

bool SessionLeaseMap::remove(const std::string &id) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(id);
  if (it == counts_.end()) return false;
  if (--it->second != 0) return false;
  counts_.erase(it);
  return true;
}

bool SessionLeaseMap::contains(const std::string &id) const {
  std::lock_guard lock(mutex_);
  return counts_.contains(id);
}

bool SessionLeaseMap::empty() const {
  std::lock_guard lock(mutex_);
  return counts_.empty();
}

std::uint64_t SessionLeaseMap::count(const std::string &id) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(id);
  return it == counts_.end() ? 0 : it->second;
}

std::map<std::string, std::uint64_t> SessionLeaseMap::snapshot() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::optional<std::size_t> session_position(TraceStore &store, const std::string &session_id) {
  const SessionEntryList &sessions = store.sessions;
  auto is_at = [&](std::size_t position) { return position < sessions.size() && sessions.id_at(position, session_id); };
  auto cached = store.session_positions.find(session_id);
  if (cached && is_at(*cached)) return cached;
  // Not in a map that names every session (the writer adds the sessions it appends;
  // other changes to the list drop the map, see trace_index_lookup.hpp): no such
  // session, the common case for a new one, answered without a pass over the list.
  if (!cached && store.session_positions.size() == sessions.size()) return std::nullopt;
  // Not where the map says, or not in it: the list changed (or has no such session),
  // so the map is built again from the list.
  store.session_positions.clear();
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const SessionEntryFields fields = sessions.fields(i);
    if (fields.has_id()) store.session_positions.emplace(fields.id(), i);
  }
  cached = store.session_positions.find(session_id);
  if (!cached) return std::nullopt;
  if (is_at(*cached)) return cached;
  // Another id shares this one's digest and was noted first: the list answers.
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (is_at(i)) return i;
  }
  return std::nullopt;
}

}  // namespace tessary::trace
