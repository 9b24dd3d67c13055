// codex's config.toml through the format-preserving editor: every case is the
// file before and after, byte for byte; a generated corpus checks that add
// and remove change exactly the one entry whatever the document looks like.
#include "agents/mcp_sync.hpp"
#include "agents/toml_editor.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace quorvelle::agents {
namespace {

// The tests here rely on the second sync target being the one that edits TOML; if the order of
// sync_targets() changes, this index must follow.
const SyncTarget& codex() { return sync_targets()[1]; }

// open() hands back either an error text or the document. An error is recorded with ADD_FAILURE,
// which doesn't stop the test, and null is returned, so callers must check the pointer with
// ASSERT_TRUE before using it.
std::unique_ptr<ConfigDocument> open_codex(const std::string& text) {
  auto opened = codex().open(text);
  if (auto* err = std::get_if<std::string>(&opened)) {
    ADD_FAILURE() << "open failed: " << *err;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<ConfigDocument>>(opened));
}

// Without `var` the entry carries no bearer_token_env_var, which the edits treat as a wish to have
// that key gone, not as "leave it alone".
SyncServer server(std::string name, std::string url, std::optional<std::string> var = std::nullopt) {
  return {std::move(name), std::move(url), std::move(var)};
}

// Each row opens `before`, makes one edit to the entry "docs" and compares the rendered text
// exactly, so spacing, comments and line breaks count. The rendered text is then opened afresh,
// which catches output that looks right but no longer reads as the intended entry.
TEST(CodexConfig, EditsKeepEverythingButTheEntry) {
  const SyncServer docs = server("docs", "https://d.example/mcp", "DOCS_TOKEN");
  // It differs from `docs` in both address and variable, so a row that sets it over an old entry
  // shows the address replaced and a bearer_token_env_var line dropped.
  const SyncServer plain = server("docs", "https://d.example/v2");
  struct Row {
    const char* name;
    std::string before;
    std::optional<SyncServer> set;  // absent: remove "docs"
    std::string after;
  } rows[] = {
      {"empty file, add", "", docs,
       "[mcp_servers.docs]\nurl = \"https://d.example/mcp\"\nbearer_token_env_var = \"DOCS_TOKEN\"\n"},
      {"remove the only table", "[mcp_servers.docs]\nurl = \"https://d.example/mcp\"\n", std::nullopt, ""},
      {"no final line break", "a = 1", plain, "a = 1\n\n[mcp_servers.docs]\nurl = \"https://d.example/v2\"\n"},
      {"CRLF", "a = 1\r\n", plain, "a = 1\r\n\r\n[mcp_servers.docs]\r\nurl = \"https://d.example/v2\"\r\n"},
      {"inline mcp_servers, add", "mcp_servers = { other = { url = \"x\" } } # mine\n", docs,
       "mcp_servers = { other = { url = \"x\" }, docs = { url = \"https://d.example/mcp\", bearer_token_env_var = "
       "\"DOCS_TOKEN\" } } # mine\n"},
      {"inline mcp_servers, remove the first item",
       "mcp_servers = { docs = { url = \"x\" }, other = { url = \"y\" } }\n", std::nullopt,
       "mcp_servers = { other = { url = \"y\" } }\n"},
      {"inline mcp_servers, remove the only item", "mcp_servers = { docs = { url = \"x\" } }\n", std::nullopt,
       "mcp_servers = {}\n"},
      {"inline entry updated in place",
       "[mcp_servers]\ndocs = { url = \"old\", bearer_token_env_var = \"V\", startup_timeout_sec = 5 }\n", plain,
       "[mcp_servers]\ndocs = { url = \"https://d.example/v2\", startup_timeout_sec = 5 }\n"},
      {"inline entry gains its variable", "[mcp_servers]\ndocs = {}\n", docs,
       "[mcp_servers]\ndocs = { url = \"https://d.example/mcp\", bearer_token_env_var = \"DOCS_TOKEN\" }\n"},
      {"dotted keys at the top",
       "mcp_servers.docs.url = \"old\"\nmcp_servers.docs.enabled = true\n\n[x]\ny = 1\n", docs,
       "mcp_servers.docs.url = \"https://d.example/mcp\"\nmcp_servers.docs.enabled = true\n"
       "mcp_servers.docs.bearer_token_env_var = \"DOCS_TOKEN\"\n\n[x]\ny = 1\n"},
      {"dotted keys at the top, removed",
       "mcp_servers.docs.url = \"old\"\nmcp_servers.docs.enabled = true\n\n[x]\ny = 1\n", std::nullopt,
       "\n[x]\ny = 1\n"},
      {"dotted keys in the section, comment kept", "[mcp_servers]\n  docs.url = 'old'  # mine\n", docs,
       "[mcp_servers]\n  docs.url = \"https://d.example/mcp\"  # mine\n  docs.bearer_token_env_var = \"DOCS_TOKEN\"\n"},
      {"other keys and comments of an owned table stay",
       "[mcp_servers.docs]\nurl = \"old\"\nstartup_timeout_sec = 20 # keep\n\n[tail]\n", docs,
       "[mcp_servers.docs]\nurl = \"https://d.example/mcp\"\nstartup_timeout_sec = 20 # keep\n"
       "bearer_token_env_var = \"DOCS_TOKEN\"\n\n[tail]\n"},
      {"the variable line goes when the variable does",
       "[mcp_servers.docs]\nurl = \"https://d.example/v2\"\nbearer_token_env_var = \"OLD\"  # x\nenabled = true\n", plain,
       "[mcp_servers.docs]\nurl = \"https://d.example/v2\"\nenabled = true\n"},
      {"sub-tables and arrays of tables go with the entry",
       "[mcp_servers.docs]\nurl = \"x\"\n\n[mcp_servers.docs.env]\nA = \"1\"\n\n[[mcp_servers.docs.tools]]\nn = 1\n\n"
       "# about the tail\n[tail]\nk = 1\n",
       std::nullopt, "# about the tail\n[tail]\nk = 1\n"},
      {"an entry known only by its sub-table gets its own header",
       "# env first\n[mcp_servers.docs.env]\nA = \"1\"\n", plain,
       "[mcp_servers.docs]\nurl = \"https://d.example/v2\"\n\n# env first\n[mcp_servers.docs.env]\nA = \"1\"\n"},
      {"a value that is no table is replaced", "[mcp_servers]\ndocs = \"oops\"\nkeep = 1\n", plain,
       "[mcp_servers]\nkeep = 1\n\n[mcp_servers.docs]\nurl = \"https://d.example/v2\"\n"},
      {"an array of tables of that name is replaced", "x = 1\n\n[[mcp_servers.docs]]\nurl = \"a\"\n\n[[mcp_servers.docs]]\n", plain,
       "x = 1\n\n[mcp_servers.docs]\nurl = \"https://d.example/v2\"\n"},
      {"quoted keys and spaced headers", "[ \"mcp_servers\" . 'docs' ]   # ours\nurl = 'old'\n", plain,
       "[ \"mcp_servers\" . 'docs' ]   # ours\nurl = \"https://d.example/v2\"\n"},
      {"a header inside a multi-line string is text",
       "note = \"\"\"\n[mcp_servers.docs]\nurl = \"x\"\n\"\"\"\n", plain,
       "note = \"\"\"\n[mcp_servers.docs]\nurl = \"x\"\n\"\"\"\n\n[mcp_servers.docs]\nurl = \"https://d.example/v2\"\n"},
      {"new table after the last mcp_servers section",
       "[mcp_servers.a]\nurl = \"a\"\n\n# other\n[z]\nk = 1\n", plain,
       "[mcp_servers.a]\nurl = \"a\"\n\n[mcp_servers.docs]\nurl = \"https://d.example/v2\"\n\n# other\n[z]\nk = 1\n"},
      {"removing a middle section keeps its neighbours",
       "[a]\nx = 1\n\n[mcp_servers.docs]\nurl = \"u\"\n\n[b]\ny = 2\n", std::nullopt, "[a]\nx = 1\n\n[b]\ny = 2\n"},
  };
  // The rows are independent: each opens its own document, and the trace names the row in a
  // failure. A null document ends the whole test, so later rows are then not run.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto doc = open_codex(row.before);
    ASSERT_TRUE(doc);
    if (row.set) {
      doc->set_entry(*row.set);
    } else {
      // Every row without `set` holds a "docs" entry in its `before`, whether as table, inline
      // item or dotted keys, so the removal must report that it found something.
      EXPECT_TRUE(doc->remove_entry("docs"));
    }
    EXPECT_EQ(doc->render(), row.after);
    // The result reads back as the same entry.
    auto again = open_codex(doc->render());
    ASSERT_TRUE(again);
    if (row.set) {
      EXPECT_TRUE(again->entry_matches(*row.set));
    } else {
      // Absent is stricter than "has no url": a leftover sub-table or an empty "docs" table must
      // not pass as removed.
      EXPECT_EQ(again->entry_url("docs").state, ConfigDocument::UrlState::Absent);
    }
  }
}

