// Tests of the host's command line: option parsing, usage texts, statuses, masking.
#include "runner/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "runner/masking.h"
#include "runner/settings.h"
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

TEST(Host, SecretNamedOptionsAreMaskedInTheArgumentList) {
  struct Case {
    std::vector<std::string> argv;
    std::string shown;
  } cases[] = {
      {{"tw", "-log-token", "s3cret", "exec", "w"}, "[tw -log-token ****** exec w]"},
      {{"tw", "--log-token=s3cret", "exec", "w"}, "[tw --log-token=****** exec w]"},
      {{"tw", "-log-token", "exec", "w"}, "[tw -log-token exec w]"},  // no value: exec splits
      {{"tw", "-dir", "d", "exec", "w", "-log-token", "exec"},
       "[tw -dir d exec w -log-token ******]"},
      {{"tw", "exec", "w", "--apisec", "a", "--api-key=b", "DB_PASS=c", "-v", "x=1"},
       "[tw exec w --apisec ****** --api-key=****** DB_PASS=****** -v x=1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskedArgs(c.argv), c.shown);
}

TEST(Host, SecretsAreMaskedByNameAndByValue) {
  const std::string conf = testing::TempDir() + "tarnwell-wallet-" + std::to_string(getpid());
  std::ofstream(conf) << R"({"ba-sp": {"apikey": "wallet-key-1", "apisec": "wallet-sec-1",
                             "nested": [{"passphrase": "wallet-phrase"}], "note": "public"}})";
  SecretMask mask;
  mask.LearnEnvironment({"HOOK_TOKEN=hook-token-1", "PATH=/bin", "MY_PRIVKEY=0xabcdef"});
  mask.AddSecret("log-token-1");
  mask.LearnJsonFile(conf);
  mask.LearnJsonFile(conf + ".missing");
  unlink(conf.c_str());

  struct Case {
    std::string entry;
    std::string shown;
  } cases[] = {
      {"BINANCE_APISEC=a", "BINANCE_APISEC=******"},
      {"TARNWELL_SIM_APISEC=a", "TARNWELL_SIM_APISEC=******"},
      {"EXCHANGE_API_SEC=a", "EXCHANGE_API_SEC=******"},
      {"MY_PRIVKEY=a", "MY_PRIVKEY=******"},
      {"DB_PASS=a", "DB_PASS=******"},
      {"api_secret=a", "api_secret=******"},
      {"SEED_MNEMONIC=a", "SEED_MNEMONIC=******"},
      {"TARNWELL_HOOK_TOKEN=a", "TARNWELL_HOOK_TOKEN=******"},
      {"EMPTY_SECRET=", "EMPTY_SECRET="},  // a missing secret shows as missing
      {"PATH=/bin", "PATH=/bin"},
      {"HOME=/root", "HOME=/root"},
      // Known secrets under harmless names, whole or inside a value.
      {"COPY=hook-token-1", "COPY=******"},
      {"ALSO=log-token-1", "ALSO=******"},
      {"WALLET=wallet-sec-1", "WALLET=******"},
      {"PHRASE=wallet-phrase", "PHRASE=******"},
      {"URL=https://u:wallet-key-1@host/x", "URL=https://u:******@host/x"},
      {"NOTE=public", "NOTE=public"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask.Entry(c.entry), c.shown);

  std::vector<std::string> argv = {"tw",
                                   "-log-token",
                                   "log-token-1",
                                   "exec",
                                   "w",
                                   "wallet-sec-1",
                                   "--url=x?k=hook-token-1",
                                   "--private-key",
                                   "k",
                                   "plain"};
  std::vector<std::string> shown = {"tw",     "-log-token", "******",           "exec",
                                    "w",      "******",     "--url=x?k=******", "--private-key",
                                    "******", "plain"};
  EXPECT_EQ(mask.Args(argv), shown);
}

