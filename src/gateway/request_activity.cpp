#include "gateway/request_activity.hpp"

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
