// The judgement commands through the command table, with the real credential
// store (libsecret's file backend) and a local fake of the service.
#include "fake_judgement_service.hpp"
#include "platform/keychain.hpp"
#include "support/keychain_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvelle::testing {
namespace {

// Drives the judgement commands by name and compares their replies as exact JSON text, so key
// order and number format count too. Each test starts without a stored key or key variable, and
// the endpoint variable points at the fake service, whose queued answers and recorded requests
// show what was sent. lookup_key() reads the store from outside the app with secret-tool and
// returns an empty string when the tool exits with an error, so a missing key and a failed lookup
// look the same.
std::string lookup_key() {
  int status = 0;
  auto out = run_capture({"secret-tool", "lookup", "service", "dev.quorvelle.app", "username", "brisquel:api-key"},
                         status);
  return status == 0 ? out : std::string();
}

class BrisquelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    use_test_keychain();
    platform::keychain_delete(platform::kKeychainBrisquelApiKey);
  }
  void TearDown() override { platform::keychain_delete(platform::kKeychainBrisquelApiKey); }

  // Flattens both outcomes into one string. A command that ran but failed still returns JSON, with
  // "success":false; the "rejected: " prefix marks a call that was refused as a whole, for example
  // over a missing argument.
  std::string call(const std::string& name, lib::json::object args = {}) {
    auto r = app_.invoke(name, std::move(args));
    return r.ok ? lib::write_json(r.value) : "rejected: " + r.text;
  }

  // The order of these members matters. fake_ must exist before url_ can ask for its address, and
  // app_ comes last so that it starts with the variables in place and is destroyed before they are
  // restored.
  ScopedEnv key_{"BRISQUEL_API_KEY", std::nullopt};
  ScopedEnv model_{"BRISQUEL_MODEL", std::nullopt};
  FakeJudgementService fake_;
  ScopedEnv url_{"BRISQUEL_API_URL", fake_.url()};
  TestApp app_;
};

TEST_F(BrisquelCommands, StatusSaysWhereTheKeyComesFrom) {
  EXPECT_EQ(call("brisquel_status"), R"({"configured":false,"source":null,"model":"umbo-latest","keyChange":null,"success":true})");
  {
    // app_ is already running here, so the changed reply shows that the variables are read at each
    // call and not once at start.
    ScopedEnv env("BRISQUEL_API_KEY", "sk-from-the-environment");
    ScopedEnv model("BRISQUEL_MODEL", "umbo-7");
    EXPECT_EQ(call("brisquel_status"), R"({"configured":true,"source":"env","model":"umbo-7","keyChange":null,"success":true})");
  }
  EXPECT_EQ(call("brisquel_set_api_key", {{"apiKey", "sk-stored-key-1"}}), R"({"success":true})");
  EXPECT_EQ(call("brisquel_status"), R"({"configured":true,"source":"keychain","model":"umbo-latest","keyChange":null,"success":true})");
}

TEST_F(BrisquelCommands, SetKeyChecksLengthAndWhitespaceAndStoresItTrimmed) {
  const std::string length_error =
      R"({"success":false,"code":"INVALID_REQUEST","error":"invalid Brisquel request: API key must be 8-512 characters"})";
  const std::string space_error =
      R"({"success":false,"code":"INVALID_REQUEST","error":"invalid Brisquel request: API key must not contain whitespace"})";
  struct Row {
    std::string key;
    std::string reply;
  };
  // The length is measured after trimming, and whitespace inside the key includes non-ASCII
  // blanks; the control character \x01 gets the same message. A literal is split after a hex
  // escape where the next letter could be read as a hex digit: "\x01ctl" in one piece would take
  // the c into the escape.
  const Row rows[] = {
      {"1234567", length_error},
      {std::string(513, 'k'), length_error},
      {"   1234567  ", length_error},  // seven once trimmed
      {"sk-with\ttab", space_error},
      {"sk-with\xC2\xA0nbsp", space_error},
      {"sk-with\xE2\x80\xAF" "narrow", space_error},
      {std::string("sk-with\x01" "ctl"), space_error},
      {"sk-with\xC2\x85next", space_error},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(call("brisquel_set_api_key", {{"apiKey", row.key}}), row.reply);
  }
  // None of the refused keys may have reached the store.
  EXPECT_EQ(lookup_key(), "");
  // 512 characters are the longest key accepted. The call after it replaces this key without a
  // clear in between.
  EXPECT_EQ(call("brisquel_set_api_key", {{"apiKey", std::string(512, 'k')}}), R"({"success":true})");
  EXPECT_EQ(call("brisquel_set_api_key", {{"apiKey", " \t sk-saved-0123 \n"}}), R"({"success":true})");
  // The desktop's own tool finds what was stored, without the blanks.
  EXPECT_EQ(lookup_key(), "sk-saved-0123");
  EXPECT_EQ(call("brisquel_set_api_key", {}),
            "rejected: invalid args `apiKey` for command `brisquel_set_api_key`: command brisquel_set_api_key missing "
            "required key apiKey");
}

