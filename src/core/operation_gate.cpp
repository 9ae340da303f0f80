/*
 * Counts methods in while they run and admits a reset only when that count is zero. A successful
 * entry returns a guard, and destroying the guard takes the entry back. A refused method gets no
 * guard and leaves the count untouched.
 */
#include "core/operation_gate.hpp"

#include <atomic>
#include <mutex>

#include "core/core_messages.hpp"

namespace tessary::core {

namespace {

struct GateState {
  std::mutex mutex;
  unsigned running = 0;
  bool resetting = false;
};

GateState &gate_state() {
  static GateState state;
  return state;
}

std::atomic<bool> reset_launched{false};

}  // namespace

OperationGuard::~OperationGuard() {
  // A moved-from guard is inactive, so passing one through Result does not count the same method
  // out twice.
  if (!active_) return;
  GateState &gate = gate_state();
  std::lock_guard lock(gate.mutex);
  if (!is_reset_) {
    if (gate.running > 0) --gate.running;
  } else if (!reset_launched.load(std::memory_order_acquire)) {
    // A reset that ended before its worker was launched reopens the gate.
    gate.resetting = false;
  }
}

Result<OperationGuard> enter_operation_gate(std::string_view method) {
  GateState &gate = gate_state();
  std::lock_guard lock(gate.mutex);
  if (gate.resetting) return fail(kResettingRefusal);
  if (method == "resetApplication") {
    if (gate.running != 0) return fail(kBackgroundOperationRunning);
    gate.resetting = true;
    return OperationGuard(true);
  }
  ++gate.running;
  return OperationGuard(false);
}

void mark_reset_launched() { reset_launched.store(true, std::memory_order_release); }

unsigned running_operations() {
  GateState &gate = gate_state();
  std::lock_guard lock(gate.mutex);
  return gate.running;
}

}  // namespace tessary::core
