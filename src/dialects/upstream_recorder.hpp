#pragma once
// Where a live relay reports the upstream exchange it passes on. The trace layer keeps
// the exchange as a record; the relays only see this interface. Destroying a recorder
// that was neither finished nor dropped ends its exchange as interrupted.
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::dialects {

class UpstreamRecorder {
 public:
  virtual ~UpstreamRecorder() = default;

  // The exchange's record; a relay may add to it before finishing.
  virtual nlohmann::json &record() = 0;
  // One piece of the upstream body as it arrived.
  virtual void append(std::string_view piece) = 0;
  // The exchange ended normally, with the answer assembled from it when there is one.
  virtual void finish(std::optional<nlohmann::json> answer) = 0;
  // The exchange ended unfinished.
  virtual void drop() = 0;
};

}  // namespace tessary::dialects
