// The task board through the real tools/call path: creation rules, updates,
// sorting, the 500-task and 32 KiB limits, and the decoding errors.
#include "mcp/json_rpc.hpp"
#include "mcp/tool_table.hpp"
#include "mcp_test_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quorvelle::testing {
namespace {

class TaskBoardTest : public ::testing::Test {
 protected:
  // The tool result's text parsed as JSON, and whether it was a tool error.
  // The whole answer: task_list as the server renders it, the others at once.
  std::string answer_body(std::string_view tool, json::object args) {
    auto plan = mcp::plan_json_rpc(backend_, tool_call(1, tool, std::move(args)));
    if (tool == "task_list") return listing(plan);
    EXPECT_TRUE(plan.answer);
    return plan.answer ? plan.answer->body : std::string();
  }
  // task_list is left for the dispatcher, which runs its handler on the
  // blocking pool; here the handler runs directly.
  std::string listing(const mcp::RpcPlan& plan) {
    EXPECT_FALSE(plan.answer);
    const mcp::ToolDef* tool = mcp::find_tool("task_list");
    EXPECT_EQ(tool->run, mcp::ToolRun::Blocking);
    mcp::ToolCall call{backend_, app_.app(), mcp::Caller{}, mcp::CallerScope{}, "task_list", plan.arguments};
    return mcp::tool_call_response(plan.id, tool->handler(call)).body;
  }
  std::pair<json::value, bool> call(std::string_view tool, json::object args) {
    bool ok = false;
    auto envelope = lib::parse_json(answer_body(tool, std::move(args)), ok);
    auto text = tool_text(envelope);
    if (text.is_error) return {json::value(text.text), true};
    return {lib::parse_json(text.text, ok), false};
  }
  json::value create(json::object args) {
    args.emplace("title", "t");
    args.emplace("description", "d");
    auto [v, err] = call("task_create", std::move(args));
    EXPECT_FALSE(err);
    EXPECT_EQ(v.at("success"), true) << lib::write_json(v);
    return v.at("task");
  }
  std::string text_of(std::string_view tool, json::object args) {
    bool ok = false;
    return tool_text(lib::parse_json(answer_body(tool, std::move(args)), ok)).text;
  }

