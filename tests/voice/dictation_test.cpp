// Dictation runs on a whole application context: the service's states and
// events, push to talk, the settings command's order of registering, saving
// and unregistering, and runs against a local HTTPS voice cloud (test CA),
// a scripted microphone and a recording desktop.
#include "voice/dictation.hpp"

#include "app/commands.hpp"
#include "app/lifecycle.hpp"

#include "auth/fake_https_server.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quorvelle::voice {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpsServer;
using testing::FakeRequest;
using testing::FakeResponse;

// The mutex lets a run ask for tokens on a runtime thread while the test goes on in its own.
// `answers` must hold at least one entry before the first call, because front() of an empty vector
// is undefined.
class ScriptedTokens : public auth::AccessTokenProvider {
 public:
  std::mutex mutex;
  std::vector<Result> answers;  // one per call; the last one repeats
  int calls = 0;
  // The awaitable form goes through the blocking one, so both draw on the same script and add to
  // the same `calls`.
  lib::asio::awaitable<Result> provide_access_token() override { co_return access_token(); }
  Result access_token() override {
    std::lock_guard lock(mutex);
    ++calls;
    Result r = answers.front();
    // The last entry is never removed, so front() stays valid. With "t" and then a blank token,
    // the first call gets "t" and later calls get the blank.
    if (answers.size() > 1) answers.erase(answers.begin());
    return r;
  }
};

