/*
 * Runs the credential store diagnostics against the owner-only file store and captures the lines
 * they print. The self-test stores an item, lets a child program read it and answer with a proof,
 * compares that proof, and deletes the item; "probe" and "cleanup" are the same stages as separate
 * operations. The proof is the SHA-256 of the raw key followed by the challenge text, so a child
 * can show that it read the key without printing it. Most tests check that a failure keeps its own
 * message and that items outside the self-test naming are left alone.
 */
#include "store/credential_diagnostics.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "platform/paths.hpp"
#include "store/credential_store.hpp"
#include "store/secret_items.hpp"
#include "store/store_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A self-test id is the prefix "self-test-" and exactly 32 hex digits; the prefix keeps these
// items apart from real vault keys under the same service.
const std::string kId = "self-test-0123456789abcdef0123456789abcdef";
const std::string kChallenge(64, 'a');

// A stand-in for this program's "probe" role in another process: it reads the item from
// the owner-only file store by itself and prints the proof.
const char *kProbeScript = R"(#!/bin/bash
f="$XDG_STATE_HOME/tessary/secret-items/app.tessary.desktop.credentials/$4"
hex=$(cat "$f") || exit 3
proof=$( { printf '%s' "$hex" | xxd -r -p; printf '%s' "$6"; } | sha256sum | cut -d' ' -f1)
printf '{"proof":"%s"}\n' "$proof"
)";

class CredentialDiagnosticsTest : public testing::TempHome {
 protected:
  fs::path data_root() const { return dir("data"); }
  // Mirrors the path that the probe script builds, so tests can inspect or damage an item without
  // going through the store.
  fs::path item_file(const std::string &id) const {
    return platform::secret_items_fallback_dir() / std::string(kVaultKeyService) / id;
  }
  fs::path script(const std::string &body) const {
    // The counter gives each script its own file, so several programs can exist within one test.
    const fs::path p = dir("bin") / ("probe-" + std::to_string(++scripts_));
    write_file(p, body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  Result<void> run(const std::string &op, const std::string &id, const std::string &challenge,
                   const fs::path &program = {}) {
    // Cleared first so that lines holds the output of the latest run alone, which the tests count.
    lines.clear();
    return run_credential_store_diagnostic(data_root(), {op, id, challenge}, program,
                                           [&](std::string_view l) { lines.emplace_back(l); });
  }
  std::vector<std::string> lines;
  mutable int scripts_ = 0;
};

TEST_F(CredentialDiagnosticsTest, SelfTestIdsAreCheckedByForm) {
  EXPECT_TRUE(is_self_test_id(kId));
  EXPECT_TRUE(is_self_test_id("self-test-0123456789ABCDEF0123456789ABCDEF"));
  // The refused forms are 31 digits, 33 digits, a non-hex last character, no prefix, and a
  // different prefix.
  EXPECT_FALSE(is_self_test_id("self-test-0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(is_self_test_id("self-test-0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(is_self_test_id("self-test-0123456789abcdef0123456789abcdeg"));
  EXPECT_FALSE(is_self_test_id("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_self_test_id("vault-0123456789abcdef0123456789abcdef"));
}

TEST_F(CredentialDiagnosticsTest, HealthyStorePassesTheSelfTestAndLeavesNothing) {
  const fs::path probe = script(kProbeScript);
  // The run in the message is evaluated only when the assertion fails, so on success lines holds
  // the output of a single run.
  ASSERT_TRUE(run("self-test", "", "", probe).ok()) << run("self-test", "", "", probe).error();
  ASSERT_EQ(lines.size(), 2u);
  // The first line names the item, so that a caller can clean it up if the self-test ends early.
  auto event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event["event"], "credential-probe");
  const std::string id = event["probeId"];
  EXPECT_TRUE(is_self_test_id(id));
  // The summary is compared as text, so key order and spacing are part of what is checked.
  EXPECT_EQ(
      lines[1],
      R"({"crossProcessRead":true,"delete":true,"existingAccountsAccessed":false,)"
      R"("missingAfterDelete":true,"passed":true,"platform":"macos-keychain","syntheticOnly":true,"write":true})");
  // Absence is checked both on disk and through the store's own read.
  EXPECT_FALSE(fs::exists(item_file(id)));
  EXPECT_FALSE(read_secret_item(data_root(), kVaultKeyService, id).value().has_value());
}

TEST_F(CredentialDiagnosticsTest, ProbeAnswersTheProofOfAnExistingItem) {
  const std::string key(32, '\x07');
  ASSERT_EQ(add_secret_item(data_root(), kVaultKeyService, kId, key).value(), SecretItemAnswer::done);
  // Upper-case hex is accepted and hashed as given: the proof covers the 32 key bytes followed by
  // these 64 characters, 96 bytes in all. Lowering the case first would give another proof.
  const std::string upper(64, 'C');
  ASSERT_TRUE(run("probe", kId, upper).ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"proof":")" + base::sha256_hex(key + upper) + R"("})");
}

TEST_F(CredentialDiagnosticsTest, MalformedProbeArgumentsNeverReachTheStore) {
  // A corrupt item under each name would fail any read; the refusal comes first.
  const std::string message = kSelfTestProbeRefused;
  // One fault at a time: an id one digit short, a challenge of 63 characters, a challenge of 64
  // with a non-hex last character, and finally both empty.
  for (const auto &[id, challenge] :
       std::vector<std::pair<std::string, std::string>>{{kId.substr(0, kId.size() - 1), kChallenge},
                                                        {kId, kChallenge.substr(1)},
                                                        {kId, std::string(63, 'a') + "g"},
                                                        {"", ""}}) {
    auto r = run("probe", id, challenge);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), message) << id << " " << challenge;
    EXPECT_TRUE(lines.empty());
  }
}

TEST_F(CredentialDiagnosticsTest, MissingItemFailsTheProbeAndCleansAsDone) {
  auto probe = run("probe", kId, kChallenge);
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error(), "无法读取 macOS 钥匙串，请解锁或恢复原凭据后重试；未生成替代密钥或覆盖配置");
  EXPECT_FALSE(fs::exists(item_file(kId)));  // a probe never creates the item

  // Cleaning an item that does not exist succeeds, so a cleanup can be repeated.
  ASSERT_TRUE(run("cleanup", kId, "").ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"cleaned":true,"missingAfterDelete":true})");
  EXPECT_TRUE(confirm_self_test_item_absent(data_root(), kId).ok());
}

