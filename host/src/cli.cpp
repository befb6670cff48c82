/*
 * Turns the argument list into a Command and runs it against a Host. parse_command_line picks a
 * parser by the first word; split_arguments builds a map of options, and each option is then
 * removed from the map with take and checked by its own validator, which supplies the error text.
 * execute dispatches on the variant. Both run and query start a host, call init with the module id
 * and configuration, call on_ready, ask their questions, then shut down and close, and map each
 * failure to an exit code from the header. Run waits through the caller's Wait between on_ready
 * and its queries, so the caller decides how a stop request ends the wait.
 */
#include "qor/host/cli.hpp"

#include <cmath>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "number_text.hpp"
#include "qor/host/host.hpp"

namespace qor::host::cli {

namespace {

// Used only when neither --interval nor an unsigned snapshot_interval_secs in --config is given,
// so the default run then lasts 31 seconds.
constexpr std::uint64_t k_module_default_interval_secs = 30;  // the metrics module's own default
// 31,536,000 seconds; capping here keeps value * 1000 far inside the int64 millisecond count
// before llround.
constexpr double k_max_run_secs = 365.0 * 24 * 3600;

// Any text parse_number rejects as a uint64 becomes an error that names the option and quotes the
// text.
std::expected<std::uint64_t, std::string> parse_seconds_whole(const std::string& option, const std::string& text) {
  const auto value = parse_number<std::uint64_t>(text);
  if (!value) return std::unexpected(option + " takes a whole number of seconds, not '" + text + "'");
  return *value;
}

// Fractional seconds are rounded to whole milliseconds: "0.5" gives 500 ms and "1.25" gives 1250
// ms; "0" is accepted and gives a zero wait.
std::expected<std::chrono::milliseconds, std::string> parse_seconds(const std::string& option,
                                                                    const std::string& text) {
  const auto bad = [&] {
    return std::unexpected(option + " takes a number of seconds such as 6 or 0.5, not '" + text + "'");
  };
  // Plain decimal only: no sign, exponent, "inf" or "nan".
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return bad();
  // The character filter still admits forms such as "." or "1.2.3", so parse_number has the final
  // say.
  const auto parsed = parse_number<double>(text);
  if (!parsed || !std::isfinite(*parsed)) return bad();
  const double value = *parsed;
  if (value > k_max_run_secs) return std::unexpected(option + " is longer than a year: '" + text + "'");
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(value * 1000.0)));
}

// Parsing with exceptions off turns a syntax error into a discarded value rather than a throw.
// Arrays, strings and numbers are refused because Host::init requires a JSON object.
std::expected<nlohmann::json, std::string> parse_config(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected("--config is not valid JSON: " + text);
  if (!doc.is_object()) return std::unexpected(std::string("--config must be a JSON object, such as {\"retention_secs\":120}"));
  return doc;
}

// Splits "--name=value" and "--name value"; positional arguments stay in order.
struct Parsed {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

// Index 0 is the command word itself, so scanning starts at 1. A bare "-" and everything after
// "--" are positional. The name is checked against `allowed` before a value is taken, so an
// unknown flag never swallows the next argument. "--name=value" splits at the first '=', so a JSON
// value may contain '='. Giving an option twice is an error rather than last-wins.
std::expected<Parsed, std::string> split_arguments(const std::string& command, const std::vector<std::string>& args,
                                                   const std::set<std::string>& allowed) {
  Parsed out;
  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_done || !arg.starts_with("-") || arg == "-") {
      out.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (!allowed.contains(name)) return std::unexpected("unknown option '" + name + "' for '" + command + "'");
    if (!value) {
      // The next argument becomes the value even when it starts with a dash: "--for -1" hands "-1"
      // to --for, which parse_seconds then rejects.
      if (i + 1 >= args.size()) return std::unexpected(name + " needs a value");
      value = args[++i];
    }
    if (!out.options.emplace(name, *value).second) return std::unexpected(name + " is given more than once");
  }
  return out;
}

