// The command surface through the real executable's headless runner: every name the
// runner may reach is answered by its own method, client detection and the import of
// other tools' connections, the subscription-account methods, the status snapshot's
// notices and language, Codex's official model directory, and the end of a run with an
// answer still in flight.
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "net/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/held_answers.hpp"
#include "support/rpc_session.hpp"
#include "support/test_home.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// What the runner answers for a method it does not have, with the name at the end. Tests compare
// the whole text, so a method that exists but rejects its arguments still counts as reachable.
std::string unsupported(const std::string &method) { return "当前原生版本不支持操作 " + method; }

// Answers one request to a fake service with JSON. The request body is read to its end first, then
// the headers, the text and the end of the stream go out in that order.
void answer_json(testing::FakeStream &stream, const json &body) {
  while (stream.read_body()) {
  }
  // Serialised before the headers are sent, because content-length needs the size of the finished
  // text; std::string counts bytes, which is the unit the header uses.
  const std::string text = base::wire_json(body);
  stream.respond(200, {{"content-type", "application/json"}, {"content-length", std::to_string(text.size())}});
  stream.write(text);
  stream.finish();
}

// Waits (at most 20 s) until the file no longer holds `text`: another process rewrites
// it and tells nobody.
bool wait_until_gone(const fs::path &file, const std::string &text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The file is read again before each look at the clock, so text that vanished during the last
  // sleep still counts as gone even if the limit has passed by then.
  while (read_file(file).find(text) != std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One Copilot account in its stored form, written to copilot-accounts.json before the runner
// starts. Requests refer to it by the id copilot-1. It is kept as raw text so that a test can
// compare the whole file with it after refused calls.
const char *const kCopilotAccounts =
    R"([{"id":"copilot-1","label":"Work","subject":"42","login":"octo","github":"gho-1","access":"","expires":0,"api":"","needs_login":false}])";

// Holds an isolated root and at most one runner at a time. Tests put their files under root_ and
// then call start, since the runner works from what it finds there. A further call to start ends
// the current run and opens the same root again, which is how a test reopens the application.
class CommandSurface : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Removed from this process's own environment, so that nothing here can lean on a desktop
    // session being present.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
    root_ = dir("root");
    write_file(root_ / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
  }

  // Ends the current run, if there is one, and expects exit code 0 from it before the next begins,
  // so two sessions are not left working on one root. Entries of `environment` replace the
  // isolated defaults of the same name, and `extra` is handed on to the session. The ASSERT leaves
  // just this helper; a test that calls it continues unless it checks for failure itself.
  void start(const std::map<std::string, std::string> &environment = {}, const std::vector<std::string> &extra = {}) {
    if (rpc_) {
      EXPECT_EQ(rpc_->finish(), 0) << rpc_->standard_error();
    }
    std::map<std::string, std::string> env = testing::isolated_runner_environment(home());
    for (const auto &[name, value] : environment) env[name] = value;
    rpc_ = std::make_unique<testing::RpcSession>(root_, env, extra);
    ASSERT_TRUE(rpc_->started().ok()) << rpc_->started().error();
  }
  // Needs a start first, since rpc_ is null until then. Each start replaces the session, so a
  // reference taken here must not be kept across one.
  testing::RpcSession &rpc() { return *rpc_; }

  // A connection saved through the runner; its id.
  std::string save_connection(const std::string &name, const std::string &base_url, const std::string &adapter) {
    // The empty id asks for a new connection, and the last entry of the answered list is taken to
    // be it. Token and model are built from the name: svc gives sk-svc and model-svc, the model
    // that the last test puts in its request. A failed save returns an empty id.
    auto saved = rpc().result("saveProvider", json::array({{{"id", ""},
                                                            {"displayName", name},
                                                            {"baseUrl", base_url},
                                                            {"adapter", adapter},
                                                            {"bearerToken", "sk-" + name},
                                                            {"codexModel", "model-" + name}}}));
    EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error());
    return saved.ok() ? (*saved)["connections"].back()["id"].get<std::string>() : "";
  }

  fs::path root_;
  std::unique_ptr<testing::RpcSession> rpc_;
};

