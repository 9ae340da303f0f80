/*
 * Checks how the settings document is read, written and guarded on disk. The first group works on
 * JSON values alone: defaults, unknown members, older spellings and derived policies. The second
 * loads a file into a SettingsState, changes it and saves it, where each save must find on disk
 * the text that the state last read or wrote. To place an outside edit in the middle of a save,
 * the binary replaces lstat with its own version, defined at the end and driven by a global hook
 * that a test must clear after use.
 */
#include "store/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "store/settings_state.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"
#include "support/held_temporary.hpp"
#include "support/test_home.hpp"

namespace tessary::store {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::write_file;

// The test binary's lstat runs `action` at the `fire_at`-th look at `path`, so a test
// can act as an outside program between two reads of one save.
struct LstatHook {
  // Compared as an exact string, so a look at the same file through another spelling of its path
  // does not count.
  std::string path;
  // Looks are counted from 1, so the default 0 never fires.
  int fire_at = 0;
  // Counts matching looks only while `action` is set; once the action has fired, the count stays
  // at `fire_at`.
  int seen = 0;
  std::function<void()> action;
};
LstatHook g_lstat_hook;

// The 17 members written for a document with no unknown ones, in byte order. A new settings member
// has to be added here at its sorted place.
const std::vector<std::string> kSortedMembers = {
    "automaticUpdates",  "claudeConfigDir", "claudeDesktop", "claudeModels",    "clientEnabled",
    "codexEnhancements", "codexModels",     "connections",   "language",        "logRoot",
    "selected",          "startupEnabled",  "theme",         "traceAppearance", "traceAutoCleanup",
    "traceRoot",         "traceWarningGB"};

// nlohmann::json keeps object members ordered by key, so this list is sorted whatever the text
// looked like. It shows which members exist; the order in the file has to be checked on the raw
// text.
std::vector<std::string> keys_of(const json &object) {
  std::vector<std::string> keys;
  for (const auto &[k, v] : object.items()) keys.push_back(k);
  return keys;
}

// ASSERT cannot be used in a function that returns a value. A failed read is therefore recorded
// and defaults are returned, so the caller does not dereference an error.
Settings read_ok(const json &value) {
  auto s = read_settings(value);
  EXPECT_TRUE(s.ok()) << s.error();
  return s.ok() ? *s : Settings{};
}

TEST(SettingsDocument, EmptyObjectReadsAsDefaultsAndWritesAllMembersSorted) {
  const Settings s = read_ok(json::object());
  EXPECT_EQ(write_settings_value(s), write_settings_value(settings_default()));
  const std::string text = render_settings_document(s);
  const json written = json::parse(text);
  EXPECT_EQ(keys_of(written), kSortedMembers);
  EXPECT_EQ(written["theme"], "day");
  // An unset language is written as null rather than left out, so the full member list is present
  // even for defaults.
  EXPECT_TRUE(written["language"].is_null());
  EXPECT_EQ(written["selected"], json::parse(R"({"codex":null,"claude":null})"));
  EXPECT_EQ(written["traceWarningGB"], 1.0);
  EXPECT_EQ(written["traceAppearance"]["customImageOverlay"], 42);
  EXPECT_EQ(written["codexModels"], json::parse(R"({"official":"","officialContextWindow":0})"));
  // Stored form: two-space indentation, members in byte order, no trailing newline.
  EXPECT_EQ(text.substr(0, 28), "{\n  \"automaticUpdates\": true");
  // The prefix checked above is 28 characters long: 2 for the brace and line feed, 2 of
  // indentation, 18 for the quoted name, 2 for the colon and space, and 4 for "true".
  EXPECT_NE(text.back(), '\n');
}

TEST(SettingsDocument, UnknownMembersSurviveAndMergeIntoTheSortedOrder) {
  // Unknown members are tried at the top level and inside a connection, because each level has to
  // carry its own extras through a read and a write.
  const json in = json::parse(R"({"Zeta": 1, "clientRoutes": {"vscode": {"providerId": "p"}},
                                  "connections": [{"id": "a", "futureField": [1, {"x": 2}]}]})");
  const json out = json::parse(render_settings_document(read_ok(in)));
  EXPECT_EQ(out["clientRoutes"], in["clientRoutes"]);
  EXPECT_EQ(out["Zeta"], 1);
  EXPECT_EQ(out["connections"][0]["futureField"], in["connections"][0]["futureField"]);
  // 'Z' is 0x5A and 'a' is 0x61, so "Zeta" comes even before "automaticUpdates".
  EXPECT_EQ(keys_of(out).front(), "Zeta");  // upper case sorts before lower case
}

