// "sys.metrics" on macOS: there is no procfs, so the figures of this process
// come from proc_pidinfo (task and BSD info, the descriptor list), its
// descriptor limit from getrlimit, and the machine's load average and boot
// time from getloadavg and sysctl.
#include "qor/host/proc_metrics.hpp"

#include <libproc.h>
#include <mach/mach_time.h>
#include <sys/proc_info.h>
#include <sys/resource.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qor::host {

namespace {

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

ProcFigures read_this_process_figures() {
  ProcFigures f;
  const pid_t self = ::getpid();

  proc_taskinfo task{};
  if (::proc_pidinfo(self, PROC_PIDTASKINFO, 0, &task, sizeof task) == static_cast<int>(sizeof task)) {
    // The task's times are in Mach absolute time units.
    mach_timebase_info_data_t timebase{};
    if (::mach_timebase_info(&timebase) == KERN_SUCCESS && timebase.denom != 0) {
      const double ns = static_cast<double>(task.pti_total_user + task.pti_total_system) * timebase.numer /
                        timebase.denom;
      f.cpu_seconds = ns / 1e9;
    }
    f.resident_bytes = static_cast<double>(task.pti_resident_size);
  }

  proc_bsdinfo bsd{};
  if (::proc_pidinfo(self, PROC_PIDTBSDINFO, 0, &bsd, sizeof bsd) == static_cast<int>(sizeof bsd)) {
    f.start_time_seconds = static_cast<double>(bsd.pbi_start_tvsec) + static_cast<double>(bsd.pbi_start_tvusec) / 1e6;
  }

  // The list's size first; it may grow before the second call, so leave room.
  const int wanted = ::proc_pidinfo(self, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (wanted > 0) {
    std::vector<proc_fdinfo> fds(static_cast<std::size_t>(wanted) / sizeof(proc_fdinfo) + 16);
    const int got = ::proc_pidinfo(self, PROC_PIDLISTFDS, 0, fds.data(),
                                   static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
    if (got > 0) f.open_fds = static_cast<double>(static_cast<std::size_t>(got) / sizeof(proc_fdinfo));
  }

  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    f.max_fds = static_cast<double>(limit.rlim_cur);
  }

  double load[3] = {};
  if (::getloadavg(load, 3) == 3) f.load_average = std::array<double, 3>{load[0], load[1], load[2]};

  timeval boot{};
  std::size_t size = sizeof boot;
  timeval now{};
  if (::sysctlbyname("kern.boottime", &boot, &size, nullptr, 0) == 0 && size == sizeof boot &&
      ::gettimeofday(&now, nullptr) == 0) {
    f.uptime_seconds = seconds_of(now) - seconds_of(boot);
  }
  return f;
}

}  // namespace qor::host
