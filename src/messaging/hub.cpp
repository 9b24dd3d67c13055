/*
 * Keeps the registered agent terminals and the file claims held under their ids in two shared
 * tables, each with its own mutex. Registering appends a record and hands back an owner object;
 * when that object is destroyed, the record with its token goes, together with the claims of that
 * record's id. A token lookup yields the terminal id that find and remove_terminal take. Code that
 * needs both tables locks the list first and the claims second. The tables sit behind shared
 * pointers, so a registration can still clean up after the hub itself is gone.
 */
#include "messaging/hub.hpp"

#include "platform/random.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quorvelle::messaging {
namespace {

std::string hex_uuid() {
  std::string u = platform::random_uuid_v4();
  u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
  return u;
}

// Removes the records matching `pred`; returns them so they are dropped after
// the claims are released.
template <typename Pred>
std::vector<HubTerminal> take_records(std::vector<HubTerminal>& records, Pred pred) {
  std::vector<HubTerminal> removed;
  // The predicate is negated so that the kept records move to the front in their old order and the
  // matches collect from `it` onwards. With A, B, C and a match on B, the vector ends as A, C and
  // B is returned.
  auto it = std::stable_partition(records.begin(), records.end(), [&](const HubTerminal& r) { return !pred(r); });
  std::move(it, records.end(), std::back_inserter(removed));
  records.erase(it, records.end());
  return removed;
}

}  // namespace

// `holder_id` is compared with one claim after another while matches are erased, so it must not be
// a view into a claim of this table.
std::vector<std::string> release_claims(ClaimTable& table, std::string_view holder_id,
                                        const std::vector<std::string>* keys) {
  std::vector<std::string> released;
  if (keys != nullptr) {
    for (const auto& key : *keys) {
      auto it = table.claims.find(key);
      // Keys that are unknown or held by someone else are skipped, and a key listed twice is
      // released once because the second lookup finds nothing.
      if (it == table.claims.end() || it->second.holder_id != holder_id) continue;
      released.push_back(std::move(it->second.path));
      table.claims.erase(it);
    }
    std::sort(released.begin(), released.end());
    return released;
  }
  for (auto it = table.claims.begin(); it != table.claims.end();) {
    if (it->second.holder_id == holder_id) {
      released.push_back(it->second.path);
      it = table.claims.erase(it);
    } else {
      ++it;
    }
  }
  // The map iterates in no fixed order; sorting gives callers a stable result.
  std::sort(released.begin(), released.end());
  return released;
}

