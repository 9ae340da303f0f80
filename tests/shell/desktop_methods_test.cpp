// The desktop's main-layer methods that need no real window: the background image's
// checks and single copy, start at login, the reset result's acknowledgement, the links
// opened with the system, the edge check of a resize, the WebCrypto key state and the
// tray's busy state while a stop of tracing runs. A window step runs against a stand-in
// that has no window at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/account_operations.hpp"
#include "accounts/accounts_messages.hpp"
#include "base/base64.hpp"
#include "base/digest.hpp"
#include "core/gateway_control.hpp"
#include "core/pilot_state.hpp"
#include "fake_shell_app.hpp"
#include "gateway/gateway_lifecycle.hpp"
#include "isolated_pilot.hpp"
#include "platform/login_item.hpp"
#include "platform/paths.hpp"
#include "shell/background_image.hpp"
#include "shell/command_channel.hpp"
#include "shell/open_methods.hpp"
#include "shell/shell_config.hpp"
#include "shell/shell_tasks.hpp"
#include "shell/startup_item.hpp"
#include "shell/state_methods.hpp"
#include "shell/storage_migration.hpp"
#include "shell/webcrypto_store.hpp"
#include "shell/window_controls.hpp"
#include "store/reset_archive.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// A desktop whose windows are all gone: every window step finds none.
class NoWindows final : public NativeWindows {
 public:
  // Runs the task at once on the caller's thread with two null handles, so a method that gets this
  // far must take its no-window path. The step is counted before the task runs, which lets a test
  // tell a refusal made before the window was asked from one made after.
  void with_native_window(std::string_view, std::function<void(void *, void *)> task) override {
    ++steps;
    task(nullptr, nullptr);
  }
  int steps = 0;
};

// The eight bytes that open a PNG file. The short-signature case below cuts this to seven to show
// that a partial match is refused.
const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Pads the signature with `fill` up to exactly `size` bytes, so png_of(100) is 8 signature bytes
// and 92 times 'p'. A size below 8 would cut the signature itself.
std::string png_of(std::size_t size, char fill = 'p') {
  std::string bytes = kPngSignature;
  bytes.resize(size, fill);
  return bytes;
}

