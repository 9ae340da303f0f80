#pragma once
// The session summaries as the dashboard shows them: each entry of the index with the
// usage-cache overlay, then the classification overlay applied over it, and hidden title
// sessions linked to the session they name (trace/record/trace_classification.hpp says
// what a recorded exchange was).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::trace {

struct TraceStore;
class SessionPageIndex;

// The session summaries of the index with the usage-cache overlay, then the
// classification overlay applied, and hidden title sessions linked to their host.
nlohmann::json resolve_session_summaries(const TraceStore &store);
// One page of the visible (not hidden) sessions of `resolve_session_summaries`, newest
// last as in the whole list, with the count and totals of the whole list.
struct SessionPage {
  // At most `limit` summaries, those before visible position `before` (the end when not
  // given), resolved as `resolve_session_summaries` resolves them.
  nlohmann::json sessions;
  std::uint64_t offset = 0;
  // Visible sessions in all.
  std::uint64_t total = 0;
  // Over every session, hidden ones included.
  double total_tokens = 0;
  std::optional<double> cost_usd;
};
// Only the page's summaries are copied out of the index; the count, the totals and the
// links come from the store's page index, brought up to date first.
SessionPage resolve_session_page(TraceStore &store, std::uint64_t limit, std::optional<std::uint64_t> before);

// The summaries `resolve_session_summaries` gives (in list order) of every session with
// the id `session_id` and, when its resolved conversation key is non-empty text, of every
// session whose resolved key equals it: all a logical session can be made of. The rest of
// the list is neither parsed nor copied.
nlohmann::json resolve_conversation_summaries(TraceStore &store, const std::string &session_id);
// The summaries `resolve_session_summaries` gives of the sessions at these positions of
// "sessions", in the order given; the rest of the list is neither parsed nor copied.
nlohmann::json resolve_summaries_at(TraceStore &store, const std::vector<std::size_t> &positions);
// The "clientConversationKey" `resolve_session_summaries` gives the session at
// `position` (a title session linked to its host has the host's); null when it has none.
// Read from the store's page index as last brought up to date (`SessionPageIndex::update`).
nlohmann::json resolved_conversation_key(const SessionPageIndex &index, std::size_t position);

}  // namespace tessary::trace
