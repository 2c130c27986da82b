// tarnwell: host of one trading-robot worker process.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "runner/host.h"

extern char** environ;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  int status = runner::Run(args, env, std::cout, std::cerr);
  // The local services and connectors end with the process; nothing waits for them.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}
