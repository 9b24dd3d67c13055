// The in-memory task board that agents keep through the four task tools.
// Shared by every caller; it lives as long as the MCP back end.
#pragma once

#include "mcp/net.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvelle::mcp {

inline constexpr std::size_t kMaxTasks = 500;
inline constexpr std::size_t kMaxTaskBytes = 32768;

struct KanbanTask {
  std::string id;
  std::string title;
  std::string description;
  std::string status;
  std::optional<std::string> assignee_id;
  std::optional<std::vector<std::string>> owned_files;
  std::optional<std::vector<std::string>> depends_on;
  double priority = 0;
  std::uint64_t created_at = 0;
  std::uint64_t sequence = 0;  // order of creation on this board; not part of the task's JSON
  std::uint64_t updated_at = 0;
};

// The decoded arguments of task_update; an absent field leaves the task's value.
struct TaskUpdate {
  std::optional<std::string> status;
  std::optional<std::string> assignee_id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<double> priority;
};

// A task's JSON form; the optional keys are left out when absent.
json::object task_json(const KanbanTask& task);

// Decodes task_update's arguments. A field of the wrong JSON type gives the
// reader's message (the caller prefixes "Invalid arguments: ").
struct TaskUpdateDecode {
  std::optional<TaskUpdate> update;
  std::string error;
};
TaskUpdateDecode decode_task_update(const json::object& args);

// Milliseconds since the Unix epoch from the system clock, rounded down; 0 before it.
std::uint64_t now_millis();

class TaskBoard {
 public:
  // {"success":true,"task":...} or {"success":false,"error":...}
  json::value create(const json::object& args);
  json::value update(const std::string& task_id, const TaskUpdate& update);
  // The task itself, or {"error":"Task <id> not found"}.
  json::value get(const std::string& task_id);
  // Sorted by priority (a total order over doubles), then creation time.
  json::value list(const std::optional<std::string>& status);

  // list() as the text a tool result carries: its pretty-printed JSON,
  // written as a JSON string literal (quotes and escapes included). Kept
  // until the board changes, so repeated listings of an unchanged board cost
  // a copy instead of a sort and two renderings.
  std::shared_ptr<const std::string> list_text_literal(const std::optional<std::string>& status);

  // How many list_text_literal calls rendered the listing and how many
  // answered with the kept rendering, since the board was made: what a
  // measurement of listings reads to know which of the two it timed.
  struct ListingCounts {
    std::uint64_t rendered = 0;
    std::uint64_t kept = 0;
  };
  ListingCounts listing_counts() const;

  std::size_t size() const;

 private:
  struct Rendered {
    std::uint64_t version;
    std::shared_ptr<const std::string> literal;
  };
  std::vector<KanbanTask> copy_matching(const std::optional<std::string>& status) const;

  mutable std::mutex mutex_;  // guards tasks_, version_ and rendered_; held only for short work, never across an await
  std::unordered_map<std::string, KanbanTask> tasks_;
  std::uint64_t version_ = 0;  // changes with every stored change
  std::uint64_t created_ = 0;  // tasks created so far: the next task's sequence
  std::unordered_map<std::string, Rendered> rendered_;  // by filter ("\0" + status, or "" for none)
  std::atomic<std::uint64_t> listings_rendered_{0};
  std::atomic<std::uint64_t> listings_kept_{0};
};

}  // namespace quorvelle::mcp
