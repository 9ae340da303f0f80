#pragma once
// What the window tests need of a desktop: a private X server (Xvfb, started by the test
// on a display number it picks itself), the real executable started on it with a test
// front end, and the X tools that look at its windows.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace tessary::testing {

// An Xvfb server of its own, 1280 × 800 × 24, ended on destruction.
class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay &) = delete;
  XvfbDisplay &operator=(const XvfbDisplay &) = delete;

  const Status &started() const { return started_; }
  // ":<n>"
  const std::string &name() const { return name_; }
  // Ends the server now, as the end of a session does; its clients lose their display.
  void stop();

 private:
  Status started_ = ok_status();
  pid_t pid_ = -1;
  std::string name_;
};

// The executable running in the background with its output (standard output and error
// together) collected; killed and reaped on destruction if still running.
class DesktopProcess {
 public:
  DesktopProcess(const std::vector<std::string> &arguments, const std::map<std::string, std::string> &environment);
  ~DesktopProcess();
  DesktopProcess(const DesktopProcess &) = delete;
  DesktopProcess &operator=(const DesktopProcess &) = delete;

  const Status &started() const { return started_; }
  pid_t pid() const { return pid_; }
  // Waits until the output holds `text` `count` times; false after `limit`.
  bool wait_for_output(const std::string &text, std::size_t count = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(180));
  // Waits for the process to end: its exit code (128 + signal when killed), nothing
  // after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool running();
  void signal(int number);
  std::string output() const;

 private:
  void read_output(int fd);

  Status started_ = ok_status();
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
};

// Waits until `path` exists and `accept` likes its content; the content, or nothing after
// `limit`. Woken by the directory's changes, not by polling.
std::optional<std::string> wait_for_file(const std::filesystem::path &path,
                                         const std::function<bool(const std::string &)> &accept,
                                         std::chrono::milliseconds limit = std::chrono::seconds(180));

// Runs an X tool on `display` and answers its standard output; the failure otherwise.
Result<std::string> run_x_tool(const std::string &display, const std::vector<std::string> &argv,
                               std::chrono::milliseconds limit = std::chrono::seconds(20));

// What each thread of process `pid` is doing, for a failure's report: the stacks as
// gdb reads them when it is installed, else each thread's name and kernel wait.
std::string process_threads(pid_t pid);

// The X ids of the visible top-level windows whose name is exactly `name`.
std::vector<std::string> visible_windows(const std::string &display, const std::string &name);

// Waits until `done` holds, checking every 50 ms (for states of other processes that
// give no event to wait on); false after `limit`.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Makes `root` a root this application prepared before (isolated roots otherwise have to
// start empty) whose client search finds `programs` installed: stand-in scripts in
// "client-home/.local/bin", where an isolated root's client search looks.
void prepare_root_with_clients(const std::filesystem::path &root, const std::vector<std::string> &programs);

}  // namespace tessary::testing
