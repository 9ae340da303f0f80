#pragma once
// A change to the trace root made outside the trace writer (a repair, a deletion, a
// storage policy step): it runs under the store's write lease, taken for the change
// when the store holds none and released again afterwards, on every path. While
// recording is on, the failure that ends it also blocks the writer, so the status
// shows it. The caller holds the store's lock.
#include <utility>

#include "base/result.hpp"
#include "trace/files/trace_writer.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/writer/write_lease.hpp"

namespace tessary::trace {

// `body` answers a Result or a Status.
template <class Body>
auto with_write_lease(TraceStore &store, Body &&body) -> decltype(body()) {
  bool temporary = false;
  auto run = [&]() -> decltype(body()) {
    TSY_TRY(take_write_lease_if_missing(store, temporary));
    TSY_TRY(verify_trace_write_lease(*store.write_lease));
    return std::forward<Body>(body)();
  };
  auto outcome = run();
  if (!outcome.ok() && store.block_on_error) store.blocking_error = outcome.error();
  if (temporary) release_trace_write_lease(store);
  return outcome;
}

}  // namespace tessary::trace
