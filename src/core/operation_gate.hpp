#pragma once
// The process-wide operation gate every method of the main and runner layers enters
// first: it counts running methods and admits an application reset only when nothing
// else runs; once the reset worker has reported ready, every later method is refused.
// Its lock is taken alone, for a few instructions, never across a wait.
#include <string_view>

#include "base/result.hpp"
#include "core/core_messages.hpp"

namespace tessary::core {

// Held for the whole method; leaving the scope leaves the gate.
class OperationGuard {
 public:
  explicit OperationGuard(bool is_reset) : is_reset_(is_reset) {}
  OperationGuard(OperationGuard &&other) noexcept : is_reset_(other.is_reset_), active_(other.active_) {
    other.active_ = false;
  }
  OperationGuard(const OperationGuard &) = delete;
  OperationGuard &operator=(const OperationGuard &) = delete;
  OperationGuard &operator=(OperationGuard &&) = delete;
  ~OperationGuard();

  bool is_reset() const { return is_reset_; }

 private:
  bool is_reset_;
  bool active_ = true;
};

Result<OperationGuard> enter_operation_gate(std::string_view method);

// Set once the reset worker has reported ready: the reset's guard then keeps the gate
// closed until the process ends.
void mark_reset_launched();

// Methods that have entered and not left (for tests).
unsigned running_operations();

}  // namespace tessary::core
