#pragma once
// The release facts of this build: its version and the keys its release manifests must
// be signed with. Both are build inputs (cmake/release_stamp.cmake) kept in one
// fixed-size slot of the executable:
//   "TSY-RELEASE-STAMP-1\n" {"version": "1.2.3", "keys": <TrustedReleaseKeys>} NUL...
// 4096 bytes in all. A copy of the executable with another text in the slot is a build
// of that version and key set; the tests make their release builds that way.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::base {

inline constexpr std::size_t kReleaseStampSize = 4096;

// "1.0.0" unless the build said otherwise.
const std::string &release_version();

// The line `tessary --version` prints: "tessary " and the version. The installer and
// the update checks read a program's version from it.
std::string release_version_line(std::string_view version);

// The TrustedReleaseKeys document: {"schemaVersion": 1, "algorithm": "Ed25519",
// "keys": [{"id", "publicKey"}]}.
const nlohmann::json &trusted_release_keys();

}  // namespace tessary::base
