/*
 * Puts on disk a desktop setup as an older generation left it, runs recover_legacy_desktop_state
 * over it and checks the files that remain. SetUp writes the configuration files but fills the
 * JSON record only in memory, so a test first alters the record or the files and then writes the
 * record out for recovery to read. Two tests follow a successful recovery, in which the older
 * record gives way to a ledger; one of them also runs the regular undo from that ledger. The other
 * tests expect a particular error message and compare files to show that the stop came before
 * anything was changed.
 */
#include "clients/legacy/legacy_desktop_recovery.hpp"

#include <map>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "clients/claude_desktop/claude_desktop_files.hpp"
#include "clients/claude_desktop/claude_desktop_fixture.hpp"
#include "clients/claude_desktop/claude_desktop_restore.hpp"
#include "clients/claude_desktop/claude_desktop_sync.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;

// SetUp applies this id, and the alias test expects recovery to write the same one into the meta
// file, so it has to stay equal to the id used by the code under test.
constexpr const char *kFixedProfileId = "00000000-0000-4000-8000-000000157220";

// The files and the record describe one setup from two sides: the files show what the older
// generation wrote, the record what stood there before and what was written. Paths and profile
// text must agree between them, so a change to one side in SetUp needs the matching change on the
// other.
class LegacyDesktop : public tessary::testing::DesktopHome {
 protected:
  // Claude Desktop as the older generation left it on a direct service: both files in
  // the "3p" mode, its profile applied in place of the user's own.
  const std::string profile_text =
      R"({"inferenceGatewayBaseUrl":"https://direct.example","inferenceModels":[{"name":"claude-v4","labelOverride":"Claude 4"}]})";
  // The theme key appears nowhere in the record, which lets the undo test show that unrelated
  // settings survive. The spaces after the colons would be lost if the file were parsed and dumped
  // again, so a byte comparison also notices a mere reformatting.
  const std::string first_party_text = R"({"deploymentMode": "3p", "theme": "dark"})";

  void SetUp() override {
    DesktopHome::SetUp();
    write_file(paths().first_party_config, first_party_text);
    write_file(paths().third_party_config, R"({"deploymentMode": "3p"})");
    // Both entries are listed while only the fixed id is applied. The undo therefore has two
    // separate things to put right here: the applied id and the extra entry.
    write_file(paths().meta,
               json{{"appliedId", kFixedProfileId},
                    {"entries", {{{"id", "mine"}, {"name", "Mine"}}, {{"id", kFixedProfileId}, {"name", "Tessary"}}}}}
                   .dump());
    write_file(paths().profile, profile_text);
    // The "previous" values decide what the undo leaves behind. The first config goes back to
    // "1p", the second did not exist and is deleted, the null profile content means that the
    // profile file goes too, and the absent previous entry means that the added one is dropped
    // from the meta file.
    record = {{"version", 1},
              {"mode", "direct"},
              {"root", paths().meta.parent_path().parent_path().string()},
              {"profilePath", paths().profile.string()},
              {"metaPath", paths().meta.string()},
              {"configFiles",
               {{{"path", paths().first_party_config.string()},
                 {"previousDeploymentMode", {{"present", true}, {"value", "1p"}}},
                 {"fileExisted", true}},
                {{"path", paths().third_party_config.string()},
                 {"previousDeploymentMode", {{"present", false}}},
                 {"fileExisted", false}}}},
              {"metaFileExisted", true},
              {"writtenProfileContent", profile_text},
              {"previousProfileContent", nullptr},
              {"previousAppliedId", {{"present", true}, {"value", "mine"}}},
              {"previousEntry", {{"present", false}}}};
  }

  fs::path older() const { return data_dir() / "claude-desktop-sync-state.json"; }
  // Returns the exact text written, since the first test hashes it and compares the archived copy
  // with it. Dumping the record again with another indentation would give a different SHA-256.
  std::string put_record() {
    const std::string text = record.dump(2);
    write_file(older(), text);
    return text;
  }
  Status recover() const { return recover_legacy_desktop_state(desktop_state()); }

  // Maps each regular file's path to its whole content, so a file that was added, removed or
  // altered makes two snapshots differ. A rewrite with the same bytes or a new empty directory
  // does not show. The iterator throws if a root is missing, so both directories must exist before
  // the call.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const fs::path &root : {data_dir(), home() / ".config"})
      for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
    return out;
  }

  json record;
};

