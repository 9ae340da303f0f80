#pragma once
// A ChatGPT account signed in directly with the identity service: the authorization code
// with PKCE (S256), a callback server on 127.0.0.1 that receives the browser's redirect,
// the code exchange, the id token verified against the service's published keys, and the
// account added to (or refreshed in) the vault. A watcher ends a flow nobody finishes.
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "accounts/sign_in_flows.hpp"
#include "base/result.hpp"

namespace tessary::accounts {

// The identity service's client under which it registers one client per agent login.
inline constexpr std::string_view kAgentClientId = "tessary_agent_client";
// Longest callback query read.
inline constexpr std::size_t kCallbackQueryLimit = 16384;

// Binds the callback server, records the "waiting" flow with its authorization address
// and starts the server and the watcher on the context's executor. `context` must
// outlive those tasks.
Status start_chatgpt_sign_in(SignInContext &context, const std::string &account_id);

// What the callback server answers for the raw query of GET /auth/callback that reached
// the server of flow `flow_id`: the HTTP status and the HTML page (sign_in_page.hpp), in
// the language of the flows' `page_language`.
boost::asio::awaitable<std::pair<unsigned, std::string>> complete_chatgpt_authorization(SignInContext &context,
                                                                                        std::string flow_id,
                                                                                        std::string raw_query);

// S256 challenge of a PKCE verifier.
std::string pkce_challenge(std::string_view verifier);

}  // namespace tessary::accounts
