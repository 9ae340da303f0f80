/*
 * Fetches the models a subscription account may use from the account's vendor and turns them into
 * model entries. A coroutine picks the endpoint, headers and client by the kind of the account id
 * and filters the answer; the public functions run it to its end and work with the finished
 * result. Loading for the router first selects an account, then fetches its directory, and only
 * after a successful fetch replaces that account's model ids in the shared routing state, under
 * its mutex.
 */
#include "core/subscription_model_directory.hpp"

#include <set>
#include <utility>
#include <variant>

#include "accounts/account_kinds.hpp"
#include "accounts/account_selection.hpp"
#include "accounts/accounts_snapshot.hpp"
#include "accounts/credentials.hpp"
#include "accounts/cursor_service.hpp"
#include "accounts/off_thread.hpp"
#include "accounts/token_response.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/connection_cache.hpp"
#include "clients/model_entries.hpp"
#include "core/core_messages.hpp"
#include "gateway/forward_upstream.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

using EntryReader = std::optional<json> (*)(const json &);

// Which list of the vendor's answer holds the models, how each becomes an entry, and
// what is said when the answer has no such list.
struct DirectoryForm {
  const char *list;
  EntryReader entry;
  const char *invalid;
};

// Cursor does not reach this table, since vendor_directory answers for it earlier. Any kind not
// named here is read with the ChatGPT form.
DirectoryForm directory_form(const std::string &kind) {
  if (kind == "claude") return {"data", clients::anthropic_model_entry, "无效 Claude 订阅模型目录"};
  if (kind == "copilot") return {"data", clients::copilot_models_from_endpoint, "无效 Copilot 订阅模型目录"};
  if (kind == "grok") return {"data", clients::xai_model_entry, "无效 Grok 订阅模型目录"};
  return {"models", clients::chatgpt_models_from_directory, "无效订阅模型目录"};
}

// Grok has no branch here although it has its own directory form: it shares the client of the
// remaining kinds. The reference points into the stores, which must outlive its use.
const accounts::ServiceClient &client_for(const accounts::SubscriptionStores &stores, const std::string &kind) {
  if (kind == "copilot") return stores.clients.github;
  if (kind == "claude") return stores.clients.claude;
  return stores.clients.openai;
}

// An empty list is a valid answer and gives an empty array; only a missing list or one that is not
// an array fails. Elements the reader gives nothing for are dropped, so three elements with one
// unreadable give two entries, in the vendor's order.
Result<json> entries_of(const json &answer, const DirectoryForm &form) {
  const json *list = base::json_member(answer, form.list);
  if (list == nullptr || !list->is_array()) return fail(form.invalid);
  json entries = json::array();
  for (const json &element : *list)
    if (auto entry = form.entry(element)) entries.push_back(std::move(*entry));
  return entries;
}

// Asio's coroutine frame is released by its own operator delete, which hands back what its
// operator new took from aligned_alloc; GCC 12 takes the pair for a mismatch once the frame
// is inlined into the caller (GCC bug 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<json>> vendor_directory(accounts::SubscriptionStores &stores, std::string account_id) {
  // The account id is a by-value parameter so that the coroutine keeps its own copy across
  // suspensions. The stores are only referenced and must stay alive until it ends.
  const std::string kind = accounts::account_provider_kind(account_id);
  if (kind == "cursor") {
    TSY_CO_ASSIGN_OR_RETURN(auto reply, co_await accounts::fetch_cursor_models(stores, account_id));
    const json *models = base::json_member(reply, "models");
    if (models == nullptr || !models->is_array()) co_return fail(kCursorModelDirectoryInvalid);
    json entries = json::array();
    for (const json &element : *models)
      if (auto entry = clients::cursor_models_from_directory(element)) entries.push_back(std::move(*entry));
    co_return entries;
  }
  TSY_CO_ASSIGN_OR_RETURN(auto token, co_await accounts::ensure_fresh_credentials(stores, account_id));
  TSY_CO_ASSIGN_OR_RETURN(auto base, accounts::subscription_base_url(stores, account_id));
  TSY_CO_ASSIGN_OR_RETURN(auto headers, accounts::subscription_auth_headers(stores, account_id));
  // Without its trailing slashes "base/v1//" gives "base/v1/models" and no doubled slash. The
  // empty test comes first because back() on an empty string is undefined.
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  net::AsyncHttpRequest request;
  request.url = url + (accounts::is_official_account_id(account_id) ? "/codex/models?client_version=1.0.0" : "/models");
  request.headers = std::move(headers);
  request.headers.push_back({"authorization", "Bearer " + token});
  net::HttpSendOutcome outcome = co_await client_for(stores, kind).send(std::move(request));
  // A request that was not answered and an answer that could not be read end in the same message,
  // so the caller does not see which one happened.
  if (std::holds_alternative<net::HttpSendFailure>(outcome)) co_return fail(kSubscriptionDirectoryRequestFailed);
  Result<json> answer = co_await accounts::read_token_response(std::move(std::get<net::AsyncHttpAnswer>(outcome)));
  if (!answer.ok()) co_return fail(kSubscriptionDirectoryRequestFailed);
  co_return entries_of(*answer, directory_form(kind));
}
#pragma GCC diagnostic pop

}  // namespace

