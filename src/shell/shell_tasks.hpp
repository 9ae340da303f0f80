#pragma once
// The shell's task runner: every command, and every task a handler starts, runs on a
// thread of its own, so a command that waits on the network never holds up another.
// Finished threads are joined when the next task starts; destroying the runner waits
// for the tasks still running (the desktop run ends the process without waiting).
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tessary::shell {

class ShellTasks {
 public:
  ShellTasks() = default;
  ShellTasks(const ShellTasks &) = delete;
  ShellTasks &operator=(const ShellTasks &) = delete;
  ~ShellTasks();

  // `task` must not throw.
  void spawn(std::function<void()> task);
  // Tasks started and not yet finished.
  std::size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mutex_;
  std::list<Entry> entries_;
};

}  // namespace tessary::shell