  TestApp app_;
  mcp::McpBackend backend_{app_.app()};
};

TEST_F(TaskBoardTest, CreateReadsArgumentsByTheirTypeRules) {
  auto task = create({{"status", "done"},
                      {"assigneeId", "agent-7"},
                      {"priority", 2},
                      {"ownedFiles", json::array{"a.cpp", 3, nullptr, "b.cpp"}},
                      {"dependsOn", "not-an-array"}});
  EXPECT_TRUE(std::regex_match(std::string(task.at("id").as_string()), std::regex("task-[0-9]+-[0-9a-f]{6}")));
  EXPECT_EQ(task.at("status"), "open");  // a passed status is ignored
  EXPECT_EQ(task.at("assigneeId"), "agent-7");
  EXPECT_EQ(lib::write_json(task.at("ownedFiles")), R"(["a.cpp","b.cpp"])");
  EXPECT_FALSE(task.as_object().contains("dependsOn"));
  EXPECT_EQ(task.at("createdAt"), task.at("updatedAt"));

  // Key order and number forms of the stored task, as the tool writes it.
  std::string text = text_of("task_get", {{"taskId", task.at("id")}});
  std::vector<std::string> order = {"\"id\"",       "\"title\"",    "\"description\"", "\"status\"",    "\"assigneeId\"",
                                    "\"ownedFiles\"", "\"priority\": 2.0", "\"createdAt\"", "\"updatedAt\""};
  std::size_t at = 0;
  for (const auto& k : order) {
    auto next = text.find(k, at);
    ASSERT_NE(next, std::string::npos) << k << " in " << text;
    at = next;
  }
  EXPECT_NE(text_of("task_create", {{"title", "x"}, {"description", "y"}}).find("\"priority\": 0.0"), std::string::npos);
  EXPECT_NE(text_of("task_create", {{"title", "x"}, {"description", "y"}, {"priority", -1}}).find("\"priority\": -1.0"),
            std::string::npos);
}

TEST_F(TaskBoardTest, UpdateChangesOnlyGivenFieldsAndNeverMovesTimeBack) {
  auto task = create({{"assigneeId", "a"}});
  json::value id = task.at("id");
  auto [updated, err] = call("task_update", {{"taskId", id}, {"status", "blocked-on-review"}, {"assigneeId", nullptr}});
  ASSERT_FALSE(err);
  EXPECT_EQ(updated.at("task").at("status"), "blocked-on-review");  // any text is stored
  EXPECT_EQ(updated.at("task").at("assigneeId"), "a");              // null leaves it
  EXPECT_GE(updated.at("task").at("updatedAt").to_number<std::uint64_t>(),
            task.at("updatedAt").to_number<std::uint64_t>());

  auto [listed, e2] = call("task_list", {{"status", "blocked-on-review"}});
  EXPECT_EQ(listed.as_array().size(), 1u);
  auto [all, e3] = call("task_list", {{"status", 5}});  // a non-text filter lists everything
  EXPECT_EQ(all.as_array().size(), 1u);

  auto [only_id, e4] = call("task_update", {{"taskId", id}});
  EXPECT_EQ(only_id.at("success"), true);

  auto [missing, e5] = call("task_update", {{"taskId", "task-0-abcdef"}, {"title", "x"}});
  EXPECT_EQ(lib::write_json(missing), R"({"success":false,"error":"Task task-0-abcdef not found"})");
  auto [numeric, e6] = call("task_update", {{"taskId", 12}});
  EXPECT_EQ(lib::write_json(numeric), R"({"success":false,"error":"Task  not found"})");
  auto [get_missing, e7] = call("task_get", {{"taskId", "nope"}});
  EXPECT_EQ(lib::write_json(get_missing), R"({"error":"Task nope not found"})");
}

TEST_F(TaskBoardTest, UpdateWithWrongTypesIsAToolError) {
  auto id = create({}).at("id");
  for (auto [key, bad] : {std::pair<const char*, json::value>{"status", 5}, {"priority", "high"}, {"title", true}}) {
    SCOPED_TRACE(key);
    auto [v, err] = call("task_update", {{"taskId", id}, {key, bad}});
    EXPECT_TRUE(err);
    EXPECT_TRUE(std::string(v.as_string()).starts_with("Error: Invalid arguments: ")) << v;
  }
  auto [still, e] = call("task_get", {{"taskId", id}});
  EXPECT_EQ(still.at("status"), "open");
}

TEST_F(TaskBoardTest, ListSortsByPriorityThenAge) {
  auto two = create({{"priority", 2.0}});
  auto one = create({{"priority", 1}});
  auto half = create({{"priority", 0.5}});
  auto neg_zero = create({{"priority", -0.0}});
  auto pos_zero = create({{"priority", 0}});
  auto one_later = create({{"priority", 1}});
  auto [list, err] = call("task_list", {});
  std::vector<json::value> ids;
  for (const auto& t : list.as_array()) ids.push_back(t.at("id"));
  EXPECT_EQ(ids, (std::vector<json::value>{neg_zero.at("id"), pos_zero.at("id"), half.at("id"), one.at("id"),
                                           one_later.at("id"), two.at("id")}));

  // Many created within the same millisecond keep the order of creation.
  std::vector<json::value> made;
  for (int i = 0; i < 40; ++i) made.push_back(create({{"priority", 9}}).at("id"));
  auto [again, err2] = call("task_list", {});
  std::vector<json::value> tail;
  for (const auto& t : again.as_array())
    if (t.at("priority") == 9.0) tail.push_back(t.at("id"));
  EXPECT_EQ(tail, made);
}

TEST_F(TaskBoardTest, BoardHoldsAtMost500Tasks) {
  for (int i = 0; i < 500; ++i) {
    auto [v, err] = call("task_create", {{"title", "t"}, {"description", "d"}});
    ASSERT_EQ(v.at("success"), true) << i;
  }
  auto [full, err] = call("task_create", {{"title", "t"}, {"description", "d"}});
  EXPECT_EQ(lib::write_json(full), R"j({"success":false,"error":"Task board is full (500 tasks)"})j");
  // On a full board a too-large task reports its size first.
  auto [big, e2] = call("task_create", {{"title", std::string(40000, 'x')}, {"description", "d"}});
  EXPECT_TRUE(std::string(big.at("error").as_string()).starts_with("Task is too large ("));
}

TEST_F(TaskBoardTest, TaskSizeLimitIs32768BytesOfCompactJson) {
  // Measure a task's compact size with a one-character title, then pad the
  // title so the whole task is exactly at and one byte over the limit.
  auto probe = create({});
  std::size_t base = lib::write_json(probe).size() - 1;  // without the title's one character
  std::string exact(mcp::kMaxTaskBytes - base, 'x');
  auto [ok, e1] = call("task_create", {{"title", exact}, {"description", "d"}});
  EXPECT_EQ(ok.at("success"), true) << lib::write_json(ok).substr(0, 200);
  auto [too, e2] = call("task_create", {{"title", exact + "x"}, {"description", "d"}});
  EXPECT_EQ(too.at("error"), "Task is too large (32769 bytes; at most 32768)");

  // An update that would grow past the limit leaves the task as it was.
  auto id = probe.at("id");
  auto [grown, e3] = call("task_update", {{"taskId", id}, {"description", std::string(40000, 'y')}});
  EXPECT_EQ(grown.at("success"), false);
  auto [kept, e4] = call("task_get", {{"taskId", id}});
  EXPECT_EQ(kept.at("description"), "d");
}

}  // namespace
}  // namespace quorvelle::testing

