// Carrying the older front end's preferences over, with the real executable as the
// worker and databases written by the storage library itself.
#include "core/renderer_preferences.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "core/renderer_preference_rules.hpp"
#include "legacy_local_storage.hpp"
#include "platform/child_process.hpp"
#include "support/rpc_session.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::latin1_key;
using testing::latin1_value;
using testing::read_file;
using testing::write_file;

// The key names asked for in each migration started through migrate(). write_db stores only two of
// them, so the exact comparisons also show that an asked key with no stored value is left out of
// "values" instead of coming back as null.
const std::vector<std::string> kKeys = {"tessary.language", "tessary.sidebar", "tessary.theme"};
// Compared as text with wire_json output, so the members stand in sorted order without spaces.
const std::string kAbsentLine = R"({"status":"absent","values":{},"version":1})";
// One message covers several worker failures: a refused old value, a non-zero exit code and too
// much output.
constexpr const char *kWorkerFailed = "旧版界面偏好读取失败，请退出旧版后重新打开；原文件未改动";

class RendererPreferences : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    root_ = dir("root");
    // The same marker text that the executable leaves in an isolated root it prepares itself.
    write_file(root_ / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
  }
  fs::path db_dir() const { return testing::legacy_storage_dir(root_); }
  fs::path backup() const { return root_ / kRendererPreferenceBackup; }
  // Only the theme varies: "night" is carried over, while "blue" makes the migration fail. The
  // language stays valid, so a failure can be traced to the theme alone.
  void write_db(const std::string &theme) {
    testing::write_legacy_db(db_dir(), {{latin1_key("tessary.theme"), latin1_value(theme)},
                                        {latin1_key("tessary.language"), latin1_value("zh-CN")}});
  }
  // The sanitizer build of the executable takes seconds just to start; the time limit
  // itself is tested with a worker that hangs.
  static PreferenceWorker real_worker() { return {TESSARY_BINARY_PATH, std::chrono::seconds(60)}; }
  Result<json> migrate(const PreferenceWorker &worker = real_worker()) {
    return migrate_legacy_renderer_preferences(root_, kKeys, worker);
  }
  // A stand-in worker: a shell script with `body`. The old database folder exists, so
  // the worker is asked.
  PreferenceWorker fake_worker(const std::string &body) {
    // The folder stays empty, so the outcome depends on the script and not on stored data.
    fs::create_directories(db_dir());
    const fs::path script = home() / "fake-worker";
    write_file(script, "#!/bin/sh\n" + body + "\n");
    // The script is started by its own path, which needs the execute permission as well as the
    // "#!/bin/sh" line.
    fs::permissions(script, fs::perms::owner_all);
    // No time limit is given, so the default of PreferenceWorker applies; the hanging worker test
    // measures exactly that default.
    return {script};
  }
  fs::path root_;
};

