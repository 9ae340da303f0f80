// The format-preserving TOML document: any bytes parse or are refused without a crash,
// and for every document that parses
//   - printing gives the bytes read;
//   - an independent TOML reader that also accepts the document reads the same values;
//   - a value replaced and then set back to the old item gives the bytes read;
//   - a key added and removed again gives the bytes read (a table that only stood as
//     the parent of deeper headers keeps the header it was given: from then on the
//     same holds byte for byte);
//   - every edit leaves a document whose values are the old ones with that edit made.
#include "clients/formats/toml_document.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "fuzz_support.hpp"

using namespace tessary;
using clients::TomlDocument;
using clients::TomlItem;
using nlohmann::json;

namespace {

using Path = std::vector<std::string>;

[[noreturn]] void toml_property_failed(const char *what, const std::string &detail) {
  std::fprintf(stderr, "toml_document property failed: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// ---- one JSON shape for both readers: arrays of tables as arrays, datetimes as
// {"datetime": canonical text}, floats that are not finite as null ----

// "Y-M-D" / "h:m:s.nnnnnnnnn" / offset minutes, from a datetime as TOML writes it.
std::string canonical_datetime(const std::string &text) {
  std::string date, time, offset = "local";
  std::string rest = text;
  if (rest.size() >= 10 && rest[4] == '-') {
    date = rest.substr(0, 10);
    rest = rest.size() > 10 ? rest.substr(11) : "";
  }
  if (!rest.empty()) {
    std::size_t end = 8;
    std::string nanos = "000000000";
    if (rest.size() > 8 && rest[8] == '.') {
      end = 9;
      while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end]))) ++end;
      std::string digits = rest.substr(9, end - 9);
      digits.resize(9, '0');
      nanos = digits.substr(0, 9);
    }
    time = rest.substr(0, 8) + "." + nanos;
    const std::string off = rest.substr(end);
    if (off == "Z") {
      offset = "0";
    } else if (!off.empty()) {
      const int minutes = std::stoi(off.substr(1, 2)) * 60 + std::stoi(off.substr(4, 2));
      offset = std::to_string(off[0] == '-' ? -minutes : minutes);
    }
  }
  return date + "|" + time + "|" + offset;
}

json normalise(const json &value) {
  if (value.is_object()) {
    if (value.size() == 1 && value.contains("datetime") && value["datetime"].is_string()) {
      const std::string text = value["datetime"].get<std::string>();
      const bool looks = text.size() >= 8 && (text[2] == ':' || (text.size() >= 10 && text[4] == '-'));
      if (looks) return json{{"datetime", canonical_datetime(text)}};
    }
    json out = json::object();
    for (const auto &[key, member] : value.items()) out[key] = normalise(member);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto &element : value) out.push_back(normalise(element));
    return out;
  }
  return value;
}

json ours(const TomlItem &item) {
  switch (item.kind) {
    case TomlItem::Kind::Value:
      return *item.json;
    case TomlItem::Kind::Table: {
      json out = json::object();
      for (const auto &member : item.members) out[member.key] = ours(member.item);
      return out;
    }
    case TomlItem::Kind::ArrayOfTables: {
      json out = json::array();
      for (const auto &element : item.elements) out.push_back(ours(element));
      return out;
    }
  }
  return nullptr;
}

std::string theirs_datetime(const toml::date *d, const toml::time *t, const toml::time_offset *o) {
  char buf[64];
  std::string text;
  if (d) {
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", unsigned(d->year), unsigned(d->month), unsigned(d->day));
    text = buf;
  }
  if (t) {
    std::snprintf(buf, sizeof buf, "%s%02u:%02u:%02u.%09u", d ? "T" : "", unsigned(t->hour), unsigned(t->minute),
                  unsigned(t->second), unsigned(t->nanosecond));
    text += buf;
  }
  if (o) {
    const int m = o->minutes < 0 ? -o->minutes : o->minutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", o->minutes < 0 ? '-' : '+', m / 60, m % 60);
    text += buf;
  }
  return text;
}

json theirs(const toml::node &node) {
  if (auto *t = node.as_table()) {
    json out = json::object();
    for (const auto &[key, member] : *t) out[std::string(key.str())] = theirs(member);
    return out;
  }
  if (auto *a = node.as_array()) {
    json out = json::array();
    for (const auto &element : *a) out.push_back(theirs(element));
    return out;
  }
  if (auto *s = node.as_string()) return s->get();
  if (auto *i = node.as_integer()) return i->get();
  if (auto *f = node.as_floating_point()) return std::isfinite(f->get()) ? json(f->get()) : json(nullptr);
  if (auto *b = node.as_boolean()) return b->get();
  if (auto *d = node.as_date()) return json{{"datetime", theirs_datetime(&d->get(), nullptr, nullptr)}};
  if (auto *t = node.as_time()) return json{{"datetime", theirs_datetime(nullptr, &t->get(), nullptr)}};
  if (auto *dt = node.as_date_time()) {
    const auto &v = dt->get();
    return json{{"datetime", theirs_datetime(&v.date, &v.time, v.offset ? &*v.offset : nullptr)}};
  }
  return nullptr;
}

