/*
 * Exercises the recovery that takes a Codex configuration back from an older version's local
 * gateway and carries its direct services over into the newer ledger. The fixture holds two old
 * ledgers and a configuration in memory; a test edits them, calls write_all() and then runs the
 * recovery, so edits made after write_all() have no effect on disk. One ledger records single
 * fields, the other the whole text before and after along with the services. Successful and
 * interrupted runs are checked by file content, while a table of refusals demands that no file
 * changes. The remaining tests call the ledger, address and field helpers directly.
 */
#include "clients/legacy/legacy_codex_recovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_direct_ledger.hpp"
#include "support/machine_lock.hpp"
#include "support/test_home.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// Codex's file before the older version touched it, and as that version left it: the
// service table and the root route pointed at its gateway, one feature switched on.
const std::string kOriginal = R"(model = "acme-large"
model_provider = "acme"

[features]
js_repl = false

[model_providers.acme]
name = "Acme"
base_url = "https://acme.example/v1"
wire_api = "responses"
experimental_bearer_token = "sk-acme"
requires_openai_auth = false
supports_websockets = false
)";

// Differs from kOriginal in three places: the added openai_base_url line, js_repl, and the address
// of acme. Recovery must turn this text back into kOriginal byte for byte, so a further difference
// would also need an explanation in the ledgers.
const std::string kWritten = R"(model = "acme-large"
model_provider = "acme"
openai_base_url = "http://127.0.0.1:45240/v1"

[features]
js_repl = true

[model_providers.acme]
name = "Acme"
base_url = "http://127.0.0.1:45240/acme"
wire_api = "responses"
experimental_bearer_token = "sk-acme"
requires_openai_auth = false
supports_websockets = false
)";

