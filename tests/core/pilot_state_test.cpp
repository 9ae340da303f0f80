/*
 * Drives the start, the snapshot and the release of the pilot state against real files in a
 * temporary home. A test prepares a data root, starts the state through `init_pilot_state` and
 * reads the outcome from the returned error, from a `getState` snapshot or from the files left on
 * disk. A started state holds its root until it is released or dropped, so a second start on the
 * same root must wait for the first to go. Callers of `dispatch_pilot_method` take the shared
 * mutex themselves, while `dispatch_rpc_method` is handed the whole shared state and is called
 * without the lock.
 */
#include "core/pilot_state.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "clients/client_identity.hpp"
#include "clients/legacy/legacy_gateway_check.hpp"
#include "core/core_messages.hpp"
#include "core/pilot_dispatch.hpp"
#include "core/rpc_dispatch.hpp"
#include "gateway/gateway_messages.hpp"
#include "support/machine_lock.hpp"
#include "support/test_home.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class PilotStateTest : public testing::TempHome {
 protected:
  // The root is passed directly in both modes; only the `--pilot-root` argument differs, and a
  // start without it comes up with `isolated` false. The returned pointer keeps the state alive,
  // and with it the hold on the root.
  Result<std::shared_ptr<SharedPilot>> init(const fs::path &root, bool isolated = true) {
    PilotOptions options;
    options.arguments = {"tessary", "--rpc"};
    if (isolated) options.arguments.insert(options.arguments.end(), {"--pilot-root", root.string()});
    return init_pilot_state(root, options);
  }
};

TEST_F(PilotStateTest, RootRulesAndMarker) {
  struct Case {
    fs::path root;
    const char *error;
  };
  const fs::path real = dir("real");
  fs::create_symlink(real, home() / "linked");
  // This text has no final newline, unlike the marker that a shared start writes in the next test;
  // an isolated start that finds it is refused.
  write_file(dir("marked") / ".tsy-rust-pilot", "isolated-rust-pilot-v1");
  // The third path is absolute but contains a `..` step, and it gets the same message as a
  // relative one. In the fourth the link is a parent of the root, not the root itself, so the
  // check has to look at the whole path and not only at its last part.
  const Case cases[] = {
      {"relative/root", "必须指定绝对路径的隔离试验目录 --pilot-root"},
      {"", "必须指定绝对路径的隔离试验目录 --pilot-root"},
      {dir("a") / ".." / "b", "必须指定绝对路径的隔离试验目录 --pilot-root"},
      {home() / "linked" / "inner", "试验目录不能经过符号链接"},
      {dir("marked"), kIsolatedMarkerMismatch},
  };
  for (const Case &c : cases) {
    auto state = init(c.root);
    ASSERT_FALSE(state.ok()) << c.root;
    EXPECT_EQ(state.error(), c.error) << c.root;
  }
}

TEST_F(PilotStateTest, FreshSharedRootWithOtherFilesGetsTheMarker) {
  const fs::path root = dir("shared");
  write_file(root / "notes.txt", "mine");
  // Foreign files in the folder do not stop a shared start. The marker is written beside them, and
  // although its text says "isolated", the state's own flag follows the arguments.
  auto state = init(root, false);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(read_file(root / ".tsy-rust-pilot"), "isolated-rust-pilot-v1\n");
  EXPECT_FALSE((*state)->state->isolated);
}

// Other users of the machine may not list session ids or read traces, conversations
// and client homes: the data folders are the owner's alone, made so at every start
// (also when an earlier version left them open).
TEST_F(PilotStateTest, DataFoldersAreTheOwnersAlone) {
  const char *folders[] = {"", "codex", "claude", "traces", "logs", "continuations"};
  const fs::path fresh = dir("fresh");
  const fs::path opened = dir("opened");
  for (const char *folder : folders) fs::create_directories(opened / folder);
  // The mode is set explicitly because what `create_directories` gives depends on the umask. With
  // 0755 the group and others can list and enter each folder, so the start has something to take
  // away.
  for (const char *folder : folders) fs::permissions(opened / folder, fs::perms(0755));
  for (const fs::path &root : {fresh, opened}) {
    auto state = init(root, false);
    ASSERT_TRUE(state.ok()) << state.error();
    for (const char *folder : folders) {
      // Masking with `perms::all` drops the set-id and sticky bits, so only the nine read, write
      // and execute bits are compared; they must come out as 0700.
      EXPECT_EQ(fs::status(root / folder).permissions() & fs::perms::all, fs::perms::owner_all) << root / folder;
    }
    (*state).reset();
  }
}