TEST(SettingsDocument, OlderTraceWarningSpellingIsReadAndNeverWritten) {
  const Settings s = read_ok(json::parse(R"({"traceWarningGb": 2})"));
  EXPECT_EQ(s.trace_warning_gb, 2.0);
  const json out = write_settings_value(s);
  EXPECT_EQ(out["traceWarningGB"], 2.0);
  EXPECT_FALSE(out.contains("traceWarningGb"));

  // Both spellings fill the same field, so a document with both is refused here rather than one
  // value being picked. Only the first migration of a file accepts the pair.
  auto both = read_settings(json::parse(R"({"traceWarningGB": 1, "traceWarningGb": 2})"));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error(), "duplicate field `traceWarningGB`");
}

TEST(SettingsDocument, WrongMemberTypesMakeTheDocumentUnreadable) {
  // Null does not count as absent for these members, and the context window must be a non-negative
  // whole number, which rules out 128000.5 and -1.
  const char *unreadable[] = {
      R"({"theme": null})",
      R"({"theme": 3})",
      R"({"traceAutoCleanup": "yes"})",
      R"({"traceWarningGB": "1"})",
      R"({"connections": {}})",
      R"({"connections": [{"codexContextWindow": 128000.5}]})",
      R"({"connections": [{"codexContextWindow": -1}]})",
      R"({"connections": [{"bearerToken": null}]})",
      R"([])",
  };
  for (const char *text : unreadable) EXPECT_FALSE(read_settings(json::parse(text)).ok()) << text;
  // `language` is optional, so null is a legal value for it. `selected` is kept as raw JSON, so
  // even a number passes through unchanged.
  const Settings s = read_ok(json::parse(R"({"language": null, "selected": 5})"));
  EXPECT_FALSE(s.language.has_value());
  EXPECT_EQ(s.selected, 5);
  EXPECT_EQ(read_ok(json::parse(R"({"language": "en"})")).language, "en");
}

