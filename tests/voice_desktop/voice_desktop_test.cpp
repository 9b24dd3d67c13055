// Dictation against the real desktop parts: a PulseAudio server whose
// default source is a pipe the test feeds, and an X server (Xvfb) for the
// key grab, the clipboard, the paste keys and the widget window. The test
// layer scripts/test-layers/voice-desktop starts both and sets
// QV_TEST_PULSE_FIFO and QV_TEST_XVFB; without them these tests skip (they
// would record a real microphone and type into a real desktop).
#include "voice/capture.hpp"
#include "voice/dictation.hpp"
#include "voice/pulse_audio.hpp"
#include "voice/shortcut_registry.hpp"

#include "auth/fake_https_server.hpp"
#include "shell/plugins.hpp"
#include "support/main_loop.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numbers>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace quorvelle::voice {
namespace {

using namespace std::chrono_literals;

const char* pulse_fifo() { return std::getenv("QV_TEST_PULSE_FIFO"); }

// PulseAudio's client keeps its cookie, and GTK its settings, under the home
// they see (GLib reads it once): in the layer, one of this process's own for
// all its tests.
class DesktopHome : public ::testing::Environment {
 public:
  void SetUp() override {
    if (pulse_fifo() != nullptr) home_ = std::make_unique<testing::OwnHome>();
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<testing::OwnHome> home_;
};
[[maybe_unused]] ::testing::Environment* const kDesktopHome = ::testing::AddGlobalTestEnvironment(new DesktopHome);

TEST(RealCapture, OneSecondOfSineFromThePipeSourceGivesSixteenThousandSamples) {
  if (pulse_fifo() == nullptr) GTEST_SKIP() << "needs the voice-desktop test layer's PulseAudio server";
  PulseAudioBackend audio;
  SteadyCaptureClock clock;
  auto channel = make_worker_channel();
  auto& sender = channel.first;
  auto& receiver = channel.second;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t kept = 0;
  std::vector<float> levels;
  CaptureObserver observer;
  observer.progress = [&](std::size_t n) {
    std::lock_guard lock(mutex);
    kept = n;
    changed.notify_all();
  };
  observer.level = [&](float l) {
    std::lock_guard lock(mutex);
    levels.push_back(l);
  };
  CaptureResult result;
  std::thread capture([&] { result = capture_microphone(audio, *receiver, 600, clock, observer); });

  // The source reads 48 kHz stereo float: one second of a 440 Hz sine at 0.5.
  std::vector<float> frames(48'000 * 2);
  for (std::size_t i = 0; i < 48'000; ++i) {
    float v = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48'000.0));
    frames[2 * i] = v;
    frames[2 * i + 1] = v;
  }
  // Written in two halves, the second more than 50 ms after the capture
  // began, so that at least one level goes out however fast the pipe is read.
  std::ofstream fifo(pulse_fifo(), std::ios::binary);
  auto write_half = [&](std::size_t half) {
    fifo.write(reinterpret_cast<const char*>(frames.data() + half * 48'000), 48'000 * 4);
    fifo.flush();
  };
  auto wait_for_samples = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    bool arrived = changed.wait_for(lock, 60s, [&] { return kept >= n; });
    EXPECT_TRUE(arrived) << "only " << kept << " samples arrived";
  };
  write_half(0);
  wait_for_samples(7'990);
  std::this_thread::sleep_for(60ms);
  write_half(1);
  fifo.close();
  wait_for_samples(16'000);
  sender->send(kWorkerStop);
  capture.join();
  ASSERT_EQ(result.kind, CaptureResult::Kind::Audio) << result.error;
  // Any silence the source adds around the pipe's data is zero; the sine is
  // 16,000 samples (48,000 frames, three per sample).
  std::size_t first = 0, last = result.samples.size();
  while (first < last && result.samples[first] == 0) ++first;
  while (last > first && result.samples[last - 1] == 0) --last;
  EXPECT_NEAR(static_cast<double>(last - first), 16'000.0, 4.0);
  double squares = 0;
  for (std::size_t i = first; i < last; ++i) squares += std::pow(result.samples[i] / 32767.0, 2);
  EXPECT_NEAR(std::sqrt(squares / static_cast<double>(last - first)), 0.5 / std::numbers::sqrt2, 0.01);
  std::lock_guard lock(mutex);
  ASSERT_FALSE(levels.empty());
  // A buffer's level is the RMS of that buffer: at most the sine's, less
  // when the buffer also holds silence.
  float loudest = *std::max_element(levels.begin(), levels.end());
  EXPECT_GT(loudest, 0.2f);
  EXPECT_LE(loudest, 0.5 / std::numbers::sqrt2 + 0.005);
}

TEST(RealCapture, AMissingServerMeansNoMicrophone) {
  if (pulse_fifo() == nullptr) GTEST_SKIP() << "needs the voice-desktop test layer's PulseAudio server";
  const char* server = std::getenv("PULSE_SERVER");
  std::string saved = server ? server : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse.sock", 1);
  PulseAudioBackend audio;
  auto device = audio.default_input();
  auto missing = audio.microphone_missing();
  setenv("PULSE_SERVER", saved.c_str(), 1);
  ASSERT_TRUE(std::holds_alternative<std::string>(device));
  EXPECT_EQ(std::get<std::string>(device), "no microphone available");
  EXPECT_EQ(missing, "no microphone available");
}

// A machine without a sound card: the server's only source is the monitor of
// its dummy output. That is no microphone, before and at a recording.
TEST(RealCapture, OnlyAnOutputsMonitorIsNoMicrophone) {
  if (pulse_fifo() == nullptr) GTEST_SKIP() << "needs the voice-desktop test layer's PulseAudio server";
  PulseAudioBackend audio;
  EXPECT_EQ(audio.microphone_missing(), std::nullopt) << "the pipe source is a microphone";
  ASSERT_EQ(std::system("pactl unload-module module-pipe-source"), 0);
  std::string sources;
  if (FILE* p = popen("pactl list short sources", "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) sources += buf;
    pclose(p);
  }
  auto missing = audio.microphone_missing();
  auto device = audio.default_input();
  std::string reload = std::string("pactl load-module module-pipe-source source_name=mic file=") + pulse_fifo() +
                       " format=float32le rate=48000 channels=2 >/dev/null && pactl set-default-source mic";
  EXPECT_EQ(std::system(reload.c_str()), 0);
  EXPECT_NE(sources.find(".monitor"), std::string::npos) << "the server still has a source: " << sources;
  EXPECT_EQ(missing, "no microphone available") << sources;
  ASSERT_TRUE(std::holds_alternative<std::string>(device)) << "recorded from an output's monitor";
  EXPECT_EQ(std::get<std::string>(device), "no microphone available");
  EXPECT_EQ(audio.microphone_missing(), std::nullopt) << "the microphone is back";
}

TEST(RealCapture, UnloadingTheSourceWhileRecordingIsADisconnect) {
  if (pulse_fifo() == nullptr) GTEST_SKIP() << "needs the voice-desktop test layer's PulseAudio server";
  PulseAudioBackend audio;
  SteadyCaptureClock clock;
  auto channel = make_worker_channel();
  // The sender stays alive (in `channel`) so that the channel stays open.
  auto& receiver = channel.second;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t kept = 0;
  CaptureObserver observer;
  observer.progress = [&](std::size_t n) {
    std::lock_guard lock(mutex);
    kept = n;
    changed.notify_all();
  };
  CaptureResult result;
  std::thread capture([&] { result = capture_microphone(audio, *receiver, 600, clock, observer); });
  {
    std::vector<float> some(4'800 * 2, 0.1f);
    std::ofstream fifo(pulse_fifo(), std::ios::binary);
    fifo.write(reinterpret_cast<const char*>(some.data()), static_cast<std::streamsize>(some.size() * 4));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return kept > 0; }));
  }
  ASSERT_EQ(std::system("pactl unload-module module-pipe-source"), 0);
  capture.join();
  std::string reload = std::string("pactl load-module module-pipe-source source_name=mic file=") + pulse_fifo() +
                       " format=float32le rate=48000 channels=2 >/dev/null && pactl set-default-source mic";
  EXPECT_EQ(std::system(reload.c_str()), 0);
  EXPECT_EQ(result.kind, CaptureResult::Kind::Error);
  EXPECT_EQ(result.error, "microphone disconnected");
  EXPECT_TRUE(result.samples.empty());
}

// ---- the X server ------------------------------------------------------------

using Clock = std::chrono::steady_clock;
using testing::pump_until;

// The output of a shell command, read on a thread while the main loop runs
// (the clipboard's owner is this process: xclip asks it).
std::string run_pumping(const std::string& command) {
  std::string out;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    FILE* p = popen(command.c_str(), "r");
    char buf[4096];
    std::size_t n = 0;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p != nullptr) pclose(p);
    done = true;
  });
  pump_until([&] { return done.load(); });
  reader.join();
  return out;
}

// Presses or releases a key from a client of its own, as another program would.
void inject_key(KeySym sym, bool press) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), press ? True : False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("QV_TEST_XVFB") == nullptr || pulse_fifo() == nullptr) return;
    if (!gtk_init_check(nullptr, nullptr)) return;
    // This thread is the main loop's: run_on_main from other threads queues to it.
    g_main_context_acquire(nullptr);
    XkbSetDetectableAutoRepeat(gdk_x11_display_get_xdisplay(gdk_display_get_default()), True, nullptr);
    ready_ = true;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs the voice-desktop test layer (Xvfb and its PulseAudio server)";
  }
  static inline bool ready_ = false;
};