// A fake opener that writes down what it was asked to open, one line each.
fs::path recording_opener(const fs::path &dir, const fs::path &record, int status = 0) {
  // The script appends its first argument as one line and then exits with `status`, so even an
  // opener told to fail leaves a record of having been asked. The record path stands between
  // single quotes in the script and must not contain one.
  const fs::path script = dir / "opener";
  write_file(script,
             "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\nexit " + std::to_string(status) + "\n");
  // The script is started as a program, so it needs the execute bit that a plain write does not
  // give it.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// A main layer over an isolated pilot, with a fake app, no windows and scripts in place of the
// system's openers. Tests reach the methods through call() and read what was opened through
// opened().
class DesktopMethods : public testing::IsolatedPilot {
 protected:
  void SetUp() override {
    IsolatedPilot::SetUp();
    app_.set_window("main");
    record_ = home() / "opened.txt";
    programs_.xdg_open = recording_opener(dir("bin"), record_).string();
    programs_.dbus_send = recording_opener(dir("bus"), home() / "bus.txt", 1).string();
    build_layer(pilot_, arguments_);
  }
  void TearDown() override {
    // The layer was handed a share of the pilot, so it is dropped before the base class does its
    // own teardown.
    layer_.reset();
    IsolatedPilot::TearDown();
  }
  // Builds a fresh layer and key store and registers the method groups on it. A test that changes
  // programs_ calls this again, so that the open methods are registered with the new programs.
  void build_layer(std::shared_ptr<core::SharedPilot> pilot, std::vector<std::string> arguments) {
    layer_ = std::make_unique<MainLayer>(app_, std::move(pilot), std::move(arguments));
    // Sixteen bytes of key make a store that reports itself ready; the tests further down build it
    // from a failure instead.
    webcrypto_ = std::make_shared<webcrypto_store::Store>(Result<std::string>(std::string(16, 'k')));
    add_window_controls(*layer_, windows_);
    add_open_methods(*layer_, programs_);
    add_startup_item_method(*layer_);
    add_state_methods(*layer_, webcrypto_);
  }
  Result<json> call(const std::string &method, json args = json::array()) {
    // Dispatches directly as the window "main", the name SetUp gave the fake app, so no renderer
    // or command channel is involved.
    return layer_->dispatch_main_method("main", method, args);
  }
  // The record exists only once the opener has run, so a missing file is answered as an empty
  // string: nothing was opened.
  std::string opened() const { return fs::exists(record_) ? read_file(record_) : std::string(); }

  testing::FakeShellApp app_;
  NoWindows windows_;
  platform::RevealPrograms programs_;
  fs::path record_;
  std::shared_ptr<webcrypto_store::Store> webcrypto_;
  std::unique_ptr<MainLayer> layer_;
};

// --- the background image ---------------------------------------------------------------

TEST_F(DesktopMethods, BackgroundIsJudgedByItsContentAndSize) {
  struct Case {
    const char *name;
    std::string content;
    const char *refusal;  // nullptr: accepted
  };
  // The length must be given because the literal has zero bytes in it: 4 for RIFF, 4 for the size
  // field and 8 for "WEBPVP8 " make 16. Built without a length, the string would end after the
  // fifth byte.
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
  // The names are chosen to mislead or to be neutral, since the content decides: a GIF called .png
  // is refused, and so is a RIFF file called .webp that holds WAVE. The size limit is inclusive,
  // so exactly kBackgroundImageLimit bytes pass and one more is refused.
  const Case cases[] = {
      {"gif-named-png.png", "GIF89a\x01\0\x01\0\0\0\0;", kBackgroundNotAnImage},
      {"nine-mb.png", png_of(9'000'000), kBackgroundTooLarge},
      {"one-over.png", png_of(kBackgroundImageLimit + 1), kBackgroundTooLarge},
      {"exactly-the-limit.png", png_of(kBackgroundImageLimit), nullptr},
      {"short-signature.png", kPngSignature.substr(0, 7), kBackgroundNotAnImage},
      {"photo.jpg", "\xFF\xD8\xFF\xE0 jfif", nullptr},
      {"riff-not-webp.webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), kBackgroundNotAnImage},
      {"picture.webp", webp, nullptr},
      {"empty.png", "", kBackgroundNotAnImage},
  };
  for (const Case &c : cases) {
    const fs::path file = dir("choices") / c.name;
    write_file(file, c.content);
    // The cases share one pilot, so after the first accepted image the skin is already "custom".
    // That a refusal changes nothing is therefore checked in a test of its own, which starts from
    // an untouched pilot.
    auto answer = store_trace_background(*pilot_, file);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(answer.ok()) << c.name;
      EXPECT_EQ(answer.error(), c.refusal) << c.name;
    } else {
      ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
      EXPECT_EQ((*answer)["traceAppearance"]["skin"], "custom") << c.name;
    }
  }
}

TEST_F(DesktopMethods, RefusedBackgroundLeavesTheSettingsAndFolderAlone) {
  const fs::path file = dir("choices") / "animated.png";
  write_file(file, "GIF89a....");
  ASSERT_FALSE(store_trace_background(*pilot_, file).ok());
  // store_trace_background takes the shared pilot rather than a locked state, so the test locks
  // only after the call has returned, and only to read the settings.
  std::lock_guard lock(pilot_->mutex);
  EXPECT_NE(pilot_->state->settings.settings.trace_appearance["skin"], "custom");
  // A refusal comes before the folder is made, so not even an empty one is left.
  EXPECT_FALSE(fs::exists(root_ / "appearance"));
}

// The stored name comes from the content, so two source files with equal bytes lead to one stored
// file. The second call must find that file and leave it as it is.
TEST_F(DesktopMethods, SameBackgroundTwiceIsWrittenOnce) {
  const std::string content = png_of(4096, 'x');
  const fs::path first = dir("choices") / "a.png";
  const fs::path again = dir("choices") / "b.png";
  write_file(first, content);
  write_file(again, content);
  auto answer = store_trace_background(*pilot_, first);
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The name is the first 24 hex digits of the content's SHA-256 and a fixed ending; the source's
  // own name, a.png or b.png, plays no part in it.
  const std::string name = base::sha256_hex(content).substr(0, 24) + "-background";
  const fs::path stored = root_ / "appearance" / name;
  struct stat before {};
  ASSERT_EQ(::stat(stored.c_str(), &before), 0);
  EXPECT_EQ((*answer)["traceAppearance"]["customImageFile"], name);
  EXPECT_EQ((*answer)["traceAppearance"]["customImageUrl"], "data:image/png;base64," + base::encode_base64(content));

  auto second = store_trace_background(*pilot_, again);
  ASSERT_TRUE(second.ok()) << second.error();
  struct stat after {};
  ASSERT_EQ(::stat(stored.c_str(), &after), 0);
  // Equal bytes alone would not show a rewrite. A new file renamed over the old one would have
  // another inode, so the same inode means the stored file was left in place.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the stored image was replaced";
  EXPECT_EQ(read_file(stored), content);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator(root_ / "appearance")) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file stays behind";
}

