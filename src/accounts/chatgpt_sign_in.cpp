/*
 * Signs an account in with an authorization code and PKCE, and stores it in the vault.
 * start_chatgpt_sign_in binds a loopback port, files a "waiting" flow and spawns two tasks sharing
 * one CallbackSession: accept_callbacks, which hands connections to serve_callback, and
 * watch_flow, which times the flow out and closes the acceptor. The redirect reaches
 * complete_chatgpt_authorization, which marks the flow "exchanging", talks to the identity service
 * without locks, then sets "complete" or "failed" and wakes the watcher. Where both mutexes are
 * held, the flows' mutex is taken before the vault's.
 */
#include "accounts/chatgpt_sign_in.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "accounts/accounts_messages.hpp"
#include "accounts/chatgpt_token_response.hpp"
#include "accounts/id_tokens.hpp"
#include "accounts/sign_in_page.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/token_response.hpp"
#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "net/loopback_http.hpp"
#include "net/request_target.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;

constexpr std::string_view kScopes = "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
constexpr std::size_t kKeySetLimit = 1048576;
// A browser sends the redirect at once; a connection that stalls is dropped.
constexpr auto kConnectionTimeout = std::chrono::seconds(30);
// The request line carries the query; room for it past the query cap so that an
// over-long one is answered rather than cut off.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Connections the callback server holds at once: a browser opens a few. Past it, the
// one that has waited longest for its request makes room for the newcomer.
constexpr std::size_t kMostCallbackConnections = 16;

using Page = SignInPage;

// Takes the flows' mutex itself, so it must be called before the caller locks it.
std::string page_language(const SignInContext &context) {
  std::lock_guard lock(context.flows.mutex);
  return context.flows.page_language;
}

std::filesystem::path vault_path(const SubscriptionStores &stores) {
  return stores.data_root / "subscription-accounts.json";
}

// One open connection of a callback server.
struct CallbackConnection {
  // Points into the stream in serve_callback's frame, so the entry must be gone before that frame
  // ends.
  tcp::socket *socket = nullptr;
  bool waiting = true;  // its request has not been read yet
};

// The callback server and watcher of one flow, alive until both have ended.
struct CallbackSession {
  // The timer takes its executor from the member `acceptor`, which must therefore stay declared
  // before it.
  CallbackSession(SignInContext &c, std::string id, tcp::acceptor a, std::uint16_t p)
      : context(c), flow_id(std::move(id)), acceptor(std::move(a)), port(p), timer(acceptor.get_executor()) {}
  SignInContext &context;
  std::string flow_id;
  tcp::acceptor acceptor;
  std::uint16_t port;
  asio::steady_timer timer;
  bool ended = false;  // the flow finished or was cancelled; touched on the executor only
  // Open connections by arrival, oldest first; touched on the executor only.
  std::map<std::uint64_t, CallbackConnection> connections;
  // Raised before use, so the first key is 1; growing keys are what keeps the map in order of
  // arrival.
  std::uint64_t arrivals = 0;
};

// The flow keeps this function, so it holds the session weakly: a finished session and its
// acceptor are not kept alive by the flow's record. Posting moves the work onto the executor,
// where `ended` and the timer may be touched, and lets callers wake while holding the flows'
// mutex. The flag is set as well as the timer cancelled, since the watcher may not be waiting yet.
std::function<void()> wake_for(const std::shared_ptr<CallbackSession> &session) {
  std::weak_ptr<CallbackSession> weak = session;
  asio::any_io_executor executor = session->context.executor;
  return [weak, executor] {
    asio::post(executor, [weak] {
      if (auto alive = weak.lock()) {
        alive->ended = true;
        alive->timer.cancel();
      }
    });
  };
}

// Sets the failure into the flow and `lastLoginFailure`; the flows' mutex is held.
void record_failure(SignInContext &context, SignInFlow &flow, const std::string &message) {
  flow.status = "failed";
  flow.error = message;
  std::lock_guard vault_lock(context.stores.vault_mutex);
  // The change is made on a copy that replaces the vault only once saved, so memory does not run
  // ahead of the file.
  Vault next = context.stores.vault;
  next.last_login_failure = LoginFailure{flow.id, message, context.stores.now_seconds()};
  // The failure is shown from the flow anyway; a vault that cannot be written keeps
  // its previous record.
  if (save_vault(vault_path(context.stores), next).ok()) context.stores.vault = std::move(next);
}

