#pragma once
// The dashboard's state document ("/api/state"): the theme, the store's figures, the
// session list and the usage summaries.
//
// With "sessionLimit" only one page of sessions is listed and the usage summaries are
// added up per source, so the answer stays the same size however long the history.
// Without it every session and every usage-only summary is listed, which grows with the
// history (a kilobyte or so per session): that answer is made a piece at a time as the
// client takes it, each piece under the store's lock for a few hundred sessions or a few
// thousand summaries, so that what one request holds is bounded and a client that
// leaves stops the work. Between two pieces the list may change: the next piece starts
// after the last session listed, found again by its id when sessions were removed
// before it, and the list ends at the session that was last when the answer began.
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "dashboard/dashboard_api.hpp"
#include "trace/trace_store.hpp"

namespace tessary::dashboard {

// At most this many sessions, or usage summaries, go into one piece of the unpaged
// document.
inline constexpr std::size_t kStatePieceSessions = 256;
inline constexpr std::size_t kStatePieceSummaries = 4096;

// For tests: told of each piece the unpaged document makes (numbered from 1, before it
// is made) and, once the document is dropped, of how many it made and whether it got to
// its end. Empty members: none.
struct StatePieceHooks {
  std::function<void(std::size_t piece)> piece;
  std::function<void(std::size_t pieces, bool complete)> dropped;
};
void set_state_piece_hooks_for_tests(StatePieceHooks hooks);

// The state document for the request target `target` (its "sessionLimit" and
// "sessionBefore"); without "sessionLimit", an answer in pieces.
Result<DashboardAnswer> serve_state(const trace::TraceStoreHandle &handle, std::string_view target);

}  // namespace tessary::dashboard
