#include "base/script_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace tessary::base {
namespace {

// Text that would end a script element or a line of an older script grammar comes out
// escaped, and the result still reads back as the same value.
TEST(ScriptSafeJson, NothingInTheTextCanEndTheScript) {
  struct Case {
    nlohmann::json value;
    const char *text;
  } cases[] = {
      {"</script><script>alert(1)</script>", R"("\u003c/script>\u003cscript>alert(1)\u003c/script>")"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"("a\u2028b\u2029c")"},
      {nlohmann::json{{"k<", "<!--"}}, R"({"k\u003c":"\u003c!--"})"},
      {"\xE2\x80\xA7 \xE2\x82\xAC", "\"\xE2\x80\xA7 \xE2\x82\xAC\""},  // neighbours stay as they are
      {42, "42"},
  };
  for (const Case &c : cases) {
    const std::string text = script_safe_json(c.value);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.find('<'), std::string::npos);
    auto back = try_parse_json(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, c.value);
  }
}

}  // namespace
}  // namespace tessary::base
