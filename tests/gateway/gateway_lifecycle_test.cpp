#include "gateway/gateway_lifecycle.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/gateway_wiring.hpp"
#include "gateway/gateway_harness.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_home.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/files/trace_writer.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/trace_record_capture.hpp"

namespace tessary::gateway {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::FakeHttpServer;
using tessary::testing::read_file;
using tessary::testing::ScriptedResponse;
using tessary::testing::write_file;

const char *const kUserToml = R"(# my Codex settings
model = "mine-large"   # the one I like
model_provider = "mine"

[model_providers.mine]
name = "Mine"
base_url = "https://mine.test/v1"
env_key = "MINE_KEY"
)";

const char *const kUserClaude =
    "{\n  \"env\": {\"ANTHROPIC_API_KEY\": \"sk-ant-own\", \"EDITOR\": \"vi\"},\n"
    "  \"permissions\": {\"allow\": []}\n}\n";

class GatewayLifecycleTest : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    data_dir_ = dir("data");
    trace_root_ = dir("traces");
    write_file(config_toml(), kUserToml);
    write_file(claude_settings(), kUserClaude);
    auto loaded = trace::load_trace_index(trace_root_, 1ull << 40, false, data_dir_);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    store_ = *loaded;

    store::Provider codex;
    codex.id = "acme";
    codex.codex_provider_id = "acme";
    codex.display_name = "Acme";
    codex.base_url = upstream_.base_url() + "/v1";
    codex.bearer_token = "sk-acme";
    codex.adapter = "responses";
    codex.codex_model = "acme-large";
    settings_.connections.push_back(codex);
    settings_.selected["codex"] = "acme";
    settings_.codex_enhancements["preserveOfficialLogin"] = false;
  }
  void TearDown() override {
    if (running_) (void)stop_gateway(running_, stop_context(), true);
    TempHome::TearDown();
  }

  fs::path config_toml() const { return home() / ".codex" / "config.toml"; }
  fs::path claude_settings() const { return home() / ".claude" / "settings.json"; }

  clients::ClientWiringState wiring() const {
    clients::ClientWiringState s;
    s.data_dir = data_dir_;
    s.home = home();
    s.codex_home = home() / ".codex";
    s.claude_dir = home() / ".claude";
    s.settings = settings_;
    s.isolation_root = home();
    s.executable = "/opt/tessary/bin/tessary";
    s.codex_auth_identity = [](std::string_view) { return false; };
    s.codex_auth_kind = [] { return std::string("unknown"); };
    s.client_route_protocol = [](const store::Provider &, std::string_view) { return false; };
    s.resolve_connection_protocol = [](const store::Provider &, std::string_view, std::string_view) {
      return std::string("responses");
    };
    s.is_valid_binding = [](const json &binding) { return binding.is_object(); };
    s.client_default_enabled = [](std::string_view) { return true; };
    // Claude Code runs on the user's own key and goes through the gateway as it is.
    s.check_claude_takeover = [](const fs::path &path) -> Result<std::optional<std::string>> {
      return std::optional<std::string>(read_file(path));
    };
    return s;
  }

  // Codex on the fake service's Responses API, Claude Code on its Messages API.
  GatewayRoutePlan plan() const {
    GatewayRoutePlan out;
    out.codex.connection = settings_.connections[0];
    out.codex_target = std::make_shared<RouteTarget>(RouteTarget{settings_.connections[0], false, false});
    out.claude_target = testing::route_to("claude-own", upstream_.base_url(), "anthropic-messages", "sk-ant-own");
    return out;
  }

  GatewayStartContext start_context() const {
    GatewayStartContext c;
    c.port = gateway_listen_port(true);
    c.wiring = wiring();
    c.log_root = data_dir_ / "logs";
    c.trace_store = store_;
    c.check_client_route_ready = [this]() -> Result<GatewayRoutePlan> { return plan(); };
    c.model_read_timeout = read_timeout_;
    c.io_threads = 2;
    return c;
  }
  GatewayStopContext stop_context() const {
    GatewayStopContext c;
    c.wiring = wiring();
    c.trace_store = store_;
    c.grace = std::chrono::milliseconds(2000);
    return c;
  }

  Status start() { return start_gateway(running_, start_context(), stop_context()); }

  testing::RawAnswer post(const std::string &path, const json &body, const std::string &headers = "") {
    const std::uint16_t port = running_->port();
    return testing::raw_exchange(
        port, testing::request_text("POST", path, port, "Content-Type: application/json\r\n" + headers,
                                    base::wire_json(body)));
  }

  // A stop answers before the lease's last sync of the file system ended: the lease is
  // free once it did.
  bool lease_free() const {
    (void)trace::wait_for_lease_retirement(*store_, std::chrono::minutes(1));
    auto lease = trace::acquire_trace_write_lease(trace_root_);
    return lease.ok();
  }

  // The finished records of a conversation; waits (at most 20 s) for `count` of them,
  // since a record is written once the client's answer has closed.
  std::vector<json> records(const std::string &conversation_key, std::size_t count,
                            std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const fs::path log = trace_root_ / (trace::session_id_for_key(conversation_key) + ".jsonl");
    std::vector<json> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (bool first = true; first || std::chrono::steady_clock::now() < deadline; first = false) {
      out.clear();
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);)
        if (auto parsed = base::try_parse_json(line))
          if (auto hydrated = trace::hydrate_trace_record(log, *parsed); hydrated.ok()) out.push_back(*hydrated);
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }

  fs::path data_dir_;
  fs::path trace_root_;
  trace::TraceStoreHandle store_;
  store::Settings settings_;
  testing::FakeModelService upstream_;
  std::chrono::milliseconds read_timeout_ = kModelReadTimeout;
  std::optional<GatewayHandle> running_;
};

