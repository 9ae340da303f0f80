/*
 * Applies a set of whole-file changes so that they end up either all made or put back, with a
 * journal in the data directory as the record. The begin function checks each change against the
 * disk, stores the journal, applies the changes in list order and deletes the journal. When a
 * write fails it calls the recover function, which reads the journal again from disk and restores
 * files in reverse order. The journal is the state the two share, so one left pending blocks a new
 * transaction until recovery has closed it.
 */
#include "clients/claude_desktop/claude_desktop_transaction.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/claude_desktop/claude_desktop_files.hpp"
#include "platform/full_sync.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Paths are compared lexically, without resolving links or "..", so a change must carry the path
// as claude_desktop_state_paths lists it.
bool is_allowed(const ClientWiringState &state, const fs::path &path) {
  const auto allowed = claude_desktop_state_paths(state);
  return std::find(allowed.begin(), allowed.end(), path) != allowed.end();
}

// Null stands for an absent file, while an empty string stays a present file without text.
std::optional<std::string> null_or_text(const json &value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

std::string journal_text(const std::vector<DesktopChange> &changes) {
  json list = json::array();
  for (const auto &change : changes) {
    list.push_back({{"path", change.path.string()},
                    {"before", base::json_string_or_null(change.before)},
                    {"after", base::json_string_or_null(change.after)}});
  }
  return base::stored_json(json{{"version", 1}, {"changes", std::move(list)}});
}

// Deletes the journal when it still holds `written`.
Status close_journal(const fs::path &journal, const std::string &written, const char *changed_message) {
  TSY_ASSIGN_OR_RETURN(auto now, store::read_state_file(journal));
  // A journal that is gone or holds other text was touched by someone else, so it is left as it is
  // and the caller's message is returned.
  if (now != std::optional<std::string>(written)) return fail(changed_message);
  // A journal that disappears between the read and the unlink counts as closed.
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return platform::os_error(errno);
  return ok_status();
}

// The journal's changes when every one is well formed.
Result<std::vector<DesktopChange>> journal_changes(const ClientWiringState &state, const json &journal) {
  const json *list = base::json_member(journal, "changes");
  if (list == nullptr || !list->is_array() || list->size() > kMaxDesktopChanges)
    return fail(kClaudeDesktopJournalInvalid);
  const json *version = base::json_member(journal, "version");
  if (version == nullptr || *version != json(1)) return fail(kClaudeDesktopJournalVersion);
  std::vector<DesktopChange> changes;
  for (const json &entry : *list) {
    const json *path = base::json_member(entry, "path");
    // Journal paths must pass the same list as new changes, so a damaged journal cannot send the
    // undo to an unrelated file.
    if (path == nullptr || !path->is_string() || !is_allowed(state, fs::path(path->get<std::string>())))
      return fail(kClaudeDesktopRecoveryPath);
    for (const auto &[key, value] : entry.items()) {
      if ((key != "path" && key != "before" && key != "after") || !(value.is_string() || value.is_null()))
        return fail(kClaudeDesktopRecoveryContent);
    }
    changes.push_back({path->get<std::string>(), null_or_text(base::json_member_or_null(entry, "before")),
                       null_or_text(base::json_member_or_null(entry, "after"))});
  }
  return changes;
}

}  // namespace

Status begin_claude_desktop_transaction(const ClientWiringState &state, const std::vector<DesktopChange> &changes,
                                        const DesktopFileWriter &writer) {
  const fs::path journal = desktop_recovery_path(state.data_dir);
  TSY_ASSIGN_OR_RETURN(auto existing, store::read_state_file(journal));
  if (existing.has_value()) return fail(kClaudeDesktopJournalPending);
  // A journal recovery would refuse is never written.
  if (changes.size() > kMaxDesktopChanges) return fail(kClaudeDesktopJournalInvalid);
  for (const auto &change : changes) {
    if (!is_allowed(state, change.path)) return fail(kClaudeDesktopChangePathInvalid);
    TSY_ASSIGN_OR_RETURN(auto current, read_claude_desktop_file(change.path));
    // Two absent files compare equal. All checks run before the first write, so one path listed as
    // A to B and then B to C is refused: the disk still holds A where B is expected.
    if (current != change.before) return fail(kClaudeDesktopChangedBeforeStart);
    // A file its owner made read-only is refused before anything is written.
    if (change.after) TSY_TRY(store::refuse_read_only_client_file(change.path));
  }
  const std::string written = journal_text(changes);
  TSY_TRY(store::replace_file_atomically(journal, written));

  for (const auto &change : changes) {
    Status applied = writer ? writer(change.path, change.before, change.after)
                            : write_claude_desktop_file(change.path, change.before, change.after);
    if (applied.ok()) continue;
    // With three changes and a failure at the second, the first is put back and the third, which
    // still holds its `before` text, is skipped.
    Status undone = recover_claude_desktop_transaction(state);
    if (!undone.ok()) return fail(applied.error() + "；" + undone.error());
    return applied;
  }
  return close_journal(journal, written, kClaudeDesktopJournalChangedInCommit);
}

Status recover_claude_desktop_transaction(const ClientWiringState &state) {
  const fs::path journal = desktop_recovery_path(state.data_dir);
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(journal));
  if (!text.has_value()) return ok_status();
  auto parsed = base::try_parse_json(*text);
  if (!parsed) return fail(kClaudeDesktopJournalDamaged);
  TSY_ASSIGN_OR_RETURN(auto changes, journal_changes(state, *parsed));

  // Every file is checked before any is written, so a refusal changes nothing.
  std::vector<const DesktopChange *> to_undo;
  for (const auto &change : changes) {
    TSY_ASSIGN_OR_RETURN(auto current, read_claude_desktop_file(change.path));
    // This covers files the transaction did not reach and files an interrupted recovery already
    // restored, so recovery can be repeated.
    if (current == change.before) continue;
    if (current != change.after) return fail(kClaudeDesktopChangedSinceJournal);
    to_undo.push_back(&change);
  }
  for (auto it = to_undo.rbegin(); it != to_undo.rend(); ++it) {
    // The roles are swapped here: `after` is the text expected on disk and `before` is the text to
    // restore.
    TSY_TRY(write_claude_desktop_file((*it)->path, (*it)->after, (*it)->before));
  }
  return close_journal(journal, *text, kClaudeDesktopJournalChangedInRecovery);
}

}  // namespace tessary::clients
