/*
 * Keeps notes of what changed beside the overlays themselves: single writes collect ids, while a
 * replacement, a clear or too many ids set one flag that stands for every id until `take_changes`
 * resets both.
 */
#include "trace/state/session_overlay.hpp"

namespace tessary::trace {
namespace {

// Past this many changed ids a reader rebuilds anyway.
constexpr std::size_t kOverlayChangesListed = 4096;

}  // namespace

SessionOverlayMap &SessionOverlayMap::operator=(Map map) {
  map_ = std::move(map);
  replaced_ = true;
  changed_.clear();
  return *this;
}

nlohmann::json &SessionOverlayMap::operator[](const std::string &id) {
  // The caller writes through the returned reference after this note, so a reference kept across
  // `take_changes` would change the overlay unnoted.
  note(id);
  return map_[id];
}

std::size_t SessionOverlayMap::erase(const std::string &id) {
  const std::size_t erased = map_.erase(id);
  if (erased > 0) note(id);
  return erased;
}

SessionOverlayMap::const_iterator SessionOverlayMap::erase(const_iterator at) {
  // Noted before the erase, which frees the node `at->first` lives in.
  note(at->first);
  return map_.erase(at);
}

void SessionOverlayMap::clear() {
  map_.clear();
  replaced_ = true;
  changed_.clear();
}

SessionOverlayMap::Changes SessionOverlayMap::take_changes() {
  Changes changes;
  changes.all = replaced_;
  if (!replaced_) changes.ids = std::move(changed_);
  changed_.clear();
  replaced_ = false;
  return changes;
}

void SessionOverlayMap::note(const std::string &id) {
  if (replaced_) return;
  if (changed_.size() >= kOverlayChangesListed) {
    replaced_ = true;
    changed_.clear();
    return;
  }
  changed_.insert(id);
}

}  // namespace tessary::trace