TEST_F(GatewayLifecycleTest, StartWiresBothClientsAnswersBothDialectsAndStopPutsTheFilesBack) {
  // A damaged service-switching runtime never stops a start: switching starts empty.
  write_file(data_dir_ / "service-switching-runtime.json", "{not json");
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(running_.has_value());
  const std::uint16_t port = running_->port();
  EXPECT_NE(port, 0);
  EXPECT_FALSE(lease_free());  // held while the gateway runs

  // Both clients now point at the system-chosen port.
  const std::string local = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_NE(read_file(config_toml()).find(local + "/v1"), std::string::npos) << read_file(config_toml());
  EXPECT_NE(read_file(claude_settings()).find(local), std::string::npos) << read_file(claude_settings());

  // A second start changes nothing.
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(running_->port(), port);

  testing::RawAnswer codex = post("/v1/responses", {{"model", "acme-large"}, {"input", "hi"}}, "session_id: s1\r\n");
  ASSERT_EQ(codex.status, 200u) << codex.body;
  EXPECT_NE(codex.body.find("hello from upstream"), std::string::npos) << codex.body;
  testing::RawAnswer claude = post(
      "/_tsy/claude/v1/messages",
      {{"model", "claude-x"}, {"max_tokens", 10}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}},
      "anthropic-version: 2023-06-01\r\n");
  ASSERT_EQ(claude.status, 200u) << claude.body;
  EXPECT_EQ(json::parse(claude.body)["content"][0]["text"], "hello from messages");
  // An answer of declared length passed through as it came is traced as whole, though the
  // client side lets its body go once the length has passed.
  std::vector<json> traced = records("codex-cli:s1", 1);
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_TRUE(base::json_member_or_null(traced[0], "error").is_null()) << traced[0].dump(2);

  ASSERT_TRUE(stop_gateway(running_, stop_context(), false).ok());
  EXPECT_FALSE(running_.has_value());
  EXPECT_EQ(read_file(config_toml()), kUserToml);
  EXPECT_EQ(read_file(claude_settings()), kUserClaude);
  EXPECT_FALSE(fs::exists(clients::gateway_recovery_ledger_path(data_dir_)));
  EXPECT_TRUE(lease_free());
  EXPECT_FALSE(testing::raw_exchange(port, testing::request_text("GET", "/v1/models", port)).ok);
}

// Answers given while the trace writer is still busy: their records are on disk when
// the stop returns, written under the gateway's own lease, and nothing holds a lease
// afterwards.
TEST_F(GatewayLifecycleTest, StopWritesTheRecordsOfAnsweredRequestsBeforeTheLeaseGoes) {
  constexpr int kSessions = 3;
  ASSERT_TRUE(start().ok());
  trace::RecordJob slow;
  slow.build = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::vector<trace::ReadyRecord>{};
  };
  trace::enqueue_record_job(store_, std::move(slow));
  for (int i = 0; i < kSessions; ++i) {
    testing::RawAnswer got = post("/v1/responses", {{"model", "acme-large"}, {"input", "hi"}},
                                  "session_id: late" + std::to_string(i) + "\r\n");
    ASSERT_EQ(got.status, 200u) << got.body;
  }
  ASSERT_TRUE(stop_gateway(running_, stop_context(), false).ok());
  EXPECT_TRUE(lease_free());
  for (int i = 0; i < kSessions; ++i) {
    const std::string key = "codex-cli:late" + std::to_string(i);
    EXPECT_EQ(records(key, 1, std::chrono::seconds(0)).size(), 1u) << key;
  }
}