TEST_F(PilotStateTest, DamagedSettingsStayUntouchedAndShowAsLastError) {
  const fs::path root = dir("damaged");
  ASSERT_TRUE(init(root).ok());  // prepares the root, then releases it with the state
  // An array is valid JSON but not a settings object, so the wrong shape counts as damage just as
  // broken syntax would. The start still succeeds, and the damage shows only in the snapshot.
  write_file(root / "settings.json", "[]");
  auto state = init(root);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(read_file(root / "settings.json"), "[]");
  // Declared after `state`, so the lock is let go before the shared state that owns the mutex can
  // be destroyed. The other tests keep the same order.
  std::lock_guard lock((*state)->mutex);
  auto snapshot = dispatch_pilot_method(*(*state)->state, "getState", nlohmann::json::array());
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ((*snapshot)["lastError"], "设置文件损坏，原文件已保留；修复前不会覆盖连接与选择");
}

TEST_F(PilotStateTest, SettingsChangedOnDiskRefuseMutatingMethodsOnly) {
  const fs::path root = dir("fresh");
  auto state = init(root);
  ASSERT_TRUE(state.ok()) << state.error();
  // The new text is well-formed, so the refusal below is about the file having changed under a
  // running state, not about damage. Reading with `getState` goes on working, because it writes
  // nothing back.
  write_file(root / "settings.json", "{}");
  std::lock_guard lock((*state)->mutex);
  Dadod &pilot = *(*state)->state;
  auto theme = dispatch_pilot_method(pilot, "setTheme", nlohmann::json::array({"night"}));
  ASSERT_FALSE(theme.ok());
  EXPECT_EQ(theme.error(), "设置已被外部修改，外部文件与本次输入已保留；请重新打开应用读取最新设置后重试");
  EXPECT_TRUE(dispatch_pilot_method(pilot, "getState", nlohmann::json::array()).ok());
  // Names differ byte for byte: another case is another (unsupported) name.
  auto cased = dispatch_pilot_method(pilot, "GetState", nlohmann::json::array());
  ASSERT_FALSE(cased.ok());
  EXPECT_EQ(cased.error(), "当前原生版本不支持操作 GetState");
}

TEST_F(PilotStateTest, CoreRefusalsOfMethodsAnsweredElsewhere) {
  auto state = init(dir("refusals"));
  ASSERT_TRUE(state.ok());
  std::lock_guard lock((*state)->mutex);
  Dadod &pilot = *(*state)->state;
  auto repair = dispatch_pilot_method(pilot, "repairApplication", nlohmann::json::array());
  EXPECT_EQ(repair.error(), kQuickRepairNeedsSharedFlow);
  // The flags are set by hand to reach each refusal in turn. `resetting` comes last because it
  // turns away even `getState`, which otherwise answers.
  pilot.rpc = false;
  auto reset = dispatch_pilot_method(pilot, "resetApplication", nlohmann::json::array());
  EXPECT_EQ(reset.error(), kResetNeedsMainWindow);
  pilot.resetting = true;
  auto refused = dispatch_pilot_method(pilot, "getState", nlohmann::json::array());
  EXPECT_EQ(refused.error(), "正在重置，请等待应用重新启动");
}