TEST_F(BrisquelCommands, ClearKeySucceedsAlsoWhenThereIsNone) {
  EXPECT_EQ(call("brisquel_set_api_key", {{"apiKey", "sk-to-be-cleared"}}), R"({"success":true})");
  EXPECT_EQ(call("brisquel_clear_api_key"), R"({"success":true})");
  EXPECT_EQ(lookup_key(), "");
  EXPECT_EQ(call("brisquel_clear_api_key"), R"({"success":true})");
}

TEST_F(BrisquelCommands, PingAndAskWithoutAKeyAreNotConfiguredAndSendNothing) {
  const std::string not_configured =
      R"({"success":false,"code":"NOT_CONFIGURED","error":"Brisquel API key is not configured"})";
  EXPECT_EQ(call("brisquel_ping"), not_configured);
  // The request is complete and well formed, so the missing key is the only reason left to refuse
  // it.
  lib::json::object request{{"state", "s"}, {"questions", {{"q", {{"type", "noul"}, {"instructions", "i"}}}}}};
  EXPECT_EQ(call("brisquel_ask", {{"request", request}}), not_configured);
  EXPECT_EQ(call("brisquel_command_risk", {{"command", "rm -rf ~"}}), not_configured);
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(BrisquelCommands, PingAsksOneConnectivityQuestion) {
  ScopedEnv env("BRISQUEL_API_KEY", "sk-ping-key-01");
  // The fake answers with another model name than the one sent, which shows that the reply reports
  // the service's model and not the configured one.
  fake_.push({200, noul_body("ok", "1", "umbo-9")});
  auto r = app_.invoke("brisquel_ping");
  ASSERT_TRUE(r.ok);
  const auto& o = r.value.as_object();
  ASSERT_EQ(o.size(), 3u);
  // The time taken differs from run to run, so this reply is checked field by field and ms only
  // for its place and type.
  EXPECT_TRUE(o.begin()->key() == "ms" && o.at("ms").is_number());
  EXPECT_EQ(lib::write_json(o.at("model")), R"("umbo-9")");
  EXPECT_EQ(o.at("success"), true);
  EXPECT_EQ(fake_.requests().at(0).body,
            R"({"state":"Quorvelle connectivity check.","model":"umbo-latest","questions":{"ok":{"type":"noul",)"
            R"("instructions":"Is `state` a connectivity check?","criteria":{"true":"It is","false":"It is not"}}}})");
}

TEST_F(BrisquelCommands, AskWritesAnswersInTheirFixedShape) {
  ScopedEnv env("BRISQUEL_API_KEY", "sk-ask-key-0001");
  // The answer is deliberately untidy: keys out of order, a whole number as score, and neither
  // legend nor usage. The reply must put the keys in fixed order, write 1 as 1.0 and fill the
  // absent fields with null.
  fake_.push({200,
              R"({"model":"umbo-3","answers":{"pick":{"probabilities":{"b":0.25,"a":0.75},"confidence":0.75,)"
              R"("choice":"a","type":"choice"},"rate":{"type":"score","score":1,"confidence":0.5,"probabilities":)"
              R"({"0":0.5,"1":0.5}}}})"});
  // Nested braces become a JSON object when each element is a pair headed by a string, and an
  // array otherwise. So the choice criteria form an object of options, while "low" and "high" form
  // an array of levels.
  lib::json::object request{
      {"state", {{"text", "hello"}}},
      {"questions",
       {{"pick", {{"type", "choice"}, {"instructions", "p"}, {"criteria", {{"a", "A"}, {"b", "B"}}}}},
        {"rate", {{"type", "score"}, {"instructions", "r"}, {"criteria", {"low", "high"}}}}}}};
  EXPECT_EQ(call("brisquel_ask", {{"request", request}}),
            R"({"model":"umbo-3","answers":{"pick":{"type":"choice","choice":"a","confidence":0.75,)"
            R"("probabilities":{"a":0.75,"b":0.25}},"rate":{"type":"score","score":1.0,"confidence":0.5,)"
            R"("legend":null,"probabilities":{"0":0.5,"1":0.5}}},"usage":null,"success":true})");
  // Without a model the configured one is sent.
  EXPECT_NE(fake_.requests().at(0).body.find(R"("model":"umbo-latest")"), std::string::npos);

  // An empty model is not the same as none: it is passed on and refused, not replaced by the
  // configured one.
  request["model"] = "";
  EXPECT_EQ(call("brisquel_ask", {{"request", request}}),
            R"({"success":false,"code":"INVALID_REQUEST","error":"invalid Brisquel request: model must not be empty"})");
  EXPECT_EQ(call("brisquel_ask", {{"request", {{"state", 1}, {"questions", {{"q", {{"type", "yesno"}}}}}}}}),
            "rejected: invalid args `request` for command `brisquel_ask`: unknown variant `yesno`, expected one of "
            "`noul`, `choice`, `score`");
  // Still the one request from the first call: neither of the two bad requests was sent.
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(BrisquelCommands, CommandRiskVerdictAtTheThreshold) {
  ScopedEnv env("BRISQUEL_API_KEY", "sk-risk-key-001");
  // 0.8 itself already counts as destructive; 0.79999 below does not.
  fake_.push({200, noul_body("destructive", "0.8")});
  EXPECT_EQ(call("brisquel_command_risk", {{"command", "rm -rf ~"}}),
            R"({"destructive":true,"probability":0.8,"success":true})");
  fake_.push({200, noul_body("destructive", "0.79999")});
  EXPECT_EQ(call("brisquel_command_risk", {{"command", ""}, {"cwd", "/work"}}),
            R"({"destructive":false,"probability":0.79999,"success":true})");
  // The answer has the right id but the wrong type, so it counts as missing and no verdict is made
  // up.
  fake_.push({200, R"({"model":"m","answers":{"destructive":{"type":"choice","choice":"yes","confidence":1,)"
                   R"("probabilities":{}}}})"});
  EXPECT_EQ(call("brisquel_command_risk", {{"command", "ls"}}),
            R"({"success":false,"code":"DECODE","error":"unexpected Brisquel response: missing noul answer `destructive`"})");
  std::string long_command(4001, 'x');
  fake_.push({200, noul_body("destructive", "0.1")});
  // Only the request body matters here, so the reply is ignored. An explicit null cwd must be sent
  // just like the absent one in the first call.
  call("brisquel_command_risk", {{"command", long_command}, {"cwd", nullptr}});
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(reqs[0].body.starts_with(R"({"state":{"command":"rm -rf ~","cwd":null},)")) << reqs[0].body;
  EXPECT_TRUE(reqs[1].body.starts_with(R"({"state":{"command":"","cwd":"/work"},)")) << reqs[1].body;
  // Index 3 is the fourth call: 4001 characters are cut to 4000 and an ellipsis is added.
  EXPECT_TRUE(reqs[3].body.starts_with(R"({"state":{"command":")" + std::string(4000, 'x') + "\u2026" +
                                       R"(","cwd":null},)"));
  EXPECT_EQ(call("brisquel_command_risk", {}).rfind("rejected: ", 0), 0u);
}

TEST_F(BrisquelCommands, TheKeyIsNeverLoggedRepliedOrWrittenToTheDataFolder) {
  const std::string key = "sk-secret-7f3a9c-never-shown";
  // Opened before the key is stored, so that the log lines of the storing command are searched
  // too.
  LogCapture log;
  std::string replies;
  replies += call("brisquel_set_api_key", {{"apiKey", key}});
  replies += call("brisquel_status");
  // Both answers go to the ping: the 503 is retried, which produces a log event, and the 401 ends
  // the call.
  fake_.push({503, "down"});
  fake_.push({401, "no"});
  replies += call("brisquel_ping");
  replies += call("brisquel_command_risk", {{"command", "ls"}});
  lib::json::object request{{"state", "s"}, {"questions", {{"q", {{"type", "noul"}, {"instructions", "i"}}}}}};
  replies += call("brisquel_ask", {{"request", request}});
  replies += call("config_set", {{"key", "some.setting"}, {"value", 1}});
  std::string logged = log.text();
  // These checks come first because they show that the key was really stored and sent, and that
  // the log was captured. Without them, the searches that must find nothing could pass for the
  // wrong reason.
  EXPECT_EQ(lookup_key(), key);
  EXPECT_EQ(fake_.requests().at(0).headers["authorization"], "Bearer " + key);
  EXPECT_NE(logged.find("retrying Brisquel request"), std::string::npos);
  EXPECT_EQ(logged.find(key), std::string::npos);
  EXPECT_EQ(replies.find(key), std::string::npos);
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(app_.home())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(read_file(entry.path()).find(key), std::string::npos) << entry.path();
  }
  // With no file in the folder, the loop would pass without having searched anything.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace quorvelle::testing