// The id and status are checked because a newer flow may have taken this kind's place, or a
// callback may already be exchanging its code; neither is to be failed by this timer.
void time_out_flow(SignInContext &context, const std::string &flow_id) {
  std::lock_guard lock(context.flows.mutex);
  auto it = context.flows.by_kind.find(kChatgptKind);
  if (it == context.flows.by_kind.end() || it->second.id != flow_id || it->second.status != "waiting") return;
  record_failure(context, it->second, kSignInTimedOut);
  context.flows.changed.notify_all();
}

asio::awaitable<void> watch_flow(std::shared_ptr<CallbackSession> session) {
  // The flow can be woken before this task first runs, when there is no wait to cancel yet; the
  // flag then skips the wait.
  if (!session->ended) {
    session->timer.expires_after(session->context.sign_in_timeout);
    auto [ec] = co_await session->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A timer that expired just before cancel() still completes without an error, so `ended` is
    // checked too.
    if (!ec && !session->ended) time_out_flow(session->context, session->flow_id);
  }
  beast::error_code ignored;
  // No new connections after this. Those already in serve_callback hold the session themselves and
  // can still send their page.
  session->acceptor.close(ignored);
}

asio::awaitable<void> serve_callback(std::shared_ptr<CallbackSession> session, std::uint64_t arrival,
                                     tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  session->connections[arrival] = CallbackConnection{&stream.socket(), true};
  // Drops the entry on every way out. Declared after `stream`, it is destroyed first, so the map
  // does not keep a pointer to a dead socket. Erasing by key does nothing if make_callback_room
  // has already removed the entry.
  struct Forget {
    CallbackSession &session;
    std::uint64_t arrival;
    ~Forget() { session.connections.erase(arrival); }
  } forget{*session, arrival};
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kCallbackQueryLimit);
  stream.expires_after(kConnectionTimeout);
  auto [ec, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // The entry can be missing even after a good read: make_callback_room may have removed it while
  // the finished read was waiting to resume.
  if (auto it = session->connections.find(arrival); it != session->connections.end()) it->second.waiting = false;
  const auto &request = parser.get();
  const std::string target(request.target());
  // Without a question mark this is npos, and substr(0, npos) is the whole target, so a bare
  // /auth/callback is still served, with an empty query.
  const std::size_t question = target.find('?');
  net::LoopbackAnswer answer;
  if (!net::is_loopback_host(net::visible_header(request, http::field::host), session->port)) {
    // A page of another site reaching this port under a name of its own.
    answer.status = 403;
  } else if (request.method() != http::verb::get || target.substr(0, question) != "/auth/callback") {
    answer.status = 404;
  } else {
    // The exchange may outlast a connection's 30 seconds, so the clock stops here and starts
    // afresh for the answer.
    stream.expires_never();
    std::string query;
    if (question != std::string::npos) query = target.substr(question + 1);
    Page page = co_await complete_chatgpt_authorization(session->context, session->flow_id, std::move(query));
    answer = {page.first, "text/html; charset=utf-8", std::move(page.second), {}};
  }
  stream.expires_after(kConnectionTimeout);
  co_await net::send_loopback_answer(stream, request.version(), false, std::move(answer));
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Room for one more connection below the limit (or, `always`, out of descriptors): the
// connection that has waited longest for its request is closed.
bool make_callback_room(CallbackSession &session, bool always) {
  // The newcomer is not in the map yet: with 15 connections open there is room for it, with 16 one
  // must go.
  if (!always && session.connections.size() < kMostCallbackConnections) return true;
  for (auto it = session.connections.begin(); it != session.connections.end(); ++it) {
    if (!it->second.waiting) continue;
    beast::error_code ignored;
    // Closing the socket fails its pending read, which ends that serve_callback. The entry is
    // erased at once so the count is right for the next check.
    it->second.socket->close(ignored);
    session.connections.erase(it);
    return true;
  }
  // Connections whose request has been read are not cut off, since one may be in the middle of an
  // exchange; the caller closes the newcomer instead.
  return false;
}

// Serves the owner's programs alone, as every loopback listener here does.
asio::awaitable<void> accept_callbacks(std::shared_ptr<CallbackSession> session) {
  CallbackSession &s = *session;
  // The reference stays valid because this coroutine's own `session` parameter holds the object.
  net::OwnerAcceptor owners(s.acceptor, [&s] { return make_callback_room(s, true); });
  for (;;) {
    std::optional<tcp::socket> socket = co_await owners.next(s.context.executor);
    if (!socket) co_return;
    if (!make_callback_room(s, false)) {
      beast::error_code ignored;
      socket->close(ignored);
      continue;
    }
    asio::co_spawn(s.context.executor, serve_callback(session, ++s.arrivals, std::move(*socket)), asio::detached);
  }
}

std::string authorization_address(const SubscriptionStores &stores, const SignInFlow &flow, std::string_view host_id) {
  // Only the challenge goes to the browser. The verifier is first sent with the code, proving that
  // the exchange comes from whoever began the flow.
  FormFields fields = {{"client_id", flow.client_id},
                       {"ext_agent_host_id", std::string(host_id)},
                       {"response_type", "code"},
                       {"redirect_uri", flow.redirect_uri},
                       {"resource", std::string(kOpenAiResource)},
                       {"scope", std::string(kScopes)},
                       {"state", flow.state},
                       {"nonce", flow.nonce},
                       {"code_challenge", pkce_challenge(flow.code_verifier)},
                       {"code_challenge_method", "S256"}};
  // A renewed sign-in hints at the stored account, leaving out hints it has no value for; a first
  // one gives a name for the agent instead.
  if (flow.selected) {
    if (!flow.selected->id_token.empty()) fields.emplace_back("id_token_hint", flow.selected->id_token);
    if (!flow.selected->email.empty()) fields.emplace_back("login_hint", flow.selected->email);
  } else {
    fields.emplace_back("agent_name_hint", "Tessary");
  }
  return stores.endpoints.openai_issuer + "/api/accounts/authorize?" + form_encode(fields);
}

// The identity service's published keys.
asio::awaitable<Result<json>> fetch_key_set(const SubscriptionStores &stores) {
  net::AsyncHttpRequest request;
  request.url = stores.endpoints.openai_issuer + "/.well-known/jwks.json";
  request.headers = {{"accept", "application/json"}};
  net::HttpSendOutcome outcome = co_await stores.clients.openai.send(std::move(request));
  if (auto *failure = std::get_if<net::HttpSendFailure>(&outcome))
    co_return fail(std::string(kIdentityCheckFailedPrefix) +
                   std::string(failure->timeout ? kRefreshWaitedTooLong : kAuthServiceUnreachable));
  auto &answer = std::get<net::AsyncHttpAnswer>(outcome);
  CappedBody body = co_await read_capped_body(*answer.body, kKeySetLimit);
  if (body.broken) co_return fail(kIdentityCheckInterrupted);
  std::optional<json> keys = base::try_parse_json(body.bytes);
  // Checks the shape only: {"keys": []} passes here, and verify_id_token then decides whether a
  // key fits.
  if (answer.status < 200 || answer.status > 299 || body.too_large || !keys || !keys->is_object() ||
      !base::json_member_or_null(*keys, "keys").is_array())
    co_return fail(kIdentityUnverifiable);
  co_return std::move(*keys);
}

// The flow's secrets as the callback found them.
struct CallbackFlow {
  // Copied while the flows' mutex is held, so the exchange can run without it and is not affected
  // if the flow is replaced meanwhile.
  std::string id;
  std::optional<Account> selected;
  std::string client_id;
  std::string nonce;
  std::string code_verifier;
  std::string redirect_uri;
};

std::optional<std::string> query_value(const net::QueryPairs &pairs, std::string_view name) {
  return net::last_query_value(pairs, name);
}

// Steps from the authorization's answer to the account to store, without any lock.
asio::awaitable<Result<Account>> exchange_for_account(SignInContext &context, const CallbackFlow &flow,
                                                      const net::QueryPairs &pairs) {
  const SubscriptionStores &stores = context.stores;
  // Checked first, because a refused authorization comes back with an error in place of a code.
  if (auto error = query_value(pairs, "error")) {
    co_return fail(*error == "access_denied" ? kSignInAccessDenied : kSignInNotAuthorized);
  }
  std::string client_id;
  // Settles which client redeems the code. A returned id other than the shared agent client is
  // used, but must equal the selected account's: "c2" for an account stored under "c1" fails. If
  // nothing or the shared id comes back, the selected account's client serves; a first sign-in
  // then fails, having no client of its own.
  const std::string returned = query_value(pairs, "client_id").value_or("");
  if (!returned.empty() && returned != kAgentClientId) {
    client_id = returned;
    if (flow.selected && client_id != flow.selected->client_id) co_return fail(kSignInForeignClient);
  } else if (flow.selected) {
    client_id = flow.selected->client_id;
  } else {
    co_return fail(kAccountRegistrationIncomplete);
  }
  const std::optional<std::string> code = query_value(pairs, "code");
  if (!code) co_return fail(kCallbackWithoutCode);

  // The redirect address must be the very one sent in the authorization request, or the service
  // refuses the code.
  const FormFields form = {{"grant_type", "authorization_code"},
                           {"client_id", client_id},
                           {"code", *code},
                           {"code_verifier", flow.code_verifier},
                           {"redirect_uri", flow.redirect_uri},
                           {"resource", std::string(kOpenAiResource)}};
  Result<json> reply = co_await post_token_request(stores, form);
  if (!reply.ok()) co_return fail(kTokenExchangeFailedPrefix + reply.error());
  // Filled in two steps: tokens, scopes and expiry from the reply, then the identity from the
  // verified claims.
  Account account;
  if (Status parsed = parse_chatgpt_token_response(*reply, account, stores.now_seconds()); !parsed.ok())
    co_return fail(parsed.error());

  TSY_CO_ASSIGN_OR_RETURN(auto keys, co_await fetch_key_set(stores));
  // Issuer, client and nonce tie the token to this service and this flow; without the nonce, a
  // token issued for another sign-in could pass.
  TSY_CO_ASSIGN_OR_RETURN(auto claims, verify_id_token(base::json_text_member(*reply, "id_token"), keys,
                                                       IdTokenExpectations{stores.endpoints.openai_issuer, client_id,
                                                                           flow.nonce, stores.now_seconds()}));
  // The browser may be signed in as somebody else; storing that login would not renew the account
  // the user picked.
  if (flow.selected && claims.subject != flow.selected->subject) co_return fail(kSignedInAccountMismatch);

  // Provisional: store_account puts the stored id in its place when the login is already known.
  TSY_CO_ASSIGN_OR_RETURN(auto id, random_token(18));
  account.id = id;
  account.subject = claims.subject;
  account.email = claims.email;
  account.chatgpt_account_id = claims.chatgpt_account_id;
  account.client_id = client_id;
  co_return account;
}

// Adds the account or replaces the one of the same login; its id, or the writer's message.
Result<std::string> store_account(SubscriptionStores &stores, Account account) {
  std::lock_guard vault_lock(stores.vault_mutex);
  Vault next = stores.vault;
  // A login is the pair of client and subject; a changed email address does not make a new
  // account.
  auto same = std::find_if(next.accounts.begin(), next.accounts.end(), [&](const Account &stored) {
    return stored.client_id == account.client_id && stored.subject == account.subject;
  });
  if (same != next.accounts.end()) {
    // Id and label survive a renewed sign-in, so references to the account still hold; the other
    // fields come from the new login.
    account.id = same->id;
    account.label = same->label;
    *same = account;
  } else {
    // With two accounts stored, the new one is labelled ChatGPT-3.
    account.label = "ChatGPT-" + std::to_string(next.accounts.size() + 1);
    next.accounts.push_back(account);
  }
  next.last_login_failure.reset();
  // Saved before it is adopted: if the write fails, the vault in memory stays as it was and the
  // sign-in is reported as failed.
  TSY_TRY(save_vault(vault_path(stores), next));
  stores.vault = std::move(next);
  return account.id;
}

}  // namespace

