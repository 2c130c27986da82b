// Launching the worker process: search path look-up, environment, signals,
// exit status.
//
// The worker must not outlive the host, nor hold what the host holds: it is
// told to stop when the host is (SIGTERM and SIGINT are passed on, then
// SIGKILL after a grace period), it gets SIGTERM when the host dies
// (PR_SET_PDEATHSIG), and no descriptor of the host survives its exec.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "exchange/model/error.h"

namespace runner {

struct WorkerCommand {
  std::string program;            // as given on the command line
  std::vector<std::string> args;  // the rest of the worker's command line
  std::string dir;                // working directory of the worker
  std::vector<std::string> env;   // NAME=value entries; a later entry of a name wins
  // How long the worker may take to end after a passed-on SIGTERM or SIGINT.
  std::chrono::milliseconds stop_grace{10'000};
};

// Blocks SIGTERM, SIGINT and SIGCHLD in the calling thread, and so in every
// thread it starts later: RunWorker then takes them synchronously. Called on
// the main thread before any other thread exists.
void BlockStopSignals();

// The path to run for a program: a name with a "/" is used as it is, a bare
// name is looked up in the directories of `search_path` (a PATH value).
exchange::Result<std::string> LookPath(const std::string& program, const std::string& search_path);

// The environment with only the last entry of every name kept, in the order of those entries.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// Runs the worker with the host's standard streams and waits for it, passing
// SIGTERM and SIGINT sent to the host on to it (not those a terminal sends to
// the whole process group, which the worker gets anyway) and killing it when
// it outlasts stop_grace after the first; a stop signal that came before
// the worker started leaves it unstarted. No error when it ends with status
// 0; otherwise the reason: "exit status 3", "signal: terminated", or why it
// could not be started.
exchange::Error RunWorker(const WorkerCommand& command, const std::string& search_path);

}  // namespace runner
