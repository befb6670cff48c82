// qor-host: the reference host's command line. See cli.hpp for the commands.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <iostream>
#include <string>
#include <vector>

#include "qor/host/cli.hpp"
#include "qor/host/stop_requests.hpp"

int main(int argc, char** argv) {
#if defined(_WIN32)
  // The payloads are printed byte for byte, without \r added to each line.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  auto command = qor::host::cli::parse_command_line(args);
  if (!command) {
    std::cerr << "qor-host: " << command.error() << "\n" << "run 'qor-host help' for usage\n";
    return qor::host::cli::k_exit_usage;
  }
  if (std::holds_alternative<qor::host::cli::RunCommand>(*command)) qor::host::catch_stop_requests();
  const int code = qor::host::cli::execute(*command, std::cout, std::cerr, qor::host::wait_or_stop);
  std::cout.flush();
  std::cerr.flush();
  qor::host::run_finished();
  return code;
}
