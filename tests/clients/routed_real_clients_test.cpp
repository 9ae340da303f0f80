// The clients a route rewrites read what the wiring wrote. Each real client is put into
// the fixture home's program folder (so detection finds it, as it finds an installed
// one), routed to a model service by `reconcile_client_routes`, and run once with a
// prompt beside a fake model service on the gateway port, in a namespace with only
// loopback up. It must send its model request under its own gateway prefix with the
// route's model and the gateway key, and print the answer it got back.
//
// Qwen Code is not among them: the releases that still run on the Node here predate the
// custom provider ids (`providerProtocol`) its wiring writes.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "clients/client_config_paths.hpp"
#include "clients/client_restore.hpp"
#include "clients/client_route_fixture.hpp"
#include "clients/client_wiring_records.hpp"
#include "support/loopback_namespace.hpp"
#include "support/node_client.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What answered_run.js answers every model request with.
constexpr const char *kFakeAnswer = "Tessary fake answer 7319";
constexpr const char *kModel = "glm-4.6";

struct RoutedClient {
  std::string id;
  std::string installed;  // the client's program among the installed packages
  std::string program;    // its name in the program folder
  std::vector<std::string> args;
  // The client's files before the route, under its home.
  std::map<std::string, std::string> seeded;
  // The path of its model request and the header that carries the key, as the client
  // sends them when it follows the route.
  std::string model_path;
  std::string key_header;
  std::string key_value;
};

// Test names and failure messages show the client by its id.
void PrintTo(const RoutedClient &client, std::ostream *out) { *out << client.id; }

