// The "sys.metrics" source: procfs parsers, a fake procfs tree, and the
// exposition text it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#else
#include <process.h>
#include <windows.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "number_text.hpp"
#include "qor/host/proc_metrics.hpp"

using namespace qor::host;
using ::testing::HasSubstr;

namespace {

// A /proc/<pid>/stat line whose fields 14, 15, 22 and 24 are utime, stime,
// starttime and rss; `comm` goes between the parentheses as it is.
std::string stat_line(const std::string& comm, std::uint64_t utime, std::uint64_t stime, std::uint64_t start,
                      std::int64_t rss, const char* utime_text = nullptr) {
  // Fields 4 to 52 are filled with their own number, so a line always has 52 fields and a parser
  // that reads the wrong field sees a wrong value rather than a missing one.
  std::ostringstream s;
  s << "4242 (" << comm << ") S";
  for (int field = 4; field <= 52; ++field) {
    s << ' ';
    switch (field) {
      // utime_text replaces utime with any text, for the case of a field that is not a number.
      case 14: utime_text ? s << utime_text : s << utime; break;
      case 15: s << stime; break;
      case 22: s << start; break;
      case 24: s << rss; break;
      default: s << field;
    }
  }
  s << '\n';
  return s.str();
}

// Each case gives procfs text and the ProcStat wanted, or nullopt when the line must be refused;
// "cut short" ends at field 15, before starttime and rss, and "no command" has no parentheses to
// count from.
TEST(ProcParsers, Stat) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<ProcStat> want;
  };
  const Case cases[] = {
      {"plain", stat_line("qor-host", 150, 50, 9000, 1234), ProcStat{150, 50, 9000, 1234}},
      // The command name may hold spaces and parentheses; fields count from the last ')'.
      {"odd command name", stat_line("a) b (c", 1, 2, 3, 4), ProcStat{1, 2, 3, 4}},
      {"negative rss reads as 0", stat_line("x", 1, 2, 3, -1), ProcStat{1, 2, 3, 0}},
      {"cut short", "4242 (x) S 1 2 3 4 5 6 7 8 9 10 11 12\n", std::nullopt},
      {"no command", "4242 S 1 2 3\n", std::nullopt},
      {"not a number", stat_line("x", 1, 2, 3, 4, "z"), std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Presence is asserted first, since the wanted fields are read only when a value exists.
  for (const auto& c : cases) {
    const auto got = parse_proc_stat(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->utime_ticks, c.want->utime_ticks) << c.name;
    EXPECT_EQ(got->stime_ticks, c.want->stime_ticks) << c.name;
    EXPECT_EQ(got->start_ticks, c.want->start_ticks) << c.name;
    EXPECT_EQ(got->rss_pages, c.want->rss_pages) << c.name;
  }
}

TEST(ProcParsers, SmallFiles) {
  // Boot time is the number after a line starting with the word btime; a longer word such as
  // btimex does not count.
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"), 1700000000u);
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\n"), std::nullopt);
  EXPECT_EQ(parse_boot_time("btimex 5\n"), std::nullopt);

  // The result holds the first three fields only.
  EXPECT_EQ(parse_loadavg("0.52 1.00 12.75 1/467 12345\n"), (std::array<double, 3>{0.52, 1.0, 12.75}));
  EXPECT_EQ(parse_loadavg("0.52 1.00\n"), std::nullopt);
  EXPECT_EQ(parse_loadavg("0.52 x 1\n"), std::nullopt);

  // Uptime is the first number, and a negative one is refused.
  EXPECT_EQ(parse_uptime("3669.57 19908.23\n"), 3669.57);
  EXPECT_EQ(parse_uptime("\n"), std::nullopt);
  EXPECT_EQ(parse_uptime("-1 2\n"), std::nullopt);

  const std::string limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            1024                 524288               files     \n";
  // The open-file limit is the soft one, 1024 here, not the hard 524288; unlimited gives no value,
  // and other Max lines are not matched.
  EXPECT_EQ(parse_max_open_files(limits), 1024u);
  EXPECT_EQ(parse_max_open_files("Max open files            unlimited            unlimited            files\n"),
            std::nullopt);
  EXPECT_EQ(parse_max_open_files("Max processes 5 5\n"), std::nullopt);
}

// Checks the text line by line against the exposition format: every sample
// belongs to a metric introduced by exactly one HELP and one TYPE line, names
// are valid, values are numbers. Returns the samples by name.
std::map<std::string, double> check_exposition(const std::string& text) {
  // Metric names as the exposition format allows them.
  static const std::regex name_re("[a-zA-Z_:][a-zA-Z0-9_:]*");
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  std::set<std::string> helps;
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the text ends with a line feed";
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string first, name, rest;
    fields >> first;
    // Comment lines read as "# HELP name text" or "# TYPE name kind"; any other word after # fails
    // the TYPE check.
    if (first == "#") {
      std::string kind;
      fields >> kind >> name;
      EXPECT_TRUE(std::regex_match(name, name_re)) << line;
      std::getline(fields, rest);
      if (kind == "HELP") {
        EXPECT_TRUE(helps.insert(name).second) << "second HELP for " << name;
        EXPECT_FALSE(rest.empty()) << line;
      } else {
        EXPECT_EQ(kind, "TYPE") << line;
        EXPECT_TRUE(helps.contains(name)) << "TYPE before HELP for " << name;
        // The rest of the line still starts with the space before the kind, hence substr(1).
        EXPECT_TRUE(types.emplace(name, rest.substr(1)).second) << "second TYPE for " << name;
      }
      continue;
    }
    name = first;
    std::string value;
    fields >> value;
    EXPECT_TRUE(types.contains(name)) << "sample without TYPE: " << line;
    // Counters must be named with _total.
    if (types[name] == "counter") {
      EXPECT_TRUE(name.ends_with("_total")) << name;
    }
    // The value must be a number over its whole text.
    const auto v = parse_number<double>(value);
    EXPECT_TRUE(v.has_value()) << "value of " << line;
    // A failed value is kept as 0 so checking goes on; a second sample of one name fails.
    EXPECT_TRUE(samples.emplace(name, v.value_or(0)).second) << "second sample of " << name;
  }
  return samples;
}

