// The Gemini and Grok subscription settings prepared for their CLIs, against
// temporary administrator and Kilo sign-in files.
#include "agents/provider_settings.hpp"
#include "support/test_support.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace quorvelle::agents {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Expected for both providers: Gemini when the administrator file exists but cannot be read, Grok
// when there is no auth.json. The tests compare whole messages, so a change of wording has to be
// made here as well.
constexpr const char* kMissing = "Provider sign-in is missing. Connect your account in Agents settings.";
// Covers every readable auth.json without a usable xai OAuth entry: another type, an empty or
// non-text refresh value, or no xai key at all.
constexpr const char* kNotOauth =
    "Connect xAI in Kilo using subscription OAuth. API-key accounts are not used by this connection.";
constexpr const char* kPlanOff =
    "Gemini administrator settings disable Plan mode. Enable it before using Plan in Quorvelle.";

// Writes one NAME=value line per entry in the map's own order. Comparing the whole text therefore
// also catches an extra or missing variable, which looking up single names would not.
std::string env_text(const ProviderEnv& env) {
  std::string out;
  for (const auto& [k, v] : env) out += k + "=" + v + "\n";
  return out;
}

// The same variable serves as input and output: it names the administrator's file going in, and
// the returned environment points it at the generated copy.
TEST(GeminiSettings, TheCopyForcesPersonalSignInAndPlanMode) {
  TempDir dir;
  auto admin = dir / "admin.json";
  ScopedEnv source("GEMINI_CLI_SYSTEM_SETTINGS_PATH", admin.string());
  // Neither level of this path exists at first, so the first row also checks that missing parent
  // folders are created.
  auto out_dir = dir / "app" / "provider-settings";
  auto copy = out_dir / "gemini-subscription-settings.json";
  struct Row {
    std::string name;
    std::optional<std::string> admin;  // nothing: no file
    std::string mode;
    // Compared byte for byte, so key order counts. Keys the administrator already has keep their
    // place and missing ones are appended: in "own keys kept first", enforcedType stays ahead of
    // other, selectedType follows them, and general lands at the end.
    std::string written;  // empty: the error below
    std::string error;
  } rows[] = {
      {"no file, build", std::nullopt, "build",
       R"({"security":{"auth":{"selectedType":"oauth-personal","enforcedType":"oauth-personal"}},"general":{}})", ""},
      {"no file, plan", std::nullopt, "plan",
       R"({"security":{"auth":{"selectedType":"oauth-personal","enforcedType":"oauth-personal"}},"general":{"plan":{"enabled":true}}})",
       ""},
      {"own keys kept first", R"({"ui":{"theme":"x"},"security":{"auth":{"enforcedType":"oauth-personal","other":1}}})",
       "build",
       R"({"ui":{"theme":"x"},"security":{"auth":{"enforcedType":"oauth-personal","other":1,"selectedType":"oauth-personal"}},"general":{}})",
       ""},
      {"null sections", R"({"security":null,"general":null})", "build",
       R"({"security":{"auth":{"selectedType":"oauth-personal","enforcedType":"oauth-personal"}},"general":{}})", ""},
      {"other method enforced", R"({"security":{"auth":{"enforcedType":"gemini-api-key"}}})", "build", "",
       "Gemini administrator settings require another authentication method."},
      {"plan off refuses plan", R"({"general":{"plan":{"enabled":false}}})", "plan", "", kPlanOff},
      {"plan off keeps build", R"({"general":{"plan":{"enabled":false}}})", "build",
       R"({"general":{"plan":{"enabled":false}},"security":{"auth":{"selectedType":"oauth-personal","enforcedType":"oauth-personal"}}})",
       ""},
      {"plan not an object", R"({"general":{"plan":true}})", "plan", "", kPlanOff},
      {"not an object", R"([1])", "build", "", "Invalid Gemini system settings."},
      {"security not an object", R"({"security":"x"})", "build", "", "Invalid Gemini system settings."},
      {"general not an object", R"({"general":3})", "build", "", "Invalid Gemini system settings."},
      {"auth not an object", R"({"security":{"auth":[]}})", "build", "", "Invalid Gemini authentication settings."},
      {"not JSON", "{", "build", "", "Provider settings are invalid."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows share both paths, so each starts by clearing them. Otherwise a row with no file would
    // read the previous row's settings, and a leftover copy would break the check that a refusal
    // writes nothing. Removing a file that is not there is not an error.
    fs::remove(admin);
    fs::remove(copy);
    if (row.admin) testing::write_file(admin, *row.admin);
    auto env = prepare_provider_settings("gemini", row.mode, out_dir);
    if (row.written.empty()) {
      ASSERT_FALSE(env.ok());
      EXPECT_EQ(env.error().message, row.error);
      EXPECT_FALSE(fs::exists(copy));
      continue;
    }
    ASSERT_TRUE(env.ok()) << env.error().message;
    EXPECT_EQ(env_text(*env), "GEMINI_CLI_SYSTEM_SETTINGS_PATH=" + copy.string() + "\nGOOGLE_GENAI_USE_GCA=true\n");
    EXPECT_EQ(testing::read_file(copy), row.written);
  }
}

// Runs `check` in a child process that, when this one is root (as in CI),
// first becomes the unprivileged user "nobody", for whom file modes hold.
// The child's exit code is `check`'s: 0 passed; its message goes to stderr.
int run_without_root(const std::function<int()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: changing groups needs root, so the user id is given up last. Code 99
    // keeps a failed switch apart from the codes that the check returns.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(99);
    // _exit skips exit handlers and the destructors of objects copied from the parent, so the
    // child does not delete the temporary folder the parent is still using.
    _exit(check());
  }
  int status = 0;
  // -1 stands for a failed fork or wait, or a child ended by a signal, so a crash in the check
  // cannot pass as 0.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(GeminiSettings, AnUnreadableAdministratorFileCountsAsMissingSignIn) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);  // the unprivileged child makes its folder here
  auto admin = dir / "admin.json";
  testing::write_file(admin, "{}");
  ::chmod(admin.c_str(), 0);
  // Set before the fork, so the child inherits it.
  ScopedEnv source("GEMINI_CLI_SYSTEM_SETTINGS_PATH", admin.string());
  // The check returns codes instead of using EXPECT macros, because a failure recorded in the
  // child's memory would never reach the parent's test result.
  int code = run_without_root([&] {
    auto env = prepare_provider_settings("gemini", "build", dir / "out");
    if (env.ok()) return 1;
    if (env.error().message != kMissing) {
      std::fprintf(stderr, "error: %s\n", env.error().message.c_str());
      return 2;
    }
    return 0;
  });
  EXPECT_EQ(code, 0) << "1: prepared anyway; 2: another error; 99: could not leave root";
}