const std::vector<RoutedClient> &routed_clients() {
  static const std::vector<RoutedClient> clients = {
      {"opencode",
       "opencode-linux-x64-baseline/bin/opencode",
       "opencode",
       {"run", "hello"},
       // A file of the user's own, with a comment and a trailing comma the wiring keeps.
       {{".config/opencode/opencode.jsonc",
         "{\n  // mine\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"theme\": \"opencode\",\n}\n"}},
       "/clients/opencode/v1/chat/completions",
       "authorization",
       std::string("Bearer ") + std::string(kGatewayKey)},
      {"gemini-cli",
       "@google/gemini-cli/bundle/gemini.js",
       "gemini",
       {"-p", "hello"},
       // The user trusts the project folder: Gemini CLI reads ~/.gemini/.env only there.
       {{".gemini/.env", "# mine\nOTHER=1\n"}, {".gemini/trustedFolders.json", R"({"@PROJECT@": "TRUST_FOLDER"})"}},
       std::string("/clients/gemini-cli/v1beta/models/") + kModel + ":streamGenerateContent",
       "x-goog-api-key",
       std::string(kGatewayKey)},
      {"cline",
       "@cline/cli-linux-x64/bin/cline",
       "cline",
       {"say hello"},
       {{".cline/data/globalState.json", "{\"telemetrySetting\": \"disabled\"}\n"}},
       "/clients/cline/v1/chat/completions",
       "authorization",
       std::string("Bearer ") + std::string(kGatewayKey)},
  };
  return clients;
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class RoutedRealClientTest : public testing::ClientRouteHome, public ::testing::WithParamInterface<RoutedClient> {
 protected:
  void SetUp() override {
    ClientRouteHome::SetUp();
    if (auto missing = testing::node_clients_missing()) GTEST_SKIP() << *missing;
    if (!fs::exists(testing::installed_node_file(GetParam().installed)))
      GTEST_SKIP() << GetParam().installed << " is not installed (run scripts/setup.sh --test on linux-x64)";
    if (auto missing = testing::loopback_namespace_missing()) GTEST_SKIP() << *missing;
  }

  fs::path project() const { return client_home() / "project"; }
  fs::path program_dir() const { return state_.search.exec_dirs.front(); }

  // The real client where the user's programs live.
  void install_real_client(const RoutedClient &client) {
    fs::create_directories(program_dir());
    fs::create_symlink(testing::installed_node_file(client.installed), program_dir() / client.program);
  }

  // The client's own files, the real program installed, its route applied and one run.
  json route_and_run(const RoutedClient &client) {
    for (const auto &[path, text] : client.seeded)
      testing::write_file(client_home() / path, replaced(text, "@PROJECT@", project().string()));
    install_real_client(client);
    accept_route(client.id, kModel);
    const auto applied = reconcile_client_routes(state_, kPort, client.id);
    if (!applied.ok()) ADD_FAILURE() << applied.error();
    if (!fs::exists(client_wiring_evidence_path(state_.data_dir, client.id))) ADD_FAILURE() << "no route applied";
    return run_client(client);
  }

  // The report of answered_run.js: the requests the fake service saw, the client's
  // standard output and its exit code.
  json run_client(const RoutedClient &client) {
    fs::create_directories(project());
    fs::create_directories(client_home() / "tmp");
    platform::ChildSpec spec;
    spec.argv = {*testing::node_executable(), testing::node_script("answered_run.js").string(), std::to_string(kPort),
                 "100000", (program_dir() / client.program).string()};
    spec.argv.insert(spec.argv.end(), client.args.begin(), client.args.end());
    const std::string home = client_home().string();
    spec.environment = std::map<std::string, std::string>{
        {"PATH", program_dir().string() + ":/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"HOME", home},
        {"XDG_CONFIG_HOME", home + "/.config"},
        {"XDG_DATA_HOME", home + "/.local/share"},
        {"XDG_STATE_HOME", home + "/.local/state"},
        {"XDG_CACHE_HOME", home + "/.cache"},
        // What the clients unpack at start stays in the fixture too.
        {"TMPDIR", home + "/tmp"},
        {"NO_COLOR", "1"},
    };
    spec.working_directory = project();
    spec.timeout = std::chrono::seconds(120);
    auto result = testing::run_in_loopback_namespace(std::move(spec));
    if (!result.ok()) {
      ADD_FAILURE() << result.error();
      return json::object();
    }
    json report = json::parse(result->standard_output, nullptr, false);
    if (!report.is_object()) {
      ADD_FAILURE() << "no report (exit " << result->exit_code << "): " << result->standard_output << "\n"
                    << result->standard_error;
      return json::object();
    }
    report["stderr"] = result->standard_error;
    return report;
  }
};

std::string header_of(const json &request, const std::string &name) {
  return std::string(base::json_text_member(base::json_member_or_null(request, "headers"), name));
}

// The model named in a request body (the bodies are cut to their first kilobytes, and
// these clients put the model first).
std::string body_model(const json &request) {
  json body = json::parse(base::json_text_member(request, "body"), nullptr, false);
  if (body.is_object()) return std::string(base::json_text_member(body, "model"));
  const std::string text(base::json_text_member(request, "body"));
  const auto at = text.find("\"model\":\"");
  if (at == std::string::npos) return "";
  const auto start = at + 9;
  return text.substr(start, text.find('"', start) - start);
}

TEST_P(RoutedRealClientTest, SendsItsModelRequestToTheGatewayUnderTheRoutedModel) {
  const RoutedClient &client = GetParam();
  const json report = route_and_run(client);
  const json *requests = base::json_member(report, "requests");
  ASSERT_TRUE(requests != nullptr && requests->is_array() && !requests->empty())
      << "the client sent nothing: " << report.dump();
  const std::string prefix = "/clients/" + client.id + "/";
  const json *model_request = nullptr;
  for (const json &request : *requests) {
    const std::string url(base::json_text_member(request, "url"));
    // Nothing it asks the gateway for leaves the client's own prefix.
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    if (!model_request && url.rfind(client.model_path, 0) == 0) model_request = &request;
  }
  ASSERT_NE(model_request, nullptr) << "no request to " << client.model_path << ": " << report.dump();
  EXPECT_EQ(base::json_text_member(*model_request, "method"), "POST");
  EXPECT_EQ(header_of(*model_request, client.key_header), client.key_value);
  // Gemini names the model in the path; the others in the body.
  if (client.model_path.find(kModel) == std::string::npos) {
    EXPECT_EQ(body_model(*model_request), kModel);
  }

  EXPECT_NE(std::string(base::json_text_member(report, "stdout")).find(kFakeAnswer), std::string::npos)
      << report.dump();
  const json *exit = base::json_member(report, "exit");
  EXPECT_TRUE(exit != nullptr && *exit == 0) << report.dump();
}

// The client may rewrite its files while it runs; the restore still takes the route out
// and leaves the user's own settings.
TEST_P(RoutedRealClientTest, RestoreAfterARunLeavesNoRouteBehind) {
  const RoutedClient &client = GetParam();
  route_and_run(client);
  const auto restored = restore_managed_client_blocks(state_, client.id);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_FALSE(fs::exists(client_wiring_evidence_path(state_.data_dir, client.id)));
  auto paths = client_config_paths(state_, client.id);
  ASSERT_TRUE(paths.ok()) << paths.error();
  for (const fs::path &path : *paths) {
    if (!fs::exists(path)) continue;
    const std::string text = testing::read_file(path);
    EXPECT_EQ(text.find("/clients/" + client.id), std::string::npos) << path << ":\n" << text;
    EXPECT_EQ(text.find(std::string(kGatewayKey)), std::string::npos) << path << ":\n" << text;
  }
  for (const auto &[path, text] : client.seeded) {
    const std::string original = replaced(text, "@PROJECT@", project().string());
    EXPECT_EQ(testing::read_file(client_home() / path), original) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, RoutedRealClientTest, ::testing::ValuesIn(routed_clients()),
                         [](const ::testing::TestParamInfo<RoutedClient> &info) {
                           std::string name = info.param.id;
                           for (char &c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace tessary::clients
