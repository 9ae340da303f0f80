/*
 * Runs the check and the download of an update inside the test process, against a local feed and
 * with manifests signed by a key made for the test. A test announces an archive, calls check(),
 * gives the feed the bytes to serve and calls download(). Announced and served bytes are set
 * separately, so that a test can make them differ. All steps share state_: the check fills it, the
 * start of a download depends on it, and the run records its outcome there. Most tests end by
 * comparing the files left in the updates folder with an exact list.
 */
#include "maintenance/update_download.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "core/update_methods.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "maintenance/release_manifest_fixture.hpp"
#include "maintenance/update_state.hpp"
#include "support/test_home.hpp"
#include "support/update_fixtures.hpp"

namespace tessary::maintenance {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class UpdateDownload : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    root_ = dir("root");
    // Only the keys of key_ are trusted, so a manifest signed by any other key has to fail.
    context_ = {{"tessary", "--rpc", "--pilot-root", root_.string()}, root_, key_.trusted_keys()};
    state_.document = {{"status", "idle"}, {"currentVersion", "1.0.0"}, {"updateAvailable", false}};
    // The feed's address is handed over through the process environment, so it must be set before
    // the first check, and TearDown removes it again for the tests that follow.
    setenv("TESSARY_UPDATE_SERVER_URL", feed_.base().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TESSARY_UPDATE_SERVER_URL");
    TempHome::TearDown();
  }

  // Announces `archive` as version 1.1.0; `tweak` changes the manifest before signing.
  void announce(const std::string &archive, const std::function<void(json &)> &tweak = {}) {
    json manifest = testing::release_manifest("1.1.0", feed_.base() + "/archive.tar.zst", archive);
    // The change is made before signing, so the signature covers it and the manifest is judged by
    // its content, not refused for a broken signature.
    if (tweak) tweak(manifest);
    feed_.set_release(key_.sign(manifest));
  }

  json check() { return refresh_update_state(state_, context_, false); }

  // Starts the download and runs it here to its end.
  json download() {
    // start_update_download only hands over a job. It is stored here and run on the test's own
    // thread, so the download is over when this function returns and no test has to wait or poll.
    // If the start is refused, no job is run and the unchanged state is returned.
    std::optional<DownloadJob> job;
    auto started = start_update_download(state_, [&](DownloadJob j) { job = std::move(j); });
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    if (job) run_update_download(state_, context_, *job);
    return update_state_snapshot(state_);
  }

  std::vector<std::string> update_files() const {
    std::vector<std::string> names;
    // With an error code the iterator of a missing updates folder is simply at its end, so the
    // list is empty instead of the call throwing.
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(root_ / "updates", ec)) names.push_back(entry.path().filename());
    return names;
  }

  testing::ReleaseKey key_;
  testing::FeedServer feed_;
  fs::path root_;
  UpdateContext context_;
  core::UpdateState state_;
};