// Removes the option from the map as it is read, so each option is consumed once and its value is
// moved out.
std::optional<std::string> take(Parsed& p, const std::string& name) {
  auto it = p.options.find(name);
  if (it == p.options.end()) return std::nullopt;
  std::string v = std::move(it->second);
  p.options.erase(it);
  return v;
}

// Both a missing --plugin and "--plugin=" are errors here. Whether the file exists is left to
// Host::start.
std::expected<std::filesystem::path, std::string> plugin_option(Parsed& p) {
  auto plugin = take(p, "--plugin");
  if (!plugin) return std::unexpected(std::string("--plugin PATH is required"));
  if (plugin->empty()) return std::unexpected(std::string("--plugin needs a non-empty path"));
  return std::filesystem::path(*plugin);
}

// An absent --id falls back to qor-metrics; an explicit empty id is an error.
std::expected<std::string, std::string> id_option(Parsed& p) {
  auto id = take(p, "--id");
  if (!id) return std::string(k_default_module_id);
  if (id->empty()) return std::unexpected(std::string("--id needs a non-empty module id"));
  return *id;
}

// The order of checks decides which error the user sees first: splitting, a stray positional, the
// plug-in, then --interval, --for, --config and --id. --history-name is taken as given, even when
// empty.
std::expected<Command, std::string> parse_run(const std::vector<std::string>& args) {
  auto parsed = split_arguments("run", args,
                                {"--plugin", "--interval", "--for", "--config", "--id", "--history-name"});
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->positional.empty()) return std::unexpected("unexpected argument '" + parsed->positional[0] + "'");
  RunCommand run;
  auto plugin = plugin_option(*parsed);
  if (!plugin) return std::unexpected(plugin.error());
  run.plugin = *plugin;
  if (auto text = take(*parsed, "--interval")) {
    auto secs = parse_seconds_whole("--interval", *text);
    if (!secs) return std::unexpected(secs.error());
    run.interval_secs = *secs;
  }
  if (auto text = take(*parsed, "--for")) {
    auto duration = parse_seconds("--for", *text);
    if (!duration) return std::unexpected(duration.error());
    run.run_for = *duration;
  }
  if (auto text = take(*parsed, "--config")) {
    auto config = parse_config(*text);
    if (!config) return std::unexpected(config.error());
    run.config = std::move(*config);
  }
  auto id = id_option(*parsed);
  if (!id) return std::unexpected(id.error());
  run.module_id = *id;
  if (auto name = take(*parsed, "--history-name")) run.history_name = *name;
  return run;
}

// Unlike run, positionals are checked only after the options: TOPIC, then an optional PAYLOAD
// (which may be empty); a third one is an error.
std::expected<Command, std::string> parse_query(const std::vector<std::string>& args) {
  auto parsed = split_arguments("query", args, {"--plugin", "--config", "--id"});
  if (!parsed) return std::unexpected(parsed.error());
  QueryCommand query;
  auto plugin = plugin_option(*parsed);
  if (!plugin) return std::unexpected(plugin.error());
  query.plugin = *plugin;
  if (auto text = take(*parsed, "--config")) {
    auto config = parse_config(*text);
    if (!config) return std::unexpected(config.error());
    query.config = std::move(*config);
  }
  auto id = id_option(*parsed);
  if (!id) return std::unexpected(id.error());
  query.module_id = *id;
  auto& pos = parsed->positional;
  if (pos.empty()) return std::unexpected(std::string("query needs a TOPIC"));
  if (pos.size() > 2) return std::unexpected("unexpected argument '" + pos[2] + "'");
  if (pos[0].empty()) return std::unexpected(std::string("TOPIC must not be empty"));
  query.topic = pos[0];
  if (pos.size() == 2) query.payload = pos[1];
  return query;
}

// ---- running ----

std::string response_error(const sdk::Result<sdk::Response>& response) {
  // An empty result means success. Both a response the host could not decode and the module's own
  // Response::Error produce a non-empty reason.
  if (!response) return "the host could not read the response: " + response.error().to_string();
  if (const auto* e = response->get_if<sdk::Response::Error>()) return e->error.to_string();
  return {};
}