TEST_F(CredentialDiagnosticsTest, CleanupRemovesAnItemAndRefusesOtherAccounts) {
  ASSERT_EQ(add_secret_item(data_root(), kVaultKeyService, kId, std::string(32, 'k')).value(), SecretItemAnswer::done);
  // While the item exists, the check for absence has to fail with a message of its own.
  auto present = confirm_self_test_item_absent(data_root(), kId);
  ASSERT_FALSE(present.ok());
  EXPECT_EQ(present.error(), kSelfTestItemStillThere);
  ASSERT_TRUE(run("cleanup", kId, "").ok());
  EXPECT_FALSE(fs::exists(item_file(kId)));

  // A bare 32-digit id under the same service stands for an ordinary vault key; cleanup must
  // refuse it by its form and leave the key readable.
  const std::string vault = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(add_secret_item(data_root(), kVaultKeyService, vault, std::string(32, 'v')).value(),
            SecretItemAnswer::done);
  auto refused = run("cleanup", vault, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kCleanupOnlySelfTestItems);
  EXPECT_EQ(read_secret_item(data_root(), kVaultKeyService, vault).value(), std::string(32, 'v'));
}

TEST_F(CredentialDiagnosticsTest, CorruptStoreIsReportedNotTakenForEmpty) {
  write_file(item_file(kId), "not hex at all");
  ::chmod(item_file(kId).c_str(), 0600);
  // An unreadable item is neither present nor absent for this check, so it gets the "unknown"
  // message instead of passing as deleted.
  auto absent = confirm_self_test_item_absent(data_root(), kId);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), kSelfTestItemUnknown);
  auto probe = run("probe", kId, kChallenge);
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error(), "无法读取 macOS 钥匙串，请解锁或恢复原凭据后重试；未生成替代密钥或覆盖配置");
  EXPECT_EQ(read_file(item_file(kId)), "not hex at all");

  // 31 bytes written as valid hex get past decoding and fail at the length check, which expects
  // 32.
  write_file(item_file(kId), base::hex_encode(std::string(31, 'k')));
  auto short_key = run("probe", kId, kChallenge);
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error(), "自检密钥长度无效");
}

TEST_F(CredentialDiagnosticsTest, UnknownOperationIsRefused) {
  // The id and challenge are valid, so the operation name alone causes the refusal.
  auto r = run("list", kId, kChallenge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kUnknownDiagnostic);
}

// Each way the child can let the self-test down, and that the item it made is left for
// a cleanup (the role ends at the failure).
TEST_F(CredentialDiagnosticsTest, ChildFailuresEndTheSelfTestWithTheirMessage) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The children fail at successive stages: a non-zero exit, output that is not JSON, and
  // well-formed JSON whose proof does not match.
  const std::vector<Case> cases = {
      {"#!/bin/bash\nexit 1\n", kSelfTestChildReadFailed},
      {"#!/bin/bash\necho not json\n", kSelfTestChildInvalidAnswer},
      {"#!/bin/bash\necho '{\"proof\":\"00\"}'\n", kSelfTestCrossProcessMismatch},
  };
  for (const Case &c : cases) {
    auto r = run("self-test", "", "", script(c.body));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
    // The single line is the event naming the item, printed before the child's result is known;
    // the summary never follows.
    ASSERT_EQ(lines.size(), 1u);
  }
  // A path to a program that does not exist fails when the child is started, while the empty path
  // below is refused because there is no program to start.
  auto missing = run("self-test", "", "", dir("bin") / "absent-program");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kSelfTestChildFailed);
  auto none = run("self-test", "", "", {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kSelfTestProgramNotFound);
}

TEST_F(CredentialDiagnosticsTest, HangingChildIsAbandoned) {
  // exec replaces the shell with sleep, so ending the child ends the sleep too and leaves no
  // process behind. The 60 seconds outlast the time the self-test grants.
  auto r = run_keychain_self_test(script("#!/bin/bash\nexec sleep 60\n"), kId, kChallenge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kSelfTestChildTimeout);
}

}  // namespace
}  // namespace tessary::store
