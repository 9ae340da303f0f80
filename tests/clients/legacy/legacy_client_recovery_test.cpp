/*
 * Runs the recovery of client settings left behind by an older local proxy and compares the
 * resulting files byte for byte. A typical test writes a client's configuration and a JSON ledger
 * saying what the proxy wrote and what stood there before, calls recover(), then looks at the
 * configuration, the ledger, its archived copy and the result file. The fixture points the ledgers
 * at a loopback port where nothing listens, because a proxy that still answers blocks recovery.
 * Refusals are checked by comparing a snapshot of the directories, or the files concerned, before
 * and after. Two further tests exercise the loopback address helpers directly, and a derived
 * fixture covers two single-purpose Codex records.
 */
#include "clients/legacy/legacy_client_recovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "clients/clients_messages.hpp"
#include "clients/loopback_address.hpp"
#include "clients/wiring_fixture.hpp"
#include "support/machine_lock.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// A loopback TCP listener on a free port; closing it leaves a port nobody listens on.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero, which asks the system to choose the port. getsockname reads the choice
    // back below, so port() is usable as soon as the constructor returns.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(fd_, 4);
    // Passed both ways: getsockname reads the buffer size from it and stores the size of the
    // address it wrote.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  // May be called before the destructor, which calls it again. Setting fd_ to -1 makes that second
  // call do nothing; without it, a descriptor number reused in the meantime could be closed by
  // mistake.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  // In host byte order, and kept after close(), because SetUp asks for the number when the socket
  // is already gone.
  int port_ = 0;
};

// Base for the field ledger tests. The ledger builders and the configuration texts both use
// proxy_url, so by default the configuration looks exactly as the proxy left it, and a test
// changes just the part it is about.
class LegacyFieldsTest : public testing::WiringHome {
 protected:
  void SetUp() override {
    WiringHome::SetUp();
    // Both client directories must exist even in tests that put no file there, since snapshot()
    // walks them and the directory iterator throws when its root is missing.
    fs::create_directories(claude_dir());
    fs::create_directories(codex_dir());
    // Opening a listener and closing it at once yields a real port number at which a probe finds
    // no listener. Recovery refuses while the ledger's address answers, so a live port here would
    // block the tests that expect a restore.
    Listener closed;
    closed.close();
    proxy_url = "http://127.0.0.1:" + std::to_string(closed.port());
  }

  fs::path ledger(const std::string &client) const { return data_dir() / "trace-client-backups" / (client + ".json"); }
  // The name carries the SHA-256 of the ledger's exact bytes. Pass the text returned by
  // put_ledger; the same JSON with other spacing gives another name.
  fs::path archive(const std::string &client, const std::string &text) const {
    return data_dir() / ("legacy-recovery-" + client + "-" + base::sha256_hex(text) + ".json");
  }
  fs::path result_file() const { return data_dir() / "legacy-recovery-result.json"; }

  // previous is {"present": false} when the key did not exist before the proxy, or {"present":
  // true, "value": ...} when it did. writtenValue equals proxy_url, so a settings file holding
  // that address counts as unchanged since the proxy wrote it.
  json claude_ledger(const json &previous) const {
    return {{"client", "claude"},
            {"version", 2},
            {"configPath", claude_settings().string()},
            {"writtenLocalUrl", proxy_url},
            {"fileExisted", true},
            {"writtenContent", ""},
            {"fields", json::array({{{"format", "json-env"},
                                     {"key", "ANTHROPIC_BASE_URL"},
                                     {"writtenValue", proxy_url},
                                     {"previous", previous}}})}};
  }

  // Takes the whole field list, because Codex entries also name the TOML table they belong to and
  // differ from test to test.
  json codex_ledger(const json &fields) const {
    return {{"client", "codex"},
            {"version", 2},
            {"configPath", config_toml().string()},
            {"writtenLocalUrl", proxy_url},
            {"fileExisted", true},
            {"writtenContent", ""},
            {"fields", fields}};
  }

  // Returns the exact text written, so a test can later compare the kept ledger or the archive
  // byte for byte and work out the archive's hash.
  std::string put_ledger(const std::string &client, const json &value) {
    const std::string text = value.dump(2);
    write_file(ledger(client), text);
    return text;
  }

