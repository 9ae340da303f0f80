#pragma once
// What self-update lends the shell. The shell and the self-update layer stand side by
// side and neither includes the other; the program's entry (src/main.cpp) fills this in
// from the self-update layer. An empty member leaves its part out: its role is refused
// as not available in this build, and a run gets no update service.
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"

namespace tessary::shell {

struct UpdateRoles {
  // Sends one event to the pages.
  using EventSink = std::function<void(const std::string &name, const nlohmann::json &payload)>;
  // While a download runs: its update state to `emit` every 200 ms, up to and including
  // the first state that is not "downloading"; a stop request ends it at once.
  using DownloadProgress = std::function<void(core::SharedPilot &pilot, std::stop_token stop, const EventSink &emit)>;

  // --update-health-socket: the new version's "starting" stage, before any user data
  // is opened; the text of a failure is printed and the process exits 2.
  std::function<Status(const std::vector<std::string> &arguments)> health_handshake;
  // --apply-linux-update: the update helper; `index` is the position of the switch.
  std::function<Status(const std::vector<std::string> &arguments, std::size_t index)> apply_update;
  // --verify-linux-update: fills the JSON line {"error", "verified"}; true when verified.
  std::function<bool(const std::vector<std::string> &arguments, nlohmann::json *report)> verify_update;
  // Sets the update service on a freshly built state.
  std::function<void(core::Dadod &state, const std::vector<std::string> &arguments)> attach_service;
  // The "ready" stage, once a run started by the update helper is up.
  std::function<Status()> confirm_startup;
  // The automatic update rounds of a run without a window, until `stop` is requested;
  // `request_exit` ends the run once an install has handed over to the update helper.
  std::function<void(core::SharedPilot &pilot, std::stop_token stop, const std::function<void()> &request_exit)>
      automatic_rounds;
  // The same rounds in a window run, every change of the update state sent to `emit`.
  std::function<void(core::SharedPilot &pilot, std::stop_token stop, const EventSink &emit,
                     const std::function<void()> &request_exit)>
      window_rounds;
  DownloadProgress download_progress;
};

}  // namespace tessary::shell