namespace quorvelle::testing {
namespace {

TEST_F(TaskBoardTest, KeptListingFollowsEveryChangeAndMatchesTheGenericAnswer) {
  auto generic = [this](const json::value& id, std::optional<std::string> status) {
    return mcp::tool_call_response(lib::write_json(id), mcp::ToolOutcome::ok(backend_.tasks().list(status))).body;
  };
  auto listed = [this](const json::value& id, json::object args) {
    return listing(mcp::plan_json_rpc(backend_, tool_call(id, "task_list", std::move(args))));
  };
  EXPECT_EQ(listed(1, {}), generic(1, std::nullopt));
  auto task = create({{"priority", 1.5}, {"title", "quote \" and \\ and \n and \xE2\x86\x92"}});
  EXPECT_EQ(listed("a", {}), generic("a", std::nullopt));
  // Asked again with nothing changed, the listing comes from the kept
  // rendering (the very same text) and is still the generic answer; the
  // counts say which listings were kept.
  const auto before = backend_.tasks().listing_counts();
  auto kept = backend_.tasks().list_text_literal(std::nullopt);
  EXPECT_EQ(listed(2, {}), generic(2, std::nullopt));
  EXPECT_EQ(backend_.tasks().list_text_literal(std::nullopt).get(), kept.get());
  const auto unchanged = backend_.tasks().listing_counts();
  EXPECT_EQ(unchanged.rendered, before.rendered);
  EXPECT_EQ(unchanged.kept, before.kept + 3);
  call("task_update", {{"taskId", task.at("id")}, {"status", "review"}});
  // A change renders afresh.
  EXPECT_NE(backend_.tasks().list_text_literal(std::nullopt).get(), kept.get());
  EXPECT_EQ(backend_.tasks().listing_counts().rendered, unchanged.rendered + 1);
  EXPECT_EQ(backend_.tasks().listing_counts().kept, unchanged.kept);
  EXPECT_EQ(listed(3, {{"status", "review"}}), generic(3, std::string("review")));
  bool ok = false;
  EXPECT_EQ(tool_json(lib::parse_json(listed(4, {{"status", "open"}}), ok)).as_array().size(), 0u);
  auto all = tool_json(lib::parse_json(listed(5, {}), ok));
  EXPECT_EQ(all.at(0).at("status"), "review");
}

}  // namespace
}  // namespace quorvelle::testing
