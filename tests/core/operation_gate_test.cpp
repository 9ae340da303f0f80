/*
 * Checks the gate that a method passes before it runs. An ordinary method raises a process-wide
 * count for as long as its guard lives; a reset is refused while one runs and, once admitted,
 * turns other callers away. Guards leave by scope, so the inner blocks decide when an admission
 * ends.
 */
#include "core/operation_gate.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "core/core_messages.hpp"

namespace tessary::core {
namespace {

// The gate is process-wide; these tests leave it as they found it (no reset launched).
TEST(OperationGate, ResetWaitsForRunningMethodsAndBlocksOthersWhileAdmitted) {
  const unsigned before = running_operations();
  {
    auto method = enter_operation_gate("getState");
    ASSERT_TRUE(method.ok());
    EXPECT_EQ(running_operations(), before + 1);
    auto reset = enter_operation_gate("resetApplication");
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error(), kBackgroundOperationRunning);
  }
  EXPECT_EQ(running_operations(), before);
  {
    auto reset = enter_operation_gate("resetApplication");
    ASSERT_TRUE(reset.ok());
    EXPECT_TRUE(reset->is_reset());
    auto other = enter_operation_gate("getState");
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), kResettingRefusal);
    auto second_reset = enter_operation_gate("resetApplication");
    ASSERT_FALSE(second_reset.ok());
    EXPECT_EQ(second_reset.error(), kResettingRefusal);
  }
  // The reset ended without launching its worker: the gate opens again.
  auto after = enter_operation_gate("getState");
  EXPECT_TRUE(after.ok());
}

TEST(OperationGate, AMovedGuardLeavesOnce) {
  const unsigned before = running_operations();
  {
    auto entered = enter_operation_gate("getState");
    ASSERT_TRUE(entered.ok());
    // The moved-from guard in `entered` lives on to the end of the block, so two guard objects are
    // destroyed there; a count back at `before` proves that only one of them left.
    std::optional<OperationGuard> moved(std::move(entered.value()));
    EXPECT_EQ(running_operations(), before + 1);
  }
  EXPECT_EQ(running_operations(), before);
}

}  // namespace
}  // namespace tessary::core
