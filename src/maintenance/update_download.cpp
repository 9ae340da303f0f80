/*
 * Downloads one release archive into a part file, verifies it and publishes it under its final
 * name. run does the work and returns at the first failure; run_update_download then hands the
 * message to fail_with, which cleans up and records it. The shared update state is touched only
 * under its mutex, which is released during network reads and file writes, so cancellation is
 * tested again each time the lock is taken in run. A changed generation or a stop request both
 * count as cancelled.
 */
#include "maintenance/update_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/sha256_stream.hpp"
#include "maintenance/fault_points.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "maintenance/release_manifest.hpp"
#include "maintenance/update_state.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"

namespace tessary::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(8);
// Limits the wait for each piece, not the whole transfer: the read loop has no total time limit.
constexpr auto kSilenceLimit = std::chrono::seconds(30);

// Part files that an earlier run left when it ended mid-download (their names repeat:
// the generation starts again with each run). Only one download runs at a time.
void remove_leftover_parts(const fs::path &updates) {
  std::error_code ec;
  // Collected first and removed afterwards, because deleting entries during a directory iteration
  // leaves it unspecified what the iterator still sees.
  std::vector<fs::path> leftovers;
  for (const auto &entry : fs::directory_iterator(updates, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("download-") && name.ends_with(".part")) leftovers.push_back(entry.path());
  }
  for (const fs::path &path : leftovers) fs::remove(path, ec);
}

// A clock set before 1970 gives 0 instead of a huge unsigned number.
std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::max<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count(), 0));
}

// Keeps references to the state, context and job, so all three must outlive it. Serves for one
// run, followed by fail_with only if that run failed.
class Download {
 public:
  Download(core::UpdateState &state, const UpdateContext &context, const DownloadJob &job, std::stop_token stop)
      : state_(state),
        context_(context),
        job_(job),
        stop_(std::move(stop)),
        part_(context.data_root / "updates" / ("download-" + std::to_string(job.generation) + ".part")) {}

