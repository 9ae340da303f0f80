/*
 * Takes a picked file through one pass: its bytes are read into memory with a bound, typed by
 * their first bytes, stored under a digest name and then selected in the settings. Reading and the
 * type check run before the state lock is taken; storing, committing and building the snapshot run
 * under it. The image is stored before the settings name it, so a failure in between leaves at
 * most an unreferenced file.
 */
#include "shell/background_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "core/state_snapshot.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "platform/random.hpp"
#include "store/settings_state.hpp"
#include "store/state_files.hpp"

namespace tessary::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// At most the limit and one byte more, so an oversized file is never read whole.
Result<std::string> read_limited(const fs::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(kBackgroundUnreadable);
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that arrives before any byte was read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail(kBackgroundUnreadable);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // The test is strict: a file of exactly 8 MiB is read to its end and accepted, while a longer
    // one leaves here with content above the limit, which is how the caller knows to refuse it.
    if (content.size() > kBackgroundImageLimit) break;
  }
  ::close(fd);
  return content;
}

// Publishes `content` as `target` unless something of that name exists: written in
// full to a private temporary file first and then renamed without replacing, so a cut-short run never
// leaves a partial image under the final name.
Status store_once(const fs::path &target, std::string_view content) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return ok_status();
  TSY_ASSIGN_OR_RETURN(auto suffix, platform::random_bytes(8));
  // The temporary file sits in the target's own folder, since a rename cannot cross file systems.
  // Its random part is 16 hex digits, and O_EXCL turns a clash into an error.
  const fs::path temporary = target.parent_path() / ("." + base::sha256_hex(suffix).substr(0, 16) + ".partial");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return platform::os_error(errno);
  Status written = platform::write_all(fd, content);
  // Synced before the rename, so the final name cannot come to stand for bytes that were still
  // unwritten at a crash.
  if (written.ok()) written = platform::full_sync_fd(fd);
  ::close(fd);
  // Another run may have published the same image meanwhile: that file is as good.
  if (written.ok() && !platform::rename_no_replace(temporary, target).ok() && ::lstat(target.c_str(), &st) != 0)
    written = fail(kBackgroundNotSaved);
  ::unlink(temporary.c_str());
  // A failure is returned only here, once the descriptor is closed and the temporary name is gone.
  TSY_TRY(written);
  return platform::sync_file_system(target.parent_path());
}

}  // namespace

const char *background_image_type(std::string_view content) {
  if (content.size() >= 8 && content.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (content.size() >= 3 && content.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF chunk size, which differs from file to file, so they are left out
  // of the comparison.
  if (content.size() >= 12 && content.substr(0, 4) == "RIFF" && content.substr(8, 4) == "WEBP") return "image/webp";
  return nullptr;
}

Result<json> store_trace_background(core::SharedPilot &pilot, const fs::path &chosen) {
  TSY_ASSIGN_OR_RETURN(auto read, read_limited(chosen));
  const std::string &content = read;
  if (content.size() > kBackgroundImageLimit) return fail(kBackgroundTooLarge);
  const char *type = background_image_type(content);
  if (type == nullptr) return fail(kBackgroundNotAnImage);

  std::lock_guard lock(pilot.mutex);
  core::Dadod &state = *pilot.state;
  const fs::path folder = state.data_root / "appearance";
  std::error_code ec;
  // A folder that is already there sets no error, so later calls pass through here as well.
  fs::create_directory(folder, ec);
  if (ec) return fail(ec.message());
  auto canonical = store::path_is_canonical(folder);
  if (!canonical.ok() || !*canonical) return fail(kBackgroundDirLinked);
  const std::string name = base::sha256_hex(content).substr(0, 24) + "-background";
  TSY_TRY(store_once(folder / name, content));

  store::Settings next = state.settings.settings;
  // Indexing a JSON string, number or array by a text key throws, so any other kind of value is
  // replaced first.
  if (!next.trace_appearance.is_object()) next.trace_appearance = json::object();
  next.trace_appearance["customImageFile"] = name;
  next.trace_appearance["skin"] = "custom";
  TSY_TRY(store::commit_settings(state.settings, std::move(next)));

  json snapshot = core::build_state_snapshot(state);
  if (!snapshot["traceAppearance"].is_object()) snapshot["traceAppearance"] = json::object();
  // The data URL goes only into the answer; the settings keep just the file name. Base64 makes 4
  // characters of 3 bytes, so an image at the limit adds about 11 million characters.
  snapshot["traceAppearance"]["customImageUrl"] =
      std::string("data:") + type + ";base64," + base::encode_base64(content);
  return snapshot;
}

}  // namespace tessary::shell
