/*
 * Turns Ctrl-C, Ctrl-Break and a console close into a stop request through two manual-reset
 * events. The handler sets the stop event, which wait_or_stop waits on. run_finished sets the done
 * event, which a close waits for. catch_stop_requests must run first to make both events and
 * register the handler; if either event is missing, wait_or_stop only sleeps its duration out.
 */
#include "console_control_windows.hpp"

#include <algorithm>
#include <iostream>

#include "qor/host/stop_requests.hpp"

namespace qor::host {

namespace {

// Both manual-reset; null when they could not be made (then nothing is caught).
HANDLE g_stop_event = nullptr;
HANDLE g_done_event = nullptr;

BOOL WINAPI on_console_control_registered(DWORD type) {
  return on_console_control(type, g_stop_event, g_done_event, k_close_grace);
}

}  // namespace

BOOL on_console_control(DWORD type, HANDLE stop, HANDLE done, std::chrono::milliseconds grace) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(stop);
      return TRUE;
    // Windows ends the process once a close handler returns, so this holds it until run_finished
    // sets done or the grace runs out.
    case CTRL_CLOSE_EVENT:
      ::SetEvent(stop);
      ::WaitForSingleObject(done, static_cast<DWORD>(grace.count()));
      return TRUE;
    default:
      return FALSE;
  }
}

void catch_stop_requests() {
  g_stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_done_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stop_event != nullptr && g_done_event != nullptr) {
    ::SetConsoleCtrlHandler(on_console_control_registered, TRUE);
  }
}

void wait_or_stop(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    // Rounded up, so 0.4 ms left waits 1 ms instead of returning early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return;
    // Waited in slices, as one wait takes at most a DWORD of milliseconds.
    const DWORD slice = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(left.count(), 3'600'000));
    if (g_stop_event == nullptr || g_done_event == nullptr) {
      ::Sleep(slice);
      continue;
    }
    if (::WaitForSingleObject(g_stop_event, slice) == WAIT_OBJECT_0) {
      std::cerr << "qor-host: interrupted; querying and shutting down\n";
      return;
    }
  }
}

void run_finished() {
  if (g_done_event != nullptr) ::SetEvent(g_done_event);
}

}  // namespace qor::host
