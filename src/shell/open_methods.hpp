#pragma once
// Folders and web pages opened with the desktop's own programs.
//
//   openDataFolder                  the trace root; null
//   openLogFolder                   the log root; null
//   openBackupFolder [id?]          without an id the backups folder (created private
//                                   when missing); null. With an id (the SHA-256 hex of
//                                   a listed backup's path) the file manager selects the
//                                   backup: {"selected": true}, or its folder is opened:
//                                   {"selected": false}; "备份已不存在，请刷新列表" when no
//                                   listed backup has that id
//   openSetupWebsite [link id]      the embedded setup link of this machine's branch
//   openSubscriptionUsage [platform]  "subscription-<platform>-usage" for chatgpt, grok,
//                                   copilot, claude or cursor, else "无效的订阅用量入口"
//   beginSubscriptionSignIn {platform, accountId}
//                                   starts the sign-in, then opens the authorization
//                                   address of the flow just begun in the browser; the
//                                   accounts snapshot. When the browser cannot be
//                                   opened every pending sign-in is cancelled and the
//                                   answer is "无法打开系统浏览器，请重试"
// A link that is missing, not https, or carries a user name or password is refused with
// "无效官方链接".
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/reveal.hpp"
#include "shell/main_layer.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

// The "linux" branch for this machine ("x64", or "arm64" on aarch64).
std::string_view setup_links_machine();
// The checked https address of link `id` in `branch` of the embedded table.
Result<std::string> setup_link(std::string_view id, std::string_view platform = "linux",
                               std::string_view machine = setup_links_machine());

void add_open_methods(MainLayer &layer, platform::RevealPrograms programs = {});

}  // namespace tessary::shell
