/*
 * Checks the TOML layer under the Codex provider: parsing, reading values as JSON, comparing by
 * value, and editing keys while the surrounding text keeps its form. On top of these sits
 * apply_codex_config_fields, a three-way merge of the current file, the desired text and the base
 * text written last. A managed field moves to the desired value if the file still holds the base
 * value, stays if it already holds the desired one, and is refused if it holds a third. Expected
 * results are mostly whole texts, because comments and spacing are part of the contract.
 */
#include "clients/codex/codex_toml.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessary::clients {
namespace {

using nlohmann::json;

// Uses EXPECT and returns an empty document on failure, since ASSERT cannot be used in a function
// that returns a value. The test goes on, and the printed text shows which input failed.
TomlDocument parsed(const std::string &text) {
  auto document = parse_codex_toml(text);
  EXPECT_TRUE(document.ok()) << text;
  return document.ok() ? *document : TomlDocument();
}

// Dereferences without a check, which relies on a JSON string having a TOML form.
TomlItem string_item(const std::string &s) { return *toml_value_from_json(json(s)); }

TEST(CodexToml, UnreadableTextGivesOneMessageAndEmptyTextIsADocument) {
  // A key with no value is the parse error here; the caller gets one fixed message and no parser
  // detail. Empty text, in contrast, reads as an empty table and not as an error.
  auto bad = parse_codex_toml("model = \n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), kCodexTomlUnreadable);
  auto empty = parse_codex_toml("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(toml_to_json(empty->root()), json::object());
}

// The lookup starts at model_providers, so only the provider id and the key are passed. Four
// spellings of the same table give the value; a string, an array of tables or an array holding an
// inline table on the way gives nullopt, even if base_url stands inside it.
TEST(CodexToml, NestedReadsGoThroughStandardInlineAndDottedTablesOnly) {
  const struct {
    const char *text;
    std::optional<json> base_url;
  } cases[] = {
      {"[model_providers.tessary]\nbase_url = \"a\"", json("a")},
      {"model_providers = { tessary = { base_url = \"b\" } }", json("b")},
      {"[model_providers]\ntessary.base_url = \"c\"", json("c")},
      {"model_providers.tessary = { base_url = \"d\" }", json("d")},
      {"[model_providers.other]\nbase_url = \"e\"", std::nullopt},
      {"model_providers = \"tessary\"", std::nullopt},
      {"[[model_providers.tessary]]\nbase_url = \"f\"", std::nullopt},
      {"model_providers = [{ tessary = { base_url = \"g\" } }]", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(toml_to_json(toml_get_nested(parsed(c.text), "tessary", "base_url")), c.base_url) << c.text;
  }
}

// The order of `names` decides, not the order in the document: with url first in the text and
// baseURL second, the answer is baseURL. Only presence counts, so a number or an empty table under
// the key is enough. Names must match exactly; BASE_URL and "base_url " with a trailing blank do
// not.
TEST(CodexToml, FirstPresentKeyFollowsTheNamesOrderInEveryKindOfTable) {
  const std::vector<std::string_view> names = {"base_url", "baseURL", "url"};
  const struct {
    const char *text;
    std::optional<std::string> key;  // of the item at "p"
  } cases[] = {
      {"[p]\nurl = 1\nbaseURL = \"x\"", "baseURL"},
      {"[p]\nurl = 1\nbaseURL = \"x\"\nbase_url = \"y\"", "base_url"},
      {"p = { url = \"z\", other = 1 }", "url"},
      {"p.url.deeper = true", "url"},
      {"[p.url]\n", "url"},
      {"[p]\nBASE_URL = 1\n\"base_url \" = 2", std::nullopt},
      {"p = {}", std::nullopt},
      {"p = \"base_url\"", std::nullopt},
      {"p = [\"base_url\"]", std::nullopt},
      {"[[p]]\nbase_url = 1", std::nullopt},
  };
  for (const auto &c : cases) {
    const auto item = parsed(c.text).get({"p"});
    // Ends the test before the dereference below if "p" is missing.
    ASSERT_TRUE(item) << c.text;
    EXPECT_EQ(first_present_key(*item, names), c.key) << c.text;
  }
  EXPECT_EQ(first_present_key(parsed("url = 1").root(), names), "url");
  // With no names to look for there is no answer, whatever the table holds.
  EXPECT_EQ(first_present_key(parsed("url = 1").root(), {}), std::nullopt);
}

TEST(CodexToml, JsonFormsFollowTheTable) {
  const TomlDocument document = parsed(
      "s = 'x'\ni = 1\nf = 1.0\nn = nan\nb = true\nd = 1979-05-27T07:32:00Z\nld = 1979-05-27\nlt = 07:32:00\n"
      "a = [1, 'two', inf]\nt = { k = {}, e = [] }\n[[aot]]\nx = 1\n[u]\nv = 1\n[[u.w]]\n");
  // Dates become an object with their text under "datetime", so they cannot be mistaken for
  // strings. JSON has no nan or inf, and both turn into null. Arrays of tables are left out at any
  // depth: there is no "aot" key, and "u" has no "w".
  const json expected = {{"s", "x"},
                         {"i", 1},
                         {"f", 1.0},
                         {"n", nullptr},
                         {"b", true},
                         {"d", {{"datetime", "1979-05-27T07:32:00Z"}}},
                         {"ld", {{"datetime", "1979-05-27"}}},
                         {"lt", {{"datetime", "07:32:00"}}},
                         {"a", {1, "two", nullptr}},
                         {"t", {{"k", json::object()}, {"e", json::array()}}},
                         {"u", {{"v", 1}}}};
  EXPECT_EQ(toml_to_json(document.root()), expected);
  // nlohmann treats 1 and 1.0 as equal, so the comparison above would not notice a changed number
  // type; these two lines do.
  EXPECT_TRUE((*toml_to_json(document.get({"i"}))).is_number_integer());
  EXPECT_TRUE((*toml_to_json(document.get({"f"}))).is_number_float());
  EXPECT_FALSE(toml_to_json(document.get({"aot"})));
  EXPECT_FALSE(toml_to_json(std::nullopt));
}

TEST(CodexToml, EqualityIsByValueNeverByFormatting) {
  const TomlDocument a = parsed(
      "i = 1\nf = 1.0\nd1 = 1979-05-27T07:32:00Z\nd2 = 1979-05-27 07:32:00z\nd3 = 1979-05-27T07:32:00+00:00\n"
      "t = { y = 2, x = 'one' }\n[empty]\n[[aot]]\n");
  const TomlDocument b = parsed("[t] # other layout\nx = \"one\"\ny = 0x2\n");
  // Stricter than comparing the JSON forms with ==, which would call 1 and 1.0 equal.
  EXPECT_FALSE(toml_items_equal(a.get({"i"}), a.get({"f"})));
  // A blank in place of the T and a small z are mere spelling. The same instant with +00:00 is
  // not, as the next line shows.
  EXPECT_TRUE(toml_items_equal(a.get({"d1"}), a.get({"d2"})));
  EXPECT_FALSE(toml_items_equal(a.get({"d1"}), a.get({"d3"})));  // compared by their written form
  // Inline or standard table, key order, quote style and 0x2 against 2 make no difference.
  EXPECT_TRUE(toml_items_equal(a.get({"t"}), b.get({"t"})));
  EXPECT_TRUE(toml_items_equal(a.get({"aot"}), std::nullopt));  // no JSON form: absent
  // An empty table has a JSON form, {}, so it is present, unlike the array of tables above.
  EXPECT_FALSE(toml_items_equal(a.get({"empty"}), std::nullopt));
  EXPECT_TRUE(toml_items_equal(std::nullopt, std::nullopt));
}

TEST(CodexToml, SettingAKeyKeepsItsPlaceCommentsAndDecoration) {
  TomlDocument document =
      parsed("# mine\nmodel   =  \"a\"   # my favourite\nkeep = 1\n\n[profiles.x]\nmodel = \"p\"\n");
  ASSERT_TRUE(toml_set_table_item(document, "model", string_item("b")).ok());
  // A new top-level key has to land ahead of the first table header; after [profiles.x] it would
  // belong to that table. The `model` inside the profile stays untouched for the same reason.
  ASSERT_TRUE(toml_set_table_item(document, "model_provider", string_item("tessary")).ok());
  EXPECT_EQ(document.text(),
            "# mine\nmodel   =  \"b\"   # my favourite\nkeep = 1\nmodel_provider = \"tessary\"\n\n[profiles.x]\n"
            "model = \"p\"\n");
  // nullopt removes the key together with its line, leaving no gap between its neighbours.
  ASSERT_TRUE(toml_set_table_item(document, "keep", std::nullopt).ok());
  EXPECT_EQ(document.text(),
            "# mine\nmodel   =  \"b\"   # my favourite\nmodel_provider = \"tessary\"\n\n[profiles.x]\nmodel = \"p\"\n");

  // A table in the old place: the new item comes with its own decoration.
  const TomlItem table = *parsed("[t]\nk = 1").get({"t"});
  EXPECT_EQ(toml_set_item_keep_decor(table, document.get({"model"})).suffix, "");
  const TomlItem kept = toml_set_item_keep_decor(string_item("z"), document.get({"model"}));
  // The prefix is what stands between the equals sign and the value, here two blanks; the suffix
  // runs from the value to the end of the line, comment included.
  EXPECT_EQ(kept.prefix, "  ");
  EXPECT_EQ(kept.suffix, "   # my favourite");
  EXPECT_EQ(toml_set_item_keep_decor(string_item("z"), std::nullopt).suffix, "");
}

// Missing levels are added as inline tables at the place where the parent already is: in the first
// case before [profiles.x], in the second inside [model_providers]. An existing table takes the
// key in its own style, ahead of its `auth` subtable, and a replaced value keeps the comment
// behind it.
TEST(CodexToml, ProviderKeysUseExistingTablesAndCreateMissingLevelsInline) {
  const struct {
    const char *before;
    const char *after;
  } cases[] = {
      {"model = \"m\"\n\n[profiles.x]\n",
       "model = \"m\"\nmodel_providers = { tessary = { base_url = \"u\" } }\n\n[profiles.x]\n"},
      {"[model_providers]\nother = { name = \"o\" }\n",
       "[model_providers]\nother = { name = \"o\" }\ntessary = { base_url = \"u\" }\n"},
      {"model_providers = { tessary = { name = \"T\" } }\n",
       "model_providers = { tessary = { name = \"T\", base_url = \"u\" } }\n"},
      {"[model_providers.tessary]\nname = \"T\"\n\n[model_providers.tessary.auth]\ncommand = \"c\"\n",
       "[model_providers.tessary]\nname = \"T\"\nbase_url = \"u\"\n\n[model_providers.tessary.auth]\ncommand = "
       "\"c\"\n"},
      {"[model_providers.tessary]\nbase_url = \"old\" # ours\n",
       "[model_providers.tessary]\nbase_url = \"u\" # ours\n"},
  };
  for (const auto &c : cases) {
    TomlDocument document = parsed(c.before);
    ASSERT_TRUE(toml_set_model_provider_key(document, "tessary", "base_url", string_item("u")).ok());
    EXPECT_EQ(document.text(), c.after);
  }
  // A number cannot hold a provider table. The edit must fail without touching the text, so that a
  // foreign value is not lost.
  TomlDocument foreign = parsed("model_providers = 3\n");
  Status refused = toml_set_model_provider_key(foreign, "tessary", "base_url", string_item("u"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(foreign.text(), "model_providers = 3\n");
}

// The text of the previous write, serving as the merge base. Against kDesired just two values
// differ: the model, gpt-5 to gpt-5.1, and the port, 45233 to 45299.
const char *const kBase =
    "model = \"gpt-5\"\nmodel_provider = \"tessary\"\n\n"
    "[model_providers.tessary]\nname = \"Tessary\"\nbase_url = \"http://127.0.0.1:45233/v1\"\nwire_api = "
    "\"responses\"\n";
const char *const kDesired =
    "model = \"gpt-5.1\"\nmodel_provider = \"tessary\"\n\n"
    "[model_providers.tessary]\nname = \"Tessary\"\nbase_url = \"http://127.0.0.1:45299/v1\"\nwire_api = "
    "\"responses\"\n";

// Arguments are current, desired, base and the URL-only flag. Current and base are the same text
// here, so there are no user edits to keep and desired is taken as it is, with its own spacing and
// quotes instead of those in the file.
TEST(CodexToml, UnchangedFileTakesTheDesiredTextVerbatim) {
  const std::string desired =
      "model=\"gpt-5.1\"\nmodel_provider='tessary'\n[model_providers.tessary]\n"
      "name='Tessary'\nbase_url='http://127.0.0.1:45299/v1'\nwire_api='responses'\n";
  auto merged = apply_codex_config_fields(kBase, desired, kBase, false);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(*merged, desired);
}

// Neither approval_policy nor the mcp_servers table is in kDesired, yet both stay: keys outside
// the managed set are not deleted for being absent there. Only the two changed values move, inside
// the user's own layout.
TEST(CodexToml, UserEditsOutsideTheManagedFieldsSurviveAReapply) {
  const std::string current =
      "# my notes\nmodel = \"gpt-5\" # chosen by the gateway\nmodel_provider = \"tessary\"\napproval_policy = "
      "\"never\"\n\n"
      "[model_providers.tessary]\nname = \"Tessary\"\nbase_url = \"http://127.0.0.1:45233/v1\"\nwire_api = "
      "\"responses\"\n"
      "\n[mcp_servers.docs]\ncommand = \"npx\"\n";
  auto merged = apply_codex_config_fields(current, kDesired, kBase, false);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(*merged,
            "# my notes\nmodel = \"gpt-5.1\" # chosen by the gateway\nmodel_provider = \"tessary\"\napproval_policy = "
            "\"never\"\n\n[model_providers.tessary]\nname = \"Tessary\"\nbase_url = \"http://127.0.0.1:45299/v1\"\n"
            "wire_api = \"responses\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n");
}

TEST(CodexToml, SameValueAlreadySetByTheUserIsNoConflictAndKeepsItsFormatting) {
  const std::string current = std::string(kBase) + "# touched\n";
  // Swaps the first line, which holds `model`, for one that already has the desired value in
  // single quotes. It differs from the base but not from the target, so it is accepted and left as
  // typed, while the port still moves on.
  const std::string user = "model = 'gpt-5.1'\n" + current.substr(current.find('\n') + 1);
  auto merged = apply_codex_config_fields(user, kDesired, kBase, false);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_NE(merged->find("model = 'gpt-5.1'\n"), std::string::npos);
  EXPECT_NE(merged->find("45299"), std::string::npos);
}

TEST(CodexToml, ThirdValuesAreRefusedWithTheirMessages) {
  const std::string base(kBase);
  // Changes the first match in the base text. `from` has to occur in it, as replace would throw on
  // npos.
  auto changed = [&](const std::string &from, const std::string &to) {
    std::string text = base + "# edited\n";
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // o3 is neither the base value gpt-5 nor the desired gpt-5.1. The closing quote in the pattern
  // is swapped along with the name, so the string stays well formed.
  auto model = apply_codex_config_fields(changed("gpt-5\"", "o3\""), kDesired, kBase, false);
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error(), kCodexFieldChangedOutside);
  // Port 9999 is a third value as well, but inside the provider table, and so it gets the provider
  // message.
  auto provider = apply_codex_config_fields(changed("45233", "9999"), kDesired, kBase, false);
  ASSERT_FALSE(provider.ok());
  EXPECT_EQ(provider.error(), kCodexProviderChangedOutside);
  // The base comes from a saved record and can be damaged on its own; the merge then fails even
  // though current and desired are readable.
  auto unreadable = apply_codex_config_fields(kBase, kDesired, "model = [", false);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), kCodexTomlUnreadable);
  // A level that is no table where our provider key goes was put there by someone else.
  auto foreign = apply_codex_config_fields("model_providers = \"x\"\n", kDesired, "", false);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), kCodexProviderChangedOutside);
}

TEST(CodexToml, RestoringRemovesManagedKeysAndTheTablesTheyEmptied) {
  const std::string before_takeover = "approval_policy = \"never\" # mine\n";
  // The file as the takeover left it, plus a user line; undo the takeover.
  const std::string with_user = "approval_policy = \"never\" # mine\n" + std::string(kBase) + "# later note\n";
  // Restoring is the same merge with the text from before the takeover as desired. Keys that are
  // in the base but not in desired are removed, then the tables left empty, header included. The
  // user's later note is outside them and stays.
  auto merged = apply_codex_config_fields(with_user, before_takeover, kBase, false);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(*merged, "approval_policy = \"never\" # mine\n# later note\n");

  // Inline tables are emptied and removed the same way; a desired text that keeps
  // model_providers keeps it.
  const std::string inline_base = "model_providers = { tessary = { name = \"T\" } }\n";
  // The extra comment line keeps current and base from being identical; otherwise desired would be
  // returned verbatim and no removal would take place.
  auto emptied = apply_codex_config_fields(inline_base + "# x\n", "", inline_base, false);
  ASSERT_TRUE(emptied.ok());
  EXPECT_EQ(*emptied, "# x\n");
  // Desired has an empty [model_providers], so the emptied table stays, in the inline form the
  // file already used.
  auto kept = apply_codex_config_fields(inline_base + "# x\n", "[model_providers]\n", inline_base, false);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "model_providers = { }\n# x\n");

  // Absent everywhere stays absent; an array of tables counts as absent.
  auto absent = apply_codex_config_fields("[[web_search]]\nx = 1\n", "[[web_search]]\n", "", false);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, "[[web_search]]\nx = 1\n");
}

