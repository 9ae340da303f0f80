// Real coding clients on the main road. Each client is pointed at the gateway only
// through the runner's own methods (a model service saved, the client switched or routed
// to it, tracing turned on), then runs one turn in which it calls a tool and sends the
// tool's output back, against a fake model service of another dialect than its own. The
// runner, the service and the client share one network namespace with only loopback up:
// the test runs again inside it, so whatever they start ends with it. Both exchanges are
// traced with their usage, and turning tracing off puts the client's files back byte for
// byte and leaves no ledger behind.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "platform/child_process.hpp"
#include "support/loopback_namespace.hpp"
#include "support/node_client.hpp"
#include "support/rpc_session.hpp"
#include "support/test_home.hpp"
#include "tool_turn_upstream.hpp"
#include "trace_files.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

const char *const kPrompt = "Read the file note.txt and tell me what it says.";
// The note's text reaches the model service only inside the tool's output.
const char *const kNoteText = "tessary note 5521";
const char *const kResumePrompt = "Say again what the note says.";
const char *const kModel = "up-model";

struct RoadClient {
  std::string name;       // the test's
  std::string id;         // the client's id in the runner
  std::string installed;  // its program among the installed packages
  // Its name in the client home's program folder for a client the runner routes
  // (setClientRoute); empty for one it switches (switchClientProvider).
  std::string routed_program;
  std::vector<std::string> args;  // before the prompt
  std::string adapter;            // the model service's dialect
  std::string tool;               // the tool the service calls, with its arguments
  json tool_arguments;            // ("@NOTE@" stands for the note's path)
  // The client's own files before anything happens, under the runner's root
  // ("@PROJECT@" stands for the project folder).
  std::map<std::string, std::string> seeded;
  // The files the runner rewrites for it, under the root.
  std::vector<std::string> files;
  // Arguments of a second run that resumes the session of the first (none: no second
  // run); the prompt follows them.
  std::vector<std::string> resume_args = {};
};

void PrintTo(const RoadClient &client, std::ostream *out) { *out << client.name; }