TEST_F(UpdateDownload, PartFilesThatAnEndedRunLeftDoNotBlockTheDownload) {
  const std::string archive(100'000, 'p');
  announce(archive);
  ASSERT_EQ(check()["status"], "available");
  // The names the next download takes, left by a run killed mid-download.
  fs::create_directories(root_ / "updates");
  for (const char *name : {"download-1.part", "download-2.part", "download-3.part"})
    testing::write_file(root_ / "updates" / name, "cut off");
  feed_.set_archive(archive);
  json done = download();
  ASSERT_EQ(done["status"], "ready") << done.dump();
  // The exact list shows two things: the archive arrived under its final name, and the three old
  // part files are gone.
  EXPECT_EQ(update_files(), std::vector<std::string>{"Tessary-1.1.0.tar.zst"});
}

TEST_F(UpdateDownload, OnlyTheLatestVerifiedArchiveIsKept) {
  const std::string archive(100'000, 'n');
  fs::create_directories(root_ / "updates");
  for (const char *name : {"Tessary-1.0.5.tar.zst", "Tessary-1.0.9.tar.zst", "notes.txt"})
    testing::write_file(root_ / "updates" / name, "earlier");
  // Directory order is unspecified, so the names are sorted. Upper case sorts before lower case,
  // which puts the archives ahead of notes.txt.
  auto listing = [&] {
    std::vector<std::string> names = update_files();
    std::sort(names.begin(), names.end());
    return names;
  };
  // A download that does not verify takes nothing away.
  announce(archive);
  ASSERT_EQ(check()["status"], "available");
  // Same length, other bytes: the size fits the manifest, so only the digest can reveal the
  // difference.
  feed_.set_archive(std::string(archive.size(), 'x'));
  ASSERT_EQ(download()["status"], "error");
  EXPECT_EQ(listing(), (std::vector<std::string>{"Tessary-1.0.5.tar.zst", "Tessary-1.0.9.tar.zst", "notes.txt"}));
  // The failed download left the state at "error"; a new check makes the release available again
  // before the second try.
  ASSERT_EQ(check()["status"], "available");
  feed_.set_archive(archive);
  ASSERT_EQ(download()["status"], "ready");
  // The older archives go once the new one is verified, but notes.txt stays: the clean-up must not
  // empty the whole folder.
  EXPECT_EQ(listing(), (std::vector<std::string>{"Tessary-1.1.0.tar.zst", "notes.txt"}));
}

TEST_F(UpdateDownload, VerifiedArchiveIsKeptUnderItsVersionWithProgress) {
  const std::string archive(300'000, 'a');
  // The digest is announced in upper-case hex, so the comparison with the computed one must ignore
  // case. The cast to unsigned char is needed because toupper is undefined for negative values.
  announce(archive, [](json &m) {
    std::string digest = m["files"][0]["sha256"].get<std::string>();
    for (char &c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    m["files"][0]["sha256"] = digest;
  });
  json checked = check();
  ASSERT_EQ(checked["status"], "available") << checked.dump();
  EXPECT_EQ(checked["targetVersion"], "1.1.0");
  feed_.set_archive(archive);
  json done = download();
  ASSERT_EQ(done["status"], "ready") << done.dump();
  EXPECT_EQ(done["transferred"], archive.size());
  EXPECT_EQ(done["total"], archive.size());
  EXPECT_EQ(done["percent"], 100.0);
  EXPECT_EQ(done["downloadPath"], (root_ / "updates" / "Tessary-1.1.0.tar.zst").string());
  EXPECT_EQ(testing::read_file(root_ / "updates" / "Tessary-1.1.0.tar.zst"), archive);
  EXPECT_EQ(update_files(), std::vector<std::string>{"Tessary-1.1.0.tar.zst"});
}

TEST_F(UpdateDownload, RefusalsLeaveNothingBehind) {
  const std::string archive(100'000, 'b');
  // The announced size is 100,000 bytes. One byte more is reported as a size mismatch, while the
  // 99,999 bytes of the last case are reported as a failed verification, like wrong content of the
  // right size.
  struct Case {
    const char *name;
    std::string served;
    std::string extra;
    const char *error;
  } cases[] = {
      {"one byte longer than announced", archive, "x", kDownloadSizeMismatch},
      {"other bytes of the announced size", std::string(archive.size(), 'c'), "", kDownloadVerifyFailed},
      {"shorter than announced", archive.substr(1), "", kDownloadVerifyFailed},
  };
  for (const Case &c : cases) {
    // Starts each case from a clean state, so the error of the case before cannot be mistaken for
    // this one's.
    state_.document = {{"status", "idle"}, {"currentVersion", "1.0.0"}, {"updateAvailable", false}};
    announce(archive);
    ASSERT_EQ(check()["status"], "available") << c.name;
    feed_.set_archive(c.served, c.extra);
    json done = download();
    EXPECT_EQ(done["status"], "error") << c.name;
    EXPECT_EQ(done["error"], c.error) << c.name;
    EXPECT_TRUE(update_files().empty()) << c.name;
  }
}

TEST_F(UpdateDownload, ManifestSignedWithAnotherKeyChangesNothing) {
  // The stranger carries the same key id as the trusted key. A lookup by id therefore succeeds,
  // and it is the signature check itself that must refuse the manifest.
  testing::ReleaseKey stranger(key_.id());
  feed_.set_release(stranger.sign(testing::release_manifest("1.1.0", feed_.base() + "/archive.tar.zst", "x")));
  json checked = check();
  EXPECT_EQ(checked["status"], "error");
  EXPECT_EQ(checked["error"], kSignatureInvalid);
  EXPECT_EQ(checked["updateAvailable"], false);
  // The start must fail without calling the callback; a call would fail the test through FAIL().
  EXPECT_FALSE(start_update_download(state_, [](DownloadJob) { FAIL() << "no download may start"; }).ok());
  EXPECT_FALSE(fs::exists(root_ / "updates"));
}

TEST_F(UpdateDownload, ArtifactLimitsDecideWhetherANewerReleaseIsUsable) {
  // Each case announces the newer 1.1.0, and only the check runs, so no archive is served. An
  // unusable file of the right series is an error, whereas a release of another series counts as
  // no update at all.
  struct Case {
    const char *name;
    std::function<void(json &)> tweak;
    const char *status;
  } cases[] = {
      {"usable", {}, "available"},
      {"size 0", [](json &m) { m["files"][0]["size"] = 0; }, "error"},
      {"size over 1 GiB", [](json &m) { m["files"][0]["size"] = kMaxArtifactBytes + 1; }, "error"},
      {"name with a slash", [](json &m) { m["files"][0]["name"] = "a/Tessary.tar.zst"; }, "error"},
      {"plain http to another host", [](json &m) { m["files"][0]["url"] = "http://10.1.1.1/a.tar.zst"; }, "error"},
      {"other release series", [](json &m) { m["releaseSeries"] = "legacy"; }, "up-to-date"},
  };
  for (const Case &c : cases) {
    state_.document = {{"status", "idle"}, {"currentVersion", "1.0.0"}, {"updateAvailable", false}};
    announce("archive", c.tweak);
    json checked = check();
    EXPECT_EQ(checked["status"], c.status) << c.name;
    if (std::string(c.status) == "error") {
      EXPECT_EQ(checked["error"], kNoPlatformArtifact) << c.name;
    }
  }
}

TEST_F(UpdateDownload, DeclineAfterTheStartCancelsTheDownload) {
  const std::string archive(200'000, 'd');
  announce(archive);
  ASSERT_EQ(check()["status"], "available");
  feed_.set_archive(archive);
  std::optional<DownloadJob> job;
  // The job is held back here so that the decline falls exactly between the start and the run,
  // without depending on timing.
  ASSERT_TRUE(start_update_download(state_, [&](DownloadJob j) { job = std::move(j); }).ok());
  auto declined = decline_available_update(state_, root_);
  ASSERT_TRUE(declined.ok()) << declined.error();
  EXPECT_EQ((*declined)["status"], "available");
  // The job is run although it was declined: it must notice that, leave the status at "available"
  // and leave no file behind.
  run_update_download(state_, context_, *job);
  EXPECT_EQ(update_state_snapshot(state_)["status"], "available");
  // The declined version is also written to the data root, so the choice is on disk and not only
  // in state_.
  EXPECT_EQ(json::parse(testing::read_file(root_ / core::kDeclinedUpdateFile)), json({{"version", "1.1.0"}}));
  EXPECT_EQ(update_files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessary::maintenance
