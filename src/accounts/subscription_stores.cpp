/*
 * Loads the saved accounts, routing policies and test overrides into one heap-allocated object.
 * The steps run in sequence and the first failure returns at once, so a caller gets either a fully
 * loaded object or an error. The test endpoint is settled early because the HTTP clients and the
 * later tool switches depend on it. The vendor steps are installed last, when the stores they are
 * given are filled.
 */
#include "accounts/subscription_stores.hpp"

#include "accounts/accounts_messages.hpp"
#include "accounts/claude_logins.hpp"
#include "accounts/grok_logins.hpp"
#include "accounts/imported_subscriptions.hpp"
#include "accounts/stored_records.hpp"
#include "base/time_text.hpp"
#include "platform/paths.hpp"
#include "platform/process_args.hpp"
#include "store/state_files.hpp"

namespace tessary::accounts {
namespace fs = std::filesystem;
namespace {

// A store file's text; nothing when it is missing; the reader's message on failure.
Result<std::optional<std::string>> read_store(const fs::path &path) { return store::read_state_file(path); }

// A file holding one array of records: empty when missing, `damaged` when it does not read.
template <class T, class Read>
Result<std::vector<T>> load_list(const fs::path &path, Read read, const char *damaged) {
  // Returns the reader's own message on failure, so a file that cannot be read is not mistaken for
  // a missing one.
  TSY_ASSIGN_OR_RETURN(auto text, read_store(path));
  if (!text.has_value()) return std::vector<T>();
  auto records = read_record_list<T>(*text, read);
  if (!records) return fail(damaged);
  return std::move(*records);
}

// Plain comparisons do not depend on the locale and accept negative char values, which
// std::isxdigit does not.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "grok-" and 36 hexadecimal digits.
bool is_grok_id(const std::string &id) {
  // 41 is the 5 characters of "grok-" plus 36 digits. A hyphenated UUID is also 36 characters long
  // but fails on its hyphens.
  if (id.size() != 41 || !id.starts_with("grok-")) return false;
  for (std::size_t i = 5; i < id.size(); ++i)
    if (!is_hex_digit(id[i])) return false;
  return true;
}

// "claude-" followed by ASCII letters, digits and "-" only: a plain folder name.
bool is_claude_directory(const std::string &name) {
  if (!name.starts_with("claude-")) return false;
  // The scan includes the prefix, whose characters pass the same test. Dots and path separators
  // fail, so a name like "claude-/../x" is refused.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

Result<std::unique_ptr<SubscriptionStores>> load_subscription_stores(const fs::path &data_root, bool isolated,
                                                                     const std::vector<std::string> &arguments) {
  // The ChatGPT accounts.
  TSY_ASSIGN_OR_RETURN(auto vault_text, read_store(data_root / "subscription-accounts.json"));
  // A new vault is made just for a missing file. Text that does not parse ends the load here, so a
  // damaged vault is never replaced by an empty one.
  TSY_ASSIGN_OR_RETURN(auto vault, vault_text.has_value() ? parse_vault(*vault_text) : new_vault());

  // 2, 3. Test endpoint, endpoints and clients.
  TSY_ASSIGN_OR_RETURN(auto test_endpoint, subscription_test_endpoint(arguments, isolated));
  const bool test_run = test_endpoint.has_value();
  // The clients are a constructor argument, so `test_run` must be known by now. The stores hold
  // mutexes and cannot be moved, hence the heap object. Its values are filled in below without
  // locking, as no other thread has the object yet.
  auto stores = std::make_unique<SubscriptionStores>(make_service_clients(test_run));
  stores->vault = std::move(vault);
  stores->test_run = test_run;
  stores->data_root = data_root;
  stores->isolated = isolated;
  // Whole seconds, rounded down: 1999 ms gives 1.
  stores->now_seconds = [] { return base::now_unix_ms() / 1000; };
  stores->endpoints = subscription_endpoints(test_endpoint);

  // 4, 5. Grok registrations and the test tool.
  TSY_ASSIGN_OR_RETURN(auto grok, load_list<grok_accounts::Registration>(data_root / "grok-accounts/accounts.json",
                                                                         grok_accounts::read_registration,
                                                                         "Grok 账号文件损坏，原文件已保留"));
  // The ids are checked before the list is moved into the store; one bad id rejects the whole
  // file.
  for (const auto &registration : grok)
    if (!is_grok_id(registration.id)) return fail(kGrokAccountIdInvalid);
  stores->grok.value = std::move(grok);
  // Once this switch is present it must be valid: outside a test run, without a value or with a
  // relative path it stops the load. The Claude switch further down is simply not looked at
  // outside a test run.
  if (platform::has_argument(arguments, "--subscription-test-grok-cli")) {
    const auto tool = platform::argument_value(arguments, "--subscription-test-grok-cli");
    if (!test_run || !tool || !fs::path(*tool).is_absolute()) return fail(kGrokTestCommandIsolatedOnly);
    stores->grok_command = fs::path(*tool);
  }

  // Copilot, Claude and Cursor accounts.
  TSY_ASSIGN_OR_RETURN(auto copilot, load_list<copilot_accounts::Account>(data_root / "copilot-accounts.json",
                                                                          copilot_accounts::read_account,
                                                                          "Copilot 账号文件损坏，原文件已保留"));
  stores->copilot.value = std::move(copilot);
  TSY_ASSIGN_OR_RETURN(auto claude, load_list<claude_accounts::Account>(data_root / "claude-subscription-accounts.json",
                                                                        claude_accounts::read_account,
                                                                        "Claude 账号文件损坏，原文件已保留"));
  // The directory names come from a file that can be edited by hand, so their form is checked
  // before the accounts are accepted.
  for (const auto &account : claude)
    if (!is_claude_directory(account.directory)) return fail(kClaudeAccountDirInvalid);
  stores->claude.value = std::move(claude);
  TSY_ASSIGN_OR_RETURN(auto cursor, load_list<cursor_accounts::Account>(data_root / "cursor-accounts.json",
                                                                        cursor_accounts::read_account,
                                                                        "Cursor 账号文件损坏，原文件已保留"));
  stores->cursor.value = std::move(cursor);

  // 10, 11. The official ChatGPT login's Codex home and the saved official accounts.
  stores->codex_home = platform::codex_home_dir(isolated ? std::optional<fs::path>(data_root) : std::nullopt);
  TSY_ASSIGN_OR_RETURN(auto official_text, read_store(data_root / "official-chatgpt-accounts.json"));
  if (official_text.has_value()) {
    // Does not go through load_list, because the raw text is needed as well as the entries read
    // from it.
    auto entries = read_record_list<official_accounts::Entry>(*official_text, official_accounts::read_entry);
    if (!entries) return fail(kOfficialAccountsUnreadable);
    stores->official.value.entries = std::move(*entries);
    // Keeps the exact text beside the entries parsed from it. When the file is missing, both stay
    // at their defaults.
    stores->official.value.file_text = *official_text;
  }

  // The Claude Code test tool.
  if (test_run) stores->claude_command = platform::argument_value(arguments, "--claude-subscription-test-cli");
  // Just records the path; no folder is created here.
  stores->claude_homes = data_root / "claude-subscription-homes";

  // Routing policies.
  TSY_ASSIGN_OR_RETURN(auto routing, read_store(data_root / "subscription-routing.json"));
  if (routing.has_value()) {
    // Parsing reads from `routing`, so it has to come before the move into `routing_text` below.
    TSY_ASSIGN_OR_RETURN(auto policies, subscription_routing::parse_policies(*routing));
    stores->policies.value = std::move(policies);
  }
  // Moved outside the `if` so that a missing file is recorded as no text, which differs from a
  // file that is present but empty.
  stores->routing_text = std::move(routing);
  // These three calls take the whole object, so they follow the last field assignment. Returning
  // the unique_ptr moves the pointer and not the stores, so their address stays the same.
  install_claude_steps(*stores);
  install_grok_steps(*stores);
  install_imported_steps(*stores);
  return stores;
}

Result<std::unique_ptr<SubscriptionStores>> load_subscription_stores(const fs::path &data_root, bool isolated) {
  return load_subscription_stores(data_root, isolated, platform::process_arguments());
}

}  // namespace tessary::accounts