  // Every file under the data directory and the two client directories, with its bytes.
  std::map<std::string, std::string> snapshot() const {
    // Keyed by full path, so a created or deleted file shows up as well as a changed one.
    // Directories themselves are not recorded.
    std::map<std::string, std::string> out;
    for (const fs::path &root : {data_dir(), claude_dir(), codex_dir()})
      for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
    return out;
  }

  Status recover() const { return recover_legacy_client_fields(state()); }

  // Has no trailing slash, so tests can append a path such as /v1. The ledger builders copy the
  // current value; a test that replaces the address must do so before it builds its ledger.
  std::string proxy_url;
};

TEST_F(LegacyFieldsTest, ClaudeGetsItsEarlierAddressBackAndASecondStartChangesNothing) {
  write_file(claude_settings(), json{{"model", "opus"}, {"env", {{"ANTHROPIC_BASE_URL", proxy_url}}}}.dump());
  const std::string text = put_ledger("claude", claude_ledger({{"present", true}, {"value", "https://api.example"}}));

  ASSERT_TRUE(recover().ok()) << recover().error();
  // The input was written compactly, but recovery rewrites the whole file with two-space indents
  // and a final newline. The unrelated model key has to survive that. Key order in this literal
  // does not matter, since json sorts object keys.
  const json restored = {{"model", "opus"}, {"env", {{"ANTHROPIC_BASE_URL", "https://api.example"}}}};
  EXPECT_EQ(read_file(claude_settings()), restored.dump(2) + "\n");
  EXPECT_FALSE(fs::exists(ledger("claude")));
  EXPECT_EQ(read_file(archive("claude", text)), text);
  const std::string name = archive("claude", text).filename().string();
  // The result file stores the archive's file name as a list of byte values under "Unix" instead
  // of as a string: a name starting with "leg" gives 108, 101, 103.
  const json entry = {{"archive", {{"Unix", std::vector<int>(name.begin(), name.end())}}},
                      {"client", "claude"},
                      {"conflicts", json::array()},
                      {"unresolvedLocal", false}};
  // The braces around entry make a one-element array. The comparison is on text, so the compact
  // form without a final newline is part of what is checked.
  EXPECT_EQ(read_file(result_file()), json({{"clients", {entry}}, {"version", 1}}).dump());

  // The ledger is gone by now, so a second start has nothing to act on. The equal snapshots also
  // show that it neither rewrites the result file nor adds another archive.
  const auto after_first = snapshot();
  ASSERT_TRUE(recover().ok()) << recover().error();
  EXPECT_EQ(snapshot(), after_first);
}

TEST_F(LegacyFieldsTest, AbsentEarlierValueRemovesTheKeyAndTheEmptiedEnv) {
  // The address is the sole entry in env. Removing the key leaves env empty, env is then removed
  // too, and what remains is an empty object, not an empty env.
  write_file(claude_settings(), json{{"env", {{"ANTHROPIC_BASE_URL", proxy_url}}}}.dump());
  put_ledger("claude", claude_ledger({{"present", false}}));
  ASSERT_TRUE(recover().ok()) << recover().error();
  EXPECT_EQ(read_file(claude_settings()), "{}\n");
}

// The address in the file is neither the written value nor another spelling of the proxy's socket,
// so it belongs to the user. Recovery still counts as done: the ledger goes, and the key is listed
// as a conflict in the result file.
TEST_F(LegacyFieldsTest, FieldTheUserChangedSinceIsLeftAloneAndListed) {
  const std::string mine = json{{"env", {{"ANTHROPIC_BASE_URL", "https://mine.example"}}}}.dump();
  write_file(claude_settings(), mine);
  put_ledger("claude", claude_ledger({{"present", true}, {"value", "https://api.example"}}));
  ASSERT_TRUE(recover().ok()) << recover().error();
  EXPECT_EQ(read_file(claude_settings()), mine);
  EXPECT_FALSE(fs::exists(ledger("claude")));
  const json result = json::parse(read_file(result_file()));
  EXPECT_EQ(result["clients"][0]["conflicts"], json::array({"ANTHROPIC_BASE_URL"}));
}