// A microphone that hands over 100 ms of 48 kHz stereo audio as soon as it
// starts; unplugged (`present` false) it answers as the sound system does
// when there is no capture device.
class OneBufferAudio : public AudioBackend {
 public:
  // The counters are atomic because the capture raises them on its side while the test thread
  // polls them.
  std::atomic<int> opened{0};
  std::atomic<int> started{0};
  // Counted apart from `opened`, so a test can tell a mere question about the microphone from an
  // attempt to record.
  std::atomic<int> checked{0};
  std::atomic<bool> present{true};
  std::variant<AudioConfig, std::string> default_input() override {
    ++opened;
    if (!present) return std::string("no microphone available");
    return AudioConfig{48'000, 2, SampleFormat::F32};
  }
  std::optional<std::string> microphone_missing() override {
    ++checked;
    if (!present) return std::string("no microphone available");
    return std::nullopt;
  }
  std::unique_ptr<AudioStream> start(const AudioConfig&, StreamCallbacks callbacks) override {
    // 48,000 frames a second for 0.1 s with 2 channels make 9,600 interleaved floats. Mixed to
    // mono and brought down to 16 kHz that is 9,600 / 2 / 3 = 1,600 samples, or 3,200 bytes
    // (0x0C80) of 16-bit audio in the upload.
    std::vector<float> data(9'600, 0.25f);
    callbacks.f32(data.data(), data.size());
    // Raised after the callback has returned, so whoever sees the new count knows that the buffer
    // was already handed over. Counting first would let a stop overtake the audio.
    ++started;
    return std::make_unique<AudioStream>();
  }
};

class RecordingOutput : public TranscriptOutput {
 public:
  std::mutex mutex;
  std::vector<std::string> clipboard;
  std::vector<PasteKey> pastes;
  bool clipboard_works = true;
  bool paste_works = true;
  FocusedWindow focus = FocusedWindow::Other;
  bool set_clipboard(const std::string& text) override {
    std::lock_guard lock(mutex);
    // The list holds what really reached the clipboard, so a refused text leaves no entry.
    if (clipboard_works) clipboard.push_back(text);
    return clipboard_works;
  }
  FocusedWindow focused_window() override { return focus; }
  bool paste(PasteKey key) override {
    std::lock_guard lock(mutex);
    // Unlike the clipboard, a paste is noted even when it is set to fail: the list shows which
    // keys were tried, not which succeeded.
    pastes.push_back(key);
    return paste_works;
  }
};

// `calls` is the history in order and `registered` the present state. The settings tests need
// both, since a registration that is undone leaves its mark in the history alone.
class FakeShortcuts : public ShortcutRegistry {
 public:
  std::vector<std::string> calls;
  std::set<std::string> registered;
  bool refuse = false;
  bool is_registered(const std::string& s) override { return registered.count(s) != 0; }
  bool register_shortcut(const std::string& s) override {
    calls.push_back("register " + s);
    // The attempt is already logged here, so a refused shortcut shows up in `calls` but not in
    // `registered`.
    if (refuse) return false;
    registered.insert(s);
    return true;
  }
  void unregister_shortcut(const std::string& s) override {
    calls.push_back("unregister " + s);
    registered.erase(s);
  }
};

// Cuts the id out of the raw multipart body: the marker ends with the blank line that closes the
// part's headers, and the 36 characters after it are a UUID in text form. A body without that part
// gives an empty string.
std::string uploaded_request_id(const std::string& body) {
  const std::string marker = "name=\"request_id\"\r\n\r\n";
  auto at = body.find(marker);
  return at == std::string::npos ? "" : body.substr(at + marker.size(), 36);
}

// Builds a whole application around the fakes. The server's handler keeps `this`, so a Rig has to
// stay where it was constructed.
struct Rig {
  testing::TempDir home;
  FakeHttpsServer server;
  std::shared_ptr<ScriptedTokens> tokens = std::make_shared<ScriptedTokens>();
  std::shared_ptr<OneBufferAudio> audio = std::make_shared<OneBufferAudio>();
  std::shared_ptr<RecordingOutput> output = std::make_shared<RecordingOutput>();
  std::shared_ptr<testing::RecordingEvents> events = std::make_shared<testing::RecordingEvents>();
  std::shared_ptr<lib::AppContext> app;
  // Not owned: it points at the service held in the application's state and is valid as long as
  // `app` lives.
  VoiceService* service = nullptr;
  // The line break and the tab show whether a delivery flattened the text (pasting) or kept it
  // (copying). The handler reads this at each request, so a changed value counts from the next
  // upload on.
  std::string transcript_text = "first line\r\nsecond\tlast";

  explicit Rig(bool with_cloud = true) {
    tokens->answers = {{std::string("token-1"), ""}};
    DictationParts parts;
    parts.audio = audio;
    parts.clock = std::make_shared<SteadyCaptureClock>();
    parts.output = output;
    // Left unset, the service behaves like a build that has no voice cloud.
    if (with_cloud) parts.cloud.service = auth::AccountServiceConfig{server.base_url(), "anon"};
    // The local server's certificate comes from the test CA, so the client has to be told to
    // accept that authority.
    parts.cloud.http.ca_file = testing::test_certificates().ca;
    app = std::make_shared<lib::AppContext>(std::make_shared<lib::Runtime>(2, 4), events, home.path() / "data");
    service = &app->state().add(std::make_shared<VoiceService>(tokens, parts));
    // The answer repeats the request id found in the upload, because a transcript that carries
    // another id is refused as invalid.
    server.set_handler([this](const FakeRequest& r) {
      return FakeResponse{200, json::serialize(json::object{{"text", transcript_text},
                                                            {"request_id", uploaded_request_id(r.body)},
                                                            {"audio_seconds", 0.1},
                                                            {"credits", 1},
                                                            {"balance", 5}})};
    });
    // Dictation has to be on, or voice_start answers "voice is disabled". The default target also
    // makes push to talk paste.
    enable(true);
  }
  // The runtime is shut down before the members are destroyed, so its tasks do not run on into a
  // server, token source or output that is already gone.
  ~Rig() { app->runtime().shutdown(); }

  // Sets the settings on the service directly. This sends no event, so the tests can count events
  // from zero after it.
  void enable(bool on, std::string target = "focused-app") {
    auto s = service->settings();
    s.enabled = on;
    s.output_target = std::move(target);
    service->replace_settings(s);
  }

  // Events go to the main window and to the widget, so one window is picked to count each change
  // once. Level events come at the pace of the capture and would shift the indexes the tests rely
  // on.
  std::vector<testing::Event> main_events() const {
    std::vector<testing::Event> out;
    for (auto& e : events->events()) {
      if (e.window == "main" && e.name != "voice://level") out.push_back(e);
    }
    return out;
  }
  // Waits until the service has come back to idle after `statuses` status events.
  void wait_idle_after(std::size_t statuses) {
    // The count covers the whole life of the rig, not one run: a full dictation adds 3 (recording,
    // transcribing, idle), a cancelled recording 2. Looking at the idle state alone would also
    // accept the idle from before the run. The limit is 2,000 polls of 10 ms, about 20 seconds.
    for (int i = 0; i < 2000; ++i) {
      std::size_t n = 0;
      for (auto& e : main_events()) n += e.name == "voice://status" ? 1 : 0;
      if (n >= statuses && service->state() == "idle") return;
      std::this_thread::sleep_for(10ms);
    }
    // FAIL leaves this helper but not the test that called it, which goes on to its own checks.
    FAIL() << "the dictation did not end";
  }
  // Waits until `count` captures have their first buffer (a stop sent
  // before the capture begins ends it with nothing recorded).
  void wait_started(int count) {
    for (int i = 0; i < 2000 && audio->started < count; ++i) std::this_thread::sleep_for(5ms);
    // Fails on a timeout and also when more captures than expected have started. `count` is
    // cumulative: the second recording of a rig waits for 2.
    ASSERT_EQ(audio->started, count);
  }
  void wait_state(const std::string& state) {
    // A state shorter than the 5 ms between two polls could be missed, so wait only for one that
    // lasts, such as a transcription with a delayed answer.
    for (int i = 0; i < 2000 && service->state() != state; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(service->state(), state);
  }
};

// The expected payload of a status event. Payloads are compared as whole objects, so `error` must
// be present as null when there is none, and an additional key makes the comparison fail.
json::value status(const char* state, const char* error = nullptr) {
  return {{"state", state}, {"level", 0.0}, {"error", error ? json::value(error) : json::value(nullptr)}};
}

TEST(Dictation, PushToTalkRecordsTranscribesAndPastes) {
  Rig rig;
  on_voice_shortcut(*rig.app, true);
  on_voice_shortcut(*rig.app, true);  // key repeat: nothing more
  rig.wait_started(1);
  on_voice_shortcut(*rig.app, false);
  rig.wait_idle_after(3);

  auto events = rig.main_events();
  // Three status events and one transcript event. The repeated press added nothing.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].payload, status("recording"));
  EXPECT_EQ(events[1].payload, status("transcribing"));
  EXPECT_EQ(events[2].name, "voice://transcript");
  EXPECT_EQ(events[3].payload, status("idle"));
  auto requests = rig.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The id announced to the windows is the one that was uploaded, which ties the transcript to its
  // request.
  EXPECT_EQ(events[2].payload, (json::value{{"requestId", uploaded_request_id(requests[0].body)}}));
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer token-1");
  // The upload holds the 100 ms of audio: 1,600 samples.
  EXPECT_NE(requests[0].body.find(std::string("data\x80\x0c\0\0", 8)), std::string::npos);
  // For pasting, "\r\n" turns into one space and the tab into another, so the text arrives as a
  // single line.
  EXPECT_EQ(rig.output->clipboard, (std::vector<std::string>{"first line second last"}));
  EXPECT_EQ(rig.output->pastes, std::vector<PasteKey>{PasteKey::ControlV});
  // Every window hears the same, main first.
  auto all = rig.events->events();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].window, "main");
  EXPECT_EQ(all[1].window, "voice-widget");
}

TEST(Dictation, StartedFromTheUiCopiesOnlyAndIsNotEndedByTheShortcut) {
  Rig rig;
  EXPECT_EQ(voice_start(*rig.app, false), std::nullopt);
  // Busy from the moment the first start was accepted, even if the microphone has not begun yet.
  EXPECT_EQ(voice_start(*rig.app, false), std::optional<std::string>("voice is busy"));
  rig.wait_started(1);
  // The shortcut's press is refused (busy) but counts as held; its release
  // does not end a recording it did not start.
  on_voice_shortcut(*rig.app, true);
  EXPECT_TRUE(rig.service->shortcut_held());
  FakeShortcuts shortcuts;
  // Settings are refused while a dictation is going on, even when they equal the current ones.
  EXPECT_EQ(voice_set_settings(*rig.app, shortcuts, rig.service->settings()),
            std::optional<std::string>("voice is busy"));
  on_voice_shortcut(*rig.app, false);
  std::this_thread::sleep_for(120ms);  // two capture ticks: the recording goes on
  EXPECT_EQ(rig.service->state(), "recording");
  stop_dictation(*rig.app, kWorkerStop, false);
  rig.wait_idle_after(3);
  // The target is still "focused-app", yet the line break and tab survive and no key is sent: a
  // dictation started from the UI is delivered as a plain copy.
  EXPECT_EQ(rig.output->clipboard, (std::vector<std::string>{"first line\r\nsecond\tlast"}));
  EXPECT_TRUE(rig.output->pastes.empty());
}

TEST(Dictation, ShortcutWhileDisabledAndOrphanReleasesChangeNothing) {
  Rig rig;
  rig.enable(false);
  on_voice_shortcut(*rig.app, true);
  // A press that is refused because dictation is off does not count as held. That makes the
  // release below, after it was turned on again, one without a press.
  EXPECT_FALSE(rig.service->shortcut_held());
  EXPECT_EQ(voice_start(*rig.app, false), std::optional<std::string>("voice is disabled"));
  rig.enable(true);
  on_voice_shortcut(*rig.app, false);
  stop_dictation(*rig.app, kWorkerStop, false);
  cancel_dictation(*rig.app);
  // Looks at the unfiltered list, so neither window heard anything from the release, the stop or
  // the cancel while idle.
  EXPECT_TRUE(rig.events->events().empty());
  EXPECT_EQ(rig.service->state(), "idle");
}

// A run asks for a token twice, once before the microphone is opened and once after the capture,
// before the upload. The three runs here end between those two, at the first and at the second.
TEST(Dictation, CancelRecordingThenErrorsAreKeptUntilTheNextStart) {
  Rig rig;
  ASSERT_EQ(voice_start(*rig.app, false), std::nullopt);
  rig.wait_started(1);
  cancel_dictation(*rig.app);
  // A cancelled recording goes from "recording" straight to "idle", without "transcribing" in
  // between.
  rig.wait_idle_after(2);
  EXPECT_EQ(rig.main_events().back().payload, status("idle"));
  EXPECT_EQ(rig.server.request_count(), 0u);

  // Signed out: the microphone is never opened.
  rig.tokens->answers = {{std::nullopt, "not signed in"}};
  // Taken before the signed-out run, to show that it leaves the count alone and that the run after
  // it adds exactly one.
  int opened = rig.audio->opened;
  ASSERT_EQ(voice_start(*rig.app, false), std::nullopt);
  // Two more statuses, 2 + 2 = 4: the signed-out run still announces "recording" before it ends
  // with its error.
  rig.wait_idle_after(4);
  EXPECT_EQ(rig.main_events().back().payload, status("idle", "not signed in"));
  EXPECT_EQ(rig.audio->opened, opened);
  // The error stays readable from the service after the event has passed, for a view that opens
  // later.
  EXPECT_EQ(json::value(voice_status_json(rig.service->status())), status("idle", "not signed in"));

  // Signed in for the first check, blank for the second: after the capture.
  rig.tokens->answers = {{std::string("t"), ""}, {std::string("  "), ""}};
  ASSERT_EQ(voice_start(*rig.app, false), std::nullopt);
  EXPECT_EQ(rig.service->last_error(), std::nullopt) << "a start clears the last error";
  rig.wait_started(2);
  stop_dictation(*rig.app, kWorkerStop, false);
  // This run gets as far as transcribing and adds three: 4 + 3 = 7.
  rig.wait_idle_after(7);
  EXPECT_EQ(rig.main_events().back().payload, status("idle", "not signed in"));
  EXPECT_EQ(rig.audio->opened, opened + 1);
  // One call in the cancelled run, one in the signed-out run and two in this one: 1 + 1 + 2 = 4.
  // Replacing `answers` does not reset the count.
  EXPECT_EQ(rig.tokens->calls, 4);
  // A token of spaces counts as not signed in, so nothing is uploaded with it.
  EXPECT_EQ(rig.server.request_count(), 0u);
}

TEST(Dictation, CancelWhileTranscribingDoesNothing) {
  Rig rig;
  rig.server.set_handler([&](const FakeRequest& r) {
    FakeResponse answer{200, json::serialize(json::object{{"text", ""},
                                                          {"request_id", uploaded_request_id(r.body)},
                                                          {"audio_seconds", 1},
                                                          {"credits", 1},
                                                          {"balance", 5}})};
    // Keeps the service in "transcribing" long enough for the 5 ms polls to see it and for the
    // cancel to fall inside it.
    answer.delay = 300ms;
    return answer;
  });
  ASSERT_EQ(voice_start(*rig.app, false), std::nullopt);
  rig.wait_started(1);
  stop_dictation(*rig.app, kWorkerStop, false);
  rig.wait_state("transcribing");
  cancel_dictation(*rig.app);
  // The same three statuses as an undisturbed run: once the capture is over, a cancel no longer
  // changes the course.
  rig.wait_idle_after(3);
  auto events = rig.main_events();
  // The transcript event is sent for an empty text as well. Only the delivery is skipped.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].name, "voice://transcript");
  EXPECT_EQ(events[3].payload, status("idle"));
  EXPECT_TRUE(rig.output->clipboard.empty()) << "an empty transcript touches nothing";
}

TEST(Dictation, StoppingEverythingCancelsARecording) {
  Rig rig;
  ASSERT_EQ(voice_start(*rig.app, false), std::nullopt);
  rig.wait_started(1);
  // The general stop reaches dictation too. Both forms are tried: this one in the calling thread,
  // and below the one that works in the background and is waited for.
  app::stop_all_agents(*rig.app);
  rig.wait_idle_after(2);
  EXPECT_EQ(rig.main_events().back().payload, status("idle"));

  ASSERT_EQ(voice_start(*rig.app, false), std::nullopt);
  rig.wait_started(2);
  app::stop_all_agents_async(*rig.app);
  app::wait_for_stop_all();
  // 2 + 2 = 4: the second cancelled recording adds "recording" and "idle" again.
  rig.wait_idle_after(4);
  EXPECT_EQ(rig.main_events().back().payload, status("idle"));
  EXPECT_EQ(rig.server.request_count(), 0u) << "nothing was uploaded";
}

TEST(Dictation, BuildWithoutAccountServiceSaysNotSignedInBeforeRecording) {
  Rig rig(false);
  ASSERT_EQ(voice_start(*rig.app, false), std::nullopt);
  rig.wait_idle_after(2);
  EXPECT_EQ(rig.main_events().back().payload, status("idle", "not signed in"));
  // The missing cloud is noticed before the capture, so nobody speaks into a recording that could
  // not be sent.
  EXPECT_EQ(rig.audio->opened, 0);
}

// The status command as a view asks it when it shows.
json::value status_reply(lib::AppContext& app) {
  struct Answer : lib::Responder {
    std::promise<json::value> value;
    void resolve(json::value v) override { value.set_value(std::move(v)); }
    // A rejection is passed on as an object of its own, so the comparison in the test fails and
    // shows the text.
    void reject(std::string text) override { value.set_value(json::object{{"rejected", text}}); }
  };
  auto answer = std::make_shared<Answer>();
  // The future is taken before the command runs, since the answer may come while invoke is still
  // at work or later from another thread. get() blocks until one of the two methods was called, so
  // the command must answer in every case.
  auto got = answer->value.get_future();
  app.invoke(lib::CommandCall{"voice_get_status", {}, "main", answer});
  return got.get();
}

TEST(Dictation, WithoutAMicrophoneTheStatusSaysSoBeforeAnyRecording) {
  Rig rig;
  // The rig registers no commands itself, and invoke finds "voice_get_status" by name.
  app::register_commands(rig.app->commands());
  rig.audio->present = false;
  EXPECT_EQ(
      status_reply(*rig.app),
      (json::value{{"state", "idle"}, {"level", 0.0}, {"error", nullptr}, {"unavailable", "no microphone available"}}));
  EXPECT_EQ(rig.audio->opened, 0) << "asking opened no recording";
  EXPECT_TRUE(rig.main_events().empty()) << "asking changed nothing";

  // Asked again once a microphone is connected: nothing stands in the way.
  rig.audio->present = true;
  // Compared with a payload that has no "unavailable" key: the key is left out when nothing stands
  // in the way, not set to null.
  EXPECT_EQ(status_reply(*rig.app), status("idle"));

  // A build without the voice cloud says that first, microphone or not.
  Rig no_cloud(false);
  no_cloud.audio->present = false;
  EXPECT_EQ(no_cloud.service->unavailable(), "voice cloud is not configured");
  // The cloud is looked at first and settles the answer, so the sound system was not even asked.
  EXPECT_EQ(no_cloud.audio->checked, 0);
}

TEST(Dictation, CloudErrorsAndDeliveryErrorsEndTheRun) {
  Rig rig;
  rig.server.set_handler([](const FakeRequest&) { return FakeResponse{429, "{}"}; });
  ASSERT_EQ(voice_start(*rig.app, false), std::nullopt);
  rig.wait_started(1);
  stop_dictation(*rig.app, kWorkerStop, false);
  rig.wait_idle_after(3);
  // The 429 of the server reaches the windows as the error of the final idle status.
  EXPECT_EQ(rig.main_events().back().payload, status("idle", "too many transcription requests"));

  rig.server.set_handler([](const FakeRequest& r) {
    return FakeResponse{200, json::serialize(json::object{{"text", "hi"},
                                                          {"request_id", uploaded_request_id(r.body)},
                                                          {"audio_seconds", 1},
                                                          {"credits", 1},
                                                          {"balance", 5}})};
  });
  rig.output->paste_works = false;
  // Started by the shortcut on purpose: a dictation started from the UI would only copy and never
  // meet the failing paste.
  on_voice_shortcut(*rig.app, true);
  rig.wait_started(2);
  on_voice_shortcut(*rig.app, false);
  rig.wait_idle_after(6);
  auto events = rig.main_events();
  // The transcript is announced before the run ends with the error, so a failed paste does not
  // hide it.
  EXPECT_EQ(events[events.size() - 2].name, "voice://transcript");
  EXPECT_EQ(events.back().payload, status("idle", "paste unavailable; transcript copied to clipboard"));
  EXPECT_EQ(rig.output->clipboard, (std::vector<std::string>{"hi"}));
}

TEST(VoiceSetSettings, RegistersSavesThenUnregisters) {
  Rig rig;
  // Starts from off, so the first accepted command has to register its shortcut.
  rig.enable(false);
  FakeShortcuts shortcuts;
  auto file = rig.home.path() / "data" / "voice-settings.json";
  VoiceSettings on{true, "groq", "whisper-large-v3", "en", "Ctrl+F8", "clipboard"};

  // A model that is not supported is refused before a shortcut is touched: the list checked below
  // holds just the later registration.
  EXPECT_EQ(voice_set_settings(*rig.app, shortcuts, VoiceSettings{true, "groq", "whisper-1", "en", "F8", "clipboard"}),
            std::optional<std::string>("unsupported provider or model"));
  EXPECT_EQ(voice_set_settings(*rig.app, shortcuts, on), std::nullopt);
  EXPECT_EQ(shortcuts.calls, (std::vector<std::string>{"register Ctrl+F8"}));
  EXPECT_EQ(rig.service->settings(), on);
  EXPECT_EQ(read_voice_settings_file(file), on);
  auto events = rig.events->events();
  // One accepted change, sent to two windows. The refused command before it sent nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "voice://settings");
  EXPECT_EQ(events[0].payload, json::value(voice_settings_json(on)));
  EXPECT_EQ(events[1].window, "voice-widget");

  // The same enabled shortcut again: not registered again.
  on.language = "auto";
  EXPECT_EQ(voice_set_settings(*rig.app, shortcuts, on), std::nullopt);
  EXPECT_EQ(shortcuts.calls.size(), 1u);

  // A new shortcut: the new one registered before, the old one unregistered after the save.
  VoiceSettings moved = on;
  moved.shortcut = "Alt+F10";
  EXPECT_EQ(voice_set_settings(*rig.app, shortcuts, moved), std::nullopt);
  // The order matters: registering first means a refusal leaves the old shortcut working, and
  // unregistering last means a failed save does too.
  EXPECT_EQ(shortcuts.calls, (std::vector<std::string>{"register Ctrl+F8", "register Alt+F10", "unregister Ctrl+F8"}));

  // A shortcut another program holds: nothing changes.
  shortcuts.refuse = true;
  VoiceSettings taken = moved;
  taken.shortcut = "F12";
  EXPECT_EQ(voice_set_settings(*rig.app, shortcuts, taken), std::optional<std::string>("shortcut unavailable"));
  EXPECT_EQ(rig.service->settings(), moved);
  shortcuts.refuse = false;

  // The file cannot be written: the new registration is undone, the old one stays.
  std::filesystem::remove_all(rig.home.path() / "data");
  // A plain file in place of the folder makes the save fail after the new shortcut was registered,
  // which is the step that has to be undone.
  testing::write_file(rig.home.path() / "data", "a file where the folder should be");
  shortcuts.calls.clear();
  EXPECT_EQ(voice_set_settings(*rig.app, shortcuts, taken), std::optional<std::string>("voice settings unavailable"));
  EXPECT_EQ(shortcuts.calls, (std::vector<std::string>{"register F12", "unregister F12"}));
  EXPECT_EQ(shortcuts.registered, (std::set<std::string>{"Alt+F10"}));
  EXPECT_EQ(rig.service->settings(), moved);
  // Clears the way again, so that the next save can create the folder anew.
  std::filesystem::remove(rig.home.path() / "data");

  // Turning dictation off unregisters after the file was written.
  shortcuts.calls.clear();
  VoiceSettings off = moved;
  off.enabled = false;
  EXPECT_EQ(voice_set_settings(*rig.app, shortcuts, off), std::nullopt);
  // Nothing is registered when turning off. The shortcut to give up is the one from the settings
  // before the change.
  EXPECT_EQ(shortcuts.calls, (std::vector<std::string>{"unregister Alt+F10"}));
  EXPECT_EQ(read_voice_settings_file(file), off);
}

TEST(Delivery, TargetsControlCharactersAndFailures) {
  struct Case {
    std::string text;
    const char* target;
    const char* error;   // nullptr: success
    const char* placed;  // nullptr: clipboard untouched
    int pastes;
  };
  // For pasting, a run of line breaks and tabs becomes one space while spaces stay: in "  a \n\n\t
  // b" the run gives one space between two existing ones, so three in all. Other control
  // characters are refused for both targets, also the two-byte U+0085 (C2 85), while the no-break
  // space U+00A0 (C2 A0) passes. A refused text leaves the clipboard as it was.
  const Case cases[] = {
      {"one\r\ntwo\tthree", "focused-app", nullptr, "one two three", 1},
      {"one\r\ntwo\tthree", "clipboard", nullptr, "one\r\ntwo\tthree", 0},
      {"  a \n\n\t b", "focused-app", nullptr, "  a   b", 1},
      {"bell\x07", "clipboard", "transcript contains unsupported control characters", nullptr, 0},
      {"next\xC2\x85line", "focused-app", "transcript contains unsupported control characters", nullptr, 0},
      {"del\x7F", "clipboard", "transcript contains unsupported control characters", nullptr, 0},
      {"caf\xC3\xA9 \xC2\xA0ok", "clipboard", nullptr, "caf\xC3\xA9 \xC2\xA0ok", 0},
      {"", "focused-app", nullptr, nullptr, 0},
      {"\r\n", "clipboard", nullptr, "\r\n", 0},
      {"hi", "paste", "unsupported output target", nullptr, 0},
  };
  for (const auto& c : cases) {
    RecordingOutput out;
    auto error = deliver_transcript(out, c.text, c.target);
    EXPECT_EQ(error, c.error ? std::optional<std::string>(c.error) : std::nullopt) << c.text;
    EXPECT_EQ(out.clipboard, c.placed ? std::vector<std::string>{c.placed} : std::vector<std::string>{}) << c.text;
    EXPECT_EQ(out.pastes.size(), static_cast<std::size_t>(c.pastes)) << c.text;
  }
  RecordingOutput broken;
  broken.clipboard_works = false;
  EXPECT_EQ(deliver_transcript(broken, "x", "focused-app"), std::optional<std::string>("clipboard unavailable"));
  // If the clipboard could not be set, a paste would insert whatever was on it before, so no key
  // may be sent.
  EXPECT_TRUE(broken.pastes.empty());
}

// Terminals pass Ctrl+V on to the program in them (a quoted insert in the
// shell, block selection in the editor): the program's own windows get the
// key their terminals, editor and fields all paste on.
TEST(Delivery, ThePasteKeyFollowsTheFocusedWindow) {
  struct Case {
    FocusedWindow focus;
    bool keys_work;
    // The keys that were tried, which includes the one that failed in the third case.
    std::vector<PasteKey> pastes;
    const char* error;
  };
  const char* unpasted = "paste unavailable; transcript copied to clipboard";
  const Case cases[] = {
      {FocusedWindow::Other, true, {PasteKey::ControlV}, nullptr},
      {FocusedWindow::Page, true, {PasteKey::ShiftInsert}, nullptr},
      {FocusedWindow::Page, false, {PasteKey::ShiftInsert}, unpasted},
      // Nothing in the widget takes text, and where the user was before it
      // is not known: the text stays on the clipboard and no key is sent.
      {FocusedWindow::VoiceWidget, true, {}, unpasted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.focus));
    RecordingOutput out;
    out.focus = c.focus;
    out.paste_works = c.keys_work;
    auto error = deliver_transcript(out, "ls -la\n", "focused-app");
    EXPECT_EQ(error, c.error ? std::optional<std::string>(c.error) : std::nullopt);
    // The text is on the clipboard in every case, also where no key is sent, so the user can still
    // paste it by hand. The line break at the end has become a space, which keeps a shell from
    // running the command at once.
    EXPECT_EQ(out.clipboard, std::vector<std::string>{"ls -la "});
    EXPECT_EQ(out.pastes, c.pastes);
  }
  // The clipboard target sends no key wherever the focus is.
  RecordingOutput page;
  page.focus = FocusedWindow::Page;
  EXPECT_EQ(deliver_transcript(page, "x", "clipboard"), std::nullopt);
  EXPECT_TRUE(page.pastes.empty());
}

