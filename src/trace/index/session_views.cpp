#include "trace/index/session_views.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/record/trace_classification.hpp"
#include "trace/state/session_page_index.hpp"
#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// A session summary as `resolve_session_summaries` shows it, read in place: the
// classification overlay's members, else the usage-cache overlay's, else the entry's.
struct SessionView {
  const json *entry = nullptr;
  const json *usage_overlay = nullptr;
  const json *classification_overlay = nullptr;

  const json *find(const char *name) const {
    for (const json *layer : {classification_overlay, usage_overlay, entry}) {
      if (layer == nullptr || !layer->is_object()) continue;
      if (auto it = layer->find(name); it != layer->end()) return &*it;
    }
    return nullptr;
  }
  const json &member(const char *name) const {
    static const json kNull;
    const json *found = find(name);
    return found ? *found : kNull;
  }
};

const json *overlay_of(const SessionOverlayMap &overlay, const json &id) {
  if (!id.is_string()) return nullptr;
  auto found = overlay.find(id.get_ref<const std::string &>());
  return found == overlay.end() || !found->second.is_object() ? nullptr : &found->second;
}

SessionView view_of(const TraceStore &store, const json &entry) {
  SessionView view{&entry, nullptr, nullptr};
  if (entry.is_object()) {
    const json &id = base::json_member_or_null(entry, "id");
    view.usage_overlay = overlay_of(store.usage_cache_overlay, id);
    view.classification_overlay = overlay_of(store.classification_overlay, id);
  }
  return view;
}

// Every entry parsed, and its view.
struct SessionViews {
  std::vector<json> entries;
  std::vector<SessionView> views;
};

SessionViews session_views(const TraceStore &store) {
  SessionViews out;
  out.entries.reserve(store.sessions.size());
  for (std::size_t i = 0; i < store.sessions.size(); ++i) out.entries.push_back(store.sessions.at(i));
  out.views.reserve(out.entries.size());
  for (const json &entry : out.entries) out.views.push_back(view_of(store, entry));
  return out;
}

// `entry` with the overlays of `view` applied (the view's own entry is not read).
json with_overlays(json entry, const SessionView &view) {
  if (!entry.is_object()) return entry;
  for (const json *overlay : {view.usage_overlay, view.classification_overlay}) {
    if (overlay == nullptr) continue;
    for (auto it = overlay->begin(); it != overlay->end(); ++it) entry[it.key()] = it.value();
  }
  return entry;
}

json materialise(const SessionView &view) { return with_overlays(*view.entry, view); }

std::optional<std::int64_t> started_ms(const SessionView &summary) {
  const json &text = summary.member("startedAt");
  if (!text.is_string()) return std::nullopt;
  return base::rfc3339_to_unix_ms(text.get<std::string>());
}

bool same_source(const SessionView &a, const SessionView &b) {
  const json *sa = a.find("source");
  const json *sb = b.find("source");
  if (sa == nullptr || sb == nullptr) return (sa == nullptr) == (sb == nullptr);
  return *sa == *sb;
}

// A hidden title session and the one session it titles.
struct TitleLink {
  std::size_t title = 0;
  std::size_t host = 0;
};

// Which title sessions name exactly one visible session of the same source, whose first
// prompt has the digest the title was asked for and which started within the window.
// Hosts are found by digest, so that the work follows the sessions, not sessions times
// titles.
std::vector<TitleLink> title_links(const std::vector<SessionView> &views) {
  std::vector<TitleLink> links;
  std::vector<std::size_t> titles;
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (views[i].member("titlePromptHash").is_string()) titles.push_back(i);
  }
  if (titles.empty()) return links;
  std::map<std::string, std::vector<std::size_t>> hosts_by_digest;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const SessionView &candidate = views[i];
    if (candidate.member("hidden") == true) continue;
    const json &prompt = candidate.member("firstPrompt");
    if (!prompt.is_string()) continue;
    std::string_view trimmed = base::trim_ascii(prompt.get_ref<const std::string &>());
    if (trimmed.empty()) continue;
    // A prompt the index keeps cut carries the digest of the whole one.
    const json &whole = candidate.member("firstPromptHash");
    hosts_by_digest[whole.is_string() ? whole.get<std::string>() : base::sha256_hex(trimmed)].push_back(i);
  }
  for (std::size_t title : titles) {
    const SessionView &title_session = views[title];
    auto found = hosts_by_digest.find(title_session.member("titlePromptHash").get<std::string>());
    if (found == hosts_by_digest.end()) continue;
    auto title_started = started_ms(title_session);
    std::optional<std::size_t> host;
    int candidates = 0;
    for (std::size_t i : found->second) {
      if (!same_source(views[i], title_session)) continue;
      auto host_started = started_ms(views[i]);
      if (!title_started || !host_started) continue;
      std::int64_t gap = *title_started - *host_started;
      if (gap > kTitleLinkWindowMs || gap < -kTitleLinkWindowMs) continue;
      host = i;
      ++candidates;
    }
    if (candidates != 1 || *host == title) continue;
    links.push_back({title, *host});
  }
  return links;
}

