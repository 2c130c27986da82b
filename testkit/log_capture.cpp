// Log capture through the loggers' replaceable sinks.
#include "testkit/log_capture.h"

#include <mutex>

#include "exchange/model/log.h"
#include "log/logger.h"
#include "testkit/server.h"

namespace testkit {
namespace {

std::mutex lines_lock;  // guards lines
std::vector<std::string> lines;

void Record(logging::Level level, const std::source_location& where, std::string_view message) {
  {
    std::lock_guard<std::mutex> guard(lines_lock);
    lines.push_back(std::string(logging::LevelName(level)) + " " + std::string(message));
  }
  logging::WriteLine(level, where, message);
}

logging::LevelLogger* const kLoggers[] = {
    &logging::Debugf,  &logging::Infof,  &logging::Warnf,  &logging::Errorf,
    &exchange::Debugf, &exchange::Infof, &exchange::Warnf, &exchange::ErrorLogf,
};

}  // namespace

LogCapture::LogCapture() {
  Clear();
  for (auto* logger : kLoggers) logger->SetSink(&Record);
}

LogCapture::~LogCapture() {
  for (auto* logger : kLoggers) logger->SetSink(&logging::WriteLine);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> guard(lines_lock);
  return lines;
}

int LogCapture::Count(std::string_view text) const {
  std::lock_guard<std::mutex> guard(lines_lock);
  int n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

bool LogCapture::Wait(std::string_view text, int count, std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return Count(text) >= count; }, deadline);
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> guard(lines_lock);
  lines.clear();
}

}  // namespace testkit
