// A small format-preserving TOML editor: tables and keys are added, changed
// and removed by splicing the document's text, so comments, key order,
// spacing, quoting, line endings and every other table keep their bytes.
//
// toml++ checks every step: the text is parsed before the first edit, and
// after each edit the new text must parse to exactly the previous document
// plus the intended change. An edit that fails this check is undone and
// reported with TomlEditError; the text stays as it was before that edit.
#pragma once

#include <toml++/toml.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvelle::agents {

using TomlPath = std::vector<std::string>;

class TomlEditError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TomlEditor {
 public:
  // Parses `text`. On failure `error` is "invalid TOML at line N" (N is 1
  // plus the line breaks before the error) or "invalid TOML".
  static std::optional<TomlEditor> open(std::string text, std::string& error);

  const std::string& text() const { return text_; }
  const toml::table& tree() const { return tree_; }

  // The node at `path`, or null.
  const toml::node* find(const TomlPath& path) const;

  // Sets `key` of the existing table at `table` to the string `value`. An
  // existing key keeps its place (only its value's text is replaced); a new
  // key goes after the table's last key, in the table's own syntax (its
  // section, its inline table, or its dotted keys).
  void set_string(const TomlPath& table, std::string_view key, std::string_view value);

  // Adds a table at `path` (which must not exist) holding string `entries`
  // in order: as a section "[a.b]" placed after the last section of its
  // parent (or at the end), or inside the parent when that is an inline
  // table. A missing parent stays implicit: no header of its own is written.
  void add_table(const TomlPath& path, const std::vector<std::pair<std::string, std::string>>& entries);

  // Removes every definition of `path`: its section and sub-sections, the
  // key/value lines and dotted keys that define it, its inline item. True
  // when something was removed.
  bool remove(const TomlPath& path);

  // A TOML basic string for `value` ("..." with escapes).
  static std::string quote(std::string_view value);
  // A key as written: bare when it can be, else quoted.
  static std::string key_text(std::string_view key);

 private:
  TomlEditor(std::string text, toml::table tree) : text_(std::move(text)), tree_(std::move(tree)) {}
  // Replaces the text with `next` after checking that it parses to `expected`.
  // When `prune` is given, tables along it that the change left empty may
  // vanish: a table that only held the removed one was implicit.
  void commit(std::string next, toml::table expected, std::string_view what, const TomlPath* prune = nullptr);
  bool remove_once(const TomlPath& path);
  void insert_key(const TomlPath& table, std::string_view key, std::string_view value_text);

  std::string text_;
  toml::table tree_;
};

// Deep equality of two documents (values and structure; how tables are
// written is not compared; NaN equals NaN).
bool toml_same(const toml::node& a, const toml::node& b);

}  // namespace quorvelle::agents