TEST_F(LegacyDesktop, OlderRecordBecomesTheDesktopLedgerThatUndoesEverything) {
  const std::string text = put_record();
  ASSERT_TRUE(recover().ok()) << recover().error();

  EXPECT_FALSE(exists(older()));
  // The digest is taken over the record's text as written. It names both recovery files and is
  // stored in the ledger, which ties all three to this one record.
  const std::string sha = base::sha256_hex(text);
  EXPECT_EQ(read_file(data_dir() / ("legacy-recovery-desktop-" + sha + ".json")), text);
  const json files = read_json(data_dir() / ("legacy-recovery-desktop-files-" + sha + ".json"));
  // The first saved file is the first-party config byte for byte, still in "3p" mode and with its
  // original spacing.
  EXPECT_EQ(files["files"][0]["content"], first_party_text);
  EXPECT_EQ(files["files"].size(), 5u);
  const json ledger = read_json(desktop_ledger_path(data_dir()));
  EXPECT_EQ(ledger["legacySourceSha256"], sha);
  EXPECT_EQ(ledger["writtenMode"], "3p");
  EXPECT_EQ(ledger["local"], false);
  // One model in the profile gives two keys: its name claude-v4, and claude-4, which matches the
  // label "Claude 4" in lower case with a hyphen for the space. Both lead to the label.
  EXPECT_EQ(ledger["aliases"], json({{"claude-v4", "Claude 4"}, {"claude-4", "Claude 4"}}));
  EXPECT_EQ(claude_desktop_sync_status(desktop_state())["active"], true);

  // A second start finds nothing left to convert.
  const auto converted = snapshot();
  ASSERT_TRUE(recover().ok()) << recover().error();
  EXPECT_EQ(snapshot(), converted);

  // The regular undo now puts back what stood before the older generation.
  auto undone = restore_claude_desktop_commit(desktop_state());
  ASSERT_TRUE(undone.ok()) << undone.error();
  // A successful undo can still carry a text in its optional value. It has to be empty here, and
  // the double dereference prints the text if it is not.
  ASSERT_FALSE(undone->has_value()) << **undone;
  // Only deploymentMode changes, from "3p" to the recorded "1p"; theme stays. The third-party
  // config below is deleted instead of edited because its record says fileExisted is false.
  EXPECT_EQ(read_json(paths().first_party_config), json({{"deploymentMode", "1p"}, {"theme", "dark"}}));
  EXPECT_FALSE(exists(paths().third_party_config));
  EXPECT_FALSE(exists(paths().profile));
  EXPECT_EQ(read_json(paths().meta), json({{"appliedId", "mine"}, {"entries", {{{"id", "mine"}, {"name", "Mine"}}}}}));
}

TEST_F(LegacyDesktop, AliasProfileMovesToTheFixedIdAndTheAliasFileGoes) {
  const fs::path alias = paths().profile.parent_path() / "tessary.json";
  // SetUp has already written the profile under the fixed id. Removing it leaves the alias file as
  // the only copy, so the profile found there later must have been written by recovery.
  fs::remove(paths().profile);
  write_file(alias, profile_text);
  write_file(paths().meta,
             json{{"appliedId", "tessary"},
                  {"entries", {{{"id", "mine"}, {"name", "Mine"}}, {{"id", "tessary"}, {"name", "Tessary"}}}}}
                 .dump());
  // The record has to name the alias file as well, or it would no longer agree with the files on
  // disk.
  record["profilePath"] = alias.string();
  put_record();
  ASSERT_TRUE(recover().ok()) << recover().error();

  EXPECT_FALSE(exists(alias));
  EXPECT_FALSE(exists(older()));
  EXPECT_EQ(read_json(paths().profile), json::parse(profile_text));
  EXPECT_EQ(read_json(paths().meta),
            json({{"appliedId", kFixedProfileId},
                  {"entries", {{{"id", "mine"}, {"name", "Mine"}}, {{"id", kFixedProfileId}, {"name", "Tessary"}}}}}));
  const json ledger = read_json(desktop_ledger_path(data_dir()));
  // The ledger keeps the state to return to, not the state now applied: no earlier profile, and
  // "mine" as the applied id although the meta file now names the fixed id.
  EXPECT_TRUE(ledger["profile"].is_null());
  EXPECT_EQ(ledger["appliedId"], "mine");
  EXPECT_EQ(claude_desktop_sync_status(desktop_state())["active"], true);
}

TEST_F(LegacyDesktop, DoubtfulRecordsStopWithTheirMessageAndWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(json &)> change;
    std::string message;
  };
  // Each change spoils one thing in a record that is otherwise accepted: the version number, the
  // meta path, or the list of configs, where erase(1) leaves just the first-party one.
  const std::vector<Case> cases = {
      {"version 2", [](json &r) { r["version"] = 2; }, kOldDesktopRecoveryVersionInvalid},
      {"other meta", [this](json &r) { r["metaPath"] = (home() / "meta.json").string(); },
       "旧 Desktop 路径与当前产品配置不匹配，未写入"},
      {"one config", [](json &r) { r["configFiles"].erase(1); }, "旧 Desktop 配置路径缺失"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh copy, so the damage of one case does not carry over into the
    // next.
    json changed = record;
    c.change(changed);
    write_file(older(), changed.dump());
    // Taken after the record is written, so the comparison also demands that the refused record
    // itself stays in place unchanged.
    const auto before = snapshot();
    EXPECT_EQ(recover().error(), c.message);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(LegacyDesktop, ModeChangedOutsideStopsWithTheFilesAsTheyWere) {
  // Both configs on disk still say "3p" while the record now claims the official mode. That
  // disagreement is what has to stop recovery.
  record["mode"] = "official";
  put_record();
  EXPECT_EQ(recover().error(), kOldDesktopModeChanged);
  EXPECT_TRUE(exists(older()));
  EXPECT_FALSE(exists(desktop_ledger_path(data_dir())));
  EXPECT_EQ(read_file(paths().first_party_config), first_party_text);
}

TEST_F(LegacyDesktop, LoopbackFallbackIsNotUsed) {
  record["mode"] = "local";
  // Each address breaks a different condition: the first has an outside host but plain http, the
  // second has https but a loopback host.
  for (const char *url : {"http://direct.example", "https://127.0.0.1:9/"}) {
    SCOPED_TRACE(url);
    record["directFallbackProfileContent"] = json{{"inferenceGatewayBaseUrl", url}}.dump();
    put_record();
    EXPECT_EQ(recover().error(), kOldDesktopFallbackUnusable);
    EXPECT_FALSE(exists(desktop_ledger_path(data_dir())));
    EXPECT_EQ(read_file(paths().profile), profile_text);
  }
}

}  // namespace
}  // namespace tessary::clients
