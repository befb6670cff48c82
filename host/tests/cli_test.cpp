// The qor-host command line: what it accepts and how it refuses the rest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "qor/host/cli.hpp"

using namespace qor::host::cli;
using ::testing::HasSubstr;

namespace {

// Splits on whitespace, so it cannot make empty words or words holding spaces; cases that need
// those are written as lists.
std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

TEST(CommandLine, Run) {
  // Options come both with a separate value and as --name=value; --for takes fractional seconds,
  // so 0.25 becomes 250 ms.
  auto all = parse_command_line(
      {"run", "--plugin", "lib.so", "--interval", "5", "--for=0.25", "--config", R"({"retention_secs":120})",
       "--id", "node-7", "--history-name", "node_load1"});
  ASSERT_TRUE(all.has_value()) << all.error();
  const auto& run = std::get<RunCommand>(*all);
  EXPECT_EQ(run.plugin, "lib.so");
  EXPECT_EQ(run.interval_secs, 5u);
  EXPECT_EQ(run.run_for, std::chrono::milliseconds(250));
  EXPECT_EQ(run.config, nlohmann::json({{"retention_secs", 120}}));
  EXPECT_EQ(run.module_id, "node-7");
  EXPECT_EQ(run.history_name, "node_load1");

  // With only --plugin, the optional figures stay unset and the config, id and history name take
  // their defaults.
  auto least = parse_command_line(split("run --plugin=lib.so"));
  ASSERT_TRUE(least.has_value()) << least.error();
  const auto& plain = std::get<RunCommand>(*least);
  EXPECT_EQ(plain.interval_secs, std::nullopt);
  EXPECT_EQ(plain.run_for, std::nullopt);
  EXPECT_EQ(plain.config, nlohmann::json::object());
  EXPECT_EQ(plain.module_id, k_default_module_id);
  EXPECT_EQ(plain.history_name, k_default_history_name);
}

TEST(CommandLine, Query) {
  // Topic first, options after, payload last: positional words may be spread around the options.
  auto q = parse_command_line({"query", "metrics.query.snapshots", "--plugin", "lib.so", "--", "-{\"x\":1}"});
  ASSERT_TRUE(q.has_value()) << q.error();
  const auto& query = std::get<QueryCommand>(*q);
  EXPECT_EQ(query.topic, "metrics.query.snapshots");
  EXPECT_EQ(query.payload, "-{\"x\":1}");  // after "--" a leading dash is no option

  // With only a topic, the payload is the empty string rather than missing.
  auto bare = parse_command_line(split("query --plugin lib.so metrics.query.current"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(std::get<QueryCommand>(*bare).payload, "");

  // All three spellings of help give the same command.
  for (const char* help : {"help", "--help", "-h"}) {
    auto h = parse_command_line({help});
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(std::holds_alternative<HelpCommand>(*h));
  }
}

// A refused command line yields an error text instead of a command; these cases pin the wording
// users see.
TEST(CommandLine, RefusalsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Each error is checked as a prefix, so the parser may add more after it; several cases check
  // only the start, such as the overflowing --interval and the too-long --for.
  const Case cases[] = {
      {{}, "no command given"},
      {{"serve"}, "unknown command 'serve'"},
      {{"run"}, "--plugin PATH is required"},
      {{"run", "--plugin"}, "--plugin needs a value"},
      {{"run", "--plugin="}, "--plugin needs a non-empty path"},
      {{"run", "--plugin", "a", "--plugin", "b"}, "--plugin is given more than once"},
      {{"run", "--plugin", "a", "--bogus", "1"}, "unknown option '--bogus' for 'run'"},
      {{"run", "--plugin", "a", "extra"}, "unexpected argument 'extra'"},
      {{"run", "--plugin", "a", "--interval", "five"}, "--interval takes a whole number of seconds, not 'five'"},
      {{"run", "--plugin", "a", "--interval", "-5"}, "--interval takes a whole number of seconds, not '-5'"},
      {{"run", "--plugin", "a", "--interval", "2.5"}, "--interval takes a whole number of seconds, not '2.5'"},
      {{"run", "--plugin", "a", "--interval", "99999999999999999999"}, "--interval takes a whole number"},
      {{"run", "--plugin", "a", "--for", "-1"}, "--for takes a number of seconds such as 6 or 0.5, not '-1'"},
      {{"run", "--plugin", "a", "--for", "1e3"}, "--for takes a number of seconds"},
      {{"run", "--plugin", "a", "--for", "nan"}, "--for takes a number of seconds"},
      {{"run", "--plugin", "a", "--for", "1.2.3"}, "--for takes a number of seconds"},
      {{"run", "--plugin", "a", "--for", "99999999999"}, "--for is longer than a year"},
      {{"run", "--plugin", "a", "--config", "{"}, "--config is not valid JSON: {"},
      {{"run", "--plugin", "a", "--config", "[5, 60]"}, "--config must be a JSON object"},
      {{"run", "--plugin", "a", "--id", ""}, "--id needs a non-empty module id"},
      {{"query", "--plugin", "a"}, "query needs a TOPIC"},
      {{"query", "--plugin", "a", ""}, "TOPIC must not be empty"},
      {{"query", "--plugin", "a", "t", "p", "q"}, "unexpected argument 'q'"},
      {{"query", "--plugin", "a", "--interval", "5", "t"}, "unknown option '--interval' for 'query'"},
      {{"query", "t"}, "--plugin PATH is required"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line(c.args);
    std::string line;
    // Brackets each argument so that an empty one still shows in a failure message.
    for (const auto& a : c.args) line += "[" + a + "]";
    // ASSERT rather than EXPECT, since error() is read on the next line and needs a refusal.
    ASSERT_FALSE(parsed.has_value()) << line;
    EXPECT_THAT(parsed.error(), ::testing::StartsWith(c.error)) << line;
  }
}

TEST(CommandLine, UnloadablePluginIsItsOwnExitCode) {
  std::ostringstream out, err;
  // The last argument takes a duration and does nothing, so the test never waits.
  const auto code = execute(QueryCommand{.plugin = "/nonexistent/libnothing.so", .topic = "t", .payload = ""}, out, err,
                            [](std::chrono::milliseconds) {});
  EXPECT_EQ(code, k_exit_no_plugin);
  EXPECT_EQ(out.str(), "");
  // Named in its absolute form, which on Windows differs (under wine, Z:\...).
  EXPECT_THAT(err.str(), HasSubstr("qor-host: cannot load plug-in " +
                                   std::filesystem::absolute("/nonexistent/libnothing.so").string() + ": "));
}

TEST(CommandLine, HelpListsBothCommands) {
  std::ostringstream out, err;
  // Help goes to out with the ok code; the two usage lines are checked by their padded start, so
  // their alignment is part of what is tested.
  EXPECT_EQ(execute(HelpCommand{}, out, err, [](std::chrono::milliseconds) {}), k_exit_ok);
  EXPECT_THAT(out.str(), HasSubstr("qor-host run   --plugin PATH"));
  EXPECT_THAT(out.str(), HasSubstr("qor-host query --plugin PATH"));
}

}  // namespace