TEST(SettingsDocument, EmptyAccountFieldsAreLeftOutOfAConnection) {
  // An absent account field and an empty one must read the same and both disappear on writing. The
  // other members checked below are written even when empty, as "", 0 or null.
  for (const char *text : {R"({"id": "a"})", R"({"id": "a", "subscriptionAccountId": "", "accountLabel": ""})"}) {
    auto p = read_provider(json::parse(text));
    ASSERT_TRUE(p.ok()) << p.error();
    const json out = write_provider(*p);
    EXPECT_FALSE(out.contains("subscriptionAccountId")) << text;
    EXPECT_FALSE(out.contains("accountLabel")) << text;
    EXPECT_EQ(out["bearerToken"], "");
    EXPECT_EQ(out["codexContextWindow"], 0);
    EXPECT_TRUE(out["claudeModels"].is_null());
  }
  auto full = read_provider(json::parse(R"({"subscriptionAccountId": "acct", "codexContextWindow": 128000})"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(write_provider(*full)["subscriptionAccountId"], "acct");
  EXPECT_EQ(full->codex_context_window, 128000u);
}

TEST(SettingsDocument, StoragePolicyGetters) {
  // A warning size of 0 means usage only, and the limit then comes from traceDetailLimitGB if that
  // is a positive number, else 1.0: {0, 3} gives 3.0, while {0, -1} and {0, "3"} give 1.0. With a
  // non-zero warning size the limit is that size, and usage only needs a real boolean true, so the
  // string "true" is ignored.
  const struct {
    const char *doc;
    bool usage_only;
    double limit;
  } cases[] = {
      {R"({})", false, 1.0},
      {R"({"traceWarningGB": 5})", false, 5.0},
      {R"({"traceWarningGB": 0, "traceDetailLimitGB": 3})", true, 3.0},
      {R"({"traceWarningGB": 0, "traceDetailLimitGB": -1})", true, 1.0},
      {R"({"traceWarningGB": 0, "traceDetailLimitGB": "3"})", true, 1.0},
      {R"({"traceWarningGB": 2, "traceUsageOnly": true})", true, 2.0},
      {R"({"traceWarningGB": 2, "traceUsageOnly": "true"})", false, 2.0},
  };
  for (const auto &c : cases) {
    const Settings s = read_ok(json::parse(c.doc));
    EXPECT_EQ(trace_usage_only(s), c.usage_only) << c.doc;
    EXPECT_EQ(trace_detail_limit_gb(s), c.limit) << c.doc;
  }
}

TEST(SettingsDocument, TraceAndLogRoots) {
  Settings s;
  // With no root set, each folder falls under the data directory.
  EXPECT_EQ(trace_root_dir("/data", s), fs::path("/data/traces"));
  EXPECT_EQ(log_root_dir("/data", s), fs::path("/data/logs"));
  s.trace_root = "/big/traces";
  // A configured path is returned as written: a relative one is not joined to the data directory.
  s.log_root = "relative/logs";
  EXPECT_EQ(trace_root_dir("/data", s), fs::path("/big/traces"));
  EXPECT_EQ(log_root_dir("/data", s), fs::path("relative/logs"));
}

TEST(SettingsDocument, OlderProvidersLayoutIsKeptInStep) {
  // The "providers" object mirrors the current connections and selection for readers of the older
  // layout. Its own unknown member "old" must survive the refresh.
  Settings s = read_ok(json::parse(R"({"providers": {"old": true}, "connections": [{"id": "a"}],
                                       "selected": {"codex": "a", "claude": null}})"));
  json out = json::parse(render_settings_document(s));
  EXPECT_EQ(out["providers"]["selected"], json::parse(R"({"codex": "a", "claude": null})"));
  EXPECT_EQ(out["providers"]["version"], 1);
  EXPECT_EQ(out["providers"]["identityVersion"], 2);
  EXPECT_EQ(out["providers"]["connections"], out["connections"]);
  EXPECT_EQ(out["providers"]["old"], true);

  // The remembered choice survives a client being switched off.
  s = read_ok(json::parse(R"({"providers": 7, "rememberedProviderIds": {"codex": "a", "claude": "b"},
                               "selected": {"codex": null, "claude": "c"}})"));
  // Each client's mirrored choice is the current selection if there is one, else the remembered
  // id: codex is null and falls back to "a", while claude has "c", which wins over "b". The value
  // 7 is not an object, so it is replaced by a new one.
  out = json::parse(render_settings_document(s));
  EXPECT_EQ(out["providers"]["selected"], json::parse(R"({"codex": "a", "claude": "c"})"));
  EXPECT_EQ(out["rememberedProviderIds"], json::parse(R"({"codex": "a", "claude": "b"})"));

  // Without "providers" nothing of the older layout is added.
  EXPECT_FALSE(json::parse(render_settings_document(Settings{})).contains("providers"));
}

class SettingsFile : public tessary::testing::TempHome {
 protected:
  fs::path root() { return dir("data"); }
  fs::path file() { return root() / "settings.json"; }
};

TEST_F(SettingsFile, SavedFileIsOwnerOnlyAndKeepsTheBearerToken) {
  // Version 1 is the mark the first migration leaves, so this seed stands for a file already
  // migrated. The wider mode set next shows that 0600 comes from the save and is not inherited
  // from the old file.
  write_file(file(), R"({"nativeMigrationVersion": 1})");
  ::chmod(file().c_str(), 0644);
  auto loaded = load_settings(root());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  SettingsState state(root(), std::move(loaded).value());
  Provider p;
  p.id = "svc";
  p.bearer_token = "sk-test-token";
  state.settings.connections.push_back(p);
  ASSERT_TRUE(save_settings(state).ok());
  struct stat st;
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const json stored = json::parse(read_file(file()));
  EXPECT_EQ(stored["connections"][0]["bearerToken"], "sk-test-token");
  EXPECT_EQ(stored["nativeMigrationVersion"], 1);
  // The remembered text must equal the stored bytes, as the next freshness check compares against
  // it.
  EXPECT_EQ(state.last_text(), read_file(file()));
}

TEST_F(SettingsFile, MissingFileLoadsDefaultsAndTheFirstSaveCreatesIt) {
  auto loaded = load_settings(root());
  ASSERT_TRUE(loaded.ok());
  // No text and no failure together mean "no file yet", which is distinct from a file that could
  // not be understood.
  EXPECT_FALSE(loaded->text.has_value());
  EXPECT_FALSE(loaded->failure.has_value());
  SettingsState state(root(), std::move(loaded).value());
  // A file that was absent at load and is still absent counts as unchanged.
  ASSERT_TRUE(ensure_settings_unchanged(state).ok());
  ASSERT_TRUE(save_settings(state).ok());
  EXPECT_EQ(keys_of(json::parse(read_file(file()))), kSortedMembers);
  // A second save of the same state moves on from the text it wrote.
  state.settings.theme = "night";
  // Were the state still comparing with what it loaded, here no file at all, it would refuse its
  // own first save as an outside edit.
  ASSERT_TRUE(save_settings(state).ok());
  EXPECT_EQ(json::parse(read_file(file()))["theme"], "night");
}

TEST_F(SettingsFile, EmptyDocumentSavesAllMembersSortedWithUnknownMembersKept) {
  write_file(file(), R"({"nativeMigrationVersion": 1, "modelClients": {"m": ["codex"]}})");
  auto loaded = load_settings(root());
  ASSERT_TRUE(loaded.ok());
  SettingsState state(root(), std::move(loaded).value());
  ASSERT_TRUE(save_settings(state).ok());
  const std::string text = read_file(file());
  const json stored = json::parse(text);
  // The expected list is sorted again after the two extra names are added, since they belong in
  // the middle and not at the end.
  std::vector<std::string> want = kSortedMembers;
  want.push_back("modelClients");
  want.push_back("nativeMigrationVersion");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys_of(stored), want);
  EXPECT_EQ(stored["modelClients"], json::parse(R"({"m": ["codex"]})"));
  // Dumping the parsed document again sorts it and indents it by two, so equal text proves the
  // member order, the layout and the absence of a trailing newline in one step.
  EXPECT_EQ(text, stored.dump(2));
}

TEST_F(SettingsFile, SaveAfterAnOutsideEditIsRefusedAndKeepsBoth) {
  write_file(file(), R"({"nativeMigrationVersion": 1, "theme": "day"})");
  auto loaded = load_settings(root());
  ASSERT_TRUE(loaded.ok());
  SettingsState state(root(), std::move(loaded).value());
  // The outside text is valid and already migrated, so the refusal can come only from its
  // difference to the loaded text.
  const std::string outside = R"({"nativeMigrationVersion": 1, "theme": "edited"})";
  write_file(file(), outside);
  state.settings.theme = "mine";
  const char *refused = "设置已被外部修改，外部文件与本次输入已保留；请重新打开应用读取最新设置后重试";
  EXPECT_EQ(ensure_settings_unchanged(state).error(), refused);
  EXPECT_EQ(save_settings(state).error(), refused);
  EXPECT_EQ(read_file(file()), outside);
  // The refused save must not reset the state either, or the user's input would be lost.
  EXPECT_EQ(state.settings.theme, "mine");
  // Deleting the file is an outside change as well.
  fs::remove(file());
  EXPECT_EQ(save_settings(state).error(), refused);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsFile, CommittedChangeReachesMemoryOnlyWithTheFile) {
  write_file(file(), R"({"nativeMigrationVersion": 1, "theme": "day"})");
  auto loaded = load_settings(root());
  ASSERT_TRUE(loaded.ok());
  SettingsState state(root(), std::move(loaded).value());
  // The change is made on a copy, and the state takes it over only after the file is written.
  // Memory then never shows a setting that a restart would lose.
  Settings next = state.settings;
  next.theme = "night";
  ASSERT_TRUE(commit_settings(state, next).ok());
  EXPECT_EQ(state.settings.theme, "night");
  EXPECT_EQ(json::parse(read_file(file()))["theme"], "night");

  // A directory in the file's place refuses the write, also for root.
  fs::remove(file());
  fs::create_directory(file());
  next.theme = "dusk";
  // The failed commit leaves "night", the last value that reached the disk, and not "dusk".
  EXPECT_FALSE(commit_settings(state, next).ok());
  EXPECT_EQ(state.settings.theme, "night");
}

TEST_F(SettingsFile, OutsideEditAfterTheSavesOwnCheckIsStillRefused) {
  const std::string original = R"({"nativeMigrationVersion": 1, "theme": "day"})";
  write_file(file(), original);
  auto loaded = load_settings(root());
  ASSERT_TRUE(loaded.ok());
  SettingsState state(root(), std::move(loaded).value());
  state.settings.theme = "mine";
  const std::string outside = R"({"nativeMigrationVersion": 1, "theme": "edited"})";
  // The first look is the freshness check; the edit lands right after it, before the
  // replacement reads the file again.
  g_lstat_hook = {file().string(), 2, 0, [&] { write_file(file(), outside); }};
  // The freshness check passes because the edit has not landed yet, so only the replacement's own
  // comparison can notice it. That is why the message below differs from the usual refusal.
  Status saved = save_settings(state);
  const int seen = g_lstat_hook.seen;
  // The action holds references to locals of this test, so it must not stay in the global hook
  // once they are gone.
  g_lstat_hook = {};
  // Proves that the edit really landed during the save; without it the later checks would say
  // nothing about this race.
  ASSERT_GE(seen, 2);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "配置在写入前被其他软件修改，用户文件已保留");
  EXPECT_EQ(read_file(file()), outside);
  // The remembered text stays at the original, so another save still sees the outside edit as a
  // conflict.
  EXPECT_EQ(state.last_text(), original);
}

