#include "platform/property_list.hpp"

#include <cstdint>
#include <vector>

#include "base/utf8_text.hpp"

namespace tessary::platform {
namespace {

// A cursor over the document. Every step answers false on malformed input so the
// caller can stop; the document is never trusted to be well formed.
class PlistScanner {
 public:
  explicit PlistScanner(std::string_view text) : text_(text) {}

  enum class Kind { open, close, empty, end };
  struct Tag {
    Kind kind = Kind::end;
    std::string_view name;
  };

  // The next element tag, skipping the declaration, the document type, comments and
  // the white space between elements. Text that is not white space fails.
  bool next_tag(Tag &tag) {
    for (;;) {
      while (pos_ < text_.size() && text_[pos_] != '<') {
        if (!is_space(text_[pos_])) return false;
        ++pos_;
      }
      if (pos_ >= text_.size()) {
        tag = Tag{};
        return true;
      }
      const std::string_view rest = text_.substr(pos_);
      if (rest.starts_with("<?")) {
        if (!skip_past("?>")) return false;
      } else if (rest.starts_with("<!--")) {
        if (!skip_past("-->")) return false;
      } else if (rest.starts_with("<!")) {
        if (!skip_past(">")) return false;
      } else {
        return read_tag(tag);
      }
    }
  }

  // Character data up to the next end tag (which is left for next_tag): references
  // decoded, CDATA copied, comments dropped. Fails on a nested element.
  bool read_text(std::string &out) {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '&') {
        if (!read_reference(out)) return false;
      } else if (c != '<') {
        out.push_back(c);
        ++pos_;
      } else if (text_.substr(pos_).starts_with("<![CDATA[")) {
        const std::size_t start = pos_ + 9;
        const std::size_t stop = text_.find("]]>", start);
        if (stop == std::string_view::npos) return false;
        out.append(text_.substr(start, stop - start));
        pos_ = stop + 3;
      } else if (text_.substr(pos_).starts_with("<!--")) {
        if (!skip_past("-->")) return false;
      } else {
        return text_.substr(pos_).starts_with("</");
      }
    }
    return false;
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  bool skip_past(std::string_view marker) {
    const std::size_t at = text_.find(marker, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + marker.size();
    return true;
  }

  bool read_tag(Tag &tag) {
    const std::size_t close = text_.find('>', pos_);
    if (close == std::string_view::npos) return false;
    std::string_view inside = text_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    tag.kind = Kind::open;
    if (inside.starts_with("/")) {
      tag.kind = Kind::close;
      inside.remove_prefix(1);
    } else if (inside.ends_with("/")) {
      tag.kind = Kind::empty;
      inside.remove_suffix(1);
    }
    std::size_t name_end = 0;
    while (name_end < inside.size() && !is_space(inside[name_end])) ++name_end;
    tag.name = inside.substr(0, name_end);
    return !tag.name.empty();
  }

  bool read_reference(std::string &out) {
    const std::size_t semicolon = text_.find(';', pos_);
    if (semicolon == std::string_view::npos || semicolon - pos_ > 10) return false;
    const std::string_view name = text_.substr(pos_ + 1, semicolon - pos_ - 1);
    pos_ = semicolon + 1;
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto &[entity, c] : kNamed) {
      if (name == entity) {
        out.push_back(c);
        return true;
      }
    }
    if (name.size() < 2 || name[0] != '#') return false;
    const bool hex = name[1] == 'x';
    std::uint32_t code = 0;
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    for (char d : digits) {
      int v = -1;
      if (d >= '0' && d <= '9')
        v = d - '0';
      else if (hex && d >= 'a' && d <= 'f')
        v = d - 'a' + 10;
      else if (hex && d >= 'A' && d <= 'F')
        v = d - 'A' + 10;
      if (v < 0) return false;
      code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      if (code > 0x10FFFF) return false;
    }
    // A surrogate is no character, and its bytes would not be UTF-8.
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    base::append_utf8(out, code);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> property_list_string(std::string_view document, std::string_view key) {
  using Kind = PlistScanner::Kind;
  static constexpr std::string_view kLeaves[] = {"key", "string", "integer", "real", "date", "data"};
  PlistScanner scanner(document);
  PlistScanner::Tag tag;
  // The names of the open elements; the top-level dictionary's members sit at depth 2.
  std::vector<std::string_view> open;
  bool value_is_wanted = false;
  while (scanner.next_tag(tag) && tag.kind != Kind::end) {
    if (tag.kind == Kind::close) {
      if (open.empty() || open.back() != tag.name) return std::nullopt;
      open.pop_back();
      if (open.size() < 2) return std::nullopt;  // the top-level dictionary ended
      continue;
    }
    if ((open.size() == 0 && tag.name != "plist") || (open.size() == 1 && tag.name != "dict")) return std::nullopt;
    const bool member = open.size() == 2;
    if (tag.kind == Kind::empty) {  // <true/>, <string/> ...
      if (member && value_is_wanted) return tag.name == "string" ? std::optional<std::string>("") : std::nullopt;
      continue;
    }
    bool leaf = false;
    for (std::string_view name : kLeaves) leaf = leaf || tag.name == name;
    if (leaf) {
      std::string text;
      if (!scanner.read_text(text)) return std::nullopt;
      if (member && tag.name == "key") {
        value_is_wanted = text == key;
      } else if (member && value_is_wanted) {
        return tag.name == "string" ? std::optional<std::string>(std::move(text)) : std::nullopt;
      }
    } else if (member && value_is_wanted) {
      return std::nullopt;  // a dictionary or array under the key
    }
    open.push_back(tag.name);
  }
  return std::nullopt;
}

}  // namespace tessary::platform