  Result<fs::path> run() {
    TSY_ASSIGN_OR_RETURN(auto manifest, fetch_release_manifest(context_));
    // Compares the whole document, so even a changed changelog ends the download.
    if (manifest != job_.manifest) return fail(kManifestChangedBeforeDownload);
    {
      std::lock_guard lock(state_.mutex);
      // Tested before the sweep below, which deletes part files of any generation: a superseded
      // job could otherwise remove its successor's file.
      if (cancelled()) return fail(kDownloadCancelled);
      std::error_code ec;
      fs::create_directories(context_.data_root / "updates", ec);
      if (ec) return fail(kDownloadFileFailed + ec.message());
      remove_leftover_parts(context_.data_root / "updates");
    }
    net::HttpClientOptions options;
    options.connect_timeout = kConnectTimeout;
    options.read_timeout = kSilenceLimit;
    // Passes on stop requests only; a changed generation is noticed by the checks between pieces.
    options.cancel = stop_;
    TSY_ASSIGN_OR_RETURN(auto got, get_update_url(std::string(base::json_text_member(job_.artifact, "url")), options,
                                                  context_.arguments, kDownloadFailed));
    const int status = got.exchange->status();
    if (status < 200 || status > 299) return fail(kDownloadHttpError);

    // O_EXCL refuses any existing file or link of that name, so a leftover that could not be
    // removed makes the download fail here.
    platform::UniqueFd file(::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fail(kDownloadFileFailed + platform::os_error_text(errno));
    created_ = true;
    // The mode given to open is reduced by the umask; this sets exactly 0600.
    if (::fchmod(file.get(), 0600) != 0) return fail(kDownloadFileFailed + platform::os_error_text(errno));
    const nlohmann::json &size = base::json_member_or_null(job_.artifact, "size");
    if (!size.is_number_unsigned()) return fail(kBadUpdateSize);
    const std::uint64_t expected = size.get<std::uint64_t>();
    // Taken after the response has arrived, so the reported speed leaves out connecting.
    const std::uint64_t started = now_unix_ms();

    base::Sha256Stream digest;
    std::uint64_t transferred = 0;
    for (;;) {
      auto read = got.exchange->read(kSilenceLimit);
      if (read.kind == net::HttpExchange::Read::end) break;
      if (read.kind != net::HttpExchange::Read::data) {
        std::lock_guard lock(state_.mutex);
        // Cancellation is tested first, so that a read ended by a stop request is not reported as
        // an interruption.
        if (cancelled()) return fail(kDownloadCancelled);
        return fail(kDownloadInterrupted);
      }
      {
        std::lock_guard lock(state_.mutex);
        if (cancelled()) return fail(kDownloadCancelled);
      }
      // transferred never exceeds expected, so the subtraction cannot wrap. With 900 of 1000 bytes
      // received, a piece of 100 passes and one of 101 fails before it is written.
      if (read.bytes.size() > expected - transferred) return fail(kDownloadSizeMismatch);
      transferred += read.bytes.size();
      Status written = platform::write_all(file.get(), read.bytes);
      if (!written) return fail(kDownloadFileFailed + written.error());
      // The sum equals the size of this piece only when nothing came before it, so this fires for
      // the first piece.
      if (transferred == read.bytes.size()) fault_point(kFaultDownloadStarted);
      digest.update(read.bytes);
      report_progress(transferred, expected, started);
    }
    // Lower-cased because the digests are compared as text; the manifest may use upper-case
    // digits.
    const std::string expected_sha = base::lower_ascii(base::json_text_member(job_.artifact, "sha256"));
    if (transferred != expected || digest.finish_hex() != expected_sha) return fail(kDownloadVerifyFailed);
    // Synced before the rename, so that the final name does not come to stand for contents a power
    // loss could still take.
    Status synced = platform::full_sync_fd(file.get());
    if (!synced) return fail(kDownloadFileFailed + synced.error());
    file.reset();

    // Held from the last cancellation test through the rename to the status, so a generation
    // change made under this mutex cannot fall in between.
    std::lock_guard lock(state_.mutex);
    if (cancelled()) return fail(kDownloadCancelled);
    const fs::path done = downloaded_package_path(context_.data_root, job_.target_version);
    if (::rename(part_.c_str(), done.c_str()) != 0) return fail(kDownloadFileFailed + platform::os_error_text(errno));
    created_ = false;
    // Only the download an update can still install is kept.
    remove_downloaded_packages(context_.data_root,
                               [&](const std::string &version) { return version != job_.target_version; });
    // Set after the rename: whoever reads "ready" under the lock finds the file in place.
    state_.document["status"] = "ready";
    state_.document["downloadPath"] = done.string();
    return done;
  }

  // The part file goes whatever the generation, but the state is left alone once it belongs to a
  // newer one. A stop request with an unchanged generation is therefore recorded as an error.
  void fail_with(const std::string &message) {
    if (created_) ::unlink(part_.c_str());
    std::lock_guard lock(state_.mutex);
    if (state_.generation != job_.generation) return;
    state_.document["status"] = "error";
    state_.document["error"] = message;
  }

 private:
  // Under the state's lock.
  bool cancelled() const { return state_.generation != job_.generation || stop_.stop_requested(); }

  void report_progress(std::uint64_t transferred, std::uint64_t total, std::uint64_t started) {
    // At least 1 ms, so the speed never divides by zero. For example, 5,000,000 of 20,000,000
    // bytes after 2000 ms give 25 percent and 2,500,000 bytes per second.
    const std::uint64_t elapsed = std::max<std::uint64_t>(now_unix_ms() - std::min(now_unix_ms(), started), 1);
    std::lock_guard lock(state_.mutex);
    nlohmann::json &document = state_.document;
    document["transferred"] = transferred;
    document["total"] = total;
    document["percent"] = static_cast<double>(transferred) * 100.0 / static_cast<double>(total);
    document["bytesPerSecond"] = static_cast<double>(transferred) / (static_cast<double>(elapsed) / 1000.0);
  }

  core::UpdateState &state_;
  const UpdateContext &context_;
  const DownloadJob &job_;
  std::stop_token stop_;
  fs::path part_;
  // True from the successful open until the rename, so fail_with unlinks only a file this object
  // created.
  bool created_ = false;
};

}  // namespace

void run_update_download(core::UpdateState &state, const UpdateContext &context, const DownloadJob &job,
                         std::stop_token stop) {
  Download download(state, context, job, std::move(stop));
  auto done = download.run();
  if (!done) download.fail_with(done.error());
}

}  // namespace tessary::maintenance
