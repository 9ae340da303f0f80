/*
 * Runs the same add, read, update and delete expectations against both places a secret item can
 * live: owner-only files, used when no Secret Service answers, and a real Secret Service on a
 * D-Bus session. Each fixture first probes the service to prove which of the two is in play, and
 * the second skips its tests outside its own session. The remaining tests cover moving items out
 * of the data root and the rule that a damaged, conflicting or locked item is an error, never a
 * missing one, since a missing key may be created anew.
 */
#include "store/secret_items.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "base/digest.hpp"
#include "base/lexical_paths.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "platform/secret_service.hpp"
#include "store/credential_store.hpp"
#include "support/test_home.hpp"

namespace tessary::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const std::string kService = "app.tessary.test.items";
// Bytes a text API would mangle: NUL, high bytes, a line feed.
const std::string kSecret("k\0e\xffy\n", 6);

// Eight random bytes give 16 hex digits. The keyring outlives a single test, unlike the temporary
// home, so a fixed name could meet an item left by an earlier test.
std::string fresh_account() { return "acct-" + base::hex_encode(platform::random_bytes(8).value()); }

// Uses lstat, so a symbolic link would report its own mode. If the path is missing, the zeroed
// struct yields 0, which matches none of the expected modes.
mode_t item_mode(const fs::path &p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The answers every secret-item store gives, whichever place keeps the item.
void expect_item_answers(const fs::path &data_root) {
  const std::string account = fresh_account();
  // A missing item is a successful read holding no value; an error is kept for items that exist
  // but cannot be read.
  EXPECT_FALSE(read_secret_item(data_root, kService, account).value().has_value());
  EXPECT_EQ(update_secret_item(data_root, kService, account, "x").value(), SecretItemAnswer::not_found);
  EXPECT_EQ(delete_secret_item(kService, account).value(), SecretItemAnswer::not_found);

  // The secret has a NUL as its second byte, so a store that treated it as a C string would give
  // back just "k".
  EXPECT_EQ(add_secret_item(data_root, kService, account, kSecret).value(), SecretItemAnswer::done);
  EXPECT_EQ(read_secret_item(data_root, kService, account).value(), kSecret);
  // Adding never overwrites: the duplicate answer must leave the first secret readable, and only
  // an update may change it.
  EXPECT_EQ(add_secret_item(data_root, kService, account, "other").value(), SecretItemAnswer::duplicate);
  EXPECT_EQ(read_secret_item(data_root, kService, account).value(), kSecret);

  EXPECT_EQ(update_secret_item(data_root, kService, account, "second").value(), SecretItemAnswer::done);
  EXPECT_EQ(read_secret_item(data_root, kService, account).value(), "second");

  EXPECT_EQ(delete_secret_item(kService, account).value(), SecretItemAnswer::done);
  EXPECT_FALSE(read_secret_item(data_root, kService, account).value().has_value());
  EXPECT_EQ(delete_secret_item(kService, account).value(), SecretItemAnswer::not_found);
}

// An item an earlier build kept inside the data root.
fs::path write_data_root_item(const fs::path &data_root, const std::string &account, const std::string &secret) {
  // The older layout has a folder per service and a file per account, with the secret written as
  // hex digits.
  const fs::path p = data_root / "secret-items" / kService / account;
  write_file(p, base::hex_encode(secret));
  return p;
}

class SecretItemFiles : public tessary::testing::TempHome {
 protected:
  // The base set-up comes first because it redirects the bus address. A failed assertion here
  // keeps the test body from running, so these tests cannot write into a real keyring.
  void SetUp() override {
    TempHome::SetUp();
    // No Secret Service answers here (the test home's bus address leads nowhere).
    ASSERT_EQ(platform::secret_service_read(kService, "probe").value().answer, platform::SecretAnswer::unavailable);
  }
};

TEST_F(SecretItemFiles, AnswersNotFoundDuplicateAndUpdateOnOwnerOnlyFiles) {
  const fs::path root = dir("data");
  expect_item_answers(root);

  const std::string account = fresh_account();
  ASSERT_EQ(add_secret_item(root, kService, account, kSecret).value(), SecretItemAnswer::done);
  const fs::path item = platform::secret_items_fallback_dir() / kService / account;
  // Hex keeps bytes such as NUL and 0xff intact in a text file: the six-byte secret is stored as
  // 12 digits.
  EXPECT_EQ(read_file(item), base::hex_encode(kSecret));
  EXPECT_EQ(item_mode(item), 0600u);
  EXPECT_EQ(item_mode(item.parent_path()), 0700u);
  EXPECT_EQ(item_mode(item.parent_path().parent_path()), 0700u);
  // A key stored under the data root would travel with every copy of the data it protects.
  EXPECT_FALSE(base::path_is_at_or_under(item, root)) << item;
  EXPECT_FALSE(fs::exists(root / "secret-items"));
}

TEST_F(SecretItemFiles, FileStoreInsideTheDataRootIsRefused) {
  // A data root that contains the state folder would hold its own key.
  const fs::path root = platform::user_state_dir().parent_path();
  auto added = add_secret_item(root, kService, fresh_account(), kSecret);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "系统凭据存储目录位于数据目录内，密钥未保存");
  // The refusal comes before any folder for the service is created.
  EXPECT_FALSE(fs::exists(platform::secret_items_fallback_dir() / kService));
}

