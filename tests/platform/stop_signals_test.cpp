#include "platform/stop_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tessary::platform {
namespace {

// Stop signals sent to the process while a thread started before the handler (with
// every signal open, as a library's thread made before `main` has) is running: each one
// reaches the waiter, and the process lives on. Had the signals only been blocked from
// then on, the kernel could hand one to that thread, whose default action ends the
// process and this test with it.
TEST(StopSignals, EveryStopSignalReachesTheWaiterWhicheverThreadTakesIt) {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool done = false;
  sigset_t open_set;
  sigemptyset(&open_set);
  std::thread early([&] {
    pthread_sigmask(SIG_SETMASK, &open_set, nullptr);
    std::unique_lock lock(mutex);
    open = true;
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
  }
  // The main thread takes no signal, so the kernel picks the early thread.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stops, &previous);

  ASSERT_TRUE(catch_stop_signals().ok());
  for (const int number : {SIGTERM, SIGINT, SIGTERM}) {
    ASSERT_EQ(::kill(::getpid(), number), 0);
    EXPECT_EQ(wait_for_stop_signal(), number);
  }

  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  release_stop_signals();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  early.join();
}

}  // namespace
}  // namespace tessary::platform