// Replaces the first match. A missing search text fails the test, because a case whose edit did
// not apply would otherwise run on the unchanged fixture and check something else.
std::string replace_once(std::string text, const std::string &from, const std::string &to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class LegacyCodexRecoveryTest : public testing::TempHome {
 private:
  // The older version's ports are fixed; tests of both suites bind or probe them.
  testing::MachineLock legacy_ports_{"legacy-ports"};

 public:
  void SetUp() override {
    TempHome::SetUp();
    pilot.data_dir = dir("data");
    pilot.codex_home = dir("codex");
    pilot.home = home();
    // The same path goes into both ledgers below. Recovery compares it with the Codex home in use
    // and refuses a ledger written for another one.
    config_path = codex_config_path(pilot.codex_home);
    // Maps a dotted path to the value before and the value written. Both agree with kOriginal and
    // kWritten, so js_repl counts as unchanged since the older version set it.
    field_ledger = {{"version", 1},
                    {"configPath", config_path.string()},
                    {"fields", {{"features.js_repl", {{"before", false}, {"written", true}}}}}};
    // Holds both complete texts and the service list. The acme entry agrees with the provider
    // table in originalContent, and that agreement lets recovery accept the address and token as
    // genuine.
    state_ledger = {{"version", 1},
                    {"configPath", config_path.string()},
                    {"originalExisted", true},
                    {"originalContent", kOriginal},
                    {"writtenContent", kWritten},
                    {"baselineWasManaged", false},
                    {"ownedFieldPaths", json::array({"features.js_repl"})},
                    {"officialSelectionPromoted", false},
                    {"directProviders", json::array({{{"providerId", "acme"},
                                                      {"providerName", "Acme"},
                                                      {"baseUrl", "https://acme.example/v1"},
                                                      {"bearerToken", "sk-acme"}}})}};
    config = kWritten;
  }

  fs::path field_path() const { return pilot.data_dir / kLegacyFieldLedger; }
  fs::path state_path() const { return pilot.data_dir / kLegacyStateLedger; }
  fs::path direct_path() const { return codex_direct_ledger_path(pilot.data_dir); }

  // A ledger set to null is not written, which lets a test leave one out or put its own raw text
  // in that place first. The newer direct ledger is not touched here.
  void write_all() {
    if (!field_ledger.is_null()) write_file(field_path(), field_ledger.dump(2));
    if (!state_ledger.is_null()) write_file(state_path(), state_ledger.dump(2));
    write_file(config_path, config);
  }

  // Every file the recovery may touch, by name, with its bytes.
  std::map<std::string, std::string> snapshot() const {
    // Covers both directories in full, so a backup copy left behind by a refused run would show up
    // as an additional entry.
    std::map<std::string, std::string> out;
    for (const fs::path &root : {pilot.data_dir, pilot.codex_home})
      for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
    return out;
  }

  // These members are public because the arrange functions in the refusal table edit them from
  // outside the class.
  ClientWiringState pilot;
  fs::path config_path;
  json field_ledger;
  json state_ledger;
  std::string config;
};

TEST_F(LegacyCodexRecoveryTest, UndoesTheOlderVersionAndCarriesTheServiceOver) {
  write_all();
  // Read before the run, which removes both files; the expected copies and hashes are worked out
  // from these bytes.
  const std::string field_text = read_file(field_path());
  const std::string state_text = read_file(state_path());
  // The second call belongs to the failure message, and gtest evaluates that part when the
  // assertion fails. On success the recovery has run once.
  ASSERT_TRUE(recover_legacy_codex_direct(pilot).ok()) << recover_legacy_codex_direct(pilot).error();

  EXPECT_EQ(read_file(config_path), kOriginal);
  EXPECT_FALSE(fs::exists(field_path()));
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_EQ(
      read_file(pilot.data_dir / ("legacy-recovery-codex-direct-restore-" + base::sha256_hex(field_text) + ".json")),
      field_text);

  // Before it is archived, the state ledger gets the hash of its own original text. The copy
  // therefore holds the marked text, and its name is the hash of that, not of the file the test
  // wrote. The field ledger above is copied unchanged.
  json marked = json::parse(state_text);
  marked["publicSourceSha256"] = base::sha256_hex(state_text);
  const std::string marked_text = marked.dump(2);
  EXPECT_EQ(read_file(pilot.data_dir /
                      ("legacy-recovery-codex-direct-config-state-" + base::sha256_hex(marked_text) + ".json")),
            marked_text);

  auto ledger = read_codex_direct_ledger_file(pilot.data_dir).value();
  ASSERT_TRUE(ledger.has_value());
  EXPECT_EQ(ledger->provider_id, "acme");
  EXPECT_EQ(ledger->provider_ids, std::vector<std::string>{"acme"});
  // before and managed are equal because the configuration is back to the original text when the
  // service is taken over, with no change of the newer version in it yet.
  EXPECT_EQ(ledger->before, kOriginal);
  EXPECT_EQ(ledger->managed, kOriginal);
  // The two hashes tie the new ledger to its source: one identifies the marked state ledger, the
  // other the ledger as the older version wrote it. A later run can use the first to tell its own
  // unfinished work from a foreign ledger.
  EXPECT_EQ(ledger->legacy_source_sha256, base::sha256_hex(marked_text));
  EXPECT_EQ(ledger->public_source_sha256, base::sha256_hex(state_text));

  // A second run finds nothing left to do.
  const auto after = snapshot();
  ASSERT_TRUE(recover_legacy_codex_direct(pilot).ok());
  EXPECT_EQ(snapshot(), after);
}

// A first start on a machine without Codex: no ledger and no Codex folder is nothing to
// recover, not an invalid path.
TEST_F(LegacyCodexRecoveryTest, NoLedgerAndNoCodexFolderIsNothingToRecover) {
  // The folder is named but not created, and the last check makes sure that recovery does not
  // create it either.
  pilot.codex_home = home() / "no-codex-here";
  Status recovered = recover_legacy_codex_direct(pilot);
  EXPECT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_FALSE(fs::exists(pilot.codex_home));
}

TEST_F(LegacyCodexRecoveryTest, FieldLedgerAloneChangesNothing) {
  // Without the state ledger there is no record of the full texts or services, so nothing is
  // undone: js_repl stays true and the field ledger stays on disk.
  state_ledger = nullptr;
  write_all();
  const auto before = snapshot();
  ASSERT_TRUE(recover_legacy_codex_direct(pilot).ok());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(LegacyCodexRecoveryTest, AFieldTheUserChangedStays) {
  // The value is now neither the one before (false) nor the one written (true), so it belongs to
  // the user. The rest of the file still goes back, which shows that one changed field does not
  // stop the recovery.
  config = replace_once(kWritten, "js_repl = true", "js_repl = \"mine\"");
  write_all();
  ASSERT_TRUE(recover_legacy_codex_direct(pilot).ok());
  EXPECT_EQ(read_file(config_path), replace_once(kOriginal, "js_repl = false", "js_repl = \"mine\""));
}

TEST_F(LegacyCodexRecoveryTest, PromotedOfficialSelectionGoesBack) {
  // With this flag set, the root selection goes to the official service instead of back to acme:
  // the model comes from the settings and the provider becomes openai.
  state_ledger["officialSelectionPromoted"] = true;
  const std::string catalog = (pilot.codex_home / "tessary-model-catalog.json").string();
  // The catalog line is put in front because a root key in TOML has to come before the first table
  // header; appended at the end, it would belong to [model_providers.acme].
  config = "model_catalog_json = \"" + catalog + "\"\n" + kWritten;
  pilot.settings.codex_models["official"] = "gpt-official";
  write_all();
  ASSERT_TRUE(recover_legacy_codex_direct(pilot).ok()) << recover_legacy_codex_direct(pilot).error();
  const std::string text = read_file(config_path);
  EXPECT_NE(text.find("model = \"gpt-official\""), std::string::npos) << text;
  EXPECT_NE(text.find("model_provider = \"openai\""), std::string::npos);
  EXPECT_EQ(text.find("model_catalog_json"), std::string::npos);
}

TEST_F(LegacyCodexRecoveryTest, RunCutShortBeforeTheConfigReplaceIsFinishedFromTheLedger) {
  write_all();
  const std::string field_text = read_file(field_path());
  // This complete run supplies the marked ledger copy and the new direct ledger. The latter stays
  // in place below, as it would if a run had stopped after writing it.
  ASSERT_TRUE(recover_legacy_codex_direct(pilot).ok());
  // Put back the state ledger as the first run had marked it, and the file as it was
  // before that run replaced it.
  fs::path copy;
  // Found by its prefix, since the rest of the name is a hash of the marked text.
  for (const auto &e : fs::directory_iterator(pilot.data_dir))
    if (e.path().filename().string().starts_with("legacy-recovery-codex-direct-config-state-")) copy = e.path();
  ASSERT_FALSE(copy.empty());
  // The copy is the marked text whose hash the direct ledger already stores. That match lets the
  // run continue; a direct ledger of another origin is refused in NewLedgerOfOtherOrigin.
  write_file(state_path(), read_file(copy));
  write_file(field_path(), field_text);
  write_file(config_path, kWritten);
  ASSERT_TRUE(recover_legacy_codex_direct(pilot).ok()) << recover_legacy_codex_direct(pilot).error();
  EXPECT_EQ(read_file(config_path), kOriginal);
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_FALSE(fs::exists(field_path()));
}

TEST_F(LegacyCodexRecoveryTest, RunCutShortBeforeTheRemovalsOnlyRemoves) {
  write_all();
  const std::string field_text = read_file(field_path());
  ASSERT_TRUE(recover_legacy_codex_direct(pilot).ok());
  // The state ledger is already gone and the direct ledger exists, so a leftover field ledger is
  // just removed. Without a direct ledger the same file is left alone, as
  // FieldLedgerAloneChangesNothing shows.
  write_file(field_path(), field_text);
  const std::string config_now = read_file(config_path);
  ASSERT_TRUE(recover_legacy_codex_direct(pilot).ok());
  EXPECT_FALSE(fs::exists(field_path()));
  EXPECT_EQ(read_file(config_path), config_now);
}

// Legacy states the recovery must refuse, each leaving every file byte for byte.
struct Refusal {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits or underscores.
  const char *name;
  // Runs before write_all(), so most cases simply edit the fixture's members. A case that needs
  // raw text on disk writes the file itself.
  std::function<void(LegacyCodexRecoveryTest &)> arrange;
  std::string message;
};

class LegacyCodexRefusalTest : public LegacyCodexRecoveryTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(LegacyCodexRefusalTest, LeavesEveryFileAsItWas) {
  // The order matters: arrange, then write, then take the snapshot. The snapshot has to include
  // the damaged input, or the last comparison would fail on the test's own edits.
  GetParam().arrange(*this);
  write_all();
  const auto before = snapshot();
  auto result = recover_legacy_codex_direct(pilot);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), GetParam().message);
  EXPECT_EQ(snapshot(), before);
}