TEST_F(PilotStateTest, RunnerReadsMethodAndArgsLeniently) {
  auto state = init(dir("runner"));
  ASSERT_TRUE(state.ok());
  auto no_method = dispatch_rpc_method(**state, nlohmann::json::object());
  // The message ends in a space, the place where the method name goes: a missing `method` is
  // handled as a nameless method and gets the ordinary unsupported answer. A request that is not
  // an object at all, such as the number 5 below, ends the same way.
  EXPECT_EQ(no_method.error(), "当前原生版本不支持操作 ");
  // `args` is an object here instead of an array. It does not make the request fail, since
  // `getState` needs no arguments.
  auto object_args = dispatch_rpc_method(**state, {{"method", "getState"}, {"args", {{"x", 1}}}});
  EXPECT_TRUE(object_args.ok());
  auto not_object = dispatch_rpc_method(**state, nlohmann::json(5));
  EXPECT_EQ(not_object.error(), "当前原生版本不支持操作 ");
}

TEST_F(PilotStateTest, SnapshotShowsTheCodexConfigurationError) {
  const fs::path root = dir("codex-error");
  auto state = init(root);
  ASSERT_TRUE(state.ok());
  // Broken only after the start, so the error cannot be one remembered from `init`: the snapshot
  // has to look at the file again. The wording is left open and only a non-empty string is asked
  // for.
  write_file(root / "codex" / "config.toml", "model = [unclosed");
  std::lock_guard lock((*state)->mutex);
  auto snapshot = dispatch_pilot_method(*(*state)->state, "getState", nlohmann::json::array());
  ASSERT_TRUE(snapshot.ok());
  EXPECT_TRUE((*snapshot)["lastError"].is_string());
  EXPECT_FALSE((*snapshot)["lastError"].get<std::string>().empty());
}

TEST_F(PilotStateTest, SecondStateOnTheSameRootMeetsTheLock) {
  const fs::path root = dir("locked");
  auto first = init(root);
  ASSERT_TRUE(first.ok());
  auto second = init(root);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kDataDirContention);
  // `first` still owns the state object here; the explicit release alone must free the root, or
  // the third start would meet the same contention as the second.
  ASSERT_TRUE(release_pilot_for_exit(*(*first)->state).ok());
  EXPECT_TRUE(init(root).ok());
}

// Whoever listens to the state's changes (the window's state pump) learns of the end of
// the state from the release: a waiting receiver sees the channel closed.
TEST_F(PilotStateTest, ReleaseClosesTheStateChangeAnnouncements) {
  auto shared = init(dir("changes"));
  ASSERT_TRUE(shared.ok());
  auto receiver = (*shared)->state->state_changes->subscribe();
  (*shared)->state->state_changes->send(std::optional<std::string>("settings"));
  // Taking the one queued message before the release leaves the receiver with nothing pending, so
  // the `try_receive` after it reports the channel itself.
  auto first = receiver.try_receive();
  ASSERT_EQ(first.kind, net::BroadcastReceived<std::optional<std::string>>::Kind::message);
  ASSERT_TRUE(release_pilot_for_exit(*(*shared)->state).ok());
  EXPECT_EQ(receiver.try_receive().kind, net::BroadcastReceived<std::optional<std::string>>::Kind::closed);
}

}  // namespace
}  // namespace tessary::core

