/*
 * Tests a TOML document that keeps its own spelling: text that is parsed prints back unchanged,
 * and set and remove touch no more bytes than the edit needs. Tests read items through get,
 * compare values through toml_to_json and bytes through text. Much of the work is done in pairs,
 * an edit followed by its inverse, which has to restore the earlier text or at least the values. A
 * refused edit has to leave the document as it was.
 */
#include "clients/formats/toml_document.hpp"

#include <functional>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_home.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;
using Path = std::vector<std::string>;

// Gives back an empty document after recording the failure, so the caller's own checks can still
// run.
TomlDocument parsed_document(const std::string &text) {
  auto document = TomlDocument::parse(text);
  EXPECT_TRUE(document.ok()) << (document.ok() ? "" : document.error()) << "\n" << text;
  return document.ok() ? *document : TomlDocument();
}

// Arrays of tables are left out of this result: [[a]] followed by [x] gives just {"x": {}}. Use
// all_values where they must be compared too.
json values(const TomlDocument &document) { return *toml_to_json(document.root()); }

// Values with arrays of tables as arrays: an array of tables moved where no header can
// stand becomes an array of inline tables, the same values written another way.
json all_values(const TomlItem &item) {
  if (item.kind == TomlItem::Kind::Value) return *item.json;
  // Starting from an explicit object or array makes an empty table compare as {}; a default json
  // would stay null.
  json out = item.kind == TomlItem::Kind::Table ? json::object() : json::array();
  for (const auto &member : item.members) out[member.key] = all_values(member.item);
  for (const auto &element : item.elements) out.push_back(all_values(element));
  return out;
}

TomlItem value(const char *json_text) { return *toml_value_from_json(json::parse(json_text)); }

std::string codex_config_fixture() {
  return testing::read_file(testing::test_data("client_configs/codex_config.toml"));
}