class ScriptedTokens : public auth::AccessTokenProvider {
 public:
  lib::asio::awaitable<Result> provide_access_token() override { co_return access_token(); }
  Result access_token() override { return {std::string("desk-token"), ""}; }
};

std::string uploaded_request_id(const std::string& body) {
  const std::string marker = "name=\"request_id\"\r\n\r\n";
  auto at = body.find(marker);
  return at == std::string::npos ? "" : body.substr(at + marker.size(), 36);
}

// The keys a focused window of this process receives.
struct KeyWindow {
  GtkWidget* window = nullptr;
  std::vector<std::pair<guint, GdkModifierType>> presses;
  KeyWindow() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
    g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                       static_cast<KeyWindow*>(self)->presses.emplace_back(e->keyval,
                                                                           static_cast<GdkModifierType>(e->state));
                       return TRUE;
                     }),
                     this);
    gtk_widget_show_all(window);
    pump_until([&] { return gtk_widget_get_mapped(window) != FALSE; });
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XSetInputFocus(dpy, gdk_x11_window_get_xid(gtk_widget_get_window(window)), RevertToParent, CurrentTime);
    XSync(dpy, False);
  }
  ~KeyWindow() { gtk_widget_destroy(window); }
};

TEST_F(DesktopTest, HoldingF9RecordsAndReleasingPastesTheTranscriptIntoTheFocusedWindow) {
  testing::TempDir home;
  testing::FakeHttpsServer server([](const testing::FakeRequest& r) {
    return testing::FakeResponse{200, R"({"text":"hello\r\nfrom the desk","request_id":")" +
                                          uploaded_request_id(r.body) +
                                          R"(","audio_seconds":0.5,"credits":1,"balance":2})"};
  });
  auto events = std::make_shared<testing::RecordingEvents>();
  auto app = std::make_shared<lib::AppContext>(std::make_shared<lib::Runtime>(2, 4), events, home.path());
  DictationParts parts = default_dictation_parts();
  parts.cloud.service = auth::AccountServiceConfig{server.base_url(), "anon"};
  parts.cloud.http.ca_file = testing::test_certificates().ca;
  auto& service = app->state().add(std::make_shared<VoiceService>(std::make_shared<ScriptedTokens>(), parts));
  // Static: the plugin's X event filter stays installed for the process.
  static shell::GlobalShortcutPlugin plugin;
  GlobalShortcutRegistry shortcuts(&plugin, *app, true);
  struct Ungrab {
    GlobalShortcutRegistry& r;
    ~Ungrab() { r.unregister_shortcut("F9"); }
  } ungrab{shortcuts};
  VoiceSettings settings;
  settings.output_target = "focused-app";
  settings.enabled = true;
  ASSERT_EQ(voice_set_settings(*app, shortcuts, settings), std::nullopt);
  EXPECT_TRUE(plugin.is_registered("F9"));
  KeyWindow target;

  auto has_event = [&](std::string_view name) {
    for (const auto& e : events->events()) {
      if (e.name == name) return true;
    }
    return false;
  };
  inject_key(XK_F9, true);
  inject_key(XK_F9, true);  // a repeat: dropped
  ASSERT_TRUE(pump_until([&] { return service.state() == "recording"; }));
  // The recording stream is connected (what the source reads before that is lost).
  ASSERT_TRUE(pump_until([] { return !run_pumping("pactl list short source-outputs").empty(); }));
  // Audio in 20 ms pieces until a level shows the recording has some (a
  // level goes out at most every 50 ms, so the feed must last that long).
  std::atomic<bool> enough{false};
  std::thread feeder([&] {
    std::vector<float> piece(960 * 2, 0.3f);
    std::ofstream fifo(pulse_fifo(), std::ios::binary);
    while (!enough) {
      fifo.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size() * 4));
      fifo.flush();
      std::this_thread::sleep_for(20ms);
    }
  });
  bool leveled = pump_until([&] { return has_event("voice://level"); });
  enough = true;
  feeder.join();
  ASSERT_TRUE(leveled) << json::serialize(voice_status_json(service.status()));
  inject_key(XK_F9, false);
  ASSERT_TRUE(pump_until([&] { return has_event("voice://transcript") && service.state() == "idle"; }));
  EXPECT_EQ(service.last_error(), std::nullopt);
  ASSERT_EQ(server.request_count(), 1u);

  EXPECT_EQ(run_pumping("xclip -o -selection clipboard"), "hello from the desk");
  ASSERT_TRUE(pump_until([&] {
    for (auto& [key, state] : target.presses) {
      if (key == GDK_KEY_v && (state & GDK_CONTROL_MASK) != 0) return true;
    }
    return false;
  }));
  // Control went down before V; nothing else was pressed.
  ASSERT_EQ(target.presses.size(), 2u);
  EXPECT_EQ(target.presses[0].first, static_cast<guint>(GDK_KEY_Control_L));
  app->runtime().shutdown();
}

