#pragma once
// An overlay of the session entries by session id (the usage-cache and classification
// overlays of the store): a map that notes which ids changed since the last
// `take_changes`, so that figures built over every session (session_page_index.hpp)
// follow the changes instead of walking every session again.
#include <cstddef>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace tessary::trace {

class SessionOverlayMap {
 public:
  using Map = std::map<std::string, nlohmann::json>;
  using const_iterator = Map::const_iterator;

  SessionOverlayMap() = default;
  SessionOverlayMap(Map map) : map_(std::move(map)) {}
  // Replaces every overlay.
  SessionOverlayMap &operator=(Map map);

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(const std::string &id) const { return map_.find(id); }
  bool contains(const std::string &id) const { return map_.contains(id); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const Map &map() const { return map_; }

  // The overlay of `id` to change (created null when missing).
  nlohmann::json &operator[](const std::string &id);
  std::size_t erase(const std::string &id);
  const_iterator erase(const_iterator at);
  void clear();
  // Removes the overlays whose id `drop` answers true for.
  template <class Predicate>
  void erase_if(Predicate drop) {
    for (auto it = map_.begin(); it != map_.end();) {
      if (drop(it->first)) {
        note(it->first);
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The ids changed since the last call, or `all` when the whole map was replaced (or
  // more changed than is worth listing).
  struct Changes {
    bool all = false;
    std::set<std::string> ids;
  };
  Changes take_changes();

 private:
  void note(const std::string &id);

  Map map_;
  std::set<std::string> changed_;
  bool replaced_ = true;
};

}  // namespace tessary::trace
