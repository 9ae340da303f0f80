#pragma once
// The application handle stood in for by a recorder: every request is written down in
// order, and the window states are whatever the test sets. Nothing runs on a main loop;
// posted tasks run at once on the calling thread.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell_app.hpp"

namespace tessary::testing {

class FakeShellApp final : public shell::ShellApp {
 public:
  struct Emitted {
    std::string event;
    nlohmann::json payload;
  };

  void post(std::function<void()> task) override { task(); }
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    note("post_after " + std::to_string(delay.count()));
    task();
  }
  void emit(std::string_view event, const nlohmann::json &payload) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(event), payload});
    calls_.push_back("emit " + std::string(event));
    changed_.notify_all();
  }
  void request_exit(int code) override { note("request_exit " + std::to_string(code)); }
  bool window_exists(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return states_.find(std::string(label)) != states_.end();
  }
  std::optional<shell::WindowState> window_state(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::string(label));
    if (it == states_.end()) return std::nullopt;
    return it->second;
  }
  void show_main_window() override { note("show main"); }
  void hide_window(std::string_view label) override { note("hide " + std::string(label)); }
  void close_window(std::string_view label) override { note("close " + std::string(label)); }
  void evaluate_script(std::string_view label, std::string script) override {
    note("script " + std::string(label) + " " + script);
  }
  void open_window(shell::WebWindowSpec spec) override {
    note("open " + spec.label + " " + spec.title + " " + spec.url);
  }

  void set_window(const std::string &label, shell::WindowState state = {true}) {
    std::lock_guard lock(mutex_);
    states_[label] = state;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  // Waits up to `limit` until `count` calls were written down; false when they were not.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<Emitted> emitted_;
  std::map<std::string, shell::WindowState> states_;
};

}  // namespace tessary::testing
