#pragma once
// The subscription-account methods of the core dispatcher: the router's notices, the
// test authorization address, linking an account as a connection, renaming, removing
// and routing accounts, and signing out an imported account. They keep the settings in
// step (`connections`, `removedSubscriptionAccounts`, `importedSubscriptionAccounts`);
// the account stores change only through their own writers, file first, memory after.
// Each runs with the application state locked by its caller.
#include <nlohmann/json.hpp>

#include <string>

#include "base/result.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

inline constexpr const char *kIsolatedAuthorizationUrlOnly = "仅隔离订阅回归可读取授权 URL";
inline constexpr const char *kInvalidSubscriptionAccount = "无效订阅账号";
inline constexpr const char *kAccountRemovedFromApp = "此账号已从 Tessary 移除，请重新添加或导入";
inline constexpr const char *kAccountLabelRule = "账号名称须为 1–80 个字符";
inline constexpr const char *kOfficialLabelFixed = "官方账号名称由登录信息提供";
inline constexpr const char *kChooseAccountsToRemove = "请选择要移除的账号";
inline constexpr const char *kFinishSignInFirst = "请先完成或取消当前账号授权，再移除账号";
inline constexpr const char *kAccountsChanged = "账号已变化，请刷新后重试";
inline constexpr const char *kSwitchClientsFirst = "请先在模型页切换以下客户端，再移除配置：";
inline constexpr const char *kPolicyAccountElsewhere = "策略中的账号不属于此订阅";
inline constexpr const char *kInvalidAccountPolicy = "无效账号策略";
inline constexpr const char *kRoutingFileChanged = "账号策略已在外部修改，原文件已保留。请重新打开应用后重试。";

// "getSubscriptionNotices": the router's notices [{id, message}], oldest first.
Result<nlohmann::json> get_subscription_notices(Dadod &state);
// "subscriptionTestAuthorizationUrl": the pending sign-in's address, in isolated
// subscription runs only.
Result<nlohmann::json> subscription_test_authorization_url(Dadod &state);
// "connectSubscriptionAccount" with the account id: the providers snapshot.
Result<nlohmann::json> connect_subscription_account(Dadod &state, const nlohmann::json &account_id);
// "renameSubscriptionAccount" with {accountId, label}: the providers snapshot.
Result<nlohmann::json> rename_subscription_account(Dadod &state, const nlohmann::json &params);
// "removeSubscriptionAccounts" with the account ids: the providers snapshot. The
// accounts' logins stay; signing out clears them.
Result<nlohmann::json> remove_subscription_accounts(Dadod &state, const nlohmann::json &ids);
// "signOutSubscriptionAccount" with an account id or {accountId, accountKey}. An imported
// account only loses its registration, no service is asked: {"revoked": false,
// "unlinked": true}. Any other account is signed out by the account services.
Result<nlohmann::json> sign_out_subscription_account(Dadod &state, const nlohmann::json &argument);
// "setSubscriptionRouting" with {platform, policy}: the accounts snapshot.
Result<nlohmann::json> set_subscription_routing(Dadod &state, const nlohmann::json &params);

}  // namespace tessary::core
