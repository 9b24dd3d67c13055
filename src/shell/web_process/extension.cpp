// The module the web engine loads into each of its web processes (its web
// process extension): built as a shared library of its own, embedded in the
// program and written out at start (web_process_extension.hpp).
//
// It holds the engine allocator's emptied pages ten seconds before they go
// back to the system. The allocator returns a page 300 ms after it empties;
// under a terminal flood the page allocates and frees without pause, so the
// same pages go back and are faulted in again many times a second, each round
// trip a page fault and a TLB flush on every CPU the process ran on (costly
// on a virtual machine, where both trap). Held for ten seconds, a page is
// taken again before it goes; once the page is idle its memory still goes
// back, ten seconds later.
//
// It also takes the shell's events into the page from a buffer shared with
// the program (events_buffer.hpp): each page asks the program for the buffer
// once, and then each delivery names the part of it that holds the batch.
// The batch becomes one string for the page's __deliverText; no script is
// copied through the engine's messages.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>

namespace {

// The allocator's variable: how long (in nanoseconds) a page stays empty
// before the allocator's scavenger returns it.
constexpr const char* kHoldVariable = "pas_scavenger_max_epoch_delta";
// The engine's own value, checked before the variable is changed: any other
// value means an engine whose variable this module does not know.
constexpr std::uint64_t kEngineHoldNs = 300'000'000;
constexpr std::uint64_t kHoldNs = 10'000'000'000;

// The messages shared with the program's window shell (events_buffer.hpp).
constexpr const char* kBufferMessage = "quorvelle-events-buffer";
constexpr const char* kDeliverMessage = "quorvelle-events";
constexpr const char* kReadyMessage = "quorvelle-events-ready";
constexpr const char* kBufferKey = "quorvelle-events-buffer";

// The page's mapping of the program's events buffer, read only.
struct Buffer {
  const char* base = nullptr;
  std::size_t size = 0;
};

void unmap_buffer(gpointer data) {
  auto* buffer = static_cast<Buffer*>(data);
  ::munmap(const_cast<char*>(buffer->base), buffer->size);
  delete buffer;
}

void on_buffer(GObject* source, GAsyncResult* result, gpointer) {
  WebKitWebPage* page = WEBKIT_WEB_PAGE(source);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, result, nullptr);
  if (reply == nullptr) return;
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  int fd = fds != nullptr && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  g_object_unref(reply);
  if (fd < 0) return;
  // The size is the file's own: a mapping past its end would fault on read.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    void* base = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (base != MAP_FAILED) {
      g_object_set_data_full(G_OBJECT(page), kBufferKey,
                             new Buffer{static_cast<const char*>(base), static_cast<std::size_t>(st.st_size)},
                             unmap_buffer);
      // From now on the program may deliver through the buffer.
      webkit_web_page_send_message_to_view(page, webkit_user_message_new(kReadyMessage, nullptr), nullptr, nullptr,
                                           nullptr);
    }
  }
  ::close(fd);
}

// One delivery: the batch's text ("[[name,payload],...]") at (offset, length)
// of the buffer goes to the page's __deliverText; the answer, sent once the
// page has taken it, frees that part of the buffer for the program.
void deliver(WebKitWebPage* page, WebKitUserMessage* message) {
  auto* buffer = static_cast<Buffer*>(g_object_get_data(G_OBJECT(page), kBufferKey));
  GVariant* where = webkit_user_message_get_parameters(message);
  guint64 offset = 0;
  guint64 length = 0;
  if (buffer != nullptr && where != nullptr && g_variant_is_of_type(where, G_VARIANT_TYPE("(tt)"))) {
    g_variant_get(where, "(tt)", &offset, &length);
  }
  if (buffer != nullptr && length > 0 && offset <= buffer->size && length <= buffer->size - offset) {
    // The main frame's call is marked deprecated in this engine version (its
    // frames are to move out of process); it has no replacement yet.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    JSCContext* context = webkit_frame_get_js_context(webkit_web_page_get_main_frame(page));
#pragma GCC diagnostic pop
    JSCValue* ipc = jsc_context_get_value(context, "__QUORVELLE_IPC__");
    if (jsc_value_is_object(ipc)) {
      GBytes* bytes = g_bytes_new_static(buffer->base + offset, length);
      JSCValue* text = jsc_value_new_string_from_bytes(context, bytes);
      g_bytes_unref(bytes);
      JSCValue* done = jsc_value_object_invoke_method(ipc, "__deliverText", JSC_TYPE_VALUE, text, G_TYPE_NONE);
      if (done != nullptr) g_object_unref(done);
      g_object_unref(text);
    }
    // A page between documents has no channel yet; its events are gone, as
    // with a script.
    jsc_context_clear_exception(context);
    g_object_unref(ipc);
    g_object_unref(context);
  }
  webkit_user_message_send_reply(message, webkit_user_message_new(kDeliverMessage, nullptr));
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kDeliverMessage) != 0) return FALSE;
  deliver(page, message);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kBufferMessage, nullptr), nullptr, on_buffer,
                                       nullptr);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  if (extension != nullptr) g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  auto* hold = static_cast<std::uint64_t*>(::dlsym(RTLD_DEFAULT, kHoldVariable));
  if (hold == nullptr) return;
  // The scavenger thread may be reading it: one aligned word, stored whole.
  std::uint64_t expected = kEngineHoldNs;
  __atomic_compare_exchange_n(hold, &expected, kHoldNs, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}