TEST(CodexToml, UrlOnlyModeTouchesTheUrlsAndTheSelectedServiceAddress) {
  const std::string base =
      "model = \"m\"\nmodel_provider = \"acme\"\nopenai_base_url = \"http://127.0.0.1:1/v1\"\n\n"
      "[model_providers.acme]\nbase_url = \"https://acme.example/v1\"\n";
  std::string desired = base;
  // Desired also asks for another model, to show that URL-only mode ignores it: the merged text
  // below still says "m". The lengths passed to replace are those of the searched strings, 11, 21
  // and 23 characters.
  desired.replace(desired.find("model = \"m\""), 11, "model = \"other\"");
  desired.replace(desired.find("http://127.0.0.1:1/v1"), 21, "http://127.0.0.1:2/v1");
  desired.replace(desired.find("https://acme.example/v1"), 23, "http://127.0.0.1:2/acme");
  const std::string current = base + "# user\n";
  auto merged = apply_codex_config_fields(current, desired, base, true);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(*merged,
            "model = \"m\"\nmodel_provider = \"acme\"\nopenai_base_url = \"http://127.0.0.1:2/v1\"\n\n"
            "[model_providers.acme]\nbase_url = \"http://127.0.0.1:2/acme\"\n# user\n");

  std::string moved = current;
  // The selected service's address now matches neither base nor desired, so URL-only mode refuses
  // it just as the full merge would.
  moved.replace(moved.find("https://acme.example/v1"), 23, "https://elsewhere.example/v1");
  auto refused = apply_codex_config_fields(moved, desired, base, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kCodexProviderChangedOutside);

  // With the selected provider being openai, a changed third-party address is not ours.
  std::string openai = moved;
  // The first quoted "acme" is the value of model_provider; the table header has no quotes and
  // keeps its name. The selection thus moves to openai while the altered acme table stays in the
  // file.
  openai.replace(openai.find("\"acme\""), 6, "\"openai\"");
  std::string desired_openai = desired;
  desired_openai.replace(desired_openai.find("\"acme\""), 6, "\"openai\"");
  std::string base_openai = base;
  base_openai.replace(base_openai.find("\"acme\""), 6, "\"openai\"");
  EXPECT_TRUE(apply_codex_config_fields(openai, desired_openai, base_openai, true).ok());
}