// Builds a procfs tree in a temporary directory named by process id and test name, so concurrent
// runs and tests do not share one, and clears any tree left from before.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("qor_fake_proc_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    // self/fd starts empty; tests add entries to it or remove it.
    std::filesystem::create_directories(root_ / "self" / "fd");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::filesystem::path& rel, const std::string& text) {
    std::ofstream(root_ / rel, std::ios::binary) << text;  // procfs lines end in \n alone
  }
  ProcMetricsSource source() {
    // A fixed tick rate and page size make the expected figures exact on any machine.
    return ProcMetricsSource({.proc_root = root_, .process = "self", .clock_ticks_per_second = 100, .page_size = 4096});
  }
  std::filesystem::path root_;
};

TEST_F(FakeProc, EveryFigure) {
  write("self/stat", stat_line("qor host", 250, 50, 1000, 256));
  write("stat", "cpu 1 2 3\nbtime 1700000000\n");
  write("self/limits", "Max open files            4096                 8192                 files     \n");
  write("loadavg", "0.25 0.50 1.50 2/100 77\n");
  write("uptime", "100.5 300.25\n");
  // Three empty entries give three open fds; their content does not matter.
  for (const char* fd : {"0", "1", "2"}) write(std::filesystem::path("self/fd") / fd, "");

  const auto text = source().collect();
  ASSERT_TRUE(text.has_value()) << text.error();
  const auto samples = check_exposition(*text);
  // Start time is btime plus starttime in ticks: 1700000000 + 1000 / 100 = 1700000010; memory is
  // 256 pages of 4096 bytes; max fds is the soft limit.
  const std::map<std::string, double> want = {
      {"process_cpu_seconds_total", 3.0},  // (250 + 50) ticks at 100 per second
      {"process_resident_memory_bytes", 256.0 * 4096},
      {"process_start_time_seconds", 1700000010.0},
      {"process_open_fds", 3},
      {"process_max_fds", 4096},
      {"node_load1", 0.25},
      {"node_load5", 0.5},
      {"node_load15", 1.5},
      {"node_uptime_seconds", 100.5},
  };
  EXPECT_EQ(samples, want);
}

