#pragma once
// What the dashboard's paged session list needs of every session, kept up to date as
// entries and overlays change, so that a poll costs in proportion to its page and not
// to the history: each session's resolved listing members (overlays applied), the
// count of visible sessions and the token and cost totals (summed per block of
// sessions, the blocks kept as their sessions change), and the sessions by first-prompt
// digest and by title digest for linking title sessions to their hosts.
//
// The index follows `SessionEntryList::take_changes` and the overlays' `take_changes`;
// it is their only reader. Anything it cannot follow (entries moved, an overlay
// replaced) rebuilds it from the entries' decoded members, without parsing them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::trace {

struct TraceStore;

// A title session links to a host started less than half an hour from it.
inline constexpr std::int64_t kTitleLinkWindowMs = 1799999;

// One session as the list resolves it.
struct SessionPageRow {
  bool hidden = false;
  std::optional<double> tokens;
  std::optional<double> cost;
  // "titlePromptHash" when text: the session titles the host with this digest.
  std::optional<std::string> title_hash;
  // The digest a title names this session by; none when it cannot host a title (hidden,
  // or no first prompt).
  std::optional<std::string> host_digest;
  std::optional<std::int64_t> started_ms;
  // "source", when some layer has it.
  bool has_source = false;
  nlohmann::json source;
  // "clientConversationKey" before title links apply (null when no layer has it).
  nlohmann::json conversation_key;
};

class SessionPageIndex {
 public:
  // Brings the index up to date with the store's entries and overlays.
  void update(TraceStore &store);

  std::uint64_t visible_count() const;
  // Over every session, hidden ones included.
  double total_tokens() const;
  std::optional<double> total_cost() const;
  // Positions of the visible sessions from the `from`-th to before the `to`-th, in list
  // order.
  std::vector<std::size_t> visible_positions(std::uint64_t from, std::uint64_t to) const;
  const SessionPageRow &row(std::size_t position) const { return rows_[position]; }
  // The host of the title session at `position`: the one visible session of the same
  // source with the digest the title was asked for, started within the window; none
  // when there is not exactly one, or it is the title itself.
  std::optional<std::size_t> host_of_title(std::size_t position) const;
  // The title sessions naming the digest of the session at `position` (ascending).
  std::vector<std::size_t> titles_naming(std::size_t position) const;

 private:
  static constexpr std::size_t kBlock = 256;
  struct Block {
    double tokens = 0;
    std::optional<double> cost;
    std::uint64_t visible = 0;
  };
  void rebuild(TraceStore &store);
  void set_row(std::size_t position, SessionPageRow row);
  void sum_block(std::size_t block);

  bool built_ = false;
  std::vector<SessionPageRow> rows_;
  std::vector<Block> blocks_;
  // Digest -> positions (ascending).
  std::map<std::string, std::vector<std::size_t>> hosts_;
  std::map<std::string, std::vector<std::size_t>> titles_;
};

}  // namespace tessary::trace
