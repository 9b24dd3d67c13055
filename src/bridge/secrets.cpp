#include "bridge/secrets.hpp"

#include "lib/app.hpp"
#include "lib/reply.hpp"
#include "localdata/keyring_report.hpp"
#include "localdata/keys.hpp"
#include "localdata/secrets.hpp"
#include "platform/keyring_changes.hpp"

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::value;

// A save or delete is counted among the keyring changes waiting from the
// moment the command takes it: a close counts it, and records it if the
// program ends before it began. None of the three holds a thread while it
// waits for the keyring, so any number of them leave the program's other
// commands their threads.
awaitable<value> secrets_save(lib::Invocation inv) {
  auto key = inv.required<std::string>("key");
  auto secret = inv.raw("value");
  auto dir = inv.app().app_data_dir();
  auto accepted = localdata::secrets_accept_save(dir, key, secret);
  auto body = localdata::secrets_save(inv.app().runtime(), std::move(dir), std::move(key), std::move(secret),
                                      std::move(accepted));
  co_return co_await lib::reply_awaited(std::move(body));
}

awaitable<value> secrets_load(lib::Invocation inv) {
  auto key = inv.required<std::string>("key");
  auto body = localdata::secrets_load(std::move(key));
  co_return co_await lib::reply_awaited(std::move(body),
                                        [] { return localdata::success_with(false, "value", nullptr); });
}

awaitable<value> secrets_delete(lib::Invocation inv) {
  auto key = inv.required<std::string>("key");
  auto dir = inv.app().app_data_dir();
  auto accepted = localdata::secrets_accept_delete(dir, key);
  auto body = localdata::secrets_delete(inv.app().runtime(), std::move(dir), std::move(key), std::move(accepted));
  co_return co_await lib::reply_awaited(std::move(body));
}

// A bare array. An index that cannot be read (or work that failed) rejects
// the command with the reason, so the page never shows an unread list as
// one without keys.
awaitable<value> secrets_list(lib::Invocation inv) {
  auto work = [dir = inv.app().app_data_dir()] { return localdata::secrets_list(dir); };
  auto listed = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  if (!listed.ok()) throw lib::Rejection(listed.error().message);
  if (!listed->ok()) throw lib::Rejection(listed->error().message);
  co_return value(std::move(listed->value()));
}

// On the statuses' own threads: it answers while the blocking pool is full
// (a page reading many keys from a keyring that does not answer).
awaitable<value> secrets_status(lib::Invocation inv) {
  auto work = [] { return localdata::secrets_status(); };
  auto unknown = [] { return value(lib::json::object{{"success", false}, {"available", false}}); };
  co_return co_await lib::reply_blocking_on(inv.app().runtime().statuses().get_executor(), std::move(work),
                                            std::move(unknown));
}

// The user dismissed lines of the report of changes an earlier run left
// unanswered: they are not reported again. Each of `entries` is a line as
// the user was shown it, {"entry", "at"} (only that change of the entry), or
// an entry's name alone (every line of that entry); `more`: true when the
// number of changes the record could not list was shown too.
awaitable<value> secrets_dismiss_unfinished(lib::Invocation inv) {
  auto entries = inv.required<lib::json::array>("entries");
  bool more = inv.optional<bool>("more").value_or(false);
  std::vector<std::string> users;
  std::vector<localdata::UnfinishedLine> lines;
  for (const auto& e : entries) {
    if (e.is_string()) {
      users.emplace_back(e.get_string());
      continue;
    }
    const auto* o = e.if_object();
    const auto* entry = o != nullptr ? o->if_contains("entry") : nullptr;
    const auto* at = o != nullptr ? o->if_contains("at") : nullptr;
    if (entry == nullptr || !entry->is_string() || at == nullptr || !at->is_int64()) {
      throw lib::Rejection(inv.invalid_text("entries", "each is an entry's name or {entry, at}"));
    }
    lines.push_back({std::string(entry->get_string()), at->get_int64()});
  }
  auto work = [users = std::move(users), lines = std::move(lines), more] {
    if (!users.empty()) localdata::dismiss_unfinished_keyring_changes(users);
    localdata::dismiss_unfinished_keyring_lines(lines, more);
    return value(lib::json::object{{"success", true}});
  };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

}  // namespace

lib::CommandList secrets_commands() {
  return {
      lib::async_command("secrets_save", secrets_save),
      lib::async_command("secrets_load", secrets_load),
      lib::async_command("secrets_delete", secrets_delete),
      lib::async_command("secrets_list", secrets_list),
      // Whether a key can be kept at all, asked before a save.
      lib::async_command("secrets_status", secrets_status),
      lib::async_command("secrets_dismiss_unfinished", secrets_dismiss_unfinished),
  };
}

}  // namespace quorvelle::bridge