TEST_F(GatewayLifecycleTest, BusyPortFailsNamingThePortAndLeavesLeaseAndFilesAlone) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t busy = taken.local_endpoint().port();
  GatewayStartContext context = start_context();
  context.port = busy;
  Status started = start_gateway(running_, context, stop_context());
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().find("Gateway 端口 " + std::to_string(busy) + " 无法监听"), std::string::npos)
      << started.error();
  EXPECT_FALSE(running_.has_value());
  EXPECT_TRUE(lease_free());
  EXPECT_EQ(read_file(config_toml()), kUserToml);
  EXPECT_EQ(read_file(claude_settings()), kUserClaude);
  EXPECT_FALSE(fs::exists(clients::gateway_recovery_ledger_path(data_dir_)));
}

TEST_F(GatewayLifecycleTest, DamagedTraceIndexRefusesTheStartAndFreesTheLease) {
  struct Case {
    const char *text;
    const char *message;
  };
  for (const Case &c : {Case{"[", kTraceIndexDamaged}, Case{"[]", kTraceIndexInvalid}}) {
    write_file(trace_root_ / "index.json", c.text);
    Status started = start();
    ASSERT_FALSE(started.ok()) << c.text;
    EXPECT_EQ(started.error(), c.message);
    EXPECT_FALSE(running_.has_value());
    EXPECT_TRUE(lease_free()) << c.text;
    EXPECT_EQ(read_file(config_toml()), kUserToml);
  }
}

TEST_F(GatewayLifecycleTest, IndexChangedOnDiskSinceLoadingIsTakenOverAtStart) {
  write_file(trace_root_ / "index.json", "{\n  \"sessions\": [],\n  \"usageResetAt\": 5,\n  \"version\": 1\n}");
  ASSERT_TRUE(start().ok());
  std::lock_guard lock(store_->mutex);
  EXPECT_EQ(base::json_unsigned(base::json_member(store_->store.index, "usageResetAt")), 5u);
}

TEST_F(GatewayLifecycleTest, BlockingNoticeAndMissingRoutesEndTheStartBeforeAnythingIsTaken) {
  GatewayStartContext noticed = start_context();
  noticed.blocking_notice = "先处理启动问题";
  Status blocked = start_gateway(running_, noticed, stop_context());
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "先处理启动问题");

  GatewayStartContext unready = start_context();
  unready.check_client_route_ready = []() -> Result<GatewayRoutePlan> { return fail("请先选择或输入模型"); };
  Status refused = start_gateway(running_, unready, stop_context());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "请先选择或输入模型");
  EXPECT_FALSE(running_.has_value());
  EXPECT_TRUE(lease_free());
  EXPECT_EQ(read_file(config_toml()), kUserToml);
}

TEST_F(GatewayLifecycleTest, StopRefusesWhileAnAnswerRunsUnlessForced) {
  ASSERT_TRUE(start().ok());
  auto lease = request_status_gate(running_->state()->services().activity);
  ASSERT_TRUE(lease.ok());
  Status refused = stop_gateway(running_, stop_context(), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "1 个回复正在生成或连接仍在使用。");
  ASSERT_TRUE(running_.has_value());
  EXPECT_FALSE(running_->activity().stopping());
  EXPECT_NE(read_file(config_toml()), kUserToml);  // still wired

  ASSERT_TRUE(stop_gateway(running_, stop_context(), true).ok());
  EXPECT_FALSE(running_.has_value());
  EXPECT_EQ(read_file(config_toml()), kUserToml);
  EXPECT_TRUE(lease_free());
}

TEST_F(GatewayLifecycleTest, RestoreRefusedByAnOutsideChangeKeepsTheGatewayRunning) {
  ASSERT_TRUE(start().ok());
  std::string changed = read_file(config_toml());
  const std::string port_text = std::to_string(running_->port());
  changed.replace(changed.find("127.0.0.1:" + port_text), 10 + port_text.size(), "example.test:1");
  write_file(config_toml(), changed);
  Status refused = stop_gateway(running_, stop_context(), true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("恢复直连未完成：", 0), 0u) << refused.error();
  ASSERT_TRUE(running_.has_value());
  EXPECT_FALSE(running_->activity().stopping());
  EXPECT_EQ(read_file(config_toml()), changed);
  EXPECT_FALSE(lease_free());
}

