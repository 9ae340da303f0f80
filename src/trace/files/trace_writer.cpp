#include "trace/files/trace_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "platform/random.hpp"
#include "store/state_files.hpp"
#include "trace/record/trace_messages.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLeaseLimit = 4096;
constexpr std::int64_t kMaxPid = 2147483647;

Status check_lock_file(const fs::path &lock_path) {
  struct stat st {};
  if (::lstat(lock_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return platform::os_error(errno);
  }
  if (!S_ISREG(st.st_mode)) return fail(kWriterLockNotRegular);
  return {};
}

Status validate_existing_lease(const std::string &text) {
  if (text.size() > kLeaseLimit) return fail(kWriterLeaseTooLarge);
  auto parsed = base::try_parse_json(text);
  if (!parsed) return fail(kWriterLeaseUnreadable);
  const nlohmann::json &lease = *parsed;
  const nlohmann::json *pid = lease.is_object() && lease.contains("pid") ? &lease["pid"] : nullptr;
  bool pid_ok = false;
  if (pid != nullptr && pid->is_number_unsigned()) {
    pid_ok = pid->get<std::uint64_t>() >= 1 && pid->get<std::uint64_t>() <= kMaxPid;
  } else if (pid != nullptr && pid->is_number_integer()) {
    pid_ok = pid->get<std::int64_t>() >= 1 && pid->get<std::int64_t>() <= kMaxPid;
  }
  if (!pid_ok) return fail(kWriterLeasePidInvalid);
  auto non_empty_text = [&](const char *name) {
    auto it = lease.find(name);
    return it != lease.end() && it->is_string() && !it->get<std::string>().empty();
  };
  auto version = lease.find("version");
  bool version_ok = version != lease.end() && version->is_number_integer() && *version == 1;
  if (!version_ok || !non_empty_text("leaseId") || !non_empty_text("startedAt")) {
    return fail(kWriterLeaseIdentityInvalid);
  }
  return {};
}

// The start of every lease text we write (compact JSON, keys in order).
constexpr std::string_view kLeaseTextStart = R"({"leaseId":")";

// What a writer leaves when it is killed, or the disk fills, between creating the
// lease file and finishing its text: nothing, or the first part of a lease text.
bool is_unfinished_lease(const std::string &text) {
  if (text.size() > kLeaseLimit || base::try_parse_json(text)) return false;
  return kLeaseTextStart.starts_with(text) || text.starts_with(kLeaseTextStart);
}

// A lease file left behind. We hold the flock, which no live writer could have let
// go of, so whatever process the file names (even a live one whose pid was reused)
// is not writing this root, and a lease it left unfinished is not being finished: the
// file is replaced once it reads back unchanged.
Status remove_stale_lease(const fs::path &lease_path) {
  TSY_ASSIGN_OR_RETURN(auto first, store::read_state_file(lease_path));
  if (!first.has_value()) return {};
  if (!is_unfinished_lease(*first)) TSY_TRY(validate_existing_lease(*first));
  TSY_ASSIGN_OR_RETURN(auto again, store::read_state_file(lease_path));
  if (!again.has_value() || *again != *first) return fail(kWriterLeaseChangedOutside);
  if (::unlink(lease_path.c_str()) != 0 && errno != ENOENT) {
    return platform::os_error(errno);
  }
  return {};
}

