// What the host's start-up print-out and log lines show of secrets.
#include "runner/masking.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "log/mask.h"

namespace runner {
namespace {

// Secrets shorter than this are masked only where they stand alone: looking
// for "42" inside every text would mask far too much.
constexpr size_t kMinSearched = 6;

// The option name of "-name", "--name", "-name=value"; empty when the argument is no option.
std::string OptionName(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return "";
  size_t start = arg[1] == '-' ? 2 : 1;
  return arg.substr(start,
                    arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - start);
}

void LearnJson(const nlohmann::json& value, SecretMask& mask) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (member.is_string() && logging::IsSecretName(name)) {
        mask.AddSecret(member.get<std::string>());
      } else {
        LearnJson(member, mask);
      }
    }
  } else if (value.is_array()) {
    for (const auto& element : value) LearnJson(element, mask);
  }
}

}  // namespace

void SecretMask::AddSecret(const std::string& value) {
  if (!value.empty()) secrets_.insert(value);
}

void SecretMask::LearnEnvironment(const std::vector<std::string>& environ) {
  for (const auto& entry : environ) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos && logging::IsSecretName(entry.substr(0, eq))) {
      AddSecret(entry.substr(eq + 1));
    }
  }
}

void SecretMask::LearnJsonFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  nlohmann::json value = nlohmann::json::parse(in, nullptr, false);
  if (!value.is_discarded()) LearnJson(value, *this);
}

std::string SecretMask::Text(const std::string& text) const {
  if (secrets_.count(text)) return logging::Mask(text);
  std::string out = text;
  for (const std::string& secret : secrets_) {
    if (secret.size() < kMinSearched) continue;
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
      out.replace(at, secret.size(), logging::Mask(secret));
    }
  }
  return out;
}

std::string SecretMask::Entry(const std::string& entry) const {
  size_t eq = entry.find('=');
  if (eq == std::string::npos) return Text(entry);
  std::string name = entry.substr(0, eq);
  std::string value = entry.substr(eq + 1);
  return name + "=" + (logging::IsSecretName(name) ? logging::Mask(value) : Text(value));
}

std::vector<std::string> SecretMask::Args(const std::vector<std::string>& argv) const {
  std::vector<std::string> shown;
  bool host_options = true;  // before "exec"
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i == 0) {
      shown.push_back(Text(arg));
      continue;
    }
    if (host_options && arg == "exec") {
      host_options = false;
      shown.push_back(arg);
      continue;
    }
    std::string option = OptionName(arg);
    if (!option.empty() && logging::IsSecretName(option)) {
      if (arg.find('=') != std::string::npos) {
        shown.push_back(arg.substr(0, arg.find('=') + 1) +
                        logging::Mask(arg.substr(arg.find('=') + 1)));
        continue;
      }
      shown.push_back(arg);
      // The value follows, unless "exec" ends the host's options there.
      if (i + 1 < argv.size() && !(host_options && argv[i + 1] == "exec")) {
        shown.push_back(logging::Mask(argv[++i]));
      }
      continue;
    }
    shown.push_back(option.empty() ? Entry(arg) : Text(arg));
  }
  return shown;
}

}  // namespace runner