TEST_F(CommandSurface, EveryReachableNameIsAnsweredByItsOwnMethod) {
  start();
  // These are called without arguments, so a method may well fail on its input. The check is just
  // that the failure is not the unsupported text, which is enough to show that the name is
  // dispatched.
  const std::vector<std::string> answered = {"detectClientInstallations",
                                             "inspectClientInstallation",
                                             "previewConfigurationImport",
                                             "importConfigurations",
                                             "getConfigurationRemovalImpact",
                                             "getSubscriptionNotices",
                                             "connectSubscriptionAccount",
                                             "renameSubscriptionAccount",
                                             "removeSubscriptionAccounts",
                                             "setSubscriptionRouting",
                                             "subscriptionTestAuthorizationUrl",
                                             "signOutSubscriptionAccount",
                                             "getTraceStats",
                                             "inspectTraceIndexRepair",
                                             "applyTraceIndexRepair",
                                             "clearHistory",
                                             "setTraceStoragePolicy",
                                             "updateTraceDirectories",
                                             "setTraceAppearance",
                                             "clearTraceBackground",
                                             "fetchModels"};
  for (const std::string &method : answered) EXPECT_NE(rpc().error(method), unsupported(method)) << method;
  // The window's own methods are not the runner's.
  for (const std::string method : {"openDashboard", "chooseTraceBackground", "openBackupFolder", "getWindowState",
                                   "minimizeWindow", "copyText", "chooseDirectory", "confirmApplicationExit",
                                   "acknowledgeApplicationResetResult", "migrateWebCryptoKey", "smokeNotice"})
    EXPECT_EQ(rpc().error(method), unsupported(method)) << method;
  // The rejected calls must leave the runner able to end in the ordinary way, with exit code 0.
  EXPECT_EQ(rpc().finish(), 0) << rpc().standard_error();
}

// ---- detection and import --------------------------------------------------------------

TEST_F(CommandSurface, DetectionLooksInTheTestHomeOnlyInsideTheIsolatedRoot) {
  // Both homes get the same program with the same permissions, so a different result can come just
  // from where the home lies.
  for (const fs::path &home_dir : {root_ / "fixture-home", dir("outside-home")}) {
    write_file(home_dir / ".local/bin/opencode", "#!/bin/sh\nexit 0\n");
    fs::permissions(home_dir / ".local/bin/opencode", fs::perms::owner_all);
  }
  struct Case {
    fs::path test_home;
    bool installed;
  };
  // The variable is honoured for a folder inside the isolated root: root/fixture-home reports
  // opencode as installed. The second home lies beside the root, so it is not searched and the
  // same program there goes unreported.
  for (const Case &c : {Case{root_ / "fixture-home", true}, Case{dir("outside-home"), false}}) {
    SCOPED_TRACE(c.test_home.string());
    start({{"TSY_CLIENT_INSTALLATIONS_TEST_HOME", c.test_home.string()}});
    auto detected = rpc().result("detectClientInstallations");
    ASSERT_TRUE(detected.ok()) << detected.error();
    EXPECT_EQ((*detected)["available"], true);
    const json &clients = (*detected)["clients"];
    // Clients that are not installed are listed too, so the count is the same for both homes. It
    // has to be changed here when the set of known clients changes.
    EXPECT_EQ(clients.size(), 36u);
    std::set<std::string> ids;
    for (const json &client : clients) {
      for (const char *member : {"id", "installed", "modelManagement", "installationLocation"})
        EXPECT_TRUE(client.contains(member)) << client.dump();
      ids.insert(client["id"].get<std::string>());
      if (client["id"] == "opencode") {
        EXPECT_EQ(client["installed"], c.installed);
      }
    }
    // A repeated id would be stored once in the set and leave it smaller than the list.
    EXPECT_EQ(ids.size(), clients.size());
    EXPECT_TRUE(ids.count("opencode"));
  }
  // Asked of the second case's runner, which is still open after the loop. The location exists, so
  // the unknown client is what must be refused.
  EXPECT_NE(rpc().error("inspectClientInstallation",
                        json::array({{{"client", "no-such-client"}, {"location", root_.string()}}})),
            "");
}

