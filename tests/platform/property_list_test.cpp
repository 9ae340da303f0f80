/*
 * Reads single string values out of XML property lists by key. Only a key of the top-level
 * dictionary with a string value gives a result; other shapes, and text that is not well formed,
 * give nullopt rather than a partial value.
 */
#include "platform/property_list.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tessary::platform {
namespace {

// Puts the members into a complete document, so the reader also has to get past the XML
// declaration and the DOCTYPE.
std::string plist(const std::string &members) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         members + "\n</dict>\n</plist>\n";
}

TEST(PropertyList, TopLevelStringIsFoundPastNestedValues) {
  // The nested CFBundleIdentifier comes first, so a plain text search would return "nested".
  const std::string doc = plist(
      "<key>CFBundleURLTypes</key><array><dict><key>CFBundleIdentifier</key><string>nested</string></dict></array>"
      "<!-- a comment --><key>LSMinimumSystemVersion</key><string>12.0</string>"
      "<key>NSHighResolutionCapable</key><true/>"
      "<key>CFBundleIdentifier</key>\n\t<string>com.openai.codex</string>");
  EXPECT_EQ(property_list_string(doc, "CFBundleIdentifier"), "com.openai.codex");
  EXPECT_EQ(property_list_string(doc, "LSMinimumSystemVersion"), "12.0");
}

TEST(PropertyList, ReferencesAndCdataAreDecoded) {
  // The key is compared after decoding, so a&amp;b answers to "a&b". The reference &#x4E2D;
  // becomes three UTF-8 bytes and &#65; becomes A. The expected literal is split before that A,
  // which the hex escape would otherwise swallow as a digit.
  EXPECT_EQ(property_list_string(plist("<key>a&amp;b</key><string>x&lt;&#x4E2D;&#65;</string>"), "a&b"),
            "x<\xE4\xB8\xAD"
            "A");
  EXPECT_EQ(property_list_string(plist("<key>k</key><string><![CDATA[<raw>]]></string>"), "k"), "<raw>");
  // An empty element is a found, empty string, unlike an absent key.
  EXPECT_EQ(property_list_string(plist("<key>k</key><string/>"), "k"), "");
}

TEST(PropertyList, AnythingElseGivesNothing) {
  // Several cases contain the key's text, or even a readable value, so finding it is not enough:
  // the structure around it has to hold.
  const char *cases[] = {
      "bplist00\x01\x02",                                                               // binary form
      "<plist><array><string>CFBundleIdentifier</string></array></plist>",              // no dictionary
      "<plist><dict><key>CFBundleIdentifier</key><integer>3</integer></dict></plist>",  // not a string
      "<plist><dict><key>CFBundleIdentifier</key><dict></dict></dict></plist>",         // a dictionary
      "<plist><dict><key>CFBundleIdentifier</key><string>com.openai.codex",             // cut short
      "<plist><dict><key>CFBundleIdentifier</key><string>a&bogus;</string></dict></plist>",
      "<plist><dict><key>CFBundleIdentifier</key><string>&#xD800;</string></dict></plist>",  // a surrogate
      "<plist><dict><key>Other</key><string>x</string></dict></plist>",                      // key absent
      "<plist><dict></plist><key>CFBundleIdentifier</key><string>x</string>",                // mismatched close
      "",
  };
  for (const char *doc : cases) EXPECT_EQ(property_list_string(doc, "CFBundleIdentifier"), std::nullopt) << doc;
}

}  // namespace
}  // namespace tessary::platform