namespace tessary::core {
namespace {

// A gateway started by hand (the route plan is not part of this build) shows in the
// snapshot and goes away with the state's stop.
TEST_F(PilotStateTest, RunningGatewayShowsInTheSnapshotUntilStopped) {
  const fs::path root = dir("gateway");
  auto shared = init(root);
  ASSERT_TRUE(shared.ok()) << shared.error();
  std::lock_guard lock((*shared)->mutex);
  Dadod &state = *(*shared)->state;

  gateway::GatewayStartContext context;
  context.port = gateway::gateway_listen_port(true);
  context.wiring = client_wiring_state(state);
  // Replaces the state's own answer, so no client counts as enabled by default in this start.
  context.wiring.client_default_enabled = [](std::string_view) { return false; };
  context.log_root = root / "logs";
  context.trace_store = state.trace_store;
  context.io_threads = 1;
  // An empty plan stands in for the readiness check, so the start needs no connection, model or
  // client file.
  context.check_client_route_ready = []() -> Result<gateway::GatewayRoutePlan> { return gateway::GatewayRoutePlan{}; };
  gateway::GatewayStopContext stop;
  // Stopping gets the same wiring and trace store as the start, so both ends work on the same
  // client files and the same traces.
  stop.wiring = context.wiring;
  stop.trace_store = state.trace_store;
  // This is the gateway layer's function, which fills the optional it is given. The tests below
  // call the core function of the same name, which takes the whole state and does its own checks
  // first.
  auto started = gateway::start_gateway(state.gateway, context, stop);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(state.gateway.has_value());

  auto running = dispatch_pilot_method(state, "getState", nlohmann::json::array());
  ASSERT_TRUE(running.ok());
  EXPECT_EQ((*running)["tracingEnabled"], true);
  EXPECT_EQ((*running)["localBaseUrl"], "http://127.0.0.1:" + std::to_string(state.gateway->port()));
  EXPECT_EQ((*running)["backgroundGatewayAction"], "close");
  EXPECT_EQ((*running)["readiness"]["proxyListening"], true);

  auto stopped = stop_idle_gateway(state);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_FALSE(state.gateway.has_value());
  auto after = dispatch_pilot_method(state, "getState", nlohmann::json::array());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)["tracingEnabled"], false);
  EXPECT_EQ((*after)["localBaseUrl"], nullptr);
  // The two snapshots differ in content, so the revision must have grown between them; comparing
  // for "greater" leaves open by how many steps.
  EXPECT_GT((*after)["revision"].get<int>(), (*running)["revision"].get<int>());
}

}  // namespace
}  // namespace tessary::core

namespace tessary::core {
namespace {

TEST_F(PilotStateTest, GatewayStartRefusals) {
  auto shared = init(dir("refused-start"));
  ASSERT_TRUE(shared.ok());
  std::lock_guard lock((*shared)->mutex);
  Dadod &state = *(*shared)->state;
  auto unready = start_gateway(state);
  ASSERT_FALSE(unready.ok());
  EXPECT_EQ(unready.error(), gateway::kNoClientConfigured);
  // Nothing else has changed since the first refusal, so the lack of a configured client still
  // holds. Getting the recovery text now shows that a recovery error is looked at before the
  // client setup, and that it is passed on word for word.
  state.startup_recovery_error = "恢复字段损坏";
  auto blocked = start_gateway(state);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "恢复字段损坏");
  EXPECT_FALSE(state.gateway.has_value());
  // Stopping when no gateway runs is a success, so callers need not test for one first.
  EXPECT_TRUE(stop_idle_gateway(state).ok());
}

}  // namespace
}  // namespace tessary::core