const std::vector<RoadClient> &road_clients() {
  static const std::vector<RoadClient> clients = {
      {"codex",
       "codex",
       "@openai/codex/bin/codex.js",
       "",
       // Its sandbox cannot start inside the namespace; the namespace is the sandbox here.
       {"exec", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox"},
       "anthropic-messages",
       "exec_command",
       {{"cmd", "cat note.txt"}},
       {{"codex/config.toml", "# my own settings\nmodel = \"my-model\"\napproval_policy = \"never\"\n"}},
       {"codex/config.toml"}},
      {"claude",
       "claude",
       "@anthropic-ai/claude-code/cli.js",
       "",
       {"-p"},
       "chat-completions",
       "Read",
       {{"file_path", "@NOTE@"}},
       {{"claude/settings.json", "{\n  \"theme\": \"dark\",\n  \"env\": {\"EDITOR\": \"vi\"}\n}\n"}},
       {"claude/settings.json"}},
      // A resumed session sends its last tool result a second time.
      {"gemini-cli",
       "gemini-cli",
       "@google/gemini-cli/bundle/gemini.js",
       "gemini",
       {"-p"},
       "responses",
       "read_file",
       {{"file_path", "@NOTE@"}},
       // Gemini CLI reads ~/.gemini/.env only in a folder the user trusts.
       {{"client-home/.gemini/.env", "# mine\nOTHER=1\n"},
        {"client-home/.gemini/trustedFolders.json", R"({"@PROJECT@": "TRUST_FOLDER"})"}},
       {"client-home/.gemini/settings.json", "client-home/.gemini/.env"},
       {"--resume", "latest", "-p"}},
      // Its model turn that only calls a tool must reach a Chat service as one assistant
      // message, not an empty one before it.
      {"gemini-cli-chat",
       "gemini-cli",
       "@google/gemini-cli/bundle/gemini.js",
       "gemini",
       {"-p"},
       "chat-completions",
       "read_file",
       {{"file_path", "@NOTE@"}},
       {{"client-home/.gemini/.env", "# mine\nOTHER=1\n"},
        {"client-home/.gemini/trustedFolders.json", R"({"@PROJECT@": "TRUST_FOLDER"})"}},
       {"client-home/.gemini/settings.json", "client-home/.gemini/.env"}},
      {"opencode",
       "opencode",
       "opencode-linux-x64-baseline/bin/opencode",
       "opencode",
       {"run"},
       "anthropic-messages",
       "read",
       {{"filePath", "@NOTE@"}},
       {{"client-home/.config/opencode/opencode.jsonc",
         "{\n  // mine\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"theme\": \"opencode\",\n}\n"}},
       {"client-home/.config/opencode/opencode.jsonc"}},
  };
  return clients;
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A file's bytes, or nothing when it does not exist.
std::optional<std::string> file_state(const fs::path &path) {
  if (!fs::exists(path)) return std::nullopt;
  return read_file(path);
}

class RealClientRoad : public testing::TempHome, public ::testing::WithParamInterface<RoadClient> {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    if (auto missing = testing::node_clients_missing()) GTEST_SKIP() << *missing;
    if (!fs::exists(testing::installed_node_file(GetParam().installed)))
      GTEST_SKIP() << GetParam().installed << " is not installed (run scripts/setup.sh --test on linux-x64)";
    if (testing::inside_loopback_namespace()) return;
    if (auto missing = testing::loopback_namespace_missing()) GTEST_SKIP() << *missing;
  }

  fs::path root() const { return home() / "root"; }
  fs::path client_home() const { return root() / "client-home"; }
  fs::path project() const { return client_home() / "project"; }

  // The client run once with the prompt, in the project folder, reading its files where
  // the runner wrote them.
  platform::ChildResult run_client(const RoadClient &client, const std::vector<std::string> &args, const char *prompt) {
    fs::create_directories(client_home() / "tmp");
    const std::string home = client_home().string();
    platform::ChildSpec spec;
    spec.argv = {testing::installed_node_file(client.installed).string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.argv.push_back(prompt);
    spec.environment = std::map<std::string, std::string>{
        {"PATH", home + "/.local/bin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"HOME", home},
        {"CODEX_HOME", (root() / "codex").string()},
        {"CLAUDE_CONFIG_DIR", (root() / "claude").string()},
        {"XDG_CONFIG_HOME", home + "/.config"},
        {"XDG_DATA_HOME", home + "/.local/share"},
        {"XDG_STATE_HOME", home + "/.local/state"},
        {"XDG_CACHE_HOME", home + "/.cache"},
        {"TMPDIR", home + "/tmp"},
        {"NO_COLOR", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
    };
    spec.working_directory = project();
    spec.timeout = std::chrono::seconds(150);
    auto result = platform::run_child(spec);
    if (!result.ok()) {
      ADD_FAILURE() << result.error();
      return {};
    }
    return std::move(*result);
  }

  // Points the client at the saved service the way the user does: Codex and Claude Code
  // are switched to it, the other clients get a route to it.
  void point_client_at(testing::RpcSession &rpc, const RoadClient &client, const std::string &service_id) {
    if (client.routed_program.empty()) {
      auto switched = rpc.result(
          "switchClientProvider",
          json::array({{{"client", client.id}, {"providerId", service_id}, {"takeOverExternalConfig", true}}}));
      ASSERT_TRUE(switched.ok()) << switched.error();
      EXPECT_EQ((*switched)["selected"][client.id], service_id) << switched->dump(2);
      return;
    }
    // Installed where the runner looks for the user's programs.
    fs::create_directories(client_home() / ".local/bin");
    fs::create_symlink(testing::installed_node_file(client.installed),
                       client_home() / ".local/bin" / client.routed_program);
    auto route = rpc.result("getClientRoute", json::array({client.id}));
    ASSERT_TRUE(route.ok()) << route.error();
    auto set =
        rpc.result("setClientRoute", json::array({{{"client", client.id},
                                                   {"providerId", service_id},
                                                   {"model", kModel},
                                                   {"configDigest", base::json_member_or_null(*route, "configDigest")},
                                                   {"takeoverConfirmed", true}}}));
    ASSERT_TRUE(set.ok()) << set.error() << "\n" << route->dump(2);
  }

  void road(const RoadClient &client);
};

void RealClientRoad::road(const RoadClient &client) {
  write_file(root() / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
  for (const auto &[path, text] : client.seeded)
    write_file(root() / path, replaced(text, "@PROJECT@", project().string()));
  write_file(project() / "note.txt", std::string(kNoteText) + "\n");
  const json arguments =
      json::parse(replaced(client.tool_arguments.dump(), "@NOTE@", (project() / "note.txt").string()));
  testing::ToolTurnUpstream upstream(client.adapter, {{client.tool, arguments}}, kNoteText);

  testing::RpcSession rpc(root(), testing::isolated_runner_environment(home()));
  ASSERT_TRUE(rpc.started().ok()) << rpc.started().error();
  auto saved = rpc.result("saveProvider",
                          json::array({{{"id", ""},
                                        {"displayName", "Upstream"},
                                        {"baseUrl", upstream.url(client.adapter == "anthropic-messages" ? "" : "/v1")},
                                        {"adapter", client.adapter},
                                        {"bearerToken", "sk-upstream"},
                                        {"codexModel", kModel}}}));
  ASSERT_TRUE(saved.ok()) << saved.error() << rpc.standard_error();
  ASSERT_EQ((*saved)["connections"].size(), 1u) << saved->dump(2);
  point_client_at(rpc, client, (*saved)["connections"][0]["id"]);
  if (HasFatalFailure()) return;

  // What the files hold before the gateway runs.
  std::map<std::string, std::optional<std::string>> before;
  for (const std::string &path : client.files) before[path] = file_state(root() / path);

  auto on = rpc.result("toggleTracing", json::array({true}));
  ASSERT_TRUE(on.ok()) << on.error() << rpc.standard_error();
  ASSERT_TRUE((*on)["localBaseUrl"].is_string()) << on->dump(2);
  const std::string local = (*on)["localBaseUrl"];
  const std::string origin = local.substr(0, local.find('/', local.find("//") + 2));
  std::string wired;
  for (const std::string &path : client.files) wired += read_file(root() / path);
  EXPECT_NE(wired.find(origin), std::string::npos) << "no file names the gateway " << origin << ":\n" << wired;

  const platform::ChildResult run = run_client(client, client.args, kPrompt);
  const std::string seen = base::wire_json(upstream.seen()) + " refused: " + base::wire_json(upstream.refusals());
  EXPECT_EQ(run.exit_code, 0) << run.standard_output << "\n" << run.standard_error << "\nservice saw " << seen;
  EXPECT_NE(run.standard_output.find(testing::kToolTurnFinalText), std::string::npos)
      << run.standard_output << "\n"
      << run.standard_error << "\nservice saw " << seen;
  EXPECT_EQ(upstream.called_tool(), client.tool) << seen;
  EXPECT_TRUE(upstream.output_returned()) << "the tool's output never reached the service: " << seen;

  // The call and its follow-up are both traced, each with the usage the service reported.
  const std::vector<json> records = testing::finished_trace_records(root() / "traces", 2);
  const json *call = nullptr;
  const json *follow_up = nullptr;
  for (const json &record : records) {
    const std::string text = record.dump();
    if (text.find(kNoteText) != std::string::npos) {
      if (text.find(testing::kToolTurnFinalText) != std::string::npos) follow_up = &record;
    } else if (text.find("tsy_1") != std::string::npos && text.find(client.tool) != std::string::npos) {
      call = &record;
    }
  }
  std::string all;
  for (const json &record : records) all += record.dump().substr(0, 3000) + "\n";
  ASSERT_NE(call, nullptr) << "no traced tool call among " << records.size() << ":\n" << all;
  ASSERT_NE(follow_up, nullptr) << "no traced follow-up among " << records.size() << ":\n" << all;
  for (const json *record : {call, follow_up}) {
    EXPECT_TRUE(base::json_member_or_null(*record, "error").is_null()) << record->dump(2);
    const json usage = base::json_member_or_null(*record, "usage");
    EXPECT_EQ(base::json_member_or_null(usage, "inputTokens"), testing::kToolTurnInputTokens) << record->dump(2);
    EXPECT_EQ(base::json_member_or_null(usage, "outputTokens"), testing::kToolTurnOutputTokens) << record->dump(2);
  }

  if (!client.resume_args.empty()) {
    // The session goes on where it stopped: its history, the tool's result included,
    // goes to the service once more and the turn is answered.
    const std::size_t returned = upstream.outputs_returned();
    const platform::ChildResult resumed = run_client(client, client.resume_args, kResumePrompt);
    const std::string seen_then =
        base::wire_json(upstream.seen()) + " refused: " + base::wire_json(upstream.refusals());
    EXPECT_EQ(resumed.exit_code, 0) << resumed.standard_output << "\n"
                                    << resumed.standard_error << "\nservice saw " << seen_then;
    EXPECT_NE(resumed.standard_output.find(testing::kToolTurnFinalText), std::string::npos)
        << resumed.standard_output << "\n"
        << resumed.standard_error << "\nservice saw " << seen_then;
    EXPECT_GT(upstream.outputs_returned(), returned) << seen_then;
  }
  EXPECT_TRUE(upstream.refusals().empty()) << base::wire_json(upstream.refusals());

  auto off = rpc.result("toggleTracing", json::array({false}));
  ASSERT_TRUE(off.ok()) << off.error();
  for (const std::string &path : client.files) EXPECT_EQ(file_state(root() / path), before[path]) << path;
  EXPECT_FALSE(fs::exists(root() / "gateway-recovery.json"));
  for (const auto &entry : fs::directory_iterator(root()))
    EXPECT_EQ(entry.path().filename().string().rfind("client-wiring-", 0), std::string::npos) << entry.path();
  EXPECT_EQ(rpc.finish(), 0) << rpc.standard_error();
}

TEST_P(RealClientRoad, CompletesAToolTurnThroughTheTracedGateway) {
  if (!testing::inside_loopback_namespace())
    return testing::run_current_test_in_loopback_namespace(std::chrono::minutes(6));
  road(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Clients, RealClientRoad, ::testing::ValuesIn(road_clients()),
                         [](const ::testing::TestParamInfo<RoadClient> &info) {
                           std::string name = info.param.name;
                           for (char &c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// Gemini CLI rewrites its own settings when it runs (an old key renamed, inline objects
// laid out, the final newline dropped). Traced twice in a row beside Codex: the restore
// keeps its rewrite, the next start leaves it alone with its reason while Codex is wired,
// and once the user confirms the changed files again it is wired and runs once more.
class GeminiTracedTwice : public RealClientRoad {
 protected:
  static const RoadClient &client(const std::string &id) {
    for (const RoadClient &client : road_clients())
      if (client.id == id) return client;
    return road_clients().front();
  }

  static json client_entry(const json &snapshot, const std::string &id) {
    for (const json &entry : base::json_member_or_null(snapshot, "clients"))
      if (base::json_member_or_null(entry, "id") == id) return entry;
    return nullptr;
  }

  static std::string origin_of(const json &snapshot) {
    const std::string local(base::json_text_member(snapshot, "localBaseUrl"));
    return local.substr(0, local.find('/', local.find("//") + 2));
  }

  // Empty when one of the files names the gateway, else what they hold.
  std::string names_gateway(const std::vector<std::string> &paths, const std::string &origin) {
    std::string texts;
    for (const std::string &path : paths) texts += read_file(root() / path);
    return texts.find(origin) != std::string::npos ? "" : texts;
  }

  void expect_finished_turn(const platform::ChildResult &run, const testing::ToolTurnUpstream &upstream) {
    const std::string seen = base::wire_json(upstream.seen());
    EXPECT_EQ(run.exit_code, 0) << run.standard_output << "\n" << run.standard_error << "\nservice saw " << seen;
    EXPECT_NE(run.standard_output.find(testing::kToolTurnFinalText), std::string::npos)
        << run.standard_output << "\n"
        << run.standard_error << "\nservice saw " << seen;
  }
};

TEST_P(GeminiTracedTwice, ItsOwnRewriteSkipsItWithItsReasonWhileCodexIsWiredUntilConfirmed) {
  const RoadClient &gemini = GetParam();
  const RoadClient &codex = client("codex");
  if (!fs::exists(testing::installed_node_file(codex.installed)))
    GTEST_SKIP() << codex.installed << " is not installed";
  if (!testing::inside_loopback_namespace())
    return testing::run_current_test_in_loopback_namespace(std::chrono::minutes(8));
  const std::string settings_path = "client-home/.gemini/settings.json";
  const std::string own_settings =
      "{\n  \"general\": {\"disableAutoUpdate\": true, \"vimMode\": false},\n"
      "  \"ui\": {\"theme\": \"GitHub\"},\n"
      "  \"mcpServers\": {\"docs\": {\"command\": \"docs-mcp\", \"args\": [\"--stdio\"]}}\n}\n";
  write_file(root() / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
  for (const RoadClient *seeded : {&gemini, &codex})
    for (const auto &[path, text] : seeded->seeded)
      write_file(root() / path, replaced(text, "@PROJECT@", project().string()));
  write_file(root() / settings_path, own_settings);
  write_file(project() / "note.txt", std::string(kNoteText) + "\n");
  const json arguments =
      json::parse(replaced(gemini.tool_arguments.dump(), "@NOTE@", (project() / "note.txt").string()));
  testing::ToolTurnUpstream upstream(gemini.adapter, {{gemini.tool, arguments}}, kNoteText);

  testing::RpcSession rpc(root(), testing::isolated_runner_environment(home()));
  ASSERT_TRUE(rpc.started().ok()) << rpc.started().error();
  auto saved = rpc.result("saveProvider", json::array({{{"id", ""},
                                                        {"displayName", "Upstream"},
                                                        {"baseUrl", upstream.url("/v1")},
                                                        {"adapter", gemini.adapter},
                                                        {"bearerToken", "sk-upstream"},
                                                        {"codexModel", kModel}}}));
  ASSERT_TRUE(saved.ok()) << saved.error() << rpc.standard_error();
  ASSERT_EQ((*saved)["connections"].size(), 1u) << saved->dump(2);
  const std::string service = (*saved)["connections"][0]["id"];
  point_client_at(rpc, codex, service);
  point_client_at(rpc, gemini, service);
  if (HasFatalFailure()) return;
  const std::string codex_before = read_file(root() / "codex/config.toml");
  const std::string env_before = read_file(root() / "client-home/.gemini/.env");

  // First run: both wired, Gemini CLI finishes its turn and rewrites its settings.
  auto on = rpc.result("toggleTracing", json::array({true}));
  ASSERT_TRUE(on.ok()) << on.error() << rpc.standard_error();
  const std::string origin = origin_of(*on);
  EXPECT_EQ(names_gateway(gemini.files, origin), "");
  EXPECT_EQ(names_gateway(codex.files, origin), "");
  expect_finished_turn(run_client(gemini, gemini.args, kPrompt), upstream);
  const std::string rewritten = read_file(root() / settings_path);
  EXPECT_EQ(rewritten.find("disableAutoUpdate"), std::string::npos) << rewritten;

  auto off = rpc.result("toggleTracing", json::array({false}));
  ASSERT_TRUE(off.ok()) << off.error();
  const std::string kept = read_file(root() / settings_path);
  EXPECT_NE(kept.find("\"enableAutoUpdate\": false"), std::string::npos) << kept;
  EXPECT_EQ(kept.find(origin), std::string::npos) << kept;
  EXPECT_EQ(kept.find("selectedType"), std::string::npos) << kept;
  EXPECT_EQ(read_file(root() / "client-home/.gemini/.env"), env_before);
  EXPECT_EQ(read_file(root() / "codex/config.toml"), codex_before);

  // Second start: Gemini CLI's files are no longer the ones the user accepted.
  auto again = rpc.result("toggleTracing", json::array({true}));
  ASSERT_TRUE(again.ok()) << again.error() << rpc.standard_error();
  const json skipped = client_entry(*again, "gemini-cli");
  EXPECT_EQ(base::json_member_or_null(skipped, "status"), "skipped") << again->dump(2);
  EXPECT_EQ(base::json_member_or_null(skipped, "detail"), "Gemini CLI 配置已变化，原文件已保留，请重新确认接管");
  EXPECT_EQ(base::json_member_or_null(client_entry(*again, "codex-cli"), "status"), "taken") << again->dump(2);
  const std::string second_origin = origin_of(*again);
  EXPECT_EQ(names_gateway(codex.files, second_origin), "");
  EXPECT_EQ(read_file(root() / settings_path), kept);
  EXPECT_EQ(read_file(root() / "client-home/.gemini/.env"), env_before);

  // Confirmed again, it is wired and runs through the gateway once more.
  auto route = rpc.result("getClientRoute", json::array({gemini.id}));
  ASSERT_TRUE(route.ok()) << route.error();
  auto confirmed = rpc.result("setClientRoute", json::array({{{"client", gemini.id},
                                                              {"providerId", service},
                                                              {"model", kModel},
                                                              {"configDigest", (*route)["configDigest"]},
                                                              {"takeoverConfirmed", true}}}));
  ASSERT_TRUE(confirmed.ok()) << confirmed.error();
  EXPECT_EQ(names_gateway(gemini.files, second_origin), "");
  expect_finished_turn(run_client(gemini, gemini.args, kPrompt), upstream);

  auto last = rpc.result("toggleTracing", json::array({false}));
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_EQ(read_file(root() / settings_path), kept);
  EXPECT_EQ(read_file(root() / "client-home/.gemini/.env"), env_before);
  EXPECT_EQ(read_file(root() / "codex/config.toml"), codex_before);
  EXPECT_FALSE(fs::exists(root() / "gateway-recovery.json"));
  EXPECT_FALSE(fs::exists(root() / "client-wiring-gemini-cli.json"));
  EXPECT_EQ(rpc.finish(), 0) << rpc.standard_error();
}

INSTANTIATE_TEST_SUITE_P(Clients, GeminiTracedTwice,
                         ::testing::Values(*std::find_if(road_clients().begin(), road_clients().end(),
                                                         [](const RoadClient &c) { return c.id == "gemini-cli"; })),
                         [](const ::testing::TestParamInfo<RoadClient> &) { return std::string("gemini_cli"); });

}  // namespace
}  // namespace tessary
