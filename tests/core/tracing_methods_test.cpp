/*
 * Calls the tracing, dashboard and storage-move methods by name on a state with its own root, and
 * compares the answer with the state in memory and with settings.json on disk. `open` builds that
 * state and `close` stops its gateway and lets it go. In between, a test either starts a gateway
 * by hand or selects a Codex connection, so that the method under test can start one itself. The
 * wish `traceDesiredEnabled` in the settings extras links the methods: toggleTracing records it
 * and resumeTracing acts on it.
 */
#include "core/tracing_methods.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/gateway_wiring.hpp"
#include "core/core_messages.hpp"
#include "core/gateway_control.hpp"
#include "core/pilot_dispatch.hpp"
#include "core/rpc_dispatch.hpp"
#include "gateway/gateway_lifecycle.hpp"
#include "gateway/gateway_messages.hpp"
#include "gateway/tool_wait_registry.hpp"
#include "net/http_client.hpp"
#include "support/second_user.hpp"
#include "support/storage_move_data.hpp"
#include "support/test_home.hpp"
#include "trace/trace_store.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

constexpr const char *kNoClientReady = gateway::kNoClientConfigured;

class TracingMethodsTest : public testing::TempHome {
 protected:
  // Closes the state before the base class tears down, so the gateway has ended while the base's
  // set-up still stands.
  void TearDown() override {
    close();
    TempHome::TearDown();
  }

  // Does nothing without an open state, so a test may call it and TearDown may call it again. A
  // reference that `open` returned must not be used afterwards.
  void close() {
    if (shared_) {
      // The guard's scope ends before the reset below. Dropping the last owner under the lock
      // would destroy the mutex while it is held.
      std::lock_guard lock(shared_->mutex);
      if (shared_->state->gateway) (void)force_stop_gateway(*shared_->state);
      (void)release_pilot_for_exit(*shared_->state);
    }
    shared_.reset();
  }

  // An isolated root; `prepare` runs on the prepared, released root before the state
  // opens it for the test.
  Dadod &open(const std::string &name, const std::function<void(const fs::path &)> &prepare = {}) {
    root_ = dir(name);
    PilotOptions options;
    options.arguments = {"tessary", "--rpc", "--pilot-root", root_.string()};
    // The result of this first init is a temporary that dies at the end of its statement, so
    // `prepare` writes to a root that no state from here still holds.
    if (prepare) {
      EXPECT_TRUE(init_pilot_state(root_, options).ok());
      prepare(root_);
    }
    auto shared = init_pilot_state(root_, options);
    EXPECT_TRUE(shared.ok()) << shared.error();
    shared_ = *shared;
    // The reference is good only while `shared_` owns the state: a `close` or another `open` ends
    // it.
    return *shared_->state;
  }

  // The route plan of the clients comes from elsewhere; these tests start the gateway
  // with an empty one, which wires no client but records the takeover ledger.
  static Status start_by_hand(Dadod &state) {
    // Skips the check for a configured client that toggleTracing makes, so a test has a running
    // gateway without selecting a connection.
    gateway::GatewayStartContext context;
    context.port = gateway::gateway_listen_port(true);
    context.wiring = client_wiring_state(state);
    context.wiring.client_default_enabled = [](std::string_view) { return false; };
    context.log_root = state.data_root / "logs";
    context.trace_store = state.trace_store;
    context.io_threads = 1;
    // An empty plan still counts as success. An error from this callback would mean that no client
    // route is ready.
    context.check_client_route_ready = []() -> Result<gateway::GatewayRoutePlan> {
      return gateway::GatewayRoutePlan{};
    };
    gateway::GatewayStopContext stop;
    // Stop works on the same wiring and trace store as start, so it undoes what this start
    // recorded, the ledger included.
    stop.wiring = context.wiring;
    stop.trace_store = state.trace_store;
    return gateway::start_gateway(state.gateway, context, stop);
  }

  // Passes the state on without taking the shared mutex, which is enough while one thread makes
  // the calls. The test with a second thread goes through dispatch_rpc_method and the SharedPilot
  // instead.
  static Result<json> call(Dadod &state, std::string_view method, json args = json::array()) {
    return dispatch_pilot_method(state, method, args);
  }

