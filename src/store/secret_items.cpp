/*
 * Keeps small secrets in the desktop's Secret Service or, failing that, in one hex file per item.
 * Read, add and update ask the service first and turn to the files when its answer does not settle
 * the matter, while delete works on both places; an error from the service ends the call. Names
 * are checked before they become part of a path, and the place of the file store is checked before
 * a file is written. The migration is built on the public read and add, so old items follow the
 * same choice of place as new ones.
 */
#include "store/secret_items.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <sodium.h>

#include "base/digest.hpp"
#include "base/lexical_paths.hpp"
#include "platform/full_sync.hpp"
#include "platform/paths.hpp"
#include "platform/secret_service.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {
namespace fs = std::filesystem;
namespace {

using platform::SecretAnswer;

// Service and account names become path components, so only plain names pass.
bool is_plain_name(std::string_view name) {
  // Refusing a leading dot rules out "." and "..", and the character set below rules out "/", so a
  // name cannot lead out of its folder. The 200-byte cap stays below the usual 255-byte limit for
  // a file name.
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status check_names(std::string_view service, std::string_view account) {
  if (!is_plain_name(service) || !is_plain_name(account)) return fail(kSecretNameInvalid);
  return {};
}

// Joins the names unchecked, and a part starting with "/" would replace the whole path, so
// check_names has to come first.
fs::path file_item_path(std::string_view service, std::string_view account) {
  return platform::secret_items_fallback_dir() / service / account;
}

Result<std::string> decode_hex(const std::string &hex) {
  std::string secret(hex.size() / 2, '\0');
  std::size_t len = 0;
  // An odd length such as "0a1" would lose its last digit in the halving above. Without an end
  // pointer sodium_hex2bin rejects any character that is not a hex digit, so a trailing newline
  // counts as damage too.
  if (hex.size() % 2 != 0 ||
      sodium_hex2bin(reinterpret_cast<unsigned char *>(secret.data()), secret.size(), hex.data(), hex.size(), nullptr,
                     &len, nullptr) != 0 ||
      len != secret.size())
    return fail(kSecretItemDamaged);
  return secret;
}

Result<std::optional<std::string>> read_file_item(const fs::path &path) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(path));
  // An absent file is no item, while undecodable text is an error. Since add_secret_item reads
  // first, a damaged item stops the add and is not taken for a free place.
  if (!text.has_value()) return std::optional<std::string>();
  TSY_ASSIGN_OR_RETURN(auto secret, decode_hex(*text));
  return std::optional<std::string>(std::move(secret));
}

// The file store may not lie inside the data directory whose secrets it keeps.
Status check_outside(const fs::path &data_root) {
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, as before the first item is
  // stored, and resolves links in the part that does exist.
  const fs::path store = fs::weakly_canonical(platform::secret_items_fallback_dir(), ec);
  if (ec) return platform::os_error(ec.value());
  const fs::path root = fs::weakly_canonical(data_root, ec);
  if (ec) return platform::os_error(ec.value());
  if (base::path_is_at_or_under(store, root)) return fail(kSecretStoreInsideDataRoot);
  return {};
}

// Owner-only folders from the application's state folder down to the item's service.
Result<fs::path> prepare_item_dirs(std::string_view service) {
  const fs::path items = platform::secret_items_fallback_dir();
  // Outermost first, so that each folder is made inside one already prepared.
  for (const fs::path &dir : {items.parent_path(), items, items / service}) {
    auto made = store::prepare_private_directory(dir, dir);
    if (!made.ok()) return made;
  }
  return items / service;
}

Result<SecretItemAnswer> add_file_item(const fs::path &data_root, std::string_view service, std::string_view account,
                                       std::string_view secret) {
  // Comes before the folders are made, so a refused store leaves no new directories inside the
  // data root.
  TSY_TRY(check_outside(data_root));
  TSY_TRY(prepare_item_dirs(service));
  TSY_TRY(store::replace_file_if_unchanged(file_item_path(service, account), "", base::hex_encode(secret)));
  return SecretItemAnswer::done;
}

}  // namespace

// The data root goes unnamed because the rule about the store's place is applied when a file is
// written, not when one is read.
Result<std::optional<std::string>> read_secret_item(const fs::path &, std::string_view service,
                                                    std::string_view account) {
  TSY_TRY(check_names(service, account));
  TSY_ASSIGN_OR_RETURN(auto desktop, platform::secret_service_read(service, account));
  if (desktop.answer == SecretAnswer::done) return std::optional<std::string>(std::move(desktop.secret));
  return read_file_item(file_item_path(service, account));
}