TEST_F(CommandSurface, ImportCreatesConnectionsOnlyFromTheScanItWasShown) {
  const fs::path source = root_ / "elsewhere" / "settings.json";
  // Builds a Claude settings file in which the token is the sole variable part. Rewriting it with
  // another token therefore changes the scanned item while its path and address stay the same.
  auto claude_source = [](const std::string &token) {
    return json{{"env", {{"ANTHROPIC_BASE_URL", "https://relay.example/api"}, {"ANTHROPIC_AUTH_TOKEN", token}}}}.dump();
  };
  write_file(source, claude_source("sk-relay"));
  start();
  const json sources = json::array({{{"source", "claude"}, {"path", source.string()}}});
  // A preview hands out two values that an import has to send back: targetDigest, which stands for
  // Tessary's own settings, and a fingerprint for each item found. A failed preview is recorded
  // and gives a null value in place of an answer.
  auto preview = [&]() {
    auto answer = rpc().result("previewConfigurationImport", json::array({{{"sources", sources}}}));
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    return answer.ok() ? *answer : json();
  };

  const json first = preview();
  ASSERT_EQ(first["sources"].size(), 1u) << first.dump(2);
  ASSERT_EQ(first["sources"][0]["items"].size(), 1u) << first.dump(2);
  const json item = first["sources"][0]["items"][0];
  EXPECT_EQ(item["status"], "new");
  // A complete, acceptable request at this point. It serves as the base for some of the refusals
  // and is sent unchanged once the source has been rewritten, when it must no longer be accepted.
  const json request = {{"sources", sources},
                        {"targetDigest", first["targetDigest"]},
                        {"fingerprints", json::array({item["fingerprint"]})}};

  // Refused selections write nothing.
  const std::string settings_before = read_file(root_ / "settings.json");
  json many = request;
  many["fingerprints"] = json::array();
  // 1001 entries are more than a selection may hold. The size is judged before the entries are
  // looked up: f0 to f1000 are unknown as well, yet the expected text is the one about the
  // selection and not the one about a changed source that a single unknown item gets.
  for (int i = 0; i < 1001; ++i) many["fingerprints"].push_back("f" + std::to_string(i));
  struct Case {
    const char *name;
    json args;
    std::string error;
  };
  // Each row is wrong in one respect, so that its message can be traced to one check. The client
  // rows leave the fingerprints empty and still expect the client message, which means the client
  // list is checked before the selection is called empty. The row with the older digest carries a
  // real fingerprint, so the digest alone is at fault.
  const std::vector<Case> refusals = {
      {"nothing chosen",
       {{"sources", sources}, {"targetDigest", first["targetDigest"]}, {"fingerprints", json::array()}},
       "请选择要导入的配置或纳入管理的客户端"},
      {"too many", many, "请选择要导入的配置或纳入管理的客户端"},
      {"not a list",
       {{"sources", sources}, {"targetDigest", first["targetDigest"]}, {"fingerprints", "x"}},
       "无效导入选择"},
      {"client not a text",
       {{"sources", sources},
        {"targetDigest", first["targetDigest"]},
        {"fingerprints", json::array()},
        {"clients", json::array({5})}},
       "无效客户端选择"},
      {"unknown client",
       {{"sources", sources},
        {"targetDigest", first["targetDigest"]},
        {"fingerprints", json::array()},
        {"clients", json::array({"nope"})}},
       "未知客户端，未写入任何配置"},
      {"unknown item",
       {{"sources", sources}, {"targetDigest", first["targetDigest"]}, {"fingerprints", json::array({"not-shown"})}},
       "来源配置已变化，请刷新后重新选择；未写入任何配置"},
      {"older digest",
       {{"sources", sources}, {"targetDigest", "0"}, {"fingerprints", request["fingerprints"]}},
       "Tessary 配置已变化，请刷新导入列表；原配置已保留"},
  };
  for (const Case &c : refusals)
    EXPECT_EQ(rpc().error("importConfigurations", json::array({c.args})), c.error) << c.name;
  EXPECT_EQ(read_file(root_ / "settings.json"), settings_before);

  // The source changed after the preview: the item shown is gone.
  write_file(source, claude_source("sk-rotated"));
  // Tessary's settings have not moved, so the digest in the request still holds. What no longer
  // matches is the fingerprint: it was made from the file with sk-relay, and the import scans the
  // source again and finds sk-rotated.
  EXPECT_EQ(rpc().error("importConfigurations", json::array({request})),
            "来源配置已变化，请刷新后重新选择；未写入任何配置");
  EXPECT_EQ(read_file(root_ / "settings.json"), settings_before);

  // A new scan gives a fingerprint for the rotated token. With it, the same source list is
  // accepted.
  const json fresh = preview();
  const json fresh_request = {{"sources", sources},
                              {"targetDigest", fresh["targetDigest"]},
                              {"fingerprints", json::array({fresh["sources"][0]["items"][0]["fingerprint"]})}};
  auto imported = rpc().result("importConfigurations", json::array({fresh_request}));
  ASSERT_TRUE(imported.ok()) << imported.error();
  ASSERT_EQ((*imported)["added"].size(), 1u) << imported->dump(2);
  ASSERT_TRUE((*imported)["backupPath"].is_string());
  // settings_before was read before the refusals and compared again after them, so an equal backup
  // holds the settings exactly as they stood when the import began.
  EXPECT_EQ(read_file((*imported)["backupPath"].get<std::string>()), settings_before);
  EXPECT_EQ((*imported)["addedAccounts"], json::array());
  const json &connections = (*imported)["providers"]["connections"];
  // No connection existed before, so the imported one is the sole entry. Its id carries the
  // import- prefix, and the rotated token shows that the second scan was used.
  ASSERT_EQ(connections.size(), 1u);
  const std::string id = connections[0]["id"];
  EXPECT_EQ(id.rfind("import-", 0), 0u) << id;
  EXPECT_EQ(connections[0]["bearerToken"], "sk-rotated");

  // The same item again is already there: nothing is written.
  const json again = preview();
  EXPECT_EQ(again["sources"][0]["items"][0]["status"], "existing");
  const std::string settings_after = read_file(root_ / "settings.json");
  auto repeated =
      rpc().result("importConfigurations",
                   json::array({{{"sources", sources},
                                 {"targetDigest", again["targetDigest"]},
                                 {"fingerprints", json::array({again["sources"][0]["items"][0]["fingerprint"]})}}}));
  ASSERT_TRUE(repeated.ok()) << repeated.error();
  // Choosing an item that is already present succeeds with nothing added. The backup path is null
  // because a backup belongs to a write, and none takes place.
  EXPECT_EQ((*repeated)["added"], json::array());
  EXPECT_EQ((*repeated)["backupPath"], nullptr);
  EXPECT_EQ(read_file(root_ / "settings.json"), settings_after);

  // Who would lose the imported connection.
  auto impact = rpc().result("getConfigurationRemovalImpact", json::array({{{"providerIds", json::array({id})}}}));
  ASSERT_TRUE(impact.ok()) << impact.error();
  // No client uses the connection yet, so nobody would lose it. After Claude is switched to it
  // below, the same question is answered with Claude's display name.
  EXPECT_EQ(*impact, json::array());
  ASSERT_TRUE(rpc()
                  .result("switchClientProvider",
                          json::array({{{"client", "claude"}, {"providerId", id}, {"takeOverExternalConfig", true}}}))
                  .ok());
  impact = rpc().result("getConfigurationRemovalImpact", json::array({{{"providerIds", json::array({id})}}}));
  ASSERT_TRUE(impact.ok()) << impact.error();
  EXPECT_EQ(*impact, json::array({"Claude"}));
  EXPECT_NE(rpc().error("getConfigurationRemovalImpact", json::array({{{"providerIds", "x"}}})), "");

  // A settings file edited by hand after the preview is never overwritten.
  const json late = preview();
  // A newline at the end leaves the meaning of the JSON alone but changes its bytes. The
  // comparison after the refusal is on the bytes, so a file that was parsed and written out again
  // would be noticed.
  const std::string edited = read_file(root_ / "settings.json") + "\n";
  write_file(root_ / "settings.json", edited);
  EXPECT_NE(rpc().error("importConfigurations", json::array({{{"sources", sources},
                                                              {"targetDigest", late["targetDigest"]},
                                                              {"fingerprints", json::array({"x"})}}})),
            "");
  EXPECT_EQ(read_file(root_ / "settings.json"), edited);
}

