// Tests of the message formatting helper and the logger's line format.
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "log/format.h"
#include "log/logger.h"

namespace {

// Has String() and no Message(), so Text reaches its HasString branch.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Format, NaturalTextForms) {
  using namespace std::chrono_literals;
  std::vector<std::string> list{"a", "b"};
  EXPECT_EQ(logging::Sprintf("%v|%s|%d", "x", std::string("y"), 42), "x|y|42");
  EXPECT_EQ(logging::Sprintf("%v %v", true, -7), "true -7");
  EXPECT_EQ(logging::Sprintf("%v", Named{}), "named");
  EXPECT_EQ(logging::Sprintf("%v", list), "[a b]");
  EXPECT_EQ(logging::Sprintf("%v", std::vector<int>{}), "[]");
  EXPECT_EQ(logging::Sprintf("%v", 90min), "1h30m0s");
  EXPECT_EQ(logging::Sprintf("%q", "a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(logging::Sprintf("100%%"), "100%");
  EXPECT_EQ(logging::Sprintf("%v %v", 1), "1 %!v(MISSING)");
  EXPECT_EQ(logging::Sprintf("%v", 1, 2), "1%!(EXTRA 2)");
  // The address differs between runs, so only its shape is checked.
  int x = 0;
  EXPECT_TRUE(std::regex_match(logging::Sprintf("%p", &x), std::regex("0x[0-9a-f]+")));
}

TEST(Format, DurationText) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5µs"},
      {300000000, "300ms"},
      {1500000000, "1.5s"},
      {120000000000, "2m0s"},
      {5400000000000, "1h30m0s"},
      {7200000000000, "2h0m0s"},
      {-90000000000, "-1m30s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  // The streamed ns value names the failing case. INT64_MIN is the edge where negating as a signed
  // number would overflow; its magnitude is 9223372036854775808.
  for (const auto& c : cases) EXPECT_EQ(logging::DurationText(c.ns), c.text) << c.ns;
}

// A Sink is a plain function pointer and cannot hold state, so Capture finds its target through
// this global. Each test using Capture must first point it at its own vector, as the previous
// test's vector no longer exists.
std::vector<std::string>* captured = nullptr;
void Capture(logging::Level level, const std::source_location& where, std::string_view message) {
  captured->push_back(logging::FormatLine(level, where, message));
}

TEST(Logger, LineFormatAndThreshold) {
  std::vector<std::string> lines;
  captured = &lines;
  logging::LevelLogger info{logging::Level::kInfo, &Capture};
  logging::LevelLogger debug{logging::Level::kDebug, &Capture};
  // Debug lies below the starting threshold of info, so the sink is not called and only the next
  // line is captured.
  debug("hidden %v", 1);
  info("hello %v\nsecond", "world");
  ASSERT_EQ(lines.size(), 1u);
  // The path is cut to its last two parts, and the line break inside the message is kept ahead of
  // the one that ends the entry.
  std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO log/log_test\.cpp:\d+ hello world\nsecond\n)");
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];

  // The threshold belongs to the whole process, so it is put back to info for the tests that
  // follow.
  logging::SetLevel(logging::Level::kDebug);
  debug("shown");
  logging::SetLevel(logging::Level::kInfo);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" DEBUG "), std::string::npos);
}

TEST(Logger, PanicUnwindsAfterWriting) {
  std::vector<std::string> lines;
  captured = &lines;
  logging::LevelLogger panic{logging::Level::kPanic, &Capture};
  // The sink runs before the throw, which is why one line is still captured.
  EXPECT_THROW(panic("boom %v", 1), logging::Panic);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("PANIC"), std::string::npos);
}

TEST(LoggerDeathTest, FatalEndsWithStatusOne) {
  // The statement runs in a child process, so its exit does not end the test run.
  EXPECT_EXIT(logging::Fatalf("fatal %v", "end"), testing::ExitedWithCode(1), "");
}

// Many threads write through the real sink into a pipe; every line must come out whole.
TEST(Logger, ConcurrentLinesDoNotInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  constexpr int kThreads = 4, kLines = 200;
  std::string reader_out;
  // The reader has to run alongside the writers: 800 lines of over 300 bytes are more than a pipe
  // usually holds, and writers would block on a full one.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) reader_out.append(buf, size_t(n));
  });
  std::vector<std::thread> writers;
  std::string payload(300, 'x');
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logging::Infof("t%v %v end", t, payload);
    });
  for (auto& w : writers) w.join();
  // Restoring standard output drops one copy of the pipe's write end, and closing fds[1] drops the
  // last. Only then does read return 0, so joining the reader any earlier would hang.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::regex line(R"(.* INFO log/log_test\.cpp:\d+ t\d x{300} end)");
  size_t count = 0, start = 0;
  for (size_t end; (end = reader_out.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_TRUE(std::regex_match(reader_out.substr(start, end - start), line));
    ++count;
  }
  // Matching each line finds mixed text; the count of 4 * 200 = 800 finds lost or split lines.
  EXPECT_EQ(count, size_t(kThreads * kLines));
}

}  // namespace