TEST_F(SecretItemFiles, NamesThatWouldLeaveTheFolderAreRefused) {
  const fs::path root = dir("data");
  // Service and account each become one path component, so the bad names are tried in both
  // positions. "a/b" would add a level and ".." would climb out of the folder.
  for (const char *bad : {"", "..", ".hidden", "a/b", "a b"}) {
    EXPECT_FALSE(add_secret_item(root, kService, bad, "x").ok()) << bad;
    EXPECT_FALSE(read_secret_item(root, bad, "acct").ok()) << bad;
  }
}

TEST_F(SecretItemFiles, DamagedItemIsRefusedNotTakenAsMissing) {
  const fs::path root = dir("data");
  const std::string account = fresh_account();
  // Two characters are a valid length for hex, so only a check of the digits themselves can reject
  // "zz".
  write_file(platform::secret_items_fallback_dir() / kService / account, "zz");
  auto read = read_secret_item(root, kService, account);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "凭据密钥文件损坏，原文件已保留");
  // The last argument asks for a key to be created if there is none. Were the damaged item
  // reported as missing, this call would replace a key that existing documents may still need.
  EXPECT_FALSE(keychain_vault_key(root, kService, account, true).ok());
}

TEST_F(SecretItemFiles, DataRootItemsMoveOutAndTheMoveResumesAfterAStop) {
  const fs::path root = dir("data");
  // `a` exists only in the data root, while `b` is in both places with equal values. The move must
  // treat that equality as work already done and just remove the old file.
  const std::string a = fresh_account(), b = fresh_account();
  const fs::path old_a = write_data_root_item(root, a, "secret a");
  const fs::path old_b = write_data_root_item(root, b, "secret b");
  // A run stopped after adding `b` but before removing its old file.
  ASSERT_EQ(add_secret_item(root, kService, b, "secret b").value(), SecretItemAnswer::done);

  ASSERT_TRUE(move_data_root_secret_items(root).ok());
  EXPECT_EQ(read_secret_item(root, kService, a).value(), "secret a");
  EXPECT_EQ(read_secret_item(root, kService, b).value(), "secret b");
  EXPECT_FALSE(fs::exists(root / "secret-items"));
  // Nothing left to do.
  EXPECT_TRUE(move_data_root_secret_items(root).ok());
}

TEST_F(SecretItemFiles, DataRootItemThatDisagreesOrIsDamagedIsKept) {
  const fs::path root = dir("data");
  const std::string a = fresh_account();
  const fs::path old_a = write_data_root_item(root, a, "old value");
  // With different values in the two places nothing tells which one is right, so the move must
  // change neither.
  ASSERT_EQ(add_secret_item(root, kService, a, "new value").value(), SecretItemAnswer::done);
  auto moved = move_data_root_secret_items(root);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "数据目录内的旧密钥与系统凭据存储中的不一致，原文件已保留");
  EXPECT_EQ(read_file(old_a), base::hex_encode("old value"));
  EXPECT_EQ(read_secret_item(root, kService, a).value(), "new value");

  // Clears the conflict, so that the next failure can come only from the damaged file.
  fs::remove(old_a);
  const fs::path damaged = root / "secret-items" / kService / fresh_account();
  write_file(damaged, "not hex");
  moved = move_data_root_secret_items(root);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "凭据密钥文件损坏，原文件已保留");
  EXPECT_EQ(read_file(damaged), "not hex");
}

// The same store against a real Secret Service: GNOME Keyring in a private D-Bus session,
// started by tests/store/secret_service_session.sh (CTest "store.secret_service"), which
// sets TESSARY_TEST_SECRET_SERVICE. Elsewhere these tests have no bus to talk to.
class SecretServiceItems : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    if (!std::getenv("TESSARY_TEST_SECRET_SERVICE")) GTEST_SKIP() << "runs in its own D-Bus session";
    const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    // Copied before the base set-up replaces the variable, since the pointer from getenv may not
    // survive a later setenv. The copy is then put back, so the test has a temporary home but the
    // real bus.
    const std::string address = bus;
    TempHome::SetUp();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ASSERT_NE(platform::secret_service_read(kService, "probe").value().answer, platform::SecretAnswer::unavailable);
  }
};