// ---- subscription accounts ---------------------------------------------------------------

TEST_F(CommandSurface, SubscriptionMethodsRefuseBeforeChangingAnything) {
  // With copilot-1 in place, the rows that name it fail for their own reason and not because the
  // account is absent.
  write_file(root_ / "copilot-accounts.json", kCopilotAccounts);
  start();
  struct Case {
    const char *method;
    json args;
    std::string error;
  };
  // A label is trimmed before it is measured: a single space leaves 0 characters, below the
  // minimum of 1. For removal, a plain text has the wrong shape, an empty list is no choice, and
  // nope is an id the runner does not know. The fixed account copilot-1 does exist but belongs to
  // copilot, so a chatgpt policy may not name it. The last row asks for a sign-in address while no
  // sign-in is pending.
  const std::vector<Case> cases = {
      {"connectSubscriptionAccount", json::array({""}), "无效订阅账号"},
      {"connectSubscriptionAccount", json::array({"claude-subscription-x"}), "Claude 账号不存在"},
      {"renameSubscriptionAccount", json::array({{{"accountId", "official-chatgpt-1"}, {"label", "x"}}}),
       "官方账号名称由登录信息提供"},
      {"renameSubscriptionAccount", json::array({{{"accountId", "copilot-1"}, {"label", " "}}}),
       "账号名称须为 1–80 个字符"},
      {"renameSubscriptionAccount", json::array({{{"accountId", "cursor-x"}, {"label", "n"}}}), "Cursor 账号不存在"},
      {"removeSubscriptionAccounts", json::array({"copilot-1"}), "无效订阅账号"},
      {"removeSubscriptionAccounts", json::array({json::array()}), "请选择要移除的账号"},
      {"removeSubscriptionAccounts", json::array({json::array({"nope"})}), "账号已变化，请刷新后重试"},
      {"setSubscriptionRouting", json::array({{{"platform", "copilot"}, {"policy", {{"strategy", "bogus"}}}}}),
       "无效账号策略"},
      {"setSubscriptionRouting", json::array({{{"platform", "nowhere"}, {"policy", {{"strategy", "exhaust"}}}}}),
       "无效账号策略"},
      {"setSubscriptionRouting",
       json::array({{{"platform", "chatgpt"}, {"policy", {{"strategy", "fixed"}, {"fixedAccountId", "copilot-1"}}}}}),
       "策略中的账号不属于此订阅"},
      {"subscriptionTestAuthorizationUrl", json::array(), "没有待完成的登录"},
  };
  // The runner prepares settings.json while it starts.
  ASSERT_TRUE(rpc().result("getState").ok());
  const std::string settings = read_file(root_ / "settings.json");
  for (const Case &c : cases) EXPECT_EQ(rpc().error(c.method, c.args), c.error) << c.method << c.args.dump();
  EXPECT_EQ(read_file(root_ / "settings.json"), settings);
  // The refused renames and removals must leave the accounts file as it was seeded, byte for byte.
  EXPECT_EQ(read_file(root_ / "copilot-accounts.json"), kCopilotAccounts);

  auto notices = rpc().result("getSubscriptionNotices");
  ASSERT_TRUE(notices.ok()) << notices.error();
  EXPECT_EQ(*notices, json::array());
  // An imported login only loses its registration; no service is asked.
  auto signed_out = rpc().result("signOutSubscriptionAccount", json::array({"chatgpt-api-import-0123"}));
  // Nothing in this root was seeded under that id, so signing out succeeds for a login without a
  // stored entry too.
  ASSERT_TRUE(signed_out.ok()) << signed_out.error();
  EXPECT_EQ(*signed_out, (json{{"revoked", false}, {"unlinked", true}}));
}

