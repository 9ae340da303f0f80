/*
 * Moves the shared core::UpdateState through a release check, a decline and the start of a
 * download. A check fetches the manifest without the lock, picks this platform's file and stores
 * both in the state, and start_update_download later copies them into a job. The state is read and
 * written under its mutex; a check, a decline and a start each raise the generation, so a fetch
 * that was overtaken drops its result. While installing is set, a check only answers the current
 * document, and a decline or start fails. The package helpers build and parse the names of kept
 * downloads.
 */
#include "maintenance/update_state.hpp"

#include <cstring>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "core/update_methods.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "maintenance/release_manifest.hpp"
#include "store/state_files.hpp"

namespace tessary::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr const char *kPackagePrefix = "Tessary-";
constexpr const char *kPackageSuffix = ".tar.zst";

std::string status_of(const core::UpdateState &state) {
  return std::string(base::json_text_member(state.document, "status"));
}

// Exactly 64 digits, the 32 bytes of a SHA-256 in either letter case; the length test also turns
// away an empty text.
bool is_hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Newer only for the native release series; a current version that does not parse is
// older than anything.
bool is_newer_release(const nlohmann::json &manifest, const nlohmann::json &current) {
  if (base::json_member_or_null(manifest, "releaseSeries") != "native-v1") return false;
  auto target = parse_release_version(base::json_text_member(manifest, "version"));
  // A manifest version that does not parse is never offered, even when the running version does
  // not parse either.
  if (!target) return false;
  // get_ref throws on a value of another type, so a missing or non-text version has to become
  // nullopt first.
  auto running = current.is_string() ? parse_release_version(current.get_ref<const std::string &>()) : std::nullopt;
  return !running || *target > *running;
}

}  // namespace

// Answers a copy made while the lock is still held, so the caller can use it without the lock.
nlohmann::json update_state_snapshot(core::UpdateState &state) {
  std::lock_guard lock(state.mutex);
  return state.document;
}

nlohmann::json choose_platform_artifact(const nlohmann::json &manifest) {
  const nlohmann::json &files = base::json_member_or_null(manifest, "files");
  if (!files.is_array()) return nullptr;
  const ReleaseIdentity &identity = this_platform_identity();
  for (const nlohmann::json &file : files) {
    if (!file.is_object()) continue;
    if (base::json_text_member(file, "platform") == identity.platform &&
        base::json_text_member(file, "arch") == identity.arch &&
        base::json_text_member(file, "name").ends_with(".tar.zst"))
      return file;
  }
  return nullptr;
}

bool is_usable_artifact(const nlohmann::json &artifact, const std::vector<std::string> &arguments) {
  if (!artifact.is_object()) return false;
  const nlohmann::json &size = base::json_member_or_null(artifact, "size");
  // The type test comes first: a negative or fractional size is not an unsigned number and is
  // refused before get converts it. Both ends of the range are allowed.
  if (!size.is_number_unsigned() || size.get<std::uint64_t>() < 1 || size.get<std::uint64_t>() > kMaxArtifactBytes)
    return false;
  const nlohmann::json &sha = base::json_member_or_null(artifact, "sha256");
  const nlohmann::json &url = base::json_member_or_null(artifact, "url");
  const nlohmann::json &name = base::json_member_or_null(artifact, "name");
  if (!sha.is_string() || !is_hex(sha.get_ref<const std::string &>())) return false;
  if (!url.is_string() || !update_source_rules(url.get_ref<const std::string &>(), arguments)) return false;
  if (!name.is_string()) return false;
  const std::string &file = name.get_ref<const std::string &>();
  return file.ends_with(".tar.zst") && file.find('/') == std::string::npos && file.find('\\') == std::string::npos;
}

fs::path downloaded_package_path(const fs::path &data_root, const std::string &version) {
  return data_root / "updates" / (kPackagePrefix + version + kPackageSuffix);
}

void remove_downloaded_packages(const fs::path &data_root,
                                const std::function<bool(const std::string &version)> &unneeded) {
  std::error_code ec;
  // Paths are collected first and removed after the walk, because removing entries during the
  // iteration leaves it open what the iterator still sees.
  std::vector<fs::path> picked;
  // With an error code, a missing updates directory gives an empty walk instead of an exception.
  for (const auto &entry : fs::directory_iterator(data_root / "updates", ec)) {
    const std::string name = entry.path().filename().string();
    // Prefix and suffix take 8 characters each, so a name of 16 has an empty version and is passed
    // over. "Tessary-1.2.0.tar.zst" has 21, which leaves the 5 of "1.2.0".
    if (!name.starts_with(kPackagePrefix) || !name.ends_with(kPackageSuffix) ||
        name.size() <= std::strlen(kPackagePrefix) + std::strlen(kPackageSuffix))
      continue;
    const std::string version = name.substr(std::strlen(kPackagePrefix),
                                            name.size() - std::strlen(kPackagePrefix) - std::strlen(kPackageSuffix));
    // is_regular_file follows links, hence the separate symlink test. The callback comes last and
    // sees only versions of real package files.
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec) && unneeded(version)) picked.push_back(entry.path());
  }
  for (const fs::path &path : picked) fs::remove(path, ec);
}

