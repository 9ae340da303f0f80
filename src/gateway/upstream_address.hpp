#pragma once
// Where a prepared model request goes: the upstream URL from the connection's base
// URL, the kind of target and request, and the upstream dialect; and the query pairs
// that follow it.
#include <string>
#include <string_view>

namespace tessary::gateway {

struct UpstreamAddressInput {
  std::string_view base_url;           // the target's base URL (any API suffix is removed here)
  std::string_view path;               // the client's request path
  std::string_view query;              // what followed the "?", "" for none
  std::string_view upstream_protocol;  // "responses", "chat-completions" or "anthropic-messages"
  bool oauth = false;                  // the target is an account-login backend (Codex path layout)
  bool get = false;
  bool wham = false;  // the path begins with "/backend-api/wham"
  bool compaction_emulated = false;
};

// strip_api_route_suffix(base URL), then the suffix of the first rule that holds, then
// "?" + the query when there is one:
//   oauth and wham             the path without its leading "/backend-api"
//   oauth and GET              "/codex/models"
//   oauth and a real compact   "/codex/responses/compact"
//   oauth                      "/codex/responses"
//   GET                        "/models"
//   a real compact             "/responses/compact"
//   Messages upstream          "/messages" after a "/v<digits>" segment, else "/v1/messages"
//   Chat upstream              "/chat/completions"
//   otherwise                  "/responses"
std::string upstream_url(const UpstreamAddressInput &input);

// Whether one of the query's "&"-separated pairs has this name (with or without a value).
bool find_query_pair(std::string_view query, std::string_view name);
// The query without the pairs of this name; the others keep their order.
std::string drop_query_pair(std::string_view query, std::string_view name);

}  // namespace tessary::gateway
