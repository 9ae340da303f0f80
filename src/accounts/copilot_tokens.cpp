/*
 * Trades a GitHub token for a short-lived Copilot token and prepares what is stored beside it.
 * fetch_copilot_token sends the exchange request and hands the answer to read_copilot_reply, which
 * yields JSON or a message. A caller then takes the API base from that JSON with
 * check_copilot_endpoints and writes the updated list with save_copilot_accounts. No lock is taken
 * here, so a caller whose account list is shared must hold its mutex during the save.
 */
#include "accounts/copilot_tokens.hpp"

#include <algorithm>
#include <variant>

#include "accounts/accounts_messages.hpp"
#include "accounts/service_clients.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/subscriptions.hpp"
#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "net/url_parts.hpp"
#include "store/state_files.hpp"

namespace tessary::accounts {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kCopilotDomain = "githubcopilot.com";

std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

boost::asio::awaitable<Result<json>> read_copilot_reply(net::AsyncHttpAnswer answer) {
  const int status = answer.status;
  // The body is read even for an error status, yet the status is judged first: a 500 whose body
  // breaks off is reported as HTTP 500, not as a read failure.
  CappedBody body = co_await read_capped_body(*answer.body, 1048576);
  if (status < 200 || status > 299) co_return fail(kCopilotTokenHttpPrefix + std::to_string(status) + "）");
  if (body.broken) co_return fail(kCopilotReplyReadFailed);
  if (body.too_large) co_return fail(kCopilotReplyTooLarge);
  std::optional<json> parsed = base::try_parse_json(body.bytes);
  if (!parsed) co_return fail(kCopilotReplyInvalid);
  co_return std::move(*parsed);
}

std::vector<net::HttpHeader> copilot_headers() {
  return {{"editor-version", "vscode/1.140.0"},
          {"editor-plugin-version", "copilot-chat/0.68.0"},
          {"copilot-integration-id", "vscode-chat"},
          {"user-agent", "GitHubCopilotChat/0.68.0"},
          {"x-github-api-version", "2026-01-09"}};
}

boost::asio::awaitable<Result<json>> fetch_copilot_token(const SubscriptionStores &stores,
                                                         const std::string &github_token) {
  net::AsyncHttpRequest request;
  request.url = stores.endpoints.github_api + "/copilot_internal/v2/token";
  // The list is a fresh copy, so its headers can be moved out. The API version header is left out
  // of this exchange; the others keep their order.
  for (net::HttpHeader &header : copilot_headers())
    if (header.name != "x-github-api-version") request.headers.push_back(std::move(header));
  request.headers.push_back({"authorization", "token " + github_token});
  request.headers.push_back({"accept", "application/json"});
  net::HttpSendOutcome outcome = co_await stores.clients.github.send(std::move(request));
  if (std::holds_alternative<net::HttpSendFailure>(outcome)) co_return fail(kCopilotTokenConnectFailed);
  co_return co_await read_copilot_reply(std::move(std::get<net::AsyncHttpAnswer>(outcome)));
}

Result<std::string> check_copilot_endpoints(const SubscriptionStores &stores, const json &reply) {
  const json *api = base::json_path(reply, "/endpoints/api");
  // A missing or non-string endpoint falls back to the configured API, which then has to pass the
  // same checks as one from the reply.
  std::string base = api != nullptr && api->is_string() ? api->get<std::string>() : stores.endpoints.copilot_api;
  std::optional<net::UrlParts> url = net::parse_url_parts(base);
  if (!url) return fail(kCopilotEndpointInvalid);
  if (stores.test_run) {
    if (url->scheme != "http" || url->host != "127.0.0.1") return fail(kIsolatedEndpointInvalid);
  } else {
    const std::optional<net::UrlParts> own = net::parse_url_parts(stores.endpoints.copilot_api);
    const std::string host = base::lower_ascii(url->host);
    const bool own_host = own && host == own->host;
    // The dot in front of the domain must be there: "api.githubcopilot.com" has 21 characters, the
    // domain 17, and index 3 is '.', so it passes; "notgithubcopilot.com" has 't' at index 2 and
    // fails. The size test comes first and keeps that index from wrapping below zero.
    const bool subdomain = host.size() > kCopilotDomain.size() + 1 && host.ends_with(kCopilotDomain) &&
                           host[host.size() - kCopilotDomain.size() - 1] == '.';
    if (url->scheme != "https" || !(own_host || subdomain)) return fail(kCopilotEndpointUnauthorized);
  }
  return without_trailing_slashes(std::move(base));
}

std::optional<CopilotQuotaReading> parse_copilot_quota(const json &quota_snapshots, std::uint64_t fallback_reset) {
  const json *premium = base::json_member(quota_snapshots, "premium_interactions");
  const json *remaining = base::json_member(premium, "percent_remaining");
  // Returning here also guards the dereference of `premium` below, which is reached only after a
  // member was found through it.
  if (remaining == nullptr || !remaining->is_number()) return std::nullopt;
  const std::uint64_t reset = json_timestamp(base::json_member_or_null(*premium, "quota_reset_at"));
  return CopilotQuotaReading{remaining->get<double>(), std::max(reset, fallback_reset)};
}

Status save_copilot_accounts(const std::filesystem::path &path,
                             const std::vector<copilot_accounts::Account> &accounts) {
  // The ordered type keeps keys as inserted; plain json would sort them by name.
  ordered_json out = ordered_json::array();
  for (const copilot_accounts::Account &a : accounts) {
    ordered_json record = ordered_json::object();
    record["id"] = a.id;
    record["label"] = a.label;
    record["subject"] = a.subject;
    record["login"] = a.login;
    record["github"] = a.github;
    record["access"] = a.access;
    record["expires"] = a.expires;
    record["api"] = a.api;
    record["needs_login"] = a.needs_login;
    out.push_back(std::move(record));
  }
  // Invalid UTF-8 in a label or login is written as the replacement character; the default handler
  // would throw and lose the save.
  return store::replace_file_atomically(path, out.dump(2, ' ', false, ordered_json::error_handler_t::replace));
}

}  // namespace tessary::accounts
