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
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "trace/state/position_lists.hpp"

namespace tessary::trace {

struct TraceStore;
class SessionEntryList;

// A title session links to a host started less than half an hour from it.
inline constexpr std::int64_t kTitleLinkWindowMs = 1799999;

class SessionPageIndex {
 public:
  // Brings the index up to date with the store's entries and overlays. The answers
  // below read the store's entries: they hold until the store changes.
  void update(TraceStore &store);

  std::uint64_t visible_count() const;
  // Over every session, hidden ones included.
  double total_tokens() const;
  std::optional<double> total_cost() const;
  // Positions of the visible sessions from the `from`-th to before the `to`-th, in list
  // order.
  std::vector<std::size_t> visible_positions(std::uint64_t from, std::uint64_t to) const;
  // The session's "clientConversationKey" as the list resolves it, before title links
  // apply (null when no layer has it), and whether it is a title session (it has a
  // "titlePromptHash" that is text).
  nlohmann::json conversation_key(std::size_t position) const;
  bool has_title_hash(std::size_t position) const;
  // The host of the title session at `position`: the one visible session of the same
  // source with the digest the title was asked for, started within the window; none
  // when there is not exactly one, or it is the title itself.
  std::optional<std::size_t> host_of_title(std::size_t position) const;
  // The title sessions naming the digest of the session at `position` (ascending).
  std::vector<std::size_t> titles_naming(std::size_t position) const;
  // Heap bytes held per session listed, as far as it grows with them.
  std::size_t bytes_held() const;

  // Calls `take` with the positions of the sessions by their entries' own "updatedAt"
  // (compared bytewise as text, an absent one as the empty text), the earliest first and
  // on equal texts the first listed, until it answers false or every session was
  // offered: the order in which the detail budget deletes them. Made from the figures
  // kept here, without reading the entries. The first sessions of that order are kept
  // from one call to the next, following removals and changes, and made again (one pass
  // over the kept figures) only once most of them went or a change reaches among them:
  // at the budget a cleanup comes with every commit and takes a few hundred sessions.
  // Beyond those kept, one pass over the kept figures for every doubling of the sessions
  // offered.
  void oldest_first(const std::function<bool(std::size_t)> &take);
  // Passes over every kept figure `oldest_first` made so far (for tests).
  std::uint64_t order_passes() const { return order_passes_; }

 private:
  static constexpr std::size_t kBlock = 256;
  struct Block {
    double tokens = 0;
    std::optional<double> cost;
    std::uint64_t visible = 0;
  };
  // A session's figures as the list resolves it, and the short digests of its title
  // and host digests (0 for none) by which it is listed in `hosts_` and `titles_`.
  struct Figures {
    double tokens = 0;
    double cost = 0;
    std::int64_t started_ms = 0;
    // The entry's own "updatedAt" as Unix ms, when it is a text in the form the writer
    // writes ("YYYY-MM-DDTHH:MM:SS.sssZ"), whose byte order is the order of the times.
    std::int64_t updated_ms = 0;
    std::uint32_t title_key = 0;
    std::uint32_t host_key = 0;
    bool hidden = false;
    bool has_tokens = false;
    bool has_cost = false;
    bool has_started = false;
    bool updated_plain = false;
  };
  // What is kept of each session. With a session per request there is one per record of
  // the history, so it is only what the paging, the sums, the links and the budget's
  // order look up across sessions; the rest is resolved again when asked for (a
  // candidate host's start). The texts are read from the entry when no overlay changes
  // them, and are kept in `overlaid_` when one does; an "updatedAt" in another form than
  // the writer's is kept in `odd_updated_`.
  struct Row {
    double tokens = 0;
    double cost = 0;
    std::int64_t updated_ms = 0;
    std::uint32_t title_key = 0;
    std::uint32_t host_key = 0;
    bool hidden = false;
    bool has_tokens = false;
    bool has_cost = false;
    bool updated_plain = false;
    // Among `oldest_`.
    bool oldest = false;
  };
  // The texts of a session some overlay changes.
  struct OverlaidTexts {
    // "titlePromptHash" when text: the session titles the host with this digest.
    std::optional<std::string> title_hash;
    // The digest a title names this session by; none when it cannot host a title
    // (hidden, or no first prompt).
    std::optional<std::string> host_digest;
    // "source", when some layer has it.
    bool has_source = false;
    nlohmann::json source;
    // "clientConversationKey" (null when no layer has it).
    nlohmann::json conversation_key;
  };
  struct Resolved {
    Figures figures;
    std::optional<OverlaidTexts> texts;
    // "updatedAt" when it is not in the writer's form (the empty text when absent).
    std::optional<std::string> odd_updated;
  };
  Resolved resolve(const TraceStore &store, std::size_t position) const;
  void rebuild(TraceStore &store);
  // Entries left the list (`removed`: their positions as last counted, ascending): the
  // rows after them move down, and what is listed by position is listed again from the
  // rows, without resolving any session.
  void remove_rows(const std::vector<std::size_t> &removed);
  // The "updatedAt" text the row at `position` stands for.
  std::string updated_text(std::size_t position) const;
  void set_row(std::size_t position, Resolved resolved);
  // Sums the block's sessions, resolved again.
  void sum_block(std::size_t block);
  static void add_to_block(Block &sums, const Row &row);
  std::optional<std::string> title_hash(std::size_t position) const;
  std::optional<std::string> host_digest(std::size_t position) const;
  bool shares_source(std::size_t a, std::size_t b) const;
  // Whether the session at `a` comes before the one at `b` in `oldest_first`'s order.
  bool earlier(std::size_t a, std::size_t b) const;
  // Drops the kept first sessions of that order.
  void forget_oldest();

  bool built_ = false;
  const TraceStore *store_ = nullptr;
  const SessionEntryList *entries_ = nullptr;
  std::deque<Row> rows_;
  std::unordered_map<std::size_t, OverlaidTexts> overlaid_;
  std::unordered_map<std::size_t, std::string> odd_updated_;
  std::vector<Block> blocks_;
  // Short digest -> positions (ascending); the full digests are compared on use.
  PositionLists hosts_;
  PositionLists titles_;
  // The first sessions of `oldest_first`'s order, in it, while `oldest_kept_`: every row
  // not among them comes after the last of them.
  std::vector<std::uint32_t> oldest_;
  bool oldest_kept_ = false;
  std::uint64_t order_passes_ = 0;
};

}  // namespace tessary::trace