// A garbled stat takes away cpu, memory and start time together, an unlimited limit takes max fds,
// the missing fd directory takes open fds and the absent uptime file takes uptime, leaving
// node_load1, node_load5 and node_load15.
TEST_F(FakeProc, UnreadableFiguresAreLeftOutWhole) {
  write("self/stat", "garbage\n");
  write("loadavg", "0.25 0.50 1.50 2/100 77\n");
  write("self/limits", "Max open files            unlimited            unlimited            files\n");
  std::filesystem::remove(root_ / "self" / "fd");

  const auto text = source().collect();
  ASSERT_TRUE(text.has_value());
  const auto samples = check_exposition(*text);
  EXPECT_EQ(samples.size(), 3u);  // only the load averages
  // No process_ text remains at all, so no HELP or TYPE line is left behind for a dropped figure.
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("process_")));
}

// With the whole tree gone, collect returns an error instead of empty text.
TEST_F(FakeProc, NothingReadableIsAnError) {
  std::filesystem::remove_all(root_);
  const auto text = source().collect();
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error(), HasSubstr("no figure could be read from"));
}

#if defined(_WIN32)
// Windows reads this process's figures from the process APIs; it has no load
// average and no open-file limit.
TEST(ProcessMetrics, ThisProcess) {
  const auto figures = read_this_process_figures();
  ASSERT_TRUE(figures.cpu_seconds && figures.resident_bytes && figures.start_time_seconds && figures.open_fds &&
              figures.uptime_seconds);
  EXPECT_FALSE(figures.load_average || figures.max_fds);
  EXPECT_GT(*figures.resident_bytes, 0);
  // Every process holds handles, but wine's GetProcessHandleCount is a stub
  // that answers 0, so the count is checked on Windows itself only.
  const bool under_wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!under_wine) {
    EXPECT_GE(*figures.open_fds, 1);
  }
  // Started within the last day, after 2020.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(*figures.start_time_seconds, now + 1);
  EXPECT_GT(*figures.start_time_seconds, now - 86400);
  const auto text = collect_this_process_metrics();
  ASSERT_TRUE(text.has_value()) << text.error();
  const auto samples = check_exposition(*text);
  EXPECT_TRUE(samples.contains("process_cpu_seconds_total"));
  EXPECT_TRUE(samples.contains("process_open_fds"));
}
#elif defined(__APPLE__)
// macOS reads this process's figures from proc_pidinfo and the system's own
// calls; there is no procfs.
TEST(ProcessMetrics, ThisProcess) {
  const auto figures = read_this_process_figures();
  ASSERT_TRUE(figures.cpu_seconds && figures.resident_bytes && figures.start_time_seconds && figures.open_fds &&
              figures.load_average && figures.uptime_seconds);
  EXPECT_GT(*figures.resident_bytes, 0);
  EXPECT_GE(*figures.open_fds, 3);  // at least the standard streams
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(*figures.start_time_seconds, now + 1);
  EXPECT_GT(*figures.start_time_seconds, now - 86400);
  const auto text = collect_this_process_metrics();
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_TRUE(check_exposition(*text).contains("process_cpu_seconds_total"));
}
#else
TEST(ProcMetrics, ThisProcess) {
  // The default source reads the real procfs for this process; start time is not among the
  // asserted figures.
  ProcMetricsSource source;
  const auto figures = source.read();
  ASSERT_TRUE(figures.cpu_seconds && figures.resident_bytes && figures.open_fds && figures.load_average &&
              figures.uptime_seconds);
  EXPECT_GT(*figures.resident_bytes, 0);
  EXPECT_GE(*figures.open_fds, 3);  // at least the standard streams
  const auto text = source.collect();
  ASSERT_TRUE(text.has_value());
  const auto samples = check_exposition(*text);
  EXPECT_TRUE(samples.contains("process_cpu_seconds_total"));
}
#endif

TEST(Exposition, LargeAndFractionalValuesReadBack) {
  ProcFigures f;
  // 123456789012 has twelve digits, so the written value must carry them all to read back exactly;
  // 0.1 must read back as the same double.
  f.resident_bytes = 123456789012.0;
  f.cpu_seconds = 0.1;
  const auto samples = check_exposition(write_exposition(f));
  EXPECT_EQ(samples.at("process_resident_memory_bytes"), 123456789012.0);
  EXPECT_EQ(samples.at("process_cpu_seconds_total"), 0.1);
  // Figures with no value write nothing, not even HELP lines.
  EXPECT_EQ(write_exposition(ProcFigures{}), "");
}

}  // namespace