TEST_F(RendererPreferences, FirstReadIsKeptAndLaterStartsUseTheBackup) {
  write_db("night");
  auto first = migrate();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ((*first)["status"], "read");
  EXPECT_EQ((*first)["values"], json({{"tessary.language", "zh-CN"}, {"tessary.theme", "night"}}));
  const std::string kept = read_file(backup());
  // The backup is the returned answer in wire form plus one newline, so the file can be checked
  // byte for byte.
  EXPECT_EQ(kept, base::wire_json(*first) + "\n");
  struct stat info {};
  // lstat looks at the entry itself, so a link left at this path could not pass by showing the
  // mode of its target. The mask 0777 drops the file type bits before the comparison.
  ASSERT_EQ(::lstat(backup().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A temporary file left here would make a later save fail, as
  // LeftoverTemporaryFileIsNotOverwritten shows.
  EXPECT_FALSE(fs::exists(root_ / kRendererPreferenceBackupTemp));

  // The old database changes (or goes): the backup answers, unchanged.
  fs::remove_all(db_dir());
  // The theme differs from the first read, so a second look at the database would answer "day"
  // instead of the kept "night".
  write_db("day");
  auto second = migrate();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(backup()), kept);
}

TEST_F(RendererPreferences, NoOldDatabaseWritesNoBackup) {
  auto result = migrate();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(base::wire_json(*result), kAbsentLine);
  // Keeping an "absent" answer would make it final, because a usable backup is answered from
  // without asking the database again.
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(RendererPreferences, InvalidOldValueFailsWholeAndChangesNothing) {
  // The worker itself refuses "blue", hence its general message; the same value found in a backup
  // has a message of its own. The valid language is not handed over alone.
  write_db("blue");
  const auto before = testing::directory_bytes(db_dir());
  auto result = migrate();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kWorkerFailed);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(testing::directory_bytes(db_dir()), before);
}

TEST_F(RendererPreferences, BackupKeyNoLongerAskedForIsDropped) {
  // With status "read" the backup needs a fingerprint. No database exists here to compare it with,
  // so 64 hexadecimal digits are enough to be accepted.
  write_file(backup(), R"({"sourceSha256":")" + std::string(64, 'a') +
                           R"(","status":"read","values":{"tessary.sidebar":"expanded",)"
                           R"("tsy.missingHistoryProviders./old/config.toml":"[]"},"version":1})");
  auto result = migrate();
  ASSERT_TRUE(result.ok()) << result.error();
  // An unasked key in a backup is dropped quietly, whereas the same thing in a worker's answer is
  // an error, as the "key not asked for" case below shows.
  EXPECT_EQ((*result)["values"], json({{"tessary.sidebar", "expanded"}}));
}

TEST_F(RendererPreferences, UnusableBackupIsRefusedAndKept) {
  struct Case {
    const char *name;
    std::function<void()> leave;
    std::string error;
  };
  // Each case spoils one property, so each message belongs to one check. The oversized file is
  // 262146 spaces, two bytes over 256 KiB; as it is not JSON either, its message shows that the
  // size is checked before the parsing.
  const std::vector<Case> cases = {
      {"not JSON", [&] { write_file(backup(), "{\"version\":"); }, "界面偏好迁移备份损坏，原文件已保留"},
      {"not an object", [&] { write_file(backup(), "[]"); }, "界面偏好迁移备份无效"},
      {"other version", [&] { write_file(backup(), R"({"status":"absent","values":{},"version":2})"); },
       "界面偏好迁移备份版本无效"},
      {"read without fingerprint", [&] { write_file(backup(), R"({"status":"read","values":{},"version":1})"); },
       "界面偏好迁移备份缺少有效来源指纹"},
      {"value outside its set",
       [&] { write_file(backup(), R"({"status":"absent","values":{"tessary.theme":"blue"},"version":1})"); },
       "界面偏好迁移备份包含无效值"},
      {"too large", [&] { write_file(backup(), std::string(256 * 1024 + 2, ' ')); }, "界面偏好迁移备份类型或大小无效"},
      {"a folder", [&] { fs::create_directories(backup()); }, "界面偏好迁移备份类型或大小无效"},
      {"a link",
       [&] {
         // The link's target holds a valid backup, so the refusal can only come from the link.
         write_file(home() / "elsewhere.json", kAbsentLine);
         fs::create_symlink(home() / "elsewhere.json", backup());
       },
       "偏好目录不能经过符号链接"},
  };
  // A readable database is present in every case, so falling back to it would succeed and fail the
  // test.
  write_db("night");
  for (const Case &c : cases) {
    // remove_all also clears the folder case, and for a link it removes the link and not its
    // target.
    fs::remove_all(backup());
    c.leave();
    // symlink_status does not follow links, so the folder and link cases give an empty string and
    // skip the content comparison below.
    const std::string before = fs::is_regular_file(fs::symlink_status(backup())) ? read_file(backup()) : "";
    auto result = migrate();
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    if (!before.empty()) {
      EXPECT_EQ(read_file(backup()), before) << c.name;
    }
  }
}

