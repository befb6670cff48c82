#pragma once
// The qor-host command line:
//
//   qor-host run   --plugin PATH [--interval SECONDS] [--for SECONDS] [--config JSON]
//                  [--id MODULE_ID] [--history-name METRIC]
//   qor-host query --plugin PATH [--config JSON] [--id MODULE_ID] TOPIC [PAYLOAD]
//   qor-host help

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qor::host::cli {

inline constexpr int k_exit_ok = 0;
inline constexpr int k_exit_failed = 1;    // the plug-in failed a lifecycle step or a query
inline constexpr int k_exit_usage = 2;     // bad command line
inline constexpr int k_exit_no_plugin = 3; // the plug-in could not be loaded

inline constexpr std::string_view k_default_module_id = "qor-metrics";
inline constexpr std::string_view k_default_history_name = "process_cpu_seconds_total";

struct RunCommand {
  std::filesystem::path plugin;
  std::optional<std::uint64_t> interval_secs;  // sets snapshot_interval_secs
  std::optional<std::chrono::milliseconds> run_for;
  nlohmann::json config = nlohmann::json::object();
  std::string module_id{k_default_module_id};
  std::string history_name{k_default_history_name};
};

struct QueryCommand {
  std::filesystem::path plugin;
  std::string topic;
  std::string payload;
  nlohmann::json config = nlohmann::json::object();
  std::string module_id{k_default_module_id};
};

struct HelpCommand {};

using Command = std::variant<HelpCommand, RunCommand, QueryCommand>;

// The arguments after the program name. The error says what is wrong.
std::expected<Command, std::string> parse_command_line(const std::vector<std::string>& args);

std::string usage();

// Waits for the given time; may return early when the user asks to stop.
using Wait = std::function<void(std::chrono::milliseconds)>;

// Runs the command: answers go to `out`, the host's messages to `err`.
// Returns the process exit code.
int execute(const Command& command, std::ostream& out, std::ostream& err, const Wait& wait);

}  // namespace qor::host::cli