// The text differs from what the proxy wrote, but it still leads to the stopped proxy, so treating
// it as the user's own choice would leave the client pointing at a dead port. Recovery does not
// overwrite it either: it reports an error, keeps the ledger and sets unresolvedLocal.
TEST_F(LegacyFieldsTest, SameLoopbackSocketUnderAnotherSpellingStopsWithTheLedgerKept) {
  const std::string port = proxy_url.substr(proxy_url.rfind(':') + 1);
  const std::string mine = json{{"env", {{"ANTHROPIC_BASE_URL", "http://localhost:" + port + "/other"}}}}.dump();
  write_file(claude_settings(), mine);
  const std::string text = put_ledger("claude", claude_ledger({{"present", false}}));
  EXPECT_EQ(recover().error(), kLegacyLocalUnresolved);
  EXPECT_EQ(read_file(claude_settings()), mine);
  EXPECT_EQ(read_file(ledger("claude")), text);
  const json result = json::parse(read_file(result_file()));
  EXPECT_EQ(result["clients"][0]["unresolvedLocal"], true);
  EXPECT_EQ(result["clients"][0]["conflicts"], json::array({"ANTHROPIC_BASE_URL"}));
}

TEST_F(LegacyFieldsTest, DeletedConfigurationIsRecordedNotRecreated) {
  // No settings file is written before the ledger, which stands for a user who deleted it. The
  // conflict list then holds a fixed marker in place of a field name, and the ledger is retired as
  // in a normal recovery.
  put_ledger("claude", claude_ledger({{"present", false}}));
  ASSERT_TRUE(recover().ok()) << recover().error();
  EXPECT_FALSE(fs::exists(claude_settings()));
  EXPECT_FALSE(fs::exists(ledger("claude")));
  const json result = json::parse(read_file(result_file()));
  EXPECT_EQ(result["clients"][0]["conflicts"], json::array({kLegacyConfigDeleted}));
}

TEST_F(LegacyFieldsTest, FileTheProxyCreatedAndNobodyTouchedIsDeleted) {
  const std::string written = json{{"env", {{"ANTHROPIC_BASE_URL", proxy_url}}}}.dump();
  write_file(claude_settings(), written);
  // Two facts together allow the deletion: the ledger says no file existed before the proxy, and
  // the file still has exactly the bytes in writtenContent. With fileExisted left true, the same
  // settings end up as an empty object, as in AbsentEarlierValueRemovesTheKeyAndTheEmptiedEnv.
  json value = claude_ledger({{"present", false}});
  value["fileExisted"] = false;
  value["writtenContent"] = written;
  put_ledger("claude", value);
  ASSERT_TRUE(recover().ok()) << recover().error();
  EXPECT_FALSE(fs::exists(claude_settings()));
}

