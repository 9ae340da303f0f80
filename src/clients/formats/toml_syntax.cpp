/*
 * Reads a TOML text in one pass from front to back into a tree that keeps decoded values beside
 * their byte positions, and writes keys and strings back in TOML form. The main loop takes one
 * line at a time: a header opens a section, the key/value lines after it go into that section, and
 * values recurse through arrays and inline tables. The steps share one cursor and one error flag,
 * and the first failure ends the loop and drops the half-built tree. Names are placed in their
 * tables only after the syntax around them has been read, which is where duplicates and
 * redefinitions are caught.
 */
#include "clients/formats/toml_syntax.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/utf8_text.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients::toml_syntax {

// Blank lines and comments after the last entry are left out. With "[a]", "x = 1", an empty line
// and "[b]", the content of a ends at byte 10, right after the line break of x, and not at the
// header of b.
std::size_t Body::content_end() const { return entries.empty() ? header_end : entries.back()->line_end; }

namespace {

// Deeper documents are refused: every walk over the tree is recursive.
constexpr int kMaxDepth = 96;

bool is_ws(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Shared by the key reader, the number tokenizer and key_repr, so a change here alters which keys
// are written without quotes as well as what is read.
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}
// Control characters no string may hold raw (tab is allowed).
bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Answers -1 for anything that is not a hex digit, including the '\0' that peek gives past the
// end, so a truncated escape fails without a separate length check.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// By the Gregorian rule 1900 is not a leap year and 2000 is.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must already be known to lie in 1 to 12, as it indexes the array; datetime tests the
// month first in the same condition.
int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Good for a single run, which moves the finished tree out. Nodes, entries and bodies point at
// each other with raw pointers into the deques of the tree; appending to a deque does not move its
// elements, so those pointers hold for as long as the tree does.
class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  Result<std::shared_ptr<const Tree>> run() {
    // Checked once for the whole text, so the string readers can copy byte by byte without looking
    // at multi-byte sequences again.
    if (!base::is_valid_utf8(t_)) return fail(kTextNotUtf8);
    tree_ = std::make_shared<Tree>();
    Node *root = new_node(NodeKind::Table, nullptr);
    root->origin = TableOrigin::Root;
    tree_->root = root;
    if (t_.starts_with("\xEF\xBB\xBF")) p_ = 3;
    Body *current = new_body();
    current->root = true;
    current->table = root;
    // With a byte order mark the root starts at byte 3, so the content end of an empty root lies
    // behind the mark and not before it.
    current->header_end = p_;
    root->section = current;
    tree_->sections.push_back(current);

    // Each branch either moves the cursor on or records an error, which is what makes this loop
    // end.
    while (ok_ && p_ < t_.size()) {
      // Taken before the white space is skipped, so the indentation counts as part of the line.
      const std::size_t line_begin = p_;
      skip_ws();
      if (p_ >= t_.size()) break;
      const char c = t_[p_];
      if (c == '#') {
        comment();
        line_break();
      } else if (c == '\n' || c == '\r') {
        line_break();
      } else if (c == '[') {
        // A null section comes only with a recorded error, so the loop stops before current could
        // be used for the wrong lines.
        if (Body *section = header(line_begin)) current = section;
      } else {
        keyval_line(current, line_begin);
      }
    }
    // The detail comes first and the offset after it, so a caller can recognise a depth failure by
    // the message starting with kTooDeepDetail.
    if (!ok_) return fail(error_ + " at byte " + std::to_string(error_at_));
    // Only the first line break decides. A text without one, or one that opens with a line feed,
    // keeps the default "\n".
    const std::size_t lf = t_.find('\n');
    if (lf != std::string_view::npos && lf > 0 && t_[lf - 1] == '\r') tree_->newline = "\r\n";
    return std::shared_ptr<const Tree>(std::move(tree_));
  }

 private:
  std::string_view t_;
  std::size_t p_ = 0;
  std::shared_ptr<Tree> tree_;
  bool ok_ = true;
  std::string error_;
  std::size_t error_at_ = 0;