// A desktop without a window manager: the root (100), this program's page
// window (10) with a child (11) inside it, its dictation widget (20), and
// another program's window (30) with a child (31). Wherever the keys go
// decides the paste key.
TEST(Delivery, TheFocusedWindowIsWhereTheKeysGo) {
  constexpr unsigned long root = 100, page = 10, inside_page = 11, widget = 20, other = 30, inside_other = 31;
  // `gone` has no entry in the parent map below, like a window that was closed after it got the
  // focus.
  constexpr unsigned long gone = 40, none = WindowTree::kNone, pointer_root = WindowTree::kPointerRoot;
  // From child to parent. The root has no entry, so a walk upwards ends there.
  const std::map<unsigned long, unsigned long> parents = {
      {page, root}, {inside_page, page}, {widget, root}, {other, root}, {inside_other, other}};
  struct Case {
    const char* what;
    unsigned long focus;
    unsigned long pointer;  // the deepest window under the pointer
    FocusedWindow expected;
  };
  // In the cases with a real focus the pointer is put over some other window, to show that it is
  // ignored. It decides only when the focus is the root or pointer-root. With no focus it does not
  // count, even over the page.
  const Case cases[] = {
      {"the page window", page, inside_other, FocusedWindow::Page},
      {"a window inside the page", inside_page, root, FocusedWindow::Page},
      {"the dictation widget", widget, page, FocusedWindow::VoiceWidget},
      {"another program's window", inside_other, page, FocusedWindow::Other},
      {"pointer-root over the page", pointer_root, inside_page, FocusedWindow::Page},
      {"pointer-root over another program", pointer_root, inside_other, FocusedWindow::Other},
      // No window manager, or the focused window closed: the root has the
      // focus and the keys go to the window under the pointer.
      {"the root with the pointer over the page", root, inside_page, FocusedWindow::Page},
      {"the root with the pointer over the widget", root, widget, FocusedWindow::VoiceWidget},
      {"the root with the pointer over another program", root, other, FocusedWindow::Other},
      {"the root with the pointer over no window", root, root, FocusedWindow::Other},
      {"no focus", none, page, FocusedWindow::Other},
      {"a window that went away", gone, page, FocusedWindow::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WindowTree tree;
    tree.root = root;
    tree.focus = c.focus;
    tree.own = {{page, "main"}, {widget, "voice-widget"}};
    // Holds a reference to the current case, which is fine as the tree does not outlive the loop
    // pass.
    tree.under_pointer = [&c] { return c.pointer; };
    // The walk goes from the focused window up to one in `own`: 11 leads to 10, which is "main",
    // so the page. 31 leads to 30 and then to the root without a match, so another program. An
    // unknown window ends the walk at once.
    tree.parent = [&parents](unsigned long w) -> std::optional<unsigned long> {
      auto it = parents.find(w);
      if (it == parents.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(resolve_focused_window(tree), c.expected);
  }
}

}  // namespace
}  // namespace quorvelle::voice
