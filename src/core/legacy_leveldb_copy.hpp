#pragma once
// A private in-memory copy of the older front end's local-storage database, taken
// without opening it as a database: the files are only read, never locked or written,
// so a damaged database or one the older version still has open cannot hang us.
//
// The copy holds "CURRENT", "MANIFEST-<digits>" and "<digits>.log|.ldb|.sst"; every
// other entry (LOCK, LOG, ...) is skipped. Its fingerprint is SHA-256 over the files in
// ascending name order, each as: name length (u64 little-endian), name, content length
// (u64 little-endian), content.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tessary::core {

struct LegacyLevelDbCopy {
  std::map<std::string, std::string> files;  // name -> contents
  std::string sha256;                        // 64 lowercase hex digits
};

// The fingerprint of `files` as described above.
std::string legacy_leveldb_fingerprint(const std::map<std::string, std::string> &files);

// Nothing when `directory` does not exist. At most 128 files of at most 16 MiB each and
// 64 MiB together; a file that changes while it is read, a missing CURRENT or a CURRENT
// naming a manifest that is not there is a failure.
Result<std::optional<LegacyLevelDbCopy>> read_legacy_leveldb(const std::filesystem::path &directory);

}  // namespace tessary::core