TEST_F(RendererPreferences, DataRootThroughALinkIsRefused) {
  // The root behind the link is valid and has no old database, so without the link check the
  // answer would be a plain "absent".
  fs::create_directory_symlink(root_, home() / "linked-root");
  auto result = migrate_legacy_renderer_preferences(home() / "linked-root", kKeys, real_worker());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "偏好目录不能经过符号链接");
}

TEST_F(RendererPreferences, WorkerAnswersThatAreNotTakenAtFaceValue) {
  // A complete, valid answer, so the case that uses it gets past the checks and fails only when
  // the backup is to be saved.
  const std::string read_line = R"({"sourceSha256":")" + std::string(64, 'b') +
                                R"(","status":"read","values":{"tessary.theme":"day"},"version":1})";
  struct Case {
    const char *name;
    std::string body;
    std::string error;
  };
  // The first case prints a valid line, so only exit code 3 can fail it. The second prints 262145
  // bytes, one more than 256 KiB. The last writes the backup from inside the worker, after the
  // migration has found none and before it saves its own.
  const std::vector<Case> cases = {
      {"exit code", "echo '" + kAbsentLine + "'; exit 3", kWorkerFailed},
      {"too much output", "head -c 262145 /dev/zero | tr '\\0' ' '", kWorkerFailed},
      {"not JSON", "echo 'done'", "偏好迁移结果无效"},
      {"key not asked for", R"(echo '{"status":"absent","values":{"tessary.onboardingSeen":"true"},"version":1}')",
       "界面偏好迁移备份包含无效值"},
      {"backup appears meanwhile", "echo other > '" + backup().string() + "'; echo '" + read_line + "'",
       "界面偏好备份已变化，未覆盖"},
  };
  for (const Case &c : cases) {
    // Clearing at the start of a pass leaves the last case's backup in place for the check after
    // the loop, so "backup appears meanwhile" has to stay last.
    fs::remove(backup());
    auto result = migrate(fake_worker(c.body));
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(root_ / kRendererPreferenceBackupTemp)) << c.name;
  }
  EXPECT_EQ(read_file(backup()), "other\n");

  // The leftover "other" would be refused as a damaged backup before a worker is started. The
  // database folder made by fake_worker is still there, so the worker is asked for.
  fs::remove(backup());
  auto missing = migrate({home() / "no-such-worker"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "无法启动偏好迁移进程");
}

