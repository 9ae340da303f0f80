#pragma once
// The exchanges of a gateway whose answers ended in tool calls the client has not yet
// answered. The gateway refuses a plain stop while any are waiting, so that a client in
// the middle of running tools is not stranded.
//
// Entries are keyed by the exchange's request number. An entry registered while its
// answer is still running counts as one waiting call and is changed only by its own
// exchange; a finished entry holds the calls of the answer, which later requests of the
// same conversation settle. Limits keep the map small: at most 1024 entries, at most
// 256 calls in one entry, fewer than 4097 waiting calls in all; a refused store sets the
// overflow flag, which counts as one more waiting call.
//
// Entries do not outlive their use: the entry of an exchange that ended without a
// recorded answer is dropped by its tracker, every entry expires `kToolWaitExpiry`
// after its last change (a client that has not answered a tool call in that time has
// given the conversation up), and the overflow flag clears when a removal empties the
// map or, like an entry, `kToolWaitExpiry` after it was last set.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/tool_wait_digests.hpp"

namespace tessary::gateway {

inline constexpr std::size_t kToolWaitMaxEntries = 1024;
inline constexpr std::size_t kToolWaitMaxCallsPerEntry = 256;
inline constexpr std::uint64_t kToolWaitMaxWaiting = 4097;  // reaching it refuses
inline constexpr std::chrono::hours kToolWaitExpiry{6};

struct PendingCall {
  std::string call_id;
  std::string fingerprint;
};

// Every digest is a lowercase hex SHA-256.
struct PendingToolWait {
  std::string conversation_scope;  // of the client name, "\n" and the session key
  std::string target_identity;     // of the route target's id, base URL, adapter and key
  std::string input_digest;        // the request input's digest over `input_length` items
  std::uint64_t input_length = 0;
  std::vector<PendingCall> calls;
  std::string response_id_digest;  // of the answer's "id"; "" while running or without one
  std::string model_digest;        // of a Responses request's "model"; "" otherwise
  bool session = false;            // the request had a session key
  bool running = false;            // registered while the answer was still running
  std::chrono::steady_clock::time_point changed{};
};

class PendingToolWaits {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The number the stop refusal names: 1 per running entry, the calls of every other
  // entry, and 1 while the overflow flag is set.
  std::uint64_t waiting_count() const;
  bool overflowed() const;
  std::size_t entry_count() const;
  // A copy of one entry, for inspection.
  std::optional<PendingToolWait> entry(std::uint64_t key) const;
  // Replaces the steady clock (tests move time on with it).
  void set_clock(Clock clock);

  // Stores `prototype` as a running entry under `key`: always over an existing key, for
  // a new key only below 1024 entries; refused, it sets the overflow flag.
  void insert_running(std::uint64_t key, const PendingToolWait &prototype);
  // The finished answer of exchange `key`: with calls, replaces its entry by them
  // (refused past a limit, setting the overflow flag); without, removes it.
  void store_answer(std::uint64_t key, const PendingToolWait &prototype, std::vector<PendingCall> calls);
  // Removes the entry of `key` when it is still a running one.
  void drop_running(std::uint64_t key);

  // Settles the calls that `input` answers: the calls of finished entries of the same
  // conversation (and the same target, unless both sides carry a session key) whose
  // input `input` repeats, each call repeated unchanged once and followed by its output.
  // A fingerprint answered in more than one place settles nothing.
  void settle_by_input(std::uint64_t own_key, const PendingToolWait &prototype, const ToolWaitInput &input);
  // Settles, in the one finished entry whose answer had `response_id_digest` and whose
  // conversation, target and model equal the prototype's, every call that `input`
  // answers exactly once. Nothing when no entry or more than one matches.
  void settle_by_response_id(const PendingToolWait &prototype, const std::string &response_id_digest,
                             const ToolWaitInput &input);

 private:
  std::uint64_t waiting_count_locked() const;
  // Drops expired entries; clears the overflow flag once the map is empty. Readers run
  // it too, so the count they report never includes an expired entry.
  void expire_locked() const;
  void erase_locked(std::map<std::uint64_t, PendingToolWait>::iterator at);
  void set_overflow_locked();
  void remove_emptied_locked();

  mutable std::mutex mutex_;
  mutable std::map<std::uint64_t, PendingToolWait> entries_;
  mutable bool overflow_ = false;
  mutable std::chrono::steady_clock::time_point overflow_set_{};
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
};

// True unless `call_id` occurs exactly once among `calls` and exactly once among
// `outputs`.
bool is_call_outstanding(const std::vector<PendingCall> &calls, const std::vector<InputOutputItem> &outputs,
                         std::string_view call_id);

}  // namespace tessary::gateway