namespace tessary::core {
namespace {

TEST_F(PilotStateTest, DamagedTakeoverLedgerIsKeptAndBlocksTheGateway) {
  const fs::path root = dir("ledger");
  ASSERT_TRUE(init(root).ok());
  // The ledger is well-formed JSON, so it is refused for what its fields hold and not for its
  // syntax.
  const std::string ledger = R"({"before": 5, "managed": "x", "codexManaged": true})";
  write_file(root / "gateway-recovery.json", ledger);
  write_file(root / "codex" / "config.toml", "model = \"mine\"\n");
  auto shared = init(root);
  // A ledger that cannot be used does not fail the start. The state comes up carrying the error,
  // shows it in the snapshot and refuses the gateway with the same text, while the ledger and the
  // client file keep their bytes.
  ASSERT_TRUE(shared.ok()) << shared.error();
  std::lock_guard lock((*shared)->mutex);
  Dadod &state = *(*shared)->state;
  ASSERT_TRUE(state.startup_recovery_error.has_value());
  EXPECT_EQ(*state.startup_recovery_error, "恢复字段损坏");
  EXPECT_EQ(read_file(root / "gateway-recovery.json"), ledger);
  EXPECT_EQ(read_file(root / "codex" / "config.toml"), "model = \"mine\"\n");
  // `rfind(prefix, 0)` can match only at position 0, which makes it a starts-with test. `npos` for
  // each entry means that no ledger was set aside as if it had been used.
  for (const auto &entry : fs::directory_iterator(root))
    EXPECT_EQ(entry.path().filename().string().rfind("gateway-recovered-", 0), std::string::npos);
  auto snapshot = dispatch_pilot_method(state, "getState", nlohmann::json::array());
  EXPECT_EQ((*snapshot)["lastError"], "恢复字段损坏");
  EXPECT_EQ(start_gateway(state).error(), "恢复字段损坏");
}

TEST_F(PilotStateTest, TakeoverLedgerOfUntouchedFilesIsConsumedAndKeptAside) {
  const fs::path root = dir("ledger-ok");
  ASSERT_TRUE(init(root).ok());
  // Neither client is recorded as taken over, so there is nothing to undo and the ledger can be
  // retired at once.
  const std::string ledger = R"({"codexManaged": false, "claude": null})";
  write_file(root / "gateway-recovery.json", ledger);
  auto shared = init(root);
  ASSERT_TRUE(shared.ok()) << shared.error();
  // The streamed part is evaluated only when the expectation fails, and then the optional holds a
  // value, so dereferencing it here is sound.
  EXPECT_FALSE((*shared)->state->startup_recovery_error.has_value()) << *(*shared)->state->startup_recovery_error;
  EXPECT_FALSE(fs::exists(root / "gateway-recovery.json"));
  int kept = 0;
  for (const auto &entry : fs::directory_iterator(root))
    if (entry.path().filename().string().rfind("gateway-recovered-", 0) == 0) {
      ++kept;
      EXPECT_EQ(read_file(entry.path()), ledger);
    }
  // Exactly one copy: the retired ledger must neither be lost nor be written out twice. The loop
  // above has already compared its bytes with the original.
  EXPECT_EQ(kept, 1);
}

}  // namespace
}  // namespace tessary::core

namespace tessary::core {
namespace {

TEST_F(PilotStateTest, RouteClientsFollowTheirRouteWithoutAGateway) {
  const fs::path root = dir("routes");
  ASSERT_TRUE(init(root).ok());
  // Three ways to write a route: switched off, without an `enabled` field, and switched on. The
  // table below expects the middle one to count as enabled.
  write_file(root / "settings.json",
             R"({"clientRoutes": {"opencode": {"enabled": false}, "qoder": {}, "cline": {"enabled": true}}})");
  auto shared = init(root);
  ASSERT_TRUE(shared.ok()) << shared.error();
  std::lock_guard lock((*shared)->mutex);
  auto snapshot = dispatch_pilot_method(*(*shared)->state, "getState", nlohmann::json::array());
  ASSERT_TRUE(snapshot.ok());
  const nlohmann::json &clients = (*snapshot)["clients"];
  ASSERT_EQ(clients.size(), 5u) << clients.dump();
  struct Expected {
    const char *id, *status, *status_text, *detail;
    bool enabled;
  };
  const Expected expected[] = {
      {"cline", "idle", "待命", "客户端直连", true},
      {"opencode", "off", "已暂停", "客户端直连", false},
      {"qoder", "idle", "待命", "客户端直连", true},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    // The expected rows are entries 2 to 4 of the five, and they follow the snapshot's order
    // rather than the order in the settings text. For `i` = 1 this reads `clients[3]`, the
    // `opencode` entry whose label is checked at the end.
    const nlohmann::json &entry = clients[i + 2];
    EXPECT_EQ(entry["id"], expected[i].id);
    EXPECT_EQ(entry["status"], expected[i].status) << expected[i].id;
    EXPECT_EQ(entry["statusText"], expected[i].status_text) << expected[i].id;
    EXPECT_EQ(entry["detail"], expected[i].detail) << expected[i].id;
    EXPECT_EQ(entry["enabled"], expected[i].enabled) << expected[i].id;
  }
  EXPECT_EQ(clients[3]["label"], clients::client_display_label("opencode"));
}

}  // namespace
}  // namespace tessary::core