// Applies one link to the summaries materialised for it (null where a session is not).
void apply_link_between(const SessionView &title, const SessionView &host, json *title_session, json *host_session) {
  if (title_session != nullptr) {
    (*title_session)["clientConversationKey"] = host.member("clientConversationKey");
    (*title_session)["titleHostSessionId"] = host.member("id");
  }
  if (host_session != nullptr && title.member("title").is_string()) (*host_session)["title"] = title.member("title");
}

void apply_title_link(const std::vector<SessionView> &views, const TitleLink &link, json *title_session,
                      json *host_session) {
  apply_link_between(views[link.title], views[link.host], title_session, host_session);
}

}  // namespace

json resolve_session_summaries(const TraceStore &store) {
  const SessionViews parsed = session_views(store);
  const std::vector<SessionView> &views = parsed.views;
  json list = json::array();
  for (const SessionView &view : views) list.push_back(materialise(view));
  for (const TitleLink &link : title_links(views)) {
    apply_title_link(views, link, &list[link.title], &list[link.host]);
  }
  return list;
}

SessionPage resolve_session_page(TraceStore &store, std::uint64_t limit, std::optional<std::uint64_t> before) {
  SessionPageIndex &index = store.page_index;
  index.update(store);
  SessionPage page;
  page.total = index.visible_count();
  page.total_tokens = index.total_tokens();
  page.cost_usd = index.total_cost();
  const std::uint64_t end = std::min<std::uint64_t>(before.value_or(page.total), page.total);
  page.offset = end > limit ? end - limit : 0;
  // Only the page's entries, and the ends of its title links, are parsed.
  std::map<std::size_t, json> parsed;
  auto view_at = [&](std::size_t position) {
    auto at = parsed.find(position);
    if (at == parsed.end()) at = parsed.emplace(position, store.sessions.at(position)).first;
    return view_of(store, at->second);
  };
  // Position in "sessions" -> where it stands on the page.
  std::map<std::size_t, std::size_t> on_page;
  page.sessions = json::array();
  for (std::size_t position : index.visible_positions(page.offset, end)) {
    on_page.emplace(position, page.sessions.size());
    page.sessions.push_back(materialise(view_at(position)));
  }
  // A link is applied wherever one of its ends stands on the page, in the order of the
  // title sessions, as over the whole list.
  std::map<std::size_t, std::size_t> links;
  for (const auto &[position, slot] : on_page) {
    if (auto host = index.host_of_title(position)) links.emplace(position, *host);
    for (std::size_t title : index.titles_naming(position)) {
      if (auto host = index.host_of_title(title); host && *host == position) links.emplace(title, position);
    }
  }
  for (const auto &[title_position, host_position] : links) {
    auto title = on_page.find(title_position);
    auto host = on_page.find(host_position);
    const SessionView title_view = view_at(title_position);
    const SessionView host_view = view_at(host_position);
    apply_link_between(title_view, host_view, title == on_page.end() ? nullptr : &page.sessions[title->second],
                       host == on_page.end() ? nullptr : &page.sessions[host->second]);
  }
  return page;
}

json resolved_conversation_key(const SessionPageIndex &index, std::size_t position) {
  // A title session linked to its host takes the host's key.
  if (index.has_title_hash(position)) {
    if (auto host = index.host_of_title(position)) return index.conversation_key(*host);
  }
  return index.conversation_key(position);
}

json resolve_summaries_at(TraceStore &store, const std::vector<std::size_t> &positions) {
  SessionPageIndex &index = store.page_index;
  index.update(store);
  json list = json::array();
  std::map<std::size_t, json> parsed;
  auto view_at = [&](std::size_t at) {
    auto found = parsed.find(at);
    if (found == parsed.end()) found = parsed.emplace(at, store.sessions.at(at)).first;
    return view_of(store, found->second);
  };
  for (std::size_t member : positions) {
    // Links in the order of their title sessions, as over the whole list.
    std::map<std::size_t, std::size_t> links;
    if (auto host = index.host_of_title(member)) links.emplace(member, *host);
    for (std::size_t title : index.titles_naming(member)) {
      if (auto host = index.host_of_title(title); host && *host == member) links.emplace(title, member);
    }
    if (links.empty() && !parsed.contains(member)) {
      // An entry read for its own summary alone becomes that summary, without a copy: a
      // cleanup at the budget resolves each session it takes so.
      json entry = store.sessions.at(member);
      const SessionView view = view_of(store, entry);
      list.push_back(with_overlays(std::move(entry), view));
      continue;
    }
    json summary = materialise(view_at(member));
    for (const auto &[title, host] : links) {
      apply_link_between(view_at(title), view_at(host), title == member ? &summary : nullptr,
                         host == member ? &summary : nullptr);
    }
    list.push_back(std::move(summary));
  }
  return list;
}

json resolve_conversation_summaries(TraceStore &store, const std::string &session_id) {
  auto position = session_position(store, session_id);
  if (!position) return json::array();
  store.page_index.update(store);
  const json key = resolved_conversation_key(store.page_index, *position);
  const bool by_key = key.is_string() && !key.get_ref<const std::string &>().empty();
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < store.sessions.size(); ++i) {
    const SessionEntryFields &fields = store.sessions.fields(i);
    if ((fields.has_id() && fields.id() == session_id) ||
        (by_key && resolved_conversation_key(store.page_index, i) == key))
      members.push_back(i);
  }
  return resolve_summaries_at(store, members);
}

}  // namespace tessary::trace