Result<std::string> write_new_lease(const fs::path &lease_path) {
  auto random = platform::random_bytes(16);
  if (!random.ok()) return fail(kWriterLeaseRandomUnavailable);
  nlohmann::json lease = {{"version", 1},
                          {"pid", static_cast<std::int64_t>(::getpid())},
                          {"leaseId", base::hex_encode(*random)},
                          {"startedAt", base::unix_ms_to_rfc3339(static_cast<std::int64_t>(base::now_unix_ms()))}};
  std::string text = base::wire_json(lease);
  platform::UniqueFd file(::open(lease_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return fail(kWriterLeaseTaken);
  Status written = ::fchmod(file.get(), 0600) == 0 ? Status() : Status(platform::os_error(errno));
  if (written.ok()) written = platform::write_all(file.get(), text);
  if (written.ok()) written = platform::full_sync_fd(file.get());
  if (!written.ok()) {
    // The file is ours and unfinished; left behind it would only be replaced later.
    ::unlink(lease_path.c_str());
    return fail(written.error());
  }
  return text;
}

}  // namespace

TraceWriteLease::TraceWriteLease(fs::path lock_path, fs::path lease_path, std::string lease_text, int lock_fd,
                                 std::optional<store::FileIdentity> lease_file)
    : lock_path_(std::move(lock_path)),
      lease_path_(std::move(lease_path)),
      lease_text_(std::move(lease_text)),
      lock_fd_(lock_fd),
      lease_file_(lease_file) {}

TraceWriteLease::TraceWriteLease(TraceWriteLease &&other) noexcept
    : lock_path_(std::move(other.lock_path_)),
      lease_path_(std::move(other.lease_path_)),
      lease_text_(std::move(other.lease_text_)),
      lock_fd_(other.lock_fd_),
      lease_file_(other.lease_file_) {
  other.lock_fd_ = -1;
}

TraceWriteLease &TraceWriteLease::operator=(TraceWriteLease &&other) noexcept {
  if (this != &other) {
    release();
    lock_path_ = std::move(other.lock_path_);
    lease_path_ = std::move(other.lease_path_);
    lease_text_ = std::move(other.lease_text_);
    lock_fd_ = other.lock_fd_;
    lease_file_ = other.lease_file_;
    other.lock_fd_ = -1;
  }
  return *this;
}

TraceWriteLease::~TraceWriteLease() { release(); }

void TraceWriteLease::release() {
  if (lock_fd_ < 0) return;
  auto current = store::read_state_file(lease_path_);
  if (current.ok() && current->has_value() && **current == lease_text_) {
    ::unlink(lease_path_.c_str());
  }
  ::close(lock_fd_);
  lock_fd_ = -1;
}

Result<TraceWriteLease> acquire_trace_write_lease(const fs::path &trace_root) {
  TSY_ASSIGN_OR_RETURN(auto canonical, store::path_is_canonical(trace_root));
  if (!canonical) return fail(kWriterDirThroughLink);
  fs::path lock_path = trace_root / kTraceWriterLockName;
  fs::path lease_path = trace_root / kTraceWriterLeaseName;
  TSY_TRY(check_lock_file(lock_path));
  platform::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) {
    if (errno == ELOOP) return fail(kWriterLockNotRegular);
    return platform::os_error(errno);
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return fail(kNativeWriterPresent);
  }
  if (::fchmod(lock.get(), 0600) != 0) return platform::os_error(errno);
  TSY_TRY(remove_stale_lease(lease_path));
  TSY_ASSIGN_OR_RETURN(auto text, write_new_lease(lease_path));
  auto written = store::state_file_identity(lease_path);
  // Without the identity every check reads the file, which is just as safe.
  std::optional<store::FileIdentity> identity = written.ok() ? *written : std::nullopt;
  return TraceWriteLease(std::move(lock_path), std::move(lease_path), std::move(text), lock.release(), identity);
}

Status verify_trace_write_lease(const TraceWriteLease &lease) {
  // Checked before every record: a look at the file's identity instead of reading it.
  TSY_ASSIGN_OR_RETURN(auto identity, store::state_file_identity(lease.lease_path()));
  if (identity && identity == lease.lease_file()) return {};
  TSY_ASSIGN_OR_RETURN(auto current, store::read_state_file(lease.lease_path()));
  if (!current.has_value() || *current != lease.lease_text()) {
    return fail(kWriterLeaseModified);
  }
  return {};
}

}  // namespace tessary::trace
