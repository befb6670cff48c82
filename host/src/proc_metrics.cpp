/*
 * Gathers one process's and the machine's figures from a procfs-style tree and writes them as
 * Prometheus text exposition. Each parser takes a file's text and returns none on anything
 * malformed. ProcMetricsSource::read collects whatever can be read and leaves every other figure
 * empty, and collect fails only when all of them are empty. The clock-tick and page units come
 * from the options or from sysconf. On Windows and macOS, collect_this_process_metrics does the
 * same from read_this_process_figures.
 */
#include "qor/host/proc_metrics.hpp"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "number_text.hpp"

namespace qor::host {

namespace {

// Splits only on space, tab and newline, and runs of these collapse, so no field is empty: "  a\tb
// \n" gives ["a", "b"].
std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Gives none if the file cannot be opened or a read fails; an empty file gives an empty string.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// A sample value the way Prometheus reads it back: the shortest text that
// round-trips.
std::string format_value(double v) {
  char buf[64];
  // to_chars without a format picks the shortest text that reads back as the same double.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

// Each metric is written as a HELP line, a TYPE line and one sample with no labels.
void write_metric(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                  double value) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  out.append(name).append(" ").append(format_value(value)).append("\n");
}

}  // namespace

bool ProcFigures::empty() const noexcept {
  // True only when all seven figures are absent.
  return !cpu_seconds && !resident_bytes && !start_time_seconds && !open_fds && !max_fds && !load_average &&
         !uptime_seconds;
}

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // The command name sits in parentheses and may itself hold spaces and
  // parentheses, so the fields are counted from the last ')'.
  const auto close = text.rfind(')');
  // Both parentheses must be present; otherwise the text is not a stat line.
  if (close == std::string_view::npos || text.find('(') == std::string_view::npos) return std::nullopt;
  const auto fields = split_ws(text.substr(close + 1));
  // fields[0] is field 3 of proc(5) (the state); field n is fields[n - 3].
  constexpr std::size_t utime = 14 - 3, stime = 15 - 3, starttime = 22 - 3, rss = 24 - 3;
  // The rss field (proc(5) field 24) is fields[21], so at least 22 fields must follow the name.
  if (fields.size() <= rss) return std::nullopt;
  const auto u = parse_number<std::uint64_t>(fields[utime]);
  const auto s = parse_number<std::uint64_t>(fields[stime]);
  const auto st = parse_number<std::uint64_t>(fields[starttime]);
  const auto r = parse_number<std::int64_t>(fields[rss]);  // signed in the kernel's format
  if (!u || !s || !st || !r) return std::nullopt;
  // A negative rss is clamped to zero pages.
  return ProcStat{*u, *s, *st, static_cast<std::uint64_t>(*r < 0 ? 0 : *r)};
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto eol = text.find('\n', pos);
    const auto line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    const auto fields = split_ws(line);
    // The first line with exactly the two fields "btime" and a value decides the result. If that
    // value does not parse, the result is none, and later lines are not searched.
    if (fields.size() == 2 && fields[0] == "btime") return parse_number<std::uint64_t>(fields[1]);
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return std::nullopt;
}

std::optional<std::array<double, 3>> parse_loadavg(std::string_view text) {
  const auto fields = split_ws(text);
  // Only the first three fields count; the running/total and last-pid fields that follow are
  // ignored. A negative average is rejected.
  if (fields.size() < 3) return std::nullopt;
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = parse_number<double>(fields[i]);
    if (!v || *v < 0) return std::nullopt;
    out[i] = *v;
  }
  return out;
}

