// Captures the log lines of the system during a test, so tests can check
// exact texts and wait for a line instead of sleeping.
//
// One capture at a time: it replaces the sink of every logging function
// (the logger's and the exchange model's) and restores the standard sink when
// it ends. Lines still go to standard output. Any thread may log meanwhile;
// the capture's lock guards the lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Messages logged so far, "LEVEL message" (for example "INFO WsKeepper(...) ...").
  std::vector<std::string> Lines() const;
  // How many messages contain the text.
  int Count(std::string_view text) const;
  // Waits until at least `count` messages contain the text.
  bool Wait(std::string_view text, int count = 1,
            std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
  void Clear();
};

}  // namespace testkit