// Writes the answer's payload; false (with the reason on `err`) when there is none.
bool print_answer(const std::string& what, const sdk::Result<sdk::Response>& response, std::ostream& out,
                  std::ostream& err) {
  if (auto error = response_error(response); !error.empty()) {
    err << "qor-host: " << what << ": " << error << "\n";
    return false;
  }
  const sdk::Response& r = *response;
  // Payload bytes are written as they are, with no newline added. A Stream writes every message's
  // payload back to back.
  auto payload = [&](const sdk::Message& m) { out << m.payload.as_string_view(); };
  if (const auto* reply = r.get_if<sdk::Response::Reply>()) {
    payload(reply->message);
  } else if (const auto* stream = r.get_if<sdk::Response::Stream>()) {
    for (const auto& m : stream->messages) payload(m);
  } else if (const auto* fwd = r.get_if<sdk::Response::Forward>()) {
    err << "qor-host: " << what << ": forwarded to '" << fwd->target << "'\n";
    payload(fwd->message);
  } else if (const auto* deferred = r.get_if<sdk::Response::Deferred>()) {
    err << "qor-host: " << what << ": deferred (callback token '" << deferred->callback_token << "', "
        << deferred->timeout_ms << " ms)\n";
  }
  return true;
}

// Uses the default HostOptions: two workers, a shared load, and the empty metrics source.
std::unique_ptr<Host> start_host(const std::filesystem::path& plugin, std::ostream& err) {
  auto host = Host::start(plugin);
  if (!host) {
    err << "qor-host: " << host.error() << "\n";
    return nullptr;
  }
  return std::move(*host);
}

// 0 lets the run go on. 2 is reported as a panic, and any other non-zero code is shown as is. The
// module writes its own reason to standard error first, hence "above".
bool lifecycle_step(const char* name, std::int32_t code, std::ostream& err) {
  if (code == 0) return true;
  err << "qor-host: " << name << " failed with code " << code
      << (code == 2 ? " (the module panicked)" : "") << "; the module's reason is above\n";
  return false;
}

// Precedence: --interval, then the config's snapshot_interval_secs if it is an unsigned integer (a
// negative, fractional or string value is ignored), then 30. With {"snapshot_interval_secs":10}
// the default wait is 11 s.
std::uint64_t effective_interval(const RunCommand& run) {
  if (run.interval_secs) return *run.interval_secs;
  const auto it = run.config.find("snapshot_interval_secs");
  if (it != run.config.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
  return k_module_default_interval_secs;
}

// --interval overwrites any snapshot_interval_secs in the user's config, so the module and
// effective_interval agree.
int execute_run(const RunCommand& run, std::ostream& out, std::ostream& err, const Wait& wait) {
  nlohmann::json config = run.config;
  if (run.interval_secs) config["snapshot_interval_secs"] = *run.interval_secs;
  const auto run_for = run.run_for.value_or(std::chrono::seconds(effective_interval(run) + 1));

  auto host = start_host(run.plugin, err);
  if (!host) return k_exit_no_plugin;
  if (!lifecycle_step("init", host->init(run.module_id, config), err)) return k_exit_failed;
  // Taken after init but before on_ready, so the range queried below covers everything since the
  // module was made ready.
  const std::uint64_t started_ms = sdk::now_ms();
  if (!lifecycle_step("on_ready", host->on_ready(), err)) return k_exit_failed;

  // May return early on a stop request; the queries and shutdown still follow.
  wait(run_for);

  const std::uint64_t now = sdk::now_ms();
  const nlohmann::json range = {{"from_ms", started_ms}, {"to_ms", now}};
  nlohmann::json history = range;
  history["name"] = run.history_name;

  bool ok = true;
  struct Query {
    std::string topic;
    std::string payload;
    std::string heading;
  };
  // Each heading repeats the payload, so the output shows the range each query asked for.
  const Query queries[] = {
      {"metrics.query.current", "", "metrics.query.current"},
      {"metrics.query.snapshots", range.dump(), "metrics.query.snapshots " + range.dump()},
      {"metrics.query.history", history.dump(), "metrics.query.history " + history.dump()},
  };
  for (const auto& q : queries) {
    out << "== " << q.heading << " ==\n";
    std::ostringstream body;
    // The answer is gathered in a buffer so that a newline can be added when the payload lacks
    // one. Putting `&& ok` last keeps all three queries running after a failure, while any failure
    // makes the exit code 1.
    ok = print_answer(q.topic, host->query(q.topic, q.payload), body, err) && ok;
    const std::string text = body.str();
    out << text;
    if (!text.empty() && text.back() != '\n') out << "\n";
  }
  // Flushed before shutdown so the answers are written before anything the module prints while
  // shutting down.
  out.flush();
  // Shutdown runs even when a query failed. The early returns above skip it, but ~Host then calls
  // close, which shuts down a started module.
  ok = lifecycle_step("shutdown", host->shutdown(), err) && ok;
  // After the explicit shutdown, close no longer shuts the module down again; it only stops the
  // runtime and refuses further calls.
  host->close();
  return ok ? k_exit_ok : k_exit_failed;
}

// Follows the same steps as execute_run, without the wait and with one query whose payload goes to
// `out` unchanged.
int execute_query(const QueryCommand& query, std::ostream& out, std::ostream& err) {
  auto host = start_host(query.plugin, err);
  if (!host) return k_exit_no_plugin;
  if (!lifecycle_step("init", host->init(query.module_id, query.config), err)) return k_exit_failed;
  if (!lifecycle_step("on_ready", host->on_ready(), err)) return k_exit_failed;
  const bool ok = print_answer(query.topic, host->query(query.topic, query.payload), out, err);
  out.flush();
  const bool shut = lifecycle_step("shutdown", host->shutdown(), err);
  host->close();
  return ok && shut ? k_exit_ok : k_exit_failed;
}

}  // namespace

