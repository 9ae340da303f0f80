#include "platform/large_stack_thread.hpp"

#include <pthread.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/display.hpp"

namespace tessary::platform {
namespace {

// The work runs to its end before the call returns, on a thread whose stack is at least
// the size asked for (the default of a new thread is smaller on some systems).
TEST(LargeStackThread, WorkRunsOnAStackOfTheAskedSizeAndIsWaitedFor) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  Status ran = run_on_large_stack(kEightMebibytes, [&] {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    other_thread = pthread_equal(caller, pthread_self()) == 0;
  });
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kEightMebibytes);
}

// A stack size the system cannot give is a failure, and the work does not run.
TEST(LargeStackThread, AnImpossibleStackIsRefusedWithoutRunning) {
  bool ran = false;
  Status result = run_on_large_stack(1, [&] { ran = true; });
  EXPECT_FALSE(result.ok());
  EXPECT_FALSE(ran);
}

// Sets (or, with nullptr, unsets) one variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(Display, NamedByEitherVariableWhenNotEmpty) {
  struct Case {
    const char *x11;
    const char *wayland;
    bool named;
  } cases[] = {
      {nullptr, nullptr, false},    {"", "", false},         {":0", nullptr, true},
      {nullptr, "wayland-0", true}, {"", "wayland-0", true}, {":1", "", true},
  };
  for (const Case &c : cases) {
    ScopedVariable x11("DISPLAY", c.x11);
    ScopedVariable wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(display_named(), c.named) << (c.x11 ? c.x11 : "-") << " " << (c.wayland ? c.wayland : "-");
  }
}

}  // namespace
}  // namespace tessary::platform