// Whether another X client can grab the key with these modifiers; false
// while this process holds the grab.
bool free_for_another_client(KeySym sym, unsigned int modifiers) {
  static int last_error = 0;
  Display* other = XOpenDisplay(nullptr);
  EXPECT_NE(other, nullptr);
  if (other == nullptr) return false;
  XSync(other, False);
  last_error = 0;
  auto previous = XSetErrorHandler(+[](Display*, XErrorEvent* e) {
    last_error = e->error_code;
    return 0;
  });
  KeyCode code = XKeysymToKeycode(other, sym);
  XGrabKey(other, code, modifiers, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  bool free = last_error == 0;
  if (free) XUngrabKey(other, code, modifiers, DefaultRootWindow(other));
  XSync(other, False);
  XSetErrorHandler(previous);
  XCloseDisplay(other);
  return free;
}

// Before, respelling the shortcut registered the new text (X11 lets the
// same client grab again), then unregistered the old one, which removed the
// one grab both stood for: push-to-talk was dead while the command said yes.
TEST_F(DesktopTest, RespellingTheShortcutKeepsItsGrab) {
  testing::TempDir home;
  auto app = std::make_shared<lib::AppContext>(std::make_shared<lib::Runtime>(1, 2),
                                               std::make_shared<testing::RecordingEvents>(), home.path());
  auto& service = app->state().add(std::make_shared<VoiceService>(std::make_shared<ScriptedTokens>()));
  static shell::GlobalShortcutPlugin plugin;
  GlobalShortcutRegistry shortcuts(&plugin, *app, true);
  const unsigned int ctrl_shift = ControlMask | ShiftMask;
  VoiceSettings settings;
  settings.enabled = true;
  settings.shortcut = "Ctrl+Shift+F9";
  ASSERT_EQ(voice_set_settings(*app, shortcuts, settings), std::nullopt);
  ASSERT_FALSE(free_for_another_client(XK_F9, ctrl_shift));

  for (const char* spelling : {"Shift+Ctrl+F9", "Shift+CommandOrControl+F9"}) {
    SCOPED_TRACE(spelling);
    settings.shortcut = spelling;
    EXPECT_EQ(voice_set_settings(*app, shortcuts, settings), std::nullopt);
    EXPECT_EQ(service.settings().shortcut, spelling);
    EXPECT_FALSE(free_for_another_client(XK_F9, ctrl_shift));
    EXPECT_TRUE(plugin.is_registered("Ctrl+Shift+F9"));
  }

  // A different key takes the new grab and gives the old one back, whatever
  // spelling the old one was registered under.
  settings.shortcut = "Ctrl+Shift+F10";
  ASSERT_EQ(voice_set_settings(*app, shortcuts, settings), std::nullopt);
  EXPECT_FALSE(free_for_another_client(XK_F10, ctrl_shift));
  EXPECT_TRUE(free_for_another_client(XK_F9, ctrl_shift));
  settings.enabled = false;
  ASSERT_EQ(voice_set_settings(*app, shortcuts, settings), std::nullopt);
  EXPECT_TRUE(free_for_another_client(XK_F10, ctrl_shift));
  app->runtime().shutdown();
}

TEST_F(DesktopTest, AShortcutAnotherClientHoldsIsUnavailable) {
  testing::TempDir home;
  auto app = std::make_shared<lib::AppContext>(std::make_shared<lib::Runtime>(1, 2),
                                               std::make_shared<testing::RecordingEvents>(), home.path());
  auto& service = app->state().add(std::make_shared<VoiceService>(std::make_shared<ScriptedTokens>()));
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_F9), 0, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  static shell::GlobalShortcutPlugin plugin;
  GlobalShortcutRegistry shortcuts(&plugin, *app, true);
  EXPECT_EQ(register_voice_shortcut(shortcuts, "F9"), std::optional<std::string>("shortcut unavailable"));
  VoiceSettings settings;
  settings.enabled = true;
  EXPECT_EQ(voice_set_settings(*app, shortcuts, settings), std::optional<std::string>("shortcut unavailable"));
  EXPECT_FALSE(service.settings().enabled);
  XCloseDisplay(other);
  // Once the other client is gone the key is free.
  EXPECT_EQ(register_voice_shortcut(shortcuts, "F9"), std::nullopt);
  shortcuts.unregister_shortcut("F9");
  app->runtime().shutdown();
}

}  // namespace
}  // namespace quorvelle::voice