// args[0] is the command word. The sub-parsers receive the whole list, and split_arguments skips
// that word.
std::expected<Command, std::string> parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(std::string("no command given"));
  const std::string& command = args[0];
  if (command == "help" || command == "--help" || command == "-h") return HelpCommand{};
  if (command == "run") return parse_run(args);
  if (command == "query") return parse_query(args);
  return std::unexpected("unknown command '" + command + "'");
}

std::string usage() {
  return R"(usage:
  qor-host run   --plugin PATH [--interval SECONDS] [--for SECONDS] [--config JSON]
                 [--id MODULE_ID] [--history-name METRIC]
  qor-host query --plugin PATH [--config JSON] [--id MODULE_ID] TOPIC [PAYLOAD]
  qor-host help

run     loads the plug-in, starts it (init with the configuration, on ready),
        lets it take snapshots, prune and sync for --for seconds (default: one
        snapshot interval and a second; Ctrl-C ends the wait early), prints the
        answers of a current, a snapshots and a history query over that time,
        and shuts it down.
        --interval sets snapshot_interval_secs (the module's minimum is 5);
        --config is the module configuration as a JSON object;
        --history-name is the metric the history query asks for
        (default process_cpu_seconds_total).
query   starts the plug-in, prints the payload of its answer to TOPIC (with
        PAYLOAD as the request payload) and shuts it down. Topics:
        metrics.query.current, metrics.query.snapshots, metrics.query.history,
        http.endpoint.<...>. Range queries take JSON such as
        {"from_ms":0,"to_ms":1700000000000,"limit":10,"name":"node_load1"}.

The module id defaults to qor-metrics. "sys.metrics" is answered with this
process's figures read from /proc.

exit codes: 0 ok, 1 the plug-in failed a step or answered with an error,
            2 bad command line, 3 the plug-in could not be loaded
)";
}

// `wait` is used only by run. Any command that is neither help nor run is the variant's remaining
// QueryCommand.
int execute(const Command& command, std::ostream& out, std::ostream& err, const Wait& wait) {
  if (std::holds_alternative<HelpCommand>(command)) {
    out << usage();
    return k_exit_ok;
  }
  if (const auto* run = std::get_if<RunCommand>(&command)) return execute_run(*run, out, err, wait);
  return execute_query(std::get<QueryCommand>(command), out, err);
}

}  // namespace qor::host::cli
