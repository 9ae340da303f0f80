/*
 * Ties an isolated root folder to its web view store and checks what removing that store may
 * touch. A root goes through check_isolated_store_dir to an identifier, whose text names one
 * folder under the data directory and one under the cache directory; remove_isolated_webview_store
 * takes identifiers and clears those folders. The fixture builds on a temporary home, and the
 * store directories resolve beneath it.
 */
#include "platform/webview_stores.hpp"

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "platform/platform_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::platform {
namespace {

namespace fs = std::filesystem;
using tessary::testing::read_file;
using tessary::testing::write_file;

class WebviewStores : public tessary::testing::TempHome {
 protected:
  // A refused root is recorded as a failure and yields a default identifier, so the calling test
  // goes on. ASSERT cannot be used here, since it needs a function that returns void.
  WebviewStoreId id_of(const fs::path &root) {
    auto id = check_isolated_store_dir(root);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : WebviewStoreId{};
  }
  // A store with a file in its data and cache folders.
  void make_store(const std::string &name) {
    write_file(webview_store_data_dir() / name / "LocalStorage" / "x.sqlite3", "data");
    write_file(webview_store_cache_dir() / name / "cache" / "entry", "cache");
  }
  // Either half counts, so a removal that clears the data folder but leaves the cache still shows
  // the store as existing.
  bool store_exists(const std::string &name) {
    return fs::exists(webview_store_data_dir() / name) || fs::exists(webview_store_cache_dir() / name);
  }
};

TEST_F(WebviewStores, IdentifierIsAVersionFourUuidOfTheCanonicalRoot) {
  // The path / is the same on each machine, which pins the derivation to one fixed text. Its third
  // group starts with 4, the version, and its fourth with a, inside the variant's range of 8 to b.
  EXPECT_EQ(webview_store_id_text(id_of("/")), "a28cd4db-e209-4b09-a5a3-379834d383dd");

  const fs::path root = dir("root");
  fs::create_directory_symlink(root, home() / "link");
  // Links and dot segments are resolved before the identifier is derived, so one folder reached by
  // several spellings keeps one store.
  EXPECT_EQ(id_of(home() / "link"), id_of(root));
  EXPECT_EQ(id_of(root / "."), id_of(root));
  EXPECT_NE(id_of(dir("other")), id_of(root));
}

TEST_F(WebviewStores, MissingRootIsRefused) {
  auto id = check_isolated_store_dir(home() / "nowhere");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(), kIsolatedStoreDirMissing);
}

TEST_F(WebviewStores, StoresLiveOutsideTheDataRoot) {
  EXPECT_EQ(webview_store_data_dir(), home() / ".local/share/tessary-webview");
  EXPECT_EQ(webview_store_cache_dir(), home() / ".cache/tessary-webview");
  // The appended slash keeps a sibling whose name merely extends the root's from counting as a
  // folder inside it.
  EXPECT_FALSE(webview_store_data_dir().string().starts_with(default_data_root().string() + "/"));
}

TEST_F(WebviewStores, RemovalTakesOnlyTheNamedStores) {
  const WebviewStoreId ours = id_of(dir("root"));
  const std::string name = webview_store_id_text(ours);
  const std::string other = webview_store_id_text(id_of(dir("other")));
  make_store(name);
  make_store(other);
  write_file(webview_store_data_dir() / "notes.txt", "keep");
  // A link under another store's name leads outside; neither it nor its target is ours.
  write_file(home() / "outside" / "precious", "keep");
  fs::create_directory_symlink(home() / "outside", webview_store_cache_dir() / "link");

  ASSERT_TRUE(remove_isolated_webview_store({ours}).ok());
  EXPECT_FALSE(store_exists(name));
  EXPECT_TRUE(fs::exists(webview_store_data_dir() / other / "LocalStorage" / "x.sqlite3"));
  EXPECT_TRUE(fs::exists(webview_store_cache_dir() / other / "cache" / "entry"));
  EXPECT_EQ(read_file(webview_store_data_dir() / "notes.txt"), "keep");
  EXPECT_EQ(read_file(home() / "outside" / "precious"), "keep");
}

TEST_F(WebviewStores, StoreNamedByALinkLosesTheLinkNotItsTarget) {
  const WebviewStoreId ours = id_of(dir("root"));
  write_file(home() / "target" / "file", "keep");
  fs::create_directories(webview_store_data_dir());
  fs::create_directory_symlink(home() / "target", webview_store_data_dir() / webview_store_id_text(ours));
  ASSERT_TRUE(remove_isolated_webview_store({ours}).ok());
  // symlink_status looks at the link itself; a plain exists follows it and would report the target
  // instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(webview_store_data_dir() / webview_store_id_text(ours))));
  EXPECT_EQ(read_file(home() / "target" / "file"), "keep");
}

TEST_F(WebviewStores, UnknownStoreSucceedsAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(remove_isolated_webview_store({id_of(dir("root"))}).ok());
  // No store directory has been made, so there is nothing to wait for; the bound catches a removal
  // that polls or retries before it finds that out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

TEST_F(WebviewStores, UnlistableStoreFolderIsReported) {
  // A plain file where the cache directory belongs makes listing fail. That has to be told apart
  // from a directory that does not exist, which counts as success.
  write_file(webview_store_cache_dir(), "not a folder");
  auto removed = remove_isolated_webview_store({id_of(dir("root"))});
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), kWebviewStoreCleanupUnknown);
}

}  // namespace
}  // namespace tessary::platform