// Repeats the id, name and token of the fixture's service, so an entry with another address
// conflicts with it in the address alone.
json acme_entry(const std::string &url) {
  return {{"providerId", "acme"}, {"providerName", "Acme"}, {"baseUrl", url}, {"bearerToken", "sk-acme"}};
}

INSTANTIATE_TEST_SUITE_P(
    States, LegacyCodexRefusalTest,
    ::testing::Values(
        Refusal{"UnownedField",
                [](auto &t) {
                  // Among the provider tables, the older version owned fields under tessary; a
                  // path under another provider is refused even though its values are well formed.
                  t.field_ledger["fields"]["model_providers.other.base_url"] = {{"before", nullptr}, {"written", "x"}};
                },
                "旧 Codex 账本含未归属字段或无效值，未修改配置"},
        Refusal{"FieldOfWrongKind",
                [](auto &t) {
                  // written has the right type and before does not, so both sides of an entry are
                  // checked, not just the one compared with the file.
                  t.field_ledger["fields"]["features.image_gen"] = {{"before", "yes"}, {"written", true}};
                },
                "旧 Codex 账本含未归属字段或无效值，未修改配置"},
        Refusal{"FieldWithoutWritten",
                [](auto &t) {
                  t.field_ledger["fields"]["features.image_gen"] = {{"before", true}};
                },
                "旧 Codex 账本含未归属字段或无效值，未修改配置"},
        Refusal{"TooManyFields",
                [](auto &t) {
                  // Together with js_repl this makes 34 entries. The added ones are empty and have
                  // unknown names, yet the expected message is the one for the whole ledger, so
                  // the count is checked before the entries.
                  for (int i = 0; i < 33; ++i) t.field_ledger["fields"]["f" + std::to_string(i)] = json::object();
                },
                kOldCodexFieldLedgerInvalid},
        Refusal{"OtherCodexHome", [](auto &t) { t.state_ledger["configPath"] = "/elsewhere/.codex/config.toml"; },
                kOldCodexLedgerMismatch},
        Refusal{"OtherVersion", [](auto &t) { t.field_ledger["version"] = 2; }, kOldCodexLedgerMismatch},
        Refusal{"StateNotJson",
                [](auto &t) {
                  // Null keeps write_all() from replacing the broken text written on the next
                  // line.
                  t.state_ledger = nullptr;
                  write_file(t.state_path(), "{not json");
                },
                kOldCodexLedgerCorrupt},
        Refusal{"StateTooLarge", [](auto &t) { t.state_ledger["pad"] = std::string(kLegacyLedgerLimit, ' '); },
                kOldCodexLedgerTooLarge},
        Refusal{"StateMissingText", [](auto &t) { t.state_ledger.erase("writtenContent"); },
                "旧 Codex 长期直连账本无效，原内容已保留"},
        Refusal{"NewLedgerOfOtherOrigin",
                [](auto &t) { write_file(t.direct_path(), R"({"providerId":"x","legacySourceSha256":"00"})"); },
                kOldAndNewCodexLedgers},
        Refusal{"NewLedgerNotJson", [](auto &t) { write_file(t.direct_path(), "[broken"); },
                kNewCodexDirectLedgerCorrupt},
        Refusal{"TextNotToml", [](auto &t) { t.state_ledger["originalContent"] = "[[[\n"; },
                "Codex 迁移账本损坏，已保留"},
        Refusal{"TooManyServices",
                [](auto &t) {
                  // With the entry from the fixture this makes 129. They also contradict its
                  // address, but the message about the number has to come first.
                  for (int i = 0; i < 128; ++i)
                    t.state_ledger["directProviders"].push_back(acme_entry("https://a.example"));
                },
                kOldCodexTooManyDirectServices},
        Refusal{"EmptyProviderId",
                [](auto &t) {
                  // The added entry is bad, while the fixture's valid acme entry stays in front of
                  // it; one good service does not excuse another with an empty id.
                  t.state_ledger["directProviders"].push_back(
                      {{"providerId", ""}, {"providerName", ""}, {"baseUrl", ""}, {"bearerToken", ""}});
                },
                kOldCodexProviderIdInvalid},
        Refusal{"LongSelectedProviderId",
                [](auto &t) {
                  // The overlong id of 256 characters stands in the configuration, not in a
                  // ledger, so the provider selected there is checked as well.
                  t.config = replace_once(t.config, "model_provider = \"acme\"",
                                          "model_provider = \"" + std::string(256, 'p') + "\"");
                },
                kOldCodexProviderIdInvalid},
        Refusal{"AmbiguousService",
                [](auto &t) { t.state_ledger["directProviders"].push_back(acme_entry("https://acme-2.example/v1")); },
                "旧 Codex acme 直连服务不唯一，未猜测地址或凭据"},
        Refusal{"ServiceWithGatewayAddressOnly",
                [](auto &t) { t.state_ledger["directProviders"][0]["baseUrl"] = "http://localhost:45233/v1"; },
                "旧 Codex acme 直连服务不唯一，未猜测地址或凭据"},
        Refusal{"ServiceTheTextsCannotConfirm",
                [](auto &t) {
                  // The ledger's service says acme.example, the original text now says
                  // other.example, and the written text has just the gateway's address. No text
                  // confirms the service, so it is not carried over.
                  t.state_ledger["originalContent"] =
                      replace_once(kOriginal, "https://acme.example/v1", "https://other.example/v1");
                },
                "旧 Codex acme 缺少可核对的原直连配置；请在旧应用恢复直连后继续，原账本已保留"},
        Refusal{
            "RootRouteChangedByUser",
            [](auto &t) { t.config = replace_once(t.config, "http://127.0.0.1:45240/v1", "https://mine.example/v1"); },
            kOldCodexRootRouteChanged},
        Refusal{"UnexplainedLocalRootRoute",
                [](auto &t) {
                  // 45241 is also a port of the older gateway, but the ledger says 45240 was
                  // written. The route is therefore reported as a local address without an owner,
                  // while the mine.example case above counts as a change by the user.
                  t.config = replace_once(t.config, "http://127.0.0.1:45240/v1", "http://127.0.0.1:45241/v1");
                },
                kUnownedLocalRootRoute},
        Refusal{"ChatgptRouteRemovedByUser",
                [](auto &t) {
                  // The ledger now claims a chatgpt_base_url that the configuration lacks. A
                  // written route that has disappeared counts as an outside change and is not
                  // passed over as already undone.
                  t.state_ledger["writtenContent"] =
                      "chatgpt_base_url = \"http://127.0.0.1:45240/backend-api\"\n" + kWritten;
                },
                kChatgptConfigDeletedOutside},
        Refusal{"ServiceTableChangedByUser",
                [](auto &t) { t.config = replace_once(t.config, "name = \"Acme\"", "name = \"Mine\""); },
                "旧 Codex acme 本地路由已被外部修改，未覆盖"},
        Refusal{"UnexplainedLocalServiceRoute",
                [](auto &t) { t.config += "\n[model_providers.beta]\nbase_url = \"http://[::1]:45242/v1\"\n"; },
                kUnownedLocalServiceRoute}),
    [](const auto &info) { return std::string(info.param.name); });