TEST_F(RendererPreferences, LeftoverTemporaryFileIsNotOverwritten) {
  write_db("night");
  // Stands for a save that was cut off. It is neither overwritten nor removed, and the migration
  // fails although the database is readable.
  write_file(root_ / kRendererPreferenceBackupTemp, "half");
  auto result = migrate();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "无法保存界面偏好备份，已有文件已保留");
  EXPECT_EQ(read_file(root_ / kRendererPreferenceBackupTemp), "half");
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(RendererPreferences, HangingWorkerIsKilledAfterFiveSeconds) {
  const auto started = std::chrono::steady_clock::now();
  auto result = migrate(fake_worker("sleep 60"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "旧版偏好读取超时，请退出旧版后重新打开；原文件未改动");
  // The lower bound shows that the worker gets its full time. The upper one leaves slack for a
  // slow machine but stays far below the script's 60 seconds, so the migration cannot have waited
  // for the script to end.
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(RendererPreferences, StartRecordsTheOutcomeInTheState) {
  PilotOptions options;
  options.arguments = {"tessary", "--rpc", "--pilot-root", root_.string()};
  {
    write_db("blue");
    // The enclosing block ends this pilot state before the same root is initialised again below.
    auto pilot = init_pilot_state(root_, options);
    ASSERT_TRUE(pilot.ok()) << pilot.error();
    const json result = migrate_renderer_preferences_at_start(**pilot, real_worker());
    // At the start a failure becomes an ordinary result with status "failed" and no values; the
    // message goes into a separate field of the state.
    EXPECT_EQ(result, json({{"status", "failed"}, {"values", json::object()}, {"version", 1}}));
    EXPECT_EQ((*pilot)->state->legacy_renderer_preferences, result);
    EXPECT_EQ((*pilot)->state->legacy_renderer_preferences_error, kWorkerFailed);
  }
  fs::remove_all(db_dir());
  write_db("night");
  auto pilot = init_pilot_state(root_, options);
  ASSERT_TRUE(pilot.ok()) << pilot.error();
  // The failed first start left no backup, so this one asks the worker again and finds the
  // repaired database.
  const json result = migrate_renderer_preferences_at_start(**pilot, real_worker());
  EXPECT_EQ(result["values"]["tessary.theme"], "night");
  EXPECT_EQ((*pilot)->state->legacy_renderer_preferences, result);
  // Success has to leave the error field unset, not holding an empty text.
  EXPECT_EQ((*pilot)->state->legacy_renderer_preferences_error, std::nullopt);
}

TEST_F(RendererPreferences, RunnerAnswersFromTheKeptPreferencesWithTheBootScript) {
  testing::write_legacy_db(db_dir(), {{latin1_key("tessary.sidebar"), latin1_value("collapsed")}});
  ASSERT_TRUE(migrate().ok());
  const std::string kept = read_file(backup());
  fs::remove_all(db_dir());
  // "blue" would make a fresh read fail, so a "read" answer with the collapsed sidebar can only
  // come from the backup.
  testing::write_legacy_db(db_dir(), {{latin1_key("tessary.theme"), latin1_value("blue")}});

  testing::RpcSession rpc(root_, testing::isolated_runner_environment(home()));
  ASSERT_TRUE(rpc.started().ok()) << rpc.started().error();
  auto answer = rpc.result("getLegacyRendererPreferences");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["status"], "read");
  EXPECT_EQ((*answer)["values"], json({{"tessary.sidebar", "collapsed"}}));
  // The answer passed in already contains initializationScript, so the two match only if the
  // script is built without regard to that member.
  EXPECT_EQ((*answer)["initializationScript"], renderer_preferences_boot_script(*answer));
  EXPECT_EQ(rpc.finish(), 0);
  EXPECT_EQ(read_file(backup()), kept);
  EXPECT_EQ(rpc.standard_error().find("偏好"), std::string::npos) << rpc.standard_error();
}

TEST_F(RendererPreferences, RunnerStartsDespiteAFailedMigration) {
  write_file(backup(), "{");
  testing::RpcSession rpc(root_, testing::isolated_runner_environment(home()));
  ASSERT_TRUE(rpc.started().ok());
  ASSERT_TRUE(rpc.result("getState").ok());
  // call gives the whole reply, so ok() below tells that a reply arrived and its "ok" member tells
  // how the method fared.
  auto answer = rpc.call("getLegacyRendererPreferences");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_EQ((*answer)["error"], "界面偏好迁移备份损坏，原文件已保留");
  EXPECT_EQ(rpc.finish(), 0);
  // Reported by the start itself as one line; the method's answer is not printed.
  EXPECT_EQ(rpc.standard_error(), "界面偏好迁移备份损坏，原文件已保留\n");
  EXPECT_EQ(read_file(backup()), "{");
}

// The boot script run under node against a stand-in window and local storage.
class BootScript : public testing::TempHome {
 protected:
  // Runs `script` in a page at `url` whose storage starts as `storage`; answers the
  // storage afterwards.
  json run(const std::string &script, const std::string &url, const json &storage, bool top = true) {
    // Arguments from index 2 on are the URL, the starting storage as JSON, "top" or "frame", and
    // the script's path. runInThisContext hides the harness's own constants from the script, which
    // reaches the page only through the global window. window.top is the same object as
    // window.self only for "top". Setting the key "fail" throws, the way a full storage does.
    const std::string harness = R"JS(
const url = new URL(process.argv[2]);
const items = new Map(Object.entries(JSON.parse(process.argv[3])));
const localStorage = {
  getItem: (k) => (items.has(k) ? items.get(k) : null),
  setItem: (k, v) => { if (k === "fail") throw new Error("quota"); items.set(k, String(v)); },
};
const self = {};
global.window = { location: { protocol: url.protocol, host: url.host, pathname: url.pathname }, localStorage, self };
window.top = process.argv[4] === "top" ? self : {};
require("vm").runInThisContext(require("fs").readFileSync(process.argv[5], "utf8"));
process.stdout.write(JSON.stringify(Object.fromEntries(items)));
)JS";
    write_file(home() / "harness.js", harness);
    write_file(home() / "boot.js", script);
    platform::ChildSpec spec;
    spec.argv = {"node",
                 (home() / "harness.js").string(),
                 url,
                 storage.dump(),
                 top ? "top" : "frame",
                 (home() / "boot.js").string()};
    auto ran = platform::run_child(spec);
    EXPECT_TRUE(ran.ok());
    // EXPECT_TRUE does not end the function, so this keeps a failed run from being dereferenced.
    // The null returned equals none of the expected objects, so the caller's check fails too.
    if (!ran.ok()) return nullptr;
    EXPECT_EQ(ran->exit_code, 0) << ran->standard_error;
    auto out = base::try_parse_json(ran->standard_output);
    return out ? *out : json(nullptr);
  }
};

