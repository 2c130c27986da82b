// Launching the worker process: search path look-up, environment, exit status.
#pragma once

#include <string>
#include <vector>

#include "exchange/model/error.h"

namespace runner {

struct WorkerCommand {
  std::string program;            // as given on the command line
  std::vector<std::string> args;  // the rest of the worker's command line
  std::string dir;                // working directory of the worker
  std::vector<std::string> env;   // NAME=value entries; a later entry of a name wins
};

// The path to run for a program: a name with a "/" is used as it is, a bare
// name is looked up in the directories of `search_path` (a PATH value).
exchange::Result<std::string> LookPath(const std::string& program, const std::string& search_path);

// The environment with only the last entry of every name kept, in the order of those entries.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// Runs the worker with the host's standard streams and waits for it. No error
// when it ends with status 0; otherwise the reason: "exit status 3",
// "signal: killed", or why it could not be started.
exchange::Error RunWorker(const WorkerCommand& command, const std::string& search_path);

}  // namespace runner
