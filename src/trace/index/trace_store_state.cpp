/*
 * Counts the leases on each session id under one mutex, dropping an id when its count reaches zero
 * so that presence in the map means it is leased.
 */
#include "trace/index/trace_store_state.hpp"

namespace tessary::trace {

void SessionLeaseMap::add(const std::string &id) {
  std::lock_guard lock(mutex_);
  ++counts_[id];
}

// True only when the last lease goes: after two adds the first remove answers false and the second
// true. An unknown id also answers false.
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

}  // namespace tessary::trace
