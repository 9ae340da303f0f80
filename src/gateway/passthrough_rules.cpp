/*
 * Decides whether and in what form a pass-through request may reach the client's original service.
 * The functions keep no state: the client and key read from the path lead to the traced route, and
 * route and key together tell whether the account is shared, which decides how strictly
 * credentials are treated. Paths are tested and rewritten as plain text, without a lookup of the
 * service. Only the credential step changes its caller's data, by editing the headers in place.
 */
#include "gateway/passthrough_rules.hpp"

#include <algorithm>
#include <array>

#include "base/ascii_text.hpp"
#include "gateway/client_entry.hpp"
#include "net/url_parts.hpp"

namespace tessary::gateway {

namespace {

constexpr std::array<std::string_view, 5> kCredentialHeaders = {"authorization", "x-api-key", "x-goog-api-key",
                                                                "cookie", "chatgpt-account-id"};
constexpr std::array<std::string_view, 3> kQueryCredentials = {"key", "api_key", "access_token"};
constexpr std::array<std::string_view, 3> kApiPrefixes = {"/backend-api/codex", "/v1", "/codex"};
constexpr std::string_view kLocalSubscription = "local-subscription";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences decoded; a "%" that starts none stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a final "%4" stays as it is. "%6B" gives 6 * 16 +
    // 11 = 107, the letter "k".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_managed(const std::vector<std::string> &managed, std::string_view value) {
  return std::find(managed.begin(), managed.end(), value) != managed.end();
}

// A value "x-api-key" or "authorization" may carry: visible ASCII, spaces and tabs.
bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

// The path of a URL without trailing "/" and one trailing "/codex".
std::string account_path(std::string_view url) {
  std::optional<net::UrlParts> parts = net::parse_url_parts(url);
  std::string path = parts ? parts->path : std::string();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.ends_with("/codex")) path.resize(path.size() - 6);
  return path;
}

bool url_path_ends_with(std::string_view url, std::string_view suffix) {
  std::optional<net::UrlParts> parts = net::parse_url_parts(url);
  return parts && parts->path.ends_with(suffix);
}

}  // namespace

std::string_view unknown_upstream_error() {
  return "无法确定此接口的原始上游，请检查客户端 API 地址或停止 Trace 恢复直连后重试";
}

PassThroughClient pass_through_client(std::string_view path) {
  ClientEntry entry = parse_client_entry(path);
  PassThroughClient out{entry.client, entry.rest, entry.client};
  // "backend-api/me" gets the account key, while "backend-api/codex/models" keeps "codex". The
  // client id stays "codex" in both cases.
  if (out.client == "codex" && out.rest.starts_with("backend-api/") && !out.rest.starts_with("backend-api/codex/"))
    out.key = "@account";
  return out;
}

RouteTargetPtr traced_route(const RoutingSnapshot &snapshot, std::string_view client) {
  if (client == "codex") return snapshot.codex;
  if (client == "claude") return snapshot.claude;
  return snapshot.model_client_route(client);
}

