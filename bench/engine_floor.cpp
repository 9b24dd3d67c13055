// The web engine's own floor: the smallest program that shows a page in a
// WebKitGTK window, with the engine settings the program uses (no hardware
// acceleration, no GL driver probe, the document-viewer cache model, no page
// cache). memory_startup.bench.mjs starts it beside the program and reports its
// memory and start-up as the reference the program's figures sit on.
//
// Prints "loaded <microseconds since the epoch>" when the page has loaded, then
// runs until it is killed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer /*data*/) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("loaded %lld\n", static_cast<long long>(g_get_real_time()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/nonexistent/render-node", 0);
  ::setenv("GDK_GL", "disable", 0);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "engine_floor: cannot open the display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>floor</title><p>Hello</p>", nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
