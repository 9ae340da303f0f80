/*
 * Assembles the header list of an upstream model request in a fixed order: credentials and
 * Messages version first, then the client's remaining headers, then those of the subscription
 * account. The filters in the middle step drop the client's copies of what the first step has set
 * or the last will set. Secrets are gathered at the very end from the finished list, so that they
 * reflect what is really sent.
 */
#include "gateway/upstream_headers.hpp"

#include <array>

#include "base/ascii_text.hpp"
#include "gateway/upstream_credentials.hpp"

namespace tessary::gateway {
namespace {

// Entries in these tables must be lower case, because listed compares exactly and its callers
// lower the header name first. Authorization and x-api-key are here because build_upstream_headers
// decides on them separately.
constexpr std::array<std::string_view, 10> kNeverCopied = {
    "host",           "authorization",     "x-api-key",       "x-goog-api-key",      "connection",
    "content-length", "transfer-encoding", "accept-encoding", "proxy-authorization", "cookie"};
constexpr std::array<std::string_view, 12> kNotCopiedForSubscriptions = {
    "chatgpt-account-id",   "openai-organization",  "openai-project", "x-xai-token-auth",      "user-agent",
    "anthropic-version",    "anthropic-beta",       "editor-version", "editor-plugin-version", "copilot-integration-id",
    "x-github-api-version", "x-grok-model-override"};
constexpr std::array<std::string_view, 6> kSecretNames = {"authorization",       "x-api-key", "x-goog-api-key",
                                                          "proxy-authorization", "cookie",    "chatgpt-account-id"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N> &names, std::string_view name) {
  for (std::string_view entry : names)
    if (entry == name) return true;
  return false;
}

bool skipped_for_subscription(std::string_view name) {
  // The prefix catches the whole "x-grok-" family, including names the table does not hold.
  return listed(kNotCopiedForSubscriptions, name) || name.starts_with("x-grok-");
}

std::string client_header(const http::fields &headers, std::string_view name) {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : std::string(found->value());
}

void collect_secrets(UpstreamHeaders &out) {
  for (const net::HttpHeader &header : out.headers) {
    if (!listed(kSecretNames, base::lower_ascii(header.name)) || header.value.empty()) continue;
    out.secrets.push_back(header.value);
    // The bare token is kept as well, since a text may quote it without the scheme. The size test
    // keeps a lone "Bearer " from adding an empty secret.
    if (header.value.starts_with("Bearer ") && header.value.size() > 7) out.secrets.push_back(header.value.substr(7));
  }
}

}  // namespace

UpstreamHeaders build_upstream_headers(const ForwardValues &values, const http::fields &client_headers,
                                       const std::vector<std::string> &managed_credentials,
                                       const std::vector<net::HttpHeader> &subscription_headers,
                                       std::string_view sent_model) {
  UpstreamHeaders out;
  const RouteTarget &target = *values.target;
  if (auto authorization = client_authorization_for_upstream(target, client_header(client_headers, "authorization"),
                                                             managed_credentials))
    out.headers.push_back({"authorization", std::move(*authorization)});
  if (values.upstream_protocol == "anthropic-messages") {
    std::string key;
    // An official target gets the client's key or none at all, with no fallback to the
    // connection's token. A subscription gets no key here; its own headers follow later.
    if (target.official)
      key = client_header(client_headers, "x-api-key");
    else if (!values.subscription)
      key = target.provider.bearer_token;
    if (!key.empty()) out.headers.push_back({"x-api-key", std::move(key)});
    // Accounts with this prefix get no version here, and the loop below drops the client's, so it
    // can come only from subscription_headers.
    if (!target.provider.subscription_account_id.starts_with("claude-subscription-")) {
      std::string version = client_header(client_headers, "anthropic-version");
      out.headers.push_back({"anthropic-version", version.empty() ? "2023-06-01" : std::move(version)});
    }
  }

  // Stripping edits the fields, so it works on a copy.
  http::fields copied = client_headers;
  strip_hop_by_hop_headers(copied);
  for (const auto &field : copied) {
    const std::string name = base::lower_ascii(field.name_string());
    if (listed(kNeverCopied, name) || (values.subscription && skipped_for_subscription(name))) continue;
    // Set above from the client's value or the default.
    if (name == "anthropic-version" && values.upstream_protocol == "anthropic-messages") continue;
    if (passes_version_header(target, name)) {
      out.omitted_version = true;
      continue;
    }
    out.headers.push_back({name, std::string(field.value())});
  }
  if (values.subscription) {
    for (const net::HttpHeader &header : subscription_headers) {
      out.headers.push_back(header);
      out.account_header_names.push_back(base::lower_ascii(header.name));
    }
    // The client's own override was dropped by the filter above, so this value follows the model
    // actually sent in the body.
    if (target.provider.subscription_account_id.starts_with("grok-") && !sent_model.empty())
      out.headers.push_back({"x-grok-model-override", std::string(sent_model)});
  }
  collect_secrets(out);
  return out;
}

}  // namespace tessary::gateway
