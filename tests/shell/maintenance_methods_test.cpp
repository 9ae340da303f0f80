// The maintenance methods through the real executable's headless runner: the backup
// history and its restore, the repairs of a damaged settings file and of an unreadable
// Codex configuration, the preferences, the reset result, the quick repair, and a reset
// carried out by the worker the runner starts, including one cut short and resumed.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/codex/codex_toml.hpp"
#include "net/http_client.hpp"
#include "store/reset_job.hpp"
#include "support/rpc_session.hpp"
#include "support/test_home.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;
using Clock = std::chrono::steady_clock;

// Another process (the reset worker) changes the files and tells nobody: polled, for at
// most 30 s.
bool wait_until(const std::function<bool()> &done) {
  // Fixed once before the loop, on a clock that never jumps, so the polls share one limit.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!done()) {
    // Looked at only after done() has said no, so a condition that came true during the last sleep
    // still counts.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::set<std::string> entries_of(const fs::path &dir) {
  std::set<std::string> names;
  // With an error code the iterator does not throw: a directory that is missing or cannot be read
  // gives an empty set, or the names gathered so far. Only the names directly inside are listed,
  // not those in subdirectories.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// The worker's lock on its job is free again: a killed worker has let go of it (its
// process may linger unreaped, so its id tells nothing).
bool worker_lock_free(const fs::path &backup) {
  // Without O_CREAT a missing lock file is not created; it counts as "not free", and a caller that
  // polls goes on waiting.
  const int fd = ::open((backup / "worker.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes the probe return at once if another process holds the lock. If the probe gets
  // it, closing the descriptor gives it back, so a new worker can take it.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A small settings document with no provider selected for either client; tests put it into a
// backup, with connections or a trace root where these matter.
json settings_document(const json &connections, const std::string &trace_root = "") {
  return {
      {"connections", connections}, {"selected", {{"codex", nullptr}, {"claude", nullptr}}}, {"traceRoot", trace_root}};
}

// Fixture that drives a runner process over one data root, one session at a time. A test seeds
// files under root_, calls start(), sends methods through rpc() and reads the files back. Files
// written after start() play the part of changes made behind the application's back.
class MaintenanceMethods : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
    // The root lies one level down because a reset puts its backup folder next to the root, that
    // is, inside parent_.
    parent_ = dir("parent");
    root_ = parent_ / "root";
    // Written before any session starts on this root; the reset test finds the same marker again
    // in the archived data.
    write_file(root_ / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
  }
  void TearDown() override {
    // The runner has to end before the base class tears down the home that its files lie in. rpc_
    // is null if a test has already let go of its session.
    if (rpc_) rpc_->finish();
    rpc_.reset();
    TempHome::TearDown();
  }

  // Ends a session that is still open, and expects exit code 0 from it, before the next one
  // begins, so two runners started here do not share the root. A fatal check in this helper leaves
  // only the helper, not the test that called it.
  void start(const std::vector<std::string> &extra = {}) {
    if (rpc_) {
      EXPECT_EQ(rpc_->finish(), 0) << rpc_->standard_error();
    }
    rpc_ = std::make_unique<testing::RpcSession>(root_, testing::isolated_runner_environment(home()), extra);
    ASSERT_TRUE(rpc_->started().ok()) << rpc_->started().error();
    // The first answer comes once the state is built and its files are written.
    auto ready = rpc_->result("getState");
    EXPECT_TRUE(ready.ok()) << (ready.ok() ? "" : ready.error()) << rpc_->standard_error();
  }
  // A start that hands an interrupted reset to a worker and ends without answering.
  void start_resuming(const std::vector<std::string> &extra) {
    // Unlike start(), this neither finishes an earlier session nor asks for the state, since the
    // process ends without answering. Callers finish and reset rpc_ beforehand.
    rpc_ = std::make_unique<testing::RpcSession>(root_, testing::isolated_runner_environment(home()), extra);
    ASSERT_TRUE(rpc_->started().ok()) << rpc_->started().error();
  }
  // Valid only between a start and the next reset of rpc_; the pointer is not checked.
  testing::RpcSession &rpc() { return *rpc_; }

  json history() {
    auto listed = rpc().result("getBackupHistory");
    EXPECT_TRUE(listed.ok()) << (listed.ok() ? "" : listed.error());
    // A failed listing has been reported by the check above; the empty array lets callers go on to
    // report the backup they miss instead of reading an absent value.
    return listed.ok() ? *listed : json::array();
  }
  json entry_named(const std::string &file) {
    // Lists again on every call, so the entry carries the present states and digests. A test that
    // needs an outdated entry keeps the copy it got before changing a file.
    for (const json &entry : history())
      if (fs::path(entry["path"].get<std::string>()).filename() == file) return entry;
    ADD_FAILURE() << "no backup " << file;
    return json::object();
  }

  fs::path parent_, root_;
  // Null before the first start and wherever a test has ended its session and does not want
  // start() to finish it a second time.
  std::unique_ptr<testing::RpcSession> rpc_;
};

// ---- backups ----------------------------------------------------------------------------

TEST_F(MaintenanceMethods, HistoryJudgesEveryBackupByKindContentAndTarget) {
  const std::string good = settings_document(json::array()).dump();
  write_file(root_ / "backups" / "settings-backup-1-aaaa.json", good);
  write_file(root_ / "backups" / "settings-import-2-bbbb.json", "{broken");
  write_file(root_ / "backups" / "config-backup-3-cccc.toml", "model = \"m\"\n");
  write_file(root_ / "backups" / "config-backup-4-dddd.toml", "model = \n[");
  // This is valid JSON, so the "unsupported" expected below comes from the kind of backup and not
  // from damaged content.
  write_file(root_ / "backups" / "desktop-migration-5-eeee.json", "{}");
  start();

  struct Case {
    const char *file;
    const char *state;
  };
  for (const Case &c :
       {Case{"settings-backup-1-aaaa.json", "ready"}, Case{"settings-import-2-bbbb.json", "invalid-backup"},
        Case{"config-backup-3-cccc.toml", "ready"}, Case{"config-backup-4-dddd.toml", "invalid-backup"},
        Case{"desktop-migration-5-eeee.json", "unsupported"}}) {
    const json entry = entry_named(c.file);
    EXPECT_EQ(entry["restoreState"], c.state) << c.file;
    // Only "ready" allows a restore; the other states are shown in the list with canRestore false.
    EXPECT_EQ(entry["canRestore"], std::string(c.state) == "ready") << c.file;
    // The id is the digest of the path text, the next member that of the file's bytes: editing a
    // backup keeps its id and changes its sourceDigest.
    EXPECT_EQ(entry["id"], base::sha256_hex(entry["path"].get<std::string>())) << c.file;
    EXPECT_EQ(entry["sourceDigest"], base::sha256_hex(read_file(entry["path"].get<std::string>()))) << c.file;
    EXPECT_TRUE(entry["createdAt"].is_number_unsigned()) << c.file;
  }
  // The settings file's digest is the target of a settings backup; Codex has no file yet.
  EXPECT_EQ(entry_named("settings-backup-1-aaaa.json")["targetDigest"],
            base::sha256_hex(read_file(root_ / "settings.json")));
  // With no file to restore over there is nothing to take a digest of, and the entry is "ready"
  // all the same.
  EXPECT_EQ(entry_named("config-backup-3-cccc.toml")["targetDigest"], nullptr);

  // A Codex configuration that is not a plain file is no place to restore to.
  fs::create_directories(root_ / "codex" / "config.toml");
  // The same backup was "ready" above. The listing judges the target each time, so the directory
  // now in its place changes the state.
  EXPECT_EQ(entry_named("config-backup-3-cccc.toml")["restoreState"], "unsafe-target");
}

TEST_F(MaintenanceMethods, RestoreKeepsWhatItReplacesAndTheCurrentTraceRoot) {
  const json connection = {{"id", "kept"},
                           {"displayName", "Kept"},
                           {"baseUrl", "https://kept.example/v1"},
                           {"adapter", "responses"},
                           {"bearerToken", "sk-kept"}};
  // The backup carries a trace root other than the current one, so the test can tell which of the
  // two survives the restore.
  write_file(root_ / "backups" / "settings-backup-1-aaaa.json",
             settings_document(json::array({connection}), "/somewhere/else").dump());
  start();
  // Taken before the restore, to compare with the copy that the restore keeps of the file it
  // replaces.
  const std::string before = read_file(root_ / "settings.json");
  const json entry = entry_named("settings-backup-1-aaaa.json");

  // The whole listed entry goes back as the argument; its digests tell the runner which content
  // the user was looking at.
  auto restored = rpc().result("restoreBackup", json::array({entry}));
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ((*restored)["restored"], true);
  ASSERT_TRUE((*restored)["backupPath"].is_string()) << restored->dump();
  const fs::path kept = (*restored)["backupPath"].get<std::string>();
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(kept.filename().string().rfind("settings-before-restore-", 0), 0u) << kept;
  EXPECT_EQ(read_file(kept), before);

  const json written = json::parse(read_file(root_ / "settings.json"));
  EXPECT_EQ(written["connections"][0]["id"], "kept");
  // The backup said "/somewhere/else"; the empty value is that of the settings in force before.
  // The state reports an empty trace root as the "traces" folder in the data root, as checked
  // below.
  EXPECT_EQ(written["traceRoot"], "");
  // The application runs on the restored settings: a save goes through and keeps them.
  auto state = rpc().result("setTheme", json::array({"night"}));
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ((*state)["traceRoot"], (root_ / "traces").string());
  auto providers = rpc().result("getProviders");
  ASSERT_TRUE(providers.ok()) << providers.error();
  EXPECT_EQ((*providers)["connections"].size(), 1u);
}

TEST_F(MaintenanceMethods, RestoreOfAStaleOrVanishedBackupWritesNothing) {
  write_file(root_ / "backups" / "config-backup-1-aaaa.toml", "model = \"restored\"\n");
  write_file(root_ / "codex" / "config.toml", "model = \"current\"\n");
  start();
  const json entry = entry_named("config-backup-1-aaaa.toml");
  EXPECT_EQ(entry["restoreState"], "ready");
  // Compared at the end of the first two refusals: a restore that is turned down must not leave
  // behind a safety copy of the target either.
  const std::set<std::string> backups_before = entries_of(root_ / "backups");

  // The target was edited after listing.
  write_file(root_ / "codex" / "config.toml", "model = \"edited\"\n");
  // The entry still holds the digest of "current", while the file now says "edited".
  EXPECT_EQ(rpc().error("restoreBackup", json::array({entry})), "备份或当前配置已变化，请刷新后重试");
  EXPECT_EQ(read_file(root_ / "codex" / "config.toml"), "model = \"edited\"\n");
  // The backup was edited after listing.
  json fresh = entry_named("config-backup-1-aaaa.toml");
  write_file(root_ / "backups" / "config-backup-1-aaaa.toml", "model = \"other\"\n");
  EXPECT_EQ(rpc().error("restoreBackup", json::array({fresh})), "备份或当前配置已变化，请刷新后重试");
  EXPECT_EQ(entries_of(root_ / "backups"), backups_before);

  fresh = entry_named("config-backup-1-aaaa.toml");
  fs::remove(root_ / "backups" / "config-backup-1-aaaa.toml");
  EXPECT_EQ(rpc().error("restoreBackup", json::array({fresh})), "备份已不存在，请刷新列表");
  // An object that names no backup gets the same answer as a backup that has vanished.
  EXPECT_EQ(rpc().error("restoreBackup", json::array({json::object()})), "备份已不存在，请刷新列表");
  EXPECT_EQ(read_file(root_ / "codex" / "config.toml"), "model = \"edited\"\n");
}

TEST_F(MaintenanceMethods, RestoredCodexConfigurationIsTheBackupUnchanged) {
  // The comment line would be lost if the text were rebuilt from its parsed values; the restore
  // has to give back the same bytes.
  const std::string text = "# mine\nmodel = \"restored\"\n";
  write_file(root_ / "backups" / "config-backup-1-aaaa.toml", text);
  write_file(root_ / "codex" / "config.toml", "model = \"current\"\n");
  start();
  auto restored = rpc().result("restoreBackup", json::array({entry_named("config-backup-1-aaaa.toml")}));
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(read_file(root_ / "codex" / "config.toml"), text);
  EXPECT_EQ(read_file((*restored)["backupPath"].get<std::string>()), "model = \"current\"\n");
}

// ---- repairs ----------------------------------------------------------------------------

TEST_F(MaintenanceMethods, DamagedSettingsAreKeptAsABackupAndDefaultsTakeTheirPlace) {
  write_file(root_ / "settings.json", "{\"connections\": [broken");
  start();
  // The runner does start on a damaged file, but refuses to save, as a save would replace what may
  // still be recovered by hand.
  EXPECT_EQ(rpc().error("setTheme", json::array({"night"})), "设置文件损坏，原文件已保留；修复前不会覆盖连接与选择");

  auto repaired = rpc().result("repairUnreadableSettings");
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  // The damaged text cannot give back its connections, so the answer says that they are lost; the
  // text itself is in the backup.
  EXPECT_EQ((*repaired)["lostProviderSettings"], true);
  EXPECT_EQ(read_file((*repaired)["backupPath"].get<std::string>()), "{\"connections\": [broken");
  EXPECT_TRUE(base::try_parse_json(read_file(root_ / "settings.json")).has_value());
  // Saves are allowed again.
  auto themed = rpc().result("setTheme", json::array({"night"}));
  ASSERT_TRUE(themed.ok()) << themed.error();
  EXPECT_EQ(json::parse(read_file(root_ / "settings.json"))["theme"], "night");

  // Removed behind the running application: the repair looks at the disk and finds nothing to keep
  // a copy of.
  fs::remove(root_ / "settings.json");
  EXPECT_EQ(rpc().error("repairUnreadableSettings"), "设置文件不存在");
}

TEST_F(MaintenanceMethods, UnreadableCodexConfigurationIsBackedUpAndWrittenAgain) {
  start();
  // Three states of the file in turn: missing, readable and broken. Only the last one is repaired,
  // since the repair throws away what the file says.
  EXPECT_EQ(rpc().error("repairInvalidCodexConfiguration"), "配置不存在");
  write_file(root_ / "codex" / "config.toml", "model = \"fine\"\n");
  EXPECT_EQ(rpc().error("repairInvalidCodexConfiguration"), "配置可正常读取，无需破坏性修复");
  EXPECT_EQ(read_file(root_ / "codex" / "config.toml"), "model = \"fine\"\n");

  // The table header is never closed, which makes the whole text invalid TOML although its first
  // line is fine.
  const std::string broken = "model = \"gpt\"\n[profiles\n";
  write_file(root_ / "codex" / "config.toml", broken);
  auto repaired = rpc().result("repairInvalidCodexConfiguration");
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_EQ((*repaired)["mode"], "official");
  EXPECT_EQ((*repaired)["conflicts"], json::array());
  const fs::path kept = (*repaired)["backupPath"].get<std::string>();
  EXPECT_EQ(kept.filename().string().rfind("config-backup-", 0), 0u) << kept;
  EXPECT_EQ(kept.extension(), ".toml");
  EXPECT_EQ(read_file(kept), broken);
  const std::string now = read_file(root_ / "codex" / "config.toml");
  // The new file has to parse and hold nothing of the broken header; its other content is left
  // open here.
  EXPECT_TRUE(clients::parse_codex_toml(now).ok()) << now;
  EXPECT_EQ(now.find("[profiles"), std::string::npos) << now;
}

// ---- preferences and reads --------------------------------------------------------------

TEST_F(MaintenanceMethods, PreferencesAcceptOnlyTheirValuesAndReachTheDashboard) {
  start();
  struct Refusal {
    const char *method;
    json value;
    const char *error;
  };
  const std::string settings_before = read_file(root_ / "settings.json");
  // setStartupEnabled appears twice for two different refusals: 1 is not a boolean, while true is
  // well formed and refused only because the root is isolated. Likewise "zh" and "dark" are
  // strings, but not among the accepted values.
  for (const Refusal &r :
       {Refusal{"setLanguage", "zh", "无效语言"}, Refusal{"setLanguage", 5, "无效语言"},
        Refusal{"setTheme", "dark", "无效主题"}, Refusal{"setAutomaticUpdates", "no", "无效更新设置"},
        Refusal{"setStartupEnabled", 1, "无效启动设置"},
        Refusal{"setStartupEnabled", true, "隔离验证不注册系统登录项"}})
    EXPECT_EQ(rpc().error(r.method, json::array({r.value})), r.error) << r.method << " " << r.value.dump();
  // Compared after all the refusals, so none of them may have written the file.
  EXPECT_EQ(read_file(root_ / "settings.json"), settings_before);

  auto url = rpc().result("getDashboardUrl");
  ASSERT_TRUE(url.ok()) << url.error();
  net::HttpClientOptions options;
  // The dashboard is reached directly, whatever proxy the environment of the test names.
  options.use_proxy = false;
  options.total_timeout = std::chrono::seconds(20);
  net::HttpRequest events_request;
  events_request.url = url->get<std::string>() + "events";
  net::HttpClientOptions streaming = options;
  // An event stream stays open for as long as the page does, so the total time is set to 0 and a
  // 20 s limit on reading takes its place.
  streaming.total_timeout = std::chrono::milliseconds(0);
  streaming.read_timeout = std::chrono::seconds(20);
  // Opened before the first change, since the test expects both changes to arrive as events on
  // this connection.
  auto events = net::HttpExchange::open(events_request, streaming);
  ASSERT_TRUE(events.ok()) << events.error();

  auto language = rpc().result("setLanguage", json::array({"pt-BR"}));
  ASSERT_TRUE(language.ok()) << language.error();
  EXPECT_EQ((*language)["language"], "pt-BR");
  auto theme = rpc().result("setTheme", json::array({"night"}));
  ASSERT_TRUE(theme.ok()) << theme.error();
  EXPECT_EQ((*theme)["theme"], "night");
  auto updates = rpc().result("setAutomaticUpdates", json::array({false}));
  ASSERT_TRUE(updates.ok()) << updates.error();
  EXPECT_EQ((*updates)["automaticUpdates"], false);
  const json stored = json::parse(read_file(root_ / "settings.json"));
  EXPECT_EQ(stored["language"], "pt-BR");
  EXPECT_EQ(stored["theme"], "night");
  EXPECT_EQ(stored["automaticUpdates"], false);

  // Open pages hear of both changes, in order; pages opened later get them built in.
  std::string seen;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // The event of the later change names the theme alone. The blank line that ends an event is part
  // of the text, so a match means that the event came whole.
  const std::string second = "event: theme\ndata: {\"theme\":\"night\"}\n\n";
  // An event may arrive split over several reads, so the pieces are joined before searching. The
  // loop ends with the second event, the end or failure of the stream, or after 20 s; each read
  // waits up to 500 ms, so the deadline is looked at regularly.
  while (seen.find(second) == std::string::npos && Clock::now() < deadline) {
    auto piece = (*events)->read(std::chrono::milliseconds(500));
    if (piece.kind == net::HttpExchange::Read::data) seen += piece.bytes;
    if (piece.kind == net::HttpExchange::Read::end || piece.kind == net::HttpExchange::Read::failed) break;
  }
  // The language was changed first, when the theme was still "day"; that is why this event carries
  // the old theme next to the new language.
  const std::string first = "event: theme\ndata: {\"language\":\"pt-BR\",\"theme\":\"day\"}\n\n";
  ASSERT_NE(seen.find(first), std::string::npos) << seen;
  // Both positions are known to be real only if the loop found the second event: without it find
  // gives npos, the largest value, and this comparison would hold as well.
  EXPECT_GT(seen.find(second), seen.find(first)) << seen;
  net::HttpRequest theme_request;
  theme_request.url = url->get<std::string>() + "api/theme";
  auto answer = net::http_fetch(theme_request, options);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(json::parse(answer->body), (json{{"theme", "night"}, {"language", "pt-BR"}})) << answer->body;

  // value_or turns an error into null, which differs from the expected object, so a failed call
  // shows up as a failed comparison.
  EXPECT_EQ(rpc().result("getMetadataState").value_or(json()), (json{{"status", "idle"}}));
  // An isolated root does not look at what else runs.
  EXPECT_EQ(rpc().result("isChatGptRunning").value_or(json()), false);
}

TEST_F(MaintenanceMethods, ResetResultIsAcknowledgedOnlyForTheTimeShown) {
  const json result = {{"atMs", 1700000000000ULL}, {"backupPath", "/x"}, {"status", "completed"}, {"version", 1}};
  write_file(root_ / "application-reset-result.json", base::wire_json(result));
  start();
  EXPECT_EQ(rpc().result("getApplicationResetResult").value_or(json()), result);
  // One millisecond later than the stored time, as if the result had been replaced since it was
  // shown; an argument without a time is refused in the same way.
  EXPECT_EQ(rpc().error("ackApplicationResetResult", json::array({{{"atMs", 1700000000001ULL}}})),
            "重置结果已变化，请重新查看");
  EXPECT_EQ(rpc().error("ackApplicationResetResult", json::array({json::object()})), "重置结果已变化，请重新查看");
  EXPECT_EQ(read_file(root_ / "application-reset-result.json"), base::wire_json(result));

  auto acked = rpc().result("ackApplicationResetResult", json::array({{{"atMs", 1700000000000ULL}}}));
  ASSERT_TRUE(acked.ok()) << acked.error();
  // The expected file is the old result plus one member: an acknowledgement has to keep everything
  // else, the version included.
  json seen = result;
  seen["noticeSeen"] = true;
  EXPECT_EQ(json::parse(read_file(root_ / "application-reset-result.json")), seen);
  EXPECT_EQ(rpc().result("getApplicationResetResult").value_or(json()), seen);

  write_file(root_ / "application-reset-result.json", "{not json");
  // A file that does not parse is an error for reading and acknowledging alike, not the same as
  // having no result. Only the presence of an error text is required, not its wording.
  EXPECT_NE(rpc().error("getApplicationResetResult"), "");
  EXPECT_NE(rpc().error("ackApplicationResetResult", json::array({{{"atMs", 1}}})), "");
  fs::remove(root_ / "application-reset-result.json");
  // Here null is the right answer, so the fallback for an error has to be something else; with
  // json() a failed call would pass.
  EXPECT_EQ(rpc().result("getApplicationResetResult").value_or(json("x")), nullptr);
  EXPECT_EQ(rpc().error("ackApplicationResetResult", json::array({{{"atMs", 1}}})), "重置结果不存在");
}

// ---- quick repair -----------------------------------------------------------------------

TEST_F(MaintenanceMethods, QuickRepairRemovesOnlyTheCachesAndZeroesTheOldRetentionLimits) {
  // The first session only builds the root and stores a theme. It is ended before the seeding, so
  // that before_seed lists a used root without the caches added below.
  start();
  ASSERT_TRUE(rpc().result("setTheme", json::array({"night"})).ok());
  ASSERT_EQ(rpc().finish(), 0);
  rpc_.reset();
  const std::set<std::string> before_seed = entries_of(root_);
  // Every kind of file the data root can hold, and the caches the repair may take.
  write_file(root_ / "pricing-cache" / "rules.json", "[1234]");
  write_file(root_ / "pricing-cache" / "deep" / "more.json", "12");
  write_file(root_ / "model-capabilities-cache.json", "{}");
  write_file(root_ / "provider-abc-models.json", "[]");
  write_file(root_ / "provider-models.json", "[]");  // no id: not a model list
  write_file(root_ / "updates" / "tessary.tar.zst", "pkg");
  write_file(root_ / "backups" / "settings-backup-1-aaaa.json", "{}");
  write_file(root_ / "codex" / "config.toml", "model = \"m\"\n");
  write_file(root_ / "notes.txt", "mine");
  write_file(root_ / "traces" / "keep.txt", "t");
  start();

  auto repaired = rpc().result("repairApplication");
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  // Directories count as one path each, however much they hold: pricing-cache, the capabilities
  // file, provider-abc-models.json and updates make 4.
  EXPECT_EQ((*repaired)["removedCachePaths"], 4);
  // Six bytes of "[1234]", two of "12" in the nested folder, two of "{}", two of "[]" and three of
  // "pkg" give 15. The two bytes of provider-models.json are not in the sum, as that file stays.
  EXPECT_EQ((*repaired)["removedBytes"], 6 + 2 + 2 + 2 + 3);
  // The headless runner clears no web view, unlike the window, whose stage reports true here.
  EXPECT_EQ((*repaired)["chromiumCacheCleared"], false);
  EXPECT_EQ((*repaired)["preservedModelCatalogs"], 0);
  EXPECT_EQ((*repaired)["traceRetention"]["legacyLimitsFound"], false);
  EXPECT_EQ((*repaired)["traceRetention"]["persistedSettingsChanged"], true);
  EXPECT_EQ((*repaired)["traceRetention"]["helper"], (json{{"state", "not-running"}}));
  EXPECT_EQ((*repaired)["metadataRefresh"]["status"], "skipped");
  // A string because the repair changed the settings and kept a copy first; the second repair
  // below changes nothing and answers null.
  ASSERT_TRUE((*repaired)["settingsBackupPath"].is_string());

  // Built from the names before the seeding, plus what must remain, minus what must go. Comparing
  // whole sets also catches a file that the repair removed or added without being asked.
  std::set<std::string> expected = before_seed;
  // The running runner's own session file, and what the repair must leave.
  for (const char *name : {"native-auth-session.json", "provider-models.json", "backups", "notes.txt"})
    expected.insert(name);
  for (const char *name : {"pricing-cache", "model-capabilities-cache.json", "provider-abc-models.json", "updates"})
    expected.erase(name);
  EXPECT_EQ(entries_of(root_), expected);
  // The set above holds top-level names only, so files inside kept folders are checked by their
  // content.
  EXPECT_EQ(read_file(root_ / "codex" / "config.toml"), "model = \"m\"\n");
  EXPECT_EQ(read_file(root_ / "traces" / "keep.txt"), "t");
  const json settings = json::parse(read_file(root_ / "settings.json"));
  EXPECT_EQ(settings["maxSessions"], 0);
  EXPECT_EQ(settings["maxStorageMB"], 0);
  // Setting the limits to 0 must leave the other settings alone; the theme stored by the first
  // session stands for them.
  EXPECT_EQ(settings["theme"], "night");

  // A second repair finds the limits at 0: no backup, nothing changed.
  auto again = rpc().result("repairApplication");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["traceRetention"]["persistedSettingsChanged"], false);
  EXPECT_EQ((*again)["settingsBackupPath"], nullptr);
  EXPECT_EQ((*again)["removedCachePaths"], 0);
}

TEST_F(MaintenanceMethods, QuickRepairRefusesALinkInACacheBeforeRemovingAnything) {
  start();
  write_file(root_ / "model-capabilities-cache.json", "{}");
  write_file(root_ / "pricing-cache" / "rules.json", "[]");
  // The link leads to the test's home, above the root, so a removal that followed it would reach
  // files outside the caches.
  fs::create_symlink(home(), root_ / "pricing-cache" / "away");
  const std::string settings_before = read_file(root_ / "settings.json");
  EXPECT_EQ(rpc().error("repairApplication"),
            "修复缓存包含链接或特殊文件，原路径已保留：" + (root_ / "pricing-cache" / "away").string());
  // This file is no part of the folder with the link and could have been removed by itself. It
  // stays because all the caches are looked through before the first removal.
  EXPECT_TRUE(fs::exists(root_ / "model-capabilities-cache.json"));
  EXPECT_TRUE(fs::exists(root_ / "pricing-cache" / "rules.json"));
  EXPECT_EQ(read_file(root_ / "settings.json"), settings_before);

  // Settings another program changed: nothing is repaired.
  fs::remove(root_ / "pricing-cache" / "away");
  // One added space leaves the settings with the same meaning but other bytes, and that is enough
  // to count as a change from outside.
  write_file(root_ / "settings.json", settings_before + " ");
  EXPECT_EQ(rpc().error("repairApplication"), "设置已被外部修改，未修复应用缓存；请重启读取最新设置后继续");
  EXPECT_TRUE(fs::exists(root_ / "model-capabilities-cache.json"));
}

// ---- reset ------------------------------------------------------------------------------

class MaintenanceReset : public MaintenanceMethods {
 protected:
  // A root that has been used: a connection, a file of our own, Codex's configuration
  // and login in the isolated Codex home.
  void use_root() {
    // Leaves no session running: the connection is saved through a real runner, which then ends,
    // and the other files are written while nothing uses the root. Callers start their own session
    // with the reset flags they need.
    start();
    auto saved = rpc().result("saveProvider", json::array({{{"id", ""},
                                                            {"displayName", "Relay"},
                                                            {"baseUrl", "https://relay.example/v1"},
                                                            {"adapter", "responses"},
                                                            {"bearerToken", "sk-relay"}}}));
    ASSERT_TRUE(saved.ok()) << saved.error();
    ASSERT_EQ(rpc().finish(), 0);
    rpc_.reset();
    write_file(root_ / "notes.txt", "mine\n");
    write_file(root_ / "codex" / "config.toml", "model = \"mine\"\n");
    write_file(root_ / "codex" / "auth.json", "{\"login\":1}");
    // A copy of the configuration under the name of our own backups; a reset must move it away
    // with the data although it lies in Codex's home.
    write_file(root_ / "codex" / "config-backup-1-aaaa.toml", "model = \"older\"\n");
  }

  fs::path backup_of(const json &answer) { return answer["backupPath"].get<std::string>(); }

  // Lies in the data root itself, not in the backup. Together with the disappearance of the reset
  // record it tells the tests that the worker is done.
  fs::path result_file() const { return root_ / "application-reset-result.json"; }
};

TEST_F(MaintenanceReset, RefusesAWrongOptionAndRunsOnlyOnceItIsValid) {
  start();
  // No argument, an object without the flag, and a flag that is a string: the option has no
  // default and must be given as a boolean.
  for (const json &args :
       {json::array(), json::array({json::object()}), json::array({{{"resetClientConfigs", "yes"}}})})
    EXPECT_EQ(rpc().error("resetApplication", args), "无效重置选项") << args.dump();
  // A record of an earlier reset still stands.
  write_file(*store::reset_record_path(root_), "{}");
  // The options are valid this time, so the refusal comes from the record alone; its content "{}"
  // describes no job, its being there is enough.
  EXPECT_EQ(rpc().error("resetApplication", json::array({{{"resetClientConfigs", false}}})),
            "已有重置恢复任务，请先完成恢复");
  // A refused reset must not have made its backup folder next to the root either.
  for (const auto &name : entries_of(parent_)) EXPECT_NE(name.rfind("tessary-reset-backup-", 0), 0u) << name;
}

TEST_F(MaintenanceReset, MovesTheDataAsideAndTheNextStartIsFresh) {
  use_root();
  // The flag keeps the worker from starting the application again; the test starts the next
  // session itself once the result is there.
  start({"--reset-test-no-relaunch"});
  auto answer = rpc().result("resetApplication", json::array({{{"resetClientConfigs", true}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["restarting"], true);
  const fs::path backup = backup_of(*answer);
  EXPECT_EQ(backup.parent_path(), parent_);
  // The runner ends while the worker, a process of its own, still has files to move. That is why
  // the test polls for the outcome instead of reading it right away.
  EXPECT_EQ(rpc().finish(), 0) << rpc().standard_error();
  rpc_.reset();

  ASSERT_TRUE(wait_until([&] { return fs::exists(result_file()) && !fs::exists(*store::reset_record_path(root_)); }));
  // Read only after the record has gone as well: a start that still found the record would resume
  // the reset instead of coming up fresh.
  const json result = json::parse(read_file(result_file()));
  EXPECT_EQ(result["status"], "completed") << result.dump();
  EXPECT_EQ(result["skippedClientFiles"], json::array()) << result.dump();
  EXPECT_EQ(read_file(backup / "data" / "notes.txt"), "mine\n");
  EXPECT_EQ(read_file(backup / "data" / ".tsy-rust-pilot"), "isolated-rust-pilot-v1\n");
  EXPECT_TRUE(base::try_parse_json(read_file(backup / "data" / "settings.json")).has_value());
  // The copies of Codex's configuration we kept moved with the data; Codex's home
  // stayed, without the client files.
  EXPECT_EQ(read_file(backup / "data" / "codex" / "config-backup-1-aaaa.toml"), "model = \"older\"\n");
  EXPECT_FALSE(fs::exists(root_ / "codex" / "config-backup-1-aaaa.toml"));
  EXPECT_FALSE(fs::exists(root_ / "codex" / "config.toml"));
  EXPECT_FALSE(fs::exists(root_ / "codex" / "auth.json"));
  EXPECT_TRUE(fs::is_directory(root_ / "codex"));
  EXPECT_FALSE(fs::exists(root_ / "notes.txt"));
  // What the client file held is kept in a repair record inside the archived data.
  bool recorded = false;
  // The rest of the record's name is not known here, so every file with the prefix is searched.
  // The record is JSON, in which the quotes of the TOML text are escaped: model = "mine" appears
  // as model = \"mine\".
  for (const auto &name : entries_of(backup / "data"))
    if (name.rfind("client-repair-", 0) == 0 &&
        read_file(backup / "data" / name).find("model = \\\"mine\\\"") != std::string::npos)
      recorded = true;
  // A failure prints the job file, which shows what the worker had planned.
  EXPECT_TRUE(recorded) << testing::read_file(backup / "job.json");

  start();
  auto providers = rpc().result("getProviders");
  ASSERT_TRUE(providers.ok()) << providers.error();
  // The connection saved by use_root() went into the archive with the old settings.
  EXPECT_EQ((*providers)["connections"], json::array());
  auto shown = rpc().result("getApplicationResetResult");
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_EQ(*shown, result);
  ASSERT_TRUE(rpc().result("ackApplicationResetResult", json::array({{{"atMs", result["atMs"]}}})).ok());
  EXPECT_EQ(json::parse(read_file(result_file()))["noticeSeen"], true);
}

TEST_F(MaintenanceReset, AWorkerKilledMidwayIsResumedByTheNextStart) {
  use_root();
  // The second flag stops the worker after its first move, and the file "pause-used" in the backup
  // shows that it got there. This gives the test a fixed point at which to kill it, with one part
  // moved and the rest still in place.
  start({"--reset-test-no-relaunch", "--reset-test-pause-after-first-move"});
  auto answer = rpc().result("resetApplication", json::array({{{"resetClientConfigs", false}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  const fs::path backup = backup_of(*answer);
  EXPECT_EQ(rpc().finish(), 0) << rpc().standard_error();
  rpc_.reset();
  // Once a method has launched the worker, nothing else is answered: the runner ended.

  ASSERT_TRUE(wait_until([&] { return fs::exists(backup / "pause-used"); }));
  const json job = json::parse(read_file(backup / "job.json"));
  // A missing member or one that is no unsigned number gives no value. The check for more than 0
  // matters because kill with 0 would signal the test's own process group.
  const auto worker = base::json_unsigned(base::json_member_or_null(job, "worker_pid"));
  ASSERT_TRUE(worker.has_value() && *worker > 0) << job.dump();
  // SIGKILL cannot be caught, so the worker gets no chance to finish or tidy up its job.
  ASSERT_EQ(::kill(static_cast<pid_t>(*worker), SIGKILL), 0);
  // The kernel drops the lock when the dead worker's descriptors are closed. Waiting for it keeps
  // the old worker from standing in the way of the new one.
  ASSERT_TRUE(wait_until([&] { return worker_lock_free(backup); }));
  // No result yet: the job is really unfinished, so a "completed" further down can only come from
  // the resumed run.
  EXPECT_FALSE(fs::exists(result_file()));

  // The next start hands the job to a new worker and ends.
  start_resuming({"--reset-test-no-relaunch"});
  // Handing the job over counts as success with exit code 0; a job that is refused ends with 2, as
  // the next test shows.
  EXPECT_EQ(rpc().finish(), 0) << rpc().standard_error();
  EXPECT_NE(rpc().standard_error().find("正在恢复上次重置"), std::string::npos) << rpc().standard_error();
  rpc_.reset();
  ASSERT_TRUE(wait_until([&] { return fs::exists(result_file()) && !fs::exists(*store::reset_record_path(root_)); }));
  EXPECT_EQ(json::parse(read_file(result_file()))["status"], "completed");
  // This is the backup folder of the first run: the new worker carries on with the same job
  // instead of opening a second backup.
  EXPECT_EQ(read_file(backup / "data" / "notes.txt"), "mine\n");
  // Without the client option Codex's configuration stays.
  EXPECT_EQ(read_file(root_ / "codex" / "config.toml"), "model = \"mine\"\n");
}

TEST_F(MaintenanceReset, AJobChangedWhileCutShortIsRefusedBeforeAnotherMove) {
  use_root();
  start({"--reset-test-no-relaunch", "--reset-test-pause-after-first-move"});
  auto answer = rpc().result("resetApplication", json::array({{{"resetClientConfigs", false}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  const fs::path backup = backup_of(*answer);
  EXPECT_EQ(rpc().finish(), 0) << rpc().standard_error();
  rpc_.reset();
  ASSERT_TRUE(wait_until([&] { return fs::exists(backup / "pause-used"); }));
  // Read at the pause and edited below, so what is written back is the worker's own record with a
  // single destination changed.
  json job = json::parse(read_file(backup / "job.json"));
  ASSERT_EQ(::kill(static_cast<pid_t>(job["worker_pid"].get<long>()), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return worker_lock_free(backup); }));

  // The last move now leads out of the backup.
  const fs::path outside = dir("outside");
  // Only the last move is altered, so the moves before it are still valid. A worker that checked
  // each move just before making it would carry those out first.
  job["moves"].back()["destination"] = (outside / "taken").string();
  write_file(backup / "job.json", job.dump(2));
  // Taken after the first move and before the resuming start, so it lists what the cut-short run
  // left in the root.
  const std::set<std::string> left = entries_of(root_);
  start_resuming({"--reset-test-no-relaunch"});
  EXPECT_EQ(rpc().finish(), 2);
  EXPECT_NE(rpc().standard_error().find("重置目标不属于本次备份"), std::string::npos) << rpc().standard_error();
  rpc_.reset();
  // Equal sets mean that not even the unaltered moves were made: the job is checked as a whole
  // before anything is touched again.
  EXPECT_EQ(entries_of(root_), left);
  EXPECT_TRUE(entries_of(outside).empty());
}

}  // namespace
}  // namespace tessary