TEST(CodexConfig, OpenRefusesWhatItCannotEdit) {
  struct Row {
    std::string text;
    std::string error;
  } rows[] = {
      {"a = \n", "invalid TOML at line 1"},
      {"a = 1\r\nb = 2\r\nc = ]\r\n", "invalid TOML at line 3"},
      {"a = 1\na = 2\n", "invalid TOML at line 2"},
      {"mcp_servers = 5\n", "\"mcp_servers\" is not a table"},
      {"[[mcp_servers]]\nurl = \"x\"\n", "\"mcp_servers\" is not a table"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto opened = codex().open(row.text);
    // This must be an ASSERT: std::get on the other alternative would throw in the next line.
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_EQ(std::get<std::string>(opened), row.error);
  }
  // A leading UTF-8 byte order mark is accepted. The literal is split because a hex escape takes
  // every hex digit that follows, so the "a" of the key would otherwise be read as part of the
  // last byte.
  auto bom = codex().open("\xEF\xBB\xBF" "a = 1\n");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ConfigDocument>>(bom));
}

TEST(CodexConfig, EntryStatesAndMatching) {
  // One document holds each state: "a" a full table, "b" a table without url, "c" a number, "d" an
  // inline table, and "e" not there at all. A value that is no table counts as NoUrl, not as
  // Absent.
  auto doc = open_codex(
      "[mcp_servers.a]\nurl = \"https://a.example\"\nbearer_token_env_var = \"T\"\nextra = 1\n"
      "[mcp_servers.b]\ncommand = \"x\"\n[mcp_servers]\nc = 5\nd = { url = \"https://d.example\" }\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->entry_url("a").url, "https://a.example");
  EXPECT_EQ(doc->entry_url("b").state, ConfigDocument::UrlState::NoUrl);
  EXPECT_EQ(doc->entry_url("c").state, ConfigDocument::UrlState::NoUrl);
  EXPECT_EQ(doc->entry_url("d").url, "https://d.example");
  EXPECT_EQ(doc->entry_url("e").state, ConfigDocument::UrlState::Absent);
  EXPECT_TRUE(doc->entry_matches(server("a", "https://a.example", "T")));  // extra keys are not compared
  // A variable in the file that the wanted entry lacks is a mismatch, even though other extra keys
  // are ignored.
  EXPECT_FALSE(doc->entry_matches(server("a", "https://a.example")));
  // Addresses are compared as written: one trailing slash makes them differ.
  EXPECT_FALSE(doc->entry_matches(server("a", "https://a.example/", "T")));
  EXPECT_TRUE(doc->entry_matches(server("d", "https://d.example")));
}

// ---------------------------------------------------------------- generated documents

class DocGen {
 public:
  // The fixed seed makes a run repeatable with the same build. The operands of + may be evaluated
  // in any order, so another compiler or standard library can give other documents; the ids stay
  // unique either way.
  explicit DocGen(unsigned seed) : rng_(seed) {}

  struct Doc {
    std::string text;
    std::vector<std::string> entries;  // names under mcp_servers
  };

  // The root keys are written before any section, since a key after a header would belong to that
  // header's table. The line break is chosen before any text is built because the helpers append
  // it. Loop counts are drawn once, in the initialiser: pick(4) gives zero to three rounds.
  Doc make() {
    Doc d;
    n_ = 0;
    nl_ = pick(4) == 0 ? "\r\n" : "\n";
    std::vector<std::string> sections;
    std::string root;
    int form = pick(4);  // 0 none, 1 sections (+ [mcp_servers]), 2 root dotted + sections, 3 inline
    for (int i = pick(4); i > 0; --i) root += filler();
    for (int i = pick(4); i > 0; --i) root += indent() + key() + eq() + value(0) + tail();
    for (int i = pick(2); i > 0; --i) root += indent() + "d" + id() + ".x" + id() + eq() + value(0) + tail();
    // Entries spelled as dotted root keys, such as mcp_servers.srv0.url, half of them with a
    // second key of the same entry on the next line.
    if (form == 2) {
      for (int i = 1 + pick(2); i > 0; --i) {
        std::string n = name(d);
        root += "mcp_servers." + n + ".url" + eq() + str() + tail();
        if (pick(2)) root += "mcp_servers." + n + ".t" + id() + eq() + value(0) + tail();
      }
    }
    if (form == 3) {
      std::string items;
      // With no items the table is written as "{}", so adding to an empty inline table is covered
      // too. value(1) starts one level down, which allows one less level of nesting than value(0).
      for (int i = pick(3); i > 0; --i) {
        std::string n = name(d);
        std::string item = pick(2) ? n + " = { url = " + str() + ", k = " + value(1) + " }"
                                   : n + ".url = " + str();
        items += (items.empty() ? "" : ", ") + item;
      }
      root += "mcp_servers = {" + (items.empty() ? std::string() : " " + items + " ") + "}" + tail();
    }
    if (form == 1 || form == 2) {
      for (int i = 1 + pick(3); i > 0; --i) {
        std::string n = name(d);
        std::string s = comments() + "[mcp_servers." + n + "]" + tail();
        // About a quarter of the tables have no url, so set_entry must also add the key to an
        // existing table.
        if (pick(4)) s += indent() + "url" + eq() + str() + tail();
        for (int k = pick(3); k > 0; --k) s += indent() + key() + eq() + value(0) + tail();
        sections.push_back(s);
        // The sub-tables are sections of their own, so the shuffle can put them before their
        // parent or leave unrelated tables between the two. An edit must find all parts of the
        // entry, not just one run of lines.
        if (pick(3) == 0) sections.push_back("[mcp_servers." + n + ".env]" + tail() + "A" + eq() + str() + tail());
        if (pick(4) == 0) sections.push_back("[[mcp_servers." + n + ".tools]]" + tail() + "n" + eq() + "1" + tail());
      }
      // Only form 1 gets this header: in form 2 the dotted root keys have already defined
      // mcp_servers, and TOML doesn't allow a header to define it again.
      if (form == 1 && pick(2)) {
        std::string s = "[mcp_servers]" + tail();
        std::string n = name(d);
        int shape = pick(3);
        if (shape == 0) s += n + eq() + "{ url = " + str() + ", z = 1 }" + tail();
        if (shape == 1) s += n + ".url" + eq() + str() + tail() + n + ".q" + eq() + "2" + tail();
        if (shape == 2) s += n + eq() + str() + tail();  // not a table
        sections.push_back(s);
      }
    }
    for (int i = pick(4); i > 0; --i) {
      std::string s = comments() + "[other" + id() + "." + key() + "]" + tail();
      for (int k = pick(4); k > 0; --k) s += indent() + key() + eq() + value(0) + tail();
      sections.push_back(s);
    }
    for (int i = pick(2); i > 0; --i) sections.push_back("[[arr" + id() + "]]" + tail() + "v" + eq() + value(0) + tail());
    // Each section starts with its own full header, so moving it doesn't change which table its
    // keys belong to.
    std::shuffle(sections.begin(), sections.end(), rng_);
    d.text = root;
    // A blank line before a section is optional, so an edit can't rely on one to find where a
    // table ends.
    for (const auto& s : sections) d.text += (pick(2) ? nl_ : "") + s;
    if (pick(5) == 0) d.text += comments();
    return d;
  }

  // Gives 0 to n - 1, so n must be at least 1; pick(4) == 0 holds about a quarter of the time. It
  // is public because the test draws its own choices from the same sequence.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  std::string id() { return std::to_string(n_++); }
  // Records each name as it is handed out, so `entries` also lists the one whose value is a plain
  // string rather than a table.
  std::string name(Doc& d) {
    std::string n = "srv" + id();
    d.entries.push_back(n);
    return n;
  }
  // The dot in the literal key is part of the name, not a separator, and the quoted key holds
  // spaces; half of the keys are bare.
  std::string key() {
    switch (pick(4)) {
      case 0: return "\"quoted key " + id() + "\"";
      case 1: return "'lit.key" + id() + "'";
      default: return "k" + id();
    }
  }
  std::string indent() { return pick(4) == 0 ? (pick(2) ? "  " : "\t") : ""; }
  std::string eq() { return pick(3) == 0 ? "   =   " : " = "; }
  // Ends a line. The comment, when there is one, contains text that looks like a header and an
  // assignment, to catch an editor that searches lines without regard to comments.
  std::string tail() { return (pick(4) == 0 ? "  # note [x] = 1" : "") + nl_; }
  std::string filler() { return pick(2) ? "# comment [mcp_servers.fake]" + nl_ : nl_; }
  std::string comments() {
    std::string out;
    for (int i = pick(3); i > 0; --i) out += "# about the next table" + nl_;
    return out;
  }
  // In the escaped form the document holds a TOML escape for "A", so the same address has
  // different raw and decoded text.
  std::string str() {
    switch (pick(3)) {
      case 0: return "'https://lit.example/" + id() + "'";
      case 1: return "\"https://esc.example/\\u0041" + id() + "\"";
      default: return "\"https://x.example/" + id() + "\"";
    }
  }
  // The last three cases nest and are drawn only up to depth 1. From value(0) an array can hold an
  // array, whose items are at depth 2 and therefore scalars, which keeps the recursion finite.
  std::string value(int depth) {
    switch (pick(depth > 1 ? 9 : 12)) {
      case 0: return std::to_string(pick(1000) - 500);
      case 1: return pick(2) ? "nan" : "-inf";
      case 2: return "1.5e3";
      case 3: return pick(2) ? "true" : "false";
      case 4: return "\"with \\\"quotes\\\" and # hash\"";
      case 5: return "'''" + nl_ + "[not.a.header]" + nl_ + "k = 'v'" + nl_ + "'''";
      // A multi-line string with lines that read like a header and a key; taking them for
      // structure would put an edit inside the string.
      case 6: return "\"\"\"ml \\" + nl_ + "  basic \"\" # x\"\"\"";
      case 7: return "1979-05-27 07:32:00Z";
      case 8: return "07:32:00";
      case 9: return "[ " + value(depth + 1) + ", " + value(depth + 1) + " ]";
      case 10: return "[" + nl_ + "  " + value(depth + 1) + ", # c" + nl_ + "  " + value(depth + 1) + "," + nl_ + "]";
      default: return "{ a = " + value(depth + 1) + ", b.c = " + value(depth + 1) + " }";
    }
  }

  std::mt19937 rng_;
  std::string nl_;
  // Restarted for each document, so ids are unique within a document but recur across documents.
  int n_ = 0;
};

// Turns the parser's exception into an empty result, so the caller can skip an unusable generated
// document and also report an edit that broke the syntax.
std::optional<toml::table> parse(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// Each edit is made twice, by the editor on the text and by hand on the parsed tree, and the two
// trees must agree. The removal runs on the document that has just been changed, so it also checks
// that the editor's own state survives a first edit.
TEST(CodexConfig, TenThousandGeneratedDocumentsTakeAnAddAndARemove) {
  DocGen gen(20261212);
  int checked = 0, attempts = 0, failures = 0;
  // The limit on attempts ends the loop if too few generated documents parse; the count check at
  // the end then fails instead of the test running forever.
  while (checked < 10000 && attempts < 40000) {
    ++attempts;
    auto d = gen.make();
    auto original = parse(d.text);
    if (!original) continue;  // the generator may repeat a table; such a document is not a case
    ++checked;
    // A document with entries has an existing one edited about half the time. Otherwise the name
    // starts with "fresh", which can't clash with the generator's "srv" names.
    bool existing = !d.entries.empty() && gen.pick(2) == 0;
    std::string name = existing ? d.entries[static_cast<std::size_t>(gen.pick(static_cast<int>(d.entries.size())))]
                                : "fresh" + std::to_string(checked);
    std::optional<std::string> var;
    if (gen.pick(2)) var = "TOKEN_" + std::to_string(checked);
    SyncServer s{name, "https://new.example/" + std::to_string(checked), var};

    // Only the first three failures print their documents, but all are counted, so the final check
    // still shows how many there were.
    auto fail = [&](const std::string& what, const std::string& text) {
      if (++failures <= 3) ADD_FAILURE() << what << " for " << name << "\n--- before\n" << d.text << "\n--- after\n" << text;
    };
    auto opened = codex().open(d.text);
    if (!std::holds_alternative<std::unique_ptr<ConfigDocument>>(opened)) {
      fail("open: " + std::get<std::string>(opened), "");
      continue;
    }
    auto& doc = *std::get<std::unique_ptr<ConfigDocument>>(opened);

    // Add (or update in place).
    toml::table expected = *original;
    // Dotted keys, headers and the inline form all make mcp_servers a table here, so once a
    // missing one is inserted, as_table() can be dereferenced.
    if (!expected.get("mcp_servers")) expected.insert("mcp_servers", toml::table{});
    toml::table& mcp = *expected.get("mcp_servers")->as_table();
    // An entry that is a plain string gives null here and takes the else branch, where a new table
    // replaces it. In an existing table only the two synced keys change, and the others must stay.
    if (toml::table* entry = mcp.get(name) ? mcp.get(name)->as_table() : nullptr) {
      entry->insert_or_assign("url", s.url);
      if (var) {
        entry->insert_or_assign("bearer_token_env_var", *var);
      } else {
        entry->erase("bearer_token_env_var");
      }
    } else {
      toml::table fresh;
      fresh.insert("url", s.url);
      if (var) fresh.insert("bearer_token_env_var", *var);
      mcp.insert_or_assign(name, std::move(fresh));
    }
    try {
      doc.set_entry(s);
    } catch (const std::exception& e) {
      fail(std::string("set_entry threw: ") + e.what(), "");
      continue;
    }
    auto added = parse(doc.render());
    if (!added || !toml_same(*added, expected)) {
      fail("add gave another tree", doc.render());
      continue;
    }

    // Remove.
    toml::table expected2 = *original;
    // This starts from the original tree, not from the one with the addition: for a fresh name the
    // erase does nothing, and the document must be back where it began.
    if (toml::table* m = expected2.get("mcp_servers") ? expected2.get("mcp_servers")->as_table() : nullptr) {
      m->erase(name);
    }
    try {
      doc.remove_entry(name);
    } catch (const std::exception& e) {
      fail(std::string("remove_entry threw: ") + e.what(), doc.render());
      continue;
    }
    auto removed = parse(doc.render());
    // Both outcomes are accepted for an emptied parent: removing the sole [mcp_servers.srv0] table
    // leaves no mcp_servers, while an inline one stays as "{}". The expectation is relaxed only if
    // its table is empty, so losing other entries still fails.
    if (removed && !removed->get("mcp_servers")) {
      // A mcp_servers that only held this entry was implicit and goes with it.
      if (auto* m = expected2.get("mcp_servers"); m && m->as_table() && m->as_table()->empty()) expected2.erase("mcp_servers");
    }
    if (!removed || !toml_same(*removed, expected2)) fail("remove gave another tree", doc.render());
    // A fresh entry leaves no trace in the text (empty lines at its very end aside).
    auto trimmed = [](std::string t) {
      while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
      return t;
    };
    // Equal trees would hide lost comments or changed spacing, so the text itself is compared.
    // This can hold only for a fresh name, as removing an existing entry takes away original text.
    if (!existing && removed && trimmed(doc.render()) != trimmed(d.text)) fail("add then remove changed other text", doc.render());
  }
  EXPECT_EQ(checked, 10000);
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace quorvelle::agents
