#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "qor/host/stop_requests.hpp"

namespace qor::host {

namespace {

struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;  // under mu
};

// Never destroyed: the signal thread may still be notifying while the process
// exits and runs the destructors of statics.
StopState& stop_state() {
  static auto* const state = new StopState;
  return *state;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// SIGINT and SIGTERM are blocked in every thread (the runtime's threads
// inherit the mask) and taken by one thread of their own, which lives as long
// as the process. sigwait is what Linux and macOS both have (macOS has no
// sigtimedwait).
void catch_stop_requests() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  StopState& state = stop_state();
  std::thread([set, &state] {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) return;
    {
      std::lock_guard lock(state.mu);
      state.requested = true;
    }
    state.cv.notify_all();
  }).detach();
}

void wait_or_stop(std::chrono::milliseconds duration) {
  StopState& state = stop_state();
  std::unique_lock lock(state.mu);
  if (state.cv.wait_for(lock, duration, [&state] { return state.requested; })) {
    std::cerr << "qor-host: interrupted; querying and shutting down\n";
  }
}

void run_finished() {}

}  // namespace qor::host
