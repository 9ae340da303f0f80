/*
 * Checks how an interface language is chosen, at three levels: one locale tag mapped to a language
 * code, the answer for the running system, and the choice among sources passed in as arguments and
 * environment. The first and third tests are tables of input and expected code, so the machine's
 * own settings do not affect them. The second reads whatever the machine has and can assert just
 * membership and repeatability. A failing row prints its locale or name and the loop goes on to
 * the next.
 */
#include "platform/ui_language.hpp"

#include <gtest/gtest.h>

namespace tessary::platform {
namespace {

// Raw tags such as "en-US" or "de-DE" are no language the interface offers; every
// locale must land on one of the nine codes.
TEST(UiLanguage, LocaleTagsMapOntoTheNineLanguages) {
  // Rows cover both separators, script and region subtags, a charset after a dot, a modifier after
  // an at sign, and letter case. Chinese splits by script or region: Hant, HK, MO and TW give
  // zh-TW, while Hans, CN, SG and the bare tag give zh-CN. A language outside the nine, such as
  // it-IT, falls back to en, as do C, POSIX and the empty tag.
  struct Case {
    const char *locale;
    const char *language;
  } cases[] = {
      {"zh-Hant-TW", "zh-TW"},
      {"zh_HK", "zh-TW"},
      {"zh-MO", "zh-TW"},
      {"zh_TW.UTF-8", "zh-TW"},
      {"zh-Hans-CN", "zh-CN"},
      {"zh", "zh-CN"},
      {"zh_SG", "zh-CN"},
      {"zh_CN.UTF-8", "zh-CN"},
      {"pt-PT", "pt-BR"},
      {"pt_BR.UTF-8", "pt-BR"},
      {"en-GB", "en"},
      {"en_US", "en"},
      {"it-IT", "en"},
      {"C", "en"},
      {"C.UTF-8", "en"},
      {"POSIX", "en"},
      {"", "en"},
      {".UTF-8", "en"},
      {"JA_jp", "ja"},
      {"ko_KR.UTF-8", "ko"},
      {"fr_CA", "fr"},
      {"de_DE@euro", "de"},
      {"es-419", "es"},
      {"sr_RS.UTF-8@latin", "en"},
  };
  for (const auto &c : cases) EXPECT_EQ(ui_language_for_locale(c.locale), c.language) << c.locale;
}

TEST(UiLanguage, SystemLanguageIsOneOfTheNineAndStable) {
  EXPECT_EQ(system_ui_language(), system_ui_language());
  EXPECT_TRUE(is_ui_language(system_ui_language())) << system_ui_language();
}

// Where the language comes from, in order: the isolated run's override, the desktop's
// preference list, the locale variables.
TEST(UiLanguage, SystemLanguageTakesItsSourcesInOrder) {
  const std::vector<std::string> isolated = {"tessary", "--pilot-root", "/tmp/root"};
  const std::vector<std::string> plain = {"tessary"};
  // A value that is not valid UTF-8, such as ja followed by the byte 0xff, counts as absent, so
  // that row falls through to LANG and expects fr. Preference entries are split at colons and
  // stripped of spaces, commas and quotes: the third entry of the odd list becomes pt_PT and gives
  // pt-BR.
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    Environment environment;
    const char *language;
  } cases[] = {
      {"override in an isolated root",
       isolated,
       {{"TSY_SYSTEM_LANGUAGE_TEST", "ko-KR"}, {"LANG", "de_DE.UTF-8"}},
       "ko"},
      {"override ignored outside isolated roots",
       plain,
       {{"TSY_SYSTEM_LANGUAGE_TEST", "ko-KR"}, {"LANG", "de_DE.UTF-8"}},
       "de"},
      {"override that is not text", isolated, {{"TSY_SYSTEM_LANGUAGE_TEST", "ja\xff"}, {"LANG", "fr_FR.UTF-8"}}, "fr"},
      {"preference list before the locale", plain, {{"LANGUAGE", "zh_TW:en"}, {"LANG", "de_DE.UTF-8"}}, "zh-TW"},
      {"empty preference entries skipped",
       plain,
       {{"LANGUAGE", ": , :\"pt_PT\",:en"}, {"LANG", "de_DE.UTF-8"}},
       "pt-BR"},
      {"empty preference list", plain, {{"LANGUAGE", ""}, {"LANG", "es_ES.UTF-8"}}, "es"},
      {"LC_ALL before LANG", plain, {{"LC_ALL", "ja_JP.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "ja"},
      {"LC_MESSAGES before LANG", plain, {{"LC_MESSAGES", "fr_FR.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "fr"},
      {"empty LC_ALL skipped", plain, {{"LC_ALL", ""}, {"LANG", "zh_HK.UTF-8"}}, "zh-TW"},
      {"LANG that is not text", plain, {{"LANG", "zh\xff"}}, "en"},
      {"nothing set", plain, {}, "en"},
  };
  for (const auto &c : cases) EXPECT_EQ(system_language(c.arguments, c.environment), c.language) << c.name;
}

}  // namespace
}  // namespace tessary::platform