  // Parses the file anew on each call, so a check sees what was really saved and not the settings
  // in memory.
  json saved_settings() const { return json::parse(read_file(root_ / "settings.json")); }

  // Changes the settings in memory only. The file learns of the connection when some method saves,
  // which lets the resume test compare the file before and after.
  static void select_codex_connection(Dadod &state) {
    store::Provider connection;
    connection.id = "acme";
    connection.display_name = "Acme";
    connection.base_url = "http://127.0.0.1:9/v1";
    connection.bearer_token = "sk-acme";
    connection.adapter = "responses";
    connection.codex_api_format = "responses";
    connection.codex_model = "acme-large";
    state.settings.settings.connections.push_back(connection);
    state.settings.settings.selected["codex"] = "acme";
    state.settings.settings.client_enabled = {{"claude", false}};
  }

  fs::path root_;
  // Null before `open` and after `close`; `close` relies on that to know whether there is anything
  // to end.
  std::shared_ptr<SharedPilot> shared_;
};

// One state serves all four rows, so each refusal must also leave it fit for the next. With
// tracing off, a missing argument means on, and "yes" is treated as missing, so those rows end in
// the same refusal as an explicit true.
TEST_F(TracingMethodsTest, RefusedStartAnswersTheReasonAndKeepsTheWishUnsaved) {
  struct Case {
    const char *name;
    json args;
    std::optional<std::string> recovery_error;
    std::string error;
  };
  const Case cases[] = {
      {"no argument while off", json::array(), std::nullopt, kNoClientReady},
      {"explicit on", json::array({true}), std::nullopt, kNoClientReady},
      {"not a bool counts as no argument", json::array({"yes"}), std::nullopt, kNoClientReady},
      {"start-up recovery error", json::array({true}), "启动恢复未完成", "启动恢复未完成"},
  };
  Dadod &state = open("refused");
  const std::string before = read_file(root_ / "settings.json");
  for (const Case &c : cases) {
    // Assigned in each round, so a row without an error also clears one left by an earlier row.
    state.startup_recovery_error = c.recovery_error;
    auto answer = call(state, "toggleTracing", c.args);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    EXPECT_FALSE(state.gateway.has_value()) << c.name;
    EXPECT_FALSE(state.settings.settings.extras.contains("traceDesiredEnabled")) << c.name;
    EXPECT_EQ(read_file(root_ / "settings.json"), before) << c.name;
  }
}

// No client is configured here either, yet the answer is about the changed file and not the
// missing client: the file is compared before the routes are looked at.
TEST_F(TracingMethodsTest, TurningOnRefusesSettingsChangedOnDisk) {
  Dadod &state = open("changed");
  write_file(root_ / "settings.json", "{}");
  auto answer = call(state, "toggleTracing", json::array({true}));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "设置已被外部修改，外部文件与本次输入已保留；请重新打开应用读取最新设置后重试");
  EXPECT_EQ(read_file(root_ / "settings.json"), "{}");
}

