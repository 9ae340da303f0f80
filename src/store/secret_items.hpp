#pragma once
// Secret items: small named secrets (service + account -> bytes), such as the keys of
// sealed credential documents. They live in the desktop's Secret Service, where Linux
// users expect their keys; where no Secret Service answers (a headless machine) they are
// owner-only files (0600, folders 0700) in platform::secret_items_fallback_dir():
// <dir>/<service>/<account>, holding the secret as hex text. An item found in either
// place is the item, so one stored while no Secret Service answered stays readable once
// one does.
//
// `data_root` names the data directory whose documents the secret protects: the file
// store refuses to keep a secret inside it.
//
// These calls block on the session bus (see platform/secret_service.hpp): start-up and
// the credential commands only, never an I/O thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessary::store {

enum class SecretItemAnswer { done, duplicate, not_found };

// The secret, or nothing when no such item exists.
Result<std::optional<std::string>> read_secret_item(const std::filesystem::path &data_root, std::string_view service,
                                                    std::string_view account);
// done, or duplicate when the item exists (it is left as it is).
Result<SecretItemAnswer> add_secret_item(const std::filesystem::path &data_root, std::string_view service,
                                         std::string_view account, std::string_view secret);
// done, or not_found.
Result<SecretItemAnswer> update_secret_item(const std::filesystem::path &data_root, std::string_view service,
                                            std::string_view account, std::string_view secret);
// done (removed wherever it was), or not_found.
Result<SecretItemAnswer> delete_secret_item(std::string_view service, std::string_view account);

// Earlier builds kept items inside the data root (<data root>/secret-items/<service>/
// <account>, hex text). Each is moved into the store above: added (or found there with
// the same secret), read back, and only then removed from the data root, so a run cut
// short at any point loses nothing and the next run finishes the move. An item that the
// store holds with another secret is refused and both are kept.
Status move_data_root_secret_items(const std::filesystem::path &data_root);

}  // namespace tessary::store
