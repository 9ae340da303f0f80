/*
 * Counts the admitted requests and the body bytes they hold, and closes admission when the gateway
 * stops. A lease comes from the gate, may raise its share of the memory bound, and gives back both
 * count and bytes when its last copy goes. Counts, bytes and the stopping flag share one mutex.
 */
#include "gateway/request_activity.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/free_memory.hpp"

namespace tessary::gateway {

namespace {
// A request body whose release is worth giving memory back to the system for.
constexpr std::uint64_t kLargeRequestBytes = 4ull * 1024 * 1024;
}  // namespace

std::uint64_t RequestActivity::active_request_count() const {
  std::lock_guard lock(mutex_);
  return leases_;
}

bool RequestActivity::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void RequestActivity::set_stopping() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
}

namespace {
std::string with_count(std::string_view text, std::uint64_t count) {
  std::string out(text);
  // The text must hold "{}"; without it the position is out of range and replace throws.
  out.replace(out.find("{}"), 2, std::to_string(count));
  return out;
}
}  // namespace

Status RequestActivity::begin_stop(bool force) {
  std::lock_guard lock(mutex_);
  if (!force) {
    if (leases_ != 0) return fail(with_count(kStopRefusedActive, leases_));
    if (const std::uint64_t waiting = tool_waits_.waiting_count(); waiting != 0)
      return fail(with_count(kStopRefusedToolWaits, waiting));
  }
  stopping_ = true;
  return {};
}

void RequestActivity::clear_stopping() {
  std::lock_guard lock(mutex_);
  stopping_ = false;
}

std::uint64_t RequestActivity::held_request_bytes() const {
  std::lock_guard lock(mutex_);
  return held_bytes_;
}

bool Lease::hold_request_bytes(std::uint64_t bytes) {
  if (!unit_) return true;
  RequestActivity &activity = *unit_->activity;
  std::lock_guard lock(activity.mutex_);
  if (bytes <= unit_->held_bytes) return true;
  const std::uint64_t more = bytes - unit_->held_bytes;
  // Compared by subtraction so that a huge request cannot overflow a sum. With a bound of 256, 250
  // held in total and 10 of them by this lease, asking for 16 adds 6 and fits, while 18 needs 8
  // and is refused.
  if (more > activity.request_memory_bound_ - activity.held_bytes_) return false;
  activity.held_bytes_ += more;
  unit_->held_bytes = bytes;
  return true;
}

std::uint64_t Lease::request_memory_bound() const {
  return unit_ ? unit_->activity->request_memory_bound() : std::numeric_limits<std::uint64_t>::max();
}

Lease::Unit::~Unit() {
  {
    // The lock ends with this block, so memory is given back without holding up other requests.
    std::lock_guard lock(activity->mutex_);
    if (activity->leases_ > 0) --activity->leases_;
    activity->held_bytes_ -= std::min(held_bytes, activity->held_bytes_);
  }
  // The allocator would keep what a large body left behind for good.
  if (held_bytes >= kLargeRequestBytes) platform::return_free_memory();
}

Result<Lease> request_status_gate(const std::shared_ptr<RequestActivity> &activity) {
  {
    // Test and count share one lock, so a stop either sees this lease or has already closed
    // admission.
    std::lock_guard lock(activity->mutex_);
    if (activity->stopping_) return fail(std::string(kGatewayStoppingText));
    ++activity->leases_;
  }
  return Lease(std::make_shared<Lease::Unit>(activity));
}

}  // namespace tessary::gateway
