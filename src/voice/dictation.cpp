#include "voice/dictation.hpp"

#include "auth/account_service.hpp"
#include "lib/log.hpp"
#include "platform/random.hpp"

namespace quorvelle::voice {
namespace {

namespace asio = lib::asio;
constexpr std::string_view kDictationLog = "quorvelle_lib::voice";

VoiceService* find_service(lib::AppContext& app) { return app.state().try_get<VoiceService>(); }

void emit_both(lib::AppContext& app, std::string_view event, const json::value& payload) {
  app.emit_to("main", event, payload);
  app.emit_to("voice-widget", event, payload);
}

// The token, or nothing when the provider failed or gave a blank one.
asio::awaitable<std::optional<std::string>> signed_in_token(auth::AccessTokenProvider& tokens) {
  auto result = co_await tokens.provide_access_token();
  if (!result.token || auth::trim(*result.token).empty()) co_return std::nullopt;
  co_return result.token;
}

}  // namespace

void emit_voice_status(lib::AppContext& app, const VoiceStatus& status) {
  emit_both(app, "voice://status", voice_status_json(status));
}

void set_voice_idle(lib::AppContext& app, std::optional<std::string> error) {
  auto* service = find_service(app);
  if (service == nullptr) return;
  emit_voice_status(app, service->enter_idle(std::move(error)));
}

std::optional<std::string> voice_start(lib::AppContext& app, bool by_shortcut) {
  auto* service = find_service(app);
  if (service == nullptr) return std::string("voice is disabled");
  auto begun = service->begin(by_shortcut);
  if (auto* error = std::get_if<std::string>(&begun)) return *error;
  auto& start = std::get<VoiceService::Start>(begun);
  emit_voice_status(app, start.status);
  std::shared_ptr<WorkerReceiver> receiver(std::move(start.receiver));
  asio::co_spawn(app.runtime().executor(),
                 run_dictation_session(app, std::move(start.settings), std::move(receiver), start.by_shortcut),
                 [&app](std::exception_ptr e) {
                   if (!e) return;
                   lib::log::warn(kDictationLog, "the dictation run failed: {}", lib::describe_exception(e));
                   set_voice_idle(app, std::string("microphone worker unavailable"));
                 });
  return std::nullopt;
}

void stop_dictation(lib::AppContext& app, std::uint8_t message, bool from_shortcut) {
  if (auto* service = find_service(app)) service->stop(message, from_shortcut);
}

void cancel_dictation(lib::AppContext& app) { stop_dictation(app, kWorkerCancel, false); }

void on_voice_shortcut(lib::AppContext& app, bool pressed) {
  auto* service = find_service(app);
  if (service == nullptr) return;
  int change = service->shortcut_event(pressed);
  if (change > 0) (void)voice_start(app, true);
  if (change < 0) stop_dictation(app, kWorkerStop, true);
}

std::optional<std::string> register_voice_shortcut(ShortcutRegistry& shortcuts, const std::string& shortcut) {
  if (!shortcuts.register_shortcut(shortcut)) return std::string("shortcut unavailable");
  return std::nullopt;
}

std::optional<std::string> voice_set_settings(lib::AppContext& app, ShortcutRegistry& shortcuts,
                                              const VoiceSettings& next) {
  if (auto error = validate_voice_settings(next)) return error;
  auto* service = find_service(app);
  if (service == nullptr) return std::string("voice settings unavailable");
  if (auto busy = service->busy_for_settings()) return busy;
  const VoiceSettings old = service->settings();

  // A respelling of the same key and modifiers ("Shift+Ctrl+F9" for
  // "Ctrl+Shift+F9") keeps the one registration both texts stand for.
  const bool changed = !shortcuts.same_shortcut(old.shortcut, next.shortcut);
  bool unregister_old = false;
  bool registered_new = false;
  if (next.enabled) {
    if (!old.enabled || changed) {
      unregister_old = old.enabled && changed;
      if (!shortcuts.is_registered(next.shortcut)) {
        if (auto error = register_voice_shortcut(shortcuts, next.shortcut)) return error;
        registered_new = true;
      }
    }
  } else {
    unregister_old = old.enabled;
  }

  if (auto error = save_voice_settings(app.app_data_dir(), next)) {
    if (registered_new) shortcuts.unregister_shortcut(next.shortcut);
    return error;
  }
  if (unregister_old) shortcuts.unregister_shortcut(old.shortcut);
  service->replace_settings(next);
  emit_both(app, "voice://settings", voice_settings_json(next));
  return std::nullopt;
}

asio::awaitable<void> run_dictation_session(lib::AppContext& app, VoiceSettings settings,
                                            std::shared_ptr<WorkerReceiver> receiver, bool by_shortcut) {
  auto* service = find_service(app);
  if (service == nullptr) co_return;
  auto tokens = service->tokens();
  const DictationParts parts = service->parts();

  // A build without an account service cannot transcribe: say so before the
  // user is asked to speak.
  if (!tokens || !parts.cloud.service || !co_await signed_in_token(*tokens)) {
    set_voice_idle(app, std::string("not signed in"));
    co_return;
  }
  const unsigned limit = settings.provider == "openai" ? 300 : 600;
  CaptureObserver observer;
  observer.level = [&app](float level) { emit_both(app, "voice://level", json::value(static_cast<double>(level))); };
  auto capture = [parts, receiver, limit, observer] {
    return capture_microphone(*parts.audio, *receiver, limit, *parts.clock, observer);
  };
  auto captured = co_await lib::run_blocking(app.runtime(), std::move(capture));
  if (!captured.ok()) {
    set_voice_idle(app, std::string("microphone worker unavailable"));
    co_return;
  }
  if (captured->kind == CaptureResult::Kind::Cancelled) {
    set_voice_idle(app, std::nullopt);
    co_return;
  }
  if (captured->kind == CaptureResult::Kind::Error) {
    set_voice_idle(app, captured->error);
    co_return;
  }
  emit_voice_status(app, service->enter_transcribing());

  const std::string request_id = platform::random_uuid_v4();
  if (auto error = validate_voice_settings(settings)) {
    set_voice_idle(app, *error);
    co_return;
  }
  auto token = co_await signed_in_token(*tokens);
  if (!token) {
    set_voice_idle(app, std::string("not signed in"));
    co_return;
  }
  auto client = build_voice_cloud_client(parts.cloud);
  if (auto* error = std::get_if<std::string>(&client)) {
    set_voice_idle(app, *error);
    co_return;
  }
  auto wav = encode_wav(captured->samples);
  captured->samples = {};
  if (!wav) {
    set_voice_idle(app, std::string("invalid audio length"));
    co_return;
  }
  auto upload = [client = std::get<VoiceCloudClient>(std::move(client)), token = *token, wav = std::move(*wav),
                 settings, request_id] { return transcribe_blocking(client, token, wav, settings, request_id); };
  auto transcribed = co_await lib::run_blocking(app.runtime(), std::move(upload));
  if (!transcribed.ok()) {
    set_voice_idle(app, std::string("voice cloud unavailable"));
    co_return;
  }
  if (transcribed->index() == 1) {
    set_voice_idle(app, std::get<1>(*transcribed));
    co_return;
  }
  const std::string target = by_shortcut ? settings.output_target : std::string("clipboard");
  auto deliver = [output = parts.output, text = std::get<0>(std::move(*transcribed)), target] {
    return deliver_transcript(*output, text, target);
  };
  auto delivered = co_await lib::run_blocking(app.runtime(), std::move(deliver));
  std::optional<std::string> error = delivered.ok() ? *delivered : std::optional<std::string>("output unavailable");
  json::object done;
  done["requestId"] = request_id;
  emit_both(app, "voice://transcript", done);
  set_voice_idle(app, std::move(error));
}

asio::awaitable<std::variant<json::object, std::string>> voice_get_balance(lib::AppContext& app) {
  auto* service = find_service(app);
  if (service == nullptr || !service->tokens()) co_return std::string("not signed in");
  auto token = co_await signed_in_token(*service->tokens());
  if (!token) co_return std::string("not signed in");
  auto client = build_voice_cloud_client(service->parts().cloud);
  if (auto* error = std::get_if<std::string>(&client)) co_return *error;
  auto ask = [client = std::get<VoiceCloudClient>(std::move(client)), token = *token] {
    return credit_balance_blocking(client, token);
  };
  auto answer = co_await lib::run_blocking(app.runtime(), std::move(ask));
  if (!answer.ok()) co_return std::string("voice cloud unavailable");
  co_return std::move(*answer);
}

}  // namespace quorvelle::voice