// No gateway exists, so only the wish can change. It has to reach both the file and the extras in
// memory.
TEST_F(TracingMethodsTest, OffWhileOffStopsNothingSavesTheWishAndAnswersTheSnapshot) {
  Dadod &state = open("off");
  auto answer = call(state, "toggleTracing", json::array({false}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["tracingEnabled"], false);
  EXPECT_TRUE(answer->contains("revision"));
  EXPECT_EQ(saved_settings()["traceDesiredEnabled"], false);
  EXPECT_EQ(state.settings.settings.extras.at("traceDesiredEnabled"), false);
}

// A save that fails leaves the wish in memory as it was, so memory and file agree.
TEST_F(TracingMethodsTest, FailedSaveLeavesTheWishInMemoryUnchanged) {
  struct Case {
    const char *name;
    std::optional<bool> before;
  };
  // The request is false in both rounds. In the "was on" round the extras must still say true, and
  // in the "absent" round the key must not appear at all, not even as false.
  for (const Case &c : {Case{"absent", std::nullopt}, Case{"was on", true}}) {
    Dadod &state = open(std::string("unsaved-") + (c.before ? "on" : "none"));
    if (c.before) state.settings.settings.extras["traceDesiredEnabled"] = *c.before;
    fs::remove(root_ / "settings.json");
    fs::create_directory(root_ / "settings.json");  // no file can be written there
    auto answer = call(state, "toggleTracing", json::array({false}));
    ASSERT_FALSE(answer.ok()) << c.name;
    auto &extras = state.settings.settings.extras;
    if (c.before)
      EXPECT_EQ(extras.at("traceDesiredEnabled"), *c.before) << c.name;
    else
      EXPECT_FALSE(extras.contains("traceDesiredEnabled")) << c.name;
    // Ends this round's state before the next `open`; `state` and `extras` dangle from here on.
    close();
  }
}

TEST_F(TracingMethodsTest, BusyGatewayRefusesThePlainStopAndTheForcedStopEndsIt) {
  Dadod &state = open("busy");
  ASSERT_TRUE(start_by_hand(state).ok());
  {
    // The lease counts as one request in use, which is the 1 in the refusal below. It lives to the
    // end of this block, so the gateway is still busy when the forced stop comes.
    auto lease = gateway::request_status_gate(state.gateway->state()->services().activity);
    ASSERT_TRUE(lease.ok());
    auto refused = call(state, "toggleTracing");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "1 个回复正在生成或连接仍在使用。");
    ASSERT_TRUE(state.gateway.has_value());
    // A refusal must not leave the gateway half stopped: it goes on taking requests and no wish is
    // recorded.
    EXPECT_FALSE(state.gateway->activity().stopping());
    EXPECT_FALSE(state.settings.settings.extras.contains("traceDesiredEnabled"));

    // The second argument forces the stop. The first has to be given as well, since the arguments
    // go by position.
    auto forced = call(state, "toggleTracing", json::array({false, true}));
    ASSERT_TRUE(forced.ok()) << forced.error();
    EXPECT_FALSE(state.gateway.has_value());
    EXPECT_EQ((*forced)["tracingEnabled"], false);
    EXPECT_EQ(saved_settings()["traceDesiredEnabled"], false);
  }
}

