#include "app/startup.hpp"

// The main thread keeps the program's name: on Linux that name is the
// process's own (ps, top, pgrep and /proc/<pid>/comm show it).
int main() { return quorvelle::app::run(); }