TEST_F(LegacyFieldsTest, DoubtfulLedgersStopWithTheirMessageAndWriteNothing) {
  const json good = claude_ledger({{"present", false}});
  struct Case {
    std::string name;
    // Receives its own copy of the good ledger and returns the text to store, so an edit in one
    // case cannot leak into the next. Returning text instead of json also allows a ledger that
    // does not parse.
    std::function<std::string(json)> ledger_text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not json", [](json) { return std::string("{\"client\": "); }, kLegacyLedgerDamaged},
      {"other client",
       [](json v) {
         v["client"] = "codex";
         return v.dump();
       },
       kLegacyRecoveryLedgerIdentityMismatch},
      {"version 3",
       [](json v) {
         v["version"] = 3;
         return v.dump();
       },
       kLegacyRecoveryLedgerIdentityMismatch},
      {"other path",
       [this](json v) {
         // The path lies inside the test home but is not the settings file of this client. A
         // ledger must name exactly the file that recovery would edit.
         v["configPath"] = (home() / "x.json").string();
         return v.dump();
       },
       "旧版恢复路径与当前客户端不匹配，未写入任何外部文件"},
      {"https proxy",
       [](json v) {
         v["writtenLocalUrl"] = "https://127.0.0.1:9/";
         return v.dump();
       },
       kLegacyRecoveryLedgerNotLocal},
      {"user in url",
       [this](json v) {
         v["writtenLocalUrl"] = "http://me@" + proxy_url.substr(7);
         return v.dump();
       },
       kLegacyRecoveryLedgerNotLocal},
  };
  const std::string settings = json{{"env", {{"ANTHROPIC_BASE_URL", proxy_url}}}}.dump();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written anew for each case, and the snapshot is taken after that, so it holds
    // this case's own starting state.
    write_file(claude_settings(), settings);
    write_file(ledger("claude"), c.ledger_text(good));
    const auto before = snapshot();
    EXPECT_EQ(recover().error(), c.message);
    // Equality covers more than the two input files: an archive or a result file written before
    // the refusal would appear as an extra entry.
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(LegacyFieldsTest, UnknownFieldStopsAfterTheArchiveWithTheConfigurationUntouched) {
  const std::string settings = json{{"env", {{"ANTHROPIC_BASE_URL", proxy_url}}}}.dump();
  write_file(claude_settings(), settings);
  json value = claude_ledger({{"present", false}});
  // Changes the key and nothing else, so the ledger still passes the checks on client, version,
  // path and address and is refused for its field.
  value["fields"][0]["key"] = "ANTHROPIC_API_KEY";
  const std::string text = put_ledger("claude", value);
  EXPECT_EQ(recover().error(), kLegacyClaudeUnknownField);
  EXPECT_EQ(read_file(claude_settings()), settings);
  EXPECT_EQ(read_file(ledger("claude")), text);
  // The result file is checked by name and no whole snapshot is compared, because an archive of
  // the ledger may already be there when the field is refused.
  EXPECT_FALSE(fs::exists(result_file()));
}

TEST_F(LegacyFieldsTest, RunningOlderProxyStopsBeforeTheArchive) {
  // Stays open until the test ends. The system completes connections from the listen backlog, so a
  // probe succeeds although nothing here calls accept.
  Listener proxy;
  // Must come before claude_ledger(), which copies proxy_url; otherwise the ledger would name the
  // closed port from SetUp and recovery would go through.
  proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  write_file(claude_settings(), json{{"env", {{"ANTHROPIC_BASE_URL", proxy_url}}}}.dump());
  put_ledger("claude", claude_ledger({{"present", false}}));
  const auto before = snapshot();
  EXPECT_EQ(recover().error(), kLegacyProxyRunning);
  EXPECT_EQ(snapshot(), before);
}

// The Claude ledger is handled first and its refusal ends the run, so the Codex ledger has to stay
// byte for byte where it is for a later start.
TEST_F(LegacyFieldsTest, RefusedClaudeLedgerLeavesTheCodexLedgerForLater) {
  write_file(ledger("claude"), "not json");
  const std::string codex = put_ledger("codex", codex_ledger(json::array()));
  EXPECT_EQ(recover().error(), kLegacyLedgerDamaged);
  EXPECT_EQ(read_file(ledger("codex")), codex);
}

TEST_F(LegacyFieldsTest, CodexProviderTableNamedByAQuotedHeaderIsRestored) {
  // The provider id contains a space, so its table header needs quotes, and the ledger's
  // sectionHeader has to match that quoted form. The trailing comment and the second table show
  // that the edit touches one value and does not re-emit the file.
  const std::string config = "model_provider = \"my id\"\n\n[model_providers.\"my id\"]\nbase_url = \"" + proxy_url +
                             "/v1\" # kept comment\n\n[model_providers.other]\nname = \"Other\"\n";
  write_file(config_toml(), config);
  put_ledger("codex", codex_ledger(json::array({{{"format", "toml-string"},
                                                 {"key", "base_url"},
                                                 {"sectionHeader", "[model_providers.\"my id\"]"},
                                                 {"writtenValue", proxy_url + "/v1"},
                                                 {"previous", {{"present", true}, {"value", "https://up.example/v1"}}}},
                                                {{"format", "toml-string"},
                                                 {"key", "model_provider"},
                                                 {"sectionHeader", ""},
                                                 {"writtenValue", "my id"},
                                                 {"previous", {{"present", false}}}}})));
  ASSERT_TRUE(recover().ok()) << recover().error();
  // base_url is replaced in place, with its comment kept. model_provider had no earlier value, so
  // its line goes, but the blank line after it stays; that is why the expected text starts with a
  // newline.
  EXPECT_EQ(read_file(config_toml()),
            "\n[model_providers.\"my id\"]\nbase_url = \"https://up.example/v1\" # kept "
            "comment\n\n[model_providers.other]\nname = \"Other\"\n");
}