TEST_F(CommandSurface, AccountIsLinkedRenamedRoutedAndRemoved) {
  write_file(root_ / "copilot-accounts.json", kCopilotAccounts);
  start();
  auto linked = rpc().result("connectSubscriptionAccount", json::array({"copilot-1"}));
  ASSERT_TRUE(linked.ok()) << linked.error();
  // Linking turns the stored account into a connection that carries the account's id. From here on
  // there are two places that know the account, and the rename below has to reach both.
  ASSERT_EQ((*linked)["connections"].size(), 1u);
  EXPECT_EQ((*linked)["connections"][0]["subscriptionAccountId"], "copilot-1");
  // Linking it again adds nothing.
  linked = rpc().result("connectSubscriptionAccount", json::array({"copilot-1"}));
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ((*linked)["connections"].size(), 1u);

  auto renamed =
      rpc().result("renameSubscriptionAccount", json::array({{{"accountId", "copilot-1"}, {"label", " Team "}}}));
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  // The spaces around the label are cut before it is kept: " Team " becomes Team in the
  // connection's displayName and, in the next check, in the accounts file.
  EXPECT_EQ((*renamed)["connections"][0]["displayName"], "Team");
  EXPECT_NE(read_file(root_ / "copilot-accounts.json").find("\"Team\""), std::string::npos);

  const json policy = {{"strategy", "most-remaining"}, {"accountOrder", json::array({"copilot-1"})}};
  auto routed = rpc().result("setSubscriptionRouting", json::array({{{"platform", "copilot"}, {"policy", policy}}}));
  ASSERT_TRUE(routed.ok()) << routed.error();
  EXPECT_EQ((*routed)["routing"]["copilot"]["strategy"], "most-remaining");
  const fs::path routing_file = root_ / "subscription-routing.json";
  // Reads the policy back from disk, which shows that it was stored and not merely echoed. The
  // parsed copy is then the base for the edit by hand, so that edit differs from the runner's own
  // file in the strategy and, at most, the layout.
  auto stored = base::try_parse_json(read_file(routing_file));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["copilot"]["strategy"], "most-remaining");

  // Edited by hand: refused until the application is opened again.
  json by_hand = *stored;
  by_hand["copilot"]["strategy"] = "balanced";
  write_file(routing_file, by_hand.dump(2));
  // Three strategies are now in play: the runner last stored most-remaining, the file says
  // balanced, and this request asks for exhaust. The text found afterwards therefore tells whose
  // version was kept.
  const json exhaust = {{"platform", "copilot"}, {"policy", {{"strategy", "exhaust"}}}};
  EXPECT_EQ(rpc().error("setSubscriptionRouting", json::array({exhaust})),
            "账号策略已在外部修改，原文件已保留。请重新打开应用后重试。");
  EXPECT_EQ(read_file(routing_file), by_hand.dump(2));
  // The new runner takes the edited file as its starting point, so the request that was just
  // refused is accepted without a change.
  start();
  auto reopened = rpc().result("setSubscriptionRouting", json::array({exhaust}));
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_EQ((*reopened)["routing"]["copilot"]["strategy"], "exhaust");

  // The inner array is the method's one parameter, a list of ids. The bare text "copilot-1" in its
  // place is refused, as the table in the previous test has it.
  auto removed = rpc().result("removeSubscriptionAccounts", json::array({json::array({"copilot-1"})}));
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ((*removed)["connections"], json::array());
  auto settings = base::try_parse_json(read_file(root_ / "settings.json"));
  ASSERT_TRUE(settings.has_value());
  // The removal is also written to settings.json, so knowledge of it outlasts this run.
  ASSERT_EQ((*settings)["removedSubscriptionAccounts"].size(), 1u);
  EXPECT_EQ((*settings)["removedSubscriptionAccounts"][0]["id"], "copilot-1");
  // A removed account comes back only through a new sign-in.
  EXPECT_EQ(rpc().error("connectSubscriptionAccount", json::array({"copilot-1"})),
            "此账号已从 Tessary 移除，请重新添加或导入");
}