namespace tessary::core {
namespace {

TEST_F(PilotStateTest, CustomBackgroundBecomesADataUrlOnlyForAPlainNamedFile) {
  const fs::path root = dir("appearance");
  ASSERT_TRUE(init(root).ok());
  // Neither this name nor `jpeg` has an extension, so the type in the data URL has to come from
  // the leading bytes. The three bytes FF D8 78 of the second file encode to `/9h4`.
  write_file(root / "appearance" / "bg-1", std::string("\x89PNG", 4) + "rest");
  write_file(root / "appearance" / "jpeg",
             "\xFF\xD8"
             "x");
  // Begins with the same four bytes as `bg-1`; the dot in its name sets it apart.
  write_file(root / "appearance" / "bg.png", std::string("\x89PNG", 4));
  // Points at the very file that is accepted under its own name, so the refusal of `linked` rests
  // on its being a link.
  fs::create_symlink(root / "appearance" / "bg-1", root / "appearance" / "linked");
  struct Case {
    const char *file;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"bg-1", "data:image/png;base64,iVBOR3Jlc3Q="},
      {"jpeg", "data:image/jpeg;base64,/9h4"},
      {"bg.png", std::nullopt},
      {"linked", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const Case &c : cases) {
    // Written while no state is alive, since each round drops its state at the end. The next start
    // therefore reads the text as its own settings and not as an outside change.
    write_file(root / "settings.json",
               std::string(R"({"traceAppearance": {"customImageFile": ")") + c.file + R"(", "skin": "classic"}})");
    auto shared = init(root);
    ASSERT_TRUE(shared.ok()) << shared.error();
    std::lock_guard lock((*shared)->mutex);
    auto snapshot = dispatch_pilot_method(*(*shared)->state, "getState", nlohmann::json::array());
    ASSERT_TRUE(snapshot.ok());
    const nlohmann::json &appearance = (*snapshot)["traceAppearance"];
    EXPECT_EQ(appearance["skin"], "classic");
    // A refused image leaves the key out altogether instead of setting it to null, and the other
    // appearance values, such as `skin`, still come through.
    if (c.url)
      EXPECT_EQ(appearance["customImageUrl"], *c.url) << c.file;
    else
      EXPECT_FALSE(appearance.contains("customImageUrl")) << c.file;
  }
}

}  // namespace
}  // namespace tessary::core

namespace tessary::core {
namespace {

// The client wiring reads a connection's recorded binding through the accounts layer's
// form; a wiring state without that check would fail on the first wired connection.
TEST_F(PilotStateTest, WiringStateChecksNativeAuthBindingsWithTheAccountsForm) {
  auto shared = init(dir("wiring"));
  ASSERT_TRUE(shared.ok()) << shared.error();
  std::lock_guard lock((*shared)->mutex);
  const clients::ClientWiringState wiring = client_wiring_state(*(*shared)->state);
  // Asserted before use, because calling an empty function object would throw instead of giving a
  // readable failure.
  ASSERT_TRUE(wiring.is_valid_binding);
  EXPECT_TRUE(wiring.is_valid_binding(
      {{"connectionId", "c"}, {"accountId", "a"}, {"baseUrl", "https://x/v1"}, {"headers", nlohmann::json::object()}}));
  EXPECT_FALSE(wiring.is_valid_binding({{"connectionId", "c"}, {"baseUrl", "https://x/v1"}}));
}

// Files an older gateway helper left behind; the fallback record names a port of its
// range where nothing listens, which the test keeps closed.
class LegacyHelperTest : public testing::TempHome {
 protected:
  static constexpr const char *kFallbacks =
      R"({"version": 1, "localBaseUrl": "http://127.0.0.1:45239", "clients": [{"client": "claude-cli"}]})";
  void SetUp() override {
    TempHome::SetUp();
    // `GTEST_SKIP` returns from `SetUp`, and the test body is then not run: without the ports
    // being held closed, an outside listener could change the results.
    if (!closed_ports_.failure().empty()) GTEST_SKIP() << closed_ports_.failure();
    root_ = dir("helper");
    ASSERT_TRUE(init().ok());  // prepares the root, then releases it with the state
  }
  Result<std::shared_ptr<SharedPilot>> init() {
    PilotOptions options;
    options.arguments = {"tessary", "--rpc", "--pilot-root", root_.string()};
    return init_pilot_state(root_, options);
  }
  void leave_helper_files(const std::string &fallbacks) {
    write_file(root_ / "gateway" / "control.token", "token-text");
    write_file(root_ / "gateway" / "client-fallbacks.json", fallbacks);
  }
  // Runs one whole start and drops the state on return, so the root is free for the next call. "no
  // state" equals neither `nullopt` nor an expected message, so a failed start also fails the
  // caller's comparison.
  std::optional<std::string> recovery_error() {
    auto state = init();
    EXPECT_TRUE(state.ok()) << state.error();
    if (!state.ok()) return "no state";
    return (*state)->state->startup_recovery_error;
  }
  fs::path root_;