bool is_safe_pass_through_path(std::string_view path) {
  if (path.starts_with("//") || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound is inclusive because a path ending in "/" has a last, empty segment that starts at
  // its size; the step past that one ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string segment = base::lower_ascii(path.substr(start, end - start));
    // "%2E%2e" arrives here lower-cased and becomes "..", which is refused below. Each replacement
    // shortens the segment by two characters, so the loop ends.
    for (std::size_t at; (at = segment.find("%2e")) != std::string::npos;) segment.replace(at, 3, ".");
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<bool> points_at_gateway(std::string_view base_url, std::uint16_t gateway_port) {
  std::optional<net::UrlParts> parts = net::parse_url_parts(base_url);
  if (!parts) return std::nullopt;
  const std::string host = base::lower_ascii(parts->host);
  if (host != "127.0.0.1" && host != "localhost" && host != "::1" && host != "[::1]") return false;
  std::string port = parts->port;
  if (port.empty()) port = parts->scheme == "https" || parts->scheme == "wss" ? "443" : "80";
  return port == std::to_string(gateway_port);
}

std::string rewrite_pass_through_path(std::string path, const OriginalUpstream &upstream) {
  if (upstream.strip_prefix) {
    // A prefix counts only when it ends at a segment border: "/v1/models" becomes "/models", while
    // "/v1beta/models" stays whole. "/v1" alone gives an empty string. At most one prefix is taken
    // off.
    for (std::string_view prefix : kApiPrefixes) {
      if (!path.starts_with(prefix)) continue;
      std::string_view remainder = std::string_view(path).substr(prefix.size());
      if (remainder.empty() || remainder.front() == '/') return std::string(remainder);
    }
    return path;
  }
  // The "/v1" is already part of the base URL, or the entry's flag says it is carried, so sending
  // it again would double it: "/v1/files" goes on as "/files".
  if (upstream.v1_carried || url_path_ends_with(upstream.base_url, "/v1")) {
    if (path == "/v1") return std::string();
    if (path.starts_with("/v1/")) return path.substr(3);
    return path;
  }
  if (upstream.backend_carried || url_path_ends_with(upstream.base_url, "/backend-api")) {
    // Cutting 12 characters drops "/backend-api" and keeps the slash after it: "/backend-api/me"
    // becomes "/me".
    if (path.starts_with("/backend-api/")) return path.substr(12);
  }
  return path;
}

bool shares_account(const RouteTarget *route, const OriginalUpstream &upstream, std::string_view key) {
  // The null test comes first because a client that is not traced has no route to read.
  if (route == nullptr || !route->official || !route->oauth) return false;
  return key == "@account" || account_path(route->provider.base_url) == account_path(upstream.base_url);
}

std::optional<PassThroughRefusal> apply_pass_through_credentials(http::fields &headers, std::string_view query,
                                                                 const OriginalUpstream &upstream, bool account_sharing,
                                                                 const std::vector<std::string> &managed_credentials) {
  const std::string &own = upstream.credential;
  // A value that is not the original service's own but one the gateway manages for a
  // model service must never reach the original service.
  auto foreign = [&](std::string_view value) { return value != own && is_managed(managed_credentials, value); };

  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // Decoded before the lookup, so that "%6Bey=abc" is checked as "key" too.
    const std::string name = percent_decoded(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1));
    if (std::find(kQueryCredentials.begin(), kQueryCredentials.end(), name) != kQueryCredentials.end()) {
      // Without account sharing the value must equal the service's own credential. With it, the
      // client's own value may pass, but not the local token or one managed for a model service.
      // The query is only checked here, not rewritten, so a refusal is what keeps a value back.
      if ((!account_sharing && value != own) || value.find(kLocalSubscription) != std::string::npos || foreign(value))
        return PassThroughRefusal{401, std::string(kForeignQueryCredentialText)};
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }

  std::string authorization(headers[http::field::authorization]);
  // The scheme is dropped because the service's own credential is held as a bare token; with
  // "Bearer " in front the two would never compare equal.
  if (authorization.starts_with("Bearer ")) authorization.erase(0, 7);
  const std::array<std::string, 3> values = {authorization, std::string(headers["x-api-key"]),
                                             std::string(headers["x-goog-api-key"])};
  // An absent header reads as an empty value and does not stand against keeping. One bad value
  // among the three is enough to have all credential headers replaced.
  const bool keeps = account_sharing && std::none_of(values.begin(), values.end(), [&](const std::string &v) {
                       return v.find(kLocalSubscription) != std::string::npos || (!v.empty() && foreign(v));
                     });
  if (keeps) return std::nullopt;

  // Noted before the headers are erased: with no credential of the service to put in their place,
  // a request that carried one is refused, while one that carried none goes on.
  bool carried = false;
  for (std::string_view name : kCredentialHeaders) {
    carried = carried || headers.find(name) != headers.end();
    headers.erase(name);
  }
  if (!own.empty()) {
    const std::string value = upstream.header_style ? own : "Bearer " + own;
    if (!is_header_value(value)) return PassThroughRefusal{401, std::string(kInvalidOriginalCredentialText)};
    headers.set(upstream.header_style ? "x-api-key" : "authorization", value);
    return std::nullopt;
  }
  if (carried) return PassThroughRefusal{401, std::string(kForeignHeaderCredentialText)};
  return std::nullopt;
}

}  // namespace tessary::gateway
