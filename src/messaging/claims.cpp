/*
 * Keeps the table of which terminal has claimed which file, and answers the claim, release and
 * list tools from it. Entries are found by path key, while the display path is what callers get
 * back. claim_files is the core, shared by the file_claim tool and the edit hook. Claims of a
 * terminal whose marker count moved, and claims past their lapse, are cleared when claims are next
 * made or listed, so no timer is needed here. The terminal list lock is taken before the claim
 * lock throughout, and reversing that order in one place could deadlock.
 */
#include "messaging/claims.hpp"

#include "messaging/messages.hpp"
#include "messaging/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace quorvelle::messaging {
namespace {

// The pointer leads into list.records, so it is good only while the list lock is held and the
// records stay put. Null means the terminal is gone.
const HubTerminal* find_caller(const TerminalList& list, std::string_view id) {
  for (const auto& r : list.records)
    if (r.id == id) return &r;
  return nullptr;
}

constexpr std::string_view kPathsText = "paths must be an array of absolute file paths";

}  // namespace

json::object claim_result_json(const ClaimResult& result) {
  json::array claimed;
  for (const auto& p : result.claimed) claimed.emplace_back(json::string(p));
  json::array held;
  for (const auto& h : result.held) {
    json::object o;
    o["path"] = h.path;
    if (h.by) o["by"] = *h.by;
    if (h.since) o["since"] = rfc3339_seconds(*h.since);
    held.push_back(std::move(o));
  }
  json::object o;
  o["claimed"] = std::move(claimed);
  o["held"] = std::move(held);
  return o;
}

// All or nothing: one element that is not a string or not a usable path rejects the whole list.
std::variant<std::vector<security::PathKey>, std::string> parse_claim_paths(const json::object& args) {
  const json::value* v = args.if_contains("paths");
  if (v == nullptr || !v->is_array()) return std::string(kPathsText);
  const auto& array = v->get_array();
  // Counts entries as sent, before duplicates are merged: 51 copies of one path are refused. An
  // empty array is refused too.
  if (array.empty() || array.size() > kMaxClaimPaths)
    return fmt::format("paths must name 1 to {} files", kMaxClaimPaths);
  std::vector<security::PathKey> out;
  out.reserve(array.size());
  for (const auto& element : array) {
    if (!element.is_string()) return std::string(kPathsText);
    auto key = security::absolute_path_key(element.get_string());
    if (!key.ok()) return std::move(key.error);
    out.push_back(std::move(*key.value));
  }
  return out;
}

void prune_expired_claims(ClaimTable& table, Instant now) {
  std::erase_if(table.claims, [now](const auto& entry) {
    // A claim stamped later than `now` is kept, not measured with a negative age. With last
    // activity at 1000 s, a claim stays at 1599 s and goes at 1600 s.
    const auto& last = entry.second.last_activity;
    return now >= last && now - last >= kClaimLapse;
  });
}

void release_claims_on_marker_change(TerminalList& list, ClaimTable& table) {
  for (auto& r : list.records) {
    std::uint64_t count = marker_count(r);
    // Any difference counts, not just a rise. The new count is stored first, so a move from 3 to 4
    // releases once and the next check at 4 does nothing.
    if (count != r.marker_count_at_claim_check) {
      r.marker_count_at_claim_check = count;
      release_claims(table, r.id);
    }
  }
}

// Every refusal comes before the first insertion, so a refused call adds no claim, though outdated
// claims may already have been cleared.
std::variant<ClaimResult, std::string> claim_files(MessagingHub& hub, std::string_view caller,
                                                   const std::vector<security::PathKey>& paths, Instant now,
                                                   WallTime wall) {
  auto& list = *hub.terminals();
  auto& table = *hub.claims();
  std::lock_guard a(list.mutex);
  std::lock_guard b(table.mutex);
  // Comes first so that claims left from before a marker change neither block this caller nor
  // count towards its limit.
  release_claims_on_marker_change(list, table);
  const HubTerminal* self = find_caller(list, caller);
  if (self == nullptr) return std::string(kIdentityGoneText);
  if (paths.size() > kMaxClaimPaths) return fmt::format("Claim at most {} files per call", kMaxClaimPaths);
  // Has to precede the counting and the lookups, or a lapsed claim would still hold its file.
  prune_expired_claims(table, now);

  // Keeps the first entry for each key in request order: A, A, B becomes A, B. Both containers
  // point into `paths`, which must stay unchanged meanwhile.
  std::vector<const security::PathKey*> distinct;
  std::unordered_set<std::string_view> seen;
  for (const auto& p : paths)
    if (seen.insert(p.key).second) distinct.push_back(&p);

  // Counts unclaimed paths plus everything the caller already holds. With 198 held, 2 new files
  // fit and 3 are refused; renewing its own files or asking for another's adds nothing.
  std::size_t fresh = 0, own = 0;
  for (const auto* p : distinct)
    if (table.claims.find(p->key) == table.claims.end()) ++fresh;
  for (const auto& [key, claim] : table.claims)
    if (claim.holder_id == self->id) ++own;
  if (fresh + own > kMaxClaimsPerHolder)
    return fmt::format("You would hold more than {} files; release some with file_release first", kMaxClaimsPerHolder);

  ClaimResult result;
  for (const auto* p : distinct) {
    auto it = table.claims.find(p->key);
    if (it == table.claims.end()) {
      // The monotonic time drives the lapse and the wall time is kept for display, so a change of
      // the system clock does not shorten or stretch a claim.
      FileClaim claim{p->path, self->id, self->name, self->workspace_id, now, wall};
      table.claims.emplace(p->key, std::move(claim));
      result.claimed.push_back(p->path);
    } else if (it->second.holder_id == self->id) {
      // Renews the lapse only; `since` keeps the time of the first claim.
      it->second.last_activity = now;
      result.claimed.push_back(p->path);
    } else if (same_workspace(self->workspace_id, it->second.holder_workspace_id)) {
      // Asking for a held file does not renew the holder's claim. Other paths of the same call can
      // still be claimed, so a result may be partial.
      result.held.push_back({p->path, it->second.holder_name, it->second.since});
    } else {
      result.held.push_back({p->path, std::nullopt, std::nullopt});
    }
  }
  return result;
}

