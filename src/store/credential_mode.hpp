#pragma once
// How a data directory keeps its credential files, decided once at start-up.
//
// Files this decision reads or writes in the data directory:
//   native-credential-storage.json  exactly {"version":1,"mode":"private-files"}: the
//                                   directory keeps credentials as private plain files
//   native-credential-vault.json    record of an older sealed store:
//                                   {"id": 32 hex, "mode", "service", "version": 1}
//   native-test-vault-key.bin       32-byte key of a simulated vault (isolated test runs)
//
// Vault modes of the older store: "platform" (key in the secret-item store under
// `kVaultKeyService`), "isolated-platform" (validation runs with --pilot-os-credentials,
// key under `kValidationKeyService`) and "isolated-simulation" (key in the test key file).
// A directory never goes back: once the storage record exists the older mode is refused,
// and a sealed document found in such a directory stops the start.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessary::store {

inline constexpr std::string_view kValidationKeyService = "app.tessary.validation.credentials";
inline constexpr const char *kStorageRecord = "native-credential-storage.json";
inline constexpr std::string_view kStorageRecordText = R"({"version":1,"mode":"private-files"})";

// Decides the mode of `data_root` and opens what it needs: a sealed store kept as such
// (test and validation runs), a directory whose sealed documents the migration must
// rewrite (its vault opened for reading only), or a private-files directory. `arguments`
// are the process's (for --pilot-os-credentials); the test switches come from the
// environment (TESSARY_TEST_SECURE_STORE, TESSARY_TEST_PRIVATE_STORE,
// TESSARY_TEST_MIGRATE_PRIVATE_STORE). Moves secret items an earlier build kept inside
// the data root into the secret-item store first.
Status open_credential_store(const std::filesystem::path &data_root, bool isolated,
                             const std::vector<std::string> &arguments);
// The same with this process's arguments.
Status open_credential_store(const std::filesystem::path &data_root, bool isolated);

}  // namespace tessary::store