TEST_F(BootScript, SetsOnlyMissingKeysAndSealsOnce) {
  if (!fs::exists("/usr/bin/node") && !fs::exists("/usr/local/bin/node")) GTEST_SKIP() << "node is not installed";
  const json read = {{"status", "read"},
                     {"sourceSha256", std::string(64, 'a')},
                     {"values", {{"tessary.theme", "night"}, {"tessary.sidebar", "collapsed"}}},
                     {"version", 1}};
  const std::string script = renderer_preferences_boot_script(read);
  const std::string page = "tessary://localhost/index.html";

  // The user's own newer value stays; the missing one is set; the marker seals it.
  json after = run(script, page, {{"tessary.theme", "day"}});
  EXPECT_EQ(after,
            json({{"tessary.theme", "day"}, {"tessary.sidebar", "collapsed"}, {kRendererMigrationMarker, "done"}}));
  // Once sealed, a key the user cleared is not brought back.
  after.erase("tessary.sidebar");
  EXPECT_EQ(run(script, "http://tessary.localhost/", after), after);

  // Other pages, origins and frames are left alone.
  for (const auto &[url, top] : std::vector<std::pair<std::string, bool>>{
           {"tessary://localhost/licenses.html", true}, {"http://localhost:1420/", true}, {page, false}})
    EXPECT_EQ(run(script, url, json::object(), top), json::object()) << url;

  // Nothing to seal without a read, and a storage error leaves it for a later start.
  const json absent = {{"status", "absent"}, {"values", json::object()}, {"version", 1}};
  EXPECT_EQ(run(renderer_preferences_boot_script(absent), page, json::object()), json::object());
  // The key "fail" makes the harness's setItem throw. The storage must stay empty, without the
  // marker, and the exit code check in run() shows that the script catches the error itself.
  const json failing = {{"status", "read"}, {"values", {{"fail", "x"}}}, {"version", 1}};
  EXPECT_EQ(run(renderer_preferences_boot_script(failing), page, json::object()), json::object());
}

TEST(BootScriptText, ValuesCannotEndTheScriptElement) {
  // The value holds three sequences that matter inside a script element: "</script>", which ends
  // the element even within a string, and the UTF-8 bytes of U+2028 and U+2029, which older
  // JavaScript treats as line ends in string literals.
  const json read = {{"status", "read"},
                     {"values", {{"tsy.missingHistoryProviders./a", "[\"</script>\xE2\x80\xA8\xE2\x80\xA9\"]"}}},
                     {"version", 1}};
  const std::string script = renderer_preferences_boot_script(read);
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(script.find("\xE2\x80\xA9"), std::string::npos);
  EXPECT_NE(script.find("\\u003c/script>\\u2028\\u2029"), std::string::npos);
}

}  // namespace
}  // namespace tessary::core
