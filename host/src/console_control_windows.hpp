#pragma once
// The console control handler, apart from the process-wide events it is
// registered with, so that it can be driven directly.
#include <windows.h>

#include <chrono>

namespace qor::host {

// How long a console close holds the process for the run to finish: Windows
// ends it about five seconds after the close, or as soon as the handler
// returns.
inline constexpr std::chrono::milliseconds k_close_grace{3000};

// Ctrl-C and Ctrl-Break set `stop` and return at once. A console close sets
// `stop` and then returns only once `done` is set or `grace` has passed, since
// the process ends when it returns. Other events are left to the next handler.
BOOL on_console_control(DWORD type, HANDLE stop, HANDLE done, std::chrono::milliseconds grace);

}  // namespace qor::host