// Equal values of equal types: an integer never equals a float.
bool same(const json &a, const json &b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto &[key, value] : a.items()) {
      if (!b.contains(key) || !same(value, b[key])) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

json values_of(const TomlDocument &doc) { return normalise(ours(doc.root())); }

// toml++ 3.3 reaches __builtin_unreachable when it tests some non-ASCII characters
// for white space (U+00A1 to U+0499, U+2C4E to U+3047, U+FB76 to U+FEFE), and takes
// others for white space where TOML knows only space and tab (after a line-ending
// backslash, for one); documents holding any of them are not given to it.
bool reference_can_read(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = b;
    std::size_t length = 1;
    if (b >= 0xf0) {
      length = 4;
      cp = b & 0x07u;
    } else if (b >= 0xe0) {
      length = 3;
      cp = b & 0x0fu;
    } else if (b >= 0xc0) {
      length = 2;
      cp = b & 0x1fu;
    }
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3fu);
    }
    const bool troubled = (cp >= 0xa0 && cp < 0x49a) || cp == 0x1680 || cp == 0x180e ||
                          (cp >= 0x2000 && cp <= 0x200b) || cp == 0x202f || cp == 0x205f || cp == 0x2060 ||
                          (cp >= 0x2c4e && cp < 0x3048) || (cp >= 0xfb76 && cp <= 0xfeff);
    if (troubled) return false;
    i += length;
  }
  return true;
}

// ---- the edits ----

struct Paths {
  std::vector<Path> values, tables, arrays;
};

void walk(const TomlDocument &doc, Path &path, Paths &out, int budget) {
  if (out.values.size() + out.tables.size() + out.arrays.size() > static_cast<std::size_t>(budget)) return;
  auto item = path.empty() ? std::optional<TomlItem>(doc.root()) : doc.get(path);
  if (!item) return;
  std::vector<std::string> keys;
  if (item->kind == TomlItem::Kind::Table) {
    for (const auto &member : item->members) keys.push_back(member.key);
  } else if (item->kind == TomlItem::Kind::Value && item->value_kind == TomlItem::ValueKind::InlineTable) {
    for (const auto &[key, value] : item->json->items()) keys.push_back(key);
  } else {
    (item->kind == TomlItem::Kind::Value ? out.values : out.arrays).push_back(path);
    return;
  }
  out.tables.push_back(path);
  if (!path.empty()) out.values.push_back(path);  // a table can be replaced as well
  for (const auto &key : keys) {
    path.push_back(key);
    walk(doc, path, out, budget);
    path.pop_back();
  }
}

void put(json &root, const Path &path, const std::optional<json> &value) {
  json *at = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) at = &(*at)[path[i]];
  if (value) {
    (*at)[path.back()] = *value;
  } else {
    at->erase(path.back());
  }
}

std::string path_text(const Path &path) {
  std::string out;
  for (const auto &key : path) out += "[" + key + "]";
  return out;
}

void expect_values(const TomlDocument &doc, const json &expected, const char *what, const Path &path) {
  const json got = values_of(doc);
  if (!same(got, expected)) {
    toml_property_failed(what, path_text(path) + "\n--- text\n" + doc.text() + "\n--- got\n" + got.dump() +
                                   "\n--- expected\n" + expected.dump());
  }
}

std::vector<TomlItem> candidates(const TomlDocument &doc, const Paths &paths) {
  std::vector<TomlItem> out;
  for (const char *text :
       {R"("plain")", R"("quote \" back\\ # not a comment\nnext ☃")", "42", "-7", "3.5", "1e300", "true",
        R"([1, "two", [3.0], {"x": false}])", R"({"a": 1, "b c": {"d": "e"}})", "{}", "[]"}) {
    out.push_back(*clients::toml_value_from_json(json::parse(text)));
  }
  // Tables and arrays of tables of the document itself, to move whole sections.
  for (std::size_t i = 1; i < paths.tables.size() && i < 3; ++i) out.push_back(*doc.get(paths.tables[i]));
  if (!paths.arrays.empty()) {
    auto item = doc.get(paths.arrays.front());
    if (item && item->kind == TomlItem::Kind::ArrayOfTables) out.push_back(*item);
  }
  return out;
}

