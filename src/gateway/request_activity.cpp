#include "gateway/request_activity.hpp"

#include <string>

namespace tessary::gateway {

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

Lease::Unit::~Unit() {
  std::lock_guard lock(activity->mutex_);
  if (activity->leases_ > 0) --activity->leases_;
}

Result<Lease> request_status_gate(const std::shared_ptr<RequestActivity> &activity) {
  {
    std::lock_guard lock(activity->mutex_);
    if (activity->stopping_) return fail(std::string(kGatewayStoppingText));
    ++activity->leases_;
  }
  return Lease(std::make_shared<Lease::Unit>(activity));
}

}  // namespace tessary::gateway