// With the data root's appearance folder being a link, an image would land outside the root. The
// call must refuse the link itself, and the folder it points to must stay empty.
TEST_F(DesktopMethods, BackgroundFolderThroughALinkIsRefused) {
  fs::create_directory_symlink(dir("elsewhere"), root_ / "appearance");
  const fs::path file = dir("choices") / "a.png";
  write_file(file, png_of(100));
  auto answer = store_trace_background(*pilot_, file);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kBackgroundDirLinked);
  EXPECT_TRUE(fs::is_empty(dir("elsewhere")));
}

// --- the reset result -----------------------------------------------------------------

TEST_F(DesktopMethods, UsageLinksOnlyForTheKnownPlatforms) {
  // The platform has to match exactly: upper case and a trailing space are both refused, as is the
  // empty string.
  for (const char *refused : {"openai", "", "GROK", "chatgpt "}) {
    auto answer = call("openSubscriptionUsage", json::array({refused}));
    ASSERT_FALSE(answer.ok()) << refused;
    EXPECT_EQ(answer.error(), kInvalidUsagePlatform) << refused;
  }
  // Checked before the accepted call, because the record only grows and would later hold the good
  // link as well.
  EXPECT_EQ(opened(), "");
  auto answer = call("openSubscriptionUsage", json::array({"grok"}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The platform "grok" leads to the link id "subscription-grok-usage"; the newline is the one the
  // opener script adds to each address.
  EXPECT_EQ(opened(), *setup_link("subscription-grok-usage") + "\n");
}

// Platform and machine are passed in, so the branches for other systems are checked too, whatever
// machine runs the test: 2 platforms, 2 machines and 3 ids give 12 lookups.
TEST_F(DesktopMethods, EveryEmbeddedLinkOfEveryBranchIsAPlainHttpsAddress) {
  for (const char *platform : {"linux", "darwin"}) {
    for (const char *machine : {"x64", "arm64"}) {
      for (const char *id : {"download-cursor", "subscription-claude-usage", "codex-linux"}) {
        auto link = setup_link(id, platform, machine);
        ASSERT_TRUE(link.ok()) << platform << " " << machine << " " << id;
        EXPECT_EQ(link->rfind("https://", 0), 0u) << *link;
      }
    }
  }
  EXPECT_FALSE(setup_link("no-such-link").ok());
  // A known id is not enough; a platform without a branch fails rather than falling back to
  // another platform's link.
  EXPECT_FALSE(setup_link("download-cursor", "haiku", "x64").ok());
  auto unknown = call("openSetupWebsite", json::array({"no-such-link"}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), kInvalidOfficialLink);
}

// --- subscription sign-in ----------------------------------------------------------------

TEST_F(DesktopMethods, SignInOpensTheFlowsAuthorizationAddressInTheBrowser) {
  auto begun = call("beginSubscriptionSignIn", json::array({{{"platform", "chatgpt"}, {"accountId", ""}}}));
  ASSERT_TRUE(begun.ok()) << begun.error();
  EXPECT_EQ((*begun)["flow"]["status"], "waiting") << begun->dump();
  // The flow kept in the pilot's state holds the address. Comparing it with the opener's record
  // shows that the browser got that very address, once and with nothing added.
  auto url = accounts::pending_authorization_url(*pilot_->state->sign_in_flows);
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_TRUE(url->starts_with("https://")) << *url;
  EXPECT_EQ(opened(), *url + "\n");
  (void)call("cancelSubscriptionSignIn");
}

TEST_F(DesktopMethods, SignInWhoseBrowserCannotOpenIsCancelledAndSaysSo) {
  // This opener writes its record and then exits 4, so the test can tell "asked and failed" from
  // "not asked". The layer is rebuilt to register the methods with it.
  programs_.xdg_open = recording_opener(dir("failing"), record_, 4).string();
  build_layer(pilot_, arguments_);
  auto begun = call("beginSubscriptionSignIn", json::array({{{"platform", "chatgpt"}}}));
  ASSERT_FALSE(begun.ok());
  EXPECT_EQ(begun.error(), kSystemBrowserUnavailable);
  EXPECT_NE(opened(), "") << "the opener was asked";
  // A flow left waiting could not be finished by a user who saw no browser page, so the failure
  // must also end the flow: no address is pending and the snapshot says "cancelled".
  const auto pending = accounts::pending_authorization_url(*pilot_->state->sign_in_flows);
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error(), accounts::kNoPendingSignIn);
  auto snapshot = call("getSubscriptionAccounts");
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ((*snapshot)["flow"]["status"], "cancelled") << snapshot->dump();
}

// The core has to accept the platform before there is an address to open, so a refusal must leave
// the opener's record empty.
TEST_F(DesktopMethods, SignInRefusedByTheCoreOpensNothing) {
  auto refused = call("beginSubscriptionSignIn", json::array({{{"platform", "no-such-service"}}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(opened(), "");
}

// The layer has no such method, and the answer is the general refusal for an unsupported
// operation, with the method's name at its end.
TEST_F(DesktopMethods, LegacyRendererPreferencesAreTheRunnersOnly) {
  auto refused = call("getLegacyRendererPreferences");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "当前原生版本不支持操作 getLegacyRendererPreferences");
}

TEST_F(DesktopMethods, DeletedBackupIsRefusedAndAListedOneIsShownOrItsFolderOpened) {
  // The argument is a digest of a path that does not exist, so it matches no backup and the answer
  // asks for a refresh.
  auto gone = call("openBackupFolder", json::array({base::sha256_hex("/no/such/backup")}));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), core::kBackupGoneRefresh);

  auto plain = call("openBackupFolder");
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_EQ(opened().empty(), false);
  // Takes off the newline the opener script wrote after the path; what is left must be one
  // existing folder.
  const fs::path folder = opened().substr(0, opened().size() - 1);
  EXPECT_TRUE(fs::is_directory(folder));
  // The mask keeps the nine permission bits, and the comparison is exact: the owner has full
  // access, group and others have none.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

// --- window steps without a window -------------------------------------------------------

TEST_F(DesktopMethods, ResizeFromAnUnknownEdgeIsRefusedBeforeTheWindowIsAsked) {
  // Four ways to be wrong: an unknown word, a good letter in upper case, no argument at all, and a
  // bare string where an object with "edge" is expected.
  for (const json &args :
       {json::array({{{"edge", "north"}}}), json::array({{{"edge", "N"}}}), json::array(), json::array({"n"})}) {
    auto answer = call("resizeWindowStart", args);
    ASSERT_FALSE(answer.ok()) << args;
    EXPECT_EQ(answer.error(), kInvalidWindowEdge) << args;
  }
  // The count is read before the good edges are tried, since those do reach the window and raise
  // it.
  EXPECT_EQ(windows_.steps, 0);
  // These eight edges pass the check, so the call goes on to the window step, gets null handles
  // and fails with another error. That difference in the error is what shows the edge was
  // accepted.
  for (const char *edge : {"n", "s", "e", "w", "ne", "nw", "se", "sw"}) {
    auto answer = call("resizeWindowStart", json::array({{{"edge", edge}}}));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), kMainWindowMissing) << "a good edge goes on to the window: " << edge;
  }
}

