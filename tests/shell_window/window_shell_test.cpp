// The window shell with a real GTK window and web view on a virtual display
// (scripts/test-layers/shell-window runs these under Xvfb; without a display
// they skip): event delivery and its backlog, the asset scheme's policy,
// navigation refusal, and global shortcuts through X11 key grabs.
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "bridge/voice.hpp"
#include "pty/pty.hpp"
#include "pty/session_kill.hpp"
#include "shell/app_config.hpp"
#include "shell/plugins.hpp"
#include "shell/window_shell.hpp"
#include "support/log_capture.hpp"
#include "support/main_loop.hpp"
#include "support/test_support.hpp"
#include "terminal/terminal_registry.hpp"
#include "terminal/terminal_sessions.hpp"

// X11 headers last: their macros (None, Status ...) clash with C++ names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <dirent.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace quorvelle::shell {
namespace {

using Clock = std::chrono::steady_clock;
using testing::pump_until;

// The program's web processes (children named by the engine).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (dirent* t = readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    std::ifstream children(std::string("/proc/self/task/") + t->d_name + "/children");
    pid_t pid = 0;
    while (children >> pid) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with("WebKitWebProces")) out.push_back(pid);
    }
  }
  closedir(tasks);
  return out;
}

// Whether process `pid` maps the events buffer a window shares with its page.
bool maps_events_buffer(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("/memfd:quorvelle-events") != std::string::npos;
}

class ShellWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    home_ = new testing::TempDir();
    setenv("HOME", home_->path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
    // The page asks for the agent CLIs' status at its start: none of the
    // machine's is found or started.
    setenv("PATH", testing::tools_path().c_str(), 1);
    app_ = app::build_app_context(nullptr);
    Builder builder;
    register_default_plugins(builder);
    builder.invoke_handler([](lib::CommandCall call) { app_->invoke(std::move(call)); })
        .on_window_event(app::handle_window_event);
    try {
      shell_ = builder.build(app_, build_app_config(app::command_names()));
    } catch (const std::exception&) {
      shell_ = nullptr;
      return;
    }
    for (const auto& p : builder.plugins()) p->start(*shell_);
    app_->set_event_sink(shell_);
    WindowConfig main = *find_window_config(shell_->config(), "main");
    main.width = 800;
    main.height = 600;
    ASSERT_EQ(shell_->create_window(main), std::nullopt);
    WindowConfig other = main;
    other.label = "other";
    ASSERT_EQ(shell_->create_window(other), std::nullopt);
    for (const char* label : {"main", "other"}) {
      ASSERT_TRUE(
          eval_until(label, "document.readyState === 'complete' && typeof window.__QUORVELLE_IPC__", "\"object\""))
          << label;
    }
  }

  void SetUp() override {
    if (!shell_) GTEST_SKIP() << "no display (run under xvfb-run)";
  }

  static std::optional<std::string> eval(const std::string& label, const std::string& script) {
    bool done = false;
    std::optional<std::string> out;
    shell_->evaluate_script(label, script, [&](std::optional<std::string> r) {
      out = std::move(r);
      done = true;
    });
    if (!pump_until([&] { return done; })) return std::nullopt;
    return out;
  }

  static bool eval_until(const std::string& label, const std::string& script, const std::string& want) {
    return pump_until([&] { return eval(label, script) == want; });
  }

  static inline testing::TempDir* home_ = nullptr;
  static inline std::shared_ptr<lib::AppContext> app_;
  static inline std::shared_ptr<WindowShell> shell_;
};