TEST_F(LegacyFieldsTest, CodexTableLeftEmptyGoesWhenTheFieldAsksForIt) {
  // Configuration and ledger are rewritten in both rounds, so the second does not depend on what
  // the first left. base_url is the table's sole key, so removing it empties the table both times,
  // and removeSectionIfEmpty alone decides whether the header stays.
  for (const bool remove_table : {true, false}) {
    SCOPED_TRACE(remove_table);
    write_file(config_toml(), "model = \"m\"\n\n[model_providers.tessary]\nbase_url = \"" + proxy_url + "\"\n");
    put_ledger("codex", codex_ledger(json::array({{{"format", "toml-string"},
                                                   {"key", "base_url"},
                                                   {"sectionHeader", "[model_providers.tessary]"},
                                                   {"writtenValue", proxy_url},
                                                   {"previous", {{"present", false}}},
                                                   {"removeSectionIfEmpty", remove_table}}})));
    ASSERT_TRUE(recover().ok()) << recover().error();
    const std::string after = read_file(config_toml());
    EXPECT_EQ(after.find("base_url"), std::string::npos) << after;
    // Compares two booleans: the header must be missing when remove_table is true and present when
    // it is false.
    EXPECT_EQ(after.find("[model_providers.tessary]") == std::string::npos, remove_table) << after;
    EXPECT_NE(after.find("model = \"m\""), std::string::npos) << after;
  }
}

TEST_F(LegacyFieldsTest, CodexFieldOutsideTheKnownKeysIsRefused) {
  // In the first pair the file holds exactly the written value under base_url, so the refusal
  // comes from the deeper table name and not from a changed value. The other two pairs fail on a
  // key that is not accepted in its place.
  const std::string config = "[model_providers.a.b]\nbase_url = \"" + proxy_url + "\"\nmodel = \"x\"\n";
  for (const auto &[header, key] : std::vector<std::pair<std::string, std::string>>{
           {"[model_providers.a.b]", "base_url"}, {"", "model"}, {"[model_providers.a]", "command"}}) {
    SCOPED_TRACE(header + key);
    write_file(config_toml(), config);
    put_ledger("codex", codex_ledger(json::array({{{"format", "toml-string"},
                                                   {"key", key},
                                                   {"sectionHeader", header},
                                                   {"writtenValue", proxy_url},
                                                   {"previous", {{"present", false}}}}})));
    EXPECT_EQ(recover().error(), "旧版 Codex 恢复包含未知字段，账本已保留");
    EXPECT_EQ(read_file(config_toml()), config);
  }
}

TEST_F(LegacyFieldsTest, CodexFirstGenerationLedgerRestoresTheSelectedProvidersAddress) {
  const std::string config =
      "model_provider = \"tessary\"\n\n[model_providers.tessary]\nname = \"T\"\nbase_url = \"" + proxy_url + "/v1\"\n";
  write_file(config_toml(), config);
  // Version 1 has no field list. The earlier address has to be read from originalContent, in the
  // table that model_provider selects. Just that value is carried over: name and model_provider
  // stay in the file although originalContent has neither.
  const json value = {{"client", "codex"},
                      {"version", 1},
                      {"configPath", config_toml().string()},
                      {"writtenLocalUrl", proxy_url + "/"},
                      {"originalContent", "[model_providers.tessary]\nbase_url = \"https://before.example/v1\"\n"}};
  put_ledger("codex", value);
  ASSERT_TRUE(recover().ok()) << recover().error();
  EXPECT_EQ(read_file(config_toml()),
            "model_provider = \"tessary\"\n\n[model_providers.tessary]\nname = "
            "\"T\"\nbase_url = \"https://before.example/v1\"\n");
}

