/*
 * Runs a child tool on its own thread and moves sign-in flows through their states. Output and the
 * final result are posted from the worker thread to the executor, so the waiting coroutine reads
 * them without a lock. The flow functions share the map behind flows.mutex, and those that publish
 * or settle first check that the entry still has the caller's id and is "waiting". A cancelled or
 * replaced attempt therefore cannot overwrite what came after it.
 */
#include "accounts/cli_sign_in.hpp"

#include <string>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessary::accounts {

namespace asio = boost::asio;
namespace fs = std::filesystem;

CliChildRun::CliChildRun(const asio::any_io_executor &executor) : timer_(executor) {}

CliChildRun::~CliChildRun() = default;

std::shared_ptr<CliChildRun> CliChildRun::start(const asio::any_io_executor &executor, platform::ChildSpec spec,
                                                TextHandler on_text) {
  auto run = std::make_shared<CliChildRun>(executor);
  run->on_text_ = std::move(on_text);
  std::weak_ptr<CliChildRun> weak = run;
  // The piece is copied into a string because the posted handler runs later, when the viewed
  // buffer may be gone.
  spec.on_output = [weak, executor](std::string_view piece) {
    asio::post(executor, [weak, text = std::string(piece)] {
      if (auto alive = weak.lock(); alive && alive->on_text_) alive->on_text_(text);
    });
  };
  // The thread holds only a weak pointer; a strong one would keep the run alive until the tool
  // ended, so dropping the run could not stop it.
  run->worker_ = std::jthread([weak, executor, spec = std::move(spec)](std::stop_token stop) {
    Result<platform::ChildResult> result = platform::run_child(spec, stop);
    asio::post(executor, [weak, result = std::move(result)]() mutable {
      if (auto alive = weak.lock()) {
        alive->out_ = std::move(result);
        // The result is set before the timer is cancelled, so the woken waiter finds it and leaves
        // its loop.
        alive->timer_.cancel();
      }
    });
  });
  return run;
}

void CliChildRun::stop() { worker_.request_stop(); }

// The caller must keep the run alive while awaiting this. With a tick of 1 s and a tool that ends
// after 2.5 s, `on_tick` runs twice, then the cancelled timer ends the wait early. The result is
// moved out, so only one call can have it.
asio::awaitable<Result<platform::ChildResult>> CliChildRun::finished(std::chrono::milliseconds tick,
                                                                     std::function<void()> on_tick) {
  while (!out_) {
    timer_.expires_after(tick);
    auto [error] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!out_ && !error && on_tick) on_tick();
  }
  co_return std::move(*out_);
}

bool publish_sign_in_url(SignInFlows &flows, std::string_view kind, const std::string &flow_id,
                         const std::string &url) {
  std::lock_guard lock(flows.mutex);
  auto it = flows.by_kind.find(kind);
  if (it == flows.by_kind.end() || it->second.id != flow_id || it->second.status != "waiting") return false;
  it->second.authorization = {{"url", url}};
  flows.changed.notify_all();
  return true;
}

bool flow_is_waiting(SignInFlows &flows, std::string_view kind, const std::string &flow_id) {
  std::lock_guard lock(flows.mutex);
  auto it = flows.by_kind.find(kind);
  return it != flows.by_kind.end() && it->second.id == flow_id && it->second.status == "waiting";
}

bool settle_waiting_flow(SignInFlows &flows, std::string_view kind, const std::string &flow_id,
                         const std::function<Result<std::string>(const std::string &target)> &store) {
  // The lock is held through `store`, so a cancel cannot slip in between the check and the save.
  // Locks that `store` takes come after flows.mutex, and other code needing both must keep that
  // order.
  std::lock_guard lock(flows.mutex);
  auto it = flows.by_kind.find(kind);
  if (it == flows.by_kind.end() || it->second.id != flow_id || it->second.status != "waiting") return false;
  SignInFlow &flow = it->second;
  Result<std::string> stored = store(flow.account_id);
  if (stored.ok()) {
    flow.status = "complete";
    flow.error.clear();
    flow.account_id = *stored;
  } else {
    flow.status = "failed";
    flow.error = stored.error();
  }
  flows.changed.notify_all();
  return true;
}

bool finish_sign_in(SignInFlows &flows, std::string_view kind, const std::string &flow_id,
                    const Result<std::string> &account_id) {
  return settle_waiting_flow(flows, kind, flow_id, [&](const std::string &) { return account_id; });
}

void record_tool_flow(SignInFlows &flows, std::string_view kind, const std::string &flow_id,
                      const std::string &account_id, const std::shared_ptr<CliChildRun> &run,
                      const boost::asio::any_io_executor &executor) {
  SignInFlow flow;
  flow.id = flow_id;
  flow.status = "waiting";
  flow.account_id = account_id;
  // The flow entry outlives the run, hence the weak pointer.
  flow.wake = [weak = std::weak_ptr<CliChildRun>(run), executor] {
    asio::post(executor, [weak] {
      if (auto alive = weak.lock()) alive->stop();
    });
  };
  std::lock_guard lock(flows.mutex);
  flows.by_kind[std::string(kind)] = std::move(flow);
}

void cancel_flow_of_kind(SignInFlows &flows, std::string_view kind) {
  std::lock_guard lock(flows.mutex);
  auto it = flows.by_kind.find(kind);
  if (it == flows.by_kind.end() || !is_pending_status(it->second.status)) return;
  // The status changes before the wake, so the woken task can no longer settle the flow.
  it->second.status = "cancelled";
  if (it->second.wake) it->second.wake();
  flows.changed.notify_all();
}

Status make_private_home(const fs::path &parent, const fs::path &dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(ec.message());
  return ok_status();
}

}  // namespace tessary::accounts
