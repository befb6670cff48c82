// qor-host: the reference host's command line. See cli.hpp for the commands.
#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <signal.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "qor/host/cli.hpp"

namespace {

#if defined(_WIN32)

// Ctrl-C, Ctrl-Break and closing the console set this event instead of ending
// the process, so that an interrupted run still shuts the plug-in down and
// prints its answers.
HANDLE g_stop_event = nullptr;

BOOL WINAPI on_console_control(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      ::SetEvent(g_stop_event);
      return TRUE;
    default:
      return FALSE;
  }
}

void catch_stop_requests() {
  g_stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stop_event != nullptr) ::SetConsoleCtrlHandler(on_console_control, TRUE);
}

void wait_or_stop(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return;
    // Waited in slices, as one wait takes at most a DWORD of milliseconds.
    const DWORD slice = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(left.count(), 3'600'000));
    if (g_stop_event == nullptr) {
      ::Sleep(slice);
      continue;
    }
    if (::WaitForSingleObject(g_stop_event, slice) == WAIT_OBJECT_0) {
      std::cerr << "qor-host: interrupted; querying and shutting down\n";
      return;
    }
  }
}

#else

// SIGINT and SIGTERM are blocked in every thread (the runtime's threads
// inherit the mask) and taken here, so that an interrupted run still shuts
// the plug-in down and prints its answers.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void wait_or_stop(std::chrono::milliseconds duration) {
  const sigset_t set = stop_signals();
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count());
    const int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) {
      std::cerr << "qor-host: interrupted; querying and shutting down\n";
      return;
    }
    if (sig < 0 && errno != EAGAIN && errno != EINTR) return;
  }
}

void catch_stop_requests() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // The payloads are printed byte for byte, without \r added to each line.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  auto command = qor::host::cli::parse_command_line(args);
  if (!command) {
    std::cerr << "qor-host: " << command.error() << "\n" << "run 'qor-host help' for usage\n";
    return qor::host::cli::k_exit_usage;
  }
  if (std::holds_alternative<qor::host::cli::RunCommand>(*command)) catch_stop_requests();
  return qor::host::cli::execute(*command, std::cout, std::cerr, wait_or_stop);
}