void check_edits(const TomlDocument &original, std::size_t seed) {
  const json before = values_of(original);
  Paths paths;
  Path scratch;
  walk(original, scratch, paths, 120);
  const auto items = candidates(original, paths);
  auto pick = [&](std::size_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(seed >> 33) % n;
  };

  // Replace, then set the old item back.
  for (int round = 0; round < 4 && !paths.values.empty(); ++round) {
    const Path &path = paths.values[pick(paths.values.size())];
    const TomlItem &item = items[pick(items.size())];
    TomlDocument doc = original;
    const auto old = doc.get(path);
    const Status replaced = doc.set(path, item);
    if (!replaced.ok() && replaced.error() == clients::kTomlTooDeep) continue;
    if (!replaced.ok()) toml_property_failed("set of an existing key failed", path_text(path));
    json expected = before;
    put(expected, path, normalise(ours(item)));
    expect_values(doc, expected, "values after replacing", path);
    if (!doc.set(path, *old).ok()) toml_property_failed("setting the old item back failed", path_text(path));
    if (old->kind == TomlItem::Kind::Value && item.kind != TomlItem::Kind::ArrayOfTables) {
      if (doc.text() != original.text())
        toml_property_failed("replace and restore changed bytes", path_text(path) + "\n" + doc.text());
    } else {
      expect_values(doc, before, "values after restoring", path);
    }
  }

  // Add a key, then remove it.
  for (int round = 0; round < 4 && !paths.tables.empty(); ++round) {
    Path path = paths.tables[pick(paths.tables.size())];
    path.push_back(round % 2 ? "fuzz new" : "fuzz_new");
    const TomlItem &item = items[pick(items.size())];
    TomlDocument doc = original;
    if (doc.get(path)) continue;
    if (!doc.remove(path).ok() || doc.text() != original.text())
      toml_property_failed("removing an absent key", path_text(path));
    const Status added = doc.set(path, item);
    if (!added.ok() && added.error() == clients::kTomlTooDeep) continue;
    if (!added.ok()) toml_property_failed("adding a key failed", path_text(path));
    json expected = before;
    put(expected, path, normalise(ours(item)));
    expect_values(doc, expected, "values after adding", path);
    if (!doc.remove(path).ok()) toml_property_failed("removing the added key failed", path_text(path));
    if (doc.text() != original.text()) {
      expect_values(doc, before, "values after add and remove", path);
      const std::string settled = doc.text();
      if (!doc.set(path, item).ok() || !doc.remove(path).ok() || doc.text() != settled) {
        toml_property_failed("add and remove changed bytes", path_text(path) + "\n" + settled + "\n---\n" + doc.text());
      }
    }
  }

  // Remove an existing item.
  for (int round = 0; round < 2 && !paths.values.empty(); ++round) {
    const Path &path = paths.values[pick(paths.values.size())];
    TomlDocument doc = original;
    if (!doc.remove(path).ok()) toml_property_failed("removing an existing key failed", path_text(path));
    json expected = before;
    put(expected, path, std::nullopt);
    // A table that only dotted keys made has no text of its own: it goes with its last
    // key, and so may its parents.
    const json got = values_of(doc);
    for (std::size_t depth = path.size() - 1; depth > 0; --depth) {
      const Path parent(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
      json *in_expected = &expected;
      const json *in_got = &got;
      for (std::size_t i = 0; i + 1 < parent.size(); ++i) {
        in_expected = &(*in_expected)[parent[i]];
        in_got = in_got && in_got->contains(parent[i]) ? &(*in_got)[parent[i]] : nullptr;
      }
      const bool vanished = !in_got || !in_got->contains(parent.back());
      if (vanished && (*in_expected)[parent.back()] == json::object()) in_expected->erase(parent.back());
    }
    expect_values(doc, expected, "values after removing", path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(fuzzing::as_text(data, size));
  auto doc = TomlDocument::parse(text);
  if (!doc.ok()) return 0;

  std::optional<json> reference;
  if (reference_can_read(text)) {
    try {
      reference = normalise(theirs(toml::parse(text)));
    } catch (const toml::parse_error &) {
    }
  }
  if (doc->text() != text) toml_property_failed("printing changed bytes", text);
  const json mine = values_of(*doc);
  if (reference && !same(mine, *reference)) {
    toml_property_failed("values differ from the reference reader",
                         text + "\n--- ours\n" + mine.dump() + "\n--- reference\n" + reference->dump());
  }
  check_edits(*doc, std::hash<std::string>{}(text));
  return 0;
}
