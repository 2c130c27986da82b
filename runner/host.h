// The host's entry: command line, environment print-out, worker launch.
//
// The host splits its command line at the first "exec", parses its own options
// from what stands before, prints its environment and arguments, sets the
// shared dialer's proxy, prepares the worker's environment, starts the local
// services and runs the worker in the foreground, ending with its status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace runner {

// The host's command line split at the first "exec" (the program name not counted).
struct CommandLine {
  std::vector<std::string> options;  // arguments between the program name and "exec"
  std::vector<std::string> worker;   // what follows "exec"; empty when there is none
};
CommandLine SplitCommandLine(const std::vector<std::string>& argv);

// The argument list as printed after "Args:" when the host knows no secret
// values: options and NAME=value arguments with secret names are masked.
std::string MaskedArgs(const std::vector<std::string>& argv);

// Runs the host: argv as given to main, the host's environment, the streams
// for print-outs. Returns the process exit status.
int Run(const std::vector<std::string>& argv, const std::vector<std::string>& environ,
        std::ostream& out, std::ostream& err);

}  // namespace runner
