// The command-line clients themselves read the files the wiring writes: each runs in a
// network namespace of its own with only loopback up, beside a fake upstream on the
// port the wiring put into its configuration, and must send its first model request
// there. Each run ends with its namespaces, helpers and all.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "clients/claude/claude_provider.hpp"
#include "clients/claude/claude_settings.hpp"
#include "clients/codex/codex_provider.hpp"
#include "clients/gateway_wiring.hpp"
#include "clients/wiring_fixture.hpp"
#include "platform/child_process.hpp"
#include "support/loopback_namespace.hpp"
#include "support/node_client.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;

// Every run has a namespace of its own, so the gateway's usual port is always free.
constexpr std::uint16_t kLegacyPort = 45233;
constexpr const char *kCodexCli = "@openai/codex/bin/codex.js";
constexpr const char *kClaudeCli = "@anthropic-ai/claude-code/cli.js";

class RealClientTest : public testing::WiringHome {
 protected:
  void SetUp() override {
    WiringHome::SetUp();
    if (auto missing = testing::node_clients_missing()) GTEST_SKIP() << *missing;
    for (const char *cli : {kCodexCli, kClaudeCli})
      if (!std::filesystem::exists(testing::installed_node_file(cli)))
        GTEST_SKIP() << cli << " is not installed (run scripts/setup.sh --test)";
    if (auto missing = testing::loopback_namespace_missing()) GTEST_SKIP() << *missing;
  }

  // Runs the client with `args` and answers the requests the fake upstream saw.
  json run_client(const char *cli, const std::vector<std::string> &args) {
    const std::string node = *testing::node_executable();
    platform::ChildSpec spec;
    spec.argv = {node, testing::node_script("first_request.js").string(), std::to_string(kLegacyPort), "60000",
                 node, testing::installed_node_file(cli).string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.environment = std::map<std::string, std::string>{
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
        {"HOME", home().string()},
        {"CODEX_HOME", codex_dir().string()},
        {"CLAUDE_CONFIG_DIR", claude_dir().string()},
        {"DISABLE_AUTOUPDATER", "1"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
    };
    spec.working_directory = home();
    spec.timeout = std::chrono::seconds(75);
    auto result = testing::run_in_loopback_namespace(std::move(spec));
    if (!result.ok()) {
      ADD_FAILURE() << result.error();
      return json::object();
    }
    auto report = json::parse(result->standard_output, nullptr, false);
    if (!report.is_object()) {
      ADD_FAILURE() << "no report (exit " << result->exit_code << "): " << result->standard_output << "\n"
                    << result->standard_error;
      return json::object();
    }
    return report;
  }

  // The first POST the client sent.
  static json first_post(const json &report) {
    for (const json &request : report.value("requests", json::array()))
      if (request.value("method", "") == "POST") return request;
    ADD_FAILURE() << "no model request: " << report.dump();
    return json::object();
  }

  static std::string header(const json &request, const char *name) {
    const json *headers = base::json_member(request, "headers");
    return std::string(headers != nullptr ? base::json_text_member(*headers, name) : "");
  }

  static std::string model_of(const json &request) {
    auto body = json::parse(request.value("body", ""), nullptr, false, true);
    // The body is cut to its first kilobytes; the model comes first in both clients.
    if (body.is_object()) return body.value("model", "");
    const std::string text = request.value("body", "");
    const auto at = text.find("\"model\":\"");
    if (at == std::string::npos) return "";
    const auto start = at + 9;
    return text.substr(start, text.find('"', start) - start);
  }

  std::string loopback(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(kLegacyPort) + path;
  }
};

TEST_F(RealClientTest, CodexSendsToTheDirectServiceWeWrote) {
  add_connection("acme", loopback("/v1"), "codex");
  ASSERT_TRUE(apply_codex_provider(state(), false).ok());
  const json request = first_post(run_client(kCodexCli, {"exec", "--skip-git-repo-check", "hello"}));
  EXPECT_EQ(request.value("url", ""), "/v1/responses");
  EXPECT_EQ(header(request, "authorization"), "Bearer sk-acme-secret");
  EXPECT_EQ(model_of(request), "model-acme");
}

TEST_F(RealClientTest, CodexSendsToTheGatewayWeWrote) {
  testing::write_file(config_toml(), "model = \"gpt-5\"\napproval_policy = \"never\"\n");
  add_connection("acme", "https://api.acme.test/v1", "codex");
  settings.client_enabled["claude"] = false;
  CodexRoutePlan plan;
  plan.connection = *store::find_connection(settings, "acme");
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), kLegacyPort, plan).ok());
  const json request = first_post(run_client(kCodexCli, {"exec", "--skip-git-repo-check", "hello"}));
  EXPECT_EQ(request.value("url", ""), "/v1/responses");
  EXPECT_EQ(header(request, "authorization"), std::string("Bearer ") + kCodexPlaceholderToken);
  EXPECT_EQ(model_of(request), "model-acme");
}

TEST_F(RealClientTest, ClaudeCodeSendsToTheDirectServiceWeWrote) {
  testing::write_file(claude_settings(), R"({"env": {"EDITOR": "vi"}})");
  store::Provider &connection = add_connection("anth", loopback("/v1/messages"), "claude");
  connection.claude_models = {{"ANTHROPIC_DEFAULT_SONNET_MODEL", "anth-mid"}};
  auto settings_path = resolve_claude_settings_path(data_dir(), claude_dir(), false);
  ASSERT_TRUE(settings_path.ok());
  ASSERT_TRUE(apply_claude_code_provider(state(), *settings_path, false).ok());
  const json request = first_post(run_client(kClaudeCli, {"-p", "hello"}));
  EXPECT_EQ(request.value("url", "").rfind("/v1/messages", 0), 0u) << request.value("url", "");
  EXPECT_EQ(header(request, "authorization"), "Bearer sk-anth-secret");
  EXPECT_EQ(model_of(request), "anth-mid");
}

TEST_F(RealClientTest, ClaudeCodeSendsToTheGatewayWeWrote) {
  testing::write_file(claude_settings(), R"({"env": {"ANTHROPIC_API_KEY": "sk-ant-own"}})");
  store::Provider &connection = add_connection("sub", "https://api.anthropic.com", "claude");
  connection.subscription_account_id = "claude-1";
  connection.claude_models = {{"ANTHROPIC_DEFAULT_SONNET_MODEL", "anth-mid"}};
  needs_gateway["sub"] = true;
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), kLegacyPort, CodexRoutePlan{}).ok());
  const json request = first_post(run_client(kClaudeCli, {"-p", "hello"}));
  EXPECT_EQ(request.value("url", "").rfind("/_tsy/claude/v1/messages", 0), 0u) << request.value("url", "");
  EXPECT_EQ(header(request, "authorization"), std::string("Bearer ") + kClaudePlaceholderToken);
  EXPECT_EQ(header(request, "x-api-key"), "");
  EXPECT_EQ(model_of(request), "anth-mid");
}

}  // namespace
}  // namespace tessary::clients