// Four calls answer null and setManagerView answers true whatever its argument. They have to
// succeed, since a renderer may still send them, but must not take a window step.
TEST_F(DesktopMethods, IgnoredWindowCallsAnswerWithoutTouchingTheWindow) {
  for (const char *method : {"moveWindow", "moveWindowEnd", "resizeWindowMove", "resizeWindowEnd"}) {
    auto answer = call(method, json::array({{{"x", 1}}}));
    ASSERT_TRUE(answer.ok()) << method;
    EXPECT_EQ(*answer, json(nullptr));
  }
  auto manager = call("setManagerView", json::array({"anything"}));
  ASSERT_TRUE(manager.ok());
  EXPECT_EQ(*manager, json(true));
  EXPECT_EQ(windows_.steps, 0);
}

// --- the snapshot and the WebCrypto key ---------------------------------------------------

TEST_F(DesktopMethods, SnapshotCarriesTheKeyStateAndIsSentAsAnEvent) {
  auto answer = call("getState");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["webCryptoStorage"], json({{"status", "ready"}, {"keyRequests", 0}}));
  auto emitted = app_.emitted();
  // SetUp dispatches no method, so the single event here comes from this getState call.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "pilot-state");
}

// A stop of tracing lets go of the state while its answers finish: the methods answered
// meanwhile rebuild the tray with its trace item and "quit" still disabled, until the stop
// has ended.
TEST_F(DesktopMethods, TheTrayStaysBusyWhileAStopWaitsForItsAnswers) {
  // The stop runs on a thread of its own while this one keeps calling methods, and both can
  // rebuild the tray, so the list of shown states has its own mutex.
  std::mutex shown_mutex;
  std::vector<bool> shown;
  CorePathHooks hooks;
  hooks.rebuild_tray = [&](const json &, bool busy) {
    std::lock_guard lock(shown_mutex);
    shown.push_back(busy);
  };
  layer_->set_core_path_hooks(std::move(hooks));
  // Gives no value until the tray has been rebuilt once, so "not rebuilt yet" cannot pass for "not
  // busy".
  auto last_shown = [&] {
    std::lock_guard lock(shown_mutex);
    return shown.empty() ? std::optional<bool>() : std::optional<bool>(shown.back());
  };
  std::uint16_t port = 0;
  {
    // The gateway is started directly under the pilot's lock, with no client enabled by default
    // and an empty route plan. The block ends the lock before any method is dispatched below.
    std::lock_guard lock(pilot_->mutex);
    core::Dadod &state = *pilot_->state;
    gateway::GatewayStartContext context;
    context.port = gateway::gateway_listen_port(true);
    context.wiring = core::client_wiring_state(state);
    context.wiring.client_default_enabled = [](std::string_view) { return false; };
    context.log_root = state.data_root / "logs";
    context.trace_store = state.trace_store;
    context.io_threads = 1;
    context.check_client_route_ready = []() -> Result<gateway::GatewayRoutePlan> {
      return gateway::GatewayRoutePlan{};
    };
    // The stop context gets the same wiring and trace store as the start, so both work on the same
    // clients and records.
    gateway::GatewayStopContext stop;
    stop.wiring = context.wiring;
    stop.trace_store = state.trace_store;
    Status started = gateway::start_gateway(state.gateway, context, stop);
    ASSERT_TRUE(started.ok()) << started.error();
    // The port is read back from the running gateway, not from the context, so the client below
    // connects to the one really in use.
    port = state.gateway->port();
  }
  // An answer in flight: a request whose body has not all come.
  platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  // The header promises 100000 bytes and only one, the opening brace, is sent. The gateway goes on
  // waiting for the other 99999, which keeps the request in flight for as long as the socket is
  // open.
  const std::string head = "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
  ASSERT_EQ(::send(client.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // Gives the gateway time to take up the request; a stop that came first would find nothing to
  // wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // The arguments are off and forced. The call blocks until the stop has ended, hence the separate
  // thread.
  auto stop = std::async(std::launch::async, [&] { return call("toggleTracing", json::array({false, true})); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A wait of zero seconds only looks: a timeout means that the stop is still running. Without
  // this check a stop that had already ended would make the rest of the test meaningless.
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the stop waits for its answer";
  ASSERT_TRUE(call("getState").ok());
  EXPECT_EQ(last_shown(), std::optional<bool>(true)) << "the tray was offered while the stop ran";
  // Looked at again after getState, so the busy tray was seen with the stop running both before
  // and after it.
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Closing the socket ends the unfinished request, which lets the stop finish. It has to come
  // before get(), which waits for that stop.
  client.reset();
  Result<json> stopped = stop.get();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  // This rebuild comes from the stop itself, as no other method has run since; the getState that
  // follows must not turn the tray busy again.
  EXPECT_EQ(last_shown(), std::optional<bool>(false));
  ASSERT_TRUE(call("getState").ok());
  EXPECT_EQ(last_shown(), std::optional<bool>(false));
}

// The whole object is compared, so a "message" left over after replace() would fail the test just
// as a missing one would before it.
TEST(WebCryptoStore, MigrationRequiredCarriesItsMessageAndReadyDoesNot) {
  webcrypto_store::Store broken(Result<std::string>(fail("网页本地密钥文件损坏，原文件已保留")));
  EXPECT_EQ(
      broken.status(),
      json({{"status", "migration-required"}, {"message", "网页本地密钥文件损坏，原文件已保留"}, {"keyRequests", 0}}));
  broken.replace(std::string(16, 'a'));
  EXPECT_EQ(broken.status(), json({{"status", "ready"}, {"keyRequests", 0}}));
}

TEST_F(DesktopMethods, KeyMigrationMakesABrokenStoreReadyWithTheRootsKey) {
  webcrypto_store::Store broken(Result<std::string>(fail("damaged")));
  auto store = std::make_shared<webcrypto_store::Store>(Result<std::string>(fail("damaged")));
  // Replaces the fixture's layer by one whose store starts broken. Only the state methods are
  // registered, which is enough for the migration call.
  layer_ = std::make_unique<MainLayer>(app_, pilot_, arguments_);
  add_state_methods(*layer_, store);
  auto answer = call("migrateWebCryptoKey");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["webCryptoStorage"]["status"], "ready");
  EXPECT_TRUE(answer->contains("readiness"));
  EXPECT_TRUE(fs::exists(root_ / "native-webcrypto-key.json"));

  // The store in memory is ready by now, yet a damaged key file still makes the call fail:
  // migration goes by the file on disk and does not answer from the earlier success.
  write_file(root_ / "native-webcrypto-key.json", "{not json");
  auto refused = call("migrateWebCryptoKey");
  EXPECT_FALSE(refused.ok());
}

// --- storage migration progress ------------------------------------------------------------

TEST(ProgressThrottle, PassesOnePerHundredMillisecondsAndEveryCompletion) {
  using Clock = ProgressThrottle::Clock;
  // One progress record: when it comes, its phase, and whether the throttle should let it through.
  struct Record {
    int at_ms;
    const char *phase;
    bool passed;
  };
  // The record at 0 passes, 50 and 99 are held back, and 100 passes because a full 100 ms have
  // gone by. The two "complete" records pass although they are 60 ms and 1 ms after the one before
  // that passed; 300 passes after a gap of 139 ms.
  const Record records[] = {
      {0, "scan", true},    {50, "copy", false},     {99, "copy", false},     {100, "copy", true},
      {150, "copy", false}, {160, "complete", true}, {161, "complete", true}, {300, "copy", true},
  };
  // The throttle reads the time through a lambda that refers to this variable, so setting it moves
  // the clock and the test needs no sleeping.
  Clock::time_point now{};
  std::vector<json> sent;
  ProgressThrottle throttle([&](const json &record) { sent.push_back(record); }, [&] { return now; });
  std::vector<json> expected;
  for (const Record &record : records) {
    now = Clock::time_point{} + std::chrono::milliseconds(record.at_ms);
    const json payload = {{"phase", record.phase}, {"at", record.at_ms}};
    throttle(payload);
    if (record.passed) expected.push_back(payload);
  }
  EXPECT_EQ(sent, expected);
}

// --- start at login (an ordinary, not isolated, data root) -------------------------------

class StartAtLogin : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    root_ = dir("root");
    // The root is an ordinary one, unlike the fixture above, so the pilot is made here and must be
    // released in TearDown.
    auto pilot = core::init_pilot_state(root_, core::PilotOptions{arguments_});
    ASSERT_TRUE(pilot.ok()) << pilot.error();
    pilot_ = std::move(*pilot);
    app_.set_window("main");
    layer_ = std::make_unique<MainLayer>(app_, pilot_, arguments_);
    add_startup_item_method(*layer_);
    add_state_methods(*layer_, std::make_shared<webcrypto_store::Store>(Result<std::string>(std::string(16, 'k'))));
  }
  void TearDown() override {
    layer_.reset();
    // The pilot is missing when SetUp stopped at its assertion, and then there is nothing to
    // release. The lock lasts only for this block and is gone before the home folder is taken
    // down.
    if (pilot_) {
      std::lock_guard lock(pilot_->mutex);
      (void)core::release_pilot_for_exit(*pilot_->state);
    }
    TempHome::TearDown();
  }
  Result<json> call(const std::string &method, json args = json::array()) {
    return layer_->dispatch_main_method("main", method, args);
  }

  fs::path root_;
  std::vector<std::string> arguments_ = {"tessary"};
  std::shared_ptr<core::SharedPilot> pilot_;
  testing::FakeShellApp app_;
  std::unique_ptr<MainLayer> layer_;
};

// The entry is named after the application's id, without a second ".desktop".
TEST_F(StartAtLogin, SwitchingOnWritesTheAutostartEntryAndOffRemovesIt) {
  // The path is worked out from the user's config folder, the same one the login item is written
  // to, inside the test's temporary home.
  const fs::path entry = platform::user_config_dir() / "autostart" / "app.tessary.desktop";
  auto on = call("setStartupEnabled", json::array({true}));
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ((*on)["startup"]["enabled"], true);
  EXPECT_EQ((*on)["startup"]["warning"], json(nullptr));
  ASSERT_TRUE(fs::is_regular_file(entry));
  const std::string text = read_file(entry);
  // The newlines on both sides tie the check to one whole Exec line, so extra text before or after
  // the command would be noticed.
  EXPECT_NE(text.find("\nExec=" + platform::login_item_exec(platform::own_executable()) + "\n"), std::string::npos)
      << text;
  // The flag must be the last thing on its line, so that a start at login opens without showing
  // the window.
  EXPECT_NE(text.find(" --launch-hidden\n"), std::string::npos) << text;
  ASSERT_FALSE(app_.emitted().empty());
  EXPECT_EQ(app_.emitted().back().event, "pilot-state");

  auto state = call("getState");
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ((*state)["startup"]["enabled"], true);
  EXPECT_EQ((*state)["startup"]["executableWillLaunchAtLogin"], true);

  auto off = call("setStartupEnabled", json::array({false}));
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ((*off)["startup"]["enabled"], false);
  // symlink_status does not follow links, so a dangling link left in the entry's place would also
  // count as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
}

// An entry at the right path with another program's Exec is not ours. It is not overwritten, so
// the switch reports itself as off with a warning, while the user's wish is saved apart from the
// real state.
TEST_F(StartAtLogin, AnEntryWrittenByOthersIsKeptAndTheWishStillSaved) {
  const fs::path entry = platform::user_config_dir() / "autostart" / "app.tessary.desktop";
  write_file(entry, "[Desktop Entry]\nType=Application\nExec=/usr/bin/something-else\n");
  auto on = call("setStartupEnabled", json::array({true}));
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ((*on)["startup"]["enabled"], false);
  // The warning is the general failure text directly followed by the platform's reason.
  EXPECT_EQ((*on)["startup"]["warning"], std::string(kLoginItemFailed) + platform::kLoginItemForeign);
  EXPECT_EQ((*on)["startup"]["desiredEnabled"], true) << "the wish was saved";
  EXPECT_EQ(read_file(entry), "[Desktop Entry]\nType=Application\nExec=/usr/bin/something-else\n");
}

}  // namespace
}  // namespace tessary::shell