// The challenge encodes the raw digest bytes, as S256 requires, not their hexadecimal text.
std::string pkce_challenge(std::string_view verifier) { return base::encode_base64url(base::sha256_raw(verifier)); }

Status start_chatgpt_sign_in(SignInContext &context, const std::string &account_id) {
  tcp::acceptor acceptor(context.executor);
  // Port 0 lets the system pick a free one. This comes first because the redirect address needs
  // the number; later failures close the listener by destroying `acceptor`.
  Result<std::uint16_t> port = net::listen_on_loopback(acceptor, 0);
  if (!port.ok()) return fail(kCallbackListenerFailed);

  SignInFlow flow;
  std::string host_id;
  {
    std::lock_guard vault_lock(context.stores.vault_mutex);
    // An empty id asks for a new account. Otherwise the account is copied, since the vault may
    // change once the lock is gone.
    if (!account_id.empty()) {
      const auto &accounts = context.stores.vault.accounts;
      auto it = std::find_if(accounts.begin(), accounts.end(), [&](const Account &a) { return a.id == account_id; });
      if (it == accounts.end()) return fail(kSubscriptionAccountMissing);
      flow.selected = *it;
      flow.account_id = account_id;
    }
    host_id = context.stores.vault.host_id;
  }
  Result<std::string> state = random_token(24);
  Result<std::string> nonce = random_token(24);
  Result<std::string> verifier = random_token(48);
  Result<std::string> id = random_token(18);
  // Nothing has been filed yet, so a failure up to here leaves an earlier flow untouched.
  if (!state.ok() || !nonce.ok() || !verifier.ok() || !id.ok()) return fail(kSecureRandomUnavailable);
  flow.id = *id;
  flow.status = "waiting";
  flow.client_id = flow.selected ? flow.selected->client_id : std::string(kAgentClientId);
  flow.state = *state;
  flow.nonce = *nonce;
  flow.code_verifier = *verifier;
  flow.redirect_uri = "http://127.0.0.1:" + std::to_string(*port) + "/auth/callback";
  // Must follow the assignments above, as the address is built from the flow's client, redirect,
  // state, nonce and verifier.
  flow.authorization = {{"url", authorization_address(context.stores, flow, host_id)}};

  auto session = std::make_shared<CallbackSession>(context, flow.id, std::move(acceptor), *port);
  flow.wake = wake_for(session);
  {
    std::lock_guard lock(context.flows.mutex);
    // Overwrites an earlier flow of this kind. That flow's tasks compare ids, so they leave the
    // new one alone.
    context.flows.by_kind[std::string(kChatgptKind)] = std::move(flow);
  }
  asio::co_spawn(context.executor, accept_callbacks(session), asio::detached);
  asio::co_spawn(context.executor, watch_flow(session), asio::detached);
  return ok_status();
}

