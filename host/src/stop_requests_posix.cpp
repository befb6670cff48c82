#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "qor/host/stop_requests.hpp"

namespace qor::host {

namespace {

std::mutex g_mu;
std::condition_variable g_stop_cv;
bool g_stop_requested = false;  // under g_mu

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
  std::thread([set] {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) return;
    {
      std::lock_guard lock(g_mu);
      g_stop_requested = true;
    }
    g_stop_cv.notify_all();
  }).detach();
}

void wait_or_stop(std::chrono::milliseconds duration) {
  std::unique_lock lock(g_mu);
  if (g_stop_cv.wait_for(lock, duration, [] { return g_stop_requested; })) {
    std::cerr << "qor-host: interrupted; querying and shutting down\n";
  }
}

void run_finished() {}

}  // namespace qor::host