TEST_F(ShellWindowTest, EventsArriveInOrderOnlyWhereListenedAndTheBacklogDrains) {
  ASSERT_TRUE(eval("main",
                   "window.__seen = []; window.__QUORVELLE_IPC__.listen('test:data', (p) => window.__seen.push(p.i))"
                   ".then(() => { window.__ready = true; }); true"));
  ASSERT_TRUE(eval_until("main", "window.__ready === true", "true"));
  ASSERT_TRUE(shell_->listens("main", "test:data"));
  EXPECT_FALSE(shell_->listens("other", "test:data"));

  // The pages take their events through the buffer they share with the program.
  ASSERT_FALSE(web_processes().empty());
  for (pid_t pid : web_processes()) EXPECT_TRUE(maps_events_buffer(pid)) << pid;

  constexpr int kEvents = 3000;
  std::string filler(2000, 'x');
  // A few events larger than a whole delivery through the buffer; they go
  // as scripts, in their place among the others.
  std::string large(600 << 10, 'y');
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) {
      const std::string& fill = i % 1000 == 500 ? large : filler;
      if (i % 2 == 0) app_->emit_to("main", "test:data", lib::json::value{{"i", i}, {"fill", fill}});
      else app_->emit_all("test:data", lib::json::value{{"i", i}, {"fill", fill}});
    }
  });
  producer.join();
  // Nothing has reached a page yet: the whole flood is backlog.
  EXPECT_GE(shell_->queued_bytes("main"), static_cast<std::size_t>(kEvents) * filler.size());
  ASSERT_TRUE(eval_until("main", "window.__seen.length", std::to_string(kEvents)));
  EXPECT_EQ(eval("main", "window.__seen.every((v, i) => v === i)"), std::optional<std::string>("true"));
  // Several events went out per script evaluation, and nothing is left behind,
  // not even for the window whose page does not listen.
  EXPECT_TRUE(pump_until([] { return shell_->queued_bytes("main") == 0 && shell_->queued_bytes("other") == 0; }));
}

