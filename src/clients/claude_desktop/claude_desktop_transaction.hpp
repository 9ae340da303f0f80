#pragma once
// The write journal that makes a change to several Claude Desktop files one step.
//
// desktop-recovery.json in the data directory (two-space JSON, keys sorted):
//   version   1
//   changes   at most 16 of {path, before, after}; before and after are the whole file
//             text, or null for an absent file
// It is written before the first file and deleted after the last one. A journal found
// at start-up means the application stopped half-way: files that already hold `after`
// go back to `before`, last change first.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"

namespace tessary::clients {

inline constexpr std::size_t kMaxDesktopChanges = 16;

struct DesktopChange {
  std::filesystem::path path;
  std::optional<std::string> before;
  std::optional<std::string> after;
};

// How one change is applied; write_claude_desktop_file unless a test watches the steps.
using DesktopFileWriter = std::function<Status(const std::filesystem::path &, const std::optional<std::string> &,
                                               const std::optional<std::string> &)>;

// Journals and applies the changes; a failure part-way rolls back what was written.
Status begin_claude_desktop_transaction(const ClientWiringState &state, const std::vector<DesktopChange> &changes,
                                        const DesktopFileWriter &writer = {});

// Finishes a journal left behind: nothing to do without one; otherwise every file goes
// back to its `before` text and the journal is deleted. Files changed by someone else
// keep their text and the journal stays for a later try.
Status recover_claude_desktop_transaction(const ClientWiringState &state);

}  // namespace tessary::clients
