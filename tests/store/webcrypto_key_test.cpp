/*
 * Checks that loading the key creates a JSON file with a base64 key of 16 bytes, that a later load
 * returns the same key, and that a damaged file is answered with its own error and left as it was.
 * The tests read and write the file directly and compare it with what the loader returns.
 */
#include "store/webcrypto_key.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "store/store_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::store {
namespace {

namespace fs = std::filesystem;
using tessary::testing::read_file;
using tessary::testing::write_file;

class WebCryptoKey : public tessary::testing::TempHome {};

TEST_F(WebCryptoKey, CreatedOnceAsAnOwnerOnlyFileAndReusedAcrossStarts) {
  const fs::path root = dir("data");
  auto first = load_webcrypto_key(root);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->size(), 16u);
  const fs::path file = root / "native-webcrypto-key.json";
  const auto doc = nlohmann::json::parse(read_file(file));
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(base::decode_base64_strict(doc["key"].get<std::string>()), *first);
  struct stat st;
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::chmod(file.c_str(), 0644);
  // The mode was just widened to 0644, so this load has to return the old key and also narrow the
  // file to 0600.
  auto again = load_webcrypto_key(root);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WebCryptoKey, DamagedKeyFilesAreRefusedAndKept) {
  const fs::path root = dir("data");
  const fs::path file = root / "native-webcrypto-key.json";
  // A wrong length (15 bytes, version 1) and a wrong version (16 bytes, version 2) share one
  // error; bad base64 and a missing key share another.
  const std::pair<std::string, const char *> cases[] = {
      {"{", kWebKeyCorrupt},
      {R"({"key":")" + base::encode_base64(std::string(15, 'k')) + R"(","version":1})", kWebKeyVersionInvalid},
      {R"({"key":")" + base::encode_base64(std::string(16, 'k')) + R"(","version":2})", kWebKeyVersionInvalid},
      {R"({"key":"not base64!","version":1})", kWebKeyInvalid},
      {R"({"version":1})", kWebKeyInvalid},
  };
  for (const auto &[text, error] : cases) {
    write_file(file, text);
    auto key = load_webcrypto_key(root);
    ASSERT_FALSE(key.ok()) << text;
    EXPECT_EQ(key.error(), error) << text;
    // A loader that replaced a damaged file with a fresh key would fail here.
    EXPECT_EQ(read_file(file), text);
  }
}

}  // namespace
}  // namespace tessary::store
