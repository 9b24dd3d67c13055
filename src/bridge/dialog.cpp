// Granting folders: through the system's folder chooser, or for a path the
// page already has (a restored workspace's working folder). Both remember
// the folder in allowed-dirs.json.
#include "bridge/dialog.hpp"

#include "lib/app.hpp"
#include "lib/reply.hpp"
#include "lib/log.hpp"
#include "platform/folder_picker.hpp"
#include "security/allowed_dirs.hpp"

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::value;
using security::FolderGrantError;

// The log target says which module a line belongs to: grant_folder gets the first from the dialog
// command and the second from the register command.
constexpr std::string_view kDialogTarget = "quorvelle_lib::bridge::dialog";
constexpr std::string_view kSecurityTarget = "quorvelle_lib::security";
constexpr std::string_view kPickerTitle = "Select Working Directory";
constexpr std::string_view kRefusedTitle = "Folder not allowed";

// The refusal names its reason, so that the user knows what to pick instead.
std::string refused_text(FolderGrantError reason) {
  return "This folder cannot be opened: " + std::string(security::grant_error_text(reason)) +
         ". Please pick a project folder.";
}

// nullopt: granted.
using GrantOutcome = std::optional<FolderGrantError>;

// Validates and grants `path` (blocking). `target` names the module whose
// log line reports a failed save.
GrantOutcome grant_folder(lib::AppContext& app, const std::string& path, std::string_view target,
                          bool log_refusal) {
  // Without an AllowedDirs in the app state there is nowhere to record a grant, so the folder is
  // refused as InvalidPath rather than reported as granted.
  auto* dirs = app.state().try_get<security::AllowedDirs>();
  if (dirs == nullptr) return FolderGrantError::InvalidPath;
  security::ensure_allowed_dirs_loaded(app);
  auto v = security::validate_folder_grant(path, dirs->protected_locations());
  if (!v) {
    if (log_refusal) lib::log::warn(kSecurityTarget, "registerDirectory refused: {}", security::grant_error_text(v.error));
    return v.error;
  }
  // A failed save is only logged. The result is still nullopt, so both commands tell the page that
  // the folder was granted.
  if (std::error_code ec = security::grant_allowed_dir(*dirs, *v.grant))
    lib::log::warn(target, "failed to persist allowed directory: {}", ec.message());
  return std::nullopt;
}

// Waits for the chooser's answer without holding a runtime thread.
// `picker` must outlive the wait (the caller holds it).
awaitable<std::optional<std::filesystem::path>> ask_for_folder(platform::FolderPicker& picker) {
  auto initiate = [&picker](auto handler) {
    // The handler asio passes in is move-only. Holding it in a shared_ptr keeps the picker's
    // callback copyable; copies share the one handler, which may be completed only once.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    picker.pick_folder(std::string(kPickerTitle), [shared](std::optional<std::filesystem::path> picked) {
      // Whatever thread the callback arrives on, the handler is posted to its own executor, so the
      // coroutine resumes there and not inside the picker's callback.
      auto exec = lib::asio::get_associated_executor(*shared);
      lib::asio::post(exec, [shared, picked = std::move(picked)]() mutable { std::move(*shared)(std::move(picked)); });
    });
  };
  co_return co_await lib::asio::async_initiate<const lib::asio::use_awaitable_t<>,
                                                void(std::optional<std::filesystem::path>)>(std::move(initiate),
                                                                                            lib::asio::use_awaitable);
}

value canceled() { return value{{"canceled", true}, {"filePaths", lib::json::array{}}}; }

// The page receives a path only after grant_folder has accepted it. `picker` stays in this
// coroutine's frame because both the wait and the later warning use it.
awaitable<value> dialog_open_directory(lib::Invocation inv) {
  auto picker = platform::folder_picker();
  auto picked = co_await ask_for_folder(*picker);
  if (!picked) co_return canceled();
  std::string path = picked->native();
  // The normalized spelling is both what is granted and what the page receives. If normalizing
  // gives nothing, the picked path is used as it is.
  if (auto n = security::normalize_path(path)) path = n->native();

  lib::AppContext* app = &inv.app();
  auto work = [app, path] { return grant_folder(*app, path, kDialogTarget, false); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  // A blocking task that itself failed counts as InvalidPath, so it is handled as a refusal and
  // never looks like a grant.
  GrantOutcome outcome = r.ok() ? *r : GrantOutcome(FolderGrantError::InvalidPath);
  if (!outcome) co_return value{{"canceled", false}, {"filePaths", lib::json::array{lib::json::string(path)}}};

  // The page gets the same reply as for a dismissed chooser, so the user learns the reason only
  // from this warning.
  picker->show_warning(std::string(kRefusedTitle), refused_text(*outcome));
  lib::log::warn(kDialogTarget, "refused picked folder {}: {}", path, security::grant_error_text(*outcome));
  co_return canceled();
}

awaitable<value> dialog_register_directory(lib::Invocation inv) {
  auto dir = inv.optional<std::string>("dirPath");
  if (!dir) co_return value{{"success", false}};
  lib::AppContext* app = &inv.app();
  // nullopt means granted, so the negation turns it into success true, and a reason such as
  // InvalidPath into success false.
  auto work = [app, path = *dir] { return value{{"success", !grant_folder(*app, path, kSecurityTarget, true)}}; };
  co_return co_await lib::reply_blocking(inv, std::move(work), [] { return value{{"success", false}}; });
}

}  // namespace

lib::CommandList dialog_commands() {
  return {
      lib::async_command("dialog_open_directory", dialog_open_directory),
      lib::async_command("dialog_register_directory", dialog_register_directory),
  };
}

}  // namespace quorvelle::bridge
