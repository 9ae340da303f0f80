#pragma once
// Moving the trace and log roots out of the data directory to the install root.
//
// The move copies every file with verification (data_copy.hpp), switches the settings
// to the new roots with a compare-and-replace of `settings.json` only after every copy
// verified, then removes the old files that still match and leaves
// `<data root>/storage-migration-result.json`:
//   {"cleanupPending":<sources left>,"destination":"<install root>","files":<jobs>}
// (compact, keys sorted). Until the settings file is replaced nothing the application
// uses changes; after it the move is committed and later failures do not undo it.
//
// This build has no install location (`install_root_dir` answers none), so a move to
// the install root is refused before it starts; the copy operations serve moves into
// directories the user chooses.
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "store/data_copy.hpp"
#include "store/settings_state.hpp"
#include "trace/trace_store.hpp"

namespace tessary::trace {

namespace fs = std::filesystem;

struct SharedTraceStore;
using TraceStoreHandle = std::shared_ptr<SharedTraceStore>;

// The parts of the application state a move reads and changes besides the settings.
// The caller holds the application state for the whole move.
class StorageMoveHost {
 public:
  virtual ~StorageMoveHost() = default;
  virtual store::SettingsState &settings_state() = 0;
  // Trace recording is on (the gateway runs); a move never runs under a writer.
  virtual bool gateway_running() const = 0;
  // The open trace store; the move reopens it on the new trace root.
  virtual const TraceStoreHandle &trace_store() = 0;
  // After the settings file names the new roots: `reopened` replaces the open store
  // and the background task is stopped.
  virtual void switch_trace_store(TraceStoreHandle reopened) = 0;
  // The UI's state snapshot.
  virtual nlohmann::json state_snapshot() = 0;
};

// Where the running program is installed; none in this build.
std::optional<fs::path> install_root_dir();

// The roots to move to `install_root`: the trace and log roots that sit at their
// default place in the data root or in the recorded bulk root, then the archive
// directories "legacy-data-backup" of both.
std::vector<store::StorageRootMove> storage_roots(const fs::path &data_root, const store::Settings &settings,
                                                  const fs::path &install_root);

// null, or {"destination": install root} when a move is possible.
Result<nlohmann::json> storage_migration_status(StorageMoveHost &host);

// The move to the install root, answering the state snapshot with
// "storageMigrationResult" after a completed move.
Result<nlohmann::json> migrate_storage(StorageMoveHost &host, const store::ProgressSink &sink);
// The same with the install root given.
Result<nlohmann::json> migrate_storage_to(StorageMoveHost &host, const fs::path &install_root,
                                          const store::ProgressSink &sink);

}  // namespace tessary::trace