std::optional<double> parse_uptime(std::string_view text) {
  const auto fields = split_ws(text);
  if (fields.empty()) return std::nullopt;
  // The first field is the uptime; the idle time after it is ignored.
  auto v = parse_number<double>(fields[0]);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_max_open_files(std::string_view text) {
  constexpr std::string_view label = "Max open files";
  const auto at = text.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  auto eol = text.find('\n', at);
  const auto line = text.substr(at + label.size(), eol == std::string_view::npos ? std::string_view::npos
                                                                                 : eol - at - label.size());
  const auto fields = split_ws(line);
  if (fields.empty()) return std::nullopt;
  // The first field after the label is the soft limit: "Max open files 1024 4096 files" gives
  // 1024.
  return parse_number<std::uint64_t>(fields[0]);  // "unlimited" does not parse: no figure
}

std::string write_exposition(const ProcFigures& f) {
  // Only the figures that are present are written, in a fixed order, and the load average becomes
  // three node_load metrics.
  std::string out;
  if (f.cpu_seconds) {
    write_metric(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                 *f.cpu_seconds);
  }
  if (f.resident_bytes) {
    write_metric(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", *f.resident_bytes);
  }
  if (f.start_time_seconds) {
    write_metric(out, "process_start_time_seconds", "gauge",
                 "Start time of the process since unix epoch in seconds.", *f.start_time_seconds);
  }
  if (f.open_fds) write_metric(out, "process_open_fds", "gauge", "Number of open file descriptors.", *f.open_fds);
  if (f.max_fds) {
    write_metric(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", *f.max_fds);
  }
  if (f.load_average) {
    write_metric(out, "node_load1", "gauge", "1m load average.", (*f.load_average)[0]);
    write_metric(out, "node_load5", "gauge", "5m load average.", (*f.load_average)[1]);
    write_metric(out, "node_load15", "gauge", "15m load average.", (*f.load_average)[2]);
  }
  if (f.uptime_seconds) {
    write_metric(out, "node_uptime_seconds", "gauge", "Seconds since the machine booted.", *f.uptime_seconds);
  }
  return out;
}

#if defined(_WIN32) || defined(__APPLE__)
std::expected<std::string, std::string> collect_this_process_metrics() {
  const ProcFigures figures = read_this_process_figures();
  if (figures.empty()) return std::unexpected(std::string("no figure could be read from the process APIs"));
  return write_exposition(figures);
}
#endif

ProcMetricsSource::ProcMetricsSource(ProcSourceOptions options) : options_(std::move(options)) {
#if !defined(_WIN32)  // no sysconf on Windows, where only tests use this reader, with both units given
  // sysconf gives -1 on failure, so a unit may stay non-positive, and read then skips the figures
  // that need it.
  if (options_.clock_ticks_per_second <= 0) options_.clock_ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (options_.page_size <= 0) options_.page_size = ::sysconf(_SC_PAGESIZE);
#endif
}

ProcFigures ProcMetricsSource::read() const {
  ProcFigures f;
  const auto process_dir = options_.proc_root / options_.process;
  const double ticks = static_cast<double>(options_.clock_ticks_per_second);

  if (auto text = read_file(process_dir / "stat")) {
    if (auto stat = parse_proc_stat(*text)) {
      // utime 150 plus stime 50 at 100 ticks per second gives 2.0 seconds.
      if (ticks > 0) f.cpu_seconds = static_cast<double>(stat->utime_ticks + stat->stime_ticks) / ticks;
      if (options_.page_size > 0) {
        // 1000 pages of 4096 bytes give 4096000 bytes.
        f.resident_bytes = static_cast<double>(stat->rss_pages) * static_cast<double>(options_.page_size);
      }
      if (auto system = read_file(options_.proc_root / "stat"); system && ticks > 0) {
        if (auto boot = parse_boot_time(*system)) {
          // btime 1000 plus 500 start ticks at 100 ticks per second gives 1005.
          f.start_time_seconds = static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / ticks;
        }
      }
    }
  }

  std::error_code ec;
  std::filesystem::directory_iterator fds(process_dir / "fd", ec);
  if (!ec) {
    double count = 0;
    for (auto it = fds; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      ++count;
    }
    // An error partway through the directory leaves open_fds empty rather than holding a partial
    // count.
    if (!ec) f.open_fds = count;
  }
  if (auto text = read_file(process_dir / "limits")) {
    if (auto max = parse_max_open_files(*text)) f.max_fds = static_cast<double>(*max);
  }
  // Load average and uptime are machine-wide and come from the root, not from the process
  // directory.
  if (auto text = read_file(options_.proc_root / "loadavg")) f.load_average = parse_loadavg(*text);
  if (auto text = read_file(options_.proc_root / "uptime")) f.uptime_seconds = parse_uptime(*text);
  return f;
}

std::expected<std::string, std::string> ProcMetricsSource::collect() const {
  const ProcFigures figures = read();
  if (figures.empty()) {
    // The error names the root that was read.
    return std::unexpected("no figure could be read from " + options_.proc_root.string());
  }
  return write_exposition(figures);
}

}  // namespace qor::host
