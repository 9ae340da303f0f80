/*
 * Opens folders, backups, known web links and sign-in pages with the desktop's own programs.
 * Handlers read what they need under the state's mutex, release it, and only then start a program,
 * so a slow launch does not hold up the state. Links come from the embedded table by id and are
 * checked before use; the page supplies an id, not an address. A sign-in is started first and
 * cancelled again if its address cannot be opened.
 */
#include "shell/open_methods.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "accounts/account_operations.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/embedded_data.hpp"
#include "core/network_methods.hpp"
#include "shell/shell_messages.hpp"
#include "store/backups.hpp"
#include "store/settings.hpp"
#include "store/state_files.hpp"

namespace tessary::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The platforms for which a usage page may be asked; each name becomes part of a link id.
constexpr std::array<const char *, 5> kUsagePlatforms = {"chatgpt", "grok", "copilot", "claude", "cursor"};

// A missing or non-text argument becomes an empty string, which open_backup_folder takes as a
// request for the whole folder.
std::string first_text(const MainLayerCall &call) {
  const json &first = call_argument(call);
  return first.is_string() ? first.get<std::string>() : std::string();
}

Result<json> open_folder(const fs::path &folder, const platform::RevealPrograms &programs) {
  TSY_TRY(platform::open_with_system(folder.string(), programs));
  return json(nullptr);
}

// Looks up the backup by id and tries to select it in the file manager, else opens the folder that
// contains it. "selected" tells the page which of the two happened.
Result<json> open_backup(const MainLayerCall &call, const std::string &id, const platform::RevealPrograms &programs) {
  fs::path backup;
  {
    std::lock_guard lock(call.pilot.mutex);
    TSY_ASSIGN_OR_RETURN(auto listed, store::list_backups(call.pilot.state->data_root));
    // An id is the SHA-256 of a listed backup's path in hex, so the page can only reach backups
    // that are listed at this moment. Without a match the path stays empty.
    for (const store::BackupRecord &record : listed)
      if (base::sha256_hex(record.path.string()) == id) backup = record.path;
  }
  if (backup.empty()) return fail(core::kBackupGoneRefresh);
  if (platform::show_item_in_file_manager(backup, programs).ok()) return json({{"selected", true}});
  // A bare name has no parent path, and "/" is its own parent; neither leaves a containing folder
  // to open.
  if (!backup.has_parent_path() || backup.parent_path() == backup) return fail(kBackupFolderInvalid);
  TSY_TRY(platform::open_with_system(backup.parent_path().string(), programs));
  return json({{"selected", false}});
}

// With an id this shows that one backup; without one it opens the folder of all backups.
Result<json> open_backup_folder(const MainLayerCall &call, const platform::RevealPrograms &programs) {
  const std::string id = first_text(call);
  if (!id.empty()) return open_backup(call, id, programs);
  fs::path folder;
  {
    std::lock_guard lock(call.pilot.mutex);
    const fs::path &root = call.pilot.state->data_root;
    // Prepared before opening, and a failure ends the call here, so the file manager is started
    // only with a folder that was prepared.
    TSY_ASSIGN_OR_RETURN(auto prepared, store::prepare_private_directory(root, store::backups_dir(root)));
    folder = std::move(prepared);
  }
  return open_folder(folder, programs);
}

Result<json> open_link(const std::string &id, const platform::RevealPrograms &programs) {
  TSY_ASSIGN_OR_RETURN(auto url, setup_link(id));
  TSY_TRY(platform::open_with_system(url, programs));
  return json(nullptr);
}