// A connection from a port to itself (the system may draw the probe's own end from the
// probed port) reaches no listener; a connection accepted by a listener does.
TEST(LoopbackAddress, ConnectionToItselfIsNoListener) {
  // Binds to a port chosen by the system and stores the full address in the caller's variable,
  // ready to be passed to connect. The caller owns the returned descriptor.
  auto bound_socket = [](sockaddr_in &address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // These are EXPECT and not ASSERT checks because a failing ASSERT returns without a value,
    // which does not compile in a lambda that returns int.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    return fd;
  };
  sockaddr_in own{};
  const int self = bound_socket(own);
  // TCP lets a bound socket that is not listening connect to its own address, as a simultaneous
  // open with itself. connect reports success, so success alone does not prove that a server is
  // there.
  ASSERT_EQ(::connect(self, reinterpret_cast<sockaddr *>(&own), sizeof own), 0) << std::strerror(errno);
  EXPECT_TRUE(connected_to_itself(self));
  ::close(self);

  sockaddr_in served{};
  const int listener = bound_socket(served);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Left unbound, so the system gives it a port of its own. Its two ends then differ, unlike those
  // of the socket above.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&served), sizeof served), 0);
  EXPECT_FALSE(connected_to_itself(client));
  LoopbackSocketAddr address;
  address.address = {127, 0, 0, 1};
  // sin_port is in network byte order, while LoopbackSocketAddr takes the port in host order.
  address.port = ntohs(served.sin_port);
  EXPECT_TRUE(loopback_address_answers(address, 100));
  ::close(client);
  ::close(listener);
  // The same address stops answering once the listener is closed, so the earlier true came from
  // the listener.
  EXPECT_FALSE(loopback_address_answers(address, 100));
}

TEST(LoopbackAddress, SameSocketWhateverTheSpelling) {
  const std::string base = "http://127.0.0.1:4100/v1";
  EXPECT_TRUE(same_loopback_address("http://localhost:4100", base));
  EXPECT_TRUE(same_loopback_address("http://127.0.0.1:4100/other", base));
  EXPECT_TRUE(same_loopback_address("http://[::ffff:127.0.0.1]:4100/", base));
  EXPECT_FALSE(same_loopback_address("http://[::1]:4100/", base));
  EXPECT_FALSE(same_loopback_address("http://127.0.0.1:4101", base));
  // The first argument may be any JSON value, as read from a client's settings; a number is no
  // address, even when it equals the port.
  EXPECT_FALSE(same_loopback_address(json(4100), base));
  auto plain = loopback_socket_addr("http://127.0.0.2");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->port, 80);
  EXPECT_EQ(plain->address[3], 2);
  EXPECT_TRUE(loopback_socket_addr("http://[::1]:5").has_value());
  // Refused in turn for the https scheme, a user part, an address outside loopback, a host name
  // other than localhost, and text that is no URL.
  for (const char *url :
       {"https://127.0.0.1:4100", "http://u@127.0.0.1:4100", "http://10.0.0.1:4100", "http://example.com", "not a url"})
    EXPECT_FALSE(loopback_socket_addr(url).has_value()) << url;
}

// The two records about single Codex switches; the older gateway's ports are probed.
class LegacyCodexRecordsTest : public LegacyFieldsTest {
  // The same lock name is used by LegacyCodexRecoveryTest, where one test listens on port 45240.
  // Sharing it keeps a probe made here from meeting that listener when the suites run at the same
  // time.
  testing::MachineLock legacy_ports_{"legacy-ports"};
};

