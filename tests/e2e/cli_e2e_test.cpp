// The qor-host program as a user runs it, against the built plug-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

#if !defined(_WIN32)
// Passed to posix_spawn so that the child inherits this process's environment.
extern char** environ;
#endif

namespace {

// Holds what one run of the program produced: how it ended, plus its captured stdout and stderr.
struct Outcome {
  int exit_code = -1;  // -1: ended by a signal
  std::string out;
  std::string err;
};

// A file that cannot be opened yields an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

#if defined(_WIN32)
// One argument quoted the way the C runtime splits a command line again:
// backslashes count only before a quote, where they and the quote are escaped.
std::wstring quoted(const std::wstring& arg) {
  // For example, a\"b becomes "a\\\"b": the one backslash before the quote is doubled, and one
  // more is added to escape the quote itself.
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, the pending backslashes are doubled and one more escapes the quote; before
    // any other character they are kept as they are.
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// The handle is made inheritable, and CreateProcessW is called with inheritance on, so the child
// receives it as a standard stream.
HANDLE inheritable_file(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs qor-host with `args` and its output in files. Windows cannot start a
// program with Ctrl-C already pending, so `interrupt` is not offered here.
Outcome run_host(const std::vector<std::string>& args) {
  static int counter = 0;
  const auto base = std::filesystem::temp_directory_path() /
                    ("qor_cli_e2e_" + std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(counter++));
  const auto out_path = std::filesystem::path(base.wstring() + L".out");
  const auto err_path = std::filesystem::path(base.wstring() + L".err");

  const std::wstring program = std::filesystem::absolute(QOR_HOST_EXE).wstring();
  std::wstring command_line = quoted(program);
  for (const auto& a : args) command_line += L" " + quoted(std::filesystem::path(a).wstring());

  Outcome outcome;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // stdin is NUL, so the program never waits for input.
  startup.hStdInput = inheritable_file(L"NUL", GENERIC_READ, OPEN_EXISTING);
  startup.hStdOutput = inheritable_file(out_path, GENERIC_WRITE, CREATE_ALWAYS);
  startup.hStdError = inheritable_file(err_path, GENERIC_WRITE, CREATE_ALWAYS);
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
  // The error code is read right away, before the CloseHandle calls below can overwrite it.
  const DWORD start_error = ::GetLastError();
  // The parent's copies are closed whether or not the start succeeded; the child keeps its own
  // inherited copies.
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  if (!started) {
    ADD_FAILURE() << "cannot start " << QOR_HOST_EXE << ": Windows error " << start_error;
    return outcome;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  // If the exit code cannot be read, exit_code stays at -1.
  if (::GetExitCodeProcess(process.hProcess, &code)) outcome.exit_code = static_cast<int>(code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // The files are read only after the process has ended, so the output is complete.
  outcome.out = slurp(out_path);
  outcome.err = slurp(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return outcome;
}
#else
// Runs qor-host with `args` (no shell in between). With `interrupt`, the
// program starts with SIGINT blocked and pending, as if the user pressed
// Ctrl-C as soon as it started.
Outcome run_host(const std::vector<std::string>& args, bool interrupt = false) {
  static int counter = 0;
  const auto base = std::filesystem::temp_directory_path() /
                    ("qor_cli_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  const auto out_path = base.string() + ".out";
  const auto err_path = base.string() + ".err";

  // argv holds pointers into argv_store, so argv_store must stay alive until posix_spawn returns;
  // argv[0] is the program path itself.
  std::vector<std::string> argv_store = {QOR_HOST_EXE};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // The child's stdin reads from /dev/null, and stdout and stderr go to fresh files truncated on
  // open.
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (interrupt) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    // The mask applies only together with the POSIX_SPAWN_SETSIGMASK flag set below.
    posix_spawnattr_setsigmask(&attr, &set);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno, which is why strerror(rc) is
  // used.
  const int rc = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  Outcome outcome;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return outcome;
  }
  // Because the child starts with SIGINT blocked, this signal stays pending until the program
  // unblocks it, rather than ending the program before it is ready to handle it.
  if (interrupt) ::kill(pid, SIGINT);
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = slurp(out_path);
  outcome.err = slurp(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return outcome;
}

#endif

// The JSON body of one "== heading ==" section of a run's output.
std::string section(const std::string& out, const std::string& heading_start) {
  // The heading is matched as a prefix after "== ". A missing heading gives an empty string, which
  // makes a later JSON parse throw.
  const auto at = out.find("== " + heading_start);
  if (at == std::string::npos) return {};
  const auto body = out.find('\n', at) + 1;
  const auto next = out.find("\n== ", body);
  // The body keeps its trailing newline up to the next heading; the last section runs to the end.
  // For example, "== a ==\n{}\n== b" gives "{}\n".
  return out.substr(body, next == std::string::npos ? std::string::npos : next + 1 - body);
}

TEST(Cli, RefusesWithAReasonAndAnExitCode) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // Exit code 2 is for usage errors, 3 for a plug-in that will not load, and 1 for a failure the
  // module or query reports; only the start of stderr is compared.
  const Case cases[] = {
      {{}, 2, "qor-host: no command given\nrun 'qor-host help' for usage\n"},
      {{"serve"}, 2, "qor-host: unknown command 'serve'"},
      {{"run", "--interval", "5"}, 2, "qor-host: --plugin PATH is required"},
      {{"query", "--plugin", QOR_METRICS_PLUGIN}, 2, "qor-host: query needs a TOPIC"},
      {{"query", "--plugin", "/nonexistent/libqor_metrics.so", "metrics.query.current"}, 3,
       "qor-host: cannot load plug-in " + std::filesystem::absolute("/nonexistent/libqor_metrics.so").string() +
           ": No such file or directory"},
      {{"query", "--plugin", QOR_NOT_A_MODULE, "metrics.query.current"}, 3, "qor-host: cannot load plug-in "},
      {{"run", "--plugin", QOR_METRICS_PLUGIN, "--interval", "4", "--for", "0"}, 1,
       "[SDK FFI] Initialization failed: [Configuration] snapshot_interval_secs must be >= 5\n"
       "qor-host: init failed with code 1; the module's reason is above\n"},
      {{"query", "--plugin", QOR_METRICS_PLUGIN, "metrics.query.nope"}, 1,
       "qor-host: metrics.query.nope: [NotFound] Unknown topic: metrics.query.nope\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    // The argument line is rebuilt only to label failures.
    for (const auto& a : c.args) line += " " + a;
    const auto r = run_host(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << line << "\n" << r.err;
    EXPECT_THAT(r.err, StartsWith(c.err)) << line;
    EXPECT_EQ(r.out, "") << line;
  }
}

TEST(Cli, QueryPrintsThePayloadAlone) {
  // On success stdout carries the payload with no heading, and stderr stays empty.
  const auto current = run_host({"query", "--plugin", QOR_METRICS_PLUGIN, "metrics.query.current"});
  EXPECT_EQ(current.exit_code, 0) << current.err;
  EXPECT_EQ(current.err, "");
  EXPECT_THAT(current.out, StartsWith("# HELP process_cpu_seconds_total "));
#if defined(_WIN32)
  // Windows has no load average; the handle count stands in for open files.
  EXPECT_THAT(current.out, HasSubstr("\n# TYPE process_open_fds gauge\nprocess_open_fds "));
#else
  EXPECT_THAT(current.out, HasSubstr("\n# TYPE node_load1 gauge\nnode_load1 "));
#endif

  // A range from 0 to 1 ms finds no stored snapshots, so the reply is the empty list.
  const auto snaps = run_host({"query", "--plugin", QOR_METRICS_PLUGIN, "--id", "cli", "metrics.query.snapshots",
                               R"({"from_ms":0,"to_ms":1})"});
  EXPECT_EQ(snaps.exit_code, 0) << snaps.err;
  EXPECT_EQ(snaps.out, R"({"snapshots":[],"truncated":false})");

  const auto help = run_host({"help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("qor-host query --plugin PATH"));
}

// One snapshot interval and a little more: the run's answers include what
// the plug-in stored meanwhile.
TEST(Cli, RunPrintsTheThreeAnswers) {
  // A 5 s interval and a 7 s run leave time for at least one stored snapshot, which the history
  // for process_open_fds then draws on.
  const auto r = run_host({"run", "--plugin", QOR_METRICS_PLUGIN, "--interval", "5", "--for", "7", "--config",
                           R"({"retention_secs":120})", "--history-name", "process_open_fds"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(section(r.out, "metrics.query.current"), HasSubstr("# TYPE process_cpu_seconds_total counter\n"));

  const auto snaps = nlohmann::json::parse(section(r.out, "metrics.query.snapshots"));
  EXPECT_EQ(snaps["truncated"], false);
  // Asserted so that indexing [0] below never reads an empty list.
  ASSERT_FALSE(snaps["snapshots"].empty()) << r.out;
  EXPECT_THAT(snaps["snapshots"][0]["prometheus_text"].get<std::string>(), HasSubstr("process_open_fds "));

  const auto history = nlohmann::json::parse(section(r.out, "metrics.query.history"));
  ASSERT_FALSE(history["entries"].empty()) << r.out;
  for (const auto& entry : history["entries"]) {
    EXPECT_THAT(entry["value"].get<std::string>(), StartsWith("process_open_fds "));
  }
}

TEST(Cli, InterruptEndsTheRunEarlyAndCleanly) {
#if defined(_WIN32)
  // Windows cannot start a program with Ctrl-C already pending, and
  // GenerateConsoleCtrlEvent reaches only processes attached to the sender's
  // console; tests run without one (under wine the call then fails).
  GTEST_SKIP() << "no console to send Ctrl-C through";
#else
  const auto before = std::chrono::steady_clock::now();
  const auto r = run_host({"run", "--plugin", QOR_METRICS_PLUGIN, "--interval", "5", "--for", "120"},
                          /*interrupt=*/true);
  // The limit is well under the 120 s given to --for, so passing shows the interrupt cut the wait
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s) << "the interrupt did not end the wait";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "qor-host: interrupted; querying and shutting down\n");
  // The run ends before one 5 s interval passes, so no snapshot has been stored.
  EXPECT_EQ(nlohmann::json::parse(section(r.out, "metrics.query.snapshots"))["snapshots"], nlohmann::json::array());
  EXPECT_THAT(r.out, HasSubstr("== metrics.query.history "));
#endif
}

}  // namespace
