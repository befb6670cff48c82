#pragma once
// The host's answer to "sys.metrics": a handful of figures about its own
// process and its machine, read from procfs and written in the Prometheus
// text exposition format.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qor::host {

struct ProcFigures {
  std::optional<double> cpu_seconds;         // user + system time of the process
  std::optional<double> resident_bytes;
  std::optional<double> start_time_seconds;  // since the Unix epoch
  std::optional<double> open_fds;
  std::optional<double> max_fds;             // the soft limit; absent when unlimited
  std::optional<std::array<double, 3>> load_average;  // 1, 5 and 15 minutes
  std::optional<double> uptime_seconds;      // of the machine

  bool empty() const noexcept;
};

// The fields of /proc/<pid>/stat the figures need, in the kernel's units.
struct ProcStat {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // after boot
  std::uint64_t rss_pages = 0;
};

// Parsers of the procfs files' contents; none when the text is not in the
// file's format.
std::optional<ProcStat> parse_proc_stat(std::string_view text);
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat_text);  // "btime" of /proc/stat
std::optional<std::array<double, 3>> parse_loadavg(std::string_view text);
std::optional<double> parse_uptime(std::string_view text);
// The soft "Max open files" of /proc/<pid>/limits; none also for "unlimited".
std::optional<std::uint64_t> parse_max_open_files(std::string_view limits_text);

// HELP and TYPE lines and one sample per figure present; figures that are
// absent are left out whole.
std::string write_exposition(const ProcFigures& figures);

struct ProcSourceOptions {
  std::filesystem::path proc_root = "/proc";
  std::string process = "self";  // the directory under proc_root
  long clock_ticks_per_second = 0;  // 0: the machine's
  long page_size = 0;               // 0: the machine's
};

#if defined(_WIN32) || defined(__APPLE__)
// Where there is no procfs, the figures come from the system's own APIs.
// Windows: this process's CPU time, working set, handle count and start time,
// and the machine's uptime, from the process APIs. macOS: this process's CPU
// time, resident size, start time and descriptors from proc_pidinfo, its
// descriptor limit, the load average and the machine's uptime.
ProcFigures read_this_process_figures();
std::expected<std::string, std::string> collect_this_process_metrics();
#endif

class ProcMetricsSource {
 public:
  explicit ProcMetricsSource(ProcSourceOptions options = {});

  // Each figure whose file can be read and understood.
  ProcFigures read() const;
  // The exposition text, or an error when not one figure could be read.
  std::expected<std::string, std::string> collect() const;

 private:
  ProcSourceOptions options_;
};

}  // namespace qor::host