TEST(Host, SettingsFromTheEnvironment) {
  auto defaults = ReadSettings({"PATH=/bin"});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->hook_token, "");
  EXPECT_EQ(defaults->http.max_connections, HttpLimits().max_connections);
  EXPECT_EQ(defaults->stop_grace, std::chrono::seconds(10));

  auto set = ReadSettings({"TARNWELL_HOOK_TOKEN=t", "TARNWELL_HTTP_MAX_CONNECTIONS=7",
                           "TARNWELL_HTTP_MAX_BODY=100", "TARNWELL_HTTP_HEADER_TIMEOUT=250ms",
                           "TARNWELL_HTTP_BODY_TIMEOUT=1s", "TARNWELL_HTTP_IDLE_TIMEOUT=1m",
                           "TARNWELL_QUEUE_MAX_BYTES=4096", "TARNWELL_STOP_GRACE=0s"});
  ASSERT_TRUE(set.ok()) << set.err().Message();
  EXPECT_EQ(set->hook_token, "t");
  EXPECT_EQ(set->http.max_connections, 7u);
  EXPECT_EQ(set->http.max_body, 100u);
  EXPECT_EQ(set->http.header_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(set->http.body_timeout, std::chrono::seconds(1));
  EXPECT_EQ(set->http.idle_timeout, std::chrono::minutes(1));
  EXPECT_EQ(set->queue_max_bytes, 4096u);
  EXPECT_EQ(set->stop_grace, std::chrono::milliseconds(0));

  struct Case {
    std::string entry;
    std::string error;
  } bad[] = {
      {"TARNWELL_HTTP_MAX_CONNECTIONS=0",
       "TARNWELL_HTTP_MAX_CONNECTIONS: \"0\" is not a positive whole number"},
      {"TARNWELL_HTTP_MAX_BODY=-5",
       "TARNWELL_HTTP_MAX_BODY: \"-5\" is not a positive whole number"},
      {"TARNWELL_QUEUE_MAX_BYTES=1e6",
       "TARNWELL_QUEUE_MAX_BYTES: \"1e6\" is not a positive whole number"},
      {"TARNWELL_HTTP_IDLE_TIMEOUT=0s",
       "TARNWELL_HTTP_IDLE_TIMEOUT: \"0s\" is not a positive time span such as \"300ms\" or "
       "\"10s\""},
      {"TARNWELL_STOP_GRACE=soon",
       "TARNWELL_STOP_GRACE: \"soon\" is not a time span such as \"300ms\" or \"10s\""},
      {"TARNWELL_STOP_GRACE=-1s",
       "TARNWELL_STOP_GRACE: \"-1s\" is not a time span such as \"300ms\" or \"10s\""},
  };
  for (const auto& c : bad) EXPECT_EQ(ReadSettings({c.entry}).err().Message(), c.error);
}

TEST(Host, MarketHttpPrefixIsAnAbsolutePath) {
  EXPECT_FALSE(ReadSettings({"PATH=/bin"})->market_http);
  EXPECT_FALSE(ReadSettings({"TARNWELL_MARKET_HTTP="})->market_http);
  for (const char* good : {"/", "/api", "/api/v1/", "/a-b_c.d~e:f@g"}) {
    auto set = ReadSettings({std::string("TARNWELL_MARKET_HTTP=") + good});
    ASSERT_TRUE(set.ok()) << good;
    EXPECT_TRUE(set->market_http);
    EXPECT_EQ(set->market_prefix, good);
  }
  for (const char* bad : {"api", "market/", "/a b", "/a?b", "/a#b", "//x", "/a//b", "http://x/"}) {
    EXPECT_EQ(ReadSettings({std::string("TARNWELL_MARKET_HTTP=") + bad}).err().Message(),
              std::string("TARNWELL_MARKET_HTTP: \"") + bad +
                  "\" is not an absolute path prefix such as \"/\" or \"/api\"")
        << bad;
  }
  auto timing = ReadSettings({"TARNWELL_MARKET_NOTIFY_DELAY=100ms",
                              "TARNWELL_MARKET_WAIT_TIMEOUT=1s", "TARNWELL_ORDER_KEEP=2m"});
  ASSERT_TRUE(timing.ok());
  EXPECT_EQ(timing->market_notify_delay, std::chrono::milliseconds(100));
  EXPECT_EQ(timing->market_wait_timeout, std::chrono::seconds(1));
  EXPECT_EQ(timing->order_keep, std::chrono::minutes(2));
  EXPECT_EQ(ReadSettings({"PATH=/bin"})->order_keep, std::chrono::hours(6));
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
