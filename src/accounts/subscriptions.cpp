/*
 * Reads the ChatGPT account file into a Vault, writes it back, and builds values other account
 * stores share. Reading is all or nothing: parse_vault rejects the text at the first record that
 * read_account or read_login_failure refuses, so a caller never gets a partly read vault. Writing
 * goes from account_json through render_vault to save_vault, and the key names used there must
 * match those the readers look up. Nothing here locks or keeps state; the Vault belongs to the
 * caller.
 */
#include "accounts/subscriptions.hpp"

#include <array>
#include <charconv>

#include "accounts/accounts_messages.hpp"
#include "accounts/stored_records.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "platform/random.hpp"
#include "store/state_files.hpp"

namespace tessary::accounts {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Positions in kKeys and indexes into v form one mapping: 9 is "expires" and 12 is
// "chatgptAccountId". A key inserted in the middle shifts every later index. One refused value
// drops the whole account.
std::optional<Account> read_account(const json &record, bool repeated_keys) {
  static constexpr std::array<std::string_view, 13> kKeys = {
      "id",     "label",   "subject",           "email",      "clientId",        "access", "refresh", "idToken",
      "scopes", "expires", "earliestRefreshAt", "needsLogin", "chatgptAccountId"};
  auto v = record_values(record, kKeys, repeated_keys);
  if (!v) return std::nullopt;
  Account a;
  if (!read_text((*v)[0], a.id) || !read_text((*v)[1], a.label) || !read_text((*v)[2], a.subject) ||
      !read_text((*v)[3], a.email) || !read_text((*v)[4], a.client_id) || !read_text((*v)[5], a.access) ||
      !read_text((*v)[6], a.refresh) || !read_text((*v)[7], a.id_token) || !read_texts((*v)[8], a.scopes) ||
      !read_unsigned((*v)[9], a.expires) || !read_unsigned((*v)[10], a.earliest_refresh_at) ||
      !read_flag((*v)[11], a.needs_login) || !read_text((*v)[12], a.chatgpt_account_id))
    return std::nullopt;
  return a;
}

std::optional<LoginFailure> read_login_failure(const json &record, bool repeated_keys) {
  static constexpr std::array<std::string_view, 3> kKeys = {"id", "error", "at"};
  auto v = record_values(record, kKeys, repeated_keys);
  if (!v) return std::nullopt;
  LoginFailure f;
  if (!read_text((*v)[0], f.id) || !read_text((*v)[1], f.error) || !read_unsigned((*v)[2], f.at)) return std::nullopt;
  return f;
}

ordered_json account_json(const Account &a) {
  ordered_json out = ordered_json::object();
  out["id"] = a.id;
  out["label"] = a.label;
  out["subject"] = a.subject;
  out["email"] = a.email;
  out["clientId"] = a.client_id;
  out["access"] = a.access;
  out["refresh"] = a.refresh;
  out["idToken"] = a.id_token;
  out["scopes"] = a.scopes;
  out["expires"] = a.expires;
  out["earliestRefreshAt"] = a.earliest_refresh_at;
  out["needsLogin"] = a.needs_login;
  out["chatgptAccountId"] = a.chatgpt_account_id;
  return out;
}

// A decimal integer that fits in 64 bits, digits only.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so "12a" parses as 12 with end on
  // the "a"; comparing end with the text's end rejects it. Overflow arrives through error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<Vault> new_vault() {
  auto bytes = platform::random_bytes(16);
  if (!bytes.ok()) return fail(kHostIdCreateFailed);
  std::string b = std::move(bytes).value();
  // Sets the UUID version and variant bits and keeps the other random bits: 0xAB in byte 6 becomes
  // 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  const std::string hex = base::hex_encode(b);
  Vault vault;
  vault.host_id = "urn:uuid:" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                  hex.substr(16, 4) + "-" + hex.substr(20);
  return vault;
}

