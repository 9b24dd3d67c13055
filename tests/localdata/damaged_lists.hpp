// Damaged key lists (secrets-index.json) and what the page is told of them,
// shared by the file-store and the real-keyring tests.
#pragma once

#include "lib/json.hpp"
#include "localdata/secrets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvelle::localdata::test {

struct DamagedList {
  const char* name;
  std::string text;
  std::string damage;  // as the page is told
};

inline const std::vector<DamagedList>& damaged_lists() {
  static const std::vector<DamagedList> lists = {
      {"0 bytes", "", "it is empty"},
      {"cut short", "[\"k1\", ", "it is not JSON"},
      {"not JSON", "k1\n", "it is not JSON"},
      {"an object", "{\"k1\": true}", "it is not a list of names"},
  };
  return lists;
}

// The copies of damaged lists kept beside the list.
inline std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("secrets-index.json.corrupt-")) out.push_back(e.path());
  }
  return out;
}

// The notice of a list rebuilt from the keyring's names, which says what was
// wrong with it and where the damaged one was kept.
inline void expect_rebuilt_notice(const lib::json::value& notice, const std::filesystem::path& dir,
                                  const DamagedList& d, const std::filesystem::path& aside) {
  ASSERT_TRUE(notice.is_string()) << lib::write_json(notice);
  const std::string text(notice.as_string());
  const std::string head = "The list of saved key names, " + (dir / kSecretsIndexFile).string() + ", was damaged (" +
                           d.damage + "), so it was rebuilt from the keys the keyring holds.";
  EXPECT_TRUE(text.starts_with(head)) << text;
  EXPECT_TRUE(text.ends_with(" The damaged list was kept as " + aside.string() + ".")) << text;
}

// The refusal of a damaged list the keyring cannot give its names for now:
// it names the list, what is wrong with it, that it was kept, and `then`
// (what lets the program rebuild it).
inline void expect_damaged_kept(const std::string& refusal, const std::filesystem::path& dir, const DamagedList& d,
                                const std::string& then) {
  const std::string head = "Error: the list of secret names " + (dir / kSecretsIndexFile).string() + " is damaged (" +
                           d.damage + "); it was kept as it is";
  EXPECT_TRUE(refusal.starts_with(head)) << refusal;
  EXPECT_NE(refusal.find(then), std::string::npos) << refusal;
}

}  // namespace quorvelle::localdata::test
