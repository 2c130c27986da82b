// A command-line option parser with Go's syntax and usage table.
#include "runner/flags.h"

#include <stdexcept>

namespace runner {
namespace {

// Go's boolean texts.
bool ParseBool(const std::string& text, bool& value) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return value = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return value = false, true;
  }
  return false;
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

void FlagSet::Text(const std::string& name, std::string default_value, std::string help) {
  options_[name] = Option{false, default_value, default_value, std::move(help)};
}

void FlagSet::Flag(const std::string& name, std::string help) {
  options_[name] = Option{true, "false", "false", std::move(help)};
}

const std::string& FlagSet::GetText(const std::string& name) const {
  return options_.at(name).value;
}

bool FlagSet::GetFlag(const std::string& name) const { return options_.at(name).value == "true"; }

bool FlagSet::Fail(std::ostream& err, const std::string& message) const {
  err << message << "\n";
  PrintUsage(err);
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      Fail(err, "bad flag syntax: " + arg);
      return Outcome::kError;
    }
    ++i;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto found = options_.find(name);
    if (found == options_.end()) {
      if (name == "help" || name == "h") {
        PrintUsage(err);
        return Outcome::kHelp;
      }
      Fail(err, "flag provided but not defined: -" + name);
      return Outcome::kError;
    }
    Option& option = found->second;
    if (option.is_flag) {
      bool on = true;
      if (has_value && !ParseBool(value, on)) {
        Fail(err, "invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
        return Outcome::kError;
      }
      option.value = on ? "true" : "false";
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) {
      Fail(err, "flag needs an argument: -" + name);
      return Outcome::kError;
    }
    option.value = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, option] : options_) {
    std::string line = "  -" + name;
    if (!option.is_flag) line += " string";
    // Go keeps a one-letter option on the same line as its help.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = option.help;
    for (size_t pos = 0; (pos = help.find('\n', pos)) != std::string::npos; pos += 6) {
      help.replace(pos, 1, "\n    \t");
    }
    line += help;
    if (!option.is_flag && !option.default_value.empty()) {
      line += " (default " + Quote(option.default_value) + ")";
    }
    out << line << "\n";
  }
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  PrintDefaults(out);
}

}  // namespace runner