  // Records the first failure; every step checks ok_ before it goes on.
  bool error(const char *detail) {
    // Later errors are ignored, so a step that fails while the calls above it unwind cannot hide
    // the first cause or its position.
    if (ok_) {
      ok_ = false;
      error_ = detail;
      error_at_ = p_;
    }
    return false;
  }
  // Past the end this answers '\0', which matches no delimiter, digit or key character, so
  // lookahead needs no bounds check of its own. Loops that consume arbitrary bytes test at_end
  // instead, because a NUL byte in the text reads the same.
  char peek(std::size_t ahead = 0) const { return p_ + ahead < t_.size() ? t_[p_ + ahead] : '\0'; }
  bool at_end() const { return p_ >= t_.size(); }

  Node *new_node(NodeKind kind, Node *parent) {
    Node &node = tree_->nodes.emplace_back();
    node.kind = kind;
    node.parent = parent;
    // The root has depth 0. value passes no parent, because its table is not settled yet, and
    // overwrites the depth itself.
    node.depth = parent ? parent->depth + 1 : 0;
    return &node;
  }
  Body *new_body() { return &tree_->bodies.emplace_back(); }

  void skip_ws() {
    while (p_ < t_.size() && is_ws(t_[p_])) ++p_;
  }

  // At '#': up to, not including, the line break.
  void comment() {
    ++p_;
    while (p_ < t_.size() && t_[p_] != '\n') {
      const unsigned char c = static_cast<unsigned char>(t_[p_]);
      // A carriage return counts only as the first half of a CRLF pair; alone, it is refused
      // rather than taken as the end of the comment.
      if (c == '\r') {
        if (peek(1) == '\n') return;
        error("carriage return without line feed");
        return;
      }
      if (c < 0x20 && c != '\t') {
        error("control character in a comment");
        return;
      }
      ++p_;
    }
  }

  bool line_break() {
    if (!ok_) return false;
    // The end of the text closes a line too, so the last line needs no line break and its line_end
    // equals its suffix_end.
    if (at_end()) return true;
    if (t_[p_] == '\n') {
      ++p_;
      return true;
    }
    if (t_[p_] == '\r' && peek(1) == '\n') {
      p_ += 2;
      return true;
    }
    return error("expected the end of the line");
  }

  // Spaces, an optional comment and the line break after a header or a value.
  // Answers the end of the line's content (before the line break).
  std::size_t line_tail() {
    skip_ws();
    if (peek() == '#') comment();
    const std::size_t content_end = p_;
    line_break();
    return content_end;
  }

  // ---- keys ----

  bool simple_key(KeyPart &part) {
    part.begin = p_;
    const char c = peek();
    if (c == '"') {
      // Two quotes are a legal empty key, so it takes the third one to tell a multi-line string.
      // Without this check the key would read as empty and fail later with a less fitting message.
      if (peek(1) == '"' && peek(2) == '"') return error("multi-line string as a key");
      if (!basic_string(part.name)) return false;
    } else if (c == '\'') {
      if (peek(1) == '\'' && peek(2) == '\'') return error("multi-line string as a key");
      if (!literal_string(part.name)) return false;
    } else if (is_bare_key_char(c)) {
      while (p_ < t_.size() && is_bare_key_char(t_[p_])) ++p_;
      part.name.assign(t_.substr(part.begin, p_ - part.begin));
    } else {
      return error("expected a key");
    }
    part.end = p_;
    return true;
  }

  // Reads parts joined by dots, with white space allowed around each dot, and stops right behind
  // the last part. Digits are key characters as well, so 3.14 as a key gives the two parts 3 and
  // 14.
  bool key(std::vector<KeyPart> &parts) {
    for (;;) {
      KeyPart part;
      if (!simple_key(part)) return false;
      parts.push_back(std::move(part));
      // White space is skipped only to look for a dot; if there is none, the cursor goes back and
      // the caller skips it again.
      const std::size_t after = p_;
      skip_ws();
      if (peek() != '.') {
        p_ = after;
        return true;
      }
      ++p_;
      skip_ws();
    }
  }

