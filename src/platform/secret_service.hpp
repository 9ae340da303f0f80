#pragma once
// Generic-password items in the desktop's Secret Service (the freedesktop.org secrets
// interface that GNOME Keyring and KWallet answer on the session bus), through libsecret.
// An item is named by a service and an account; its secret is a byte string.
//
// libsecret's synchronous calls block on the session bus and may wait for the user to
// unlock a keyring, so these functions must never run on an I/O thread: they serve the
// start-up and the credential commands only. Each call gives up after `kSecretServiceLimit`.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessary::platform {

inline constexpr std::chrono::seconds kSecretServiceLimit{120};

// How the Secret Service answered. `unavailable`: nothing answers on the session bus
// (no bus, or no secrets provider on it), the usual state of a headless machine.
enum class SecretAnswer { done, not_found, duplicate, unavailable };

struct SecretRead {
  SecretAnswer answer = SecretAnswer::not_found;  // done, not_found or unavailable
  std::string secret;                             // with `done`
};

// Whether a read may ask the user to unlock a keyring (allowed by default). A role that
// must never show a dialog switches it off; a locked item then fails instead of asking.
void set_secret_service_prompts(bool allowed);

// Any failure other than the answers above (a locked keyring whose unlock was refused,
// a provider error, the time limit) is a failure carrying the provider's own text.
Result<SecretRead> secret_service_read(std::string_view service, std::string_view account);
// done, duplicate (an item of that name exists; it is left as it is) or unavailable.
Result<SecretAnswer> secret_service_add(std::string_view service, std::string_view account, std::string_view secret);
// done, not_found or unavailable.
Result<SecretAnswer> secret_service_update(std::string_view service, std::string_view account, std::string_view secret);
// done, not_found or unavailable.
Result<SecretAnswer> secret_service_delete(std::string_view service, std::string_view account);

}  // namespace tessary::platform
