/*
 * Checks how the command line shapes the shell's start. Literal argument vectors go through
 * read_self_test_flags, and the resulting flags go on to build_boot_script, which appends to the
 * preference script, or to adjust_main_window, which edits the main window's configuration and
 * answers the store it uses. The self-test switches count only together with --smoke, so several
 * tests compare a run with it to one without. The last test pins the generated shell context
 * itself: window sizes, event access and the content security policy.
 */
#include "shell/shell_flags.hpp"

#include <gtest/gtest.h>

#include "core/renderer_preferences.hpp"
#include "shell/shell_config.hpp"

namespace tessary::shell {
namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

TEST(SelfTestFlags, RestartStageCountsOnlyFromOneToNine) {
  // Leading zeros and a single plus are accepted; a second plus, a minus, a trailing space or no
  // digits are not. 255 and 256 lie on either side of the limit of parse_small_unsigned, and both
  // must end without a stage.
  const std::pair<const char *, std::optional<int>> cases[] = {
      {"3", 3},
      {"+3", 3},
      {"9", 9},
      {"003", 3},
      {"1", 1},
      {"0", std::nullopt},
      {"10", std::nullopt},
      {"255", std::nullopt},
      {"256", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-3", std::nullopt},
      {"3 ", std::nullopt},
      {"++3", std::nullopt},
  };
  // One optional drives both expectations: "003" gives stage 3 and turns the preference self-test
  // on, while "10" gives no stage and must leave it off as well.
  for (const auto &[value, stage] : cases) {
    auto flags = read_self_test_flags({"tessary", "--smoke", "--smoke-renderer-restart", value});
    EXPECT_EQ(flags.restart_stage, stage) << value;
    EXPECT_EQ(flags.preference_self_test, stage.has_value()) << value;
  }
}

TEST(SelfTestFlags, SmallUnsignedAcceptsThePlusAndTheWholeByteRange) {
  EXPECT_EQ(parse_small_unsigned("0"), 0);
  EXPECT_EQ(parse_small_unsigned("+255"), 255);
  EXPECT_EQ(parse_small_unsigned("256"), std::nullopt);
  // Twenty digits do not fit in 64 bits either, so the parser has to refuse an overflow instead of
  // wrapping into the range.
  EXPECT_EQ(parse_small_unsigned("99999999999999999999"), std::nullopt);
}

TEST(SelfTestFlags, NothingCountsWithoutSmoke) {
  // With --smoke, the application reset switch is enough to make the sentinel count (see the next
  // test), so here it is the absence of --smoke alone that turns it off.
  auto flags = read_self_test_flags({"tessary", "--smoke-renderer-restart", "3", "--smoke-renderer-preferences",
                                     "--smoke-storage-sentinel", "--smoke-application-reset"});
  EXPECT_FALSE(flags.smoke);
  EXPECT_FALSE(flags.restart_stage);
  EXPECT_FALSE(flags.preference_self_test);
  EXPECT_FALSE(flags.storage_sentinel);
}

TEST(SelfTestFlags, SentinelNeedsThePreferenceSelfTest) {
  EXPECT_FALSE(read_self_test_flags({"tessary", "--smoke", "--smoke-storage-sentinel"}).storage_sentinel);
  EXPECT_TRUE(read_self_test_flags({"tessary", "--smoke", "--smoke-application-reset", "--smoke-storage-sentinel"})
                  .storage_sentinel);
}

TEST(WindowBootScript, StartsWithThePreferenceScriptAndAddsOnlyWhatTheFlagsAsk) {
  // The theme value holds a closing script tag, which would end an inline script early if it were
  // copied into the page as it is.
  const json migration = {{"status", "read"}, {"values", {{"tessary.theme", "night</script>"}}}, {"version", 1}};
  const std::string plain = core::renderer_preferences_boot_script(migration);

  EXPECT_EQ(build_boot_script(migration, read_self_test_flags({"tessary"})), plain);

  // The "+3" also shows that the stage is written as the parsed number: the script says 3, without
  // the plus.
  const std::string full = build_boot_script(
      migration,
      read_self_test_flags({"tessary", "--smoke", "--smoke-renderer-restart", "+3", "--smoke-storage-sentinel"}));
  // Searching backwards from position 0 can match only at the start, so this is a prefix check. It
  // must stop the test on failure, because the substr below relies on the added part beginning
  // right after the prefix.
  ASSERT_EQ(full.rfind(plain, 0), 0u);
  const std::string added = full.substr(plain.size());
  EXPECT_NE(added.find("window.__nativeRendererPreferencesExpected"), std::string::npos);
  EXPECT_NE(added.find("\"tessary.theme\""), std::string::npos);
  EXPECT_EQ(added.find("</script>"), std::string::npos) << "escaped for script injection";
  // JavaScript reads the escape back as "<", so the page compares against the unchanged value
  // while the HTML parser sees no closing tag.
  EXPECT_NE(added.find("\\u003c/script>"), std::string::npos);
  EXPECT_NE(added.find("protocol !== \"tessary:\" && protocol !== \"http:\""), std::string::npos);
  EXPECT_NE(added.find(";window.__nativeRendererRestartStage=3;"), std::string::npos);
  EXPECT_TRUE(added.ends_with(";window.__nativeRendererPreferencesSentinel=true;"));

  // Stage 10 is out of range, so --smoke alone is left and it adds nothing to the script.
  const std::string without_stage =
      build_boot_script(migration, read_self_test_flags({"tessary", "--smoke", "--smoke-renderer-restart", "10"}));
  EXPECT_EQ(without_stage, plain);
}

TEST(MainWindow, StartUpChangesFollowTheArguments) {
  struct Case {
    const char *name;
    Args arguments;
    bool create, visible, incognito, throttled;
    std::string page;
    MainWindowStore store;
  };
  // Neighbouring rows show what each switch changes. --pilot-root makes the window incognito with
  // an ephemeral store; --smoke then turns throttling off and opens the tour, unless the
  // preference self-test asks for the plain page. --pilot-webview-persistent chooses the isolated
  // store and clears create.
  const Case cases[] = {
      {"ordinary", {"tessary"}, true, true, false, true, "index.html", MainWindowStore::persistent},
      {"hidden at login",
       {"tessary", "--launch-hidden"},
       true,
       false,
       false,
       true,
       "index.html",
       MainWindowStore::persistent},
      {"isolated", {"tessary", "--pilot-root", "/r"}, true, true, true, true, "index.html", MainWindowStore::ephemeral},
      {"self-test",
       {"tessary", "--pilot-root", "/r", "--smoke"},
       true,
       true,
       true,
       false,
       "index.html?tour=1",
       MainWindowStore::ephemeral},
      {"preference self-test",
       {"tessary", "--pilot-root", "/r", "--smoke", "--smoke-renderer-preferences"},
       true,
       true,
       true,
       false,
       "index.html",
       MainWindowStore::ephemeral},
      {"persistent isolated store",
       {"tessary", "--pilot-root", "/r", "--pilot-webview-persistent"},
       false,
       true,
       true,
       true,
       "index.html",
       MainWindowStore::isolated},
  };
  for (const Case &c : cases) {
    // A new context for each row, since adjust_main_window changes the configuration in place and
    // one row's changes would otherwise reach the next.
    ShellContext context = generate_shell_context();
    WindowConfig &main = *find_window_config(context, kMainWindowLabel);
    auto store = adjust_main_window(main, c.arguments, read_self_test_flags(c.arguments));
    ASSERT_TRUE(store.ok()) << c.name;
    EXPECT_EQ(*store, c.store) << c.name;
    EXPECT_EQ(main.create, c.create) << c.name;
    EXPECT_EQ(main.visible, c.visible) << c.name;
    EXPECT_EQ(main.incognito, c.incognito) << c.name;
    EXPECT_EQ(main.background_throttling, c.throttled) << c.name;
    EXPECT_EQ(main.page, c.page) << c.name;
  }
}

TEST(ShellContext, MainWindowAndPolicyAreTheConfiguredOnes) {
  auto context = generate_shell_context_on_large_stack();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->identifier, "app.tessary.desktop");
  ASSERT_EQ(context->windows.size(), 1u);
  const WindowConfig &main = context->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Tessary");
  EXPECT_EQ(main.width, 1040);
  EXPECT_EQ(main.height, 560);
  EXPECT_EQ(main.min_width, 780);
  EXPECT_EQ(main.min_height, 480);
  EXPECT_TRUE(window_receives_events(*context, "main"));
  EXPECT_FALSE(window_receives_events(*context, "dashboard"));
  EXPECT_FALSE(window_receives_events(*context, "licenses"));
  const std::string &policy = context->content_security_policy;
  for (const char *directive :
       {"default-src 'self'", "script-src 'self' 'unsafe-inline'",
        "font-src 'self' data: tsy-font: tsy-font://localhost", "img-src 'self' data: blob:", "connect-src 'none'"})
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  // The loop above proves only that the directives are present, not that nothing follows them;
  // this search also covers additions, and it matches https as well.
  EXPECT_EQ(policy.find("http"), std::string::npos) << "no network source anywhere";
  EXPECT_EQ(asset_url("index.html?tour=1"), "tessary://localhost/index.html?tour=1");
}

}  // namespace
}  // namespace tessary::shell