  // Keeps the quotes and escapes as written. Lookups use the decoded name instead, so a and "a"
  // are the same key with different spellings.
  std::string repr(const KeyPart &part) const { return std::string(t_.substr(part.begin, part.end - part.begin)); }

  // ---- tables ----

  Node *add_member(Node *table, const KeyPart &part, NodeKind kind) {
    if (table->depth + 1 > kMaxDepth) {
      // error expects a terminated string; data() gives one here because kTooDeepDetail views a
      // whole string literal.
      error(kTooDeepDetail.data());
      return nullptr;
    }
    Node *node = new_node(kind, table);
    node->repr = repr(part);
    table->members.emplace_back(part.name, node);
    table->index.emplace(part.name, node);
    return node;
  }
  Node *find_member(Node *table, const std::string &name) {
    auto it = table->index.find(name);
    return it == table->index.end() ? nullptr : it->second;
  }

  // At '[' of a header line; answers the new section.
  Body *header(std::size_t line_begin) {
    // The two brackets must touch. With a space between them this is read as a plain header, whose
    // key then fails at the second '['.
    const bool array = peek(1) == '[';
    p_ += array ? 2 : 1;
    skip_ws();
    std::vector<KeyPart> parts;
    if (!key(parts)) return nullptr;
    skip_ws();
    if (peek() != ']' || (array && peek(1) != ']')) {
      error("expected the end of the header");
      return nullptr;
    }
    p_ += array ? 2 : 1;
    line_tail();
    if (!ok_) return nullptr;

    Body *body = new_body();
    body->line_begin = line_begin;
    body->header_end = p_;
    Node *table = tree_->root;
    // Walks every part but the last and creates missing tables as Implicit, which leaves them open
    // for a header of their own: [a.b] followed by [a] is accepted.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Node *next = find_member(table, parts[i].name);
      if (!next) {
        next = add_member(table, parts[i], NodeKind::Table);
        if (!next) return nullptr;
        next->origin = TableOrigin::Implicit;
      } else if (next->kind == NodeKind::ArrayOfTables) {
        // A path through an array of tables means its newest element, so [a.b] after two [[a]]
        // headers lands in the second a. The list is not empty here, since the header that creates
        // the array adds an element at once or fails.
        next = next->elements.back();
      } else if (next->kind != NodeKind::Table) {
        // Inline tables are of kind Value, so this also stops a header from adding to one.
        error("header walks through a value");
        return nullptr;
      }
      table = next;
    }
    const KeyPart &last = parts.back();
    Node *node = find_member(table, last.name);
    if (!array) {
      if (!node) {
        node = add_member(table, last, NodeKind::Table);
        // An existing table may take a header only while it is Implicit. The origin is set to
        // Header below, so a second [a] fails, and so does a header for a table that dotted keys
        // made.
        if (!node) return nullptr;
      } else if (node->kind != NodeKind::Table || node->origin != TableOrigin::Implicit) {
        error("table defined twice");
        return nullptr;
      }
      node->origin = TableOrigin::Header;
    } else {
      if (!node) {
        node = add_member(table, last, NodeKind::ArrayOfTables);
        if (!node) return nullptr;
      } else if (node->kind != NodeKind::ArrayOfTables) {
        error("array of tables over another item");
        return nullptr;
      }
      // An array of tables uses two levels, one for the array and one for the element: under a
      // top-level [[a]] the array has depth 1, the element 2 and its members 3. The element is
      // made without add_member, so the limit is tested here.
      if (node->depth + 1 > kMaxDepth) {
        error(kTooDeepDetail.data());
        return nullptr;
      }
      Node *element = new_node(NodeKind::Table, node);
      element->origin = TableOrigin::ArrayElement;
      element->repr = node->repr;
      node->elements.push_back(element);
      node = element;
    }
    // For an array this is the new element and not the array, so each [[a]] has a section of its
    // own.
    node->section = body;
    body->table = node;
    tree_->sections.push_back(body);
    return body;
  }

  // Defines the entry's key in the body's table; dotted keys create or extend the
  // tables they name, which only the same body may do.
  bool define(Body *body, Entry *entry, Node *value) {
    Node *table = body->table;
    for (std::size_t i = 0; i + 1 < entry->key.size(); ++i) {
      Node *next = find_member(table, entry->key[i].name);
      if (!next) {
        next = add_member(table, entry->key[i], NodeKind::Table);
        if (!next) return false;
        next->origin = TableOrigin::Dotted;
        next->dotted_body = body;
      } else if (next->kind == NodeKind::Table && next->origin == TableOrigin::Implicit) {
        // A table that so far only stood as the parent of deeper headers.
        next->origin = TableOrigin::Dotted;
        next->dotted_body = body;
      } else if (next->kind != NodeKind::Table || next->origin != TableOrigin::Dotted || next->dotted_body != body) {
        return error("dotted key extends a table defined elsewhere");
      }
      table = next;
    }
    const KeyPart &last = entry->key.back();
    // Looks up the decoded name among all members, so a key also collides with a table that an
    // earlier header or dotted key put under that name.
    if (find_member(table, last.name)) return error("key defined twice");
    if (table->depth + 1 > kMaxDepth) return error(kTooDeepDetail.data());
    // The value node was built before its key was placed; hang it in now.
    value->parent = table;
    value->repr = repr(last);
    table->members.emplace_back(last.name, value);
    table->index.emplace(last.name, value);
    value->entry = entry;
    entry->value = value;
    body->entries.push_back(entry);
    return true;
  }

  void keyval_line(Body *body, std::size_t line_begin) {
    Entry *entry = &tree_->entries.emplace_back();
    entry->body = body;
    entry->line_begin = line_begin;
    entry->key_begin = p_;
    if (!keyval(body, entry)) return;
    entry->suffix_end = line_tail();
    entry->line_end = p_;
    // The key is placed only once the rest of the line has proved well formed, so errors from
    // define carry a position past the line.
    if (ok_) define(body, entry, entry->value);
  }

  // key = value, leaving the position just past the value.
  bool keyval(Body *body, Entry *entry) {
    if (!key(entry->key)) return false;
    skip_ws();
    if (peek() != '=') return error("expected '='");
    ++p_;
    entry->decor_begin = p_;
    skip_ws();
    entry->value_begin = p_;
    // The node is not hung in its table yet, so its depth is worked out ahead: each key part adds
    // one level. For a.b = 1 in the root that gives 2, the same depth define reaches by walking
    // through a.
    entry->value = value(body->table->depth + static_cast<int>(entry->key.size()));
    entry->value_end = p_;
    return ok_;
  }

  // ---- values ----

  Node *value(int depth) {
    if (depth > kMaxDepth) {
      error(kTooDeepDetail.data());
      return nullptr;
    }
    Node *node = new_node(NodeKind::Value, nullptr);
    node->depth = depth;
    node->value_begin = p_;
    const char c = peek();
    bool good = false;
    if (c == '"') {
      std::string s;
      good = (peek(1) == '"' && peek(2) == '"') ? multiline_basic_string(s) : basic_string(s);
      node->value_kind = ValueKind::String;
      node->scalar = std::move(s);
    } else if (c == '\'') {
      std::string s;
      good = (peek(1) == '\'' && peek(2) == '\'') ? multiline_literal_string(s) : literal_string(s);
      node->value_kind = ValueKind::String;
      node->scalar = std::move(s);
    } else if (c == '[') {
      good = array(node);
    } else if (c == '{') {
      good = inline_table(node);
    } else if (c == 't' || c == 'f') {
      const std::string_view word = c == 't' ? "true" : "false";
      // What follows the word is not looked at here. In "x = truely" the value ends after "true",
      // and the leftover "ly" makes the check for the end of the line fail.
      good = t_.substr(p_, word.size()) == word;
      if (good) {
        p_ += word.size();
        node->value_kind = ValueKind::Boolean;
        node->scalar = c == 't';
      } else {
        error("expected a value");
      }
    } else {
      good = number_or_datetime(node);
    }
    node->value_end = p_;
    return good ? node : nullptr;
  }

  // Enters at the backslash and leaves the cursor behind the whole escape. Only strings in triple
  // double quotes pass multiline as true, which allows a backslash at the end of a line.
  bool escape(std::string &out, bool multiline) {
    ++p_;  // the backslash
    const char c = peek();
    switch (c) {
      case 'b':
        out += '\b';
        ++p_;
        return true;
      case 't':
        out += '\t';
        ++p_;
        return true;
      case 'n':
        out += '\n';
        ++p_;
        return true;
      case 'f':
        out += '\f';
        ++p_;
        return true;
      case 'r':
        out += '\r';
        ++p_;
        return true;
      case '"':
        out += '"';
        ++p_;
        return true;
      case '\\':
        out += '\\';
        ++p_;
        return true;
      case 'u':
      case 'U': {
        const int digits = c == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (int i = 1; i <= digits; ++i) {
          const int h = hex_value(peek(i));
          if (h < 0) return error("bad unicode escape");
          // Eight hex digits fill the 32 bits exactly, so the sum cannot overflow before the range
          // check.
          cp = cp * 16 + static_cast<std::uint32_t>(h);
        }
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return error("escape is not a scalar value");
        base::append_utf8(out, cp);
        p_ += 1 + digits;
        return true;
      }
      default:
        break;
    }
    if (multiline && (is_ws(c) || c == '\n' || c == '\r')) {
      // A backslash ending a line trims the line break and the white space after it.
      skip_ws();
      // Spaces may stand between the backslash and the line break, but anything else there makes
      // it a bad escape, as does the end of the text.
      if (peek() != '\n' && !(peek() == '\r' && peek(1) == '\n')) return error("bad escape");
      while (!at_end()) {
        if (is_ws(t_[p_]) || t_[p_] == '\n') {
          ++p_;
        } else if (t_[p_] == '\r' && peek(1) == '\n') {
          p_ += 2;
        } else {
          break;
        }
      }
      return true;
    }
    return error("bad escape");
  }

  bool basic_string(std::string &out) {
    ++p_;
    for (;;) {
      if (at_end()) return error("unterminated string");
      const unsigned char c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out, false)) return false;
        continue;
      }
      // Line breaks count as forbidden controls, so a one-line string left open fails on its own
      // line and does not swallow the next ones.
      if (is_forbidden_control(c)) return error("control character in a string");
      out += static_cast<char>(c);
      ++p_;
    }
  }

  // A backslash is an ordinary character here, so the string cannot contain a single quote.
  bool literal_string(std::string &out) {
    ++p_;
    for (;;) {
      if (at_end()) return error("unterminated string");
      const unsigned char c = static_cast<unsigned char>(t_[p_]);
      if (c == '\'') {
        ++p_;
        return true;
      }
      if (is_forbidden_control(c)) return error("control character in a string");
      out += static_cast<char>(c);
      ++p_;
    }
  }

  void skip_first_line_break() {
    if (peek() == '\n') {
      ++p_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      p_ += 2;
    }
  }

  // Up to two quotes may stand right before the closing delimiter.
  bool closing_run(char quote, std::string &out, bool &closed) {
    std::size_t run = 0;
    while (peek(run) == quote) ++run;
    if (run >= 3) {
      if (run > 5) return error("too many quotes");
      out.append(run - 3, quote);
      p_ += run;
      closed = true;
    } else {
      out.append(run, quote);
      p_ += run;
    }
    return true;
  }

  bool multiline_body(char quote, bool escapes, std::string &out) {
    // Drops the delimiter and then a line break right behind it; later line breaks belong to the
    // string.
    p_ += 3;
    skip_first_line_break();
    for (;;) {
      if (at_end()) return error("unterminated string");
      const unsigned char c = static_cast<unsigned char>(t_[p_]);
      if (c == static_cast<unsigned char>(quote)) {
        bool closed = false;
        if (!closing_run(quote, out, closed)) return false;
        if (closed) return true;
        continue;
      }
      if (escapes && c == '\\') {
        if (!escape(out, true)) return false;
        continue;
      }
      if (c == '\n') {
        out += '\n';
        ++p_;
        continue;
      }
      if (c == '\r' && peek(1) == '\n') {
        // Line breaks read as line feeds, whatever the file uses.
        out += '\n';
        p_ += 2;
        continue;
      }
      if (is_forbidden_control(c)) return error("control character in a string");
      out += static_cast<char>(c);
      ++p_;
    }
  }
  bool multiline_basic_string(std::string &out) { return multiline_body('"', true, out); }
  bool multiline_literal_string(std::string &out) { return multiline_body('\'', false, out); }

  // White space, comments and line breaks inside an array.
  void skip_array_space() {
    // A bad comment or a lone carriage return records an error without moving the cursor, so
    // testing ok_ is what ends the loop in that case.
    while (ok_ && !at_end()) {
      const char c = t_[p_];
      if (is_ws(c)) {
        ++p_;
      } else if (c == '#') {
        comment();
      } else if (c == '\n' || c == '\r') {
        line_break();
      } else {
        break;
      }
    }
  }

  bool array(Node *node) {
    node->value_kind = ValueKind::Array;
    ++p_;
    for (;;) {
      skip_array_space();
      if (!ok_) return false;
      // Tested before each element, which accepts both an empty array and a comma before the
      // closing bracket.
      if (peek() == ']') {
        ++p_;
        return true;
      }
      Node *element = value(node->depth + 1);
      if (!element) return false;
      element->parent = node;
      node->elements.push_back(element);
      skip_array_space();
      if (!ok_) return false;
      if (peek() == ',') {
        ++p_;
      } else if (peek() == ']') {
        ++p_;
        return true;
      } else {
        return error("expected ',' or ']'");
      }
    }
  }

  // Only spaces and tabs are skipped between members, so a line break there is an error, though a
  // value may itself span lines. For {a = 1, b = 2} starting at byte 0, a has value_end 6 and
  // next_key_begin 8, b has comma_before 6 and key_begin 8, and close is 13.
  bool inline_table(Node *node) {
    node->value_kind = ValueKind::InlineTable;
    Body *body = new_body();
    body->is_inline = true;
    body->table = node;
    body->open = p_;
    node->inline_body = body;
    ++p_;
    skip_ws();
    if (peek() == '}') {
      body->close = p_++;
      return true;
    }
    std::size_t comma = kNone;
    for (;;) {
      Entry *entry = &tree_->entries.emplace_back();
      entry->body = body;
      entry->line_begin = entry->key_begin = p_;
      entry->comma_before = comma;
      if (!keyval(body, entry)) return false;
      skip_ws();
      entry->suffix_end = entry->line_end = p_;
      // The members are defined into this node before the node has a parent; the chain up to the
      // root is complete once the outer entry is defined.
      if (!define(body, entry, entry->value)) return false;
      if (peek() == ',') {
        comma = p_++;
        skip_ws();
        // Another member has to follow a comma: in {a = 1,} the next turn of the loop finds '}'
        // where a key is expected and fails.
        entry->next_key_begin = p_;
      } else if (peek() == '}') {
        body->close = p_++;
        return true;
      } else {
        return error("expected ',' or '}'");
      }
    }
  }

  // ---- numbers and dates ----

  bool digits_at(std::size_t at, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_digit(peek(at + i))) return false;
    }
    return true;
  }
  // Call it only after digits_at has accepted the same range, because it subtracts '0' without
  // checking. The callers read at most four digits, so the int cannot overflow.
  int number_at(std::size_t at, std::size_t count) const {
    int n = 0;
    for (std::size_t i = 0; i < count; ++i) n = n * 10 + (peek(at + i) - '0');
    return n;
  }

  // HH:MM:SS with an optional fraction, appended as written.
  bool time(std::string &out) {
    if (!digits_at(0, 2) || peek(2) != ':' || !digits_at(3, 2) || peek(5) != ':' || !digits_at(6, 2)) {
      return error("bad time");
    }
    // Second 60 is accepted for leap seconds.
    if (number_at(0, 2) > 23 || number_at(3, 2) > 59 || number_at(6, 2) > 60) return error("bad time");
    std::size_t len = 8;
    if (peek(8) == '.') {
      std::size_t digits = 0;
      while (is_digit(peek(9 + digits))) ++digits;
      if (digits == 0) return error("bad time fraction");
      len = 9 + digits;
    }
    out.append(t_.substr(p_, len));
    p_ += len;
    return true;
  }

  bool datetime(Node *node) {
    node->value_kind = ValueKind::Datetime;
    std::string text;
    // The caller has seen either two digits and a colon or four digits and a dash, so a colon in
    // this place means a time without a date.
    if (peek(2) == ':') {
      if (!time(text)) return false;
      node->scalar = std::move(text);
      return true;
    }
    if (!digits_at(0, 4) || peek(4) != '-' || !digits_at(5, 2) || peek(7) != '-' || !digits_at(8, 2)) {
      return error("bad date");
    }
    const int year = number_at(0, 4), month = number_at(5, 2), day = number_at(8, 2);
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return error("bad date");
    text.append(t_.substr(p_, 10));
    p_ += 10;
    const char sep = peek();
    // A space separates date and time only if a time seems to follow. In "1979-05-27 # note" the
    // value ends at the date, and the comment is left to the line reader.
    const bool has_time = sep == 'T' || sep == 't' || (sep == ' ' && digits_at(1, 2) && peek(3) == ':');
    if (has_time) {
      ++p_;
      // The separator and a lower-case z are normalised: "1979-05-27 07:32:00z" is stored as
      // "1979-05-27T07:32:00Z". The written form can still be found through value_begin and
      // value_end.
      text += 'T';
      if (!time(text)) return false;
      if (peek() == 'Z' || peek() == 'z') {
        text += 'Z';
        ++p_;
      } else if (peek() == '+' || peek() == '-') {
        if (!digits_at(1, 2) || peek(3) != ':' || !digits_at(4, 2) || number_at(1, 2) > 23 || number_at(4, 2) > 59) {
          return error("bad offset");
        }
        text.append(t_.substr(p_, 6));
        p_ += 6;
      }
    }
    node->scalar = std::move(text);
    return true;
  }

  bool number_or_datetime(Node *node) {
    // Has to come before the number branch, which would collect a date as a single token, since
    // digits and dashes are both key characters, and then reject it.
    if ((digits_at(0, 4) && peek(4) == '-') || (digits_at(0, 2) && peek(2) == ':')) return datetime(node);
    const std::size_t begin = p_;
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if (!(is_bare_key_char(c) || c == '.' || c == '+')) break;
      ++p_;
    }
    const std::string_view token = t_.substr(begin, p_ - begin);
    if (token.empty()) return error("expected a value");
    if (!number(token, node)) {
      // Goes back so that the error names the start of the number and not its end.
      p_ = begin;
      return error("bad number");
    }
    return true;
  }

  // Digits with single underscores between them, from `i`; answers false when none.
  static bool digit_run(std::string_view s, std::size_t &i, int base = 10) {
    auto good = [&](char c) {
      const int h = hex_value(c);
      return h >= 0 && h < base && (base == 16 || is_digit(c));
    };
    if (i >= s.size() || !good(s[i])) return false;
    ++i;
    while (i < s.size()) {
      if (good(s[i])) {
        ++i;
      } else if (s[i] == '_' && i + 1 < s.size() && good(s[i + 1])) {
        i += 2;
      } else {
        break;
      }
    }
    return true;
  }

  static std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c != '_') out += c;
    }
    return out;
  }

  bool number(std::string_view s, Node *node) {
    std::string_view unsigned_part = s;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) unsigned_part.remove_prefix(1);
    if (unsigned_part == "inf" || unsigned_part == "nan") {
      node->value_kind = ValueKind::Float;
      const double v =
          unsigned_part == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      node->scalar = s[0] == '-' ? -v : v;
      return true;
    }
    // The prefix must come first, so a signed form such as -0x10 is not accepted. A bare "0x"
    // skips this branch and fails below on the leftover x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
      const int base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
      std::size_t i = 2;
      if (!digit_run(s, i, base) || i != s.size()) return false;
      const std::string digits = without_underscores(s.substr(2));
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      // Values must fit a signed 64-bit integer, so 0x8000000000000000 is refused and not wrapped
      // to a negative number.
      if (ec != std::errc() || end != digits.data() + digits.size()) return false;
      node->value_kind = ValueKind::Integer;
      node->scalar = v;
      return true;
    }
    std::size_t i = s.size() - unsigned_part.size();
    // A leading zero has to be the whole integer part: "0.5" goes on to the fraction, while "007"
    // stops at index 1 and fails the length check below.
    if (i < s.size() && s[i] == '0') {
      ++i;
    } else if (!digit_run(s, i)) {
      return false;
    }
    bool is_float = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!digit_run(s, i)) return false;
      is_float = true;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digit_run(s, i)) return false;
      is_float = true;
    }
    if (i != s.size()) return false;
    std::string plain = without_underscores(s);
    // from_chars takes a leading minus but not a leading plus. A plus in the exponent is fine and
    // stays.
    if (plain[0] == '+') plain.erase(0, 1);
    if (is_float) {
      double v = 0;
      auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), v);
      if (ec == std::errc::result_out_of_range) {
        // Too small reads as zero (or a subnormal); too large is refused.
        v = std::strtod(plain.c_str(), nullptr);
        if (std::isinf(v)) return false;
      } else if (ec != std::errc() || end != plain.data() + plain.size()) {
        return false;
      }
      node->value_kind = ValueKind::Float;
      node->scalar = v;
    } else {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), v);
      if (ec != std::errc() || end != plain.data() + plain.size()) return false;
      node->value_kind = ValueKind::Integer;
      node->scalar = v;
    }
    return true;
  }
};

}  // namespace