// Binds a loopback port for as long as it lives; nothing when the port is taken.
class PortListener {
 public:
  explicit PortListener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets bind succeed while old connections on this port are still in TIME_WAIT, for instance
    // after a previous run. A port on which another program listens is still refused.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // True when both bind and listen worked. The constructor raises no failure itself, so the
    // caller can skip the test when the port is taken.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortListener() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(LegacyCodexRecoveryTest, RunningOlderGatewayBlocksTheRestore) {
  write_all();
  const auto before = snapshot();
  {
    // 45240 is the port in the addresses of kWritten. The enclosing block ends the listener's life
    // before the second recovery, which must then succeed on the same untouched files.
    PortListener old_gateway(45240);
    // Another program on this port would also block the last recovery in this test, so the test is
    // skipped and not failed.
    if (!old_gateway.bound()) GTEST_SKIP() << "port 45240 is in use on this machine";
    auto refused = recover_legacy_codex_direct(pilot);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kOldCodexGatewayRunning);
    EXPECT_EQ(snapshot(), before);
  }
  ASSERT_TRUE(recover_legacy_codex_direct(pilot).ok());
  EXPECT_EQ(read_file(config_path), kOriginal);
}

TEST_F(LegacyCodexRecoveryTest, LedgerChangedBeforeRemovalStaysWithItsCopy) {
  write_all();
  const std::string text = read_file(field_path());
  ASSERT_TRUE(backup_legacy_codex_ledger(pilot, kLegacyFieldLedger, text).ok());
  // The added space leaves the JSON valid with the same content, but the bytes differ. Removal
  // compares the exact text, so a ledger rewritten after it was read is kept.
  write_file(field_path(), text + " ");
  auto removed = remove_legacy_codex_ledger(pilot, kLegacyFieldLedger, text);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), kOldCodexLedgerChanged);
  EXPECT_EQ(read_file(field_path()), text + " ");
  const fs::path copy = pilot.data_dir / ("legacy-recovery-codex-direct-restore-" + base::sha256_hex(text) + ".json");
  EXPECT_EQ(read_file(copy), text);
  // A copy is written once.
  ASSERT_TRUE(backup_legacy_codex_ledger(pilot, kLegacyFieldLedger, text).ok());
  // Changes the copy under its own name, so the check below can tell a copy that was left alone
  // from one that was written again with the same bytes.
  write_file(copy, "kept");
  ASSERT_TRUE(backup_legacy_codex_ledger(pilot, kLegacyFieldLedger, text).ok());
  EXPECT_EQ(read_file(copy), "kept");
}

