// Tests of the host's command line: option parsing, usage texts, statuses, masking.
#include "runner/host.h"

#include <gtest/gtest.h>

#include <sstream>

#include "runner/worker.h"

namespace runner {
namespace {

const char* const kTable =
    "  -config-file string\n"
    "    \tthe runner config file (default \"conf/config.json\")\n"
    "  -dir string\n"
    "    \tthe runner work dir (default \".\")\n"
    "  -help\n"
    "    \tprint help\n"
    "  -listen string\n"
    "    \tthe runner web listen address (default \":9983\")\n"
    "  -log-remote string\n"
    "    \tthe remote log gRPC server address\n"
    "  -log-token string\n"
    "    \tthe remote log token to acess gRPC server\n"
    "  -market-local string\n"
    "    \tthe standalone market gRPC listen address (default \"127.0.0.1:0\")\n"
    "  -market-remote string\n"
    "    \tthe remote market gRPC server address\n"
    "  -message-local string\n"
    "    \tthe standalone message gRPC listen address (default \"127.0.0.1:0\")\n"
    "  -message-remote string\n"
    "    \tthe remote message gRPC server address\n"
    "  -proxy string\n"
    "    \tthe socket proxy server address\n"
    "  -runner-local string\n"
    "    \tthe standalone runner gRPC listen address (default \"127.0.0.1:0\")\n"
    "  -version\n"
    "    \tprint version\n"
    "  -wallet-conf string\n"
    "    \tthe standalone wallet conf filename (default \"conf/wallet.json\")\n"
    "  -wallet-local string\n"
    "    \tthe standalone wallet gRPC listen address (default \"127.0.0.1:0\")\n"
    "  -wallet-remote string\n"
    "    \tthe remote wallet gRPC server address\n";

const std::string kHostUsage = "Usage of tarnwell:\n\t tarnwell <option> exec command <args>\n";
const std::string kParserUsage = std::string("Usage of /opt/bin/tarnwell:\n") + kTable;

// Command lines that end before a worker is started.
TEST(Host, CommandLinesThatDoNotRunAWorker) {
  struct Case {
    std::vector<std::string> args;  // after the program path
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-help"}, 0, kHostUsage, kTable},
      {{"-help", "-version"}, 0, kHostUsage, kTable},
      {{"-version", "exec", "worker"}, 0, "loc\n", ""},
      {{"--version=true"}, 0, "loc\n", ""},
      {{"-version=false", "-help=1"}, 0, kHostUsage, kTable},
      {{"exec"}, 1, kHostUsage, kTable},
      {{"-dir", "/tmp"}, 1, kHostUsage, kTable},
      {{"-h"}, 0, "", kParserUsage},
      {{"--h", "exec", "w"}, 0, "", kParserUsage},
      {{"-nope", "exec", "w"}, 2, "", "flag provided but not defined: -nope\n" + kParserUsage},
      {{"-dir", "exec", "w"}, 2, "", "flag needs an argument: -dir\n" + kParserUsage},
      {{"-help=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -help: parse error\n" + kParserUsage},
      {{"---x"}, 2, "", "bad flag syntax: ---x\n" + kParserUsage},
      {{"-=x"}, 2, "", "bad flag syntax: -=x\n" + kParserUsage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"/opt/bin/tarnwell"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::ostringstream out, err;
    int status = runner::Run(argv, {}, out, err);
    std::string shown = testing::PrintToString(c.args);
    EXPECT_EQ(status, c.status) << shown;
    EXPECT_EQ(out.str(), c.out) << shown;
    EXPECT_EQ(err.str(), c.err) << shown;
  }
}

TEST(Host, SplitsAtTheFirstExec) {
  CommandLine line = SplitCommandLine({"tw", "-dir", "x", "stray", "exec", "w", "exec", "-a"});
  EXPECT_EQ(line.options, (std::vector<std::string>{"-dir", "x", "stray"}));
  EXPECT_EQ(line.worker, (std::vector<std::string>{"w", "exec", "-a"}));
  EXPECT_TRUE(SplitCommandLine({"tw", "-dir", "x"}).worker.empty());
}

TEST(Host, LogTokenIsMaskedInTheArgumentList) {
  struct Case {
    std::vector<std::string> argv;
    std::string shown;
  } cases[] = {
      {{"tw", "-log-token", "s3cret", "exec", "w"}, "[tw -log-token ****** exec w]"},
      {{"tw", "--log-token=s3cret", "exec", "w"}, "[tw --log-token=****** exec w]"},
      {{"tw", "-dir", "d", "exec", "w", "-log-token", "visible"},
       "[tw -dir d exec w -log-token visible]"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskedArgs(c.argv), c.shown);
}

TEST(Worker, LookPathAndEnvironmentOrder) {
  auto found = LookPath("sh", "/nonexistent:/bin:/usr/bin");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "/bin/sh");
  EXPECT_EQ(*LookPath("./local", "/bin"), "./local");
  EXPECT_EQ(LookPath("no-such-program-x", "/bin").err().Message(),
            "exec: \"no-such-program-x\": executable file not found in $PATH");

  EXPECT_EQ(DedupEnv({"A=1", "MARKET_SERVER=host", "B=2", "MARKET_SERVER=mine"}),
            (std::vector<std::string>{"A=1", "B=2", "MARKET_SERVER=mine"}));
}

}  // namespace
}  // namespace runner