TEST_F(SettingsFile, UnreadableDocumentStartsOnDefaultsAndIsNeverOverwritten) {
  // One sample for each way a file can fail: broken syntax, a top level that is not an object, and
  // a member of the wrong type.
  for (const char *bad : {"{not json", "[1, 2]", R"({"theme": null})"}) {
    write_file(file(), bad);
    auto loaded = load_settings(root());
    ASSERT_TRUE(loaded.ok());
    // Loading succeeds and carries the failure as data, so the application can start on defaults.
    // The same failure then blocks saving, since writing those defaults would destroy the user's
    // text.
    EXPECT_EQ(loaded->failure, kSettingsLoadFailure) << bad;
    SettingsState state(root(), std::move(loaded).value());
    EXPECT_EQ(state.settings.theme, "day");
    EXPECT_EQ(save_settings(state).error(), kSettingsLoadFailure);
    EXPECT_EQ(ensure_settings_unchanged(state).error(), kSettingsLoadFailure);
    EXPECT_EQ(read_file(file()), bad);
  }
}

TEST_F(SettingsFile, UnwritablePremigrationCopyIsReportedAsItselfNotAsACorruptFile) {
  const std::string original = R"({"theme": "night"})";
  const fs::path copy = root() / "settings-before-native-migration.json";
  const fs::path copy_temp = root() / "settings-before-native-migration.pilot-tmp";
  // Declared outside the cases because the temporary has to stay held between `arrange` and
  // `clear`.
  std::unique_ptr<testing::HeldTemporary> writer;
  struct Case {
    const char *name;
    std::function<void()> arrange;
    std::function<void()> clear;
    std::string message;  // empty: any text but the corrupt-file one
  };
  // Both obstacles stop the copy of the original from being made before migration. The settings
  // file is sound, so the load itself must fail instead of reporting corruption and starting on
  // defaults.
  const Case cases[] = {
      {"temporary file of a running writer",
       [&] { writer = std::make_unique<testing::HeldTemporary>(copy_temp, "old"); },
       [&] {
         // The hold is released first and the file removed after it.
         writer.reset();
         fs::remove(copy_temp);
       },
       std::string(kLeftoverTemporaryKept) + "：" + copy_temp.string()},
      {"copy path cannot be read", [&] { fs::create_directories(copy); }, [&] { fs::remove(copy); }, ""},
  };
  for (const auto &c : cases) {
    write_file(file(), original);
    c.arrange();
    auto loaded = load_settings(root());
    ASSERT_FALSE(loaded.ok()) << c.name << ": a sound file must not load as corrupt";
    EXPECT_NE(loaded.error(), kSettingsLoadFailure) << c.name;
    if (!c.message.empty()) {
      // The message is fixed only for the held temporary, where it names the path in the way.
      EXPECT_EQ(loaded.error(), c.message) << c.name;
    }
    EXPECT_EQ(read_file(file()), original) << c.name;
    c.clear();
    // Once the obstacle is gone the same file loads and saves.
    auto again = load_settings(root());
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error();
    ASSERT_FALSE(again->failure.has_value()) << c.name;
    // The copy must hold the bytes from before migration, and it exists before the first save
    // replaces the file.
    EXPECT_EQ(read_file(copy), original) << c.name;
    SettingsState state(root(), std::move(again).value());
    EXPECT_EQ(state.settings.theme, "night");
    ASSERT_TRUE(save_settings(state).ok()) << c.name;
    // The next round needs the copy to be absent: its `arrange` creates a directory at this same
    // path.
    fs::remove(copy);
  }
}