// The two answers are not opposites: a URL with a query, a user part or a fragment, or text that
// is no URL, is neither. Ports 45233 and 45242 are accepted while 45232 and 45243 are not, and a
// port in that range does not count with https or on another host.
TEST(LegacyGatewayUrl, RecognisesOnlyTheOldLoopbackPorts) {
  struct Case {
    const char *url;
    bool legacy;
    bool plain;
  };
  for (const Case &c : std::vector<Case>{{"http://127.0.0.1:45233/v1", true, false},
                                         {"http://127.0.0.1:45240/v1", true, false},
                                         {"http://localhost:45242", true, false},
                                         {"http://[::1]:45238/x", true, false},
                                         {"http://127.0.0.1:45243/v1", false, true},
                                         {"http://127.0.0.1:45232/v1", false, true},
                                         {"https://127.0.0.1:45240/v1", false, true},
                                         {"http://10.0.0.1:45240/v1", false, true},
                                         {"https://api.example/v1?x=1", false, false},
                                         {"https://user:pw@api.example/v1", false, false},
                                         {"https://api.example/v1#f", false, false},
                                         {"not a url", false, false}}) {
    EXPECT_EQ(is_legacy_gateway_url(c.url), c.legacy) << c.url;
    EXPECT_EQ(is_plain_non_legacy_url(c.url), c.plain) << c.url;
  }
  // For an address that is not one of the old gateway's there is nothing to be stopped, so the
  // check passes.
  EXPECT_TRUE(check_legacy_gateway_stopped("https://api.example/v1").ok());
}