// The text has to live only for this call, as the tree holds positions and its own copies of
// strings, not views. Those positions fit only the same text.
Result<std::shared_ptr<const Tree>> parse_toml(std::string_view text) { return Parser(text).run(); }

// Climbs through the parents and reverses the result. The root has no parent and adds no name. For
// b.c = 1 under [[a]] the walk meets c, b, the skipped element and a, and answers a, b, c. If the
// ancestor is not on the way, or is null, the path starts at the top.
std::vector<std::string> path_reprs_below(const Node &node, const Node *ancestor) {
  std::vector<std::string> out;
  for (const Node *n = &node; n && n != ancestor && n->parent; n = n->parent) {
    // An element of an array of tables is named by its array.
    if (n->kind == NodeKind::Table && n->origin == TableOrigin::ArrayElement) continue;
    out.push_back(n->repr);
  }
  return {out.rbegin(), out.rend()};
}

std::vector<std::string> path_reprs(const Node &node) { return path_reprs_below(node, nullptr); }

std::string key_repr(std::string_view name) {
  // An empty name has no bare form and is written as "". A name with a dot must be quoted too, or
  // it would read back as two parts.
  bool bare = !name.empty();
  for (char c : name) bare = bare && is_bare_key_char(c);
  return bare ? std::string(name) : basic_string_repr(name);
}

// The counterpart of basic_string: everything that reader refuses raw is escaped here. Bytes from
// 0x80 up pass unchanged, so the value has to be valid UTF-8 for the result to parse again.
std::string basic_string_repr(std::string_view value) {
  static const char *hex = "0123456789ABCDEF";
  std::string out = "\"";
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (is_forbidden_control(c)) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tessary::clients::toml_syntax
