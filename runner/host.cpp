// The host's entry: command line, environment print-out, worker launch.
#include "runner/host.h"

#include <iostream>

#include "exchange/base/order_keep.h"
#include "exchange/endpoints.h"
#include "exchange/net/dialer.h"
#include "log/logger.h"
#include "log/mask.h"
#include "runner/flags.h"
#include "runner/masking.h"
#include "runner/settings.h"
#include "runner/startup.h"
#include "runner/worker.h"

namespace runner {
namespace {

constexpr const char* kVersion = "loc";
constexpr const char* kLogTokenOption = "log-token";

void DefineOptions(FlagSet& flags) {
  flags.Flag("help", "print help");
  flags.Flag("version", "print version");
  flags.Text("listen", ":9983", "the runner web listen address");
  flags.Text("market-local", "127.0.0.1:0", "the standalone market gRPC listen address");
  flags.Text("market-remote", "", "the remote market gRPC server address");
  flags.Text("wallet-local", "127.0.0.1:0", "the standalone wallet gRPC listen address");
  flags.Text("wallet-conf", "conf/wallet.json", "the standalone wallet conf filename");
  flags.Text("wallet-remote", "", "the remote wallet gRPC server address");
  flags.Text("message-local", "127.0.0.1:0", "the standalone message gRPC listen address");
  flags.Text("message-remote", "", "the remote message gRPC server address");
  flags.Text("log-remote", "", "the remote log gRPC server address");
  flags.Text(kLogTokenOption, "", "the remote log token to acess gRPC server");
  flags.Text("runner-local", "127.0.0.1:0", "the standalone runner gRPC listen address");
  flags.Text("config-file", "conf/config.json", "the runner config file");
  flags.Text("dir", ".", "the runner work dir");
  flags.Text("proxy", "", "the socket proxy server address");
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The host's usage: the call form on `out`, the options table on `err`.
void Usage(const FlagSet& flags, const std::string& program, std::ostream& out, std::ostream& err) {
  std::string name = BaseName(program);
  out << "Usage of " << name << ":\n";
  out << "\t " << name << " <option> exec command <args>\n";
  out.flush();
  flags.PrintDefaults(err);
}

std::string Join(const std::vector<std::string>& parts, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += ' ';
    out += parts[i];
  }
  return out;
}

std::string EnvValue(const std::vector<std::string>& environ, const std::string& name) {
  std::string value;
  for (const auto& entry : environ) {
    if (entry.compare(0, name.size() + 1, name + "=") == 0) value = entry.substr(name.size() + 1);
  }
  return value;
}

void PrintEnvironment(const std::vector<std::string>& environ, const std::vector<std::string>& argv,
                      const SecretMask& mask, std::ostream& out) {
  out << "Environ:\n";
  for (const auto& entry : environ) out << " " << mask.Entry(entry) << "\n";
  out << "Args:\n";
  out << " [" << Join(mask.Args(argv)) << "]\n";
  out.flush();
}

// The secrets the host knows before it prints anything: secret-named
// variables, the tokens, and the wallet configuration the worker will read
// (from its working directory).
SecretMask KnownSecrets(const std::vector<std::string>& environ, const FlagSet& flags) {
  SecretMask mask;
  mask.LearnEnvironment(environ);
  mask.AddSecret(flags.GetText(kLogTokenOption));
  const std::string& conf = flags.GetText("wallet-conf");
  if (!conf.empty()) {
    const std::string& dir = flags.GetText("dir");
    mask.LearnJsonFile(conf[0] == '/' || dir.empty() ? conf : dir + "/" + conf);
  }
  return mask;
}

}  // namespace

CommandLine SplitCommandLine(const std::vector<std::string>& argv) {
  CommandLine line;
  size_t i = 1;
  for (; i < argv.size() && argv[i] != "exec"; ++i) line.options.push_back(argv[i]);
  if (i < argv.size())
    line.worker.assign(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
  return line;
}

std::string MaskedArgs(const std::vector<std::string>& argv) {
  SecretMask mask;
  return "[" + Join(mask.Args(argv)) + "]";
}

int Run(const std::vector<std::string>& argv, const std::vector<std::string>& environ,
        std::ostream& out, std::ostream& err) {
  const std::string program = argv.empty() ? "tarnwell" : argv[0];
  CommandLine line = SplitCommandLine(argv);

  FlagSet flags(program);
  DefineOptions(flags);
  switch (flags.Parse(line.options, err)) {
    case FlagSet::Outcome::kHelp:
      return 0;
    case FlagSet::Outcome::kError:
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }
  if (flags.GetFlag("help")) {
    Usage(flags, program, out, err);
    return 0;
  }
  if (flags.GetFlag("version")) {
    out << kVersion << "\n";
    out.flush();
    return 0;
  }
  if (line.worker.empty()) {
    Usage(flags, program, out, err);
    return 1;
  }

  // Signals are taken by the worker's wait, so they are blocked before any
  // thread starts (every thread inherits the mask).
  BlockStopSignals();
  SecretMask mask = KnownSecrets(environ, flags);
  PrintEnvironment(environ, argv, mask, out);

  auto settings = ReadSettings(environ);
  if (!settings.ok()) {
    err << settings.err().Message() << std::endl;
    return 2;
  }

  if (const std::string& proxy = flags.GetText("proxy"); !proxy.empty()) {
    logging::Infof("tarnwell using socks server by %v", proxy);
    exchange::SharedDialer.Proxy =
        std::make_shared<exchange::Socks5Dialer>(proxy, exchange::SharedDialer.Direct);
  }

  // Exchange addresses replaced for tests, the simulator or test networks.
  if (std::string overrides = EnvValue(environ, exchange::kEndpointsVariable); !overrides.empty()) {
    if (exchange::Error bad = exchange::Endpoints().Apply(overrides)) {
      err << bad.Message() << std::endl;
      return 2;
    }
  }

  WorkerCommand worker;
  worker.program = line.worker[0];
  worker.args.assign(line.worker.begin() + 1, line.worker.end());
  worker.dir = flags.GetText("dir");
  worker.env = environ;
  worker.env.push_back("CONFIG_FILE=" + flags.GetText("config-file"));
  worker.stop_grace = settings->stop_grace;
  exchange::base::SetOrderKeep(settings->order_keep);

  ServiceOptions services;
  services.market_local = flags.GetText("market-local");
  services.market_remote = flags.GetText("market-remote");
  services.wallet_local = flags.GetText("wallet-local");
  services.wallet_remote = flags.GetText("wallet-remote");
  services.wallet_conf = flags.GetText("wallet-conf");
  services.message_local = flags.GetText("message-local");
  services.message_remote = flags.GetText("message-remote");
  services.log_remote = flags.GetText("log-remote");
  services.log_token = flags.GetText(kLogTokenOption);
  services.runner_local = flags.GetText("runner-local");
  services.listen = flags.GetText("listen");
  services.http = settings->http;
  services.hook_token = settings->hook_token;
  services.queue_max_bytes = settings->queue_max_bytes;
  services.market_http = settings->market_http;
  services.market_prefix = settings->market_prefix;
  services.market_notify_delay = settings->market_notify_delay;
  services.market_wait_timeout = settings->market_wait_timeout;
  if (exchange::Error bad = CheckAddresses(services)) {
    err << bad.Message() << std::endl;
    return 2;
  }
  // The services live as long as the process: they end with it, not before.
  auto* local = new LocalServices();
  exchange::Error failed = local->Start(services, worker.env, [](const exchange::Error& err) {
    // A serving loop that fails ends the host wherever it is.
    std::cerr << err.Message() << std::endl;
    std::_Exit(2);
  });
  if (failed) {
    err << failed.Message() << std::endl;
    return 2;
  }

  // The worker's command line, masked by the same rules as the print-out.
  std::vector<std::string> shown = mask.Args(argv);
  logging::Infof("tarnwell is starting by %v", Join(shown, shown.size() - line.worker.size()));
  exchange::Error failure = RunWorker(worker, EnvValue(environ, "PATH"));
  local->Close();
  if (failure) {
    logging::Errorf("tarnwell is stopped by %v", failure);
    return 1;
  }
  logging::Infof("tarnwell is stopped");
  return 0;
}

}  // namespace runner