Result<Vault> parse_vault(std::string_view text) {
  auto doc = base::parse_json_noting_repeated_keys(text);
  // The empty path means the root object. Repeated keys deeper down are looked up by their own
  // paths, such as "/accounts/0".
  if (!doc || !doc->value.is_object() || has_repeated_keys(*doc, "")) return fail(kSubscriptionFileDamaged);
  const json &root = doc->value;
  Vault vault;
  const json *accounts = base::json_member(root, "accounts");
  if (!read_text(base::json_member(root, "hostId"), vault.host_id) || !accounts || !accounts->is_array())
    return fail(kSubscriptionFileDamaged);
  for (std::size_t i = 0; i < accounts->size(); ++i) {
    auto account = read_account((*accounts)[i], has_repeated_keys(*doc, "/accounts/" + std::to_string(i)));
    if (!account) return fail(kSubscriptionFileDamaged);
    vault.accounts.push_back(std::move(*account));
  }
  const json *failure = base::json_member(root, "lastLoginFailure");
  // Absent and null both mean no failure is stored. Any other value must read completely, or the
  // whole file counts as damaged.
  if (failure && !failure->is_null()) {
    vault.last_login_failure = read_login_failure(*failure, has_repeated_keys(*doc, "/lastLoginFailure"));
    if (!vault.last_login_failure) return fail(kSubscriptionFileDamaged);
  }
  return vault;
}

std::string render_vault(const Vault &vault) {
  ordered_json out = ordered_json::object();
  out["hostId"] = vault.host_id;
  ordered_json accounts = ordered_json::array();
  for (const auto &a : vault.accounts) accounts.push_back(account_json(a));
  out["accounts"] = std::move(accounts);
  if (vault.last_login_failure) {
    const LoginFailure &f = *vault.last_login_failure;
    ordered_json failure = ordered_json::object();
    failure["id"] = f.id;
    failure["error"] = f.error;
    failure["at"] = f.at;
    out["lastLoginFailure"] = std::move(failure);
  }
  // The replace handler writes U+FFFD for invalid UTF-8, where the default would throw, so one bad
  // byte in a label cannot stop a save.
  return out.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Status save_vault(const std::filesystem::path &path, const Vault &vault) {
  return store::replace_file_atomically(path, render_vault(vault));
}

json chatgpt_accounts_view(const Vault &vault) {
  json entries = json::array();
  for (const auto &a : vault.accounts) {
    // Such an account stays in the vault and is still saved by render_vault; just this view leaves
    // it out.
    if (a.refresh.empty()) continue;
    entries.push_back({{"id", a.id},
                       {"label", a.label},
                       {"email", a.email},
                       {"platform", "chatgpt"},
                       {"authKind", "api"},
                       {"accountKey", account_key(a.subject, a.email, a.chatgpt_account_id)},
                       {"status", a.needs_login ? "signed-out" : "connected"}});
  }
  return entries;
}

std::string account_key(std::string_view subject, std::string_view email, std::string_view chatgpt_account_id) {
  std::string text = "api";
  // The NUL before each part keeps boundaries distinct: "ab" with "c" hashes differently from "a"
  // with "bc". An empty part still adds its NUL, and changing the order would change the keys.
  for (std::string_view part : {subject, email, chatgpt_account_id}) {
    text.push_back('\0');
    text.append(part);
  }
  return base::sha256_hex(text);
}

// Digits are tried before the date form, so "90" is 90 seconds, while a date-time 60500 ms after
// 1970 is cut to 60. Callers cannot tell an unreadable value from a real 0.
std::uint64_t json_timestamp(const json &value) {
  if (auto number = base::json_unsigned(value)) return *number;
  if (!value.is_string()) return 0;
  const std::string &text = value.get_ref<const std::string &>();
  if (auto seconds = decimal(text)) return *seconds;
  auto ms = base::rfc3339_to_unix_ms(text);
  if (!ms || *ms < 0) return 0;
  return static_cast<std::uint64_t>(*ms / 1000);
}

}  // namespace tessary::accounts
