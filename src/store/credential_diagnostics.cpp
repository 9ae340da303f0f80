/*
 * Checks that a key in the system's secret store can be written, read back, read by a second
 * process and deleted, using an item made for the test. run_self_test prints the item's id,
 * obtains a key under it, compares its proof with one from this process and one from a child, then
 * deletes the item. The child is the given program started with the probe operation, which is
 * answered by run_keychain_self_test_probe. The cleanup operation removes an item by its id after
 * a run that stopped early.
 */
#include "store/credential_diagnostics.hpp"

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "platform/child_process.hpp"
#include "platform/random.hpp"
#include "platform/secret_service.hpp"
#include "store/credential_store.hpp"
#include "store/secret_items.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kSelfTestKeyBytes = 32;
constexpr std::string_view kIdPrefix = "self-test-";

bool is_hex_of_length(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The proof is the SHA-256 of the key followed by the challenge, in the self-test 32 bytes and 64
// hex characters. It lets two readers be compared without the key being printed or put on a
// command line.
std::string proof_of(std::string_view key, std::string_view challenge) {
  std::string material(key);
  material.append(challenge);
  return base::sha256_hex(material);
}

// Not found counts as cleaned: a cleanup may follow one that already removed the item.
Status delete_self_test_item(std::string_view id) {
  auto deleted = delete_secret_item(kVaultKeyService, id);
  if (!deleted.ok()) return fail(kSelfTestNotCleaned);
  return {};
}

Status run_cleanup(const fs::path &data_root, std::string_view id, const std::function<void(std::string_view)> &print) {
  // The id comes from the arguments, so its form is checked before anything is deleted; an item
  // named otherwise cannot be removed this way.
  if (!is_self_test_id(id)) return fail(kCleanupOnlySelfTestItems);
  TSY_TRY(delete_self_test_item(id));
  TSY_TRY(confirm_self_test_item_absent(data_root, id));
  print(base::wire_json({{"cleaned", true}, {"missingAfterDelete", true}}));
  return {};
}

Status run_self_test(const fs::path &data_root, const fs::path &program,
                     const std::function<void(std::string_view)> &print) {
  auto seed = platform::random_bytes(16);
  if (!seed.ok()) return fail(kSystemRandomUnavailable);
  const std::string id = std::string(kIdPrefix) + base::hex_encode(*seed);
  // Printed before the item exists: when a later step fails, the function returns without deleting
  // it, and this id is what the cleanup operation needs.
  print(base::wire_json({{"event", "credential-probe"}, {"probeId", id}}));
  TSY_TRY(confirm_self_test_item_absent(data_root, id));

  TSY_ASSIGN_OR_RETURN(auto key, keychain_vault_key_default(data_root, id, true));
  if (key.size() != kSelfTestKeyBytes) return fail(kSelfTestKeyLengthInvalid);
  // Hashing the 16-byte seed gives the 64 hex digits that the probe demands of a challenge.
  const std::string challenge = base::sha256_hex(*seed);
  const std::string expected = proof_of(key, challenge);

  // The same probe runs in this process first, so a key that cannot be read back at all shows
  // before a child is started.
  TSY_ASSIGN_OR_RETURN(auto here, run_keychain_self_test_probe(data_root, id, challenge));
  if (here != expected) return fail(kSelfTestKeyMismatch);

  if (program.empty()) return fail(kSelfTestProgramNotFound);
  TSY_ASSIGN_OR_RETURN(auto output, run_keychain_self_test(program, id, challenge));
  auto answer = base::try_parse_json(output);
  if (!answer || !answer->is_object()) return fail(kSelfTestChildInvalidAnswer);
  if (base::json_text_member(*answer, "proof") != expected) return fail(kSelfTestCrossProcessMismatch);

  TSY_TRY(delete_self_test_item(id));
  // A deletion that reports success is not enough; the item must also be missing when it is read
  // again.
  TSY_TRY(confirm_self_test_item_absent(data_root, id));
  print(base::wire_json({{"crossProcessRead", true},
                         {"delete", true},
                         {"existingAccountsAccessed", false},
                         {"missingAfterDelete", true},
                         {"passed", true},
                         {"platform", "macos-keychain"},
                         {"syntheticOnly", true},
                         {"write", true}}));
  return {};
}

}  // namespace

bool is_self_test_id(std::string_view text) {
  // The prefix is tested first because substr would throw on a text shorter than it. A valid id
  // has 10 + 32 = 42 characters.
  return text.starts_with(kIdPrefix) && is_hex_of_length(text.substr(kIdPrefix.size()), 32);
}

Result<std::string> run_keychain_self_test_probe(const fs::path &data_root, std::string_view id,
                                                 std::string_view challenge) {
  if (!is_self_test_id(id) || !is_hex_of_length(challenge, 64)) return fail(kSelfTestProbeRefused);
  TSY_ASSIGN_OR_RETURN(auto key, keychain_vault_key_default(data_root, id, false));
  if (key.size() != kSelfTestKeyBytes) return fail(kSelfTestKeyLengthInvalid);
  return proof_of(key, challenge);
}

Status confirm_self_test_item_absent(const fs::path &data_root, std::string_view id) {
  auto item = read_secret_item(data_root, kVaultKeyService, id);
  // A failed read leaves open whether the item exists, so it gets a message of its own instead of
  // counting as absent.
  if (!item.ok()) return fail(kSelfTestItemUnknown);
  if (item->has_value()) return fail(kSelfTestItemStillThere);
  return {};
}

Result<std::string> run_keychain_self_test(const fs::path &program, std::string_view id, std::string_view challenge) {
  platform::ChildSpec spec;
  spec.argv = {program.string(),    "--credential-store-diagnostic", "probe", "--probe-id", std::string(id),
               "--probe-challenge", std::string(challenge)};
  spec.timeout = kSelfTestChildLimit;
  spec.output_limit = 64 * 1024;
  auto child = platform::run_child(spec);
  if (!child.ok()) return fail(kSelfTestChildFailed);
  // Tested before the exit code, so that a child stopped for taking too long is reported as a
  // timeout and not as a failed read.
  if (child->timed_out) return fail(kSelfTestChildTimeout);
  if (child->cancelled) return fail(kSelfTestChildFailed);
  if (child->exit_code != 0) return fail(kSelfTestChildReadFailed);
  return std::move(child->standard_output);
}

Status run_credential_store_diagnostic(const fs::path &data_root, const CredentialDiagnosticArgs &args,
                                       const fs::path &program, const std::function<void(std::string_view)> &print) {
  // No unlock dialog may appear while the role runs; the default comes back on any end,
  // so a failure leaves the process as it found it.
  platform::set_secret_service_prompts(false);
  struct PromptsBack {
    ~PromptsBack() { platform::set_secret_service_prompts(true); }
  } prompts_back;

  if (args.operation == "probe") {
    TSY_ASSIGN_OR_RETURN(auto proof, run_keychain_self_test_probe(data_root, args.probe_id, args.probe_challenge));
    print(base::wire_json({{"proof", proof}}));
    return {};
  }
  if (args.operation == "cleanup") return run_cleanup(data_root, args.probe_id, print);
  if (args.operation == "self-test") return run_self_test(data_root, program, print);
  return fail(kUnknownDiagnostic);
}

}  // namespace tessary::store
