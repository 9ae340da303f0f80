#include <gtest/gtest.h>

#include "platform/ui_language.hpp"

namespace tessary::platform {
namespace {

// Raw tags such as "en-US" or "de-DE" are no language the interface offers; every
// locale must land on one of the nine codes.
TEST(UiLanguage, LocaleTagsMapOntoTheNineLanguages) {
  struct Case {
    const char *locale;
    const char *language;
  } cases[] = {
      {"zh-Hant-TW", "zh-TW"}, {"zh_HK", "zh-TW"},     {"zh-MO", "zh-TW"},      {"zh_TW.UTF-8", "zh-TW"},
      {"zh-Hans-CN", "zh-CN"}, {"zh", "zh-CN"},        {"zh_SG", "zh-CN"},      {"zh_CN.UTF-8", "zh-CN"},
      {"pt-PT", "pt-BR"},      {"pt_BR.UTF-8", "pt-BR"}, {"en-GB", "en"},       {"en_US", "en"},
      {"it-IT", "en"}, {"C", "en"}, {"C.UTF-8", "en"},   {"POSIX", "en"},
      {"", "en"},              {".UTF-8", "en"},       {"JA_jp", "ja"},         {"ko_KR.UTF-8", "ko"},
      {"fr_CA", "fr"},         {"de_DE@euro", "de"},   {"es-419", "es"},        {"sr_RS.UTF-8@latin", "en"},
  };
  for (const auto &c : cases) EXPECT_EQ(ui_language_for_locale(c.locale), c.language) << c.locale;
}

TEST(UiLanguage, SystemLanguageIsOneOfTheNineAndStable) {
  EXPECT_EQ(system_ui_language(), system_ui_language());
  EXPECT_TRUE(is_ui_language(system_ui_language())) << system_ui_language();
}

}  // namespace
}  // namespace tessary::platform