TEST_F(SettingsFile, TemporaryOfARunningWriterBlocksSettingsWritesAndALeftoverDoesNot) {
  auto loaded = load_settings(root());
  ASSERT_TRUE(loaded.ok());
  SettingsState state(root(), std::move(loaded).value());
  const fs::path temp = root() / "settings.pilot-tmp";
  {
    testing::HeldTemporary writer(temp, "being written");
    // Confirms that the hold was obtained; otherwise the file would count as a leftover and the
    // save would go through.
    ASSERT_TRUE(writer.held());
    EXPECT_EQ(save_settings(state).error(), std::string(kLeftoverTemporaryKept) + "：" + temp.string());
    // The blocked save may touch neither the target nor the other writer's temporary file.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(read_file(temp), "being written");
  }
  // Its writer gone, the same file is a leftover: set aside, and the save goes on.
  ASSERT_TRUE(save_settings(state).ok());
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(SettingsFile, SymlinkedSettingsFileIsRefused) {
  write_file(root() / "elsewhere.json", "{}");
  // The link leads to a valid document, so the refusal is about the link and not the content. It
  // is a failed load rather than a start on defaults.
  ASSERT_EQ(::symlink((root() / "elsewhere.json").c_str(), file().c_str()), 0);
  auto loaded = load_settings(root());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), kIsolatedDirNoLinks);
}