TEST_F(CommandSurface, StatusIsAnsweredWhileAUsageServiceStalls) {
  write_file(root_ / "copilot-accounts.json", kCopilotAccounts);
  // Declared before the service whose handler uses it, so it is destroyed after the service has
  // gone.
  testing::HeldAnswers held;
  json usage;
  usage["quota_snapshots"]["premium_interactions"] = {{"percent_remaining", 40},
                                                      {"quota_reset_at", "2030-01-01T00:00:00Z"}};
  testing::FakeHttpServer service(held.handler([usage](testing::FakeStream &stream) { answer_json(stream, usage); }));
  start({}, {"--subscription-test-endpoint", service.url("/")});
  Result<json> refreshed = fail("not answered");
  // The refresh cannot return until the held answer is released, so it gets a thread of its own.
  // The main thread keeps using the same session meanwhile, with several requests open at once.
  std::thread refreshing([&] {
    refreshed = rpc().result("refreshSubscriptionUsage", json::array({{{"platform", "copilot"}}}));
  });
  // From here the refresh is known to be waiting on the service. Without this step the status
  // could be answered before the refresh had begun, and the test would show nothing.
  ASSERT_TRUE(held.wait_for_arrivals(1));
  // The release comes after both calls, so a call that waited for the usage answer would run into
  // its ten seconds and fail instead of passing late.
  auto state = rpc().result("getState", json::array(), std::chrono::seconds(10));
  EXPECT_TRUE(state.ok()) << state.error();
  auto accounts = rpc().result("getSubscriptionAccounts", json::array(), std::chrono::seconds(10));
  EXPECT_TRUE(accounts.ok()) << accounts.error();
  held.release();
  refreshing.join();
  // The other thread writes this result, so it is read after the join.
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  EXPECT_EQ((*refreshed)["accounts"][0]["quota"]["remainingPercent"], 40.0);
}