nlohmann::json refresh_update_state(core::UpdateState &state, const UpdateContext &context, bool automatic) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state.mutex);
    const std::string status = status_of(state);
    if (state.installing || status == "downloading") return state.document;
    // An automatic check leaves a finished download or a running check alone; one asked for by
    // hand goes ahead and replaces it.
    if (automatic && (status == "ready" || status == "checking")) return state.document;
    ++state.generation;
    // An automatic check keeps "available" showing during the fetch, so a download can still be
    // started meanwhile.
    if (!automatic || status != "available") state.document["status"] = "checking";
    generation = state.generation;
  }
  auto manifest = fetch_release_manifest(context);

  std::lock_guard lock(state.mutex);
  nlohmann::json &document = state.document;
  // Example: this check noted generation 5, and a decline during the fetch made it 6. The values
  // differ, so the manifest is dropped and the document stays as the decline left it.
  if (state.installing || state.generation != generation) return document;
  if (!manifest) {
    document["status"] = "error";
    document["error"] = manifest.error();
    // With the flag false, a later decline settles on "idle" instead of offering the old version
    // again.
    document["updateAvailable"] = false;
    state.artifact = nullptr;
    return document;
  }
  const bool newer = is_newer_release(*manifest, base::json_member_or_null(document, "currentVersion"));
  nlohmann::json artifact = choose_platform_artifact(*manifest);
  // A usable file is demanded only for a newer release; without one an up-to-date answer still
  // stands, with size and sha256 null.
  if (newer && !is_usable_artifact(artifact, context.arguments)) {
    document["status"] = "error";
    document["error"] = kNoPlatformArtifact;
    return document;
  }
  document["status"] = newer ? "available" : "up-to-date";
  document["updateAvailable"] = newer;
  document["targetVersion"] = base::json_member_or_null(*manifest, "version");
  document["releaseNotes"] = base::json_member_or_null(*manifest, "changelog");
  document["releaseDate"] = base::json_member_or_null(*manifest, "publishedAt");
  document["size"] = artifact.is_object() ? base::json_member_or_null(artifact, "size") : nlohmann::json();
  document["sha256"] = artifact.is_object() ? base::json_member_or_null(artifact, "sha256") : nlohmann::json();
  document.erase("error");
  // Moved last, since the size and digest above are read from it.
  state.artifact = std::move(artifact);
  state.manifest = std::move(*manifest);
  return document;
}

Result<nlohmann::json> decline_available_update(core::UpdateState &state, const fs::path &data_root) {
  std::lock_guard lock(state.mutex);
  if (state.installing) return fail(kInstallRunning);
  // Makes a check or download that is still running see a changed generation.
  ++state.generation;
  nlohmann::json record = {{"version", base::json_member_or_null(state.document, "targetVersion")}};
  TSY_TRY(store::replace_file_atomically(data_root / core::kDeclinedUpdateFile, base::stored_json(record)));
  state.document["status"] =
      base::json_member_or_null(state.document, "updateAvailable") == true ? "available" : "idle";
  state.document.erase("percent");
  return state.document;
}

Result<nlohmann::json> start_update_download(core::UpdateState &state, const std::function<void(DownloadJob)> &launch) {
  DownloadJob job;
  nlohmann::json snapshot;
  {
    std::lock_guard lock(state.mutex);
    if (state.installing) return fail(kInstallRunning);
    const std::string status = status_of(state);
    // A second request joins the running download: it gets the current document and launches
    // nothing.
    if (status == "downloading") return state.document;
    if ((status != "available" && status != "ready") ||
        base::json_member_or_null(state.document, "updateAvailable") != true || !state.artifact.is_object())
      return fail(kNoValidUpdate);
    ++state.generation;
    state.document["status"] = "downloading";
    state.document["percent"] = 0;
    // Taken after the increment, so the job carries the generation that is valid for this
    // download.
    job = {state.artifact, state.manifest, state.generation,
           std::string(base::json_text_member(state.document, "targetVersion"))};
    snapshot = state.document;
  }
  // Called after the lock is released, so that launch may take it itself; the snapshot still shows
  // the start at 0 percent.
  launch(std::move(job));
  return snapshot;
}

}  // namespace tessary::maintenance