TEST_F(SecretServiceItems, AnswersNotFoundDuplicateAndUpdateWithoutTouchingFiles) {
  const fs::path root = dir("data");
  expect_item_answers(root);

  const std::string account = fresh_account();
  ASSERT_EQ(add_secret_item(root, kService, account, kSecret).value(), SecretItemAnswer::done);
  // Asks the service directly, past the secret-item layer, to prove where the item went. The
  // missing fallback folder shows that no second copy was written to a file.
  auto direct = platform::secret_service_read(kService, account);
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(direct->answer, platform::SecretAnswer::done);
  EXPECT_EQ(direct->secret, kSecret);
  EXPECT_FALSE(fs::exists(platform::secret_items_fallback_dir()));
  EXPECT_EQ(platform::secret_service_add(kService, account, "x").value(), platform::SecretAnswer::duplicate);
  EXPECT_EQ(platform::secret_service_update(kService, fresh_account(), "x").value(), platform::SecretAnswer::not_found);
}

TEST_F(SecretServiceItems, ItemStoredWhileHeadlessStaysReadableAndIsDeletedEverywhere) {
  const fs::path root = dir("data");
  const std::string account = fresh_account();
  // Placing the file by hand imitates an item stored while no service answered.
  write_file(platform::secret_items_fallback_dir() / kService / account, base::hex_encode("headless"));
  EXPECT_EQ(read_secret_item(root, kService, account).value(), "headless");
  // The keyring does not hold this account, so the duplicate answer shows that adding looks in the
  // fallback files as well.
  EXPECT_EQ(add_secret_item(root, kService, account, "x").value(), SecretItemAnswer::duplicate);
  EXPECT_EQ(update_secret_item(root, kService, account, "updated").value(), SecretItemAnswer::done);
  EXPECT_EQ(read_secret_item(root, kService, account).value(), "updated");
  EXPECT_EQ(delete_secret_item(kService, account).value(), SecretItemAnswer::done);
  // Reading consults both places, so an empty answer after the delete means that neither still has
  // a copy.
  EXPECT_FALSE(read_secret_item(root, kService, account).value().has_value());
}

TEST_F(SecretServiceItems, VaultKeyAndDataRootItemsGoToTheSecretService) {
  const fs::path root = dir("data");
  const std::string vault = fresh_account();
  auto key = keychain_vault_key(root, kService, vault, true);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(platform::secret_service_read(kService, vault).value().secret, *key);
  // Asking again without permission to create must return the stored key, not a fresh one.
  EXPECT_EQ(keychain_vault_key(root, kService, vault, false).value(), *key);

  const std::string moved = fresh_account();
  write_data_root_item(root, moved, "from the data root");
  ASSERT_TRUE(move_data_root_secret_items(root).ok());
  EXPECT_EQ(platform::secret_service_read(kService, moved).value().secret, "from the data root");
  EXPECT_FALSE(fs::exists(root / "secret-items"));
  EXPECT_FALSE(fs::exists(platform::secret_items_fallback_dir()));
}

// Locks the default collection; nobody can answer the unlock prompt in this session.
void lock_default_collection() {
  // The ASSERT macros return from the enclosing function without a value, so this helper has to be
  // void.
  GError *error = nullptr;
  SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  SecretCollection *collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "");
  GList *objects = g_list_append(nullptr, collection);
  // The call returns how many objects it locked, here the one collection in the list.
  EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  // The list only borrows the collection pointer, so freeing the list and releasing the collection
  // are separate steps.
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
}

// Declared last: it leaves the session's keyring locked.
TEST_F(SecretServiceItems, ZLockedKeyringIsAFailureNotAnEmptyStore) {
  const fs::path root = dir("data");
  const std::string account = fresh_account();
  // The item must go in before the lock, so that the keyring really holds something a false "not
  // found" would hide.
  ASSERT_EQ(add_secret_item(root, kService, account, kSecret).value(), SecretItemAnswer::done);
  lock_default_collection();

  auto read = read_secret_item(root, kService, account);
  ASSERT_FALSE(read.ok());
  // A key is never made anew over one the locked keyring holds, and none lands in a file.
  auto key = keychain_vault_key(root, kService, account, true);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), "无法读取 macOS 钥匙串，请解锁或恢复原凭据后重试；未生成替代密钥或覆盖配置");
  // The file store stands in for an absent service, not for one that refuses: a key written there
  // would compete with the locked one.
  EXPECT_FALSE(fs::exists(platform::secret_items_fallback_dir()));
}

}  // namespace
}  // namespace tessary::store