bool same_workspace(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Both sides are known to agree on having a value here, so `*b` is read only when it is set.
  return !a || *a == *b;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  // Differences are OR-ed together and never cleared: 'a' against 'b' gives 0x61 ^ 0x62 = 0x03,
  // and equal bytes after it leave `diff` non-zero.
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

HubRegistration::HubRegistration(std::string id, std::string name, std::string token,
                                 std::shared_ptr<TerminalList> terminals, std::shared_ptr<ClaimTable> claims,
                                 std::shared_ptr<PromptMarkerCounter> counter)
    : id_(std::move(id)),
      name_(std::move(name)),
      token_(std::move(token)),
      terminals_(std::move(terminals)),
      claims_(std::move(claims)),
      counter_(std::move(counter)) {}

HubRegistration::~HubRegistration() { unregister(); }

// The exchange empties the source's id, which a plain move of the optional would leave set. The
// source is then inert and its destructor removes nothing.
HubRegistration::HubRegistration(HubRegistration&& other) noexcept
    : id_(std::exchange(other.id_, std::nullopt)),
      name_(std::move(other.name_)),
      token_(std::move(other.token_)),
      terminals_(std::move(other.terminals_)),
      claims_(std::move(other.claims_)),
      counter_(std::move(other.counter_)) {}

HubRegistration& HubRegistration::operator=(HubRegistration&& other) noexcept {
  if (this != &other) {
    // The record owned so far must go before the members that identify it are overwritten. The
    // self-assignment check keeps this from dropping a record that should stay.
    unregister();
    id_ = std::exchange(other.id_, std::nullopt);
    name_ = std::move(other.name_);
    token_ = std::move(other.token_);
    terminals_ = std::move(other.terminals_);
    claims_ = std::move(other.claims_);
    counter_ = std::move(other.counter_);
  }
  return *this;
}

void HubRegistration::unregister() {
  if (!id_ || !terminals_) return;
  std::vector<HubTerminal> removed;
  {
    std::lock_guard a(terminals_->mutex);
    // When a newer registration has already replaced this record, no token matches, `removed`
    // stays empty and the claims now held under the same id are left alone.
    removed = take_records(terminals_->records, [&](const HubTerminal& r) { return r.token == token_; });
    if (!removed.empty() && claims_) {
      std::lock_guard b(claims_->mutex);
      for (const auto& r : removed) release_claims(*claims_, r.id);
    }
  }
  id_.reset();
}

MessagingHub::MessagingHub()
    : terminals_(std::make_shared<TerminalList>()), claims_(std::make_shared<ClaimTable>()) {}

HubRegistration MessagingHub::register_terminal(NewHubTerminal init) {
  auto counter = std::make_shared<PromptMarkerCounter>();
  // Declared outside the locked block so that the old records, with their inboxes, are destroyed
  // after the list lock is released.
  std::vector<HubTerminal> replaced;
  std::string name;
  {
    std::lock_guard a(terminals_->mutex);
    replaced = take_records(terminals_->records, [&](const HubTerminal& r) { return r.id == init.id; });
    {
      std::lock_guard b(claims_->mutex);
      release_claims(*claims_, init.id);
    }
    // `choose_name` runs with the list lock held and after the old records with this id are gone,
    // so a terminal may get its former name back. It must not call hub methods that take the same
    // lock.
    name = init.choose_name ? init.choose_name(terminals_->records) : init.name;
    HubTerminal rec;
    rec.id = init.id;
    rec.name = name;
    rec.cli = std::move(init.cli);
    // The id and token are copied here, not moved, because the returned registration still needs
    // them.
    rec.token = init.token;
    rec.workspace_id = std::move(init.workspace_id);
    rec.hooked = init.hooked;
    rec.marker_counter = counter;
    terminals_->records.push_back(std::move(rec));
  }
  return HubRegistration(std::move(init.id), std::move(name), std::move(init.token), terminals_, claims_,
                         std::move(counter));
}

void MessagingHub::bind_session(const HubRegistration& registration, std::uint64_t session) {
  // An inert registration has an empty token and must not be matched against the records.
  if (registration.inert()) return;
  std::lock_guard a(terminals_->mutex);
  for (auto& r : terminals_->records)
    if (r.token == registration.token()) {
      r.session = session;
      return;
    }
}

std::optional<std::string> terminal_for_token(TerminalList& list, std::string_view token) {
  std::lock_guard a(list.mutex);
  std::optional<std::string> found;
  // Every record is visited and every comparison runs to its end, so the
  // time taken does not tell where a guessed token differs.
  for (const auto& r : list.records)
    if (constant_time_equal(r.token, token)) found = r.id;
  return found;
}

std::optional<std::string> MessagingHub::terminal_for_token(std::string_view token) const {
  return messaging::terminal_for_token(*terminals_, token);
}

std::optional<HubIdentity> MessagingHub::find(std::string_view id) const {
  std::lock_guard a(terminals_->mutex);
  for (const auto& r : terminals_->records)
    if (r.id == id) return HubIdentity{r.id, r.name, r.workspace_id};
  return std::nullopt;
}

void MessagingHub::remove_terminal(std::string_view id) {
  std::vector<HubTerminal> removed;
  // Locals are destroyed in reverse order, so both locks are released before `removed` is. Claims
  // under `id` are released even when no record matched.
  std::lock_guard a(terminals_->mutex);
  removed = take_records(terminals_->records, [&](const HubTerminal& r) { return r.id == id; });
  std::lock_guard b(claims_->mutex);
  release_claims(*claims_, id);
}

void MessagingHub::clear() {
  std::vector<HubTerminal> removed;
  std::lock_guard a(terminals_->mutex);
  // A registration that outlives this call finds no record with its token and does nothing when it
  // is dropped.
  removed.swap(terminals_->records);
  std::lock_guard b(claims_->mutex);
  claims_->claims.clear();
}

std::size_t MessagingHub::size() const {
  std::lock_guard a(terminals_->mutex);
  return terminals_->records.size();
}

// The prefix has 8 characters and each UUID without hyphens has 32, so a token is 72 characters
// long.
std::string new_terminal_token() { return "qv_term_" + hex_uuid() + hex_uuid(); }

}  // namespace quorvelle::messaging
