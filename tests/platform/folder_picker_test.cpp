// The GTK chooser and warning box, driven on a real display (Xvfb): the
// calls come from another thread, must run on the window thread, open over
// the main window, and report the chosen folder, or nothing when cancelled.
// The test plays the user by pressing the dialog's buttons; there is no way
// to answer the chooser from outside the process.
#include "platform/folder_picker.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <thread>

namespace quorvelle::platform {
namespace {

namespace fs = std::filesystem;

class GtkDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
    // GTK keeps its settings and caches (and GLib the address of the bus it
    // starts without one) under the home GLib sees first: one of this
    // process's own, for as long as it runs.
    static testing::TempDir gtk_home;
    static const bool ok = (setenv("HOME", gtk_home.path().c_str(), 1), gtk_init_check(nullptr, nullptr));
    if (!ok) GTEST_SKIP() << "GTK cannot open the display";
    main_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_role(GTK_WINDOW(main_), "main");
    gtk_widget_show(main_);
  }
  void TearDown() override {
    if (main_ != nullptr) gtk_widget_destroy(main_);
  }

  // Runs the main loop until `done` is true, calling `step` on every turn;
  // fails after a generous deadline.
  void run_until(const std::function<bool()>& done, const std::function<void()>& step) {
    gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!done()) {
      ASSERT_LT(g_get_monotonic_time(), deadline) << "timed out";
      g_main_context_iteration(nullptr, FALSE);
      step();
      g_usleep(2000);
    }
  }

  static GtkWindow* toplevel_titled(const char* title) {
    GtkWindow* found = nullptr;
    GList* list = gtk_window_list_toplevels();
    for (GList* l = list; l != nullptr; l = l->next) {
      auto* w = GTK_WINDOW(l->data);
      if (g_strcmp0(gtk_window_get_title(w), title) == 0 && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
    }
    g_list_free(list);
    return found;
  }

  // Picks on a worker thread and answers the chooser with `response`.
  std::optional<fs::path> pick(const fs::path& folder, int response, bool& on_window_thread, GtkWindow*& parent) {
    auto picker = make_gtk_folder_picker();
    std::atomic<bool> answered{false};
    std::optional<fs::path> result;
    GThread* window_thread = g_thread_self();
    std::thread worker([&] {
      picker->pick_folder("Select Working Directory", [&](std::optional<fs::path> p) {
        on_window_thread = g_thread_self() == window_thread;
        result = std::move(p);
        answered = true;
      });
    });
    // Like a user: open the folder, wait until the chooser shows it, then press the button.
    enum { Waiting, Navigated, Pressed } stage = Waiting;
    run_until([&] { return answered.load(); },
              [&] {
                GtkWindow* w = toplevel_titled("Select Working Directory");
                if (w == nullptr || !GTK_IS_FILE_CHOOSER(w)) return;
                auto* chooser = GTK_FILE_CHOOSER(w);
                if (stage == Waiting) {
                  parent = gtk_window_get_transient_for(w);
                  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
                  stage = Navigated;
                } else if (stage == Navigated) {
                  gchar* current = gtk_file_chooser_get_current_folder(chooser);
                  bool there = current != nullptr && folder == current;
                  g_free(current);
                  if (!there) return;
                  gtk_dialog_response(GTK_DIALOG(w), response);
                  stage = Pressed;
                }
              });
    worker.join();
    return result;
  }

  GtkWidget* main_ = nullptr;
};

TEST_F(GtkDialogs, ChooserAnswersTheFolderOnTheWindowThreadOverTheMainWindow) {
  testing::TempDir dir;
  bool on_window_thread = false;
  GtkWindow* parent = nullptr;
  auto picked = pick(dir.path(), GTK_RESPONSE_ACCEPT, on_window_thread, parent);
  ASSERT_TRUE(picked);
  EXPECT_EQ(fs::canonical(*picked), fs::canonical(dir.path()));
  EXPECT_TRUE(on_window_thread);
  EXPECT_EQ(parent, GTK_WINDOW(main_));
}

TEST_F(GtkDialogs, CancellingTheChooserAnswersNothing) {
  testing::TempDir dir;
  bool on_window_thread = false;
  GtkWindow* parent = nullptr;
  EXPECT_FALSE(pick(dir.path(), GTK_RESPONSE_CANCEL, on_window_thread, parent));
  EXPECT_TRUE(on_window_thread);
  EXPECT_FALSE(pick(dir.path(), GTK_RESPONSE_DELETE_EVENT, on_window_thread, parent));
}

TEST_F(GtkDialogs, WarningBoxShowsWithoutWaitingAndClosesOnOk) {
  auto picker = make_gtk_folder_picker();
  std::thread worker([&] { picker->show_warning("Folder not allowed", "Please pick a project folder."); });
  worker.join();  // returned without anyone pressing OK
  GtkWindow* box = nullptr;
  run_until([&] { return box != nullptr; }, [&] { box = toplevel_titled("Folder not allowed"); });
  ASSERT_TRUE(GTK_IS_MESSAGE_DIALOG(box));
  GtkMessageType type = GTK_MESSAGE_OTHER;
  g_object_get(box, "message-type", &type, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_WARNING);
  gchar* text = nullptr;
  g_object_get(box, "text", &text, nullptr);
  EXPECT_STREQ(text, "Please pick a project folder.");
  g_free(text);
  EXPECT_EQ(gtk_window_get_transient_for(box), GTK_WINDOW(main_));
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  run_until([&] { return toplevel_titled("Folder not allowed") == nullptr; }, [] {});
}

TEST(GtkDialogsWithoutDisplay, ChooserAnswersNothingAtOnce) {
  // Before GTK has opened a display (headless runs), nothing iterates the
  // window thread: the chooser must answer rather than wait forever.
  if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "a display is already open in this process";
  auto picker = make_gtk_folder_picker();
  bool answered = false;
  std::optional<fs::path> result = fs::path("/x");
  picker->pick_folder("t", [&](std::optional<fs::path> p) {
    answered = true;
    result = std::move(p);
  });
  EXPECT_TRUE(answered);
  EXPECT_FALSE(result);
  picker->show_warning("t", "x");  // nothing to show it on; must not block or crash
}

}  // namespace
}  // namespace quorvelle::platform
