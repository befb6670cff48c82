// qor-host: the reference host's command line. See cli.hpp for the commands.
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "qor/host/cli.hpp"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto command = qor::host::cli::parse_command_line(args);
  if (!command) {
    std::cerr << "qor-host: " << command.error() << "\n" << "run 'qor-host help' for usage\n";
    return qor::host::cli::k_exit_usage;
  }
  if (std::holds_alternative<qor::host::cli::RunCommand>(*command)) {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  return qor::host::cli::execute(*command, std::cout, std::cerr, wait_or_stop);
}
