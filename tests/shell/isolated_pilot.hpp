#pragma once
// A real application state on a fresh isolated root inside the test's home, released
// (the data directory unlocked) when the test ends.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/pilot_state.hpp"
#include "support/test_home.hpp"

namespace tessary::testing {

class IsolatedPilot : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    root_ = dir("root");
    arguments_ = {"tessary", "--pilot-root", root_.string()};
    auto pilot = core::init_pilot_state(root_, core::PilotOptions{arguments_});
    ASSERT_TRUE(pilot.ok()) << pilot.error();
    pilot_ = std::move(*pilot);
  }
  void TearDown() override {
    if (pilot_) {
      std::lock_guard lock(pilot_->mutex);
      (void)core::release_pilot_for_exit(*pilot_->state);
    }
    TempHome::TearDown();
  }

  std::filesystem::path root_;
  std::vector<std::string> arguments_;
  std::shared_ptr<core::SharedPilot> pilot_;
};

}  // namespace tessary::testing
