// Runs a program as a child process and captures what it writes, for end-to-end tests.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv with exactly the given environment and waits for it.
Outcome RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Starts argv with exactly the given environment, its standard output and
// error going to one pipe whose non-blocking, close-on-exec read end lands
// in *out_fd. The child's pid, or -1 when it could not start.
int SpawnCaptured(std::vector<std::string> argv, std::vector<std::string> env, int* out_fd);

}  // namespace e2e