Result<json> fetch_subscription_model_directory(accounts::SubscriptionStores &stores, const store::Provider &connection,
                                                const std::string &account_id) {
  auto entries = accounts::run_to_end_here(vendor_directory(stores, account_id));
  // An empty optional means the run gave no result at all, unlike a Result that holds an error, so
  // it is tested before anything is read through it.
  if (!entries) return fail(std::string(gateway::kSubscriptionStoreClosed));
  // A failed read returns before the write below, so the Copilot file of an earlier success stays
  // as it was.
  if (!entries->ok() || accounts::account_provider_kind(account_id) != "copilot") return std::move(*entries);
  const json document = {{"baseUrl", connection.base_url}, {"adapter", connection.adapter}, {"entries", **entries}};
  TSY_TRY(store::replace_file_atomically(catalog::connection_models_cache_path(stores.data_root, connection.id),
                                         base::wire_json(document)));
  return std::move(*entries);
}

Result<json> load_subscription_models(const std::shared_ptr<accounts::SubscriptionStores> &stores,
                                      const std::shared_ptr<accounts::SignInFlows> &flows,
                                      const std::shared_ptr<accounts::RoutingState> &routing,
                                      const std::string &account_id, bool official_installed) {
  TSY_ASSIGN_OR_RETURN(auto snapshot,
                       accounts::subscription_accounts_snapshot(*stores, *flows, *routing, official_installed));
  TSY_ASSIGN_OR_RETURN(
      auto lease, accounts::select_subscription_account(stores->policies, routing, account_id, snapshot, "", "", {}));
  // The router may choose another account than the one asked for, so the connection, the fetch and
  // the model set below all go by the chosen id. The lease is a local and lasts until the function
  // returns.
  const std::string chosen = lease.account_id();
  TSY_ASSIGN_OR_RETURN(auto connection, accounts::subscription_provider(*stores, chosen));
  // An id that is empty or ends in a slash, such as "abc/", has no last path component and is
  // refused before any request.
  if (std::filesystem::path(chosen).filename().empty()) return fail(kAccountDirectoryUnavailable);
  auto directory = fetch_subscription_model_directory(*stores, connection, chosen);
  if (!directory.ok()) return directory;
  if (directory->is_array()) {
    // The ids are gathered before the mutex is taken, which keeps the locked part to one
    // assignment. Entries without a text id stay in the answer but not in the set.
    std::set<std::string> ids;
    for (const json &entry : *directory) {
      const json &id = base::json_member_or_null(entry, "id");
      if (id.is_string()) ids.insert(id.get<std::string>());
    }
    std::lock_guard lock(routing->mutex);
    // The set is replaced, not merged: after {a, b}, a directory with b and c leaves {b, c}.
    routing->account_models[chosen] = std::move(ids);
  }
  return directory;
}

}  // namespace tessary::core
