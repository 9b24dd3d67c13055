/*
 * Keeps tasks in a map in memory and answers create, update, get and list requests with JSON. A
 * new or changed task is built apart from the map, measured as JSON and stored only if it fits, so
 * a refused request leaves the board as it was. Each stored change raises a version number under
 * the mutex, and list_text_literal compares it with the number saved beside a rendered listing to
 * decide whether that rendering still holds. Listings are sorted and rendered from copies, after
 * the mutex is released.
 */
#include "mcp/task_board.hpp"

#include "lib/json.hpp"
#include "platform/random.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>

namespace quorvelle::mcp {
namespace {

json::value error_result(std::string_view text) { return json::object{{"success", false}, {"error", text}}; }

json::value task_result(const KanbanTask& t) { return json::object{{"success", true}, {"task", task_json(t)}}; }

json::array string_array(const std::vector<std::string>& v) {
  json::array a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// A missing key and a value of another type look the same here, so create takes a numeric title as
// no title, while decode_task_update reports it.
std::optional<std::string> string_arg(const json::object& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

// Elements that are not strings are dropped: ["a", 1, "b"] gives a and b. An empty array gives a
// present, empty vector, so the key still shows in the task's JSON.
std::optional<std::vector<std::string>> strings_arg(const json::object& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->value().is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : it->value().get_array())
    if (e.is_string()) out.emplace_back(e.get_string());
  return out;
}

// Whole numbers and fractions arrive as different kinds, so 2 and 2.0 both end up as 2.0. Integers
// beyond 2^53 may be rounded.
std::optional<double> number_of(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64: return static_cast<double>(v.get_int64());
    case json::kind::uint64: return static_cast<double>(v.get_uint64());
    case json::kind::double_: return v.get_double();
    default: return std::nullopt;
  }
}

// The six random hex digits of a task id: the start of a version-4 UUID.
std::string id_suffix() {
  std::string uuid = platform::random_uuid_v4();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return uuid.substr(0, 6);
}

// The size-check failure for `t`, or nothing when it fits.
std::optional<json::value> size_check(const KanbanTask& t) {
  // Keys, quotes and escapes count too, not just the text the caller sent; exactly kMaxTaskBytes
  // still passes.
  std::size_t size = lib::write_json(task_json(t)).size();
  if (size <= kMaxTaskBytes) return std::nullopt;
  return error_result(fmt::format("Task is too large ({} bytes; at most {})", size, kMaxTaskBytes));
}

// Maps a double onto an integer whose order is the IEEE total order
// (negative zero before positive zero).
std::int64_t total_order_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  // Negative doubles grow in bit pattern as they fall in value, so every bit but the sign is
  // flipped to reverse them: -0.0 becomes -1, just below +0.0 at 0. NaNs get a fixed place as
  // well, which keeps the sort's comparison consistent.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

const char* kind_name(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
    case json::kind::null: return "null";
  }
  return "a value";
}

}  // namespace

json::object task_json(const KanbanTask& t) {
  json::object o;
  o.reserve(10);
  o["id"] = t.id;
  o["title"] = t.title;
  o["description"] = t.description;
  o["status"] = t.status;
  if (t.assignee_id) o["assigneeId"] = *t.assignee_id;
  if (t.owned_files) o["ownedFiles"] = string_array(*t.owned_files);
  if (t.depends_on) o["dependsOn"] = string_array(*t.depends_on);
  o["priority"] = t.priority;
  o["createdAt"] = t.created_at;
  o["updatedAt"] = t.updated_at;
  return o;
}

// Stops at the first field of a wrong type and then returns no update at all. A null counts as
// absent, so it cannot clear an assignee; an empty string is a value and is stored.
TaskUpdateDecode decode_task_update(const json::object& args) {
  TaskUpdate u;
  auto text = [&args](std::string_view key, std::optional<std::string>& out) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || it->value().is_null()) return std::nullopt;
    if (!it->value().is_string())
      return fmt::format("field `{}`: expected a string, found {}", key, kind_name(it->value()));
    out = std::string(it->value().get_string());
    return std::nullopt;
  };
  for (auto [key, field] : {std::pair<std::string_view, std::optional<std::string>*>{"status", &u.status},
                            {"assigneeId", &u.assignee_id},
                            {"title", &u.title},
                            {"description", &u.description}}) {
    if (auto err = text(key, *field)) return {std::nullopt, *err};
  }
  auto it = args.find("priority");
  if (it != args.end() && !it->value().is_null()) {
    auto n = number_of(it->value());
    if (!n) return {std::nullopt, fmt::format("field `priority`: expected a number, found {}", kind_name(it->value()))};
    u.priority = *n;
  }
  return {u, {}};
}

std::uint64_t now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

