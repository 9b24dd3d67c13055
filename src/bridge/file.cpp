/*
 * Answers the page's file commands by decoding their arguments and handing the work to localdata
 * as a blocking job. Most go through with_access, which obtains the file access context inside the
 * job and passes it to the operation; single_path adds the decoding of a lone path argument on
 * top. Writing and the existence test bypass with_access and give localdata the app itself.
 */
#include "bridge/file.hpp"

#include "lib/app.hpp"
#include "lib/reply.hpp"
#include "localdata/file_ops.hpp"
#include "security/allowed_dirs.hpp"

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::object;
using lib::json::value;

// Runs `body(access)` as one blocking job; without an application data folder
// the answer is the data folder's error.
template <typename Body>
awaitable<value> with_access(lib::Invocation& inv, Body body) {
  // The job owns `body` but only refers to the app. `inv` is a reference too, so a caller must
  // keep its Invocation alive until this coroutine ends; the commands do so by holding it by value
  // and awaiting at once. The explicit return type lets the error reply and the body's reply share
  // one type.
  auto work = [&app = inv.app(), body = std::move(body)]() -> value {
    auto access = security::file_access_context(app);
    if (!access) return lib::error_reply(security::app_data_dir_error());
    return body(*access);
  };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

using PathBody = value (*)(const security::FileAccess&, const std::string&);

// A command of one path argument whose whole work is `fn`.
awaitable<value> single_path(lib::Invocation& inv, std::string_view key, PathBody fn) {
  auto path = inv.required<std::string>(key);
  // The path moves into the closure, because the job must not depend on this frame's local
  // variables.
  auto body = [path = std::move(path), fn](const security::FileAccess& a) { return fn(a, path); };
  co_return co_await with_access(inv, std::move(body));
}

awaitable<value> file_read(lib::Invocation inv) {
  auto path = inv.required<std::string>("filePath");
  auto encoding = inv.optional<std::string>("encoding");
  auto scope = inv.optional<std::string>("scopeRoot");
  // `scope` and `encoding` stay optional all the way down: localdata::file_read decides what an
  // absent one means.
  auto body = [path, encoding, scope](const security::FileAccess& a) {
    return localdata::file_read(a, path, encoding, scope);
  };
  co_return co_await with_access(inv, std::move(body));
}

awaitable<value> file_write(lib::Invocation inv) {
  auto path = inv.required<std::string>("filePath");
  auto content = inv.required<std::string>("content");
  auto encoding = inv.optional<std::string>("encoding");
  // `content` is moved rather than copied, as it can be a whole file's text.
  auto work = [&app = inv.app(), path = std::move(path), content = std::move(content), encoding] {
    return localdata::file_write(app, path, content, encoding);
  };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

awaitable<value> file_list(lib::Invocation inv) {
  co_return co_await single_path(inv, "dirPath", localdata::file_list);
}

awaitable<value> file_stat(lib::Invocation inv) {
  co_return co_await single_path(inv, "filePath", localdata::file_stat);
}

awaitable<value> file_exists(lib::Invocation inv) {
  auto path = inv.required<std::string>("filePath");
  auto work = [&app = inv.app(), path]() -> value { return localdata::file_exists(app, path); };
  // This alternative reply says success true with exists false, so the page cannot tell it from
  // the answer for a file that is absent.
  co_return co_await lib::reply_blocking(inv, std::move(work), [] {
    return object{{"success", true}, {"exists", false}};
  });
}

awaitable<value> file_mkdir(lib::Invocation inv) {
  co_return co_await single_path(inv, "dirPath", localdata::file_mkdir);
}

awaitable<value> file_delete(lib::Invocation inv) {
  co_return co_await single_path(inv, "filePath", localdata::file_delete);
}

awaitable<value> file_rename(lib::Invocation inv) {
  auto from = inv.required<std::string>("oldPath");
  auto to = inv.required<std::string>("newPath");
  // Both paths are handled under the same access context, in the order old, new.
  auto body = [from, to](const security::FileAccess& a) { return localdata::file_rename(a, from, to); };
  co_return co_await with_access(inv, std::move(body));
}

}  // namespace

lib::CommandList file_commands() {
  return {
      lib::async_command("file_read", file_read),
      lib::async_command("file_write", file_write),
      lib::async_command("file_list", file_list),
      lib::async_command("file_stat", file_stat),
      lib::async_command("file_exists", file_exists),
      lib::async_command("file_mkdir", file_mkdir),
      lib::async_command("file_delete", file_delete),
      lib::async_command("file_rename", file_rename),
  };
}

}  // namespace quorvelle::bridge