Result<SecretItemAnswer> add_secret_item(const fs::path &data_root, std::string_view service, std::string_view account,
                                         std::string_view secret) {
  // Looks in both places and checks the names as well. Without it, an item kept as a file could
  // gain a second version in the Secret Service, which later reads would prefer.
  TSY_ASSIGN_OR_RETURN(auto existing, read_secret_item(data_root, service, account));
  if (existing.has_value()) return SecretItemAnswer::duplicate;
  TSY_ASSIGN_OR_RETURN(auto desktop, platform::secret_service_add(service, account, secret));
  switch (desktop) {
    case SecretAnswer::done:
      return SecretItemAnswer::done;
    case SecretAnswer::duplicate:
      return SecretItemAnswer::duplicate;
    default:
      return add_file_item(data_root, service, account, secret);
  }
}

Result<SecretItemAnswer> update_secret_item(const fs::path &data_root, std::string_view service,
                                            std::string_view account, std::string_view secret) {
  TSY_TRY(check_names(service, account));
  TSY_ASSIGN_OR_RETURN(auto desktop, platform::secret_service_update(service, account, secret));
  if (desktop == SecretAnswer::done) return SecretItemAnswer::done;
  const fs::path path = file_item_path(service, account);
  // Update does not create an item: no file means not_found. Decoding the old text first also
  // makes a damaged file an error instead of overwriting it.
  TSY_ASSIGN_OR_RETURN(auto current, read_file_item(path));
  if (!current.has_value()) return SecretItemAnswer::not_found;
  TSY_TRY(check_outside(data_root));
  TSY_TRY(store::replace_file_atomically(path, base::hex_encode(secret)));
  return SecretItemAnswer::done;
}

Result<SecretItemAnswer> delete_secret_item(std::string_view service, std::string_view account) {
  TSY_TRY(check_names(service, account));
  TSY_ASSIGN_OR_RETURN(auto desktop, platform::secret_service_delete(service, account));
  // The file is looked for even after the service has removed its item, since a leftover copy
  // would turn up again at the next read. If the file step fails, the call can be repeated and
  // finishes the rest.
  bool removed = desktop == SecretAnswer::done;
  const fs::path path = file_item_path(service, account);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (::unlink(path.c_str()) != 0) return platform::os_error(errno);
    // Syncs the folder so that the removal itself survives a crash.
    TSY_TRY(platform::sync_directory(path.parent_path()));
    removed = true;
  } else if (errno != ENOENT) {
    return platform::os_error(errno);
  }
  return removed ? SecretItemAnswer::done : SecretItemAnswer::not_found;
}

Status move_data_root_secret_items(const fs::path &data_root) {
  const fs::path old_dir = data_root / "secret-items";
  std::vector<fs::path> files;
  TSY_TRY(store::check_data_tree(old_dir, files));
  for (const fs::path &file : files) {
    const fs::path rel = file.lexically_relative(old_dir);
    std::vector<std::string> parts;
    for (const auto &part : rel) parts.push_back(part.string());
    // The path below the old folder must be exactly service/account: svc/acct passes, svc/a/b does
    // not. One misplaced file stops the run, and items handled before it stay moved.
    if (parts.size() != 2 || !check_names(parts[0], parts[1]).ok()) return fail(kOldSecretItemPlaceInvalid);
    const std::string &service = parts[0], &account = parts[1];

    TSY_ASSIGN_OR_RETURN(auto old_secret, read_file_item(file));
    if (!old_secret.has_value()) continue;  // gone since the walk
    // A run cut off after the add but before the unlink lands here again: the store already holds
    // the same secret, so just the old file is removed.
    auto kept = read_secret_item(data_root, service, account);
    if (!kept.ok()) return fail(kOldSecretItemNotMovedPrefix + kept.error());
    if (kept->has_value()) {
      if (**kept != *old_secret) return fail(kOldSecretItemConflict);
    } else {
      auto added = add_secret_item(data_root, service, account, *old_secret);
      if (!added.ok()) return fail(kOldSecretItemNotMovedPrefix + added.error());
      // Read back through the same lookup later callers use, so the old file goes only once that
      // lookup returns its secret.
      auto back = read_secret_item(data_root, service, account);
      if (!back.ok()) return fail(kOldSecretItemNotMovedPrefix + back.error());
      if (!back->has_value() || **back != *old_secret) return fail(kOldSecretItemConflict);
    }
    if (::unlink(file.c_str()) != 0) return platform::os_error(errno);
    TSY_TRY(platform::sync_directory(file.parent_path()));
  }
  if (!files.empty()) store::remove_empty_dirs(old_dir);
  return {};
}

}  // namespace tessary::store
