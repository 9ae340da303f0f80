/*
 * Builds the index text by joining the kept texts of session entries with freshly serialised text
 * for the other members. Entries are compared by position, and those that differ are serialised
 * again. The indentation and separators written by hand here must match the layout of
 * `base::stored_json`.
 */
#include "trace/trace_index_text.hpp"

#include <bit>
#include <cstdint>

#include "base/json_text.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// `text` with `pad` after every line feed: stored JSON nested that much deeper (string
// contents never hold a raw line feed, so only the layout's own are touched).
void append_indented(std::string &out, const std::string &text, std::string_view pad) {
  // The first line gets no pad, as the caller has already written its indentation. With a pad of
  // four, a closing brace on its own line moves from column 0 to column 4.
  std::size_t start = 0;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
    out.append(text, start, at + 1 - start);
    out += pad;
    start = at + 1;
  }
  out.append(text, start, std::string::npos);
}

// The stored text of one member of "sessions", as it stands inside the array.
std::string entry_text(const json &entry) {
  std::string text;
  append_indented(text, base::stored_json(entry), "    ");
  return text;
}

}  // namespace

bool identical_json(const json &a, const json &b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !identical_json(x.value(), y.value())) return false;
      }
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!identical_json(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::number_float:
      // Bits are compared because == treats 0.0 and -0.0 as equal although their texts differ.
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}

std::string trace_index_text(const json &index, IndexTextCache &cache) {
  auto sessions = index.is_object() ? index.find("sessions") : index.end();
  if (!index.is_object() || sessions == index.end() || !sessions->is_array() || sessions->empty()) {
    cache.sessions.clear();
    return base::stored_json(index);
  }
  // Slots go by position: removing the first of three sessions shifts the other two, so both are
  // serialised again. A new slot has an empty text, which forces its first serialisation.
  cache.sessions.resize(sessions->size());
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < sessions->size(); ++i) {
    IndexTextCache::Entry &cached = cache.sessions[i];
    const json &entry = (*sessions)[i];
    if (cached.text.empty() || !identical_json(cached.value, entry)) {
      cached.value = entry;
      cached.text = entry_text(entry);
    }
    // Six covers the four spaces before an entry and the comma and line feed between entries;
    // entries of 100 and 50 bytes count as 162. The sum only sizes the reservation.
    bytes += cached.text.size() + 6;
  }
  std::string out;
  out.reserve(bytes + 4096);
  out += "{\n";
  for (auto it = index.begin(); it != index.end(); ++it) {
    if (it != index.begin()) out += ",\n";
    out += "  ";
    out += base::wire_json_string(it.key());
    out += ": ";
    if (it == sessions) {
      out += "[\n";
      for (std::size_t i = 0; i < cache.sessions.size(); ++i) {
        if (i != 0) out += ",\n";
        out += "    ";
        out += cache.sessions[i].text;
      }
      out += "\n  ]";
    } else {
      append_indented(out, base::stored_json(it.value()), "  ");
    }
  }
  out += "\n}";
  return out;
}

}  // namespace tessary::trace