// The sign-in is started without the state's lock; its authorization address then goes
// to the system's browser. A sign-in nobody can reach is not left waiting.
Result<json> begin_sign_in(const MainLayerCall &call, const platform::RevealPrograms &programs) {
  // The answer is kept back until the browser has been started, so the page learns of a sign-in
  // only when its address was handed over.
  TSY_ASSIGN_OR_RETURN(auto answer, core::begin_sign_in_outside_lock(call.pilot, call_argument(call)));
  std::shared_ptr<accounts::SignInFlows> flows;
  {
    std::lock_guard lock(call.pilot.mutex);
    // Copying the shared pointer keeps the flows alive after the lock is released, while the
    // address is read from them.
    flows = call.pilot.state->sign_in_flows;
  }
  TSY_ASSIGN_OR_RETURN(auto url, accounts::pending_authorization_url(*flows));
  if (!platform::open_with_system(url, programs).ok()) {
    (void)core::cancel_sign_ins_outside_lock(call.pilot);
    // Reached after the pending sign-in has been cancelled, so a new attempt does not meet the old
    // one.
    return fail(kSystemBrowserUnavailable);
  }
  return answer;
}

}  // namespace

// Names the machine as the link table does. Both spellings of 64-bit ARM give "arm64"; other
// machines, and a failing uname, give "x64".
std::string_view setup_links_machine() {
  struct utsname name {};
  if (::uname(&name) == 0 && (std::strcmp(name.machine, "aarch64") == 0 || std::strcmp(name.machine, "arm64") == 0))
    return "arm64";
  return "x64";
}

// Walks the table from platform to machine to id. A gap at one of these levels and an unsuitable
// address give the same failure.
Result<std::string> setup_link(std::string_view id, std::string_view platform, std::string_view machine) {
  // Parsed on the first call and kept for later ones; the language runs this initialisation once
  // even when threads arrive together.
  static const json table = base::try_parse_json(catalog::setup_links_text()).value_or(json());
  const json *branch = base::json_member(table, platform);
  const json *links = branch != nullptr ? base::json_member(*branch, machine) : nullptr;
  const json *entry = links != nullptr ? base::json_member(*links, id) : nullptr;
  if (entry == nullptr || !entry->is_string()) return fail(kInvalidOfficialLink);
  const std::string text = entry->get<std::string>();
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || parsed->scheme() != "https" || parsed->has_userinfo() || parsed->host().empty())
    return fail(kInvalidOfficialLink);
  return text;
}

void add_open_methods(MainLayer &layer, platform::RevealPrograms programs) {
  layer.add_method("openDataFolder", [programs](const MainLayerCall &call) -> Result<json> {
    fs::path folder;
    {
      std::lock_guard lock(call.pilot.mutex);
      // The folder depends on the settings as well as the data root, so both are read under one
      // lock.
      folder = store::trace_root_dir(call.pilot.state->data_root, call.pilot.state->settings.settings);
    }
    return open_folder(folder, programs);
  });
  layer.add_method("openLogFolder", [programs](const MainLayerCall &call) -> Result<json> {
    fs::path folder;
    {
      std::lock_guard lock(call.pilot.mutex);
      folder = store::log_root_dir(call.pilot.state->data_root, call.pilot.state->settings.settings);
    }
    return open_folder(folder, programs);
  });
  layer.add_method("openBackupFolder",
                   [programs](const MainLayerCall &call) { return open_backup_folder(call, programs); });
  layer.add_method("openSetupWebsite",
                   [programs](const MainLayerCall &call) { return open_link(first_text(call), programs); });
  layer.add_method("openSubscriptionUsage", [programs](const MainLayerCall &call) -> Result<json> {
    const std::string platform_name = first_text(call);
    // Checked before the name is built into an id: "grok" becomes "subscription-grok-usage", while
    // an unlisted name never reaches the table.
    if (std::find(kUsagePlatforms.begin(), kUsagePlatforms.end(), platform_name) == kUsagePlatforms.end())
      return fail(kInvalidUsagePlatform);
    return open_link("subscription-" + platform_name + "-usage", programs);
  });
  layer.add_method("beginSubscriptionSignIn",
                   [programs](const MainLayerCall &call) { return begin_sign_in(call, programs); });
}

}  // namespace tessary::shell