json::value TaskBoard::create(const json::object& args) {
  // One clock reading serves the id and both timestamps, so they agree in a new task.
  std::uint64_t now = now_millis();
  KanbanTask t;
  t.id = fmt::format("task-{}-{}", now, id_suffix());
  t.title = string_arg(args, "title").value_or("");
  t.description = string_arg(args, "description").value_or("");
  t.status = "open";
  t.assignee_id = string_arg(args, "assigneeId");
  t.owned_files = strings_arg(args, "ownedFiles");
  t.depends_on = strings_arg(args, "dependsOn");
  // A priority that is not a number becomes 0 instead of failing the request.
  if (auto it = args.find("priority"); it != args.end()) t.priority = number_of(it->value()).value_or(0.0);
  t.created_at = t.updated_at = now;
  // Done before locking, since the new task is still private to this call.
  if (auto too_large = size_check(t)) return *too_large;

  std::lock_guard lock(mutex_);
  if (tasks_.size() >= kMaxTasks) return error_result(fmt::format("Task board is full ({} tasks)", kMaxTasks));
  // Taken after the limit check and under the lock, so a refused task uses no number and no two
  // tasks share one.
  t.sequence = ++created_;
  // Built before the move below, which leaves t without its contents.
  json::value result = task_result(t);
  tasks_.insert_or_assign(t.id, std::move(t));
  ++version_;
  return result;
}

json::value TaskBoard::update(const std::string& task_id, const TaskUpdate& update) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return error_result(fmt::format("Task {} not found", task_id));
  KanbanTask copy = it->second;
  if (update.status) copy.status = *update.status;
  if (update.assignee_id) copy.assignee_id = *update.assignee_id;
  if (update.title) copy.title = *update.title;
  if (update.description) copy.description = *update.description;
  if (update.priority) copy.priority = *update.priority;
  // Keeps the time from running backwards when the system clock is set back: a stored 1000 with a
  // clock at 900 stays 1000.
  copy.updated_at = std::max(copy.updated_at, now_millis());
  if (auto too_large = size_check(copy)) return *too_large;
  it->second = std::move(copy);
  ++version_;
  return task_result(it->second);
}

json::value TaskBoard::get(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return json::object{{"error", fmt::format("Task {} not found", task_id)}};
  return task_json(it->second);
}

// The caller must hold mutex_; it is not taken here. The copies come in the map's unspecified
// order.
std::vector<KanbanTask> TaskBoard::copy_matching(const std::optional<std::string>& status) const {
  std::vector<KanbanTask> copies;
  copies.reserve(tasks_.size());
  for (const auto& [id, t] : tasks_)
    if (!status || t.status == *status) copies.push_back(t);
  return copies;
}

json::value TaskBoard::list(const std::optional<std::string>& status) {
  std::vector<KanbanTask> copies;
  {
    std::lock_guard lock(mutex_);
    copies = copy_matching(status);
  }
  // Ascending, so priority 1 is listed before priority 2. The sequence settles the last ties, so
  // the map's order never shows through.
  std::stable_sort(copies.begin(), copies.end(), [](const KanbanTask& a, const KanbanTask& b) {
    auto ka = total_order_key(a.priority), kb = total_order_key(b.priority);
    if (ka != kb) return ka < kb;
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.sequence < b.sequence;  // created in the same millisecond: in the order of creation
  });
  json::array out;
  out.reserve(copies.size());
  for (const auto& t : copies) out.emplace_back(task_json(t));
  return out;
}

std::shared_ptr<const std::string> TaskBoard::list_text_literal(const std::optional<std::string>& status) {
  // The leading NUL keeps a filter on the empty status apart from no filter at all.
  std::string key = status ? std::string(1, '\0') + *status : std::string();
  std::uint64_t version;
  {
    std::lock_guard lock(mutex_);
    auto it = rendered_.find(key);
    if (it != rendered_.end() && it->second.version == version_) {
      listings_kept_.fetch_add(1, std::memory_order_relaxed);
      return it->second.literal;
    }
    // Must be read before the tasks are copied. If it is 7 here and a create makes it 8 during
    // rendering, the entry is saved as 7 and the next call renders again; read afterwards, it
    // could mark an old listing as current.
    version = version_;
  }
  // The lock has to be released by now, because list() takes the same mutex. Two callers may
  // render the same listing at once, and both are counted.
  listings_rendered_.fetch_add(1, std::memory_order_relaxed);
  // Rendered outside the lock; a change meanwhile makes this entry stale at once.
  json::value text(json::string(lib::write_json(list(status), lib::JsonStyle::Indented)));
  auto literal = std::make_shared<const std::string>(lib::write_json(text));
  std::lock_guard lock(mutex_);
  // Clearing does not affect literals already handed out, as their holders share ownership.
  if (rendered_.size() > 16) rendered_.clear();  // filters are few; never let odd ones pile up
  // A slow caller may overwrite a newer entry with an older one; the version mismatch then only
  // costs another rendering.
  rendered_[key] = Rendered{version, literal};
  return literal;
}

TaskBoard::ListingCounts TaskBoard::listing_counts() const {
  // The two counters are read one after the other, so under concurrent calls they may not describe
  // the same instant.
  return {listings_rendered_.load(std::memory_order_relaxed), listings_kept_.load(std::memory_order_relaxed)};
}

std::size_t TaskBoard::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace quorvelle::mcp
