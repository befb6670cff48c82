#pragma once
// The user's requests to end a run early: SIGINT and SIGTERM, or on Windows
// Ctrl-C, Ctrl-Break and closing the console. An interrupted run still
// queries, shuts the plug-in down and prints its answers.

#include <chrono>

namespace qor::host {

// Once, at the start of main, before any other thread starts.
void catch_stop_requests();

// Waits for `duration`; returns early when the user asks to stop.
void wait_or_stop(std::chrono::milliseconds duration);

// The run is over and the plug-in shut down. Windows ends the process as soon
// as the handler of a console close returns, so that handler waits for this.
void run_finished();

}  // namespace qor::host
