#include <gtest/gtest.h>

#include "platform/ui_language.hpp"

namespace tessary::platform {
namespace {

TEST(UiLanguage, LocaleNamesBecomeLanguageTags) {
  struct Case {
    const char *locale;
    const char *language;
  } cases[] = {
      {"zh_CN.UTF-8", "zh-CN"}, {"en_US", "en-US"},   {"de_DE@euro", "de-DE"},
      {"sr_RS.UTF-8@latin", "sr-RS"}, {"ja", "ja"}, {"C", "en-US"},
      {"POSIX", "en-US"},      {"C.UTF-8", "en-US"}, {"", "en-US"},
  };
  for (const auto &c : cases) EXPECT_EQ(ui_language_from_locale(c.locale), c.language) << c.locale;
}

TEST(UiLanguage, SystemLanguageIsStableAcrossCalls) {
  EXPECT_EQ(system_ui_language(), system_ui_language());
  EXPECT_FALSE(system_ui_language().empty());
}

}  // namespace
}  // namespace tessary::platform