TEST_F(SettingsFile, FirstMigrationKeepsTheOriginalAndLiftsTheOlderLayout) {
  // The older layout in one document: both warning spellings, connections nested under
  // "providers", one connection without a codex id and one with both ids empty, and a selection
  // that "official" overrides for codex.
  const std::string original = R"({"traceWarningGB": 3, "traceWarningGb": 9, "tracingEnabled": true,
    "codexPreferredMode": "official",
    "providers": {"connections": [{"id": "p1"}, {"id": "", "codexProviderId": ""}],
                  "selected": {"codex": "p1", "claude": "p1"}}})";
  write_file(file(), original);
  auto loaded = load_settings(root());
  ASSERT_TRUE(loaded.ok());
  ASSERT_FALSE(loaded->failure.has_value()) << *loaded->failure;
  // The state keeps the file's own bytes rather than the migrated form, so the first save finds
  // the file unchanged and may replace it.
  EXPECT_EQ(loaded->text, original);
  EXPECT_EQ(read_file(root() / "settings-before-native-migration.json"), original);
  const Settings &s = loaded->settings;
  // With both spellings present the current one wins, 3 over 9.
  EXPECT_EQ(s.trace_warning_gb, 3.0);
  ASSERT_EQ(s.connections.size(), 2u);
  // A missing codex id is taken from the connection's own id, "p1". The second connection has no
  // id to lend, so it gets "tessary".
  EXPECT_EQ(s.connections[0].codex_provider_id, "p1");
  EXPECT_EQ(s.connections[1].codex_provider_id, "tessary");
  // The official mode leaves codex without a selected connection, but "p1" stays among the
  // remembered ids, so the choice can be restored later.
  EXPECT_EQ(s.selected, json::parse(R"({"codex": null, "claude": "p1"})"));
  EXPECT_EQ(s.extras.at("rememberedProviderIds"), json::parse(R"({"codex": "p1", "claude": "p1"})"));
  EXPECT_EQ(s.extras.at("traceDesiredEnabled"), true);
  EXPECT_EQ(s.extras.at("nativeMigrationVersion"), 1);
  // The digest covers the original bytes, which ties the migrated settings to the exact text kept
  // in the copy.
  EXPECT_EQ(s.extras.at("nativeMigrationInputSha256"), base::sha256_hex(original));
  // The file itself is left for the start-up's save.
  EXPECT_EQ(read_file(file()), original);

  // A copy that exists already is never replaced.
  write_file(file(), R"({"theme": "x"})");
  // This file has no migration mark, so the migration runs a second time, now with a copy already
  // in place.
  ASSERT_TRUE(load_settings(root()).ok());
  EXPECT_EQ(read_file(root() / "settings-before-native-migration.json"), original);
}

}  // namespace
}  // namespace tessary::store

// Replaces the C library's lstat for the whole test binary, so it needs C linkage and a place
// outside the namespaces. Every other path, and every call with no action set, goes straight to
// the kernel.
extern "C" int lstat(const char *path, struct stat *buffer) noexcept {
  auto &hook = tessary::store::g_lstat_hook;
  // The order of the conditions matters: the counter moves only when an action is set and the path
  // matches.
  if (hook.action && hook.path == path && ++hook.seen == hook.fire_at) {
    // The action is moved out and the hook cleared before the call, because the action may itself
    // look at the same path and must not fire again. A moved-from std::function has no specified
    // content, hence the explicit nullptr.
    auto action = std::move(hook.action);
    hook.action = nullptr;
    action();
  }
  // Calling lstat here would call this function again, so the system call is made directly. The
  // flag keeps symbolic links unfollowed, and syscall returns -1 and sets errno just as callers of
  // lstat expect.
  return static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, path, buffer, AT_SYMLINK_NOFOLLOW));
}
