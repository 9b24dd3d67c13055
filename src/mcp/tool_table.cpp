/*
 * Holds the table of tools the server offers and the answers drawn from it. build_table pairs what
 * a client is shown (name, description, input schema) with what the server needs to run the call:
 * the caller rule, the run mode and a handler. The table is built on first use and then stays
 * unchanged; find_tool looks a name up in it and tool_list_result renders it as JSON. The schemas
 * only describe the arguments: no code here checks a call against them, so the readers behind each
 * handler apply their own rules.
 */
#include "mcp/tool_table.hpp"

#include "mcp/backend.hpp"
#include "mcp/tools.hpp"

#include <initializer_list>
#include <utility>

namespace quorvelle::mcp {
namespace {

// One property schema: type (when not empty), description, then extra keys in order.
json::object prop(std::string_view type, std::string_view description,
                  std::initializer_list<std::pair<std::string_view, json::value>> extra = {}) {
  // An empty type leaves the "type" key out altogether, which in JSON Schema allows a value of any
  // type; the "state" argument of brisquel_judge relies on it.
  json::object p;
  if (!type.empty()) p["type"] = type;
  p["description"] = description;
  for (const auto& [k, v] : extra) p[k] = v;
  return p;
}

// Builds the object schema of a tool's arguments. The names in `required` are not compared with
// the properties, so a misspelt one would compile and be shown to clients. For swarm_status the
// result is {"type": "object", "properties": {"swarmId": ...}, "required": ["swarmId"]}.
json::object schema(std::initializer_list<std::pair<std::string_view, json::object>> properties,
                    std::initializer_list<std::string_view> required = {}) {
  json::object props;
  for (const auto& [k, v] : properties) props[k] = v;
  json::object s;
  s["type"] = "object";
  s["properties"] = std::move(props);
  // A tool whose arguments are all optional, such as task_list, gets no "required" key rather than
  // an empty list.
  if (required.size() != 0) {
    json::array r;
    for (auto name : required) r.emplace_back(name);
    s["required"] = std::move(r);
  }
  return s;
}

// Builds the array element by element, so a list of names stays a JSON array of strings whatever
// its length.
json::array strings(std::initializer_list<std::string_view> values) {
  json::array a;
  for (auto v : values) a.emplace_back(v);
  return a;
}

// The schema of one list element, for the "items" key of array arguments such as `paths` and
// `dependsOn`.
json::object string_items() { return json::object{{"type", "string"}}; }

// A missing key and a value of another type both give the empty text, so {"taskId": 7} reaches the
// board as an empty id and not as "7".
std::string text_or_empty(const json::object& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

// A status that is not a string counts as no filter: {"status": "done"} asks for that status,
// while {"status": 5} and {} ask for the full list. The text is not compared with
// task_status_values() here.
std::optional<std::string> status_filter(const json::object& args) {
  if (auto it = args.find("status"); it != args.end() && it->value().is_string())
    return std::string(it->value().get_string());
  return std::nullopt;
}

// The task tools answer from the board at once.
ToolOutcome task_create(const ToolCall& call) { return ToolOutcome::ok(call.backend.tasks().create(call.arguments)); }

// The changed fields are decoded first, and a decoding error ends the call before the board is
// touched. The task id is no part of the decoded update; it is read from the arguments separately.
ToolOutcome task_update(const ToolCall& call) {
  auto decoded = decode_task_update(call.arguments);
  if (!decoded.update) return ToolOutcome::failure("Invalid arguments: " + decoded.error);
  return ToolOutcome::ok(call.backend.tasks().update(text_or_empty(call.arguments, "taskId"), *decoded.update));
}

// The board keeps its listing written out; the answer is written around it.
ToolOutcome task_list(const ToolCall& call) {
  // literal() rather than ok(), because the board hands over text that is already written out as a
  // literal.
  return ToolOutcome::literal(call.backend.tasks().list_text_literal(status_filter(call.arguments)));
}

ToolOutcome task_get(const ToolCall& call) {
  return ToolOutcome::ok(call.backend.tasks().get(text_or_empty(call.arguments, "taskId")));
}

// Who may call a tool, where it runs and its handler (see ToolDef).
struct Handling {
  // The run mode and the handler field go together: in this table the Async entries fill
  // async_handler, and the Blocking and Inline ones fill handler. Changing `run` means moving the
  // function to the other field as well.
  CallerRule caller = CallerRule::Registered;
  ToolRun run = ToolRun::Blocking;
  ToolHandler handler;
  AsyncToolHandler async_handler;
  // Filled in only for the OperatorOnly entries below; empty for the others.
  std::string agent_refusal;
};

// The swarm, terminal, file, system and judge tools: any registered caller;
// backend_tool decodes, applies the path rules, the command guard and the
// agent scoping (who created which swarm or terminal), then runs the tool.
const Handling kBackend{.caller = CallerRule::Registered, .run = ToolRun::Async, .async_handler = backend_tool};
// Same handler as kBackend; what differs is the caller rule and the text that goes with it.
const Handling kNotForAgents{.caller = CallerRule::OperatorOnly,
                             .run = ToolRun::Async,
                             .async_handler = backend_tool,
                             .agent_refusal = "Saved workspace configurations are not available to agent terminals"};
// The messaging tools check the caller in the hub themselves.
const Handling kAnyone{.caller = CallerRule::Anyone, .run = ToolRun::Blocking, .handler = messaging_tool};
// Same handler as kAnyone under a stricter caller rule, for the tools that act on the caller's own
// inbox or file claims: message_inbox, file_claim and file_release.
const Handling kIdentity{.caller = CallerRule::Identity, .run = ToolRun::Blocking, .handler = messaging_tool};
// message_send: the command guard judges the body before the identity check.
const Handling kMessageSend{.caller = CallerRule::Anyone, .run = ToolRun::Async, .async_handler = message_send_tool};

// For the short board operations: create, update and get. task_list spells out its own Handling
// because it must not run Inline.
Handling board(ToolHandler handler) {
  return Handling{.caller = CallerRule::Anyone, .run = ToolRun::Inline, .handler = std::move(handler)};
}

// The order of the add calls is the order in which clients see the tools. It need not follow the
// order of ToolRequest, since tools are found here by name.
std::vector<ToolDef> build_table() {
  std::vector<ToolDef> t;
  // One slot for each of the 26 entries below. It only saves reallocations; a further entry would
  // still fit without changing the number.
  t.reserve(26);
  // One entry per tool: name, description, input schema, then who may call
  // it, where it runs and its handler (none yet: "not available yet").
  auto add = [&t](std::string_view name, std::string_view description, json::object input, Handling h = {}) {
    // ToolDef is filled by position, so a change in the order of its members must be repeated
    // here. `h` is the lambda's own copy, so moving its handlers out leaves shared constants such
    // as kBackend intact for the next entry.
    t.push_back(ToolDef{std::string(name), std::string(description), std::move(input), h.caller, h.run,
                        std::move(h.handler), std::move(h.async_handler), std::move(h.agent_refusal)});
  };

  // The names of the tools handled by backend_tool are spelled again in decode_tool_call and
  // tool_call_name; renaming one means changing all three places.
  add("swarm_create",
      "Create a new agent swarm with the given name, goal, and working directory. Returns a swarm ID for subsequent "
      "operations.",
      schema({{"name", prop("string", "Human-readable name for the swarm")},
              {"goal", prop("string", "Mission statement describing what the swarm should accomplish")},
              {"workingDirectory",
               prop("string",
                    "Absolute path to the project root directory; must be inside a folder the user granted in "
                    "Quorvelle")},
              {"maxAgents", prop("number", "Maximum number of agents allowed in this swarm",
                                 {{"minimum", 1}, {"maximum", 50}, {"default", 10}})}},
             {"name", "goal", "workingDirectory"}),
      kBackend);

  add("swarm_list", "List all active and stopped swarms with their current state, agent count, and creation time.",
      empty_object_schema(), kBackend);

  add("swarm_status", "Get detailed status of a specific swarm including agent count, lifecycle state, and goal.",
      schema({{"swarmId", prop("string", "The swarm identifier returned by swarm_create")}}, {"swarmId"}), kBackend);

  add("swarm_stop",
      "Stop a running swarm, killing all its agent processes. Called from an agent terminal inside Quorvelle, it "
      "only reaches swarms that agent created.",
      schema({{"swarmId", prop("string", "The swarm identifier to stop")}}, {"swarmId"}), kBackend);

  // The label and the role are required along with the swarm id; the CLI, model, command and
  // folder may be left out.
  add("swarm_spawn_agent",
      "Spawn a new AI agent in an existing swarm. The agent gets its own terminal process. A custom command judged "
      "destructive by the Brisquel guard is refused.",
      schema({{"swarmId", prop("string", "The swarm to add the agent to")},
              {"label", prop("string", "Display label for the agent (e.g. \"Builder 1\")")},
              {"role", prop("string", "Agent role in the swarm",
                            {{"enum", strings({"coordinator", "builder", "scout", "reviewer"})}})},
              {"cliType",
               prop("string", "Agent CLI (default claude)",
                    {{"enum", strings({"claude", "codex", "gemini", "opencode", "cursor", "droid", "copilot"})}})},
              {"model", prop("string",
                             "Optional model for the agent CLI (e.g. opus, sonnet, gpt-6.1-sol); letters, digits "
                             "and . _ : / @ [ ] - only; ignored with a custom command")},
              {"command", prop("string", "Optional custom shell command to run instead of the default CLI agent")},
              {"workingDirectory",
               prop("string",
                    "Optional override for the agent working directory (defaults to swarm directory); must be an "
                    "existing folder inside a folder the user granted in Quorvelle")}},
             {"swarmId", "label", "role"}),
      kBackend);

  // The schema does not state the form of the id. A client learns it from the error of
  // check_terminal_id, which wants 1 to 128 characters of a small ASCII set. An omitted cwd or
  // command stays absent in the decoded request instead of becoming an empty text.
  add("terminal_create",
      "Create a new terminal session. Returns the process ID on success. An initial command judged destructive by "
      "the Brisquel guard is refused.",
      schema({{"id", prop("string", "Unique identifier for the terminal session")},
              {"cwd", prop("string",
                           "Working directory for the terminal (defaults to app cwd); must be an existing folder "
                           "inside a folder the user granted in Quorvelle")},
              {"command", prop("string", "Optional initial command to execute in the terminal")}},
             {"id"}),
      kBackend);

  // The doubled backslash in the description of `data` shows the client the two characters \n, not
  // a line break.
  add("terminal_write",
      "Write data (keystrokes or commands) to an existing terminal session. Commands judged destructive by the "
      "Brisquel guard are refused. Called from an agent terminal inside Quorvelle, it only reaches terminals that "
      "agent created itself (talk to other agents with message_send).",
      schema({{"id", prop("string", "Terminal session identifier")},
              {"data", prop("string", "Data to write to the terminal (e.g. a command followed by \\n)")}},
             {"id", "data"}),
      kBackend);

  // The schema states only the lower bound; mcp_number_arg also has an upper one. 120.9 columns
  // are read as 120, while 70000 is answered with "cols must be a positive number".
  add("terminal_resize", "Resize a terminal to the specified dimensions.",
      schema({{"id", prop("string", "Terminal session identifier")},
              {"cols", prop("number", "Number of columns", {{"minimum", 1}})},
              {"rows", prop("number", "Number of rows", {{"minimum", 1}})}},
             {"id", "cols", "rows"}),
      kBackend);

  add("terminal_kill",
      "Kill a terminal session and its underlying process. Called from an agent terminal inside Quorvelle, it only "
      "reaches terminals that agent created itself (talk to other agents with message_send).",
      schema({{"id", prop("string", "Terminal session identifier to kill")}}, {"id"}), kBackend);

  add("terminal_list",
      "List all active terminal session IDs. Called from an agent terminal inside Quorvelle, it lists the "
      "terminals that agent created.",
      empty_object_schema(), kBackend);

  // The arguments go to the board's create() as they came, without a decoding step here as in
  // task_update.
  add("task_create", "Create a new task on the swarm Kanban board.",
      schema({{"title", prop("string", "Short task title")},
              {"description", prop("string", "Detailed description of the work")},
              {"assigneeId", prop("string", "Agent ID to assign this task to")},
              {"priority", prop("number", "Priority ordering (lower = higher priority)",
                                {{"minimum", 0}, {"default", 0}})},
              {"ownedFiles", prop("array", "Files scoped to this task", {{"items", string_items()}})},
              {"dependsOn", prop("array", "Task IDs this depends on", {{"items", string_items()}})}},
             {"title", "description"}),
      board(task_create));

  // Only the task id is required, so a client can send just the fields it wants to change.
  add("task_update", "Update an existing task status, assignee, or other fields.",
      schema({{"taskId", prop("string", "The task ID to update")},
              {"status", prop("string", "New Kanban status", {{"enum", task_status_values()}})},
              {"assigneeId", prop("string", "New assignee agent ID")},
              {"title", prop("string", "Updated title")},
              {"description", prop("string", "Updated description")},
              {"priority", prop("number", "Updated priority", {{"minimum", 0}})}},
             {"taskId"}),
      board(task_update));

  // The enum comes from the same function as that of task_update, so the two tools offer the same
  // statuses.
  add("task_list", "List all tasks on the swarm Kanban board, optionally filtered by status.",
      schema({{"status", prop("string", "Filter by status", {{"enum", task_status_values()}})}}),
      // A full board renders to megabytes: never on the runtime's workers.
      Handling{.caller = CallerRule::Anyone, .run = ToolRun::Blocking, .handler = task_list});

  add("task_get", "Get detailed information about a specific task.",
      schema({{"taskId", prop("string", "The task ID to retrieve")}}, {"taskId"}),
      board(task_get));

  // Both workspace tools use kNotForAgents, so neither listing nor loading is open to agent
  // terminals.
  add("workspace_list",
      "List all saved workspace configurations. Not available from agent terminals inside Quorvelle.",
      empty_object_schema(),
      kNotForAgents);

  add("workspace_get", "Load a specific workspace configuration by key.",
      schema({{"key", prop("string", "Workspace key (name) to load")}}, {"key"}),
      kNotForAgents);

  // The path is decoded as plain text, with a missing one becoming empty; the folder limits named
  // in the description are applied by backend_tool.
  add("file_read", "Read the contents of a file inside a swarm working directory.",
      schema({{"path", prop("string", "Absolute path to the file")}}, {"path"}), kBackend);

  add("file_list", "List entries (files and directories) of a directory inside a swarm working directory.",
      schema({{"path", prop("string", "Absolute path to the directory")}}, {"path"}), kBackend);

  add("system_info", "Get system information including platform, architecture, and app version.", empty_object_schema(),
      kBackend);

  add("brisquel_judge",
      "Ask Brisquel's Ostrel model (Umbo) typed questions about a state and get calibrated answers: 'noul' "
      "(probability of yes), 'choice' (one of named options, with confidence), or 'score' (position on 2-10 "
      "ordered levels). Use it for classification, routing, or verification instead of free-text reasoning.",
      schema({{"state", prop("",
                             "The content to judge: a string, or a JSON object/array with named fields referenced "
                             "in instructions as `field.path`")},
              {"questions",
               prop("object",
                    "Map of question id to question. Each question: {\"type\": \"noul\"|\"choice\"|\"score\", "
                    "\"instructions\": string|object, \"criteria\": noul \u2192 {\"true\": ..., \"false\": ...} "
                    "(optional); choice \u2192 {optionName: description} (1-255); score \u2192 [level0, level1, "
                    "...] (2-10, ascending)}")},
              {"model", prop("string", "Model alias, default umbo-latest")}},
             {"state", "questions"}),
      kBackend);

  // Not to be confused with terminal_list: that one goes to backend_tool and lists session ids,
  // while this one goes to messaging_tool and lists the agents that can be written to. The names
  // differ by one letter, so take care when searching or renaming.
  add("terminals_list",
      "List the agent terminals in your Quorvelle workspace that you can talk to: id, name, CLI (claude/codex), "
      "isSelf (you), receivesAutomatically (whether messages reach it without it calling message_inbox) and, on "
      "your own entry, unread (messages waiting in your inbox). Pass a name or id from here as `to` to "
      "message_send.",
      empty_object_schema(),
      kAnyone);

  // The only messaging tool that runs Async with a handler of its own; the others share
  // messaging_tool. The reason names listed in the description are what a client matches the
  // result against, so they must agree with what the handler returns.
  add("message_send",
      "Send a message to another agent terminal in your Quorvelle workspace (find it with terminals_list). The "
      "message goes to the recipient's inbox. A Claude Code recipient gets it when its current turn ends, or, when "
      "it is idle at its prompt, is told to read its inbox (result delivered=true). Otherwise the result has "
      "delivered=false and a reason: recipient_busy (handed over when its turn ends), inbox_only (the recipient "
      "only sees it by calling message_inbox, e.g. Codex), rate_limited, auto_delivery_disabled or "
      "delivery_failed. Messages for you arrive the same way, starting with \"[Quorvelle message from <name> "
      "(<id>)]\"; reply with this tool. Write self-contained messages.",
      schema({{"to", prop("string", "Recipient terminal name or id, from terminals_list")},
              {"body", prop("string", "Message text", {{"minLength", 1}, {"maxLength", 4000}})}},
             {"to", "body"}),
      kMessageSend);

  // Reading removes the messages by default; a client that only wants to look has to pass
  // consume=false.
  add("message_inbox",
      "Read the messages waiting for your terminal (terminals_list shows how many on your own entry). Call it when "
      "Quorvelle tells you new messages arrived, and from time to time if your terminal does not receive messages "
      "automatically. Reply with message_send.",
      schema({{"consume", prop("boolean", "Remove the returned messages from the inbox (default true)",
                               {{"default", true}})}}),
      kIdentity);

  // The claim tools go through messaging_tool like the message tools, not through backend_tool as
  // file_read and file_list do. The schema asks for 1 to 50 paths in a call, so a larger set has
  // to be claimed in several calls.
  add("file_claim",
      "Claim files before you edit them, so no other agent in Quorvelle edits them at the same time. For Claude "
      "Code agents launched with Quorvelle's hooks an edit claims its file automatically, and an edit of a file "
      "another agent holds is refused; calling this yourself is always safe and is how other CLIs take part. Free "
      "files and your own come back in `claimed`; files another agent holds come back in `held` with its name: "
      "message it with message_send or work on something else. A claim lasts until you call file_release, your "
      "turn ends (hooked agents), you exit, or 10 minutes pass without an edit or a new file_claim of the file.",
      schema({{"paths", prop("array", "Absolute paths of the files you are about to edit",
                             {{"items", string_items()}, {"minItems", 1}, {"maxItems", 50}})}},
             {"paths"}),
      kIdentity);

  // `paths` is optional here, unlike in file_claim, because leaving it out means every file the
  // caller holds. With minItems at 1 the schema does not offer an empty list as another way to say
  // that.
  add("file_release",
      "Release files you claimed (all of them when `paths` is omitted) as soon as you are done editing, so other "
      "agents can edit them.",
      schema({{"paths", prop("array", "Absolute paths to release; omit to release every file you hold",
                             {{"items", string_items()}, {"minItems", 1}, {"maxItems", 50}})}}),
      kIdentity);

  // Uses kAnyone where claiming and releasing use kIdentity: it only lists claims and changes
  // none.
  add("file_claims",
      "List the files agents in your Quorvelle workspace are editing right now: path, the terminal name holding it "
      "(`by`), isSelf and since when. Files held from another workspace sharing the folder are not listed, but "
      "file_claim still reports them as held.",
      empty_object_schema(),
      kAnyone);

  return t;
}

}  // namespace

// For tools without arguments. The empty "properties" object is written out so that these schemas
// have the same shape as those made by schema().
json::object empty_object_schema() { return json::object{{"type", "object"}, {"properties", json::object{}}}; }

// A status added here appears in the schemas of task_update and task_list alike. In this file the
// list serves only as a description, so the board has to know the new status too.
json::array task_status_values() { return strings({"open", "assigned", "planning", "building", "review", "done"}); }

// The local static is built once, on the first call, even when several threads make that call
// together. It reads the Handling constants above, so the first call should come after static
// initialization is over.
const std::vector<ToolDef>& mcp_tool_table() {
  static const std::vector<ToolDef> table = build_table();
  return table;
}

// Compares the exact name, case included, and gives null for an unknown one. The pointer refers
// into the static table, which is never changed, so it may be kept for the rest of the run and
// must not be freed.
const ToolDef* find_tool(std::string_view name) {
  for (const auto& t : mcp_tool_table())
    if (t.name == name) return &t;
  return nullptr;
}

// Copies only what a client may see; the caller rule, the run mode and the refusal text stay in
// the server.
json::object tool_json(const ToolDef& tool) {
  json::object o;
  o["name"] = tool.name;
  o["description"] = tool.description;
  o["inputSchema"] = tool.input_schema;
  return o;
}

// Rendered once and then shared by reference, so later calls cost nothing. It holds every tool
// whatever its caller rule: an agent sees workspace_list here too, although that entry is
// OperatorOnly.
const json::value& tool_list_result() {
  static const json::value result = [] {
    json::array tools;
    for (const auto& t : mcp_tool_table()) tools.emplace_back(tool_json(t));
    return json::value(json::object{{"tools", std::move(tools)}});
  }();
  return result;
}

}  // namespace quorvelle::mcp
