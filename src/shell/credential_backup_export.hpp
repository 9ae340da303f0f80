#pragma once
// The credential backup export role (--export-credential-backup SOURCE with
// --export-destination DEST): the credential files of a stopped data directory, opened,
// copied into a new private directory with a manifest, so the user can keep or move
// them. The data-directory lock is held for the whole export, so a running instance
// refuses it; SOURCE is never changed, and DEST either holds the complete export or does
// not exist.
//
// DEST/credential-backup-manifest.json (two-space indented):
//   {"containsPlaintextCredentials": true,
//    "files": [{"path": relative "/" path, "sha256": hex of the content, "size": bytes}],
//    "mode": "current" | "original-before-migration", "version": 1}
// DEST is created 0700, its subdirectories 0700 and every file 0600.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tessary::shell {

struct CredentialExportRequest {
  std::string source;
  std::optional<std::string> destination;
  bool original_before_migration = false;  // --export-original
  bool isolated_test = false;              // --export-isolated-test
};

// The output line {"containsPlaintextCredentials", "fileCount", "mode", "path"}, or the
// message to print before exiting 2.
Result<std::string> export_credential_backup(const CredentialExportRequest &request);

}  // namespace tessary::shell
