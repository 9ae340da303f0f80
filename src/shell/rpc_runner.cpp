#include "shell/rpc_runner.hpp"

#include <unistd.h>

#include <cstdio>
#include <istream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/utf8_text.hpp"
#include "catalog/metadata_refresh.hpp"
#include "core/gateway_control.hpp"
#include "core/rpc_dispatch.hpp"
#include "shell/shell_messages.hpp"
#include "shell/shell_tasks.hpp"

namespace tessary::shell {

namespace {

class ReplyWriter {
 public:
  explicit ReplyWriter(std::ostream &out) : out_(out) {}
  // One whole line per reply; a failed write is ignored.
  void write(const nlohmann::json &reply) {
    const std::string line = base::wire_json(reply) + "\n";
    std::lock_guard lock(mutex_);
    out_ << line;
    out_.flush();
    out_.clear();
  }

 private:
  std::mutex mutex_;
  std::ostream &out_;
};

nlohmann::json reply_for(const Result<nlohmann::json> &answer) {
  nlohmann::json reply = nlohmann::json::object();
  reply["ok"] = answer.ok();
  if (answer.ok())
    reply["result"] = answer.value();
  else
    reply["error"] = answer.error();
  return reply;
}

// A successful reset hands the data root to the reset worker, a started install to the
// update helper, which waits for this process to end: nothing more may run.
void end_after_reset(const nlohmann::json &request, const Result<nlohmann::json> &answer, std::ostream &out,
                     bool install_started) {
  if (!answer.ok() || (base::json_text_member(request, "method") != "resetApplication" && !install_started)) return;
  out.flush();
  std::fflush(nullptr);
  ::_exit(0);
}

Status finish_rpc_run(core::SharedPilot &pilot) {
  std::lock_guard lock(pilot.mutex);
  TSY_TRY(core::stop_gateway_for_exit(*pilot.state));
  // An unlock failure changes nothing for a process that is about to end.
  (void)core::release_pilot_for_exit(*pilot.state);
  return ok_status();
}

// Answers the commands read from `in`, one a line, until it ends.
void run_rpc_lines(const std::shared_ptr<core::SharedPilot> &pilot, ReplyWriter &writer, std::istream &in,
                   std::ostream &out, ShellTasks &tasks) {
  std::string line;
  while (std::getline(in, line)) {
    if (!base::is_valid_utf8(line)) {
      writer.write({{"ok", false}, {"error", kStdinNotUtf8}});
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto request = base::try_parse_json(line);
    if (!request) {
      writer.write({{"ok", false}, {"error", kInvalidRpcJson}});
      continue;
    }
    const nlohmann::json *id = request->is_object() ? base::json_member(*request, "requestId") : nullptr;
    if (id != nullptr) {
      tasks.spawn([pilot, &writer, &out, request = std::move(*request), id = *id] {
        bool install_started = false;
        auto answer = core::dispatch_rpc_method(*pilot, request, &install_started);
        nlohmann::json reply = reply_for(answer);
        reply["requestId"] = id;
        writer.write(reply);
        end_after_reset(request, answer, out, install_started);
      });
      continue;
    }
    bool install_started = false;
    auto answer = core::dispatch_rpc_method(*pilot, *request, &install_started);
    writer.write(reply_for(answer));
    end_after_reset(*request, answer, out, install_started);
  }
}

}  // namespace

int run_rpc_loop(const std::shared_ptr<core::SharedPilot> &pilot, accounts::NativeAuthListener *listener,
                 std::istream &in, std::ostream &out, std::ostream &err) {
  catalog::MetadataContext metadata;
  {
    std::lock_guard lock(pilot->mutex);
    metadata = pilot->state->metadata;
  }
  // No front end to tell about a finished refresh.
  auto refresh_tasks = catalog::start_metadata_refresh(metadata, [](const nlohmann::json &) {});

  ReplyWriter writer(out);
  {
    // A command with a request id runs on a thread of its own; finished ones are joined
    // as the next starts (a front end polls for as long as it runs: a thread kept per
    // command would keep its stack), the rest when the input ends.
    ShellTasks tasks;
    run_rpc_lines(pilot, writer, in, out, tasks);
  }
  if (auto finished = finish_rpc_run(*pilot); !finished) {
    err << finished.error() << "\n";
    return 1;
  }
  if (refresh_tasks) {
    refresh_tasks.reset();
  }
  if (listener != nullptr) {
    listener->stop();
    listener->remove_files(pilot->state->data_root);
  }
  return 0;
}

}  // namespace tessary::shell
