#pragma once
// The signed release document "{feed base}/release.json" and the manifest inside it.
//
// Envelope (ReleaseEnvelope): {"schemaVersion": 1, "algorithm": "Ed25519", "keyId": any,
// "payload": base64 of the signed bytes (at most 1 MiB), "signature": base64 of the
// 64-byte Ed25519 signature over exactly those bytes}. The payload bytes are the
// ReleaseManifest: {"schemaVersion": 1, "channel": "release", "version": "X.Y.Z",
// "tag": "v" + version, "releaseSeries", "changelog", "publishedAt", "candidate"?,
// "files": [{platform, arch, kind, name, url, size, sha256}]}.
//
// Nothing is kept: every fetch validates anew, and callers compare what they stored.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "maintenance/update_source.hpp"

namespace tessary::maintenance {

inline constexpr std::size_t kMaxReleaseDocumentBytes = 1'048'576;

using ReleaseVersion = std::array<std::uint64_t, 3>;

// One optional leading "v", then exactly three unsigned 64-bit decimal numbers.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// The release identities (platform, arch, kind) and the file name each carries in a
// candidate manifest: the macOS image, the Windows installer and portable build, and
// this platform's archives.
struct ReleaseIdentity {
  const char *platform;
  const char *arch;
  const char *kind;
  const char *name;
};
std::span<const ReleaseIdentity> release_identities();

// This machine's artifact identity: platform "linux", arch "x64" or "arm64", kind
// "tar.zst".
const ReleaseIdentity &this_platform_identity();

// Checks the signed envelope against `trusted_keys` (a TrustedReleaseKeys document) and
// answers the payload parsed as JSON.
Result<nlohmann::json> open_release_envelope(std::string_view body, const nlohmann::json &trusted_keys);

// The candidate rules for a manifest fetched from `feed_base`.
Status check_candidate_rules(const nlohmann::json &manifest, std::string_view feed_base, const UpdateContext &context);

// schemaVersion 1, channel "release", a version that parses and tag "v" + version.
Status check_manifest_identity(const nlohmann::json &manifest);

// Fetches and validates the manifest of the feed (blocking, at most 12 s).
Result<nlohmann::json> fetch_release_manifest(const UpdateContext &context);

}  // namespace tessary::maintenance