// A forced stop gives the answers in flight their grace period, but not while holding
// the state: with 100 requests waiting on their bodies, every other method answers at
// once throughout, and the stop ends when its connections do.
TEST_F(TracingMethodsTest, ForcedStopWithOpenStreamsLeavesOtherMethodsAnswering) {
  Dadod &state = open("streams");
  ASSERT_TRUE(start_by_hand(state).ok());
  // Read before the second thread starts, because the stop takes the gateway out of the state.
  const std::uint16_t port = state.gateway->port();
  std::vector<int> streams;
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Announces 100000 bytes of body but sends only "{". The gateway waits for the other 99999, so
    // the request stays open until the test closes its socket.
    const std::string head = "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    streams.push_back(fd);
  }
  // Every request admitted, its head read and its body still to come. The limit is only an
  // upper bound for a loaded machine.
  const auto admitted_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (state.gateway->activity().active_request_count() < streams.size() &&
         std::chrono::steady_clock::now() < admitted_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(state.gateway->activity().active_request_count(), streams.size());

  // Read by this thread while the other may be writing it, hence atomic. `forced` is a plain
  // object and is read only after the join.
  std::atomic<bool> stopped{false};
  Result<json> forced = fail("not run");
  // Declared after `stopped` and `forced`, which it captures by reference. If an assertion returns
  // early, its destructor joins the thread before those two are destroyed.
  std::jthread stop([&] {
    forced = dispatch_rpc_method(*shared_, json{{"method", "toggleTracing"}, {"args", json::array({false, true})}});
    stopped = true;
  });
  // The stop keeps its wind-down in the state from its start until it has ended, which
  // the open requests hold off for the answers' grace.
  auto winding_down = [&] {
    // The stopping thread changes this pointer too, so it is read under the mutex. The lock is
    // dropped on return, leaving the state free for the next call.
    std::lock_guard lock(shared_->mutex);
    return shared_->state->winding_down != nullptr;
  };
  const auto begun_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!winding_down() && std::chrono::steady_clock::now() < begun_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(winding_down());
  // Five calls with 200 ms between them spread over about a second, so the state is probed
  // throughout the wind-down and not just at its start.
  for (int i = 0; i < 5; ++i) {
    auto snapshot = dispatch_rpc_method(*shared_, json{{"method", "getState"}, {"args", json::array()}});
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    // Answered while the stop still winds down: the call did not wait for it.
    EXPECT_TRUE(winding_down()) << "call " << i;
    // Tracing already reads as off while the old gateway is still winding down.
    EXPECT_EQ((*snapshot)["tracingEnabled"], false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The stop still waits for its answers: the calls above did not wait for it.
  EXPECT_FALSE(stopped.load());
  // Closing the sockets ends the 100 open requests, and with them what the stop is waiting for.
  // Joining first would sit out the whole grace period.
  for (int fd : streams) ::close(fd);
  stop.join();
  ASSERT_TRUE(forced.ok()) << forced.error();
  EXPECT_EQ((*forced)["tracingEnabled"], false);
  EXPECT_EQ(saved_settings()["traceDesiredEnabled"], false);
  // Held to the end of the test, covering the new start as well. It is released before TearDown,
  // where `close` locks the same mutex.
  std::lock_guard lock(shared_->mutex);
  EXPECT_FALSE(shared_->state->winding_down);
  // The trace write lease went with the stop: tracing starts again.
  EXPECT_TRUE(start_by_hand(*shared_->state).ok());
}

// An explicit true is needed here, since a call without an argument would turn a running gateway
// off. The unchanged port shows that it was not restarted.
TEST_F(TracingMethodsTest, OnWhileRunningStartsNothingAndSavesTheWish) {
  Dadod &state = open("running");
  ASSERT_TRUE(start_by_hand(state).ok());
  const std::uint16_t port = state.gateway->port();
  auto answer = call(state, "toggleTracing", json::array({true}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_TRUE(state.gateway.has_value());
  EXPECT_EQ(state.gateway->port(), port);
  EXPECT_EQ((*answer)["tracingEnabled"], true);
  EXPECT_EQ(saved_settings()["traceDesiredEnabled"], true);
}

TEST_F(TracingMethodsTest, StopTellsTheDashboardAndRemovesTheLedger) {
  Dadod &state = open("stop");
  ASSERT_TRUE(start_by_hand(state).ok());
  const fs::path ledger = clients::gateway_recovery_ledger_path(root_);
  ASSERT_TRUE(fs::exists(ledger));
  // Subscribed before the stop, so that the reset event has a receiver when it is sent.
  auto events = state.trace_store->store.live_events->subscribe();
  auto answer = call(state, "toggleTracing");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_FALSE(fs::exists(ledger));
  // Does not wait, so the event must have been sent by the time toggleTracing answered.
  auto received = events.try_receive();
  ASSERT_EQ(received.kind, net::BroadcastReceived<std::string>::Kind::message);
  EXPECT_EQ(*received.value, "event: reset\ndata: {}\n\n");
}

// A ledger already gone is nothing left to remove: the stop goes on to its end.
TEST_F(TracingMethodsTest, StopAfterTheLedgerWasDeletedByHandSucceeds) {
  Dadod &state = open("ledger-gone");
  ASSERT_TRUE(start_by_hand(state).ok());
  const fs::path ledger = clients::gateway_recovery_ledger_path(root_);
  // fs::remove returns true only if the file was there, so this also proves that the start wrote
  // the ledger.
  ASSERT_TRUE(fs::remove(ledger));
  auto answer = call(state, "toggleTracing", json::array({false}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_FALSE(state.gateway.has_value());
  EXPECT_EQ((*answer)["tracingEnabled"], false);
  EXPECT_EQ(saved_settings()["traceDesiredEnabled"], false);
}

TEST_F(TracingMethodsTest, ResumeReplaysTheWishOrItsDefault) {
  struct Case {
    const char *name;
    json wish;  // null: no recorded wish
    bool codex_selected;
    std::optional<std::string> error;  // the start that was tried
    bool tracing;
  };
  // Only the last row expects an error: its wish leads to a start, which fails as no client is
  // configured. The third row has no client either but never tries, so it succeeds with tracing
  // off. `tracing` is not read in a row with an error.
  const Case cases[] = {
      {"wish off beats a selected connection", false, true, std::nullopt, false},
      {"no wish, Codex selected: starts", nullptr, true, std::nullopt, true},
      {"no wish, nothing selected: stays off", nullptr, false, std::nullopt, false},
      {"wish on: starts", true, false, kNoClientReady, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    Dadod &state = open("resume-" + std::to_string(n++));
    // A null wish leaves the key out instead of storing null, so the method has to fall back on
    // its default.
    if (!c.wish.is_null()) state.settings.settings.extras["traceDesiredEnabled"] = c.wish;
    if (c.codex_selected) select_codex_connection(state);
    const std::string before = read_file(root_ / "settings.json");
    auto answer = call(state, "resumeTracing");
    if (c.error) {
      ASSERT_FALSE(answer.ok()) << c.name;
      EXPECT_EQ(answer.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(answer.ok()) << c.name << answer.error();
      EXPECT_EQ((*answer)["tracingEnabled"], c.tracing) << c.name;
    }
    // Resuming acts on the wish but does not save, even when it starts the gateway.
    EXPECT_EQ(read_file(root_ / "settings.json"), before) << c.name;
    close();
  }
}

// With a Codex connection selected the gateway starts for real: toggling turns it on
// and off, a resume with no recorded wish starts it, and a storage move restarts it.
TEST_F(TracingMethodsTest, ToggleStartsAndStopsTheGatewayForASelectedConnection) {
  Dadod &state = open("real");
  select_codex_connection(state);

  auto on = call(state, "toggleTracing");
  ASSERT_TRUE(on.ok()) << on.error();
  ASSERT_TRUE(state.gateway.has_value());
  EXPECT_EQ((*on)["tracingEnabled"], true);
  EXPECT_EQ(saved_settings()["traceDesiredEnabled"], true);

  // Fails after the gateway was stopped for the move. As a connection is selected, the gateway can
  // be started again.
  auto moved = call(state, "migrateStorage");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "当前程序没有有效的安装位置，未移动数据");
  EXPECT_TRUE(state.gateway.has_value());  // started again after the failed move

  auto off = call(state, "toggleTracing");
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_FALSE(state.gateway.has_value());
  EXPECT_EQ((*off)["tracingEnabled"], false);
  EXPECT_EQ(saved_settings()["traceDesiredEnabled"], false);
  EXPECT_FALSE(fs::exists(clients::gateway_recovery_ledger_path(root_)));

  // Removed from memory only; the file still holds false. That resume starts the gateway shows
  // that it goes by the settings in memory and falls back on the selected connection.
  state.settings.settings.extras.erase("traceDesiredEnabled");
  auto resumed = call(state, "resumeTracing");
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ((*resumed)["tracingEnabled"], true);
}

// The trace folder deleted while the application runs: turning tracing on makes it
// again, private, instead of failing on the missing folder.
TEST_F(TracingMethodsTest, DeletedTraceFolderIsMadeAgainWhenTracingStarts) {
  Dadod &state = open("deleted-traces");
  select_codex_connection(state);
  ASSERT_TRUE(call(state, "toggleTracing", json::array({true})).ok());
  ASSERT_TRUE(call(state, "toggleTracing", json::array({false})).ok());
  fs::remove_all(root_ / "traces");

  auto on = call(state, "toggleTracing", json::array({true}));
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ((*on)["tracingEnabled"], true);
  ASSERT_TRUE(fs::is_directory(root_ / "traces"));
  // Masked with perms::all, the mode must be exactly 0700: the owner has full access, group and
  // others none.
  EXPECT_EQ(fs::status(root_ / "traces").permissions() & fs::perms::all, fs::perms::owner_all);
  // Another round of off and on shows that the new folder serves a later start too.
  ASSERT_TRUE(call(state, "toggleTracing", json::array({false})).ok());
  EXPECT_TRUE(call(state, "toggleTracing", json::array({true})).ok());
}

// A trace folder of another user (one open to everybody) is refused as a linked one is:
// the trace writer would put its lock files and the sessions there. The settings and the
// open store stay as they were.
TEST_F(TracingMethodsTest, TraceFolderOfAnotherUserIsRefused) {
  if (!tessary::testing::can_act_as_second_user()) GTEST_SKIP() << tessary::testing::kSecondUserSkip;
  Dadod &state = open("foreign-traces");
  const fs::path foreign = root_ / "shared";
  fs::create_directory(foreign);
  // Giving a folder to another user needs privileges, which is why the test is skipped where they
  // are absent.
  ASSERT_EQ(::chown(foreign.c_str(), tessary::testing::kSecondUser, tessary::testing::kSecondUser), 0);
  // Everybody may write here, so the refusal can only come from the owner and not from a failed
  // write.
  fs::permissions(foreign, fs::perms::all);
  const json settings_before = saved_settings();

  auto refused = call(state, "updateTraceDirectories", json::array({{{"traceRoot", foreign.string()}}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kTraceDirNotOwned);
  EXPECT_EQ(saved_settings(), settings_before);
  {
    // The block drops the store's lock before the next call, which changes the trace folder of
    // that store.
    std::lock_guard lock(state.trace_store->mutex);
    EXPECT_EQ(state.trace_store->store.trace_root, root_ / "traces");
  }
  EXPECT_TRUE(fs::is_empty(foreign));

  // A folder of this user is taken.
  const fs::path own = root_ / "own-traces";
  auto moved = call(state, "updateTraceDirectories", json::array({{{"traceRoot", own.string()}}}));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(saved_settings()["traceRoot"], own.string());
}

// The wish is off, yet the gateway stays: resume can start tracing but does not stop it.
TEST_F(TracingMethodsTest, ResumeLeavesARunningGatewayRunningWhateverTheWish) {
  Dadod &state = open("resume-running");
  ASSERT_TRUE(start_by_hand(state).ok());
  state.settings.settings.extras["traceDesiredEnabled"] = false;
  auto answer = call(state, "resumeTracing");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(state.gateway.has_value());
  EXPECT_EQ((*answer)["tracingEnabled"], true);
}

TEST_F(TracingMethodsTest, DashboardUrlIsStartedOnceAndServes) {
  Dadod &state = open("dashboard");
  auto first = call(state, "getDashboardUrl");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->is_string());
  const std::string url = first->get<std::string>();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  ASSERT_TRUE(state.dashboard_server.has_value());
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(state.dashboard_server->port) + "/");
  auto second = call(state, "getDashboardUrl");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);

  net::HttpRequest request;
  request.url = url;
  net::HttpClientOptions options;
  // The page is on loopback, so a proxy configured on the machine must not get the request.
  options.use_proxy = false;
  options.total_timeout = std::chrono::seconds(10);
  auto page = net::http_fetch(request, options);
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(page->body.empty());

  clear_dashboard_server(state);
  EXPECT_FALSE(state.dashboard_server.has_value());
  // Once cleared, the server is started anew on demand. The URL is not compared with the first, as
  // the port may differ.
  auto after = call(state, "getDashboardUrl");
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(state.dashboard_server.has_value());
}

TEST_F(TracingMethodsTest, MigrationRefusesWhileAConversationRuns) {
  Dadod &state = open("migrate-busy");
  ASSERT_TRUE(start_by_hand(state).ok());
  // No request is open; a running tool wait alone is enough to count as a conversation.
  state.gateway->activity().tool_waits().insert_running(7, gateway::PendingToolWait{});
  auto answer = call(state, "migrateStorage");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kMigrationWhileBusy);
  // The refusal comes before the stop, so tracing goes on.
  EXPECT_TRUE(state.gateway.has_value());
}

TEST_F(TracingMethodsTest, MigrationWithoutInstallLocationStopsTracingFirstAndAnswersTheMoveError) {
  Dadod &state = open("migrate");
  ASSERT_TRUE(start_by_hand(state).ok());
  auto status = call(state, "inspectStorageMigration");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->is_null());
  auto answer = call(state, "migrateStorage");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "当前程序没有有效的安装位置，未移动数据");
  // Nothing is configured that could start the gateway again, so the ledger stays gone.
  EXPECT_FALSE(fs::exists(clients::gateway_recovery_ledger_path(root_)));  // the stop ran
}

TEST_F(TracingMethodsTest, TrialDestinationIsCheckedBeforeAnythingStops) {
  Dadod &state = open("trial-args");
  ASSERT_TRUE(start_by_hand(state).ok());
  struct Case {
    const char *name;
    json args;
    std::string error;
  };
  // The dot-dot row begins with the root's own path but leads out of it, so comparing the text of
  // the paths would let it through.
  const Case cases[] = {
      {"no argument", json::array(), kMissingTrialDestination},
      {"no member", json::array({json::object()}), kMissingTrialDestination},
      {"not a text", json::array({{{"destination", 5}}}), kMissingTrialDestination},
      {"outside", json::array({{{"destination", home().string()}}}), kTrialOutsideRoot},
      {"relative", json::array({{{"destination", "moved"}}}), kTrialOutsideRoot},
      {"dot-dot out of the root", json::array({{{"destination", (root_ / ".." / "elsewhere").string()}}}),
       kTrialOutsideRoot},
  };
  for (const Case &c : cases) {
    auto answer = call(state, "smokeStorageMigration", c.args);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    EXPECT_TRUE(state.gateway.has_value()) << c.name;
  }
  // The destination now lies inside the root, so the refusal comes from the flag alone: the method
  // exists only for an isolated state.
  state.isolated = false;
  auto refused = call(state, "smokeStorageMigration", json::array({{{"destination", (root_ / "x").string()}}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "当前原生版本不支持操作 smokeStorageMigration");
}

TEST_F(TracingMethodsTest, TrialMoveToATempDestinationLeavesTracingOff) {
  Dadod &state = open("trial", [](const fs::path &root) { testing::fill_storage_move_data(root); });
  ASSERT_TRUE(start_by_hand(state).ok());
  const fs::path destination = root_ / "moved";
  auto answer = call(state, "smokeStorageMigration", json::array({{{"destination", destination.string()}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Unlike migrateStorage with a selected connection, a trial move does not bring the gateway
  // back.
  EXPECT_FALSE(state.gateway.has_value());
  EXPECT_EQ((*answer)["tracingEnabled"], false);
  EXPECT_EQ((*answer)["storageMigrationResult"]["destination"], destination.string());
  const json &progress = (*answer)["migrationProgress"];
  ASSERT_TRUE(progress.is_array());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["phase"], "complete");
  EXPECT_EQ(saved_settings()["traceRoot"], (destination / "traces").string());
  EXPECT_TRUE(fs::exists(destination / "traces" / "index.json"));
  {
    std::lock_guard lock(state.trace_store->mutex);
    EXPECT_EQ(state.trace_store->store.trace_root, destination / "traces");
  }

  // The roots may not contain one another.
  auto nested = call(state, "smokeStorageMigration",
                     json::array({{{"destination", (destination / "traces" / "inner").string()}}}));
  // After the first move the source is destination/traces, and "inner" lies within it. The path is
  // still under the root, so it passes the check for the trial root and is refused by the move
  // itself.
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), "源目录和目标目录不能互相包含，原文件已保留");
}

}  // namespace
}  // namespace tessary::core

namespace tessary::core {
namespace {

// The return value is made while the lock is still held, so the caller can compare it later
// without locking.
trace::SharedPriceTable prices_of(const trace::TraceStoreHandle &store) {
  std::lock_guard lock(store->mutex);
  return store->store.prices;
}

TEST_F(TracingMethodsTest, MovedTraceStoreKeepsThePricesAndReceivesLaterOnes) {
  Dadod &state = open("prices", [](const fs::path &root) { testing::fill_storage_move_data(root); });
  state.metadata.swap_price_rules(json::array());
  // Keeps the old store alive after the state has switched to the new one, so that its prices can
  // be checked at the end.
  const trace::TraceStoreHandle before = state.trace_store;
  const trace::SharedPriceTable loaded = prices_of(before);

  auto answer = call(state, "smokeStorageMigration", json::array({{{"destination", (root_ / "moved").string()}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_NE(state.trace_store, before);
  EXPECT_EQ(prices_of(state.trace_store), loaded);

  // Rules loaded after the move go to the store in use, not to the one it replaced,
  // and the costs already summed are worked out again at the new rates.
  const auto generation = [&] {
    // Looks up state.trace_store on every call, so it reads the store in use at that moment.
    std::lock_guard lock(state.trace_store->mutex);
    return state.trace_store->store.refresh_generation->load();
  };
  // Taken after the move, so only the rule change below can account for the increase.
  const std::uint64_t before_rules = generation();
  state.metadata.swap_price_rules(json::array({{{"model", "bench-model"}, {"input", 1.0}}}));
  EXPECT_NE(prices_of(state.trace_store), loaded);
  EXPECT_EQ(prices_of(before), loaded);
  EXPECT_GT(generation(), before_rules);
}

}  // namespace
}  // namespace tessary::core