ToolCallResult file_claim(MessagingHub& hub, const std::string& caller, const json::object& args) {
  auto parsed = parse_claim_paths(args);
  if (auto* error = std::get_if<std::string>(&parsed)) return ToolCallResult::failure(std::move(*error));
  auto r = claim_files(hub, caller, std::get<0>(parsed), hub.clock().monotonic(), hub.clock().wall());
  if (auto* error = std::get_if<std::string>(&r)) return ToolCallResult::failure(std::move(*error));
  return ToolCallResult::ok(claim_result_json(std::get<ClaimResult>(r)));
}

ToolCallResult file_release(MessagingHub& hub, const std::string& caller, const json::object& args) {
  // Stays unset when `paths` is absent or null, which means release everything the caller holds.
  // An empty array does not mean that: parse_claim_paths refuses it.
  std::optional<std::vector<std::string>> keys;
  if (const json::value* v = args.if_contains("paths"); v != nullptr && !v->is_null()) {
    auto parsed = parse_claim_paths(args);
    if (auto* error = std::get_if<std::string>(&parsed)) return ToolCallResult::failure(std::move(*error));
    keys.emplace();
    for (auto& p : std::get<0>(parsed)) keys->push_back(std::move(p.key));
  }
  auto& list = *hub.terminals();
  auto& table = *hub.claims();
  std::lock_guard a(list.mutex);
  if (find_caller(list, caller) == nullptr) return ToolCallResult::failure(std::string(kIdentityGoneText));
  std::lock_guard b(table.mutex);
  // A null filter stands for all of the caller's claims, a pointer for just the listed keys.
  auto released = release_claims(table, caller, keys ? &*keys : nullptr);
  json::array out;
  for (auto& p : released) out.emplace_back(json::string(p));
  return ToolCallResult::ok(json::object{{"released", std::move(out)}});
}

// Without a caller the list covers all workspaces and isSelf is false throughout; with one it
// covers that terminal's workspace.
ToolCallResult file_claims(MessagingHub& hub, const std::optional<std::string>& caller) {
  auto& list = *hub.terminals();
  auto& table = *hub.claims();
  std::lock_guard a(list.mutex);
  std::lock_guard b(table.mutex);
  release_claims_on_marker_change(list, table);
  const HubTerminal* self = nullptr;
  if (caller) {
    self = find_caller(list, *caller);
    if (self == nullptr) return ToolCallResult::failure(std::string(kIdentityGoneText));
  }
  // Must finish before pointers into the table are collected, since erasing a claim would leave
  // its pointer dangling.
  prune_expired_claims(table, hub.clock().monotonic());
  std::vector<const FileClaim*> visible;
  for (const auto& [key, claim] : table.claims)
    if (!self || same_workspace(self->workspace_id, claim.holder_workspace_id)) visible.push_back(&claim);
  // Sorts by display path, so the order does not depend on how the table stores its keys.
  std::sort(visible.begin(), visible.end(), [](const FileClaim* x, const FileClaim* y) { return x->path < y->path; });
  json::array out;
  for (const auto* c : visible) {
    json::object o;
    o["path"] = c->path;
    o["by"] = c->holder_name;
    o["isSelf"] = self != nullptr && c->holder_id == self->id;
    o["since"] = rfc3339_seconds(c->since);
    out.push_back(std::move(o));
  }
  return ToolCallResult::ok(json::object{{"claims", std::move(out)}});
}

}  // namespace quorvelle::messaging
