// What the host's start-up print-out and log lines show of secrets.
//
// A value is masked when its name says it is a secret (logging::IsSecretName:
// SEC, PASS, KEY, TOKEN, PRIV, MNEMONIC), or when it holds a secret the host
// knows under any name: the values of secret-named environment variables,
// the tokens given on the command line, and the secret-named members of the
// wallet configuration file. Arguments follow the same rules, whether they
// are the host's options or the worker's command line: "-name value",
// "-name=value" and "NAME=value" forms with a secret name, and any argument
// holding a known secret.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace runner {

class SecretMask {
 public:
  // Learns a secret value; the empty text is none.
  void AddSecret(const std::string& value);
  // Learns the values of the secret-named variables of an environment.
  void LearnEnvironment(const std::vector<std::string>& environ);
  // Learns the secret-named members of a JSON file at any depth; a missing or
  // unreadable file teaches nothing.
  void LearnJsonFile(const std::string& path);

  // "NAME=value" as printed.
  std::string Entry(const std::string& entry) const;
  // The host's command line as printed; `exec` ends the host's options.
  std::vector<std::string> Args(const std::vector<std::string>& argv) const;
  // A text with every known secret in it masked.
  std::string Text(const std::string& text) const;

 private:
  std::set<std::string> secrets_;
};

}  // namespace runner