TEST(GeminiSettings, AFolderThatCannotBeMadeIsReported) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  ScopedEnv source("GEMINI_CLI_SYSTEM_SETTINGS_PATH", (dir / "none.json").string());
  // The parent of "sub" is a regular file, so creating the folder fails even for root and no
  // unprivileged child is needed. The absent none.json is not an error in itself, which leaves the
  // folder as the only cause.
  auto env = prepare_provider_settings("gemini", "build", dir / "file" / "sub");
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().message, "Cannot prepare Gemini settings.");
}

TEST(GrokSettings, OnlyAnXaiOauthSignInIsAccepted) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  fs::create_directories(dir / "kilo");
  auto auth = dir / "kilo" / "auth.json";
  struct Row {
    std::string name;
    std::optional<std::string> file;
    std::string error;  // empty: accepted
  } rows[] = {
      {"oauth", R"({"xai":{"type":"oauth","refresh":"r","access":"secret"},"other":{}})", ""},
      {"api key", R"({"xai":{"type":"api","key":"k"}})", kNotOauth},
      {"empty refresh", R"({"xai":{"type":"oauth","refresh":""}})", kNotOauth},
      {"refresh not text", R"({"xai":{"type":"oauth","refresh":1}})", kNotOauth},
      {"no xai", R"({"anthropic":{"type":"oauth","refresh":"r"}})", kNotOauth},
      {"no file", std::nullopt, kMissing},
      {"not JSON", "xai", "Provider settings are invalid."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(auth);
    if (row.file) testing::write_file(auth, *row.file);
    // Plan mode is used for the whole table; build mode is checked once after the loop.
    auto env = prepare_provider_settings("grok", "plan", dir / "unused");
    if (!row.error.empty()) {
      ASSERT_FALSE(env.ok());
      EXPECT_EQ(env.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(env.ok()) << env.error().message;
    // The plan permissions appear twice in the result, inside KILO_CONFIG_CONTENT and alone in
    // KILO_PERMISSION, and both must be the same text.
    const char* permission =
        R"({"*":"deny","read":"allow","glob":"allow","grep":"allow","list":"allow","edit":"deny","external_directory":"deny"})";
    EXPECT_EQ(env_text(*env),
              std::string("KILO_AUTO_SHARE=false\n") +
                  R"(KILO_CONFIG_CONTENT={"enabled_providers":["xai"],"share":"disabled","permission":)" + permission +
                  "}\nKILO_DISABLE_PROJECT_CONFIG=1\nKILO_PERMISSION=" + permission + "\n");
    // "secret" is the access token in the accepted row; it must not be passed on through the
    // environment.
    EXPECT_EQ(env_text(*env).find("secret"), std::string::npos);
  }
  // The last row left text that is not JSON in auth.json, so a valid sign-in has to be written
  // again before the build call.
  testing::write_file(auth, R"({"xai":{"type":"oauth","refresh":"r"}})");
  auto build = prepare_provider_settings("grok", "build", dir / "unused");
  ASSERT_TRUE(build.ok());
  EXPECT_NE(build->at("KILO_PERMISSION").find(R"("edit":"allow")"), std::string::npos);
  // Holds for all the Grok calls above, in both modes: their settings travel in variables, not in
  // files.
  EXPECT_FALSE(fs::exists(dir / "unused"));
}

TEST(GrokSettings, ARelativeDataFolderReadsNothing) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", "relative/data");
  auto env = prepare_provider_settings("grok", "build", dir.path());
  ASSERT_FALSE(env.ok());
  // A file that is merely absent gives kMissing, so this message shows that the relative path was
  // not looked up at all.
  EXPECT_EQ(env.error().message, kNotOauth);
}

TEST(ProviderSettings, OtherProvidersGetNothing) {
  TempDir dir;
  // No sign-in file is set up here, so success also shows that these providers do not depend on
  // one.
  for (const char* p : {"claude", "codex"}) {
    auto env = prepare_provider_settings(p, "plan", dir / "x");
    ASSERT_TRUE(env.ok());
    EXPECT_TRUE(env->empty());
  }
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(ProviderSettings, SizeLimitIsInclusive) {
  TempDir dir;
  // Two quotes plus kProviderFileMaxBytes - 2 letters make a valid JSON string of exactly the
  // limit.
  std::string exact = "\"" + std::string(kProviderFileMaxBytes - 2, 'a') + "\"";
  testing::write_file(dir / "exact.json", exact);
  // A trailing space is still valid JSON, so the one extra byte is the only reason to refuse this
  // file.
  testing::write_file(dir / "over.json", exact + " ");
  EXPECT_TRUE(read_provider_settings(dir / "exact.json").ok());
  auto over = read_provider_settings(dir / "over.json");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "Provider settings are too large.");
}

}  // namespace
}  // namespace quorvelle::agents