// ---- status snapshot -----------------------------------------------------------------------

TEST_F(CommandSurface, ConnectionNoticeNamesTheClientsOnlyTheGatewayCanServe) {
  start();
  // This connection speaks chat completions, while Codex is served in the responses format. It can
  // therefore be used just through the gateway, which converts between the two.
  const std::string chat = save_connection("chat", "https://chat.example/v1", "chat-completions");
  auto before = rpc().result("getState");
  ASSERT_TRUE(before.ok()) << before.error();
  // A saved connection that no client has chosen gives no notice. It appears after the switch
  // below, while tracing is still off.
  EXPECT_FALSE(before->contains("connectionNotice"));
  ASSERT_TRUE(rpc()
                  .result("switchClientProvider",
                          json::array({{{"client", "codex"}, {"providerId", chat}, {"takeOverExternalConfig", true}}}))
                  .ok());
  auto after = rpc().result("getState");
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_TRUE(after->contains("connectionNotice")) << after->dump(2);
  const json &notice = (*after)["connectionNotice"];
  EXPECT_EQ(notice["message"], "当前模型需要开启 Trace");
  // The client with the id codex goes by the name ChatGPT in this text. The wording also says that
  // the direct configuration is back in force while the choice of connection and model is
  // remembered.
  EXPECT_EQ(notice["description"],
            "ChatGPT 的所选连接需要协议转换或订阅授权。已恢复可用的原始直连配置，保留所选连接和模型；开启 Trace "
            "后继续使用。");
  EXPECT_EQ(notice["type"], "info");
  EXPECT_EQ(notice["action"], "start-trace");
  EXPECT_EQ(notice["actionLabel"], "开启 Trace");
}

TEST_F(CommandSurface, LanguageIsOneOfTheNineAndTheIsolatedOverrideWins) {
  struct Case {
    std::map<std::string, std::string> environment;
    const char *language;
  };
  // In the last row LANG alone would give en, so pt-BR can come just from the override. That
  // override is accepted here because the runner works on an isolated root.
  const std::vector<Case> cases = {
      {{{"LANG", "zh_HK.UTF-8"}}, "zh-TW"},
      {{{"LANG", "de_DE.UTF-8"}}, "de"},
      {{{"LANG", "C"}}, "en"},
      {{{"LANG", "en_US.UTF-8"}, {"TSY_SYSTEM_LANGUAGE_TEST", "pt_PT"}}, "pt-BR"},
  };
  for (const Case &c : cases) {
    // A process gets its environment when it starts, so each case needs a runner of its own.
    start(c.environment);
    auto state = rpc().result("getState");
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ((*state)["language"], c.language);
  }
}

// ---- model directories ---------------------------------------------------------------------

TEST_F(CommandSurface, CodexOnItsOwnLoginListsTheOfficialDirectory) {
  // Two models are offered, one marked list and one marked hide. A result with gpt-x alone shows
  // that hidden entries are dropped.
  testing::FakeHttpServer official([](testing::FakeStream &stream) {
    answer_json(stream, {{"models", json::array({{{"slug", "gpt-x"}, {"visibility", "list"}, {"display_name", "GPT X"}},
                                                 {{"slug", "hidden"}, {"visibility", "hide"}}})}});
  });
  // Stands for Codex signed in on its own. The token and the account id return below as the two
  // request headers, and chatgpt_base_url in config.toml leads the request to the fake server.
  write_file(root_ / "codex" / "auth.json",
             base::wire_json({{"tokens", {{"access_token", "at-1"}, {"account_id", "acct-1"}}}}));
  write_file(root_ / "codex" / "config.toml", "chatgpt_base_url = \"" + official.url("/backend-api") + "\"\n");
  start();
  // The caller names the connection it believes is in use. Codex has none here, so "other" is
  // refused and null is accepted below; a list asked for before a switch thus cannot be taken for
  // that of the new connection.
  EXPECT_EQ(rpc().error("fetchModels", json::array({{{"expectedProviderId", "other"}}})),
            "连接已切换，请重新加载模型目录");
  auto listed = rpc().result("fetchModels", json::array({{{"expectedProviderId", nullptr}, {"refresh", true}}}));
  ASSERT_TRUE(listed.ok()) << listed.error() << rpc().standard_error();
  ASSERT_TRUE(listed->is_array());
  ASSERT_EQ(listed->size(), 1u) << listed->dump(2);
  EXPECT_EQ((*listed)[0]["id"], "gpt-x");
  ASSERT_TRUE(official.wait_for_requests(1));
  const auto requests = official.requests();
  // The path of the configured base address is kept and the directory's own path is added behind
  // it.
  EXPECT_EQ(requests[0].target, "/backend-api/codex/models?client_version=1.0.0");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer at-1");
  EXPECT_EQ(requests[0].header("chatgpt-account-id"), "acct-1");
}