TEST(LegacyFieldValues, AreCheckedByKind) {
  TomlDocument document;
  EXPECT_TRUE(check_legacy_codex_field_value(document, "features.imagegenext", json(true)).ok());
  // The check also stores the value in the document, which the next line reads back. These lines
  // depend on their order.
  EXPECT_TRUE(check_legacy_codex_field_value(document, "model_providers.tessary.base_url", json("http://x")).ok());
  EXPECT_EQ(legacy_codex_field_value(document, "model_providers.tessary.base_url"), json("http://x"));
  // A JSON null stands for a field that did not exist: it is accepted and removes the value set
  // above, so the next read gives null.
  EXPECT_TRUE(check_legacy_codex_field_value(document, "model_providers.tessary.base_url", json()).ok());
  EXPECT_TRUE(legacy_codex_field_value(document, "model_providers.tessary.base_url").is_null());
  EXPECT_EQ(
      check_legacy_codex_field_value(document, "model_providers.tessary.requires_openai_auth", json("no")).error(),
      "配置字段值无效");
  // 2 to the power of 63 is 9223372036854775808, one more than a signed 64-bit integer can hold.
  // TOML integers have that range, so the number is refused even though it is nested inside an
  // object.
  EXPECT_EQ(
      check_legacy_codex_field_value(document, "model_providers.tessary.auth", json{{"n", std::uint64_t{1} << 63}})
          .error(),
      kConfigValueInvalid);
  // Ownership goes by exact path, not by prefix: another key under features is not owned, nor is
  // base_url under a provider other than tessary.
  EXPECT_FALSE(is_legacy_owned_field_path("features.other"));
  EXPECT_FALSE(is_legacy_owned_field_path("model_providers.acme.base_url"));
}

}  // namespace
}  // namespace tessary::clients
