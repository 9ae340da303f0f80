#pragma once
// Requests in flight at the gateway. Every request the gateway admits holds a `Lease`
// until its answer has been delivered or dropped; the command surface reads the count
// to refuse a stop under running answers, and sets the stopping flag that turns every
// later admission into a refusal.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/result.hpp"
#include "gateway/gateway_messages.hpp"
#include "gateway/tool_wait_registry.hpp"

namespace tessary::gateway {

// What the requests in flight may hold at once of their bodies (decoded, with what
// their parsed JSON costs, see `request_body_weight`): past it a request is refused.
inline constexpr std::uint64_t kRequestMemoryBound = 256ull * 1024 * 1024;

// One per running gateway, shared by the request tasks and the command surface.
class RequestActivity {
 public:
  explicit RequestActivity(std::uint64_t request_memory_bound = kRequestMemoryBound)
      : request_memory_bound_(request_memory_bound) {}
  // The bound, and what the leases in flight hold of it now.
  std::uint64_t request_memory_bound() const { return request_memory_bound_; }
  std::uint64_t held_request_bytes() const;
  // Admitted requests whose answer has not been delivered yet.
  std::uint64_t active_request_count() const;
  bool stopping() const;
  // Set by the gateway stop.
  void set_stopping();
  // The stop's admission, in one step under the registry's lock so that no request
  // enters between the test and the flag: unless `force`, the refusal while answers
  // run or tool calls wait (nothing changed then); otherwise the stopping flag is set.
  Status begin_stop(bool force);
  // A stop that could not put the clients back leaves the gateway serving again.
  void clear_stopping();
  // Exchanges whose tool calls still wait for the client's results.
  PendingToolWaits &tool_waits() { return tool_waits_; }
  // The number a stop refusal names and the live state reports as waiting tools.
  std::uint64_t waiting_tool_count() const { return tool_waits_.waiting_count(); }

 private:
  friend class Lease;
  friend Result<class Lease> request_status_gate(const std::shared_ptr<RequestActivity> &activity);
  mutable std::mutex mutex_;
  std::uint64_t leases_ = 0;
  const std::uint64_t request_memory_bound_;
  std::uint64_t held_bytes_ = 0;
  bool stopping_ = false;
  PendingToolWaits tool_waits_;
};

// The mark of one admitted request. Copies share it: the count goes down once, when
// the last copy goes.
class Lease {
 public:
  Lease() = default;  // holds nothing
  bool held() const { return unit_ != nullptr; }

  // What the request holds of the memory bound, raised to `bytes` (never lowered) until
  // the last copy of the lease goes. False, holding what it held before, when that
  // would pass the bound; a lease that holds nothing is not bounded.
  bool hold_request_bytes(std::uint64_t bytes);
  // The bound the lease's bytes are held against (none for a lease that holds nothing).
  std::uint64_t request_memory_bound() const;

 private:
  friend Result<Lease> request_status_gate(const std::shared_ptr<RequestActivity> &activity);
  struct Unit {
    explicit Unit(std::shared_ptr<RequestActivity> activity) : activity(std::move(activity)) {}
    ~Unit();
    Unit(const Unit &) = delete;
    Unit &operator=(const Unit &) = delete;
    std::shared_ptr<RequestActivity> activity;
    std::uint64_t held_bytes = 0;  // under the activity's mutex
  };
  explicit Lease(std::shared_ptr<Unit> unit) : unit_(std::move(unit)) {}
  std::shared_ptr<Unit> unit_;
};

// Admission: a lease counted in `activity`, or, while the gateway is stopping, the
// refusal text (answered with 503). A refused request takes no lease.
Result<Lease> request_status_gate(const std::shared_ptr<RequestActivity> &activity);

}  // namespace tessary::gateway