 private:
  // Members are built in the order of declaration and destroyed in reverse, so the machine-wide
  // lock is taken before the ports are touched and given up only after they are let go.
  testing::MachineLock legacy_ports_{"legacy-ports"};
  testing::ClosedLoopbackPorts closed_ports_{clients::kFirstLegacyPort, clients::kLastLegacyPort};
};

TEST_F(LegacyHelperTest, UnreferencedHelperFilesAreBackedUpThenRemoved) {
  leave_helper_files(kFallbacks);
  EXPECT_EQ(recovery_error(), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "gateway" / "control.token"));
  EXPECT_FALSE(fs::exists(root_ / "gateway" / "client-fallbacks.json"));
  nlohmann::json files = {{"gateway/client-fallbacks.json", kFallbacks}, {"gateway/control.token", "token-text"}};
  // The backup's name contains the SHA-256 of its own text, so the layout matters too: a different
  // indent would change both the content and the file name looked for below.
  const std::string backup = nlohmann::json{{"version", 1}, {"files", files}}.dump(2);
  EXPECT_EQ(read_file(root_ / ("legacy-recovery-helper-" + base::sha256_hex(backup) + ".json")), backup);
}

TEST_F(LegacyHelperTest, HelperStillNamedByAClientStaysAndBlocksTheGateway) {
  leave_helper_files(kFallbacks);
  // The port is not the 45239 of the fallback record, so the search for remaining references
  // cannot be limited to the recorded address.
  write_file(root_ / "claude" / "settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:45240"}})");
  EXPECT_EQ(recovery_error(), "旧客户端仍引用本产品本地路由；恢复记录和 fallback 已保留，请恢复直连后重试");
  EXPECT_EQ(read_file(root_ / "gateway" / "control.token"), "token-text");
  for (const auto &entry : fs::directory_iterator(root_))
    EXPECT_FALSE(entry.path().filename().string().starts_with("legacy-recovery-helper-")) << entry.path();
}

TEST_F(LegacyHelperTest, ForeignFallbackRecordsAreKept) {
  struct Case {
    std::string fallbacks;
    std::string claude_settings;
    const char *error;
  };
  // The first four records are each refused for their own content. The last pairs a valid record
  // with client settings that do not parse: whether that client still uses the helper cannot be
  // told, so the record stays.
  const Case cases[] = {
      {R"({"version": 1, "localBaseUrl": "http://127.0.0.1:45239", "clients": [{}, {}, {}]})", "",
       kOldGatewayFallbackClientInvalid},
      {R"({"version": 2, "localBaseUrl": "http://127.0.0.1:45239", "clients": []})", "",
       kOldGatewayFallbackIdentityInvalid},
      {R"({"version": 1, "localBaseUrl": "http://127.0.0.1:8080", "clients": []})", "",
       kOldGatewayFallbackIdentityInvalid},
      {R"({"version": 1, "localBaseUrl": "http://127.0.0.1:45239", "clients": [{"client": "other"}]})", "",
       kOldGatewayFallbackIdentityInvalid},
      {kFallbacks, "{broken", "Claude 客户端 JSON 损坏，未清理 fallback"},
  };
  for (const Case &c : cases) {
    leave_helper_files(c.fallbacks);
    if (!c.claude_settings.empty()) write_file(root_ / "claude" / "settings.json", c.claude_settings);
    EXPECT_EQ(recovery_error(), c.error) << c.fallbacks;
    EXPECT_EQ(read_file(root_ / "gateway" / "client-fallbacks.json"), c.fallbacks);
    // Only the last case writes this file; `fs::remove` merely returns false when it is missing.
    fs::remove(root_ / "claude" / "settings.json");
  }
}

