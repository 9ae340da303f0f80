#pragma once
// Work that needs more stack than a thread gets by default runs on a thread of its own
// with the stack it asks for; the caller waits for it.
#include <cstddef>
#include <functional>

#include "base/result.hpp"

namespace tessary::platform {

inline constexpr std::size_t kEightMebibytes = 8u * 1024u * 1024u;

// Runs `work` on a new thread with a stack of `stack_bytes` and waits until it returns.
// Fails (with the system's reason) only when the thread cannot be created; `work` must
// not throw.
Status run_on_large_stack(std::size_t stack_bytes, std::function<void()> work);

}  // namespace tessary::platform
