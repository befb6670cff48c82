// "sys.metrics" on Windows: the figures of this process from the process
// APIs. There is no procfs to read (wine only happens to offer one), and
// Windows has no load average or open-file limit, so those are left out.
#include "qor/host/proc_metrics.hpp"

#include <windows.h>
#include <psapi.h>

namespace qor::host {

namespace {

std::uint64_t ticks_of(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

constexpr double k_ticks_per_second = 1e7;                        // FILETIME counts 100 ns
constexpr std::uint64_t k_unix_epoch_ticks = 116444736000000000;  // 1601-01-01 to 1970-01-01

}  // namespace

ProcFigures read_this_process_figures() {
  ProcFigures f;
  const HANDLE self = ::GetCurrentProcess();
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    f.cpu_seconds = static_cast<double>(ticks_of(kernel) + ticks_of(user)) / k_ticks_per_second;
    if (ticks_of(created) >= k_unix_epoch_ticks) {
      f.start_time_seconds = static_cast<double>(ticks_of(created) - k_unix_epoch_ticks) / k_ticks_per_second;
    }
  }
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (::GetProcessMemoryInfo(self, &memory, sizeof memory)) {
    f.resident_bytes = static_cast<double>(memory.WorkingSetSize);
  }
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles)) f.open_fds = static_cast<double>(handles);
  f.uptime_seconds = static_cast<double>(::GetTickCount64()) / 1000.0;
  return f;
}

}  // namespace qor::host