// The older proxy's field ledger of Claude Code, pointing it at 127.0.0.1:45240.
nlohmann::json legacy_claude_ledger(const fs::path &settings) {
  return {{"client", "claude"},
          {"version", 2},
          {"configPath", settings.string()},
          {"writtenLocalUrl", "http://127.0.0.1:45240"},
          {"fields", nlohmann::json::array({{{"format", "json-env"},
                                             {"key", "ANTHROPIC_BASE_URL"},
                                             {"writtenValue", "http://127.0.0.1:45240"},
                                             {"previous", {{"present", false}}}}})}};
}

TEST_F(LegacyHelperTest, OlderProxyEditsAreUndoneBeforeTheHelperFilesAreCleared) {
  leave_helper_files(kFallbacks);
  const fs::path settings = root_ / "claude" / "settings.json";
  write_file(settings, R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:45240"}})");
  write_file(root_ / "trace-client-backups" / "claude.json", legacy_claude_ledger(settings).dump());
  // The same address in the same file blocks the cleanup in
  // `HelperStillNamedByAClientStaysAndBlocksTheGateway`. Here the ledger lets the edit be undone
  // first, so no reference is left when the helper files are examined.
  EXPECT_EQ(recovery_error(), std::nullopt);
  // With `present` false there is no earlier value to put back, so the key is removed, and the
  // `env` object it leaves empty goes as well.
  EXPECT_EQ(read_file(settings), "{}\n");
  EXPECT_FALSE(fs::exists(root_ / "trace-client-backups" / "claude.json"));
  EXPECT_FALSE(fs::exists(root_ / "gateway" / "client-fallbacks.json"));
}

TEST_F(LegacyHelperTest, RefusedOlderProxyLedgerBecomesTheRecoveryError) {
  const fs::path settings = root_ / "claude" / "settings.json";
  const std::string text = R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:45240"}})";
  write_file(settings, text);
  nlohmann::json ledger = legacy_claude_ledger(settings);
  // The file is still called `claude.json`, so its name and its content now disagree about the
  // client. The ledger is refused as a whole, and the settings keep the proxy's address.
  ledger["client"] = "codex";
  write_file(root_ / "trace-client-backups" / "claude.json", ledger.dump());
  EXPECT_EQ(recovery_error(), "旧版恢复账本身份不匹配，已保留");
  EXPECT_EQ(read_file(settings), text);
  EXPECT_TRUE(fs::exists(root_ / "trace-client-backups" / "claude.json"));
}

TEST_F(LegacyHelperTest, UnreadableHelperFilesStopTheStart) {
  struct Case {
    const char *name;
    std::function<void()> leave;
    const char *error;
  };
  // These make `init` itself fail, whereas the refusals above let the state start and only fill
  // `startup_recovery_error`. The link's target holds ordinary token text, so the link alone is
  // the cause.
  const Case cases[] = {
      {"linked token",
       [&] {
         write_file(root_ / "elsewhere", "token-text");
         fs::create_directories(root_ / "gateway");
         fs::create_symlink(root_ / "elsewhere", root_ / "gateway" / "control.token");
       },
       "旧 Gateway 路径经过符号链接，未迁移"},
      {"half-written fallbacks",
       [&] { write_file(root_ / "gateway" / "client-fallbacks.json", R"({"version": 1, "loc)"); },
       "旧 Gateway 生命周期文件损坏，未改写原配置"},
  };
  for (const Case &c : cases) {
    // Clears what the previous case left. `remove_all` deletes a symbolic link itself and does not
    // follow it to its target.
    fs::remove_all(root_ / "gateway");
    c.leave();
    auto state = init();
    ASSERT_FALSE(state.ok()) << c.name;
    EXPECT_EQ(state.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tessary::core
