#pragma once
// The credential-store diagnostic role (`--credential-store-diagnostic`): shows that the
// store keeping vault keys can be written, read back by another process and cleaned,
// without touching any real account. Every operation works on one synthetic item whose
// account is a random self-test id ("self-test-" + 32 hex digits), and the id format is
// checked before the store is touched, so no answer can concern an existing account.
//
// Operations and what each prints on standard output (one compact JSON object a line):
//   probe      {"proof":<hex>}
//   cleanup    {"cleaned":true,"missingAfterDelete":true}
//   self-test  {"event":"credential-probe","probeId":<id>}, then the result object
// The proof is SHA-256 (lower-case hex) over the 32 key bytes followed by the challenge.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessary::store {

inline constexpr std::chrono::seconds kSelfTestChildLimit{10};

struct CredentialDiagnosticArgs {
  std::string operation;  // "self-test", "probe" or "cleanup"
  std::string probe_id;
  std::string probe_challenge;
};

// "self-test-" followed by exactly 32 hexadecimal digits (either case).
bool is_self_test_id(std::string_view text);

// The proof for the item `id`, read without creating it.
Result<std::string> run_keychain_self_test_probe(const std::filesystem::path &data_root, std::string_view id,
                                                 std::string_view challenge);
// Succeeds only when the store answers that the item does not exist.
Status confirm_self_test_item_absent(const std::filesystem::path &data_root, std::string_view id);
// Runs `program` as the "probe" role for `id` and `challenge` and returns what it printed.
Result<std::string> run_keychain_self_test(const std::filesystem::path &program, std::string_view id,
                                           std::string_view challenge);

// The whole role. `program` is this program's executable (run as the self-test's child),
// `print` receives each output line without its line feed.
Status run_credential_store_diagnostic(const std::filesystem::path &data_root, const CredentialDiagnosticArgs &args,
                                       const std::filesystem::path &program,
                                       const std::function<void(std::string_view)> &print);

}  // namespace tessary::store
