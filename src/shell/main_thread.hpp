// Handing work to the GTK main thread, which alone touches GTK and WebKit objects.
#pragma once

#include <functional>

namespace quorvelle::shell {

// Runs `fn` on the main loop's thread: at once when called there, else as
// soon as the loop gets to it.
void run_on_main(std::function<void()> fn);

// Always queues `fn` for a later turn of the main loop, even on its thread.
void post_to_main(std::function<void()> fn);

// Whether the caller runs on the main loop's thread.
bool on_main_thread();

}  // namespace quorvelle::shell