asio::awaitable<Page> complete_chatgpt_authorization(SignInContext &context, std::string flow_id,
                                                     std::string raw_query) {
  const std::string language = page_language(context);
  if (raw_query.size() > kCallbackQueryLimit) co_return sign_in_failure_page(language, kCallbackQueryTooLong);
  // The parser is given a request target, so the bare query gets a path in front.
  Result<net::QueryPairs> pairs = net::query_pairs("/?" + raw_query);
  if (!pairs.ok()) co_return sign_in_failure_page(language, kCallbackQueryInvalid);
  std::set<std::string> names;
  // A query such as code=a&code=b is refused as ambiguous, since query_value would quietly take
  // the last value.
  for (const auto &[name, value] : *pairs)
    if (!names.insert(name).second) co_return sign_in_failure_page(language, kCallbackParameterRepeated);

  CallbackFlow flow;
  {
    std::lock_guard lock(context.flows.mutex);
    auto it = context.flows.by_kind.find(kChatgptKind);
    if (it == context.flows.by_kind.end() || it->second.id != flow_id || it->second.status != "waiting")
      co_return sign_in_failure_page(language, kCallbackFlowEnded);
    SignInFlow &current = it->second;
    // A missing state counts as a mismatch. The flow stays "waiting", so the genuine redirect can
    // still complete it.
    if (query_value(*pairs, "state") != current.state) co_return sign_in_failure_page(language, kCallbackStateMismatch);
    // Changed under the same lock as the checks, so a second redirect finds "exchanging" and
    // cannot redeem the code again.
    current.status = "exchanging";
    context.flows.changed.notify_all();
    flow = {current.id,    current.selected,      current.client_id,
            current.nonce, current.code_verifier, current.redirect_uri};
  }

  // No lock is held across this wait, so the flow may be cancelled or replaced before it returns.
  Result<Account> account = co_await exchange_for_account(context, flow, *pairs);

  std::lock_guard lock(context.flows.mutex);
  // Looked up afresh, because the earlier iterator may no longer be valid. If the flow is gone,
  // the account is dropped unstored.
  auto it = context.flows.by_kind.find(kChatgptKind);
  if (it == context.flows.by_kind.end() || it->second.id != flow.id || it->second.status != "exchanging")
    co_return sign_in_failure_page(language, kCallbackSignInCancelled);
  SignInFlow &current = it->second;
  // Stored while the flows' mutex is held, so a cancellation cannot slip in between the check
  // above and the save.
  Result<std::string> stored =
      account.ok() ? store_account(context.stores, std::move(*account)) : Result<std::string>(fail(account.error()));
  Page page;
  if (stored.ok()) {
    current.status = "complete";
    current.error.clear();
    current.account_id = *stored;
    page = sign_in_success_page(language);
  } else {
    // Takes the vault's mutex, which store_account has released by now.
    record_failure(context, current, stored.error());
    page = sign_in_failure_page(language, stored.error());
  }
  if (current.wake) current.wake();
  context.flows.changed.notify_all();
  co_return page;
}

}  // namespace tessary::accounts