// ---- the end of a run ------------------------------------------------------------------------

TEST_F(CommandSurface, EndOfInputWithAnAnswerInFlightStopsTheGatewayAndPutsCodexBack) {
  const std::string user_toml = "# mine\nmodel = \"m\"\n";
  write_file(root_ / "codex" / "config.toml", user_toml);
  testing::HeldAnswers held;
  testing::FakeHttpServer service(held.handler([](testing::FakeStream &stream) {
    answer_json(stream, {{"id", "resp-1"}, {"object", "response"}, {"status", "completed"}, {"output", json::array()}});
  }));
  start();
  const std::string id = save_connection("svc", service.url("/v1"), "responses");
  ASSERT_TRUE(rpc()
                  .result("switchClientProvider",
                          json::array({{{"client", "codex"}, {"providerId", id}, {"takeOverExternalConfig", true}}}))
                  .ok());
  // Taken after the switch and before tracing, since this is the state the stop has to restore. It
  // need not equal the user's first text, because the switch may have written to the file as well.
  const std::string direct = read_file(root_ / "codex" / "config.toml");
  auto on = rpc().result("toggleTracing", json::array({true}));
  ASSERT_TRUE(on.ok()) << on.error() << rpc().standard_error();
  const std::string local = (*on)["localBaseUrl"];
  const std::string port = local.substr(local.rfind(':') + 1);
  ASSERT_NE(read_file(root_ / "codex" / "config.toml").find("127.0.0.1:" + port), std::string::npos);

  // Sends one request through the gateway. The call blocks until the service answers, hence the
  // thread, and its outcome is ignored because the test is about the stop and not about this
  // answer.
  std::thread request([&] {
    net::HttpRequest post;
    post.method = "POST";
    post.url = local + "/v1/responses";
    post.headers = {{"content-type", "application/json"}};
    post.body = base::wire_json({{"model", "model-svc"}, {"input", "ping"}});
    net::HttpClientOptions options;
    // A proxy configured on the machine must not get between the test and the local gateway.
    options.use_proxy = false;
    // Shorter than the 60 seconds allowed for the finish, so a request that gets stuck ends by
    // itself and the join below does not wait for ever.
    options.total_timeout = std::chrono::seconds(40);
    (void)net::http_fetch(post, options);
  });
  // The request has passed the gateway and is held at the service, so an answer is certainly in
  // flight when the end of input comes.
  ASSERT_TRUE(held.wait_for_arrivals(1));

  int code = -2;
  // finish waits for the runner to exit, so it runs beside the test. This thread stays free to
  // watch config.toml while the answer is still held.
  std::thread finishing([&] { code = rpc().finish(std::chrono::seconds(60)); });
  // The stop does not refuse the answer in flight: Codex is put back while it runs.
  EXPECT_TRUE(wait_until_gone(root_ / "codex" / "config.toml", "127.0.0.1:" + port)) << rpc().standard_error();
  // Released after the check above, so Codex was put back without help from a finished answer.
  // Both threads are joined before `code` is read, since one of them writes it.
  held.release();
  finishing.join();
  request.join();
  EXPECT_EQ(code, 0) << rpc().standard_error();
  // Equal to the text from before tracing, which is more than the gateway's address being gone:
  // nothing else that tracing wrote may remain either.
  EXPECT_EQ(read_file(root_ / "codex" / "config.toml"), direct);
  EXPECT_FALSE(fs::exists(root_ / "gateway-recovery.json"));
  EXPECT_FALSE(fs::exists(root_ / "native-auth-session.json"));
}

}  // namespace
}  // namespace tessary
