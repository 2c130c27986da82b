// A command-line option parser with Go's syntax and usage table.
//
// Options are written -name value, -name=value or with two dashes; a flag is
// switched on by -name alone or -name=true. Parsing stops at the first
// argument that is not an option, or after "--". The usage table lists the
// options in alphabetical order, text options with the word "string" and
// their default in double quotes.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace runner {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  // name is the program path as invoked; it heads the parser's own usage text.
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void Text(const std::string& name, std::string default_value, std::string help);
  void Flag(const std::string& name, std::string help);

  // Parses the arguments. On an error (or -h / -help when not defined) the
  // message and the parser's usage text are written to `err`.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  const std::string& GetText(const std::string& name) const;
  bool GetFlag(const std::string& name) const;
  // Arguments after the options (from the first non-option on).
  const std::vector<std::string>& Rest() const { return rest_; }

  // The options table.
  void PrintDefaults(std::ostream& out) const;
  // "Usage of <name>:" and the options table.
  void PrintUsage(std::ostream& out) const;

 private:
  struct Option {
    bool is_flag = false;
    std::string value;
    std::string default_value;
    std::string help;
  };
  bool Fail(std::ostream& err, const std::string& message) const;

  std::string name_;
  std::map<std::string, Option> options_;  // ordered by name, as the table shows them
  std::vector<std::string> rest_;
};

}  // namespace runner
