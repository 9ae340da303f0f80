/*
 * Turns the identity service's token reply into an account's token fields. Scopes, lifetime and
 * tokens are all checked before the first assignment, so a refused reply leaves `account` as it
 * was.
 */
#include "accounts/chatgpt_token_response.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/accounts_messages.hpp"
#include "base/ascii_text.hpp"
#include "base/json_members.hpp"

namespace tessary::accounts {
namespace {

using nlohmann::json;

// Runs of white space count as one break and produce no empty entries: " a  b " gives "a" and "b".
std::vector<std::string> split_on_white_space(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// The type is tested before get_ref, which throws on a value that is not a string.
bool non_empty_text(const json &reply, std::string_view key) {
  const json *value = base::json_member(reply, key);
  return value != nullptr && value->is_string() && !value->get_ref<const std::string &>().empty();
}

}  // namespace

Status parse_chatgpt_token_response(const json &reply, Account &account, std::uint64_t now) {
  const json &scope = base::json_member_or_null(reply, "scope");
  const std::vector<std::string> scopes =
      scope.is_string() ? split_on_white_space(scope.get_ref<const std::string &>()) : std::vector<std::string>{};
  auto has = [&](std::string_view wanted) { return std::find(scopes.begin(), scopes.end(), wanted) != scopes.end(); };
  // Both scopes are needed; a reply whose scope is not text yields an empty list and fails here.
  if (!has("chatgpt.tokens.use.direct") || !has("resource.invoke")) return fail(kPlanModelsNotAuthorized);

  const std::optional<std::uint64_t> lifetime = base::json_unsigned(base::json_member(reply, "expires_in"));
  // Accepts one second up to a day.
  if (!lifetime || *lifetime < 1 || *lifetime > 86400) return fail(kTokenWithoutExpiry);

  if (!non_empty_text(reply, "access_token") || !non_empty_text(reply, "refresh_token") ||
      !base::equals_ignoring_ascii_case(base::json_text_member(reply, "token_type"), "bearer"))
    return fail(kTokenResponseIncomplete);

  account.access = base::json_text_member(reply, "access_token");
  account.refresh = base::json_text_member(reply, "refresh_token");
  account.scopes = scopes;
  // `now` is in seconds: a lifetime of 3600 at 1000 expires at 4600.
  account.expires = now + *lifetime;
  account.earliest_refresh_at = base::json_unsigned(base::json_member(reply, "earliest_refresh_at")).value_or(0);
  account.needs_login = false;
  // A reply without an id token leaves the account's existing one in place.
  if (non_empty_text(reply, "id_token")) account.id_token = base::json_text_member(reply, "id_token");
  return ok_status();
}

}  // namespace tessary::accounts
