#include "shell/native_auth_token.hpp"

#include <sys/file.h>

#include <chrono>
#include <thread>

#include "accounts/native_auth.hpp"
#include "accounts/native_auth_tokens.hpp"
#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "core/data_dir_lock.hpp"
#include "core/native_auth_service.hpp"
#include "platform/random.hpp"
#include "shell/shell_messages.hpp"
#include "store/pending_reset.hpp"
#include "store/state_files.hpp"

namespace tessary::shell {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kWholeExchange{40};
constexpr std::chrono::milliseconds kRetry{25};

// The lease marker of this process; removed only while it still holds this process's
// token, so a marker a later holder wrote survives.
class Lease {
 public:
  static Result<Lease> write(const fs::path &root) {
    TSY_ASSIGN_OR_RETURN(auto raw, platform::random_bytes(32));
    Lease lease(root / core::kNativeAuthLeaseFile, base::hex_encode(raw));
    TSY_TRY(store::replace_file_atomically(lease.path_, lease.token_));
    lease.written_ = true;
    return lease;
  }
  Lease(Lease &&other) noexcept
      : path_(std::move(other.path_)), token_(std::move(other.token_)), written_(other.written_) {
    other.written_ = false;
  }
  Lease &operator=(Lease &&) = delete;
  ~Lease() {
    if (!written_) return;
    auto text = store::read_state_file(path_);
    if (text && text->has_value() && **text == token_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }

 private:
  Lease(fs::path path, std::string token) : path_(std::move(path)), token_(std::move(token)) {}
  fs::path path_;
  std::string token_;
  bool written_ = false;
};

// An interrupted reset of the root must be finished by the application first: the
// stores it would open may be half moved away.
Status refuse_pending_reset(const fs::path &root) {
  TSY_ASSIGN_OR_RETURN(auto pending, store::check_pending_reset(root));
  if (pending.has_value()) return fail(kResetPendingOpenApp);
  return ok_status();
}

// Resolves the binding here while this process holds the data directory's lock.
Result<std::string> resolve_under_lock(const fs::path &root, const nlohmann::json &binding, bool isolated,
                                       const std::vector<std::string> &arguments) {
  TSY_ASSIGN_OR_RETURN(auto lease, Lease::write(root));
  TSY_TRY(refuse_pending_reset(root));
  return core::resolve_native_auth_in_this_process(root, isolated, arguments, binding);
}

}  // namespace

Result<std::string> run_native_auth_token_helper(const fs::path &data_root, std::string_view binding_text,
                                                 bool isolated, const std::vector<std::string> &arguments) {
  std::error_code ec;
  auto canonical = store::path_is_canonical(data_root);
  if (!data_root.is_absolute() || !fs::is_directory(data_root, ec) || !canonical || !*canonical)
    return fail(kNativeAuthNeedsDataDir);
  TSY_TRY(refuse_pending_reset(data_root));
  auto binding = base::try_parse_json(binding_text);
  if (!binding || !accounts::binding_from_value(*binding)) return fail(accounts::kInvalidNativeAuthBinding);

  TSY_ASSIGN_OR_RETURN(auto lock_file, core::open_data_dir_lock_file(data_root));
  const auto deadline = Clock::now() + kWholeExchange;
  while (Clock::now() < deadline) {
    if (auto answered = accounts::request_native_auth_token(data_root, *binding, deadline)) return std::move(*answered);
    TSY_ASSIGN_OR_RETURN(auto locked, core::try_data_dir_lock(lock_file.get()));
    if (locked) {
      Result<std::string> token = resolve_under_lock(data_root, *binding, isolated, arguments);
      // The lease is gone by now; closing the descriptor below would drop the lock as well.
      ::flock(lock_file.get(), LOCK_UN);
      return token;
    }
    // Neither the socket nor the lock can be waited on from here: the application may
    // be starting (lock held, socket not yet listening) or another token command holds
    // the lock for a moment.
    std::this_thread::sleep_for(kRetry);
  }
  return fail(kAuthEntryUnavailable);
}

}  // namespace tessary::shell