// Streamed Codex requests on a Chat Completions service that misbehaves: the client
// always gets an error in the Responses dialect, and the exchange's trace record is
// finished with an error.
TEST_F(GatewayLifecycleTest, BrokenUpstreamStreamsEndInAnErrorAndAFinishedRecord) {
  FakeHttpServer scripted;
  settings_.connections[0].base_url = scripted.url("/v1");
  settings_.connections[0].adapter = "chat-completions";
  read_timeout_ = std::chrono::milliseconds(300);  // the stall below outlasts it
  ASSERT_TRUE(start().ok());
  const std::string first =
      "data: " +
      base::wire_json(
          {{"id", "c1"},
           {"object", "chat.completion.chunk"},
           {"model", "acme-large"},
           {"choices", json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", "par"}}}}})}}) +
      "\n\n";
  const std::vector<std::pair<std::string, std::string>> event_stream = {{"content-type", "text/event-stream"}};
  struct Case {
    const char *name;
    ScriptedResponse answer;
    unsigned status;
    const char *message;  // of the error the client reads
  };
  const std::vector<Case> cases = {
      {"status 500",
       {500, {{"content-type", "application/json"}}, {R"({"error":{"message":"upstream broke"}})"}},
       500,
       "upstream broke"},
      {"cut",
       {200, event_stream, {first, "data: {\"id\":\"c1\""}, {}, true, true},
       200,
       "上游响应流中断，未自动重发任务"},
      {"stall",
       {200, event_stream, {first, "data: [DONE]\n\n"}, std::chrono::milliseconds(1500), true},
       200,
       "上游响应流中断，未自动重发任务"},
      {"malformed",
       {200, event_stream, {first, "data: {oops\n\n", "data: [DONE]\n\n"}, {}, true},
       200,
       "上游 SSE JSON 损坏"},
  };
  std::size_t n = 0;
  for (const Case &c : cases) {
    ++n;
    scripted.enqueue(c.answer);
    const std::string session = "broken-" + std::to_string(n);
    testing::RawAnswer got = post("/v1/responses", {{"model", "acme-large"}, {"input", "hi"}, {"stream", true}},
                                  "session_id: " + session + "\r\n");
    ASSERT_TRUE(got.ok) << c.name;
    EXPECT_EQ(got.status, c.status) << c.name << got.body;
    json error;
    if (c.status == 200) {
      // The stream ends with the Responses failure event.
      const auto last = got.body.rfind("event: ");
      ASSERT_NE(last, std::string::npos) << c.name;
      const std::string tail = got.body.substr(last);
      ASSERT_TRUE(tail.starts_with("event: response.failed\n")) << c.name << got.body;
      json failed = json::parse(tail.substr(tail.find("data: ") + 6));
      EXPECT_EQ(failed["response"]["status"], "failed") << c.name;
      error = failed["response"]["error"];
    } else {
      error = json::parse(got.body)["error"];
    }
    EXPECT_EQ(base::json_text_member(error, "message"), c.message) << c.name << got.body;
    std::vector<json> traced = records("codex-cli:" + session, 1);
    ASSERT_EQ(traced.size(), 1u) << c.name;
    if (c.status == 200) {
      EXPECT_FALSE(base::json_text_member(traced[0], "error").empty()) << c.name << traced[0].dump(2);
    } else {
      // A whole error answer is recorded with its status, not as an interrupted exchange.
      EXPECT_EQ(traced[0]["upstream"]["statusCode"], c.status) << c.name << traced[0].dump(2);
      EXPECT_NE(base::json_text_member(traced[0], "error"), "客户端断开或上游流中断，记录为未完成") << c.name;
    }
    EXPECT_TRUE(traced[0].contains("completedAt")) << c.name;
  }
}

// Many streamed answers at once through one gateway: every one completes and leaves
// its own trace record.
TEST_F(GatewayLifecycleTest, ThousandConcurrentStreamsAllCompleteAndAreTraced) {
  constexpr std::size_t kRequests = 1000;
  ASSERT_TRUE(start().ok());
  const std::uint16_t port = running_->port();
  std::vector<testing::RawAnswer> answers(kRequests);
  {
    std::vector<std::jthread> clients;
    clients.reserve(kRequests);
    for (std::size_t i = 0; i < kRequests; ++i)
      clients.emplace_back([&answers, i, port] {
        const json body = {{"model", "acme-large"}, {"input", "hi " + std::to_string(i)}, {"stream", true}};
        answers[i] =
            testing::raw_exchange(port, testing::request_text("POST", "/v1/responses", port,
                                                              "Content-Type: application/json\r\nsession_id: load\r\n",
                                                              base::wire_json(body)));
      });
  }
  std::size_t completed = 0;
  for (const testing::RawAnswer &answer : answers)
    if (answer.ok && answer.status == 200 && answer.body.find("event: response.completed") != std::string::npos)
      ++completed;
  EXPECT_EQ(completed, kRequests);
  std::vector<json> traced = records("codex-cli:load", kRequests, std::chrono::seconds(120));
  EXPECT_EQ(traced.size(), kRequests);
  std::set<std::string> prompts;
  for (const json &record : traced) {
    EXPECT_TRUE(base::json_member_or_null(record, "error").is_null()) << record.dump(2);
    prompts.insert(std::string(base::json_text_member(record, "clientFirstPrompt")));
  }
  EXPECT_EQ(prompts.size(), kRequests);  // one record per request, none twice
  ASSERT_TRUE(stop_gateway(running_, stop_context(), false).ok());
}

}  // namespace
}  // namespace tessary::gateway