TEST_F(LegacyCodexRecordsTest, SuspendedAddressGetsTheDirectAddressNotTheDeadOne) {
  write_file(config_toml(), "chatgpt_base_url = \"http://127.0.0.1:45241/\" # note\n");
  // restoreOriginal asks for originalBaseUrl, but that is itself an address of the stopped
  // gateway. Putting it back would leave Codex without a server, so directBaseUrl is written
  // instead.
  const json record = {{"version", 3},
                       {"configPath", config_toml().string()},
                       {"restoreOriginal", true},
                       {"originalBaseUrl", "http://127.0.0.1:45241/"},
                       {"directBaseUrl", "https://chatgpt.example/api"},
                       {"preparedProvider", "tessary"},
                       {"fieldLocation", "chatgpt-base-url"}};
  const std::string text = record.dump(2);
  write_file(data_dir() / "codex-local-proxy-suspension.json", text);
  ASSERT_TRUE(recover().ok()) << recover().error();
  EXPECT_EQ(read_file(config_toml()), "chatgpt_base_url = \"https://chatgpt.example/api\" # note\n");
  EXPECT_FALSE(fs::exists(data_dir() / "codex-local-proxy-suspension.json"));
  // The archive name is built from the record's own file name and the hash of its bytes, in the
  // same pattern as the client ledgers.
  EXPECT_EQ(
      read_file(data_dir() / ("legacy-recovery-codex-local-proxy-suspension-" + base::sha256_hex(text) + ".json")),
      text);
}

TEST_F(LegacyCodexRecordsTest, SuspendedFieldMovedToAnotherOldAddressStops) {
  // The file names port 45242 while the record knows 45241. The record does not explain this
  // value, so recovery changes nothing and keeps the record.
  const std::string config = "chatgpt_base_url = \"http://127.0.0.1:45242/\"\n";
  write_file(config_toml(), config);
  const json record = {{"version", 3},
                       {"configPath", config_toml().string()},
                       {"restoreOriginal", false},
                       {"originalBaseUrl", "http://127.0.0.1:45241/"},
                       {"directBaseUrl", "https://chatgpt.example/api"},
                       {"fieldLocation", "chatgpt-base-url"}};
  write_file(data_dir() / "codex-local-proxy-suspension.json", record.dump());
  EXPECT_EQ(recover().error(), kOldCodexSuspendedAddressChanged);
  EXPECT_EQ(read_file(config_toml()), config);
  EXPECT_TRUE(fs::exists(data_dir() / "codex-local-proxy-suspension.json"));
}

TEST_F(LegacyCodexRecordsTest, ImageSwitchRemovalTakesTheEmptyTableAndMovesItsComment) {
  // image_gen is the sole key in [features] and had no earlier value, so removing it empties the
  // table and the header goes as well.
  write_file(config_toml(), "model = \"m\"\n\n# image switch\n[features]\nimage_gen = false\n\n[tools]\nweb = true\n");
  const json record = {{"version", 1},
                       {"configPath", config_toml().string()},
                       {"writtenValue", false},
                       {"previous", {{"present", false}}}};
  write_file(data_dir() / "compatible-image-gen.json", record.dump());
  ASSERT_TRUE(recover().ok()) << recover().error();
  const std::string after = read_file(config_toml());
  EXPECT_EQ(after.find("[features]"), std::string::npos) << after;
  EXPECT_EQ(after.find("image_gen"), std::string::npos) << after;
  EXPECT_GT(after.find("# image switch"), after.find("web = true")) << after;
  EXPECT_FALSE(fs::exists(data_dir() / "compatible-image-gen.json"));
}

TEST_F(LegacyCodexRecordsTest, ImageSwitchTheUserTurnedOnStaysAndTheRecordGoes) {
  // The file says true while the record says false was written, so the value was changed
  // afterwards and is kept. With nothing left to undo, the record is removed although the
  // configuration was not edited.
  const std::string config = "[features]\nimage_gen = true\n";
  write_file(config_toml(), config);
  write_file(data_dir() / "compatible-image-gen.json", json{{"version", 1},
                                                            {"configPath", config_toml().string()},
                                                            {"writtenValue", false},
                                                            {"previous", {{"present", true}, {"value", true}}}}
                                                           .dump());
  ASSERT_TRUE(recover().ok()) << recover().error();
  EXPECT_EQ(read_file(config_toml()), config);
  EXPECT_FALSE(fs::exists(data_dir() / "compatible-image-gen.json"));
}

TEST_F(LegacyFieldsTest, NothingToRecoverWritesNothing) {
  // Guards the ordinary start without any ledger: not even a result file may appear.
  const auto before = snapshot();
  ASSERT_TRUE(recover().ok()) << recover().error();
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace tessary::clients
