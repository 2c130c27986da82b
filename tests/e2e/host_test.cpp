// End-to-end tests of the tarnwell binary: the worker's launch, environment and exit.
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/process.h"

namespace {

using e2e::RunProcess;

const std::string kHost = TARNWELL_BINARY;
const std::vector<std::string> kBaseEnv = {"PATH=/usr/bin:/bin", "X=from-host",
                                           "CONFIG_FILE=from-host"};

// A log line of the host at the given level with the given message.
bool HasLogLine(const std::string& out, const std::string& level, const std::string& message) {
  std::regex line("(^|\n)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} " + level +
                  " runner/host\\.cpp:\\d+ " + message + "\n");
  return std::regex_search(out, line);
}

std::string Escape(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(HostProcess, WorkerGetsEnvironmentDirectoryAndArguments) {
  std::string script = "echo CONFIG=$CONFIG_FILE; echo X=$X; pwd; echo ARGS=\"$0 $1\"";
  auto run = RunProcess({kHost, "-listen=", "-dir", "/tmp", "-config-file", "my.json", "exec", "sh",
                         "-c", script, "a b", "c"},
                        kBaseEnv);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Environ:\n PATH=/usr/bin:/bin\n X=from-host\n CONFIG_FILE=from-host\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(
      run.out.find("Args:\n [" + kHost + " -listen= -dir /tmp -config-file my.json exec sh -c "),
      std::string::npos);
  // The host's own CONFIG_FILE wins over the inherited one.
  EXPECT_NE(run.out.find("\nCONFIG=my.json\nX=from-host\n/tmp\nARGS=a b c\n"), std::string::npos)
      << run.out;
  EXPECT_TRUE(
      HasLogLine(run.out, "INFO", Escape("tarnwell is starting by sh -c " + script + " a b c")))
      << run.out;
  EXPECT_TRUE(HasLogLine(run.out, "INFO", "tarnwell is stopped")) << run.out;
}

TEST(HostProcess, FailingWorkersEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"exec", "sh", "-c", "exit 3"}, "exit status 3"},
      {{"exec", "sh", "-c", "kill -9 $$"}, "signal: killed"},
      {{"exec", "no-such-worker"},
       R"(exec: "no-such-worker": executable file not found in \$PATH)"},
      {{"exec", "./no-such-worker"}, "fork/exec ./no-such-worker: no such file or directory"},
      {{"-dir", "/no/such/dir", "exec", "sh", "-c", "true"},
       "chdir /no/such/dir: no such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kHost, "-listen="};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = RunProcess(argv, kBaseEnv);
    EXPECT_EQ(run.status, 1) << c.reason;
    EXPECT_TRUE(HasLogLine(run.out, "ERROR", "tarnwell is stopped by " + c.reason)) << run.out;
  }
}

TEST(HostProcess, SecretsAreMaskedAndProxyIsLogged) {
  auto env = kBaseEnv;
  env.push_back("API_SECRET=hidden-value");
  auto run = RunProcess({kHost, "-listen=", "-log-token", "tok-123", "-proxy", "127.0.0.1:1080",
                         "exec", "sh", "-c", "true"},
                        env);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("tok-123"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("hidden-value"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" API_SECRET=******\n"), std::string::npos);
  EXPECT_TRUE(HasLogLine(run.out, "INFO", "tarnwell using socks server by 127\\.0\\.0\\.1:1080"));
}

TEST(HostProcess, UsageGoesToBothStreams) {
  auto run = RunProcess({kHost}, kBaseEnv);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Usage of tarnwell:\n\t tarnwell <option> exec command <args>\n");
  EXPECT_EQ(run.err.rfind("  -config-file string\n", 0), 0u) << run.err;
}

}  // namespace