// Expects text with bare line feeds; a line that already ended in a carriage return would get a
// second one.
std::string crlf(const std::string &text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

TEST(TomlDocument, CommentedCodexConfigPrintsBackByteForByteAndReadsItsValues) {
  for (const std::string &text : {codex_config_fixture(), crlf(codex_config_fixture())}) {
    const TomlDocument document = parsed_document(text);
    EXPECT_EQ(document.text(), text);
    const json v = values(document);
    EXPECT_EQ(v["model"], "gpt-5-codex");
    EXPECT_TRUE(v["model_context_window"].is_number_integer());
    EXPECT_EQ(v["model_context_window"], 272000);
    EXPECT_EQ(v["history"]["max_bytes"], 0x100000);
    EXPECT_EQ(v["tools"], json({{"web_search", true}}));
    EXPECT_EQ(v["model_providers"]["azure east"]["env_http_headers"], json({{"X-Project", "CODEX_PROJECT"}}));
    EXPECT_EQ(v["model_providers"]["local-ollama"]["query_params"]["api-version"], "2025-04-01-preview");
    EXPECT_EQ(v["shell_environment_policy"]["exclude"], json({"AWS_*", "AZURE_*", "GITHUB_TOKEN"}));
    EXPECT_EQ(v["mcp_servers"]["filesystem"]["env"]["FS_MCP_CACHE"], "/var/cache/fs-mcp");
    EXPECT_EQ(v["mcp_servers"]["filesystem"]["env"]["FS_MCP_NOTE"], "It's \"raw\" text");
    EXPECT_EQ(v["mcp_servers"]["docs"]["startup_timeout_sec"], 20.5);
    // JSON has no date type, so dates and times come as an object with a single datetime member,
    // which keeps them apart from strings with the same characters.
    EXPECT_EQ(v["tui"]["last_seen"], json({{"datetime", "2025-07-14T18:02:11.250"}}));
    EXPECT_EQ(v["tui"]["quiet_hours"]["end"], json({{"datetime", "07:30:00"}}));
    // Arrays of tables have no JSON form; they are there as items.
    EXPECT_EQ(v["skills"], json::object());
    auto paths = document.get({"skills", "paths"});
    ASSERT_TRUE(paths);
    ASSERT_EQ(paths->kind, TomlItem::Kind::ArrayOfTables);
    ASSERT_EQ(paths->elements.size(), 2u);
    EXPECT_EQ(*toml_to_json(paths->elements[1]), json({{"path", "~/skills/experimental"},
                                                       {"trusted", false},
                                                       {"added", {{"datetime", "2025-06-01T09:30:00+02:00"}}}}));
  }
}

TEST(TomlDocument, ValidDocumentsReadAsTomlSays) {
  // Some readings are easy to get wrong. 3.14159 as a key is the two keys 3 and 14159. In a
  // multi-line string two quotes may stand right before the closing three, so x followed by five
  // quotes is x"". A carriage return there is dropped from the value but stays in the printed
  // text. inf and nan become null, as JSON has neither. Date separators are unified, so
  // "07:32:00z" after a space reads as T07:32:00Z, and 1e-400 underflows to 0.
  const std::vector<std::pair<std::string, json>> cases = {
      {"", json::object()},
      {"\xEF\xBB\xBF"
       "a = 1",
       {{"a", 1}}},
      {"a.\"b.c\".d = 1", {{"a", {{"b.c", {{"d", 1}}}}}}},
      {"3.14159 = \"pi\"", {{"3", {{"14159", "pi"}}}}},
      {"\"\" . x = 1\n'' . y = 2", {{"", {{"x", 1}, {"y", 2}}}}},
      {"s = \"\"\"\\\n   x\"\"\"\"\"", {{"s", "x\"\""}}},
      {"s = '''\nraw\\n'''", {{"s", "raw\\n"}}},
      {"s = \"\"\"a\r\nb\"\"\"", {{"s", "a\nb"}}},
      {"s = \"\\u00e9\\U0001F600\\t\"", {{"s", "\u00e9\U0001F600\t"}}},
      {"i = [0xDEAD_beef, 0o755, 0b101, -0, +12_3]", {{"i", {3735928559LL, 493, 5, 0, 123}}}},
      {"f = [1e2, -2.5E-1, 0.0]", {{"f", {100.0, -0.25, 0.0}}}},
      {"f = [inf, -nan]", {{"f", {nullptr, nullptr}}}},
      {"f = 1e-400", {{"f", 0.0}}},
      {"d = 1979-05-27 07:32:00z", {{"d", {{"datetime", "1979-05-27T07:32:00Z"}}}}},
      {"d = 1979-05-27t07:32:00.5-07:00", {{"d", {{"datetime", "1979-05-27T07:32:00.5-07:00"}}}}},
      {"d = 2024-02-29 # leap day", {{"d", {{"datetime", "2024-02-29"}}}}},
      {"[x.y.z]\n[x]\ny.w = 1", {{"x", {{"y", {{"z", json::object()}, {"w", 1}}}}}}},
      {"[a.b]\nc = 1\n[a]\nd = 2", {{"a", {{"b", {{"c", 1}}}, {"d", 2}}}}},
      {"[[a]]\nb = 1\n[a.c]\n[[a]]\n[x]", {{"x", json::object()}}},
      {"t = { a.b = 1, c = [ { d = 2 } ] }", {{"t", {{"a", {{"b", 1}}}, {"c", {{{"d", 2}}}}}}}},
      {"a = [\n  1, # one\n  2,\n]", {{"a", {1, 2}}}},
      {"  [ t . u ]  # header\n  k = 1", {{"t", {{"u", {{"k", 1}}}}}}},
  };
  for (const auto &[text, expected] : cases) {
    const TomlDocument document = parsed_document(text);
    EXPECT_EQ(document.text(), text);
    EXPECT_EQ(values(document), expected) << text;
  }
}

TEST(TomlDocument, InvalidDocumentsAreRefused) {
  // Many of these are one step past a valid case. 9223372036854775808 is one more than a signed
  // 64-bit integer holds, 1e400 overflows where 1e-400 is accepted, and 1979 is no leap year while
  // 2024 is. Six quotes after x are one more than the five allowed. An inline table takes neither
  // a trailing comma nor a line break, and a table opened by a dotted key or written inline cannot
  // be opened again by a header.
  const std::vector<std::string> cases = {
      "a = 1\na = 2",
      "a = 1\n\"a\" = 2",
      "[a]\n[a]",
      "a.b = 1\n[a]",
      "[a]\nb.c = 1\n[a.b]",
      "a = {b = 1}\na.c = 2",
      "a = {b = 1}\n[a.c]",
      "a = [1]\n[[a]]",
      "[[a]]\n[a]",
      "[a]\nb = 1\n[a.b.c]\n[a]",
      "a = 1 b = 2",
      "a = \"open",
      "a = 'x\ny'",
      "a = \"\\x\"",
      "a = \"\\uD800\"",
      "a = 01",
      "a = 1__0",
      "a = _1",
      "a = 1.",
      "a = .5",
      "a = 1e",
      "a = 0x",
      "a = +0x1",
      "a = 0X1",
      "a = 9223372036854775808",
      "a = 1e400",
      "a = 1979-02-29",
      "a = 24:00:00",
      "a = 1979-05-27T07:32",
      "a = 1979-05-27T07:32:00+25:00",
      "a = { b = 1, }",
      "a = { b = 1\n}",
      "a = [1 2]",
      "a = [,]",
      "a = \"\"\"x\"\"\"\"\"\"",
      "a =\n1",
      "a = 1\r",
      "# bad \x01 control",
      "a = \"\xff\"",
      "[a] b = 1",
      "[ [a] ]",
      "[[a] ]",
      "a = tru",
      "= 1",
      "\"\"\"a\"\"\" = 1",
  };
  for (const std::string &text : cases) EXPECT_FALSE(TomlDocument::parse(text).ok()) << text;
}

TEST(TomlDocument, DeepNestingIsRefusedNotFollowed) {
  // Input this deep would exhaust the stack if each level were followed by a recursive call.
  // Dotted keys and headers count towards the limit as brackets do.
  EXPECT_FALSE(TomlDocument::parse("a = " + std::string(100000, '[')).ok());
  std::string dotted = "a";
  for (int i = 0; i < 5000; ++i) dotted += ".a";
  EXPECT_FALSE(TomlDocument::parse(dotted + " = 1").ok());
  EXPECT_FALSE(TomlDocument::parse("[" + dotted + "]").ok());

  // An edit that would nest deeper than that is refused, the text left as it was.
  std::string deep = "a";
  // The path mirrors the text, 91 keys in both. That depth alone still parses, so it is the nested
  // arrays set at its end that go past the limit.
  Path path = {"a"};
  for (int i = 0; i < 90; ++i) {
    deep += ".a";
    path.push_back("a");
  }
  TomlDocument document = parsed_document(deep + " = 1\n");
  path.back() = "b";
  Status status = document.set(path, value("[[[[[[[[[[1]]]]]]]]]]"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), kTomlTooDeep);
  // The levels b and c do not exist, so the edit would have to create them; created levels count
  // as well.
  path.push_back("c");
  path.push_back("d");
  EXPECT_EQ(document.set(path, value("[[[[[[[[[[1]]]]]]]]]]")).error(), kTomlTooDeep);
  EXPECT_EQ(document.text(), deep + " = 1\n");
}

// The path needs at least one key, because the test takes its parent by dropping the last one. The
// value is given as JSON text and turned into an item by the value helper.
struct Edit {
  const char *name;
  std::string before;
  Path path;
  std::optional<std::string> json_value;  // none removes
  std::string after;
};

TEST(TomlDocument, EditsTouchOnlyTheBytesTheyMustAndUndoExactly) {
  // A new top-level key must come before the first header, since below it the key would belong to
  // that table. A last line without a line break stays without one: the break is put between the
  // old line and the new. Removal takes the item's own lines and a comment on them, but leaves
  // comment lines above. Missing levels are written as inline tables on a single line.
  const std::vector<Edit> edits = {
      {"replace takes the new item's decoration", "a = 1 # one\nb = 2\n", {"a"}, "5", "a = 5\nb = 2\n"},
      {"new key after the last top-level key", "a = 1\n\n[t]\nx = 1\n", {"b"}, "2", "a = 1\nb = 2\n\n[t]\nx = 1\n"},
      {"new key at the top when the root has none", "# c\n[t]\n", {"b"}, "2", "b = 2\n# c\n[t]\n"},
      {"new key in an empty file", "", {"b"}, "\"x\"", "b = \"x\"\n"},
      {"section keeps its line breaks", "[t]\r\nx = 1\r\n", {"t", "y"}, "2", "[t]\r\nx = 1\r\ny = 2\r\n"},
      {"header at the end of the file", "[t]", {"t", "y"}, "2", "[t]\ny = 2"},
      {"last line without line break", "[t]\nx = 1", {"t", "y"}, "2", "[t]\nx = 1\ny = 2"},
      {"indentation of the table's lines", "[t]\n  x = 1\n", {"t", "y"}, "2", "[t]\n  x = 1\n  y = 2\n"},
      {"inline table member", "t = { x = 1 }\n", {"t", "y"}, "2", "t = { x = 1, y = 2 }\n"},
      {"empty inline table", "t = { }\n", {"t", "y"}, "2", "t = { y = 2 }\n"},
      {"dotted table", "a.x = 1\nb = 2\n", {"a", "y"}, "2", "a.x = 1\na.y = 2\nb = 2\n"},
      {"dotted table inside an inline table",
       "t = { a.x = 1, b = 2 }",
       {"t", "a", "y"},
       "2",
       "t = { a.x = 1, a.y = 2, b = 2 }"},
      {"dotted table in a section, quoting kept",
       "[s]\n\"a b\".x = 1\n",
       {"s", "a b", "y"},
       "true",
       "[s]\n\"a b\".x = 1\n\"a b\".y = true\n"},
      {"missing levels become inline tables",
       "a = 1\n[t]\n",
       {"m", "t", "k"},
       "\"v\"",
       "a = 1\nm = { t = { k = \"v\" } }\n[t]\n"},
      {"keys that need quotes", "", {"a.b", "c d"}, "{\"e\\\"f\": 1}", "\"a.b\" = { \"c d\" = { \"e\\\"f\" = 1 } }\n"},
      {"new table in place of a value", "t = 1 # c\n", {"t"}, "{\"k\": [1.5, \"s\"]}", "t = { k = [1.5, \"s\"] }\n"},
      {"a table replaced by a value", "[t]\nx = 1\n\n[u]\n", {"t"}, "5", "t = 5\n\n[u]\n"},
      {"removal keeps the comments above",
       "# about a\na = 1 # a's own\nb = 2",
       {"a"},
       std::nullopt,
       "# about a\nb = 2"},
      {"removal of the last line", "a = 1\nb = 2", {"b"}, std::nullopt, "a = 1"},
      {"multi-line value removed whole",
       "a = [\n  1,\n]\nb = '''\nx\n'''\nc = 3\n",
       {"b"},
       std::nullopt,
       "a = [\n  1,\n]\nc = 3\n"},
      {"section with the blank line above",
       "a = 1\n\n[t]\nx = 1\n\n[u]\ny = 2\n",
       {"t"},
       std::nullopt,
       "a = 1\n\n[u]\ny = 2\n"},
      {"section keeps comments above its header",
       "a = 1\n\n# about t\n[t]\nx = 1\n",
       {"t"},
       std::nullopt,
       "a = 1\n\n# about t\n"},
      {"table spread over dotted keys and headers",
       "[x.y.z]\nw = 1\n[x]\ny.v = 2\nk = 3\n",
       {"x", "y"},
       std::nullopt,
       "[x]\nk = 3\n"},
      {"array of tables with sub-tables",
       "x = 0\n\n[[a]]\nb = 1\n\n[[a]]\nb = 2\n[a.c]\nd = 3\n",
       {"a"},
       std::nullopt,
       "x = 0\n"},
      {"first inline member", "t = { a = 1, b = 2 }", {"t", "a"}, std::nullopt, "t = { b = 2 }"},
      {"last inline member", "t = { a = 1, b = 2 }", {"t", "b"}, std::nullopt, "t = { a = 1 }"},
      {"only inline member", "t = { a = 1 }", {"t", "a"}, std::nullopt, "t = { }"},
      {"absent key", "a = 1 # c\n", {"b"}, std::nullopt, "a = 1 # c\n"},
      {"absent key below a value", "a = 1\n", {"a", "b"}, std::nullopt, "a = 1\n"},
  };
  for (const Edit &edit : edits) {
    TomlDocument document = parsed_document(edit.before);
    // Taken before the edit, because the old item carries its decoration: setting it back is what
    // restores a comment such as "# one".
    const auto old = document.get(edit.path);
    const Path parent(edit.path.begin(), edit.path.end() - 1);
    // When the edit also created parent levels, removing the leaf would leave them behind as empty
    // tables, so those cases are not undone below.
    const bool parent_existed = parent.empty() || document.get(parent);
    if (edit.json_value) {
      ASSERT_TRUE(document.set(edit.path, value(edit.json_value->c_str())).ok()) << edit.name;
    } else {
      ASSERT_TRUE(document.remove(edit.path).ok()) << edit.name;
    }
    EXPECT_EQ(document.text(), edit.after) << edit.name;
    // The inverse: remove what was added, set back what was replaced.
    if (!old && edit.json_value && parent_existed) {
      ASSERT_TRUE(document.remove(edit.path).ok());
      EXPECT_EQ(document.text(), edit.before) << edit.name << " (undone)";
    } else if (old && old->kind == TomlItem::Kind::Value && edit.json_value) {
      // Setting back is checked for plain values. A table that was replaced by a value had lines
      // and a header of its own, so this exact comparison is not asked of it.
      ASSERT_TRUE(document.set(edit.path, *old).ok());
      EXPECT_EQ(document.text(), edit.before) << edit.name << " (undone)";
    }
  }
}

TEST(TomlDocument, TablesMoveAsSectionsWhereHeadersCanStand) {
  const TomlDocument source = parsed_document("[s]\nk = 1 # kept\n[s.deep]\nz = true\n[[s.list]]\nn = 1\n");
  const TomlItem table = *source.get({"s"});

  TomlDocument document = parsed_document("a = 1\n[t]\nx = 1\n\n[u]\n");
  // The headers are written anew with the full path, so [s.deep] becomes [t.s.deep]. The sections
  // go behind t's own lines and before [u]; any later and they would no longer follow their
  // parent.
  ASSERT_TRUE(document.set({"t", "s"}, table).ok());
  EXPECT_EQ(document.text(),
            "a = 1\n[t]\nx = 1\n\n[t.s]\nk = 1 # kept\n\n[t.s.deep]\nz = true\n\n[[t.s.list]]\nn = 1\n\n[u]\n");
  // One removal takes out the three sections that belong to s, together with the blank lines put
  // between them.
  ASSERT_TRUE(document.remove({"t", "s"}).ok());
  EXPECT_EQ(document.text(), "a = 1\n[t]\nx = 1\n\n[u]\n");

  // Inside an inline table no header can stand: the table is written inline.
  TomlDocument inline_parent = parsed_document("t = { x = 1 }\n");
  ASSERT_TRUE(inline_parent.set({"t", "s"}, table).ok());
  // The comment "# kept" is gone here, as a comment would swallow the rest of the line and with it
  // the closing braces.
  EXPECT_EQ(inline_parent.text(), "t = { x = 1, s = { k = 1, deep = { z = true }, list = [{ n = 1 }] } }\n");

  // A table only implied by deeper headers gets its own header for a new value.
  TomlDocument implied = parsed_document("model = \"m\"\n\n# providers\n[model_providers.tessary]\nname = \"T\"\n");
  ASSERT_TRUE(implied.set({"model_providers", "openai"}, value(R"({"base_url": "http://a"})")).ok());
  // The new header goes above the comment "# providers", so that the comment stays next to the
  // section it was written for.
  EXPECT_EQ(implied.text(),
            "model = \"m\"\n\n[model_providers]\nopenai = { base_url = \"http://a\" }\n\n# providers\n"
            "[model_providers.tessary]\nname = \"T\"\n");
}

TEST(TomlDocument, ItemsPutTogetherByHandMustHoldOneValueEach) {
  TomlDocument document = parsed_document("a = 1\n");
  // An item's text must be exactly one value. The first entry would otherwise slip a whole section
  // into the file, and the second would turn whatever follows it on the line into a comment.
  for (const char *text : {"1\n[evil]\nx = 2", "1 # comment", "1\nb = 2", "", "[1,"}) {
    TomlItem item;
    item.text = text;
    EXPECT_EQ(document.set({"k"}, item).error(), kTomlEditBroken) << text;
    // The same texts are tried again one level down, so a table built by hand has its members
    // checked as well.
    TomlItem table;
    table.kind = TomlItem::Kind::Table;
    table.members.push_back({"m", item});
    EXPECT_FALSE(document.set({"t"}, table).ok()) << text;
  }
  EXPECT_EQ(document.text(), "a = 1\n");

  // Decoration that is not spaces and a comment is not written.
  TomlItem item = value("2");
  item.prefix = " x = ";
  item.suffix = ", evil = 1";
  TomlDocument inline_table = parsed_document("t = { a = 1 }\n");
  ASSERT_TRUE(inline_table.set({"t", "a"}, item).ok());
  ASSERT_TRUE(inline_table.set({"t", "b"}, item).ok());
  // The odd prefix and suffix are replaced by plain spacing. The space before the closing brace
  // belonged to the old value of a, so it went with that value, and b ends right at the brace.
  EXPECT_EQ(inline_table.text(), "t = { a = 2, b = 2}\n");
}

TEST(TomlDocument, SettingThroughSomethingThatIsNoTableIsRefused) {
  // A number, an array, an array of tables and a date in turn. Setting below them is refused,
  // since it would have to destroy the user's value; removing below a value just changes nothing.
  for (const char *text : {"a = 1\n", "a = [1]\n", "[[a]]\nb = 1\n", "a = 1979-05-27\n"}) {
    TomlDocument document = parsed_document(text);
    Status status = document.set({"a", "b", "c"}, value("1"));
    ASSERT_FALSE(status.ok()) << text;
    EXPECT_EQ(status.error(), kTomlLevelNotTable);
    EXPECT_EQ(document.text(), text);
  }
}

// Every value of the fixture replaced and set back, every table given a new key that
// is removed again, and every item removed: the bytes come back, the values follow.
TEST(TomlDocument, EveryEditOfTheFixtureIsUndoneByteForByte) {
  const TomlDocument original = parsed_document(codex_config_fixture());
  // The tables start with one empty path, which stands for the root.
  std::vector<Path> items, tables = {{}};
  // A std::function, because the lambda calls itself. The path is one shared buffer, pushed and
  // popped around each member, so the lists have to take copies. An array of tables is listed as
  // an item but not entered.
  std::function<void(const TomlItem &, Path &)> walk = [&](const TomlItem &item, Path &path) {
    for (const auto &member : item.members) {
      path.push_back(member.key);
      items.push_back(path);
      if (member.item.kind == TomlItem::Kind::Table) {
        tables.push_back(path);
        walk(member.item, path);
      }
      path.pop_back();
    }
  };
  Path scratch;
  walk(original.root(), scratch);
  // Guards against a walk that finds little or nothing, with which the loops below would pass
  // without testing much.
  ASSERT_GT(items.size(), 60u);

  const TomlItem replacement = value(R"({"new": ["value", 1]})");
  for (const Path &path : items) {
    // A fresh copy for each path, so that one edit cannot hide or cause a difference in the next.
    TomlDocument document = original;
    const TomlItem old = *document.get(path);
    ASSERT_TRUE(document.set(path, replacement).ok());
    EXPECT_EQ(toml_to_json(document.get(path)), toml_to_json(replacement));
    ASSERT_TRUE(document.set(path, old).ok());
    // Values come back byte for byte. A table or an array of tables may be written in another
    // place or form when set back, so for those the values below are what counts.
    if (old.kind == TomlItem::Kind::Value) {
      EXPECT_EQ(document.text(), original.text());
    }
    EXPECT_EQ(all_values(document.root()), all_values(original.root()));

    ASSERT_TRUE(document.remove(path).ok());
    EXPECT_FALSE(document.get(path));
  }
  // A table only implied by deeper headers keeps the header it was given for the new
  // key; from then on the round trip is exact as well.
  std::set<Path> given_a_header;
  for (Path path : tables) {
    path.push_back("added key");
    TomlDocument document = original;
    ASSERT_TRUE(document.set(path, replacement).ok());
    ASSERT_TRUE(document.remove(path).ok());
    // An unchanged text means the table had a place for the new key already; what follows is for
    // tables that were given a header.
    if (document.text() == original.text()) continue;
    given_a_header.insert(Path(path.begin(), path.end() - 1));
    // The header left behind adds no value, because the table it names was there already through
    // its sub-tables.
    EXPECT_EQ(values(document), values(original));
    const std::string settled = document.text();
    ASSERT_TRUE(document.set(path, replacement).ok());
    ASSERT_TRUE(document.remove(path).ok());
    EXPECT_EQ(document.text(), settled);
  }
  // Names exactly the tables that the fixture implies without giving them a header; adding another
  // such table to the fixture changes this list.
  EXPECT_EQ(given_a_header,
            (std::set<Path>{{"model_providers"}, {"profiles"}, {"mcp_servers"}, {"skills"}, {"projects"}}));
}

}  // namespace
}  // namespace tessary::clients
