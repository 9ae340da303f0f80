/*
 * Runs each task on its own thread and keeps that thread in a list beside a flag shared with it; a
 * later spawn joins the flagged ones.
 */
#include "shell/shell_tasks.hpp"

namespace tessary::shell {

ShellTasks::~ShellTasks() {
  std::list<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  // Joined without the mutex, because a task still running may call running(), which takes it.
  for (Entry &entry : entries) entry.thread.join();
}

void ShellTasks::spawn(std::function<void()> task) {
  std::list<Entry> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      // splice moves the list node and not the thread; `next` was taken beforehand because `it`
      // now belongs to `finished`.
      if (it->done->load()) finished.splice(finished.end(), entries_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    entries_.push_back({std::thread([task = std::move(task), done] {
                          task();
                          // Set last, so joining a flagged thread waits only for its final steps.
                          done->store(true);
                        }),
                        done});
  }
  for (Entry &entry : finished) entry.thread.join();
}

std::size_t ShellTasks::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const Entry &entry : entries_)
    if (!entry.done->load()) ++count;
  return count;
}

}  // namespace tessary::shell