TEST(CodexToml, OriginChecksTestTheTwoUrlKeys) {
  const TomlDocument document = parsed(
      "openai_base_url = \"http://127.0.0.1:45233/v1\"\nchatgpt_base_url = \"http://LOCALHOST:9000/\"\n"
      "[model_providers.tessary]\nbase_url = \"http://127.0.0.1:45233/v1\"\n");
  EXPECT_TRUE(codex_url_matches_origins(document, "openai_base_url", {"http://127.0.0.1:45233"}));
  // The host is compared without regard to case, and a lone slash as path is accepted like /v1
  // above.
  EXPECT_TRUE(codex_url_matches_origins(document, "chatgpt_base_url", {"http://localhost:9000"}));
  EXPECT_FALSE(codex_url_matches_origins(document, "openai_base_url", {"http://127.0.0.1:45234"}));
  // `model` is not in this document, so there is no address to compare.
  EXPECT_FALSE(codex_url_matches_origins(document, "model", {"http://127.0.0.1:45233"}));
  const TomlDocument deep = parsed("openai_base_url = \"http://127.0.0.1:45233/v1/responses\"\n");
  // A matching origin is not enough: a path that goes on after /v1 does not count.
  EXPECT_FALSE(codex_url_matches_origins(deep, "openai_base_url", {"http://127.0.0.1:45233"}));
  const TomlDocument default_port = parsed("openai_base_url = \"https://h.example:443\"\n");
  // 443 is the default port of https, so writing it out or leaving it off gives the same origin.
  EXPECT_TRUE(codex_url_matches_origins(default_port, "openai_base_url", {"https://h.example"}));

  // Our own provider's origin is left out of the earlier origins, and counts as ours
  // for the gateway test.
  EXPECT_FALSE(codex_openai_url_targets_origins(document, {"http://127.0.0.1:45233"}));
  // Here chatgpt_base_url matches the added localhost origin; the first entry is still skipped as
  // our own.
  EXPECT_TRUE(codex_openai_url_targets_origins(document, {"http://127.0.0.1:45233", "http://localhost:9000"}));
  // True with no origins passed, because openai_base_url shares its origin with the `tessary`
  // provider table.
  EXPECT_TRUE(codex_gateway_base_url(document, {}));
  // A loopback address by itself proves nothing; with no such table and no known origins it is not
  // taken for the gateway.
  EXPECT_FALSE(codex_gateway_base_url(parsed("openai_base_url = \"http://127.0.0.1:1/v1\""), {}));
}

}  // namespace
}  // namespace tessary::clients