// The web processes end while events are on their way: the pages come back,
// their new processes take the buffer again, and events flow as before.
TEST_F(ShellWindowTest, EventsFlowAgainAfterTheWebProcessEnds) {
  ASSERT_TRUE(eval("main",
                   "window.__QUORVELLE_IPC__.listen('test:flow', () => {}).then(() => { window.__ready = 1; });"
                   "true"));
  ASSERT_TRUE(eval_until("main", "window.__ready", "1"));
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    std::string filler(4000, 'z');
    while (!stop) {
      app_->emit_to("main", "test:flow", lib::json::value{{"fill", filler}});
      if (shell_->queued_bytes("main") > (8u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto pump_for = [](std::chrono::milliseconds span) {
    auto until = Clock::now() + span;
    pump_until([&] { return Clock::now() > until; });
  };
  pump_for(std::chrono::milliseconds(300));  // deliveries are in flight
  auto old = web_processes();
  ASSERT_FALSE(old.empty());
  for (pid_t pid : old) ::kill(pid, SIGKILL);
  pump_for(std::chrono::milliseconds(300));
  stop = true;
  producer.join();
  for (const char* label : {"main", "other"}) {
    ASSERT_TRUE(
        eval_until(label, "document.readyState === 'complete' && typeof window.__QUORVELLE_IPC__", "\"object\""))
        << label;
  }
  auto renewed = web_processes();
  ASSERT_FALSE(renewed.empty());
  for (pid_t pid : renewed) {
    EXPECT_EQ(std::find(old.begin(), old.end(), pid), old.end());
    EXPECT_TRUE(pump_until([&] { return maps_events_buffer(pid); })) << pid;
  }

  ASSERT_TRUE(eval("main",
                   "window.__seen = []; window.__QUORVELLE_IPC__.listen('test:after', (p) => "
                   "window.__seen.push(p.i)).then(() => { window.__ready = 2; }); true"));
  ASSERT_TRUE(eval_until("main", "window.__ready", "2"));
  constexpr int kEvents = 2000;
  for (int i = 0; i < kEvents; ++i) {
    app_->emit_to("main", "test:after", lib::json::value{{"i", i}, {"fill", std::string(1000, 'w')}});
  }
  ASSERT_TRUE(eval_until("main", "window.__seen.length", std::to_string(kEvents)));
  EXPECT_EQ(eval("main", "window.__seen.every((v, i) => v === i)"), std::optional<std::string>("true"));
  EXPECT_TRUE(pump_until([] { return shell_->queued_bytes("main") == 0; }));
}

// Each stream's events count on that stream's own account until handed to
// the page; the page holds streams by name (its readers stop, see
// stream_held) while its other events keep coming, each name until its last
// hold is released, and a new document lets every stream go.
TEST_F(ShellWindowTest, StreamsCountOnTheirOwnAccountAndThePageHoldsThemByName) {
  ASSERT_TRUE(eval("main",
                   "window.__n = 0; window.__QUORVELLE_IPC__.listen('test:stream', () => window.__n++)"
                   ".then(() => { window.__ready = 3; }); true"));
  ASSERT_TRUE(eval_until("main", "window.__ready", "3"));
  // Every delivery held: the events wait, each on its stream's account.
  ASSERT_TRUE(eval("main",
                   "window.__QUORVELLE_IPC__.invoke('plugin:event|hold', { held: true })"
                   ".then(() => { window.__held = 1; }); true"));
  ASSERT_TRUE(eval_until("main", "window.__held", "1"));
  const std::string fill(1000, 'a');
  for (int i = 0; i < 50; ++i) app_->emit_stream("main", "test:stream", "s1", lib::json::value{{"fill", fill}});
  for (int i = 0; i < 20; ++i) app_->emit_stream("main", "test:stream", "s2", lib::json::value{{"fill", fill}});
  app_->emit_to("main", "test:stream", lib::json::value{{"fill", fill}});
  // An event to every window has no stream of its own.
  app_->emit_stream("", "test:stream", "s1", lib::json::value{{"fill", fill}});
  ASSERT_TRUE(pump_until([] { return shell_->queued_bytes("main") > 72u * 1000; }));
  EXPECT_GE(shell_->stream_queued_bytes("main", "s1"), 50u * 1000);
  EXPECT_LT(shell_->stream_queued_bytes("main", "s1"), 50u * 1100);
  EXPECT_GE(shell_->stream_queued_bytes("main", "s2"), 20u * 1000);
  EXPECT_LT(shell_->stream_queued_bytes("main", "s2"), 20u * 1100);
  EXPECT_EQ(shell_->stream_queued_bytes("other", "s1"), 0u);
  ASSERT_TRUE(eval("main", "window.__QUORVELLE_IPC__.invoke('plugin:event|hold', { held: false }); true"));
  ASSERT_TRUE(eval_until("main", "window.__n", "72"));
  EXPECT_TRUE(pump_until(
      [] { return shell_->stream_queued_bytes("main", "s1") == 0 && shell_->stream_queued_bytes("main", "s2") == 0; }));

  ASSERT_TRUE(eval("main",
                   "window.__a1 = window.__QUORVELLE_IPC__.hold('terminal:a');"
                   "window.__a2 = window.__QUORVELLE_IPC__.hold('terminal:a'); true"));
  ASSERT_TRUE(pump_until([] { return shell_->stream_held("main", "terminal:a"); }));
  EXPECT_FALSE(shell_->stream_held("main", "terminal:b"));
  EXPECT_FALSE(shell_->stream_held("other", "terminal:a"));
  // The page's other events keep coming while a stream is held.
  app_->emit_to("main", "test:stream", nullptr);
  ASSERT_TRUE(eval_until("main", "window.__n", "73"));
  // One of two holds released: still held (a command after it has been answered).
  ASSERT_TRUE(
      eval("main",
           "window.__a1(); window.__QUORVELLE_IPC__.invoke('plugin:event|listen', "
           "{ event: 'test:none', target: { kind: 'Any' }, handler: 999 }).then(() => { window.__after = 1; }); true"));
  ASSERT_TRUE(eval_until("main", "window.__after", "1"));
  EXPECT_TRUE(shell_->stream_held("main", "terminal:a"));
  ASSERT_TRUE(eval("main", "window.__a2(); true"));
  EXPECT_TRUE(pump_until([] { return !shell_->stream_held("main", "terminal:a"); }));

  // A held stream is let go when the page's document goes.
  ASSERT_TRUE(eval("main", "window.__QUORVELLE_IPC__.hold('terminal:c'); true"));
  ASSERT_TRUE(pump_until([] { return shell_->stream_held("main", "terminal:c"); }));
  ASSERT_TRUE(eval("main", "window.__before_reload = 1; location.reload(); true"));
  EXPECT_TRUE(pump_until([] { return !shell_->stream_held("main", "terminal:c"); }));
  // The new document is in place before the next case uses the page.
  ASSERT_TRUE(eval_until("main",
                         "window.__before_reload === undefined && document.readyState === 'complete' && "
                         "typeof window.__QUORVELLE_IPC__",
                         "\"object\""));
}

TEST_F(ShellWindowTest, UnlistenStopsDeliveryToThatPage) {
  ASSERT_TRUE(eval("main",
                   "window.__n = 0; window.__QUORVELLE_IPC__.listen('test:once', () => window.__n++)"
                   ".then((stop) => { window.__stop = stop; }); true"));
  ASSERT_TRUE(eval_until("main", "typeof window.__stop", "\"function\""));
  app_->emit_to("main", "test:once", nullptr);
  ASSERT_TRUE(eval_until("main", "window.__n", "1"));
  ASSERT_TRUE(eval("main", "window.__stop(); true"));
  ASSERT_TRUE(pump_until([] { return !shell_->listens("main", "test:once"); }));
  app_->emit_to("main", "test:once", nullptr);
  app_->emit_to("main", "test:other", nullptr);
  pump_until([] { return shell_->queued_bytes("main") == 0; });
  EXPECT_EQ(eval("main", "window.__n"), std::optional<std::string>("1"));
}

TEST_F(ShellWindowTest, ListenersAddedOrRemovedByAHandlerCountFromTheNextEventOfTheSameBatch) {
  ASSERT_TRUE(eval("main",
                   "window.__log = []; const ipc = window.__QUORVELLE_IPC__;"
                   "ipc.listen('test:batch', (p) => {"
                   "  window.__log.push('a' + p.i);"
                   "  if (p.i === 0) ipc.listen('test:batch', (q) => window.__log.push('b' + q.i));"
                   "  if (p.i === 1) window.__stopA();"
                   "}).then((stop) => { window.__stopA = stop; window.__ready = true; }); true"));
  ASSERT_TRUE(eval_until("main", "window.__ready === true", "true"));
  // Emitted on the main loop's own thread: the three go out in one batch.
  for (int i = 0; i < 3; ++i) app_->emit_to("main", "test:batch", lib::json::value{{"i", i}});
  ASSERT_TRUE(eval_until("main", "window.__log.length", "4"));
  EXPECT_EQ(eval("main", "window.__log.join(',')"), std::optional<std::string>("\"a0,a1,b1,b2\""));
}

TEST_F(ShellWindowTest, ThePolicyHeaderBlocksScriptsWithoutAHash) {
  // An inline script has no hash in the policy, so it must not run.
  ASSERT_TRUE(eval("main",
                   "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                   "document.head.appendChild(s); true"));
  EXPECT_EQ(eval("main", "typeof window.__inline"), std::optional<std::string>("\"undefined\""));
  // The policy names the page's own scripts; the page was served with it.
  EXPECT_EQ(eval("main", "document.querySelectorAll('script[src]').length > 0"), std::optional<std::string>("true"));
}

TEST_F(ShellWindowTest, NavigationAwayFromTheApplicationIsRefused) {
  ASSERT_TRUE(eval("other", "location.href = 'https://example.com/'; true"));
  ASSERT_TRUE(eval("other", "window.open('https://example.com/', '_blank'); true"));
  // Give a refused navigation time to have happened, then look.
  auto until = Clock::now() + std::chrono::seconds(2);
  pump_until([&] { return Clock::now() > until; });
  auto url = eval("other", "location.href");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->rfind("\"quorvelle://localhost/", 0), 0u) << *url;
  EXPECT_EQ(shell_->window_labels(), (std::vector<std::string>{"main", "other"}));
}

TEST_F(ShellWindowTest, GlobalShortcutsGrabKeysAndReportPressAndRelease) {
  auto* shortcuts = shell_->plugin<GlobalShortcutPlugin>();
  ASSERT_NE(shortcuts, nullptr);
  std::vector<ShortcutState> seen;
  ASSERT_EQ(shortcuts->register_shortcut("F9", [&](ShortcutState s) { seen.push_back(s); }), std::nullopt);
  EXPECT_TRUE(shortcuts->is_registered("F9"));
  EXPECT_TRUE(shortcuts->register_shortcut("F9", [](ShortcutState) {}));        // twice
  EXPECT_TRUE(shortcuts->register_shortcut("Hyper+F9", [](ShortcutState) {}));  // not understood

  Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  KeyCode f9 = XKeysymToKeycode(dpy, XK_F9);
  XTestFakeKeyEvent(dpy, f9, True, CurrentTime);
  XTestFakeKeyEvent(dpy, f9, False, CurrentTime);
  XFlush(dpy);
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen[0], ShortcutState::Pressed);
  EXPECT_EQ(seen[1], ShortcutState::Released);
  EXPECT_EQ(shortcuts->unregister_shortcut("F9"), std::nullopt);
  EXPECT_FALSE(shortcuts->is_registered("F9"));

  // A key another program holds cannot be taken.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  KeyCode f10 = XKeysymToKeycode(other, XK_F10);
  XGrabKey(other, f10, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto err = shortcuts->register_shortcut("Ctrl+F10", [](ShortcutState) {});
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("already taken"), std::string::npos) << *err;
  EXPECT_FALSE(shortcuts->is_registered("Ctrl+F10"));
  XCloseDisplay(other);
}

TEST_F(ShellWindowTest, SetupWithAShortcutHeldElsewhereKeepsDictationEnabledAndReportsIdle) {
  ASSERT_TRUE(
      eval("main",
           "window.__voice = []; window.__QUORVELLE_IPC__.listen('voice://status', (p) => window.__voice.push(p))"
           ".then(() => { window.__voiceReady = true; }); true"));
  ASSERT_TRUE(eval_until("main", "window.__voiceReady === true", "true"));
  EXPECT_FALSE(shell_->authority().check("voice_get_status", "voice-widget", true));

  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  KeyCode f11 = XKeysymToKeycode(other, XK_F11);
  XGrabKey(other, f11, ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto dir = *app_->app_data_dir();
  std::filesystem::create_directories(dir);
  testing::write_file(dir / "voice-settings.json",
                      R"({"enabled":true,"provider":"groq","model":"whisper-large-v3-turbo","language":"auto",)"
                      R"("shortcut":"Shift+F11","outputTarget":"clipboard"})");

  EXPECT_EQ(app::setup_voice(*shell_), std::nullopt);
  ASSERT_TRUE(eval_until("main", "window.__voice.length", "1"));
  EXPECT_EQ(eval("main", "JSON.stringify(window.__voice[0])"),
            std::optional<std::string>(R"("{\"state\":\"idle\",\"level\":0,\"error\":\"shortcut unavailable\"}")"));
  auto& voice = app_->state().get<voice::VoiceService>();
  EXPECT_TRUE(voice.settings().enabled);
  EXPECT_EQ(voice.settings().shortcut, "Shift+F11");
  EXPECT_FALSE(shell_->plugin<GlobalShortcutPlugin>()->is_registered("Shift+F11"));
  // The widget's permissions were added on the way.
  EXPECT_TRUE(shell_->authority().check("voice_get_status", "voice-widget", true));
  EXPECT_FALSE(shell_->authority().check("config_set", "voice-widget", true));
  XCloseDisplay(other);
}

TEST_F(ShellWindowTest, SetupIgnoresVoiceSettingsWhoseShortcutOverflowsAndWarns) {
  auto dir = *app_->app_data_dir();
  std::filesystem::create_directories(dir);
  testing::write_file(dir / "voice-settings.json",
                      R"({"enabled":true,"provider":"groq","model":"whisper-large-v3-turbo","language":"auto",)"
                      R"("shortcut":"F99999999999","outputTarget":"clipboard"})");
  testing::LogCapture logs;
  auto result = app::setup_voice(*shell_);
  std::string logged = logs.text();
  std::filesystem::remove(dir / "voice-settings.json");
  EXPECT_EQ(result, std::nullopt);
  auto settings = app_->state().get<voice::VoiceService>().settings();
  EXPECT_FALSE(settings.enabled);
  EXPECT_EQ(settings.shortcut, "F9");
  EXPECT_NE(logged.find("voice-settings.json is not valid voice settings; using the defaults"), std::string::npos)
      << logged;
}

// The processes of the sessions led by `leaders` that have not ended (zombies aside).
std::vector<pid_t> still_running(const std::vector<pid_t>& leaders) {
  std::vector<pid_t> out;
  for (const auto& p : pty::read_all_proc_stats()) {
    if (p.state == 'Z' || p.state == 'X') continue;
    for (pid_t leader : leaders) {
      if (p.pid == leader || p.session == leader || p.pgrp == leader) out.push_back(p.pid);
    }
  }
  return out;
}

TEST_F(ShellWindowTest, ThePageKeepsAnsweringWhileTheCloseStopsFortyDeafTerminals) {
  testing::ScopedEnv login_shell("SHELL", "/bin/sh");
  app_->state().get<terminal::TerminalRegistry>().set_notifier([](const std::string&, const std::string&) {});
  constexpr int kTerminals = 40;
  std::vector<pid_t> leaders;
  for (int i = 0; i < kTerminals; ++i) {
    terminal::TerminalCreateRequest request{"deaf-" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt};
    auto created =
        terminal::terminal_create_impl(*app_, request, std::nullopt, std::string("trap '' HUP TERM; sleep 600 &"));
    ASSERT_TRUE(created.ok()) << (created.ok() ? "" : created.error().message);
    leaders.push_back(static_cast<pid_t>(**created));
  }
  // Every shell has started its job, which ignores the hangup as well.
  ASSERT_TRUE(pump_until([&] { return still_running(leaders).size() >= 2 * leaders.size(); }));
  // The main loop's longest turn: the longest time between two calls of
  // beat(), from the first. Each script call turns the loop until its answer
  // comes, and counts as one turn.
  struct Turns {
    Clock::duration longest = Clock::duration::zero();
    Clock::time_point last = Clock::now();
    void beat() {
      auto now = Clock::now();
      longest = std::max(longest, now - last);
      last = now;
    }
    std::optional<std::string> eval(const std::string& script) {
      auto answer = ShellWindowTest::eval("main", script);
      beat();
      return answer;
    }
  };
  // The same turns before the close, this machine's load as it is now: a
  // script call, twenty more between turns of the loop, then a hundred turns
  // with a listing of the processes in each.
  Turns before;
  ASSERT_TRUE(before.eval("true"));
  int count = 0;
  ASSERT_TRUE(pump_until([&] { return before.eval("window.__confirmed") && ++count >= 20; }));
  count = 0;
  ASSERT_TRUE(pump_until([&] {
    before.beat();
    (void)still_running(leaders);
    return ++count >= 100;
  }));

  // The page confirms the close; the main loop turns freely meanwhile.
  Turns during;
  ASSERT_TRUE(
      during.eval("window.__confirmed = false; window.__QUORVELLE_IPC__.invoke('window_confirm_close')"
                  ".then(() => { window.__confirmed = true; }); true"));
  ASSERT_TRUE(pump_until([&] { return during.eval("window.__confirmed") == std::optional<std::string>("true"); }));
  // A script call is answered meanwhile (its time is recorded; the bench
  // bench/stop_all_window holds it to its figure).
  auto asked = Clock::now();
  auto answer = during.eval("6 * 7");
  auto round_trip = Clock::now() - asked;
  EXPECT_EQ(answer, std::optional<std::string>("42"));
  ASSERT_TRUE(pump_until([&] {
    during.beat();
    return still_running(leaders).empty();
  }));
  // The loop never stood still for anything like forty kills one after
  // another, each after its grace: its longest turn is longer than the
  // longest before the close by less than half of that.
  const auto longest_turn = during.longest;
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(longest_turn, before.longest + kTerminals / 2 * pty::kKillGrace)
      << ms(longest_turn) << " ms; before the close " << ms(before.longest) << " ms";
  app::wait_for_stop_all();
  EXPECT_EQ(app_->state().get<terminal::TerminalRegistry>().count(), 0u);
  RecordProperty("script_round_trip_us",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(round_trip).count()));
  RecordProperty("longest_main_loop_turn_us",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(longest_turn).count()));
}

// Waits until the clipboard has an owner other than `previous`; returns it.
Window wait_for_clipboard_owner(Window previous) {
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  Window owner = None;
  pump_until([&] {
    owner = XGetSelectionOwner(dpy, clipboard);
    return owner != None && owner != previous;
  });
  return owner;
}

// Waits until the owner of `selection` ("clipboard" or "primary") answers a
// request of a program of its own (xclip asking for the targets it offers):
// a program that has just taken a selection may not yet be in its event
// loop, and on a loaded machine it may not be for seconds. The page's read
// has its own deadline; this makes the case ask it only of an owner that
// answers. The main loop keeps turning meanwhile.
bool owner_answers(const std::string& selection) {
  std::atomic<bool> done{false};
  int status = -1;
  std::thread ask([&] {
    status = std::system(("timeout 120 xclip -o -selection " + selection + " -t TARGETS >/dev/null").c_str());
    done = true;
  });
  pump_until([&] { return done.load(); }, std::chrono::seconds(130));
  ask.join();
  return status == 0;
}

// Many X programs (xclip, xsel, xterm) offer the clipboard only as UTF8_STRING
// or STRING, which the page's own clipboard read does not take: the page asks
// the window's side, which takes every text target. An owner that never
// answers costs the paste its deadline, never the main loop its turns.
TEST_F(ShellWindowTest, ThePageReadsTheClipboardOfEveryTextOwnerAndAHungOwnerOnlyDelaysTheAnswer) {
  struct Case {
    const char* what;
    const char* command;  // puts the text on the clipboard (xclip stays as its owner)
    const char* reply;
  };
  // The answer of `clipboard_read_text` called by the page in `label`, as
  // JSON (a rejection as the string "rejected: <text>"); nothing if none came.
  auto page_reads_clipboard = [](const std::string& label, const std::function<void()>& meanwhile = nullptr,
                                 const std::string& args = "{}") {
    std::optional<std::string> answer;
    if (!eval(label, "window.__clip = undefined; window.__QUORVELLE_IPC__.invoke('clipboard_read_text', " + args +
                         ").then((r) => { window.__clip = r; }, (e) => { window.__clip = 'rejected: ' + e; }); true"))
      return answer;
    pump_until([&] {
      if (meanwhile) meanwhile();
      answer = eval(label, "window.__clip === undefined ? null : window.__clip");
      return answer && *answer != "null";
    });
    return answer;
  };
  const Case cases[] = {
      {"UTF-8", "printf 'from-xclip 42' | xclip -selection clipboard", R"({"success":true,"text":"from-xclip 42"})"},
      {"UTF8_STRING only", "printf 'caf\\303\\251 \\342\\234\\223' | xclip -selection clipboard -t UTF8_STRING",
       R"({"success":true,"text":"café ✓"})"},
      {"Latin-1 STRING only", "printf 'caf\\351' | xclip -selection clipboard -t STRING",
       R"({"success":true,"text":"café"})"},
  };
  Window owner = None;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(std::system(c.command), 0);
    owner = wait_for_clipboard_owner(owner);
    ASSERT_NE(owner, static_cast<Window>(None));
    ASSERT_TRUE(owner_answers("clipboard"));
    auto answer = page_reads_clipboard("main");
    ASSERT_TRUE(answer);
    EXPECT_EQ(lib::json::parse(*answer), lib::json::parse(c.reply)) << *answer;
  }
  // The primary selection (what a middle click pastes) is read apart from the
  // clipboard, from whichever program owns it; the clipboard stays as it was.
  ASSERT_EQ(std::system("printf 'PRIMARY-text' | xsel --primary --input"), 0);
  ASSERT_TRUE(pump_until([] {
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    return XGetSelectionOwner(dpy, XInternAtom(dpy, "PRIMARY", False)) != None;
  }));
  ASSERT_TRUE(owner_answers("primary"));
  auto primary = page_reads_clipboard("main", nullptr, R"({selection: 'primary'})");
  ASSERT_TRUE(primary);
  EXPECT_EQ(lib::json::parse(*primary), lib::json::parse(R"({"success":true,"text":"PRIMARY-text"})")) << *primary;
  ASSERT_TRUE(owner_answers("clipboard"));
  auto clipboard = page_reads_clipboard("main", nullptr, R"({selection: 'clipboard'})");
  ASSERT_TRUE(clipboard);
  EXPECT_EQ(lib::json::parse(*clipboard), lib::json::parse(cases[std::size(cases) - 1].reply)) << *clipboard;
  EXPECT_EQ(page_reads_clipboard("main", nullptr, R"({selection: 'secondary'})"),
            std::optional<std::string>("\"rejected: invalid args `selection` for command `clipboard_read_text`: "
                                       "expected \\\"clipboard\\\" or \\\"primary\\\"\""));
  ASSERT_EQ(std::system("xsel --primary --clear"), 0);

  // Only the main window's pages may read it.
  EXPECT_EQ(page_reads_clipboard("other"),
            std::optional<std::string>("\"rejected: Command clipboard_read_text not allowed by ACL\""));

  // An owner that takes the clipboard and never answers a request.
  Display* deaf = XOpenDisplay(nullptr);
  ASSERT_NE(deaf, nullptr);
  Window window = XCreateSimpleWindow(deaf, DefaultRootWindow(deaf), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(deaf, XInternAtom(deaf, "CLIPBOARD", False), window, CurrentTime);
  XSync(deaf, False);
  ASSERT_EQ(wait_for_clipboard_owner(owner), window);
  int answered_meanwhile = 0;
  auto answer = page_reads_clipboard("main", [&] {
    if (eval("main", "6 * 7") == std::optional<std::string>("42")) ++answered_meanwhile;
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(lib::json::parse(*answer),
            lib::json::parse(R"({"success":false,"error":"the clipboard's owner did not answer"})"));
  EXPECT_GT(answered_meanwhile, 1) << "the page's scripts waited with the paste";
  // Once the owner is gone the clipboard is empty.
  XCloseDisplay(deaf);
  ASSERT_TRUE(pump_until([] {
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    return XGetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False)) == None;
  }));
  auto empty = page_reads_clipboard("main");
  ASSERT_TRUE(empty);
  EXPECT_EQ(lib::json::parse(*empty), lib::json::parse(R"({"success":true,"text":""})")) << *empty;
}

// Runs last in this suite: it destroys the window "main".
TEST_F(ShellWindowTest, TheWidgetOnlyHidesOnCloseAndGoesWithTheMainWindow) {
  ASSERT_EQ(shell_->create_window(bridge::voice_widget_config()), std::nullopt);
  auto* native = static_cast<GtkWidget*>(shell_->native_window("voice-widget"));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(native) != FALSE; }));
  // The window's properties go out with the map request; xprop, on a
  // connection of its own, sees them once the server has them.
  gdk_display_sync(gdk_display_get_default());
  // Always on top, no taskbar button, and not focused when shown (as xprop
  // reads the window's properties).
  auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(native));
  std::string props;
  std::atomic<bool> read{false};
  std::thread xprop([&] {
    FILE* p = popen(("xprop -id " + std::to_string(xid) + " _NET_WM_STATE _NET_WM_USER_TIME WM_NAME").c_str(), "r");
    char buf[1024];
    std::size_t n = 0;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) props.append(buf, n);
    if (p != nullptr) pclose(p);
    read = true;
  });
  pump_until([&] { return read.load(); });
  xprop.join();
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_USER_TIME(CARDINAL) = 0"), std::string::npos) << props;
  EXPECT_NE(props.find("\"QuorVoice\""), std::string::npos) << props;
  Window focused = 0;
  int revert = 0;
  XGetInputFocus(gdk_x11_display_get_xdisplay(gdk_display_get_default()), &focused, &revert);
  EXPECT_NE(focused, xid);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(native), &width, &height);
  EXPECT_EQ(width, 380);
  EXPECT_EQ(height, 210);
  gtk_window_close(GTK_WINDOW(native));  // a close request, as from the title bar
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(native) == FALSE; }));
  EXPECT_TRUE(shell_->has_window("voice-widget"));
  EXPECT_EQ(shell_->show("voice-widget"), std::nullopt);
  EXPECT_TRUE(gtk_widget_get_visible(native));
  EXPECT_EQ(shell_->window_labels().size(), 3u) << "shown again, not made again";

  // A close request on "other" (no special handling) closes it.
  gtk_window_close(GTK_WINDOW(shell_->native_window("other")));
  ASSERT_TRUE(pump_until([] { return !shell_->has_window("other"); }));
  // With nothing running, a close request on "main" goes through, and the
  // widget goes with it.
  gtk_window_close(GTK_WINDOW(shell_->native_window("main")));
  ASSERT_TRUE(pump_until([] { return shell_->window_labels().empty(); }));
}

TEST(GlobalShortcutParse, Accelerators) {
  struct Case {
    const char* text;
    bool ok;
    unsigned modifiers;
  };
  const Case cases[] = {
      {"F9", true, 0},
      {"F24", true, 0},
      {"F25", false, 0},
      {"F0", false, 0},
      {"Ctrl+Shift+F9", true, ControlMask | ShiftMask},
      {"CommandOrControl+Space", true, ControlMask},
      {"Alt+F1", true, Mod1Mask},
      {"Super+a", true, Mod4Mask},
      {"Ctrl++", false, 0},
      {"", false, 0},
      {"Hyper+F9", false, 0},
      {"NoSuchKeyName", false, 0},
      // Numbers past any integer type are no key, and nothing throws.
      {"F99999999999", false, 0},
      {"F2147483657", false, 0},
      {"Ctrl+F18446744073709551625", false, 0},
      {"F000000000000000000009", false, 0},
  };
  for (const auto& c : cases) {
    auto a = GlobalShortcutPlugin::parse(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a && c.ok) {
      EXPECT_EQ(a->modifiers, c.modifiers) << c.text;
    }
  }
}

}  // namespace
}  // namespace quorvelle::shell
